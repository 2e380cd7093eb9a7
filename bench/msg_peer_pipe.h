// msg_peer driven over two pipes, one command a line, for the benchmarks
// that play other processes of the same user against the running program.
// Needs MSG_PEER, the path of msg_peer, and tests/support on the include
// path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "msg_peer_hex.h"

extern char** environ;

namespace qn::bench {

using qn::test::to_hex;

class PeerPipe {
public:
    // `wait_ms` bounds its start, each answer not given a bound of its own,
    // and its exit. `env` ("NAME=value") replaces this process's variables
    // of those names.
    explicit PeerPipe(int64_t wait_ms, const std::vector<std::string>& env = {}) : wait_ms_(wait_ms)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            bool replaced = false;
            for (const std::string& v : env)
                replaced = replaced || std::strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
            if (!replaced) environment.emplace_back(*e);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = MSG_PEER;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ready_ = pid_ > 0 && line(wait_ms_).rfind("ready ", 0) == 0;
    }
    ~PeerPipe()
    {
        end();
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }
    PeerPipe(const PeerPipe&) = delete;
    PeerPipe& operator=(const PeerPipe&) = delete;

    bool ready() const { return ready_; }
    // Its answer, or "" when none came within the bound.
    std::string ask(const std::string& command) { return ask(command, wait_ms_); }
    std::string ask(const std::string& command, int64_t ms)
    {
        const std::string text = command + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        return line(ms);
    }
    // Its end, waited for.
    void end()
    {
        if (pid_ <= 0) return;
        ask("exit");
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string line(int64_t ms)
    {
        const int64_t deadline = qn::test::now_ms() + ms;
        for (;;) {
            const size_t at = buffer_.find('\n');
            if (at != std::string::npos) {
                std::string l = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            const int64_t left = deadline - qn::test::now_ms();
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    int64_t wait_ms_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    bool ready_ = false;
};

}  // namespace qn::bench
