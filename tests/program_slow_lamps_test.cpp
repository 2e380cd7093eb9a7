// The real program with light sources that answer late, at the moments when
// it lets go of them: its end (SIGTERM, as a session's end sends it, and
// "Quit"), "Refresh Channel Displays" and "Reload Power-Up Defaults" that
// run into the connect's bound, and a whole connect (from the attach to the
// channel windows' first commands) at a slow light source's edge and one
// past. Whatever happens, a light source that still answers is handed back:
// no channel stays under USB control. Each case runs the program offscreen
// under umockdev-wrapper with the simulator on the emulated devices' side
// and the probe preloaded for its clicks.
#include "program_lamps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "lumivex_ctrl.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
using qn::test::all_to_hand_back;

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
