// msg_peer, the other process of the two-process messaging tests, driven
// over two pipes while this thread's message windows are pumped.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "msg_peer_hex.h"
#include "qn_msg_window.h"

// The peer's environment starts as a copy of this process's environment, read through this
// variable.
extern char** environ;

namespace qn::test {

// msg_peer on two pipes. Lines are read while this thread's windows are
// pumped, so that the peer's messages to them are served meanwhile.
class Peer {
public:
    // Starts `argv[0]`, looked up on PATH, with its stdin and stdout on two pipes. Each `env`
    // entry replaces any inherited variable of the same name. It then waits for the peer's "ready
    // " line and reads from it the prefix, two window numbers and the process field.
    explicit Peer(std::vector<std::string> argv, std::vector<std::string> env = {})
    {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        for (const std::string& v : env) {
            // The name keeps its '=', so "AB=1" removes "AB=..." but leaves "ABC=...".
            const std::string name = v.substr(0, v.find('=') + 1);
            std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            environment.push_back(v);
        }
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0) << args[0];
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends are closed here, so that once the peer exits, reading `from_` gets
        // POLLHUP and end-of-file rather than waiting out the deadline.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        std::optional<std::string> ready = line();
        // On a missing or wrong first line, the window and process fields keep their zero
        // defaults.
        if (!ready || ready->rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "msg_peer did not start: " << ready.value_or("(nothing)");
            return;
        }
        std::istringstream words(ready->substr(6));
        std::string engine_window, target_window;
        // For example, "ready p 1a 2f 42" gives prefix "p", engine window 0x1a = 26, target window
        // 0x2f = 47 and process 42; the window numbers are read as hex.
        words >> prefix >> engine_window >> target_window >> process;
        this->engine_window = std::stoull(engine_window, nullptr, 16);
        this->target_window = std::stoull(target_window, nullptr, 16);
    }
    ~Peer()
    {
        // A peer already reaped by end() is not told to exit; any other peer is told to exit and
        // then waited for.
        if (pid_ > 0 && !gone_) {
            say("exit");
            end();
        }
        close(to_);
        close(from_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void say(const std::string& command)
    {
        std::string text = command + "\n";
        [[maybe_unused]] ssize_t n = write(to_, text.data(), text.size());
    }
    // The next line, pumping this thread's windows while waiting unless told
    // not to (another thread's reader).
    std::optional<std::string> line(bool pump = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Whole lines left in the buffer from an earlier read are returned before any new
            // poll.
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // poll ignores a descriptor of -1, so without pumping it waits only on the pipe; the
            // deadline is 20 seconds from the first call.
            pollfd fds[2] = {{from_, POLLIN, 0}, {pump ? platform::msgwin::descriptor() : -1, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left.count()));
            if (fds[1].revents & POLLIN) platform::msgwin::pump();
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char chunk[4096];
                ssize_t n = read(from_, chunk, sizeof chunk);
                // A hang-up with nothing left to read gives 0 here and ends the wait with nullopt.
                if (n <= 0) return std::nullopt;
                buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    std::string ask(const std::string& command, bool pump = true)
    {
        say(command);
        return line(pump).value_or("(no answer)");
    }
    void signal(int sig) { kill(pid_, sig); }
    // Waits for the process to end; its exit status.
    int end()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        gone_ = true;
        return status;
    }
    void wait_stopped()
    {
        int status = 0;
        // WUNTRACED returns once the peer has stopped, for example after signal(SIGSTOP), without
        // reaping it; the destructor still asks it to exit.
        waitpid(pid_, &status, WUNTRACED);
    }

    std::string prefix;
    platform::msgwin::window engine_window = 0;
    platform::msgwin::window target_window = 0;
    pid_t process = 0;

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    bool gone_ = false;
};

}  // namespace qn::test
