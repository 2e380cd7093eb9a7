// The real program with light sources that umockdev emulates: plugged in
// before it starts, pulled out and plugged in again, each step in its log
// file. The test drives the device side only; it reads "LumiLog.txt".
// Runs under umockdev-wrapper, whose preload the program inherits.
//
// QN_TEST_PROGRAM names another copy of the program to start, such as the
// one a package installs: the test also shows that the program ran on the
// core and system module of its own folder and read the string-resource
// file there.
#include "program_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "lumisim.h"
#include "qn_test_paths.h"
#include "text_match.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;

constexpr int64_t kWaitMs = 60000;

bool has(const std::vector<std::string>& lines, const std::string& line, size_t times = 1)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
}

std::string program_under_test()
{
    const char* other = std::getenv("QN_TEST_PROGRAM");
    return other != nullptr && other[0] != '\0' ? other : LUMIVEX_PROGRAM;
}

// The folder of every file named `name` that the process has mapped.
std::vector<fs::path> mapped_from(pid_t pid, const std::string& name)
{
    std::vector<fs::path> folders;
    for (const std::string& line : complete_lines(file_text("/proc/" + std::to_string(pid) + "/maps"))) {
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        fs::path file = line.substr(slash);
        if (file.filename() == name && std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end())
            folders.push_back(file.parent_path());
    }
    return folders;
}

// Names of the files opened in a folder since the watch began.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& folder) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0)
            ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
    }
    ~OpenWatch()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    std::vector<std::string> opened()
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0) names_.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names_;
    }

private:
    int fd_;
    std::vector<std::string> names_;
};

TEST(ProgramHotPlug, EveryLightSourcePluggedInOrRemovedIsLogged)
{
    Testbed bed;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    TempDir scratch;
    fs::path runtime = scratch / "run";
    fs::path config = scratch / "config" / "lumivex";
    fs::path log = config / "LumiLog.txt";
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    fs::create_directories(config);
    std::ofstream(config / "Lumivex.ini", std::ios::binary) << "[Setup]\r\nWriteLog=1\r\nAutoOpenCntrls=0\r\n";

    const Usb lamp{"1", "ttyACM0"};
    bed.plug(lamp);
    auto sim = std::make_unique<lumisim::Simulator>(bed.device_side(lamp), false);
    sim->start();

    const std::string path = program_under_test();
    const fs::path folder = fs::canonical(path).parent_path();
    OpenWatch opens(folder);
    Child program(path, {},
                  {{"QT_QPA_PLATFORM", "offscreen"},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"XDG_CONFIG_HOME", (scratch / "config").string()}});

    // The light source present at start.
    std::string com;
    ASSERT_TRUE(wait_for_file(
        log,
        [&](const std::optional<std::string>& text) {
            std::optional<Groups> m;
            if (!text || !(m = search(*text, "Lumivex attached as (COM[0-9]+)"))) return false;
            com = (*m)[1];
            return true;
        },
        kWaitMs, &program))
        << program.err() << "\n" << file_text(log);
    // The program's own folder gave it everything.
    for (const char* library : {"libqn_core.so", "qn_system.so"})
        EXPECT_EQ(mapped_from(program.pid(), library), std::vector<fs::path>{folder}) << library;
    EXPECT_THAT(opens.opened(), testing::Contains("qn_res_str.h")) << folder;

    // Pulled out.
    sim->stop();
    sim.reset();
    bed.unplug(lamp);
    ASSERT_TRUE(wait_for_file(
        log,
        [&](const std::optional<std::string>& text) {
            return text && has(sentences(*text), "Lumivex removed from " + com);
        },
        kWaitMs, &program))
        << program.err() << "\n" << file_text(log);

    // Plugged in again (umockdev keeps the old node's name taken): the same
    // light source, the same number.
    const Usb again{"1", "ttyACM1"};
    bed.plug(again);
    sim = std::make_unique<lumisim::Simulator>(bed.device_side(again), false);
    sim->start();
    ASSERT_TRUE(wait_for_file(
        log,
        [&](const std::optional<std::string>& text) {
            return text && has(sentences(*text), "Lumivex attached as " + com, 2);
        },
        kWaitMs, &program))
        << program.err() << "\n" << file_text(log);
    EXPECT_TRUE(program.running());

    std::string text = file_text(log);
    const std::vector<std::string> listed{"Lumivex attached as " + com, com + " clearing Lumivex record.",
                                          com + " populating serial number data.", com + " creating menu items."};
    std::vector<std::string> expected = listed;
    for (const char* line : {"Lumivex detached from ", "Remove Lumivex called on "}) expected.push_back(line + com);
    for (const char* line : {"Closing comm connection to Lumivex [12345]", "Retiling all forms as required.",
                             "Finished Lumivex disconnect.", "Removing Lumivex from device list GUI."})
        expected.push_back(line);
    expected.push_back("Unlinking " + com + " Lumivex device record from list.");
    for (const char* line : {"Removing device menu item from tray icon.", "Freeing Lumivex user record.",
                             "Freeing Lumivex device record."})
        expected.push_back(line);
    expected.push_back("Lumivex removed from " + com);
    expected.insert(expected.end(), listed.begin(), listed.end());
    // The last attach's sentences may still be on their way.
    ASSERT_TRUE(wait_for_file(
        log, [&](const std::optional<std::string>& t) { return t && sentences(*t).size() >= expected.size(); },
        kWaitMs, &program));
    text = file_text(log);
    EXPECT_EQ(sentences(text), expected) << text;
    uint64_t previous = 0;
    for (const std::string& line : complete_lines(text)) {
        EXPECT_TRUE(match_whole(line, "^[0-9]+ - \\S.*$").has_value()) << line;
        uint64_t tick = std::stoull(line);
        EXPECT_GE(tick, previous) << line;
        previous = tick;
    }
    program.terminate();
    sim->stop();
}

// The actions the probe preloaded into a program has done, from its file.
int probe_done(const std::optional<std::string>& text)
{
    long long longest = 0, ticks = 0;
    int done = 0;
    if (!text || std::sscanf(text->c_str(), "%lld %lld %d", &longest, &ticks, &done) != 3) return 0;
    return done;
}

// An upgrade renames a new file over the running program's. The program
// keeps the folders it started with: a timer configuration saved after the
// replacement lies beside the settings, in one configuration folder, and the
// next start lists it.
TEST(ProgramUpgrade, AConfigurationSavedAfterTheProgramWasReplacedIsListedAtTheNextStart)
{
    Testbed bed;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    TempDir scratch;
    const fs::path bin = scratch / "bin", runtime = scratch / "run", config_home = scratch / "config";
    const fs::path config = config_home / "lumivex", log = config / "LumiLog.txt", probe = scratch / "probe";
    fs::create_directory(bin);
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    fs::create_directories(config);
    std::ofstream(config / "Lumivex.ini") << "[Setup]\nWriteLog=1\n";
    // A copy of its own, which the test may replace.
    const fs::path built = fs::canonical(LUMIVEX_PROGRAM);
    const fs::path program = bin / "lumivex";
    fs::copy_file(built, program);
    fs::copy_file(built.parent_path() / "qn_res_str.h", bin / "qn_res_str.h");
    const char* preloaded = std::getenv("LD_PRELOAD");
    // The name box opens on the "minimal" platform (offscreen it is
    // answered without one), the confirmation of a load only offscreen.
    auto env = [&](const char* action, const char* platform) {
        return EnvChanges{{"QT_QPA_PLATFORM", platform},
                          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                          {"XDG_RUNTIME_DIR", runtime.string()},
                          {"XDG_CONFIG_HOME", config_home.string()},
                          {"LD_PRELOAD", std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") +
                                             QN_PROGRAM_PROBE},
                          {"QN_PROBE_FILE", probe.string()},
                          {action, "Upgraded"}};
    };
    auto acted = [](const std::optional<std::string>& text) { return probe_done(text) > 0; };

    auto first = std::make_unique<Child>(program.string(), std::vector<std::string>{}, env("QN_PROBE_SAVE", "minimal"));
    ASSERT_TRUE(wait_for_file(log, [](const std::optional<std::string>& text) { return text.has_value(); }, kWaitMs,
                              first.get()))
        << first->err();
    fs::copy_file(built, bin / "lumivex.new");
    fs::rename(bin / "lumivex.new", program);
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(first->pid()) + "/exe"), program.string() + " (deleted)");

    // Plugged in now: its controller and timer windows are made after the
    // replacement.
    const Usb lamp{"1", "ttyACM0"};
    bed.plug(lamp);
    lumisim::Simulator sim(bed.device_side(lamp), false);
    sim.start();
    ASSERT_TRUE(wait_for_file(probe, acted, kWaitMs, first.get())) << first->err();
    EXPECT_TRUE(fs::is_regular_file(config / "Timers" / "Upgraded.ini")) << first->err();
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(config_home)) folders.push_back(e.path().filename().string());
    EXPECT_EQ(folders, std::vector<std::string>{"lumivex"});
    EXPECT_EQ(first->terminate(), 0) << first->err();

    // The next start, of the new file, lists it: the probe finds it there
    // and loads it.
    fs::remove(probe);
    Child second(program.string(), {}, env("QN_PROBE_LOAD", "offscreen"));
    EXPECT_TRUE(wait_for_file(probe, acted, kWaitMs, &second)) << second.err() << file_text(probe);
    EXPECT_EQ(second.terminate(), 0) << second.err();
    sim.stop();
}

// The end of a session (SIGTERM), ^C and a closed terminal end the connected
// program as "Quit" does: at once, with 0, the light source handed back and
// its port closed, the settings whole and the program's runtime entries
// gone.
TEST(ProgramEnd, EachQuitSignalEndsTheConnectedProgramInOrder)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ProgramStage stage;
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        std::string error;
        ASSERT_TRUE(stage.start(program_under_test(), "", "", lumisim::CommandLine{},
                                {{"QT_QPA_PLATFORM", "offscreen"}}, error))
            << error;
        ASSERT_EQ(stage.wait_polls(3, now_ms() + kWaitMs), ProgramStage::Wait::done) << stage.program().err();
        for (const lumisim::Channel& c : stage.device().channels) ASSERT_TRUE(c.usb_control) << "connected";
        const fs::path messaging = stage.config().parent_path().parent_path() / "run" / "quenor-msg";
        ASSERT_TRUE(fs::exists(messaging) && !fs::is_empty(messaging)) << "the program's runtime entries";

        ASSERT_EQ(::kill(stage.program().pid(), signal), 0);
        EXPECT_EQ(stage.program().wait(2000), std::optional<int>(0)) << stage.program().err();

        // Every channel handed back to its front panel: the close sequence
        // ran before the port was closed.
        for (const lumisim::Channel& c : stage.device().channels) EXPECT_FALSE(c.usb_control);
        std::vector<std::string> config_entries;
        for (const auto& e : fs::directory_iterator(stage.config())) config_entries.push_back(e.path().filename());
        EXPECT_THAT(config_entries, testing::Not(testing::Contains(testing::StartsWith(".Lumivex.ini."))));
        const std::string ini = file_text(stage.config() / "Lumivex.ini");
        EXPECT_THAT(ini, testing::HasSubstr("[Lumivex:12345:0]")) << ini;
        EXPECT_TRUE(!ini.empty() && ini.back() == '\n') << ini;
        EXPECT_TRUE(!fs::exists(messaging) || fs::is_empty(messaging)) << "left in " << messaging;
    }
}

// A light source that answers every command 600 ms late, each reply within
// the port's time-outs: SIGTERM 5 s into its connect gives the connect up
// (the exchange under way is cut short, which is no failure of the light
// source), and "Quit" hands it back, every exchange whole, and ends the
// program with 0 within one close bound.
// The close bound, and the program's own end around it.
constexpr int64_t kEndMs = 10000 + 3000;

TEST(ProgramEnd, AQuitSignalDuringASlowConnectHandsItBackWithinACloseBound)
{
    ProgramStage stage;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    TempDir seed;
    const fs::path ini = seed / "Lumivex.ini";
    std::ofstream(ini) << "[Setup]\nWriteLog=1\n";
    lumisim::CommandLine device;
    device.faults = {{lumisim::FaultKind::delay, -1, 1, true, 600}};
    std::string error;
    ASSERT_TRUE(stage.start(program_under_test(), ini.string(), "", device, {{"QT_QPA_PLATFORM", "offscreen"}}, error))
        << error;
    // Eight replies in: the connect has run about 5 s.
    uint64_t replies = 0;
    const int64_t deadline = now_ms() + kWaitMs;
    while (replies < 8 && stage.program().running() && now_ms() < deadline) {
        pollfd p[2] = {{stage.replied(), POLLIN, 0}, {stage.program().pidfd(), POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0)));
        uint64_t count = 0;
        if (::read(stage.replied(), &count, sizeof count) == sizeof count) replies += count;
        stage.program().wait(0);
    }
    ASSERT_GE(replies, 8u) << stage.program().err();

    const int64_t sent = now_ms();
    ASSERT_EQ(::kill(stage.program().pid(), SIGTERM), 0);
    const std::optional<int> code = stage.program().wait(kEndMs);
    // What the program had done by then says where an end that ran late was.
    const std::string log = file_text(stage.config() / "LumiLog.txt");
    EXPECT_EQ(code, std::optional<int>(0)) << stage.program().err() << log;
    std::printf("[ figure   ] SIGTERM %lld ms into a connect at 600 ms a reply: %s after %lld ms\n",
                static_cast<long long>(sent - (deadline - kWaitMs)), code ? "ended" : "still running",
                static_cast<long long>(now_ms() - sent));
    const std::vector<std::string> lines = sentences(log);
    auto logged = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_FALSE(logged("Communications failure on COM"));
    EXPECT_TRUE(logged("Error connecting to Lumivex on COM"));
    EXPECT_FALSE(logged("Connected Lumivex ["));
    // Its status was read: each channel switched on again, none left under
    // USB control.
    for (const lumisim::Channel& c : stage.device().channels) EXPECT_TRUE(c.on && !c.usb_control);
}

}  // namespace
