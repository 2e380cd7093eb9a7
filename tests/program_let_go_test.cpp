// The real program letting go of light sources at the moments a user meets:
// a status poll answered late, a quit signal during a "Disconnect" or
// "Disconnect All", a second quit signal, a failing connect, a "Reload
// Power-Up Defaults" that the quit cuts, and a reply that pauses after its
// header when the quit comes. Whatever happens, a light source that still
// answers is handed back whole, and the windows are never held longer than
// one bound in one piece. Each case runs the program offscreen under
// umockdev-wrapper with the simulator on the emulated devices' side and the
// probe preloaded for its clicks and its heartbeat.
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

constexpr int kReadStatusBundle = 0x0148;
constexpr int kControlModeOff = 0x0058;
constexpr int kRevert = 0x014C;
constexpr int kLEDOn = 0x0048;
constexpr int kFlushUSB = 0x0044;
// Replies this late keep a hand-back of seventeen commands under way for
// seconds, yet each comes well within a command's limit (700 ms) and all of
// them well within the hand-back's bound (10 s), with room for what a busy
// machine adds to each exchange on both sides of the line.
constexpr int kSlowMs = 300;
// The program's end after the quit: its hand-backs side by side within one
// bound, and its own work around them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kEndOwnMs = 6000;
// The program's own work in a hold besides the exchanges a bound ends.
constexpr int64_t kHoldOwnMs = 4000;
#else
constexpr int64_t kEndOwnMs = 2500;
constexpr int64_t kHoldOwnMs = 2000;
#endif

class LetGo : public ProgramWithLamps {
protected:
    // `n` light sources with everything to hand back, connected at speed.
    void connected(int n)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        plug(n, all_to_hand_back());
        ASSERT_TRUE(logged("Connected Lumivex [", static_cast<size_t>(n))) << why();
    }
    // Ended with 0 within one hand-back's bound, and every light source
    // handed back whole.
    void ended_and_handed_back(std::optional<int> code, int64_t since)
    {
        const int64_t took = now_ms() - since;
        EXPECT_EQ(code, 0) << why();
        EXPECT_LE(took, lumivex::kLumivexCloseBoundMs + kEndOwnMs) << why();
        for (size_t i = 0; i < lamps.size(); ++i)
            EXPECT_EQ(held(lamps[i]->state(), true), std::vector<std::string>{}) << "light source " << i + 1 << "\n"
                                                                                  << why();
        check_clean();
    }
    void reset()
    {
        program.reset();
        lamps.clear();
    }
};

// One status poll answered late is no failure of the port: the late reply
// is taken off the line, polling goes on, nothing is logged as failed, and
// at the end the light source is handed back whole.
TEST_F(LetGo, OneLatePollLeavesAWorkingSourceConnected)
{
    for (int late : {900, 5000}) {
        SCOPED_TRACE(late);
        ASSERT_NO_FATAL_FAILURE(connected(1));
        const int polled = lamps[0]->frames(kReadStatusBundle);
        lamps[0]->add_fault({lumisim::FaultKind::delay, kReadStatusBundle, 1, false, late});
        // The late one, and polls after it.
        EXPECT_TRUE(lamps[0]->wait_frames(kReadStatusBundle, polled + 4, kWaitMs)) << why();
        const std::vector<std::string> l = lines();
        EXPECT_EQ(count(l, "Communications failure on COM"), 0u) << why();
        EXPECT_EQ(count(l, "Disconnected Lumivex ["), 0u) << why();
        const int64_t t0 = now_ms();
        ended_and_handed_back(program->terminate(kWaitMs), t0);
        reset();
    }
}

// A quit signal while a "Disconnect" hands its light source back, or while
// "Disconnect All" hands back three, waits for every hand-back under way,
// and a second signal cuts none of them.
TEST_F(LetGo, AQuitSignalDuringADisconnectWaitsForItsHandBack)
{
    struct Case {
        const char* click;
        int lamps;
    };
    for (const Case& c : {Case{"dDisconnect", 1}, Case{"miDisConnAll", 3}}) {
        SCOPED_TRACE(c.click);
        ASSERT_NO_FATAL_FAILURE(connected(c.lamps));
        for (auto& lamp : lamps) lamp->slow_down(kSlowMs);
        click(c.click);
        for (auto& lamp : lamps) ASSERT_TRUE(lamp->wait_frames(kControlModeOff, 1, kWaitMs)) << why();
        const int64_t t0 = now_ms();
        ended_and_handed_back(program->terminate(kWaitMs), t0);
        reset();
    }
}

// A log-out that signals twice, or ^C twice: the second signal comes while
// three slow light sources are handed back, and cuts none of them.
TEST_F(LetGo, ASecondQuitSignalCutsNoHandBack)
{
    ASSERT_NO_FATAL_FAILURE(connected(3));
    for (auto& lamp : lamps) lamp->slow_down(kSlowMs);
    const int64_t t0 = now_ms();
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    for (auto& lamp : lamps) ASSERT_TRUE(lamp->wait_frames(kControlModeOff, 1, kWaitMs)) << why();
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ended_and_handed_back(program->wait(kWaitMs), t0);
}

// A connect that fails against a slow light source found locked holds the
// windows for the connect's bound at most, in one piece: its hand-back,
// which takes about as long again, runs on a thread of its own.
TEST_F(LetGo, AFailingConnectHoldsTheWindowsAtMostItsBound)
{
    ASSERT_NO_FATAL_FAILURE(start());
    plug(1, all_to_hand_back(), {{lumisim::FaultKind::delay, -1, 1, true, 650}});
    ASSERT_TRUE(logged("Error connecting to Lumivex on COM")) << why();
    ASSERT_TRUE(lamps[0]->wait_line_down(kWaitMs)) << why();
    EXPECT_EQ(held(lamps[0]->state(), false), std::vector<std::string>{}) << why();
    EXPECT_LE(longest_hold_ms(), lumivex::kLumivexConnectBoundMs + kHoldOwnMs) << why();
    EXPECT_EQ(program->terminate(kWaitMs), 0) << why();
    check_clean();
}

// "Reload Power-Up Defaults" switches every channel off; the quit cuts the
// reading again that follows. The hand-back goes by what the light source
// says then, not by the status read before the reload: every channel comes
// back on. (Its twenty-one commands fit its bound at 300 ms a reply.)
TEST_F(LetGo, AReloadCutByTheQuitIsHandedBackFromWhatTheSourceSaysThen)
{
    ASSERT_NO_FATAL_FAILURE(connected(1));
    for (const lumisim::Channel& ch : lamps[0]->state().channels) ASSERT_TRUE(ch.on && ch.usb_control);
    lamps[0]->slow_down(300);
    // Offscreen its box takes its default, "Yes".
    click("bRevert");
    ASSERT_TRUE(lamps[0]->wait_frames(kRevert, 1, kWaitMs)) << why();
    const int64_t t0 = now_ms();
    ended_and_handed_back(program->terminate(kWaitMs), t0);
}

// A status reply whose payload pauses after its header, the quit in the
// pause: the hand-back takes the payload off the line by its length before
// its own first exchange, so that every exchange of it gets its own reply
// (none is garbled and flushed), and hands the light source back whole,
// judged from the status it read itself: the channels, on since the connect,
// are not switched on again as they would be had it read none.
TEST_F(LetGo, AQuitInThePauseOfAReplyHandsTheSourceBackWhole)
{
    ASSERT_NO_FATAL_FAILURE(connected(1));
    // Once connected, only the status polls' replies are sent, whole.
    const int headers = lamps[0]->replies(2);
    const int switched_on = lamps[0]->frames(kLEDOn);
    const int flushed = lamps[0]->frames(kFlushUSB);
    lamps[0]->add_fault({lumisim::FaultKind::pause_after_header, kReadStatusBundle, 1, false, 1500});
    // The header alone has left.
    ASSERT_TRUE(lamps[0]->wait_replies(2, headers + 1, kWaitMs)) << why();
    const int64_t t0 = now_ms();
    ended_and_handed_back(program->terminate(kWaitMs), t0);
    EXPECT_EQ(lamps[0]->frames(kFlushUSB), flushed) << "a reply was taken for another's";
    EXPECT_EQ(lamps[0]->frames(kLEDOn), switched_on) << "the hand-back read no status of its own";
}

}  // namespace
