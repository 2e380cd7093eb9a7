// Programs of ours started by a test or a benchmark and waited on with
// deadlines: its standard error is collected, its end is seen through a
// pidfd, and files it writes are waited on with inotify. No sleeps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "qt_tsan.h"

extern char** environ;

namespace qn::test {

// Environment changes for a child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A ThreadSanitizer build passes the Qt suppressions on to its children
// through a file of its own.
inline std::optional<std::string> child_tsan_options()
{
#if defined(__SANITIZE_THREAD__)
    static const std::string file = [] {
        std::string path = std::filesystem::temp_directory_path() / ("qn_tsan_" + std::to_string(getpid()) + ".supp");
        std::ofstream(path) << kQtTsanSuppressions;
        return path;
    }();
    const char* old = std::getenv("TSAN_OPTIONS");
    std::string options = old ? old : "";
    if (!options.empty()) options += ":";
    return options + "suppressions=" + file;
#else
    return std::nullopt;
#endif
}

// Spawn attributes that clear the signal mask: signals the caller holds
// back (to take them itself) still reach the program. With `blocked`, the
// program starts with that mask instead, as a parent that held signals back
// would start it.
class UnmaskedSpawn {
public:
    explicit UnmaskedSpawn(const sigset_t* blocked = nullptr)
    {
        posix_spawnattr_init(&attr_);
        sigset_t mask;
        if (blocked != nullptr) mask = *blocked;
        else sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attr_, &mask);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
    }
    ~UnmaskedSpawn() { posix_spawnattr_destroy(&attr_); }
    UnmaskedSpawn(const UnmaskedSpawn&) = delete;
    UnmaskedSpawn& operator=(const UnmaskedSpawn&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class Child {
public:
    // `blocked`: the signal mask the program starts with (none when null).
    Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& changes,
          const sigset_t* blocked = nullptr)
    {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        if (auto tsan = child_tsan_options()) env["TSAN_OPTIONS"] = *tsan;
        for (const auto& [name, value] : changes) {
            if (value) env[name] = *value;
            else env.erase(name);
        }
        std::vector<std::string> env_strings;
        for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings{program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "pipe2: %s\n", std::strerror(errno));
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        UnmaskedSpawn attr(blocked);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        if (rc != 0) {
            ::close(err[0]);
            pid_ = -1;
            std::fprintf(stderr, "posix_spawn %s: %s\n", program.c_str(), std::strerror(rc));
            return;
        }
        err_fd_ = err[0];
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) std::fprintf(stderr, "pidfd_open: %s\n", std::strerror(errno));
    }
    ~Child()
    {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(10000);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // false when it could not be started (said on standard error).
    bool started() const { return pid_ > 0 && pidfd_ >= 0; }
    bool running() const { return pid_ > 0 && !code_; }
    pid_t pid() const { return pid_; }
    // Readable once the program has ended.
    int pidfd() const { return pidfd_; }

    // The exit code (128 + n for a signal n) once the program ended within
    // `ms`, else nullopt. Collects standard error meanwhile.
    std::optional<int> wait(int64_t ms)
    {
        if (!running()) return code_;
        int64_t deadline = now_ms() + ms;
        for (;;) {
            pollfd p[2] = {{pidfd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            int64_t left = deadline - now_ms();
            int n = ::poll(p, err_fd_ >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(left, 0)));
            if (n < 0 && errno == EINTR) continue;
            if (p[1].revents) drain();
            if (p[0].revents & POLLIN) {
                int status = 0;
                ::waitpid(pid_, &status, 0);
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Whatever it wrote last.
                fcntl(err_fd_, F_SETFL, 0);
                drain();
                return code_;
            }
            if (left <= 0) return std::nullopt;
        }
    }
    // Ends it the way a session's end does.
    std::optional<int> terminate(int64_t ms = 20000)
    {
        if (running()) ::kill(pid_, SIGTERM);
        return wait(ms);
    }
    // Readable while standard error has something to collect.
    int err_fd() const { return err_fd_; }
    // Standard error so far.
    const std::string& err()
    {
        if (err_fd_ >= 0 && running()) drain();
        return err_;
    }

private:
    void drain()
    {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
            if (n > 0) {
                err_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int err_fd_ = -1;
    std::string err_;
    std::optional<int> code_;
};

// The lines of a file that another process writes that it has ended.
inline std::vector<std::string> complete_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The program's log: the text after " - " of every complete line.
inline std::vector<std::string> sentences(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : complete_lines(text)) {
        size_t dash = line.find(" - ");
        out.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return out;
}

// Waits until `done` holds for the file's text (nullopt while the file does
// not exist), looking again whenever something in its folder changes. The
// folder must exist. true when it held within `ms`.
inline bool wait_for_file(const std::filesystem::path& path,
                          const std::function<bool(const std::optional<std::string>&)>& done, int64_t ms,
                          Child* child = nullptr)
{
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    int64_t deadline = now_ms() + ms;
    bool held = false;
    for (;;) {
        std::optional<std::string> text;
        if (std::filesystem::exists(path)) text = file_text(path);
        if (done(text)) {
            held = true;
            break;
        }
        // A program that ended writes no more.
        if (child != nullptr && !child->running()) break;
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {child ? child->pidfd() : -1, POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(left));
        char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
        if (child != nullptr && (p[1].revents & POLLIN)) child->wait(0);
    }
    ::close(fd);
    return held;
}

}  // namespace qn::test
