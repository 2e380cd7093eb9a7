// The controller list and the controller window against simulated light
// sources on pseudo-terminals, listed as the hot-plug watch lists them
// (AddLumivex with the port's record), on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QWindow>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include "AboutForm.h"
#include "TimerForm.h"
#include "fLumivex.h"
#include "fled.h"
#include "gui_support.h"
#include "main_form_test.h"
#include "lumisim_host.h"
#include "lumivex.h"
#include "lumivex_ctrl.h"
#include "quit_signals.h"
#include "trayiconform.h"
#include "widget_helpers.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;

constexpr int kWaitMs = 20000;
constexpr const char* kNoAutoConnect = "[Setup]\r\nAutoOpenCntrls=0\r\n";

lumisim::State TwoChannels()
{
    lumisim::State s;
    s.channels[1].fitted = false;
    s.channels[3].fitted = false;
    return s;
}

class Controllers : public MainFormTest {
protected:
    void start(const std::string& ini = "") { start_form(ini); }
    // Frames the device saw, status polls left out.
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        for (const std::string& f : port->frames())
            if (f != "01 48") out.push_back(f);
        return out;
    }
    size_t polls() const
    {
        auto f = port->frames();
        return static_cast<size_t>(std::count(f.begin(), f.end(), "01 48"));
    }
    // Whether the device is polled within a while.
    bool polled_within(int ms) const
    {
        size_t before = polls();
        return QTest::qWaitFor([&] { return polls() > before; }, ms);
    }
    // Whether the device is polled while several poll intervals go by: ticks
    // of the window's timer while it runs (a tick's poll is done when the test
    // sees the tick), else ticks of the test's own at the default interval.
    bool polled_over_intervals(TfLumivexCtrl* w) const
    {
        size_t before = polls();
        const bool ticking = w != nullptr && w->HWReports->isActive();
        EXPECT_TRUE(ticking ? timeouts_pass(w->HWReports, 3, kWaitMs) : intervals_pass(25, 4, kWaitMs));
        return polls() > before;
    }
    bool logged(const std::string& line) const
    {
        auto lines = memo_lines(form->Memo1);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> log_in_order() const { return memo_lines_in_order(form->Memo1); }
    std::vector<std::string> log_from(const std::string& from) const { return memo_lines_from(form->Memo1, from); }
    std::vector<std::string> menu_of(int32_t n) const
    {
        std::vector<std::string> out;
        for (QAction* a : user(n)->ControllerMenu->actions()) out.push_back(a->text().toStdString());
        return out;
    }
    void make_port(const lumisim::State& state = TwoChannels())
    {
        port = std::make_unique<lumisim::SimulatedPort>(state);
        port->hold_line();
        com = port->com();
    }
    // `n` light sources in `ports`, listed, not connected, in COM order; the
    // serial text of each is its index.
    void list_ports(size_t n)
    {
        ports.clear();
        for (size_t i = 0; i < n; ++i) ports.push_back(more_port());
        std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a->com() < b->com(); });
        for (size_t i = 0; i < n; ++i) attach(ports[i]->com(), std::to_string(i));
    }
    static std::unique_ptr<lumisim::SimulatedPort> more_port()
    {
        auto p = std::make_unique<lumisim::SimulatedPort>(TwoChannels());
        p->hold_line();
        return p;
    }
    // A "Connect All" or "Disconnect All" under way has gone through.
    bool run_ends() const
    {
        return QTest::qWaitFor([&] { return !form->Controllers->AllRunning(); }, kWaitMs);
    }
    size_t logged_times(const std::string& line) const
    {
        auto lines = memo_lines(form->Memo1);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // The steady clock in ms, as the gate reads it.
    static int64_t now() { return SteadyMs(); }
    // One light source connected and polled; its controller window.
    TfLumivexCtrl* connected_and_polled()
    {
        make_port();
        start();
        attach(com);
        TfLumivexCtrl* w = window(com);
        EXPECT_NE(w, nullptr);
        EXPECT_TRUE(polled_within(kWaitMs));
        return w;
    }

    std::unique_ptr<lumisim::SimulatedPort> port;
    int32_t com = 0;
    // Light sources of a test that takes several; they outlive the window.
    std::vector<std::unique_ptr<lumisim::SimulatedPort>> ports;
};

// ---------------------------------------------------------- controller window

TEST_F(Controllers, StoreAndRevertAskFirstAndSendTheirCommands)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    PLumivex L = form->Slot(com);

    // Cancel sends nothing.
    for (QPushButton* b : {w->bStore, w->bRevert}) {
        boxes.answers = {TBoxButton::Cancel};
        port->sim().clear_log();
        b->click();
        EXPECT_TRUE(frames().empty()) << b->text().toStdString();
    }
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].caption, "Confimation");
    EXPECT_EQ(boxes.shown[0].text,
              "Are you sure you would like to save the current\n\rhardware state as the power-up configuration?\n\r\n\r"
              "The old power-up configuration will be overwritten.");
    EXPECT_EQ(boxes.shown[1].text,
              "Are you sure you would like to revert\n\rto the power-up configuration?\n\r\n\r"
              "The current configuration will overwritten.");
    EXPECT_EQ(boxes.shown[1].buttons, (std::vector<TBoxButton>{TBoxButton::Yes, TBoxButton::Cancel}));

    // Store: the controller, then each channel; polling held off meanwhile.
    port->sim().with_device([](lumisim::Device& d) { d.state().channels[0].level_tenths = 333; });
    boxes.answers = {TBoxButton::Yes};
    uint32_t busy_in_box = 0;
    port->sim().clear_log();
    w->bStore->click();
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 B0", "01 1C 00", "01 1C 01", "01 1C 02", "01 1C 03"}));
    EXPECT_EQ(port->sim().stored().channels[0].level_tenths, 333);
    EXPECT_EQ(user(com)->Busy & BusyStoring, 0u);
    EXPECT_FALSE(QApplication::overrideCursor());

    // Revert: the device goes back, the record is read again.
    port->sim().with_device([](lumisim::Device& d) { d.state().channels[0].level_tenths = 777; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return L->LEDs[0].ReadPercent == 77.7; }, kWaitMs));
    boxes.answers = {TBoxButton::Yes};
    boxes.on_box = [&](const TBox&) { busy_in_box = user(com)->Busy; };
    port->sim().clear_log();
    w->bRevert->click();
    auto sent = frames();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "01 4C");
    EXPECT_EQ(sent[1], "00 44") << "read again";
    EXPECT_EQ(L->LEDs[0].USBPercent, 33.3);
    EXPECT_EQ(port->sim().state().channels[0].level_tenths, 333);
    EXPECT_EQ(busy_in_box & BusyStoring, 0u) << "set only once the box said Yes";
    EXPECT_EQ(user(com)->Busy & BusyStoring, 0u);
}

TEST_F(Controllers, EachBusyBitStopsPollingAndClearingItResumes)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(polled_within(kWaitMs));
    for (uint32_t bit : {BusyDisplay, BusyClosing, BusyStoring, BusyRunning}) {
        user(com)->Busy |= bit;
        EXPECT_FALSE(polled_over_intervals(w)) << bit;
        user(com)->Busy &= ~bit;
        EXPECT_TRUE(polled_within(kWaitMs)) << bit;
    }
    // Running also hides the channel windows; stopping shows them again.
    w->SetRunning(true);
    EXPECT_TRUE(w->IsRunning());
    EXPECT_FALSE(w->Channels[0]->isVisible());
    EXPECT_FALSE(polled_over_intervals(w));
    w->SetRunning(false);
    EXPECT_TRUE(w->Channels[0]->isVisible());
    EXPECT_TRUE(polled_within(kWaitMs));

    // "USB Status Polling Timer" off and on.
    w->cbReports->setChecked(false);
    EXPECT_FALSE(w->HWReports->isActive());
    EXPECT_FALSE(polled_over_intervals(w));
    w->cbReports->setChecked(true);
    EXPECT_TRUE(polled_within(kWaitMs));
}

// Three slow polls (over 100 ms) in a row back the light source's polling
// off: its polls then wait for turns through the one gate of the program,
// which slow polls keep shut nine times what they took once its credit is
// spent, so that together they hold the GUI thread at most a tenth of the
// time. Only polls at speed for 2 s in a row bring the full rate back; a
// light source slow on one poll of three stays backed off. The log tells
// each change of rate once. (The test looks between two events, never inside
// a poll: a poll the device has seen is over.)
TEST_F(Controllers, SlowPollsBackOffThroughOneGateUntilAtSpeedForAWhile)
{
    constexpr int kLateMs = 150;
    const lumisim::Fault slow{lumisim::FaultKind::delay, 0x0148, 1, true, kLateMs};
    TfLumivexCtrl* w = connected_and_polled();
    ASSERT_NE(w, nullptr);
    const std::string com_text = "Status polls of Lumivex on COM" + std::to_string(com);
    const std::string slow_told = com_text +
                                  " are slow (over 100 ms): the slow light sources' polls together hold the program "
                                  "at most a tenth of the time until this one answers within 100 ms for 2 s.";
    const std::string back_told = com_text + " have answered within 100 ms for 2 s: it is polled at its full rate again.";
    auto times_told = [&](const std::string& line) {
        const std::vector<std::string> lines = log_in_order();
        return std::count(lines.begin(), lines.end(), line);
    };
    auto polls_reach = [&](size_t n) { return QTest::qWaitFor([&] { return polls() >= n; }, kWaitMs); };

    // (How many slow polls in a row back it off is the turns' own test: here
    // the machine may slow a poll just before the fault's.)
    port->sim().add_fault(slow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->PollsBackedOffNow(); }, kWaitMs));
    EXPECT_EQ(times_told(slow_told), 1);
    // Once the credit is spent: no poll before the gate opens, at most nine
    // times a turn's hold (which its bound ends) after it; the shut times of
    // the polls do not add up.
    // (By the window's own count and times: on a busy machine the simulator
    // may see a frame after the poll that sent it has ended, and a wait may
    // see a poll only some time after it ran.)
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return TfLumivexCtrl::PollGateMs() > now() + 100; }, kWaitMs));
        const uint64_t before = w->Polls;
        const int64_t gate = TfLumivexCtrl::PollGateMs();
        EXPECT_LE(gate - now(), 9 * kPollBoundMs) << round;
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->Polls > before; }, kWaitMs));
        EXPECT_GE(w->PollStartedMs, gate) << "polled before the gate opened, round " << round;
    }

    // Slow on one poll of three: backed off throughout.
    port->sim().clear_faults();
    port->sim().add_fault({lumisim::FaultKind::delay, 0x0148, 3, true, kLateMs});
    const size_t from = polls();
    for (size_t n = from + 1; n <= from + 12; ++n) {
        ASSERT_TRUE(polls_reach(n));
        EXPECT_TRUE(w->PollsBackedOffNow()) << "poll " << n - from;
    }

    // At speed: backed off until 2 s of it have passed, then told.
    port->sim().clear_faults();
    const int64_t at_speed = now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->PollsBackedOffNow(); }, kWaitMs));
    EXPECT_GE(now() - at_speed, kAtSpeedForMs);
    EXPECT_EQ(times_told(back_told), 1);
    EXPECT_EQ(times_told(slow_told), 1);

    // Slow again: told again.
    port->sim().add_fault(slow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->PollsBackedOffNow(); }, kWaitMs));
    EXPECT_EQ(times_told(slow_told), 2);
    EXPECT_EQ(times_told(back_told), 1);
}

// A prompt light source whose polls the machine delays now and then (here
// the light source itself, 300 ms once, then twice three polls apart) is
// neither backed off nor logged slow. (Twice in a row is the turns' own
// test, as is how the gate's credit covers such a poll: here the machine
// may slow the poll beside the fault's too, and on a machine busy enough to
// slow the program's other polls the credit is rightly spent on those.)
TEST_F(Controllers, APromptLightSourceDelayedOnceOrTwiceIsNotBackedOff)
{
    TfLumivexCtrl* w = connected_and_polled();
    ASSERT_NE(w, nullptr);
    for (const std::vector<uint64_t>& late : {std::vector<uint64_t>{1}, std::vector<uint64_t>{1, 4}}) {
        SCOPED_TRACE(late.size());
        const size_t from = polls();
        for (uint64_t nth : late) port->sim().add_fault({lumisim::FaultKind::delay, 0x0148, nth, false, 300});
        ASSERT_TRUE(QTest::qWaitFor([&] { return polls() >= from + late.back(); }, kWaitMs));
        for (size_t n = from + late.back() + 1; n <= from + 20; ++n) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return polls() >= n; }, kWaitMs));
            EXPECT_FALSE(w->PollsBackedOffNow()) << "poll " << n - from;
        }
    }
    for (const std::string& line : log_in_order()) EXPECT_EQ(line.find("are slow"), std::string::npos) << line;
}

// A reply dribbled at 60 ms a byte, 2.1 s in all: the poll holds the GUI
// thread no longer than its bound, which the gate's shut time follows, and
// the port has not failed.
TEST_F(Controllers, ADribbledReplyHoldsTheWindowsNoLongerThanAPollsBound)
{
    TfLumivexCtrl* w = connected_and_polled();
    ASSERT_NE(w, nullptr);
    // The longest the event loop went without a turn while the poll ran.
    QTimer probe;
    probe.setInterval(10);
    int64_t last = now(), longest = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, now() - last);
        last = now();
    });
    probe.start();
    port->sim().add_fault({lumisim::FaultKind::dribble, 0x0148, 1, false, 60});
    const size_t before = polls();
    ASSERT_TRUE(QTest::qWaitFor([&] { return polls() > before; }, kWaitMs));
    // The wait may end before the probe's first turn after the poll.
    longest = std::max(longest, now() - last);
    const int64_t gate = TfLumivexCtrl::PollGateMs() - now();
    probe.stop();
    EXPECT_LT(longest, kPollBoundMs + 1000) << "the poll held the windows";
    EXPECT_LT(gate, 10 * (kPollBoundMs + 1000)) << "ms the gate stays shut";
    EXPECT_FALSE(w->CommFailed());
    EXPECT_FALSE(logged("Communications failure on COM" + std::to_string(com)));
}

// Two slow light sources wait for the same gate: while a slow poll of either
// keeps it shut, neither polls, so that two hold the GUI thread no longer
// than one.
TEST_F(Controllers, SlowLightSourcesShareOneGate)
{
    constexpr int kLateMs = 150;
    const lumisim::Fault slow{lumisim::FaultKind::delay, 0x0148, 1, true, kLateMs};
    make_port();
    lumisim::SimulatedPort other(TwoChannels());
    other.hold_line();
    start();
    attach(com);
    attach(other.com(), "67890");
    TfLumivexCtrl* w = window(com);
    TfLumivexCtrl* v = window(other.com());
    ASSERT_NE(w, nullptr);
    ASSERT_NE(v, nullptr);
    // By the windows' own count and times: on a busy machine a simulator
    // may see a frame after the poll that sent it has ended, and a wait may
    // see a poll only some time after it ran.
    auto both = [&] { return w->Polls + v->Polls; };
    port->sim().add_fault(slow);
    other.sim().add_fault(slow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->PollsBackedOffNow() && v->PollsBackedOffNow(); }, kWaitMs));
    for (int round = 0; round < 4; ++round) {
        const uint64_t before = both();
        const int64_t gate = TfLumivexCtrl::PollGateMs();
        ASSERT_TRUE(QTest::qWaitFor([&] { return both() > before; }, kWaitMs));
        EXPECT_GE(std::max(w->PollStartedMs, v->PollStartedMs), gate)
            << "polled before the shared gate opened, round " << round;
    }
}

// The status-poll traffic of every light source, tagged with its COM number.
std::vector<std::string> g_poll_traffic;
void RecordTraffic(PLumivex L, const char* line) { g_poll_traffic.push_back(std::to_string(L->ComPort) + " " + line); }

// Slow light sources polled every 1000 ms and every 25 ms take their turns
// together: at each opening of the gate every one waiting polls, its command
// out before any reply is read, so that none is polled more than once more
// than another, and a turn holds the windows about as long as one poll.
TEST_F(Controllers, SlowLightSourcesTakeTheirTurnsTogetherWhateverTheirIntervals)
{
    constexpr int kLateMs = 150;
    const lumisim::Fault slow{lumisim::FaultKind::delay, 0x0148, 1, true, kLateMs};
    const std::vector<std::string> serials{"11111", "22222", "33333"};
    for (size_t i = 0; i < serials.size(); ++i) ports.push_back(more_port());
    start("[Lumivex:11111]\r\nHWReportInterval=1000\r\n");
    std::vector<TfLumivexCtrl*> windows;
    for (size_t i = 0; i < serials.size(); ++i) {
        attach(ports[i]->com(), serials[i]);
        windows.push_back(window(ports[i]->com()));
        ASSERT_NE(windows.back(), nullptr);
    }
    ASSERT_EQ(windows[0]->HWReports->interval(), 1000);
    ASSERT_EQ(windows[1]->HWReports->interval(), 25);
    // As the windows count them: on a busy machine a simulator may see a
    // frame after the poll that sent it has ended.
    auto polls_of = [&](size_t i) { return static_cast<size_t>(windows[i]->Polls); };
    auto counts = [&] {
        std::string out;
        for (size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(polls_of(i));
        return out;
    };
    for (auto& p : ports) p->sim().add_fault(slow);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(windows.begin(), windows.end(), [](auto* w) { return w->PollsBackedOffNow(); }); },
        kWaitMs))
        << "not every one backed off; polls " << counts();
    g_poll_traffic.clear();
    for (auto& p : ports) form->Slot(p->com())->OnUSBLog = RecordTraffic;
    std::vector<size_t> from;
    for (size_t i = 0; i < ports.size(); ++i) from.push_back(polls_of(i));
    constexpr size_t kTurns = 6;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (size_t i = 0; i < ports.size(); ++i)
                if (polls_of(i) < from[i] + kTurns) return false;
            return true;
        },
        kWaitMs * 2))
        << "polls " << counts();
    for (auto& p : ports) form->Slot(p->com())->OnUSBLog = nullptr;
    std::vector<size_t> got;
    for (size_t i = 0; i < ports.size(); ++i) got.push_back(polls_of(i) - from[i]);
    EXPECT_LE(*std::max_element(got.begin(), got.end()) - *std::min_element(got.begin(), got.end()), 1u)
        << "polls " << got[0] << ", " << got[1] << ", " << got[2];
    // In each turn the three commands go out one after the other.
    size_t together = 0, run = 0;
    for (const std::string& line : g_poll_traffic) {
        if (line.find(" O/P ") != std::string::npos) together += ++run == ports.size();
        else if (line.find(" I/P ") != std::string::npos) run = 0;
    }
    EXPECT_GE(together, kTurns - 1) << "turns whose three commands went out before a reply was read";
}

TEST_F(Controllers, PollingIntervalFromSetupOrTheControllersSection)
{
    struct Case {
        const char* ini;
        int interval;  // 0: never polls
    };
    const Case cases[] = {
        {"", 25},
        {"[Setup]\r\nHWReportInterval=100\r\n", 100},
        {"[Setup]\r\nHWReportInterval=100\r\n[Lumivex:12345]\r\nHWReportInterval=40\r\n", 40},
        {"[Lumivex:99]\r\nHWReportInterval=40\r\n", 25},
        {"[Setup]\r\nHWReportInterval=abc\r\n", 25},
        {"[Setup]\r\nHWReportInterval=0\r\n", 0},
        {"[Setup]\r\nHWReportInterval=-5\r\n", 0},
        {"[Setup]\r\nHWReportInterval=50\r\n[Lumivex:12345]\r\nHWReportInterval=-5\r\n", 0},
    };
    make_port();
    for (const Case& c : cases) {
        home.write_ini(c.ini);
        start();
        attach(com);
        TfLumivexCtrl* w = window(com);
        ASSERT_NE(w, nullptr) << c.ini;
        EXPECT_EQ(w->HWReports->isActive(), c.interval > 0) << c.ini;
        if (c.interval > 0) {
            EXPECT_EQ(w->HWReports->interval(), c.interval) << c.ini;
        }
        // Ticking the box again does not start what never fires.
        w->cbReports->setChecked(false);
        w->cbReports->setChecked(true);
        EXPECT_EQ(w->HWReports->isActive(), c.interval > 0) << c.ini;
        if (c.interval == 0) {
            EXPECT_FALSE(polled_over_intervals(w)) << c.ini;
        }
        form.reset();
    }
}

// Lines reach the log together, in one change of its document (one layout,
// one repaint), newest on top; unticking stops the lines at once and "Clear"
// drops those still waiting too.
TEST_F(Controllers, TrafficLogOnTopStopsAtOnceAndKeepsTheNewest)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    w->cbReports->setChecked(false);
    w->cbLogging->setChecked(true);
    int changes = 0;
    QObject::connect(w->mUSBLog->document(), &QTextDocument::contentsChanged, [&] { ++changes; });
    port->sim().clear_log();
    w->bFlush->click();
    EXPECT_EQ(frames(), std::vector<std::string>{"00 44"}) << "Reset Connection";
    EXPECT_EQ(changes, 0) << "a change of the log for every line";
    EXPECT_TRUE(w->USBLogShow->isActive());
    EXPECT_EQ(w->USBLogShow->interval(), 0) << "after a quiet spell, at the next turn of the event loop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->USBLogShow->isActive(); }, kWaitMs));
    EXPECT_EQ(changes, 1);
    auto lines = memo_lines(w->mUSBLog);
    EXPECT_EQ(lines, (std::vector<std::string>{"I/P  , 0x1 , 0x0", "O/P  , 0x0 , 0x44", "-"}));

    // A stream of lines shows kUSBLogShowMs after the last show.
    USBLogProc(form->Slot(com), "streaming");
    const qint64 since_shown = w->USBLogShown.elapsed();
    EXPECT_TRUE(w->USBLogShow->isActive());
    EXPECT_LE(w->USBLogShow->interval(), kUSBLogShowMs);
    EXPECT_GE(w->USBLogShow->interval(), kUSBLogShowMs - since_shown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->USBLogShow->isActive(); }, kWaitMs));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(memo_lines(w->mUSBLog).front(), "streaming");

    w->cbLogging->setChecked(false);
    w->bFlush->click();
    EXPECT_FALSE(w->USBLogShow->isActive()) << "nothing waits to be shown";
    EXPECT_EQ(memo_lines(w->mUSBLog).size(), 4u);
    USBLogProc(form->Slot(com), "waiting");
    w->bClear->click();
    EXPECT_TRUE(w->mUSBLog->toPlainText().isEmpty());
    EXPECT_FALSE(w->USBLogShow->isActive()) << "a waiting line would come after the Clear";
    w->ShowUSBLogLines();
    EXPECT_TRUE(w->mUSBLog->toPlainText().isEmpty());

    // Past the bound by an odd count, and held at it after every line: a
    // trim that lets the log grow a line or more before it cuts back could
    // end on a trimmed state after an even count.
    constexpr int kOver = 151;
    int over_bound = 0;
    for (int i = 1; i <= kUSBLogLines + kOver; ++i) {
        USBLogProc(form->Slot(com), std::to_string(i).c_str());
        w->ShowUSBLogLines();
        // Lines end in a break, so the last block is empty.
        over_bound += w->mUSBLog->document()->blockCount() != std::min(i, kUSBLogLines) + 1;
    }
    EXPECT_EQ(over_bound, 0) << "lines past the bound kept";
    lines = memo_lines(w->mUSBLog);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kUSBLogLines));
    EXPECT_EQ(lines.front(), std::to_string(kUSBLogLines + kOver));
    EXPECT_EQ(lines.back(), std::to_string(kOver + 1));

    // More lines at once than the log keeps: the newest of them, in order.
    for (int i = 1; i <= kUSBLogLines + kOver; ++i) USBLogProc(form->Slot(com), ("b" + std::to_string(i)).c_str());
    w->ShowUSBLogLines();
    lines = memo_lines(w->mUSBLog);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kUSBLogLines));
    EXPECT_EQ(lines.front(), "b" + std::to_string(kUSBLogLines + kOver));
    EXPECT_EQ(lines.back(), "b" + std::to_string(kOver + 1));
}

// A port closed for a failure, by the line or by a reading again that
// failed: the windows show it as a "Disconnect" would. The controller window
// offers "Connect", its commands to the device take no click, the channel
// windows take no input; "Connect" connects it anew with new windows.
TEST_F(Controllers, AFailedPortShowsAsDisconnectedAndConnectConnectsAnew)
{
    struct Case {
        const char* what;
        std::function<void(TfLumivexCtrl&)> fail;
    };
    const Case cases[] = {
        {"line failed", [&](TfLumivexCtrl&) { CommFailure(form->Slot(com)); }},
        {"reading again failed",
         [&](TfLumivexCtrl& w) {
             port->sim().add_fault({lumisim::FaultKind::short_reply, 0x0040, 1, false, 1});
             w.bRefresh->click();
         }},
    };
    make_port();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        attach(com);
        QPointer<TfLumivexCtrl> w = window(com);
        ASSERT_FALSE(w.isNull());
        EXPECT_EQ(w->dDisconnect->text().toStdString(), "Disconnect");
        c.fail(*w);
        EXPECT_EQ(form->Slot(com)->CommHandle, nullptr);
        EXPECT_EQ(w->dDisconnect->text().toStdString(), "Connect");
        for (QPushButton* b : {w->bStore, w->bRevert, w->bFlush, w->bRefresh})
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        for (TfLEDCtrl* ch : w->Channels) {
            if (ch) {
                EXPECT_FALSE(ch->pBackground->isEnabled());
                for (QAction* a : {ch->miCntrl, ch->miON, ch->miCal})
                    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString() << " sends to no light source";
            }
        }
        auto connects = [&] {
            const std::vector<std::string> lines = log_in_order();
            return std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("Connected Lumivex [", 0) == 0; });
        };
        const auto connected_before = connects();
        port->sim().clear_log();
        w->dDisconnect->click();
        EXPECT_TRUE(w.isNull() || w->TornDown());
        // At once, or once the hand-back has ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window(com) != nullptr; }, kWaitMs));
        EXPECT_NE(window(com), w.data());
        EXPECT_NE(form->Slot(com)->CommHandle, nullptr);
        EXPECT_EQ(window(com)->dDisconnect->text().toStdString(), "Disconnect");
        EXPECT_TRUE(window(com)->Channels[0]->pBackground->isEnabled());
        EXPECT_TRUE(window(com)->Channels[0]->miCal->isEnabled());
        EXPECT_TRUE(window(com)->bRefresh->isEnabled());
        EXPECT_EQ(connects(), connected_before + 1);
        EXPECT_TRUE(polled_within(kWaitMs)) << "the new window polls";
    }
}

// After a failure the windows show the light source as disconnected: reading
// it again would open its port behind them, so "Refresh" is off and reads
// nothing; "Connect" connects it anew.
TEST_F(Controllers, AfterAFailureRefreshIsOffAndOpensNothing)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    PLumivex L = form->Slot(com);
    CommFailure(L);
    EXPECT_EQ(L->CommHandle, nullptr);
    EXPECT_TRUE(logged("Communications failure on COM" + std::to_string(com)));
    EXPECT_TRUE(w->Channels[0]->CommFailed);
    EXPECT_FALSE(w->bRefresh->isEnabled());
    // Its hand-back, which reads the status too, is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Controllers->HandingBack(com); }, kWaitMs));

    port->sim().clear_log();
    w->bRefreshChange();
    EXPECT_EQ(L->CommHandle, nullptr) << "opened behind the windows";
    EXPECT_TRUE(frames().empty());
    EXPECT_FALSE(polled_over_intervals(w)) << "polling stays stopped";
}

TEST_F(Controllers, TabsShowAndTileTheChannelWindows)
{
    lumisim::State s = TwoChannels();
    s.channels[2].named = true;
    std::memcpy(s.channels[2].name, " R&D\x01\0xy", 8);
    s.channels[0].named = true;
    std::memcpy(s.channels[0].name, "\xc3(ab    ", 8);
    make_port(s);
    start("[Setup]\r\nTileAll=0\r\nTileByCntrlr=0\r\n");
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->tcLEDs->count(), 2);
    EXPECT_EQ(w->tcLEDs->tabText(1), "R&&D") << "shown as R&D";
    EXPECT_EQ(w->tcLEDs->tabText(0), QString::fromUtf8("\xef\xbf\xbd(ab"));
    EXPECT_EQ(w->TabChannels, (std::vector<int32_t>{0, 2}));

    w->HideAllChannels();
    EXPECT_FALSE(w->Channels[0]->isVisible());
    EXPECT_FALSE(w->Channels[2]->isVisible());
    w->tcLEDs->setCurrentIndex(1);
    w->bShow->click();
    EXPECT_TRUE(w->Channels[2]->isVisible());
    EXPECT_FALSE(w->Channels[0]->isVisible());
    w->bHide->click();
    EXPECT_FALSE(w->Channels[2]->isVisible());

    w->dFindAll->click();
    TfLEDCtrl* a = w->Channels[0];
    TfLEDCtrl* b = w->Channels[2];
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(a->pos(), QPoint(10, 10));
    // Frames a pixel apart, as the tiling lays them.
    EXPECT_EQ(b->pos(), QPoint(10 + a->frameGeometry().width() + 1, 10));

    // The double click shows the traffic log: 530 pixels wide as designed,
    // wider where the running font needs it (caption_fit_test).
    QTest::mouseDClick(w, Qt::LeftButton, {}, QPoint(90, 5));
    EXPECT_GE(w->width(), 530);
}

// A channel window's "Controller..." brings its own controller window up,
// and a rename from its name dialog reaches that window's tab and the tray
// item; the other controller's window is left alone.
TEST_F(Controllers, AChannelWindowReachesItsOwnControllerWindow)
{
    make_port();
    lumisim::SimulatedPort other(TwoChannels());
    other.hold_line();
    start("[Setup]\r\nTileAll=0\r\nTileByCntrlr=0\r\n");
    attach(com);
    attach(other.com(), "67890");
    TfLumivexCtrl* w = window(com);
    TfLumivexCtrl* v = window(other.com());
    ASSERT_NE(w, nullptr);
    ASSERT_NE(v, nullptr);
    w->hide();
    v->hide();
    TfLEDCtrl* channel = w->Channels.at(2);
    ASSERT_NE(channel, nullptr);
    channel->miController->trigger();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(v->isVisible());

    boxes.inputs = {std::string("Amber")};
    QTest::mouseDClick(channel->lName, Qt::LeftButton);
    ASSERT_EQ(boxes.inputs_shown.size(), 1u);
    EXPECT_EQ(w->tcLEDs->tabText(1), "Amber");
    EXPECT_EQ(w->tcLEDs->tabText(0), "Channel1");
    EXPECT_EQ(v->tcLEDs->tabText(1), "Channel3");
    EXPECT_EQ(menu_of(com), (std::vector<std::string>{"Disconnect", "Controller...", "LED1: Channel1",
                                                      "LED3: Amber   "}));
}

// Counts the raises a window is given.
class RaiseCounter : public QObject {
public:
    explicit RaiseCounter(QWidget* w) : QObject(w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ZOrderChange) ++raises;
        return false;
    }
    int raises = 0;
};

// The tray icon's click and "Show All LEDs" bring every channel window that
// shows to the front, of every controller whose port is open; a hidden one
// stays hidden. The controller window's "Show All Channels" shows its own
// hidden ones and leaves the other controller's alone.
TEST_F(Controllers, ShowAllLEDsTheTrayClickAndShowAllChannels)
{
    struct Case {
        const char* what;
        std::function<void(TMainForm&, TfLumivexCtrl&)> act;
        bool hiddenShown;        // channel 3 of the first controller
        bool raisedWhereShown;   // every window of the first that showed
    };
    const Case cases[] = {
        {"tray icon click", [this](TMainForm&, TfLumivexCtrl&) { (*tray.record->click)(); }, false, true},
        {"Show All LEDs", [](TMainForm& f, TfLumivexCtrl&) { f.miShowAll->trigger(); }, false, true},
        {"Show All Channels", [](TMainForm&, TfLumivexCtrl& w) { w.bShowAll->click(); }, true, false},
    };
    make_port();
    lumisim::SimulatedPort other(TwoChannels());
    other.hold_line();
    start("[Setup]\r\nTileAll=0\r\nTileByCntrlr=0\r\n");
    attach(com);
    attach(other.com(), "67890");
    TfLumivexCtrl* w = window(com);
    TfLumivexCtrl* v = window(other.com());
    ASSERT_NE(w, nullptr);
    ASSERT_NE(v, nullptr);
    // The other one's port closed by a failure: its windows still show.
    CommFailure(form->Slot(other.com()));
    form->AppIdle();
    ASSERT_TRUE(form->miShowAll->isEnabled());
    ASSERT_NE(tray.record->click, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w->SetShownChannel(2, false);
        std::vector<std::unique_ptr<RaiseCounter>> own, others;
        for (TfLEDCtrl* ch : {w->Channels[0], w->Channels[2]}) own.push_back(std::make_unique<RaiseCounter>(ch));
        for (TfLEDCtrl* ch : {v->Channels[0], v->Channels[2]}) others.push_back(std::make_unique<RaiseCounter>(ch));
        c.act(*form, *w);
        EXPECT_TRUE(w->Channels[0]->isVisible());
        EXPECT_EQ(w->Channels[2]->isVisible(), c.hiddenShown);
        if (c.raisedWhereShown) {
            EXPECT_EQ(own[0]->raises, 1);
            EXPECT_EQ(own[1]->raises, 0);
        }
        for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i]->raises, 0) << i;
        EXPECT_TRUE(v->Channels[0]->isVisible());
        EXPECT_TRUE(v->Channels[2]->isVisible());
    }
    lumisim::take_errors(form->Engine);
}

// ------------------------------------------------------------ controller list

// The watch lists COM 1 to 255 only: any other number is the caller's fault
// and ends the program with the check's message.
TEST_F(Controllers, AComNumberOutsideOneTo255EndsTheProgram)
{
    // Each death runs this test again in a fresh process, which leaves its
    // scratch folders in ours.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::TempDir scratch;
    qn::test::EnvVar tmp("TMPDIR", scratch.str());
    start(kNoAutoConnect);
    for (int32_t n : {0, -1, 256, -32768}) {
        EXPECT_DEATH(attach(n), "Assertion failed: 1 <= PortNumber <= 255 \\(" + std::to_string(n) + "\\)") << n;
    }
    EXPECT_EQ(form->Controllers->SlotCount(), 10u);
    attach(1);
    attach(255);
    EXPECT_EQ(form->Controllers->SlotCount(), 255u);
    EXPECT_NE(form->Slot(1), nullptr);
    EXPECT_NE(form->Slot(255), nullptr);
    EXPECT_EQ(form->Controllers->ListedNum(), 2);
}

TEST_F(Controllers, AHigherComNumberLengthensTheList)
{
    start(kNoAutoConnect);
    ASSERT_EQ(form->Controllers->SlotCount(), 10u);
    attach(12);
    ASSERT_EQ(form->Controllers->SlotCount(), 12u);
    EXPECT_EQ(form->Controllers->Slot(11), nullptr);
    ASSERT_NE(form->Controllers->Slot(12), nullptr);
    EXPECT_EQ(form->Controllers->Slot(12)->ComPort, 12);
    EXPECT_EQ(form->Slot(0), nullptr);
    EXPECT_EQ(form->Slot(13), nullptr);
    EXPECT_EQ(form->Slot(-1), nullptr);
    EXPECT_EQ(user(12)->ControllerItem->text(), "Lumivex on COM12");
    EXPECT_EQ(menu_of(12), std::vector<std::string>{"Connect"});
    EXPECT_EQ(form->Controllers->ListedNum(), 1);
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
}

TEST_F(Controllers, AutoConnectOffThenConnectAllAndDisconnectAll)
{
    make_port();
    start(kNoAutoConnect);
    attach(com);
    EXPECT_EQ(menu_of(com), std::vector<std::string>{"Connect"});
    EXPECT_TRUE(port->frames().empty());
    form->AppIdle();
    EXPECT_TRUE(form->miConnAll->isEnabled());
    EXPECT_FALSE(form->miDisConnAll->isEnabled());
    form->miConnAll->trigger();
    ASSERT_TRUE(run_ends());
    EXPECT_EQ(menu_of(com), (std::vector<std::string>{"Disconnect", "Controller...", "LED1: Channel1", "LED3: Channel3"}));
    EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
    form->AppIdle();
    EXPECT_FALSE(form->miConnAll->isEnabled());
    EXPECT_TRUE(form->miShowAll->isEnabled());
    form->miDisConnAll->trigger();
    ASSERT_TRUE(run_ends());
    EXPECT_EQ(menu_of(com), std::vector<std::string>{"Connect"});
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    EXPECT_EQ(form->Slot(com)->CommHandle, nullptr);
}

TEST_F(Controllers, AFailedConnectLeavesTheControllerListedWithConnect)
{
    // A port that cannot open: no notification, so no other balloon.
    start();
    attach(200);
    EXPECT_EQ(log_from("COM200 creating menu items."),
              (std::vector<std::string>{"COM200 creating menu items.", "Error connecting to Lumivex on COM200.",
                                        "Lumivex Connection error reported."}));
    EXPECT_EQ(tray.balloon_texts(), std::vector<std::string>{"Error connecting to Lumivex on COM200."});
    EXPECT_EQ(menu_of(200), std::vector<std::string>{"Connect"});
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    EXPECT_EQ(form->Controllers->ListedNum(), 1);
    EXPECT_EQ(form->Slot(200)->CommHandle, nullptr);

    // A device that stops answering in the middle: the failing step first.
    make_port();
    port->sim().add_fault({lumisim::FaultKind::no_reply, 0x00CC});
    attach(com);
    const std::string c = "COM" + std::to_string(com);
    auto tail = log_from("Lumivex connect failed");
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{"Lumivex connect failed to read LED name.", "Error connecting to Lumivex on " + c + ".",
                                        "Lumivex Connection error reported."}));
    auto balloons = tray.balloon_texts();
    ASSERT_GE(balloons.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(balloons.end() - 2, balloons.end()),
              (std::vector<std::string>{"Lumivex connect failed to read LED name.", "Error connecting to Lumivex on " + c + "."}));
    EXPECT_EQ(menu_of(com), std::vector<std::string>{"Connect"});
    EXPECT_EQ(form->Slot(com)->CommHandle, nullptr);
    EXPECT_EQ(window(com), nullptr);
    EXPECT_FALSE(QApplication::overrideCursor());
}

// After a failure every window says the same: the tray item offers
// "Connect", the controller counts as connected no more (so "Connect All"
// is offered, even with no other controller listed), the log says once that
// it is disconnected; "Disconnect All" passes over it and "Connect All"
// connects it anew.
TEST_F(Controllers, AfterAFailureTheTrayOffersConnectAndConnectAllConnectsIt)
{
    make_port();
    start();
    attach(com);
    QPointer<TfLumivexCtrl> failed = window(com);
    ASSERT_FALSE(failed.isNull());
    EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
    CommFailure(form->Slot(com));
    EXPECT_EQ(menu_of(com).front(), "Connect");
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    EXPECT_EQ(logged_times("Disconnected Lumivex [12345] Firmware Version: 2.7"), 1u);
    form->AppIdle();
    EXPECT_TRUE(form->miConnAll->isEnabled());
    EXPECT_FALSE(form->miDisConnAll->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Controllers->HandingBack(com); }, kWaitMs));

    port->sim().clear_log();
    form->miDisConnAll->trigger();
    ASSERT_TRUE(run_ends());
    EXPECT_EQ(menu_of(com).front(), "Connect") << "passed over";
    EXPECT_TRUE(port->frames().empty());

    form->miConnAll->trigger();
    ASSERT_TRUE(run_ends());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window(com) != nullptr; }, kWaitMs));
    EXPECT_NE(window(com), failed.data());
    EXPECT_EQ(menu_of(com).front(), "Disconnect");
    EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
    EXPECT_NE(form->Slot(com)->CommHandle, nullptr);
    EXPECT_EQ(logged_times("Disconnected Lumivex [12345] Firmware Version: 2.7"), 1u) << "told once";
    form->AppIdle();
    EXPECT_FALSE(form->miConnAll->isEnabled());
}

// The click returns before the first controller; between two controllers
// what was posted meanwhile runs; they go in COM order.
TEST_F(Controllers, ConnectAllAndDisconnectAllTakeOneControllerPerTurn)
{
    start(kNoAutoConnect);
    list_ports(3);
    // ConnectedNum as a call posted at each connect or disconnect finds it.
    std::vector<int32_t> found;
    const auto post = [&] {
        QMetaObject::invokeMethod(
            form.get(), [&] { found.push_back(form->Controllers->ConnectedNum()); }, Qt::QueuedConnection);
    };
    QObject::connect(form->Controllers, &TControllerList::connected, form.get(), post);
    QObject::connect(form->Controllers, &TControllerList::disconnected, form.get(), post);

    form->miConnAll->trigger();
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    EXPECT_TRUE(form->Controllers->AllRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return found.size() == 3; }, kWaitMs));
    EXPECT_EQ(found, (std::vector<int32_t>{1, 2, 3}));
    std::vector<std::string> connected;
    for (const std::string& line : log_in_order())
        if (line.rfind("Connected Lumivex [", 0) == 0) connected.push_back(line.substr(0, 20));
    EXPECT_EQ(connected,
              (std::vector<std::string>{"Connected Lumivex [0", "Connected Lumivex [1", "Connected Lumivex [2"}));

    found.clear();
    form->miDisConnAll->trigger();
    EXPECT_EQ(form->Controllers->ConnectedNum(), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return found.size() == 3; }, kWaitMs));
    EXPECT_EQ(found, (std::vector<int32_t>{2, 1, 0}));
    ASSERT_TRUE(run_ends());
    for (const auto& p : ports) EXPECT_EQ(form->Slot(p->com())->CommHandle, nullptr);
}

// What happens to a controller between the click and its turn is heard
// then: the turn passes over one that is no longer listed as it was, or
// whose port is no longer in the state the command is for.
TEST_F(Controllers, AtItsTurnAControllerChangedSinceTheClickIsPassedOver)
{
    struct Case {
        const char* what;
        bool connect_all;  // else "Disconnect All", everything connected first
        std::function<void(int32_t)> change;
        std::function<void(int32_t, lumisim::SimulatedPort&)> expect;
    };
    QPointer<TfLumivexCtrl> kept;
    const Case cases[] = {
        {"unplugged", true, [&](int32_t n) { form->Controllers->RemoveLumivex(n); },
         [&](int32_t n, lumisim::SimulatedPort& p) {
             EXPECT_EQ(form->Slot(n), nullptr);
             EXPECT_TRUE(p.frames().empty()) << "never opened";
         }},
        {"unplugged and listed again", true,
         [&](int32_t n) {
             form->Controllers->RemoveLumivex(n);
             attach(n);
         },
         [&](int32_t n, lumisim::SimulatedPort& p) {
             EXPECT_EQ(menu_of(n), std::vector<std::string>{"Connect"});
             EXPECT_TRUE(p.frames().empty()) << "never opened";
         }},
        {"connected by its own item", true,
         [&](int32_t n) {
             user(n)->ConnectItem->trigger();
             kept = window(n);
             ASSERT_FALSE(kept.isNull());
         },
         [&](int32_t n, lumisim::SimulatedPort&) {
             EXPECT_EQ(menu_of(n).front(), "Disconnect");
             EXPECT_EQ(window(n), kept.data()) << "left connected";
         }},
        {"failed", false, [&](int32_t n) { CommFailure(form->Slot(n)); },
         [&](int32_t n, lumisim::SimulatedPort&) {
             EXPECT_EQ(menu_of(n).front(), "Connect");
             EXPECT_NE(window(n), nullptr) << "passed over: its windows still show the failure";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(kNoAutoConnect);
        list_ports(3);
        const int32_t middle = ports[1]->com();
        if (!c.connect_all) {
            form->miConnAll->trigger();
            ASSERT_TRUE(run_ends());
            ASSERT_EQ(form->Controllers->ConnectedNum(), 3);
        }
        ports[1]->sim().clear_log();
        (c.connect_all ? form->miConnAll : form->miDisConnAll)->trigger();
        c.change(middle);
        ASSERT_TRUE(run_ends());
        for (size_t i : {0u, 2u})
            EXPECT_EQ(menu_of(ports[i]->com()).front(), c.connect_all ? "Disconnect" : "Connect") << i;
        c.expect(middle, *ports[1]);
        form.reset();
        ports.clear();
    }
}

// A second "Connect All" while the first goes on adds only what the first
// does not have: a controller whose connect failed in this run is not tried
// again, one listed since is connected.
TEST_F(Controllers, ConnectAllAgainDuringItsRunTriesNoControllerTwice)
{
    start(kNoAutoConnect);
    list_ports(2);
    ports[0]->sim().add_fault({lumisim::FaultKind::no_reply, 0x00CC, 1, true});
    const std::string failed = "Error connecting to Lumivex on COM" + std::to_string(ports[0]->com()) + ".";
    bool clicked = false;
    QObject::connect(form->Controllers, &TControllerList::logged, form.get(), [&](const std::string& text, bool) {
        if (text != failed || ports.size() > 2) return;
        ports.push_back(more_port());
        QMetaObject::invokeMethod(
            form.get(),
            [&] {
                attach(ports[2]->com(), "later");
                form->miConnAll->trigger();
                clicked = true;
            },
            Qt::QueuedConnection);
    });
    form->miConnAll->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked; }, kWaitMs));
    ASSERT_TRUE(run_ends());
    EXPECT_EQ(logged_times(failed), 1u);
    EXPECT_EQ(menu_of(ports[0]->com()), std::vector<std::string>{"Connect"});
    EXPECT_EQ(menu_of(ports[1]->com()).front(), "Disconnect");
    EXPECT_EQ(menu_of(ports[2]->com()).front(), "Disconnect");
    EXPECT_EQ(form->Controllers->ConnectedNum(), 2);
}

// "Disconnect All" during a "Connect All" ends the connects: the controllers
// not reached yet are never opened, the one connected is disconnected.
TEST_F(Controllers, DisconnectAllDuringConnectAllEndsItsRun)
{
    start(kNoAutoConnect);
    list_ports(3);
    QObject::connect(form->Controllers, &TControllerList::connected, form.get(), [&] {
        QMetaObject::invokeMethod(form.get(), [&] { form->miDisConnAll->trigger(); }, Qt::QueuedConnection);
    });
    form->miConnAll->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("Finished Lumivex disconnect."); }, kWaitMs));
    ASSERT_TRUE(run_ends());
    for (const auto& p : ports) EXPECT_EQ(menu_of(p->com()), std::vector<std::string>{"Connect"});
    EXPECT_TRUE(ports[1]->frames().empty());
    EXPECT_TRUE(ports[2]->frames().empty());
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
}

// A quit while "Connect All" goes on ends the event loop after the connect
// under way, and the rest are never started.
TEST_F(Controllers, QuitDuringConnectAllEndsTheLoopAndStartsNoMoreConnects)
{
    struct Case {
        const char* what;
        std::function<void()> quit;
    };
    const Case cases[] = {
        {"tray menu Quit", [&] { form->miQuit->trigger(); }},
        {"SIGTERM", [] { ::raise(SIGTERM); }},
    };
    TQuitSignals quitSignals;
    ASSERT_TRUE(quitSignals.Installed());
    quitSignals.Listen([](int) { AnswerQuitSignal(true); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(kNoAutoConnect);
        list_ports(3);
        form->show();
        QObject::connect(form->Controllers, &TControllerList::connected, form.get(), [&] { c.quit(); });
        QTimer::singleShot(0, form.get(), [&] { form->miConnAll->trigger(); });
        // A loop that does not end fails here rather than hanging.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(kWaitMs);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(form->Quitting);
        EXPECT_FALSE(form->Controllers->AllRunning());
        EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
        EXPECT_TRUE(ports[1]->frames().empty());
        EXPECT_TRUE(ports[2]->frames().empty());
        form.reset();
        ports.clear();
    }
}

TEST_F(Controllers, EnumerationsGoOverTheGapsInComOrder)
{
    make_port();
    start(kNoAutoConnect);
    const int32_t a = com + 2, b = com + 7;
    attach(b, "7");
    attach(com);
    attach(a, "9");
    user(com)->ConnectItem->trigger();
    ASSERT_NE(window(com), nullptr);
    EXPECT_EQ(form->ListedCount(), 3);
    EXPECT_EQ(form->ListedController(0), form->Slot(com));
    EXPECT_EQ(form->ListedController(1), form->Slot(a));
    EXPECT_EQ(form->ListedController(2), form->Slot(b));
    EXPECT_EQ(form->ListedController(3), nullptr);
    EXPECT_EQ(form->ListedController(-1), nullptr);
    EXPECT_EQ(form->ConnectedCount(), 1);
    EXPECT_EQ(form->ConnectedController(0), form->Slot(com));
    EXPECT_EQ(form->ConnectedController(1), nullptr);

    form->Slot(com)->CycleTime = 0;
    form->Slot(a)->CycleTime = 2500;
    form->Slot(b)->CycleTime = 700;
    EXPECT_EQ(form->MaxCycleTime(), 2500u);
    form->Controllers->RemoveLumivex(a);
    EXPECT_EQ(form->MaxCycleTime(), 700u);
    EXPECT_EQ(form->ListedCount(), 2);
}

TEST_F(Controllers, TheLEDItemShowsItsChannelAndIsCheckedWhileItShows)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    QAction* led3 = LEDUserOf(&form->Slot(com)->LEDs[2])->MenuItem;
    ASSERT_NE(led3, nullptr);
    EXPECT_TRUE(led3->isChecked());
    w->SetShownChannel(2, false);
    EXPECT_FALSE(led3->isChecked());
    led3->trigger();
    EXPECT_TRUE(w->Channels[2]->isVisible());
    EXPECT_TRUE(led3->isChecked());
    led3->trigger();  // Qt unticks it; the window still shows
    EXPECT_TRUE(w->Channels[2]->isVisible());
    EXPECT_TRUE(led3->isChecked());
}

TEST_F(Controllers, QuitWhileConnectedReleasesEverything)
{
    make_port();
    start();
    attach(com);
    QPointer<TfLumivexCtrl> w = window(com);
    QPointer<TfLEDCtrl> led = w->Channels[0];
    QPointer<TfTimers> timers = timer_window();
    ASSERT_FALSE(timers.isNull());
    PLumivex L = form->Slot(com);
    ASSERT_NE(L->CommHandle, nullptr);
    port->sim().clear_log();
    form.reset();
    EXPECT_TRUE(w.isNull());
    EXPECT_TRUE(led.isNull());
    EXPECT_TRUE(timers.isNull());
    // The close handed the channels back to the front panel.
    auto sent = frames();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "00 58 00"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "00 58 02"), sent.end());
}

// ------------------------------------------------------------ the hub

// What the timer window and its frames ask of the main window: a listed
// controller's flags, and its running state, timer display and window only
// through its controller window; a controller no longer listed is never
// looked into.
TEST_F(Controllers, TheHubReachesListedControllersAndRunsThemThroughTheirWindows)
{
    make_port();
    start(kNoAutoConnect);
    attach(com);
    TMainHub& hub = *form;
    PLumivex L = form->Slot(com);
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(hub.UseAux(L), &user(com)->UseAux);
    EXPECT_EQ(hub.RunInclude(L), &user(com)->RunInclude);
    user(com)->Busy = BusyStoring;
    EXPECT_EQ(hub.Busy(L), BusyStoring);
    user(com)->Busy = 0;

    // Listed, not connected: no window, so no running state and no display.
    hub.SetRunning(L, true);
    EXPECT_EQ(user(com)->Busy, 0u);
    hub.ShowLEDTimers(L);
    hub.ShowAuxTimers(L);
    hub.ShowController(L);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(port->frames().empty());

    user(com)->ConnectItem->trigger();
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->Channels.at(0), nullptr);
    EXPECT_TRUE(w->Channels[0]->isVisible());
    hub.SetRunning(L, true);
    EXPECT_EQ(user(com)->Busy, BusyRunning);
    EXPECT_TRUE(w->IsRunning());
    EXPECT_FALSE(w->Channels[0]->isVisible()) << "hidden while the timers run";
    hub.SetRunning(L, false);
    EXPECT_EQ(user(com)->Busy, 0u);
    EXPECT_TRUE(w->Channels[0]->isVisible());
    port->sim().clear_log();
    hub.ShowLEDTimers(L);
    EXPECT_EQ(frames(), std::vector<std::string>{"01 0C"});
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Hardware Display Mode.");
    w->hide();
    hub.ShowController(L);
    EXPECT_TRUE(w->isVisible());

    // Gone: its record is freed, and the hub answers without it.
    const PLumivex gone = L;
    form->Controllers->RemoveLumivex(com);
    ASSERT_EQ(form->Slot(com), nullptr);
    EXPECT_EQ(hub.UseAux(gone), nullptr);
    EXPECT_EQ(hub.RunInclude(gone), nullptr);
    EXPECT_EQ(hub.Busy(gone), 0u);
    hub.SetRunning(gone, true);
    hub.ShowLEDTimers(gone);
    hub.ShowAuxTimers(gone);
    hub.ShowController(gone);
    EXPECT_EQ(boxes.shown.size(), 1u);
    // Nor is a record the list does not hold, whatever it points to.
    TLumivex stranger;
    TLumivexUser strangers_user;
    strangers_user.Busy = BusyStoring;
    stranger.ControllerRecord = &strangers_user;
    EXPECT_EQ(hub.UseAux(&stranger), nullptr);
    EXPECT_EQ(hub.RunInclude(&stranger), nullptr);
    EXPECT_EQ(hub.Busy(&stranger), 0u);
}

// ----------------------------------------------------------------- faults

// Never-connected controllers have no engine; the display command's failure
// closes no port through it.
TEST_F(Controllers, ShowAllTimingAddressesConnectedAndNeverConnectedControllers)
{
    make_port();
    start(kNoAutoConnect);
    attach(com);
    attach(200);
    user(com)->ConnectItem->trigger();
    ASSERT_NE(window(com), nullptr);
    port->sim().clear_log();
    std::vector<uint32_t> busy_in_box;
    boxes.on_box = [&](const TBox&) { busy_in_box = {user(com)->Busy, user(200)->Busy}; };
    form->ShowAllTTLTimers();
    EXPECT_EQ(frames(), std::vector<std::string>{"01 10"});
    EXPECT_TRUE(logged("Communications failure on COM200"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Hardware Display Mode.");
    EXPECT_EQ(boxes.shown[0].text,
              "The Lumivexs are now displaying their current TTL timer configurations.\n\r\n\r"
              "Click \"OK\" to exit display mode.");
    EXPECT_EQ(busy_in_box, (std::vector<uint32_t>{BusyDisplay, BusyDisplay}));
    EXPECT_EQ(user(com)->Busy, 0u);
    EXPECT_EQ(user(200)->Busy, 0u);

    port->sim().clear_log();
    form->ShowAllLEDTimers();
    EXPECT_EQ(frames(), std::vector<std::string>{"01 0C"});
    EXPECT_EQ(boxes.shown.back().text,
              "The Lumivexs are now displaying their current LED timer configurations.\n\r\n\r"
              "Click \"OK\" to exit display mode.");
}

// Listed again while not connected: the same user record and sub-menu.
TEST_F(Controllers, AttachAgainReusesTheRecordsOfANeverConnectedOrFailedController)
{
    make_port();
    start(kNoAutoConnect);
    attach(200);
    attach(200);
    EXPECT_EQ(form->miDevices->menu()->actions().size(), 1);
    EXPECT_EQ(form->Controllers->ListedNum(), 1);
    EXPECT_EQ(menu_of(200), std::vector<std::string>{"Connect"});

    attach(com);
    user(com)->ConnectItem->trigger();
    QPointer<TfLumivexCtrl> old = window(com);
    ASSERT_FALSE(old.isNull());
    TLumivexUser* before = user(com);
    CommFailure(form->Slot(com));

    form->AutoOpenCntrls = true;
    attach(com);
    EXPECT_EQ(user(com), before);
    // At once, or once the failure's hand-back has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window(com) != nullptr; }, kWaitMs));
    EXPECT_EQ(form->miDevices->menu()->actions().size(), 2);
    EXPECT_EQ(form->Controllers->ListedNum(), 2);
    EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
    EXPECT_EQ(menu_of(com), (std::vector<std::string>{"Disconnect", "Controller...", "LED1: Channel1", "LED3: Channel3"}));
    ASSERT_NE(window(com), nullptr);
    EXPECT_NE(window(com), old.data());
    EXPECT_TRUE(old.isNull() || old->TornDown());
    EXPECT_TRUE(QTest::qWaitFor([&] { return old.isNull(); }, kWaitMs));
    EXPECT_TRUE(polled_within(kWaitMs)) << "the new window polls";
}

// Letting go hands the light source back on a thread of its own: the
// "Disconnect" returns while its hand-back is under way. "Connect" meanwhile
// waits for it, and the log says so; once it has ended the light source is
// connected anew.
TEST_F(Controllers, AHandBackRunsOffTheGuiThreadAndConnectWaitsForIt)
{
    make_port();
    start();
    attach(com);
    ASSERT_NE(window(com), nullptr);
    port->sim().add_fault({lumisim::FaultKind::delay, -1, 1, true, 300});
    user(com)->ConnectItem->trigger();
    EXPECT_EQ(window(com), nullptr);
    EXPECT_EQ(menu_of(com), std::vector<std::string>{"Connect"});
    EXPECT_TRUE(form->Controllers->HandingBack(com)) << "the disconnect waited for its hand-back";

    user(com)->ConnectItem->trigger();
    user(com)->ConnectItem->trigger();
    const std::string waits = "Lumivex on COM" + std::to_string(com) + " is being handed back; it connects once that has ended.";
    EXPECT_EQ(logged_times(waits), 1u);
    EXPECT_EQ(window(com), nullptr);
    port->sim().clear_faults();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window(com) != nullptr; }, kWaitMs));
    EXPECT_FALSE(form->Controllers->HandingBack(com));
    EXPECT_EQ(menu_of(com).front(), "Disconnect");
    EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
    // Handed back whole before the new connect took the port.
    const lumisim::State s = port->sim().state();
    for (int i : {0, 2}) EXPECT_TRUE(s.channels[i].usb_control && s.channels[i].on) << "connected anew, channel " << i;
    auto sent = port->frames();
    const auto back = std::find(sent.begin(), sent.end(), "00 58 02");
    const auto flush = std::find(back, sent.end(), "00 44");
    EXPECT_NE(back, sent.end());
    EXPECT_NE(flush, sent.end()) << "the new connect came after the hand-back";
}

// The device goes while its hand-back is under way: the hand-back ends at
// once (its port is gone) and the removal lets go of the port before it is
// said to be done.
TEST_F(Controllers, AnUnplugDuringAHandBackEndsIt)
{
    make_port();
    start();
    attach(com);
    ASSERT_NE(window(com), nullptr);
    port->sim().add_fault({lumisim::FaultKind::delay, -1, 1, true, 2000});
    user(com)->ConnectItem->trigger();
    ASSERT_TRUE(form->Controllers->HandingBack(com));
    ASSERT_TRUE(port->sim().wait_for_received(1, std::chrono::milliseconds(kWaitMs)));
    const auto t0 = std::chrono::steady_clock::now();
    form->Controllers->RemoveLumivex(com);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_FALSE(form->Controllers->HandingBack(com));
    EXPECT_EQ(form->Slot(com), nullptr);
    // Released: the port opens again at once.
    void* handle = nullptr;
    EXPECT_EQ(form->Engine->sys.comm_open_number(form->Engine, com, &handle), qn::QN_OK);
    form->Engine->sys.comm_close(form->Engine, &handle);
}

// A light source that babbles without end from its first channel window's
// first command on: its failure is told once, however many commands of the
// other channel windows follow on the dead line.
TEST_F(Controllers, AFailureIsLoggedOnce)
{
    make_port();
    port->sim().add_fault({lumisim::FaultKind::endless_bytes, 0x0054});
    start();
    attach(com);
    EXPECT_EQ(logged_times("Communications failure on COM" + std::to_string(com)), 1u);
    EXPECT_TRUE(logged("Error connecting to Lumivex on COM" + std::to_string(com) + "."));
    EXPECT_EQ(menu_of(com), std::vector<std::string>{"Connect"});
}

// A "Refresh" that fails says once that the light source is disconnected.
TEST_F(Controllers, AFailedRefreshSaysTheSourceIsDisconnected)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    port->sim().add_fault({lumisim::FaultKind::short_reply, 0x0040});
    w->bRefresh->click();
    EXPECT_EQ(form->Slot(com)->CommHandle, nullptr);
    EXPECT_EQ(log_from("Lumivex connect failed to read firmware version."),
              (std::vector<std::string>{"Lumivex connect failed to read firmware version.",
                                        "Disconnected Lumivex [12345] Firmware Version: -1.-1"}));
    EXPECT_EQ(menu_of(com).front(), "Connect");
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
}

// The window's own "Disconnect" frees it only after its click handler.
TEST_F(Controllers, TheDisconnectButtonTearsItsWindowDownAndFreesItLater)
{
    make_port();
    start();
    attach(com);
    QPointer<TfLumivexCtrl> w = window(com);
    ASSERT_FALSE(w.isNull());
    w->show();
    w->dDisconnect->click();
    ASSERT_FALSE(w.isNull()) << "freed only once its click handler has returned";
    EXPECT_TRUE(w->TornDown());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->Device, nullptr);
    EXPECT_EQ(window(com), nullptr);
    EXPECT_EQ(menu_of(com), std::vector<std::string>{"Connect"});
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, kWaitMs));
    // Its hand-back, which reads the status once, is over: nothing polls.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Controllers->HandingBack(com); }, kWaitMs));
    EXPECT_FALSE(polled_over_intervals(nullptr));
}

// A box of the controller window is open while its controller goes away
// (here its tray item's "Disconnect"): nothing runs on after the box.
TEST_F(Controllers, AWindowDisconnectedUnderItsBoxDoesNothingAfterIt)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    QAction* connect_item = user(com)->ConnectItem;
    boxes.on_box = [&](const TBox&) { connect_item->trigger(); };
    struct Case {
        std::function<void(TfLumivexCtrl*)> open;
        const char* what;
    };
    const Case cases[] = {
        {[](TfLumivexCtrl* f) { f->bStore->click(); }, "store"},
        {[](TfLumivexCtrl* f) { f->bRevert->click(); }, "revert"},
        {[](TfLumivexCtrl* f) { f->ShowAuxTimers(); }, "display"},
    };
    for (const Case& c : cases) {
        if (window(com) == nullptr) connect_item->trigger();
        // At once, or once the last case's hand-back has ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window(com) != nullptr; }, kWaitMs)) << c.what;
        QPointer<TfLumivexCtrl> f = window(com);
        ASSERT_FALSE(f.isNull()) << c.what;
        boxes.answers = {TBoxButton::Yes};
        port->sim().clear_log();
        c.open(f);
        auto sent = frames();
        // The close's own commands only.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "00 B0"), 0) << c.what;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "01 4C"), 0) << c.what;
        EXPECT_EQ(window(com), nullptr) << c.what;
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.isNull(); }, kWaitMs)) << c.what;
    }
}

// The About window stays on top of every window. While it is open each box
// and dialog the program raises stands in front of it, whatever window it
// comes from: the channel's editors, the power-up confirmations and the
// display box, the timer window's Save, Load and Delete; once it is closed a
// box is an ordinary window again.
TEST_F(Controllers, EveryBoxStandsInFrontOfTheOpenAboutWindow)
{
    make_port();
    start();
    attach(com);
    TfLumivexCtrl* w = window(com);
    ASSERT_NE(w, nullptr);
    ASSERT_FALSE(w->Channels.empty());
    TfLEDCtrl* channel = w->Channels[0];
    ASSERT_NE(channel, nullptr);
    ASSERT_NE(timer_window(), nullptr);
    form->miAbout->trigger();
    QPointer<TfAbout> about = fAbout;
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(about->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // The dialog the program would show for each box asked for.
    std::vector<std::pair<std::string, std::unique_ptr<QWidget>>> made;
    boxes.on_box = [&](const TBox& b) { made.emplace_back(b.caption, MakeMessageBox(b)); };
    boxes.on_input = [&](const TInput& i) { made.emplace_back(i.caption, MakeInputDialog(i)); };
    boxes.on_question = [&](const TQuestion& q) { made.emplace_back(q.caption, MakeQuestionDialog(q)); };
    boxes.answers = {TBoxButton::Cancel, TBoxButton::Cancel};
    const std::vector<std::function<void()>> raise = {
        [&] { w->bStore->click(); },
        [&] { w->bRevert->click(); },
        [&] { w->ShowLEDTimers(); },
        [&] { channel->lWaveDblClick(); },
        [&] { channel->lNameDblClick(); },
        [&] { channel->lFiltTypDblClick(); },
        [&] { channel->lFiltBWDblClick(); },
        [&] { timer_window()->bSaveClick(); },
        [&] { timer_window()->bLoadClick(); },
        [&] { timer_window()->bDELClick(); },
    };
    for (const auto& r : raise) r();
    const std::vector<std::string> expected = {"Confimation",
                                               "Confimation",
                                               "Hardware Display Mode.",
                                               "Diode Optical Property",
                                               "Rename Lumivex Channel.",
                                               "Installed Optcial Filter Property.",
                                               "Installed Optcial Filter Property.",
                                               "Save Timer Configuration As...",
                                               "Lumivex.",
                                               "Lumivex."};
    std::vector<std::string> captions;
    for (const auto& [caption, dialog] : made) {
        captions.push_back(caption);
        EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << caption << " under the About window";
    }
    EXPECT_EQ(captions, expected);

    // Shown, it is a window that the window system keeps on top, as the
    // About window.
    const std::unique_ptr<QDialog> editor = MakeInputDialog(boxes.inputs_shown.at(0));
    editor->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get(), kWaitMs));
    EXPECT_TRUE(editor->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    editor->hide();

    about->bClose->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return about.isNull(); }, kWaitMs));
    made.clear();
    w->bStore->click();
    channel->lWaveDblClick();
    timer_window()->bLoadClick();
    ASSERT_EQ(made.size(), 3u);
    for (const auto& [caption, dialog] : made)
        EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << caption << " with no About window";
}

}  // namespace
