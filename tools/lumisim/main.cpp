// lumisim: a light source on a new pseudo-terminal, until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "lumisim.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for before any parsing, so "-h" prints the usage and exits 0 even when other
    // arguments would be rejected.
    for (const std::string& a : args)
        if (a == "-h" || a == "--help") {
            std::fputs(lumisim::usage(), stdout);
            return 0;
        }
    lumisim::CommandLine cl;
    std::string error;
    if (!lumisim::parse_command_line(args, cl, error)) {
        std::fprintf(stderr, "lumisim: %s\n%s", error.c_str(), lumisim::usage());
        return 2;
    }
    // The signals are taken by sigwait below, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The mask is set before the Simulator's thread exists, so that thread inherits it and both
    // signals stay pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        lumisim::Pty pty = lumisim::open_pty();
        lumisim::Simulator sim(pty.master, true, cl.state, cl.options);
        for (const lumisim::Fault& f : cl.faults) sim.add_fault(f);
        if (cl.log) {
            // Indexed by LogEntry::Kind in its declared order, so a new kind needs a name here.
            static const char* const kinds[] = {"frame", "reply", "dropped", "discarded", "hang-up",
                                                "line-down"};
            sim.set_log_sink([](const lumisim::LogEntry& e) {
                // Prints monotonic seconds and microseconds: ns 12345678901 gives "12.345678".
                std::printf("%lld.%06lld %s %s\n", static_cast<long long>(e.ns / 1'000'000'000),
                            static_cast<long long>(e.ns / 1000 % 1'000'000), kinds[static_cast<int>(e.kind)],
                            lumisim::hex(e.bytes).c_str());
                std::fflush(stdout);
            });
        }
        // The node's path goes out before serving starts, flushed, so a script reading a pipe can
        // open it at once.
        std::printf("%s\n", pty.path.c_str());
        std::fflush(stdout);
        sim.start();
        int sig = 0;
        // Returning ends the scope: the Simulator's destructor stops its thread and, owning the
        // master, closes it.
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
