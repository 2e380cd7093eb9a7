// lumivex_stage: the real program with a light source that umockdev emulates
// and the simulator plays, for pictures and demonstrations on a display of
// their own. Runs under umockdev-wrapper, whose preload the program inherits.
//
// Plugs one light source (serial number "12345"; its state from lumisim's
// options), starts the program with configuration and runtime folders of its
// own (the settings file copied from --ini), waits until the program has
// connected and its controller window polls, then runs COMMAND and ends the
// program when COMMAND ends; without COMMAND it serves until SIGINT or
// SIGTERM. With --until-quit the program ends itself: the stage serves until
// it does, and after COMMAND waits for its end (up to --timeout-ms).
// COMMAND inherits the environment, plus:
//   LUMIVEX_STAGE_PID     the program's process id
//   LUMIVEX_STAGE_CONFIG  the program's configuration folder (settings, log)
//   LUMIVEX_STAGE_SERIAL  the light source's serial number
//   LUMIVEX_STAGE_LEVELS  a file of the levels the light source took, one
//                         line "CHANNEL PERCENT" (channel from 0) for the
//                         start and for every change
// Exit code: COMMAND's, or 1 when the stage could not be set (said on
// standard error with the program's own); with --until-quit, once COMMAND
// succeeded, the program's.
#include "program_stage.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumisim.h"

namespace {

using qn::test::Child;
using qn::test::now_ms;

const char* const kUsage =
    "usage: umockdev-wrapper lumivex_stage --program PATH [--ini FILE] [--folder DIR]\n"
    "           [--polls N] [--timeout-ms MS] [--until-quit] [lumisim options...]\n"
    "           [-- COMMAND [ARGS...]]\n"
    "  --program PATH     the program to start\n"
    "  --ini FILE         its settings file (\"Lumivex.ini\"); none by default\n"
    "  --folder DIR       its scratch folders go here and stay (default: a new\n"
    "                     temporary folder, removed at the end)\n"
    "  --polls N          status polls to wait for before COMMAND (default 3)\n"
    "  --timeout-ms MS    how long to wait for them (default 60000)\n"
    "  --until-quit       the program's own end is the stage's end\n"
    "Other options set the light source's state as lumisim's do (lumisim --help).\n";

struct Options {
    std::string program;
    std::string ini;
    std::string folder;
    int polls = 3;
    int64_t timeout_ms = 60000;
    bool until_quit = false;
    std::vector<std::string> sim_args;
    std::vector<std::string> command;
};

bool parse(int argc, char** argv, Options& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--program") {
            if (!value(o.program)) return false;
        } else if (a == "--ini") {
            if (!value(o.ini)) return false;
        } else if (a == "--folder") {
            if (!value(o.folder)) return false;
        } else if (a == "--until-quit") {
            o.until_quit = true;
        } else if (a == "--polls" || a == "--timeout-ms") {
            if (!value(v)) return false;
            char* end = nullptr;
            long long n = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 3'600'000) {
                error = "bad number for " + a + ": " + v;
                return false;
            }
            if (a == "--polls") o.polls = static_cast<int>(n);
            else o.timeout_ms = n;
        } else {
            o.sim_args.push_back(a);
        }
    }
    if (o.program.empty()) error = "--program is missing";
    return error.empty();
}

// COMMAND with the stage's variables, its signal mask cleared; -1 when it
// could not start.
pid_t spawn_command(const std::vector<std::string>& command)
{
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    qn::test::UnmaskedSpawn attr;
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], nullptr, attr.get(), argv.data(), environ);
    if (rc != 0) {
        std::fprintf(stderr, "lumivex_stage: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    return pid;
}

int run(const Options& o)
{
    lumisim::CommandLine device;
    std::string error;
    if (!lumisim::parse_command_line(o.sim_args, device, error)) {
        std::fprintf(stderr, "lumivex_stage: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // SIGINT and SIGTERM end the stage in order. They are held back before
    // any thread starts (umockdev's testbed starts some, the simulator one),
    // so that every thread holds them back and none is ended by one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

    qn::test::ProgramStage stage;
    if (!umockdev_in_mock_environment()) {
        std::fprintf(stderr, "lumivex_stage: run it under umockdev-wrapper\n");
        return 1;
    }

    if (!stage.start(o.program, o.ini, o.folder, device, {}, error)) {
        std::fprintf(stderr, "lumivex_stage: %s\n", error.c_str());
        return 1;
    }
    Child& program = stage.program();

    // The light source's levels, a line each time one changes, in a file
    // beside the program's folders.
    const std::string levels_file = (stage.config().parent_path().parent_path() / "levels").string();
    std::ofstream levels(levels_file);
    int noted[lumisim::kChannels];
    std::fill(std::begin(noted), std::end(noted), -1);
    auto note_levels = [&] {
        const lumisim::State state = stage.device();
        for (int i = 0; i < lumisim::kChannels; ++i) {
            const lumisim::Channel& c = state.channels[i];
            if (!c.fitted || c.level_tenths == noted[i]) continue;
            noted[i] = c.level_tenths;
            // Each line whole at once: a reader may follow the file.
            levels << (std::to_string(i) + ' ' + std::to_string(c.level_tenths / 10) + '.' +
                       std::to_string(c.level_tenths % 10) + '\n')
                   << std::flush;
        }
    };
    note_levels();

    auto fail = [&](const char* what) {
        std::fprintf(stderr, "lumivex_stage: %s\n--- the program's standard error:\n%s", what, program.err().c_str());
        return 1;
    };
    // The program's exit code once it ended by itself; its standard error
    // is shown when that is not 0.
    auto program_code = [&] {
        const int code = program.wait(0).value_or(1);
        if (code != 0) {
            const std::string what = "the program ended with " + std::to_string(code);
            fail(what.c_str());
        }
        return code;
    };
    // Waits for the program's end, its standard error, a signal, a reply of
    // the light source, `also` or `ms` (-1: no limit); false when a signal
    // came.
    auto wait_once = [&](int also, int64_t ms) {
        pollfd p[5] = {{program.running() ? program.pidfd() : -1, POLLIN, 0},
                       {program.running() ? program.err_fd() : -1, POLLIN, 0},
                       {signals, POLLIN, 0},
                       {also, POLLIN, 0},
                       {stage.replied(), POLLIN, 0}};
        ::poll(p, 5, static_cast<int>(ms < 0 ? -1 : ms));
        if (p[1].revents) program.err();
        if (p[0].revents & POLLIN) program.wait(0);
        if (p[4].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(stage.replied(), &count, sizeof count);
            note_levels();
        }
        if (p[2].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) > 0) {
            }
            return false;
        }
        return true;
    };

    // Connected, with a controller window that polls.
    switch (stage.wait_polls(o.polls, now_ms() + o.timeout_ms, signals)) {
    case qn::test::ProgramStage::Wait::done:
        break;
    case qn::test::ProgramStage::Wait::ended:
        // Whoever uses the program may quit it at any time.
        if (o.until_quit && o.command.empty()) return program_code();
        return fail("the program ended before it polled the light source");
    case qn::test::ProgramStage::Wait::timeout:
        return fail("the program did not poll the light source in time");
    case qn::test::ProgramStage::Wait::stopped:
        return fail("stopped by a signal");
    }

    setenv("LUMIVEX_STAGE_PID", std::to_string(program.pid()).c_str(), 1);
    setenv("LUMIVEX_STAGE_CONFIG", stage.config().c_str(), 1);
    setenv("LUMIVEX_STAGE_SERIAL", qn::test::ProgramStage::kSerial, 1);
    setenv("LUMIVEX_STAGE_LEVELS", levels_file.c_str(), 1);
    int code = 0;
    if (o.command.empty()) {
        std::printf("lumivex_stage: ready, program %d, configuration %s\n", program.pid(), stage.config().c_str());
        std::fflush(stdout);
        bool stopped = false;
        while (program.running() && !stopped) stopped = !wait_once(-1, -1);
        // A signal ends the stage in order, also when it reached the program.
        if (!stopped) code = o.until_quit ? program_code() : fail("the program ended");
    } else {
        pid_t pid = spawn_command(o.command);
        if (pid < 0) return 1;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        bool ended_early = false;
        for (;;) {
            if (!wait_once(pidfd, -1)) ::kill(pid, SIGTERM);
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (!program.running() && !ended_early && !o.until_quit) {
                ended_early = true;
                std::fprintf(stderr, "lumivex_stage: the program ended while %s ran\n", o.command[0].c_str());
            }
        }
        if (pidfd >= 0) ::close(pidfd);
        if (ended_early && code == 0) code = fail("the program ended early");
        if (o.until_quit && code == 0) {
            const int64_t quit_by = now_ms() + o.timeout_ms;
            bool stopped = false;
            while (program.running() && !stopped && now_ms() < quit_by)
                stopped = !wait_once(-1, quit_by - now_ms());
            code = program.running() ? fail("the program did not end by itself") : program_code();
        }
    }
    if (program.running()) {
        auto ended = program.terminate();
        if (!ended) std::fprintf(stderr, "lumivex_stage: the program did not end on SIGTERM\n");
    }
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    Options o;
    std::string error;
    if (!parse(argc, argv, o, error)) {
        std::fprintf(stderr, "lumivex_stage: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumivex_stage: %s\n", e.what());
        return 1;
    }
}
