// The real program with light sources that answer late, at the moments when
// it lets go of them: its end (SIGTERM, as a session's end sends it, and
// "Quit"), "Refresh Channel Displays" and "Reload Power-Up Defaults" that
// run into the connect's bound, and a whole connect (from the attach to the
// channel windows' first commands) at a slow light source's edge and one
// past. Whatever happens, a light source that still answers is handed back:
// no channel stays under USB control. Each case runs the program offscreen
// under umockdev-wrapper with the simulator on the emulated devices' side
// and the probe preloaded for its clicks.
#include "umockdev_bed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumisim.h"
#include "lumisim_states.h"
#include "lumivex_ctrl.h"
#include "qn_test_paths.h"
#include "text_match.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
using qn::test::all_to_hand_back;
namespace fs = std::filesystem;

constexpr int64_t kWaitMs = 120000;
// Exchanges of a whole connect with the simulator's default light source:
// the connect's 45 and the channel windows' two each.
constexpr int64_t kWholeConnect = 53;
// Per reply, late enough that the whole connect just fits its bound, and
// late enough that it just does not: the connect itself still fits, the
// channel windows' commands run into the bound.
constexpr int kEdgeLateMs = static_cast<int>(lumivex::kLumivexConnectBoundMs / kWholeConnect * 9 / 10);
constexpr int kPastLateMs = static_cast<int>(lumivex::kLumivexConnectBoundMs / kWholeConnect * 11 / 10);
static_assert(45 * kPastLateMs < lumivex::kLumivexConnectBoundMs);
// Replies this late still come within a command's limit (700 ms), and a
// close's sixteen commands within its bound.
constexpr int kSlowMs = 550;
// The program's end after the quit: its closes side by side within one
// close bound, and its own work around them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kEndOwnMs = 6000;
#else
constexpr int64_t kEndOwnMs = 2500;
#endif

// A light source on the emulated bus, served by the simulator.
class Lamp {
public:
    Lamp(Testbed& bed, int n, const lumisim::State& state, const std::vector<lumisim::Fault>& faults = {})
        : bed_(bed)
    {
        usb_.port = std::to_string(n + 1);
        usb_.tty = "ttyACM" + std::to_string(n);
        usb_.serial = std::to_string(20000 + n);
        bed_.plug(usb_);
        sim_ = std::make_unique<lumisim::Simulator>(bed_.device_side(usb_), false, state, lumisim::Options{});
        for (const lumisim::Fault& f : faults) sim_->add_fault(f);
        sim_->set_log_sink([this](const lumisim::LogEntry& e) {
            std::lock_guard<std::mutex> g(lock_);
            if (e.kind == lumisim::LogEntry::Kind::line_down) line_down_ = true;
            changed_.notify_all();
        });
        sim_->start();
    }
    ~Lamp()
    {
        sim_->stop();
        bed_.unplug(usb_);
    }
    Lamp(const Lamp&) = delete;
    Lamp& operator=(const Lamp&) = delete;

    void slow_down(int ms) { sim_->add_fault({lumisim::FaultKind::delay, -1, 1, true, ms}); }
    bool wait_line_down(int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return line_down_; });
    }
    lumisim::State state() const { return sim_->state(); }
    const std::string& serial() const { return *usb_.serial; }

private:
    Testbed& bed_;
    qn::test::Usb usb_;
    std::unique_ptr<lumisim::Simulator> sim_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool line_down_ = false;
};

// Channels still under the program's control, as "1:usb" and the like:
// USB control, and, with `all`, also off, high gain, scale or boost.
std::vector<std::string> held(const lumisim::State& s, bool all)
{
    std::vector<std::string> out;
    for (int i = 0; i < lumisim::kChannels; ++i) {
        const lumisim::Channel& c = s.channels[i];
        const std::string ch = std::to_string(i + 1) + ":";
        if (c.usb_control) out.push_back(ch + "usb");
        if (!all) continue;
        if (!c.on) out.push_back(ch + "off");
        if (c.high_gain) out.push_back(ch + "gain");
        if (c.scale) out.push_back(ch + "scale");
        if (c.boost) out.push_back(ch + "boost");
    }
    return out;
}

size_t count(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// The program with folders of its own, the probe preloaded.
class ProgramWithLamps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        fs::create_directory(scratch / "run");
        chmod((scratch / "run").c_str(), 0700);
        fs::create_directories(config);
        std::ofstream(config / "Lumivex.ini") << "[Setup]\nWriteLog=1\nAutoOpenCntrls=1\n";
    }
    void TearDown() override
    {
        if (program && !program->wait(0)) program->terminate(kWaitMs);
        lamps.clear();
    }

    // Each start with a log and probe of its own.
    void start()
    {
        std::error_code ec;
        fs::remove(config / "LumiLog.txt", ec);
        fs::remove(scratch / "probe", ec);
        fs::remove(scratch / "click", ec);
        const char* preloaded = std::getenv("LD_PRELOAD");
        EnvChanges env{{"QT_QPA_PLATFORM", "offscreen"},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                       {"XDG_RUNTIME_DIR", (scratch / "run").string()},
                       {"XDG_CONFIG_HOME", (scratch / "config").string()},
                       {"LD_PRELOAD", std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") +
                                          QN_PROGRAM_PROBE},
                       {"QN_PROBE_FILE", (scratch / "probe").string()},
                       {"QN_PROBE_CLICK", (scratch / "click").string()}};
        program = std::make_unique<Child>(LUMIVEX_PROGRAM, std::vector<std::string>{}, env);
        ASSERT_TRUE(program->started());
        // Its event loop turns.
        ASSERT_TRUE(wait_for_file(
            scratch / "probe", [](const std::optional<std::string>& t) { return t && !t->empty(); }, kWaitMs,
            program.get()));
    }
    void plug(int n, const lumisim::State& state, const std::vector<lumisim::Fault>& faults = {})
    {
        for (int i = 0; i < n; ++i)
            lamps.push_back(std::make_unique<Lamp>(bed, plugged++, state, faults));
    }
    bool log_holds(const std::function<bool(const std::vector<std::string>&)>& done)
    {
        return wait_for_file(
            config / "LumiLog.txt",
            [&](const std::optional<std::string>& text) { return text && done(sentences(*text)); }, kWaitMs,
            program.get());
    }
    bool logged(const std::string& prefix, size_t times = 1)
    {
        return log_holds([&](const std::vector<std::string>& lines) { return count(lines, prefix) >= times; });
    }
    std::vector<std::string> lines() { return sentences(file_text(config / "LumiLog.txt")); }
    void click(const char* button) { std::ofstream(scratch / "click") << button; }
    std::string why() { return program->err() + "\n" + file_text(config / "LumiLog.txt"); }
    // Ended, and no sanitizer spoke.
    void check_clean()
    {
        const std::string& err = program->err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }

    Testbed bed;
    TempDir scratch;
    const fs::path config = scratch / "config" / "lumivex";
    std::unique_ptr<Child> program;
    std::vector<std::unique_ptr<Lamp>> lamps;
    // Light sources so far, for names of their own.
    int plugged = 0;
};

// ------------------------------------------------------------ the end ---

enum class End { sigterm, quit_button };
struct EndRow {
    const char* name;
    End end;
    int lamps;
};
void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

class ProgramEnd : public ProgramWithLamps, public ::testing::WithParamInterface<EndRow> {};

// Connected at speed, then every reply 550 ms late and the status polls
// slow: the end hands every light source back, each close with all of its
// sixteen commands, and the closes run side by side, so that the program
// ends within one close bound however many there are.
TEST_P(ProgramEnd, HandsEveryLightSourceBackWithinOneCloseBound)
{
    const EndRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    plug(row.lamps, all_to_hand_back());
    ASSERT_TRUE(logged("Connected Lumivex [", static_cast<size_t>(row.lamps))) << why();
    for (auto& lamp : lamps) lamp->slow_down(kSlowMs);
    ASSERT_TRUE(logged("Status polls of Lumivex on COM")) << why();

    const int64_t t0 = now_ms();
    std::optional<int> code;
    if (row.end == End::sigterm) {
        code = program->terminate(kWaitMs);
    } else {
        click("bQuit");
        code = program->wait(kWaitMs);
    }
    const int64_t took = now_ms() - t0;
    std::printf("[ end      ] %s: ended after %lld ms\n", row.name, static_cast<long long>(took));
    EXPECT_EQ(code, 0) << why();
    for (size_t i = 0; i < lamps.size(); ++i)
        EXPECT_EQ(held(lamps[i]->state(), true), std::vector<std::string>{}) << "light source " << i + 1 << "\n"
                                                                              << why();
    EXPECT_LE(took, lumivex::kLumivexCloseBoundMs + kEndOwnMs) << why();
    check_clean();
}

const EndRow kEndRows[] = {
    {"sigterm_one", End::sigterm, 1},
    {"sigterm_three", End::sigterm, 3},
    {"quit_button_three", End::quit_button, 3},
};
INSTANTIATE_TEST_SUITE_P(Rows, ProgramEnd, ::testing::ValuesIn(kEndRows),
                         [](const ::testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- read again ---

// Every command 650 ms late: the connect that reads the device again runs
// into its bound; the close that follows has a bound of its own and hands
// back USB control of every channel first; the port is closed.
TEST_F(ProgramWithLamps, ReadingASlowLightSourceAgainHandsItBack)
{
    for (const char* button : {"bRefresh", "bRevert"}) {
        SCOPED_TRACE(button);
        ASSERT_NO_FATAL_FAILURE(start());
        plug(1, all_to_hand_back());
        ASSERT_TRUE(logged("Connected Lumivex [")) << why();
        lamps[0]->slow_down(650);
        click(button);
        ASSERT_TRUE(lamps[0]->wait_line_down(kWaitMs)) << why();
        EXPECT_EQ(held(lamps[0]->state(), false), std::vector<std::string>{}) << why();
        EXPECT_TRUE(logged("Lumivex connect failed to ")) << why();
        EXPECT_EQ(program->terminate(kWaitMs), 0) << why();
        check_clean();
        program.reset();
        lamps.clear();
    }
}

// ------------------------------------------------------- whole connect ---

// From the attach to the channel windows' first commands, one bound: just
// within it the light source is connected with every channel under the
// program's control; just past it the connect fails, is logged as failed,
// and nothing stays under USB control.
TEST_F(ProgramWithLamps, AWholeConnectAtTheEdgeOfItsBoundAndOnePast)
{
    struct Case {
        int late_ms;
        bool connects;
    };
    for (const Case& c : {Case{kEdgeLateMs, true}, Case{kPastLateMs, false}}) {
        SCOPED_TRACE(c.late_ms);
        ASSERT_NO_FATAL_FAILURE(start());
        plug(1, lumisim::State{}, {{lumisim::FaultKind::delay, -1, 1, true, c.late_ms}});
        ASSERT_TRUE(log_holds([](const std::vector<std::string>& l) {
            return count(l, "Connected Lumivex [") + count(l, "Lumivex Connection error reported.") > 0;
        })) << why();
        const std::vector<std::string> l = lines();
        if (c.connects) {
            EXPECT_EQ(count(l, "Connected Lumivex ["), 1u) << why();
            const lumisim::State s = lamps[0]->state();
            for (const lumisim::Channel& ch : s.channels) EXPECT_TRUE(ch.usb_control && ch.on) << why();
        } else {
            EXPECT_EQ(count(l, "Connected Lumivex ["), 0u) << why();
            EXPECT_EQ(count(l, "Error connecting to Lumivex on COM"), 1u) << why();
            ASSERT_TRUE(lamps[0]->wait_line_down(kWaitMs)) << why();
            EXPECT_EQ(held(lamps[0]->state(), false), std::vector<std::string>{}) << why();
        }
        EXPECT_EQ(program->terminate(kWaitMs), 0) << why();
        check_clean();
        program.reset();
        lamps.clear();
    }
}

}  // namespace
