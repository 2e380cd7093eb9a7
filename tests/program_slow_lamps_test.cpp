// The real program with light sources that answer late, at the moments when
// it lets go of them: its end (SIGTERM, as a session's end sends it, and
// "Quit"), "Refresh Channel Displays" and "Reload Power-Up Defaults" that
// run into the connect's bound, and a whole connect (from the attach to the
// channel windows' first commands) well within its bound and one past.
// Whatever happens, a light source that still answers is handed back: no
// channel stays under USB control. Each case runs the program offscreen
// under umockdev-wrapper with the simulator on the emulated devices' side
// and the probe preloaded for its clicks.
#include "program_lamps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "lumivex_ctrl.h"
#include "status_polls.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
using qn::test::all_to_hand_back;

// Exchanges of a whole connect with the simulator's default light source:
// the connect's 45 and the channel windows' two each.
constexpr int64_t kWholeConnect = 53;
// Per reply, late enough that the whole connect spends half its bound on
// the light source, so that a busy machine's share of the other half does
// not decide it; and late enough that it does not fit: the connect itself
// still fits, the channel windows' commands run into the bound (on a busy
// machine the cut may come earlier; a past one never fits).
constexpr int kWithinLateMs = static_cast<int>(lumivex::kLumivexConnectBoundMs / kWholeConnect / 2);
constexpr int kPastLateMs = static_cast<int>(lumivex::kLumivexConnectBoundMs / kWholeConnect * 11 / 10);
static_assert(45 * kPastLateMs < lumivex::kLumivexConnectBoundMs);
// A reply's header may take 700 ms. Replies this late make slow polls, and
// come within half that limit; a close's sixteen commands spend less than
// half its bound on them.
constexpr int kReadLimitMs = 700;
constexpr int kSlowMs = 250;
static_assert(kSlowMs > lumivex::kSlowPollMs);
static_assert(kSlowMs <= kReadLimitMs / 2 && 16 * kSlowMs <= lumivex::kLumivexCloseBoundMs / 2);
// Replies as far within that limit, yet so many that reading a light source
// again (45 exchanges) runs past the connect's bound.
constexpr int kReadAgainLateMs = 300;
static_assert(kReadAgainLateMs <= kReadLimitMs / 2 && 45 * kReadAgainLateMs > lumivex::kLumivexConnectBoundMs);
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

// Connected at speed, then every reply late and the status polls slow: the
// end hands every light source back, each close with all of its sixteen
// commands, and the closes run side by side (each has begun before any has
// ended), so that the program ends within one close bound however many
// there are.
TEST_P(ProgramEnd, HandsEveryLightSourceBackWithinOneCloseBound)
{
    const EndRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    plug(row.lamps, all_to_hand_back());
    ASSERT_TRUE(logged("Connected Lumivex [", static_cast<size_t>(row.lamps))) << why();
    for (auto& lamp : lamps) lamp->slow_down(kSlowMs);
    ASSERT_TRUE(logged("Status polls of Lumivex on COM")) << why();
    for (auto& lamp : lamps) lamp->mark();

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
    // A close begins by giving back USB control (code 0x0058); its port
    // closes after its last frame.
    int64_t last_begun = 0, first_ended = INT64_MAX;
    for (size_t i = 0; i < lamps.size(); ++i) {
        const std::vector<std::pair<int, int64_t>> frames = lamps[i]->since_mark();
        const auto begun = std::find_if(frames.begin(), frames.end(),
                                        [](const auto& f) { return f.first == 0x0058; });
        ASSERT_NE(begun, frames.end()) << "light source " << i + 1 << " was not handed back\n" << why();
        last_begun = std::max(last_begun, begun->second);
        first_ended = std::min(first_ended, frames.back().second);
    }
    EXPECT_LT(last_begun, first_ended) << "a close began " << (last_begun - first_ended) / 1'000'000
                                       << " ms after another had ended";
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

// Every command late, well within its read limit: the connect that reads
// the device again runs into its bound; the close that follows has a bound of its own and hands
// back USB control of every channel first; the port is closed.
TEST_F(ProgramWithLamps, ReadingASlowLightSourceAgainHandsItBack)
{
    for (const char* button : {"bRefresh", "bRevert"}) {
        SCOPED_TRACE(button);
        ASSERT_NO_FATAL_FAILURE(start());
        plug(1, all_to_hand_back());
        ASSERT_TRUE(logged("Connected Lumivex [")) << why();
        lamps[0]->slow_down(kReadAgainLateMs);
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

// From the attach to the channel windows' first commands, one bound: within
// it the light source is connected with every channel under the
// program's control; just past it the connect fails, is logged as failed,
// and nothing stays under USB control.
TEST_F(ProgramWithLamps, AWholeConnectWithinItsBoundAndOnePast)
{
    struct Case {
        int late_ms;
        bool connects;
    };
    for (const Case& c : {Case{kWithinLateMs, true}, Case{kPastLateMs, false}}) {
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
