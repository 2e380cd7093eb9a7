// The real program against peers of the same user that make it owe answers
// to a window that never takes them: its main thread keeps its heartbeat
// and answers other peers, and SIGTERM ends it at once, also while it waits
// for such a window. msg_peer plays the peers; a probe preloaded into the
// program ticks on its main thread every 50 ms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "msg_peer_process.h"
#include "qn_test_paths.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;

constexpr int64_t kWaitMs = 60000;

std::string hex(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// The probe's line: the longest gap between two ticks (us) and the ticks.
struct Beat {
    long long longest_us = -1;
    long long ticks = 0;
};
std::optional<Beat> beat_of(const std::optional<std::string>& text)
{
    Beat b;
    int done = 0;
    if (!text || std::sscanf(text->c_str(), "%lld %lld %d", &b.longest_us, &b.ticks, &done) != 3) return std::nullopt;
    return b;
}

// "timed <round trips> <longest ms> <failures>" from msg_peer.
struct Timed {
    long long count = -1, longest = -1, failures = -1;
};
Timed timed_of(const std::string& line)
{
    Timed t;
    std::istringstream words(line);
    std::string word;
    words >> word >> t.count >> t.longest >> t.failures;
    EXPECT_EQ(word, "timed") << line;
    return t;
}

// The program with folders of its own and the probe, its engine window and
// its parameter tree's window as peers find them in the runtime folder.
class ProgramMessaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(runtime());
        chmod(runtime().c_str(), 0700);
        fs::create_directories(scratch / "config/lumivex");
        // The log written, where the notices of the message windows show.
        std::ofstream(scratch / "config/lumivex/Lumivex.ini") << "[Setup]\nWriteLog=1\n";
        const char* preloaded = std::getenv("LD_PRELOAD");
        program = std::make_unique<Child>(
            LUMIVEX_PROGRAM, std::vector<std::string>{},
            EnvChanges{{"QT_QPA_PLATFORM", "offscreen"},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                       {"XDG_RUNTIME_DIR", runtime().string()},
                       {"XDG_CONFIG_HOME", (scratch / "config").string()},
                       {"LD_PRELOAD", std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") + QN_PROGRAM_PROBE},
                       {"QN_PROBE_FILE", probe().string()}});
        ASSERT_TRUE(program->started());
        // Its event loop turns: its windows are made.
        ASSERT_TRUE(wait_for_file(
            probe(), [](const std::optional<std::string>& text) { return beat_of(text).value_or(Beat{}).ticks > 0; },
            kWaitMs, program.get()))
            << program->err();
        for (const auto& entry : fs::directory_iterator(runtime() / "quenor-msg")) {
            const std::string name = entry.path().filename().string();
            if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".title") != 0) continue;
            const uint64_t handle = std::stoull(name.substr(0, name.size() - 6), nullptr, 16);
            if (static_cast<pid_t>(handle >> 32) != program->pid()) continue;
            std::ifstream in(entry.path());
            const std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (title.size() > 4 && title.compare(title.size() - 4, 4, ":IPC") != 0) engine_window = handle;
            if (title.size() > 11 && title.compare(title.size() - 11, 11, "_params:IPC") == 0)
                params_title = title.substr(0, title.size() - 4);
        }
        ASSERT_NE(engine_window, 0u);
        ASSERT_FALSE(params_title.empty());
    }
    std::unique_ptr<Peer> peer()
    {
        return std::make_unique<Peer>(std::vector<std::string>{QN_MSG_PEER},
                                      std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime().string()});
    }
    // A window of the peer's whose socket never accepts.
    std::string deaf_window(Peer& p)
    {
        const std::string answer = p.ask("deaf " + to_hex("never answers"));
        EXPECT_EQ(answer.rfind("deaf ", 0), 0u) << answer;
        return answer.size() > 5 ? answer.substr(5) : "0";
    }
    fs::path runtime() const { return scratch / "run"; }
    fs::path log_file() const { return scratch / "config/lumivex/LumiLog.txt"; }
    fs::path probe() const { return scratch / "probe"; }

    TempDir scratch;
    std::unique_ptr<Child> program;
    uint64_t engine_window = 0;
    std::string params_title;
};

// Discovery posted 20 times, each naming a window that never takes the
// announcement the program owes: nothing waits for it, the main thread
// ticks on, another peer's round trips to "_params" are answered, and
// SIGTERM a second later ends the program at once.
TEST_F(ProgramMessaging, OwedAnnouncementsToAWindowThatNeverAnswersHoldNothing)
{
    std::unique_ptr<Peer> attacker = peer();
    std::unique_ptr<Peer> timer = peer();
    ASSERT_EQ(timer->ask("relay " + to_hex(params_title)), "relaying");
    const std::string deaf = deaf_window(*attacker);
    EXPECT_EQ(attacker->ask("discover " + hex(engine_window) + " " + deaf + " 20"), "discovered 20");
    // A second of round trips, the attack's first.
    const Timed t = timed_of(timer->ask("time 1000"));
    EXPECT_GT(t.count, 0);
    EXPECT_EQ(t.failures, 0);
    EXPECT_LT(t.longest, 1000);

    const int64_t signalled = now_ms();
    ::kill(program->pid(), SIGTERM);
    const std::optional<int> code = program->wait(2000);
    ASSERT_TRUE(code.has_value()) << "still running 2 s after SIGTERM";
    EXPECT_EQ(*code, 0) << program->err();
    std::printf("[ messaging] exit %d %lld ms after SIGTERM\n", *code, static_cast<long long>(now_ms() - signalled));
    const std::optional<Beat> beat = beat_of(file_text(probe()));
    ASSERT_TRUE(beat.has_value());
    EXPECT_LT(beat->longest_us, 6000000) << "the main thread went that long without a tick";
}

// A request whose reply goes to a window that never takes it holds the
// program in that reply's wait; SIGTERM ends the wait, and the program.
TEST_F(ProgramMessaging, SigtermWhileAReplyWaitsEndsTheProgramAtOnce)
{
    std::unique_ptr<Peer> attacker = peer();
    const std::string deaf = deaf_window(*attacker);
    uint64_t params_window = 0;
    for (const auto& entry : fs::directory_iterator(runtime() / "quenor-msg")) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".title") != 0) continue;
        std::ifstream in(entry.path());
        const std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (title == params_title + ":IPC") params_window = std::stoull(name.substr(0, name.size() - 6), nullptr, 16);
    }
    ASSERT_NE(params_window, 0u);
    // A read of the root, whose 16 bytes of reply the program sends to the
    // window that never takes them: "owed" once it waits for that.
    const uint64_t root = 0;
    const std::string payload(reinterpret_cast<const char*>(&root), sizeof root);
    ASSERT_EQ(attacker->ask("owe " + hex(params_window) + " " + deaf + " 0x10011B " + to_hex(payload)), "owed");

    const int64_t signalled = now_ms();
    ::kill(program->pid(), SIGTERM);
    const std::optional<int> code = program->wait(2000);
    ASSERT_TRUE(code.has_value()) << "still running 2 s after SIGTERM";
    EXPECT_EQ(*code, 0) << program->err();
    std::printf("[ messaging] exit %d %lld ms after SIGTERM in a wait\n", *code,
                static_cast<long long>(now_ms() - signalled));
}

// Lines of the log that hold `text`.
long long lines_with(const std::string& log, const std::string& text)
{
    long long n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A peer renames a node of its own for 7 s, answering each notification
// 150 ms late: past four fifths of the 1 s share in 5 s the program waits
// for it no longer, and its log says so, once: the share runs out again
// once its window frees it, well within the minute.
TEST_F(ProgramMessaging, TheLogSaysOnceAMinuteThatLateAnswersSpentTheShare)
{
    constexpr int64_t kRenamingMs = 7000;
    const std::string told = "Message windows: other processes' answers held a thread";
    std::unique_ptr<Peer> late = peer();
    ASSERT_EQ(late->ask("relay " + to_hex(params_title)), "relaying");
    const std::string renamed = late->ask("renames 150 " + std::to_string(kRenamingMs) + " late", kRenamingMs + kWaitMs);
    EXPECT_EQ(renamed.rfind("renamed ", 0), 0u) << renamed;
    EXPECT_TRUE(wait_for_file(
        log_file(), [&](const std::optional<std::string>& log) { return log && lines_with(*log, told) > 0; }, kWaitMs,
        program.get()))
        << "the log never heard that the share ran out:\n" << file_text(log_file());
    EXPECT_EQ(lines_with(file_text(log_file()), told), 1) << file_text(log_file());
}

}  // namespace
