// The X ping probe by hand: x_hold_probe --pid PID [--interval-ms 100]
// pings the program's window until SIGINT or SIGTERM, or until its standard
// input closes when that is a pipe, then prints
// "longest_ms=N total_ms=N pings=N answered=N". Exit 2 when it could not
// ping at all.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "x_hold.h"

int main(int argc, char** argv)
{
    pid_t pid = 0;
    int interval_ms = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pid") == 0) pid = static_cast<pid_t>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--interval-ms") == 0) interval_ms = std::atoi(argv[i + 1]);
    }
    if (pid <= 0 || interval_ms <= 0) {
        std::fprintf(stderr, "usage: %s --pid PID [--interval-ms 100]\n", argv[0]);
        return 2;
    }
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int sfd = signalfd(-1, &ending, SFD_CLOEXEC);

    qn::bench::XHoldProbe probe(pid, interval_ms);
    if (!probe.started()) {
        const std::string why = probe.problem();
        std::fprintf(stderr, "x_hold_probe: %s\n", why.empty() ? "the program has no window that takes pings" : why.c_str());
        return 2;
    }
    struct stat st {};
    const bool piped = fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    pollfd p[2] = {{sfd, POLLIN, 0}, {piped ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) <= 0) continue;
        if (p[0].revents != 0) break;
        if (p[1].revents != 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    const qn::bench::XHold h = probe.stop();
    std::printf("longest_ms=%lld total_ms=%lld pings=%d answered=%d\n", static_cast<long long>(h.longest_ms),
                static_cast<long long>(h.total_ms), h.pings, h.answered);
    return 0;
}
