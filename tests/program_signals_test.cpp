// The real program and the signals that end it. A box that its start shows
// before the event loop runs ("already running", the instance mutex, the
// install word, an engine that does not start) stands on an X server of the
// test's own (Xvfb) until SIGTERM, SIGINT or SIGHUP closes it; the program
// then ends with that box's exit code. A program whose parent held the quit
// signals back still ends in order on each. Every start has folders of its
// own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "qn_test_paths.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;

constexpr int64_t kWaitMs = 60000;
// A quit signal is acted on within this.
constexpr int64_t kEndMs = 2000;

// One user's folders: a private runtime folder, and settings that turn the
// log file on.
class Folders {
public:
    Folders()
    {
        fs::create_directory(runtime());
        chmod(runtime().c_str(), 0700);
        fs::create_directories(config());
        std::ofstream(ini()) << "[Setup]\nWriteLog=1\n";
    }
    fs::path runtime() const { return scratch / "run"; }
    fs::path config() const { return scratch / "config" / "lumivex"; }
    fs::path ini() const { return config() / "Lumivex.ini"; }
    fs::path log() const { return config() / "LumiLog.txt"; }
    EnvChanges env(const EnvChanges& extra = {}) const
    {
        EnvChanges all{{"QT_QPA_PLATFORM", "offscreen"},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                       {"XDG_RUNTIME_DIR", runtime().string()},
                       {"XDG_CONFIG_HOME", (scratch / "config").string()}};
        for (const auto& [name, value] : extra) all[name] = value;
        return all;
    }
    // Running: its log file exists.
    bool running(Child& child) const
    {
        return wait_for_file(log(), [](const std::optional<std::string>& text) { return text.has_value(); }, kWaitMs,
                             &child);
    }

    TempDir scratch;
};

// An X server of the test's own: Xvfb takes a free display and tells its
// number on its standard error.
class XServer {
public:
    XServer() : server_("/usr/bin/Xvfb", {"-displayfd", "2", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {})
    {
        const int64_t deadline = now_ms() + kWaitMs;
        while (display_.empty() && server_.running() && now_ms() < deadline) {
            pollfd p{server_.err_fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(deadline - now_ms()));
            for (const std::string& line : complete_lines(server_.err()))
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
        }
    }
    ~XServer() { server_.terminate(kWaitMs); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Empty when it did not start; `why` then tells.
    const std::string& display() const { return display_; }
    std::string why() { return "Xvfb (Debian package xvfb) did not start: " + server_.err(); }

    // Whether `program` has a window on the screen within `ms`. A search
    // that fails (a window of the program went while it looked) looks again.
    bool shows_window(Child& program, int64_t ms)
    {
        const int64_t deadline = now_ms() + ms;
        while (now_ms() < deadline && program.running()) {
            Child search("/usr/bin/xdotool",
                         {"search", "--sync", "--onlyvisible", "--pid", std::to_string(program.pid())},
                         {{"DISPLAY", display_}});
            while (now_ms() < deadline && program.running()) {
                if (std::optional<int> code = search.wait(50)) {
                    if (*code == 0) return true;
                    searches_ += search.err();
                    break;
                }
                program.wait(0);
            }
        }
        return false;
    }
    // What failed searches said.
    const std::string& searches() const { return searches_; }

private:
    Child server_;
    std::string display_;
    std::string searches_;
};

TEST(ProgramSignals, ABoxOfTheStartClosesOnAQuitSignalAndItEndsWithItsCode)
{
    ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "xdotool (Debian package xdotool) is missing";
    XServer x;
    ASSERT_FALSE(x.display().empty()) << x.why();
    struct Case {
        const char* box;
        int signal;
        int code;
        std::function<void(Folders&, EnvChanges&, std::vector<std::string>&)> prepare;
    };
    std::unique_ptr<Child> first;
    TempDir no_modules;
    chmod(no_modules.path().c_str(), 0700);
    auto already_running = [&](Folders& f, EnvChanges&, std::vector<std::string>&) {
        first = std::make_unique<Child>(LUMIVEX_PROGRAM, std::vector<std::string>{}, f.env());
        ASSERT_TRUE(f.running(*first)) << first->err();
    };
    const Case cases[] = {
        {"already running", SIGTERM, 183, already_running},
        {"already running", SIGINT, 183, already_running},
        {"already running", SIGHUP, 183, already_running},
        {"cannot create an instance mutex", SIGTERM, 255,
         [](Folders& f, EnvChanges&, std::vector<std::string>&) {
             fs::create_symlink(f.scratch / "elsewhere", f.config() / "Lumivex Instance Mutex.");
         }},
        {"install", SIGTERM, 0, [](Folders&, EnvChanges&, std::vector<std::string>& args) { args = {"install"}; }},
        {"the engine does not start", SIGTERM, 255,
         [&](Folders&, EnvChanges& env, std::vector<std::string>&) { env["QN_MODULE_DIR"] = no_modules.str(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + ", " + strsignal(c.signal));
        Folders f;
        EnvChanges env{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}};
        std::vector<std::string> args;
        ASSERT_NO_FATAL_FAILURE(c.prepare(f, env, args));
        Child program(LUMIVEX_PROGRAM, args, f.env(env));
        ASSERT_TRUE(x.shows_window(program, kWaitMs))
            << "no box: " << program.err() << "\nended: " << program.wait(0).value_or(-1) << "\n"
            << x.searches();
        const int64_t sent = now_ms();
        ASSERT_EQ(::kill(program.pid(), c.signal), 0);
        const std::optional<int> code = program.wait(kEndMs);
        const int64_t took = now_ms() - sent;
        EXPECT_EQ(code, std::optional<int>(c.code)) << program.err();
        std::printf("[ figure   ] %s, %s: %s %lld ms after the signal\n", c.box, strsignal(c.signal),
                    code ? "ended" : "still running", static_cast<long long>(took));
        if (first) {
            EXPECT_TRUE(first->running());
            EXPECT_EQ(first->terminate(), 0);
            first.reset();
        }
    }
}

// A parent that held the quit signals back passes its mask on; the program
// lets them through and ends as "Quit" does: with 0, the log window it shows
// (offscreen there is no tray) still stored as open.
TEST(ProgramSignals, QuitSignalsItsParentHeldBackStillEndItInOrder)
{
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, s);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Folders f;
        Child program(LUMIVEX_PROGRAM, {}, f.env(), &held);
        ASSERT_TRUE(f.running(program)) << program.err();
        ASSERT_TRUE(wait_for_file(
            f.ini(), [](const std::optional<std::string>& t) { return t && t->find("Visible=1") != std::string::npos; },
            kWaitMs, &program));
        ASSERT_EQ(::kill(program.pid(), signal), 0);
        EXPECT_EQ(program.wait(kEndMs), std::optional<int>(0)) << program.err();
        EXPECT_NE(file_text(f.ini()).find("Visible=1"), std::string::npos) << file_text(f.ini());
    }
}

}  // namespace
