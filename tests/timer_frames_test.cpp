// The timer window's parts that stand alone: the diagram panel (what it
// paints, its mouse handling), the output frame and the controller frame,
// against simulated light sources, with the timer window and the controller
// window played by a recording host.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui_support.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "timer_change.h"
#include "tmr_cntrlr_frme.h"
#include "tmr_diagram_panel.h"
#include "tmr_led_frme.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using lumisim::FaultKind;

// The palette colours are fixed so that the pixel checks compare against known values under any
// platform style. kHighlight is also the colour an on block takes before any colour is set, as
// StartsInTheHighlightColourOfThePalette checks.
const QColor kWindow(212, 208, 200);
const QColor kDark(96, 80, 64);
const QColor kLight(250, 248, 240);
const QColor kHighlight(10, 36, 106);

// Starts from kWindow and then sets the four roles that the panel's painting is checked against.
// Window is used for the margin and the space past the cycle. Dark and light are used for the
// frame's top-left and bottom-right lines. Highlight is the pulse colour before one is set.
QPalette FixedPalette()
{
    QPalette p(kWindow);
    p.setColor(QPalette::Window, kWindow);
    p.setColor(QPalette::Dark, kDark);
    p.setColor(QPalette::Light, kLight);
    p.setColor(QPalette::Highlight, kHighlight);
    return p;
}

void send_mouse(QWidget& w, QEvent::Type type, int x, Qt::MouseButton button = Qt::NoButton,
                Qt::MouseButtons buttons = Qt::NoButton)
{
    // Every event is placed at y 14, a row inside the strip, so only x varies between cases. The
    // global position is mapped from the widget so that it agrees with the local one.
    QMouseEvent event(type, QPointF(x, 14), w.mapToGlobal(QPointF(x, 14)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}
void mouse_move(QWidget& w, int x, Qt::MouseButtons held = Qt::NoButton) { send_mouse(w, QEvent::MouseMove, x, Qt::NoButton, held); }
// A press reports b both as the button that changed and as the held set. A release reports nothing
// held, as after a real release.
void press(QWidget& w, int x, Qt::MouseButton b = Qt::LeftButton) { send_mouse(w, QEvent::MouseButtonPress, x, b, b); }
void release(QWidget& w, int x, Qt::MouseButton b = Qt::LeftButton) { send_mouse(w, QEvent::MouseButtonRelease, x, b); }
void leave(QWidget& w)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&w, &event);
}

// The core's engine (the colour services the diagram uses, the serial port
// the commands use) and boxes that only record.
class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumivex::BindProtocol(e);
        lumisim::take_errors(e);
    }
    void TearDown() override
    {
        lumisim::take_errors(e);
        // gtest streams the message only when the check fails, so front() is read only when the
        // list is non-empty. Any box that a test leaves shown fails the test here.
        EXPECT_TRUE(boxes.shown.empty()) << boxes.shown.front().text;
    }
    qn::p_qn e = nullptr;
    ScriptedDialogs boxes;
};

// --------------------------------------------------------- diagram panel ---

using Change = qn::test::TimerChange;

class DiagramPanel : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        // Shown inside a window, so that a resize reaches the panel at once.
        window.resize(600, 40);
        window.show();
        view.setParent(&window);
        view.setPalette(FixedPalette());
        // A width of 512 sets the geometry that every x below rests on. The frame lines sit at 5
        // and 507 and the timeline starts at 6. With SetTrigTimerCycle(…, 500, 1000), x = 6 + ms /
        // 2, so 100 ms lands at 56; with a second value of 500, x = 6 + ms.
        view.resize(512, 28);
        view.show();
        // The change callback records index, enabled, on and off as a Change, and index 0 is pair
        // 1 in every case below. The status callback collects each text, so last_status() gives
        // the latest hover text.
        InitTrigTimer(
            e, view.Timer(), &view,
            [this](PTrigTimer, int32_t index, bool& enabled, int32_t& on, int32_t& off) {
                changes.push_back({index, enabled, on, off});
            },
            [this](const std::string& text) { status.push_back(text); });
        // This name starts every hover text, as in "Blue On Event 1 Slide.".
        SetTrigTimerName(view.Timer(), "Blue");
    }
    // Grabs a fresh rendering on each call, so a pixel read after a change sees the repainted
    // panel.
    QColor pixel(int x, int y) { return view.grab().toImage().pixelColor(x, y); }
    // "(none)" tells the case of no text at all apart from the empty text that a leave sends.
    std::string last_status() const { return status.empty() ? "(none)" : status.back(); }

    QWidget window;
    TTrigTimerView view;
    std::vector<Change> changes;
    std::vector<std::string> status;
};

TEST_F(DiagramPanel, PaintsTheBandTheOnBlocksAndNothingPastTheCycle)
{
    // Asymmetric, so that red and blue the wrong way round show.
    SetTrigTimerColour(view.Timer(), RGBToColour(0x20, 0x80, 0xE0));
    SetTrigTimerCycle(view.Timer(), 500, 1000);
    // Pair 1 on from 100 to 300 ms: pixels 56 to 156; the cycle ends at 256.
    SetTrigTimerEvent1(view.Timer(), true, 100, 300);
    const QColor pulse(0x20, 0x80, 0xE0);
    // The fill of the cycle's span outside the on blocks, checked at these exact values.
    const QColor band(18, 70, 123);
    struct Case {
        int x, y;
        QColor colour;
        const char* where;
    } cases[] = {
        {100, 14, pulse, "in the on block"},
        {60, 7, pulse, "on block, top row"},
        {100, 21, pulse, "on block, bottom row"},
        {200, 14, band, "in the band after the block"},
        {20, 14, band, "in the band before the block"},
        {255, 14, band, "the band's last column"},
        {256, 14, kWindow, "the cycle's end, left out"},
        {400, 14, kWindow, "past the cycle"},
        {100, 22, kWindow, "the strip's bottom row, left out"},
        {3, 14, kWindow, "the margin"},
        {5, 14, kDark, "the frame's left line"},
        {300, 5, kDark, "the frame's top line"},
        {507, 14, kLight, "the frame's right line"},
        {300, 23, kLight, "the frame's bottom line"},
    };
    // The cases pin the strip to rows 7 through 21, with row 22 left out. For the 500 ms cycle the
    // strip covers columns 6 through 255. The frame lines sit at x 5 and 507 and at y 5 and 23.
    for (const Case& c : cases) EXPECT_EQ(pixel(c.x, c.y), c.colour) << c.where;
    // The markers: the on marker at 56 points up, face inside.
    EXPECT_EQ(pixel(56, 18), kWindow);
    EXPECT_EQ(pixel(156, 10), kWindow);
}

TEST_F(DiagramPanel, StartsInTheHighlightColourOfThePalette)
{
    SetTrigTimerCycle(view.Timer(), 1000, 1000);
    // Pair 2 covers the whole cycle, so x 300, which is 588 ms, lies inside its block.
    SetTrigTimerEvent2(view.Timer(), true, 0, 1000);
    EXPECT_EQ(pixel(300, 14), kHighlight);
}

TEST_F(DiagramPanel, HoverTextsAndCursors)
{
    SetTrigTimerCycle(view.Timer(), 500, 1000);
    SetTrigTimerEvent1(view.Timer(), true, 100, 300);  // edges at 56 and 156
    struct Case {
        int x;
        const char* text;
        Qt::CursorShape cursor;
    } cases[] = {
        {56, "Blue On Event 1 Slide.", Qt::SplitHCursor},
        {53, "Blue On Event 1 Slide.", Qt::SplitHCursor},
        {159, "Blue Off Event 1 Slide.", Qt::SplitHCursor},
        {52, "Blue On Event 1 Decrement.", Qt::CrossCursor},
        {47, "Blue On Event 1 Decrement.", Qt::CrossCursor},
        {60, "Blue On Event 1 Increment.", Qt::CrossCursor},
        {65, "Blue On Event 1 Increment.", Qt::CrossCursor},
        {150, "Blue Off Event 1 Decrement.", Qt::CrossCursor},
        {46, "Blue 80mSec.", Qt::ArrowCursor},
        {68, "Blue 124mSec.", Qt::ArrowCursor},
        {406, "Blue 800mSec.", Qt::ArrowCursor},
    };
    // By these cases, within 3 px of an edge the panel offers a slide, for example 53 to 59 around
    // the edge at 56. From 4 to 9 px away it offers a one-step nudge: decrement on the left,
    // increment on the right. Farther out it shows the time under the pointer, (x − 6) × 2 ms, so
    // 46 gives 80 and 406 gives 800, even past the 500 ms cycle.
    for (const Case& c : cases) {
        mouse_move(view, c.x);
        EXPECT_EQ(last_status(), c.text) << c.x;
        EXPECT_EQ(view.cursor().shape(), c.cursor) << c.x;
    }
    leave(view);
    // A leave empties the status text and restores the arrow, and hovering alone never records a
    // change.
    EXPECT_EQ(last_status(), "");
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(changes.empty());
}

TEST_F(DiagramPanel, ADragClampsToZeroAndTheCycleAndEndsOnAnyRelease)
{
    SetTrigTimerCycle(view.Timer(), 500, 1000);
    SetTrigTimerEvent1(view.Timer(), true, 100, 300);
    mouse_move(view, 56);
    press(view, 56);
    // The press on the edge changes the cursor from the hover's split cursor to the sizing one.
    EXPECT_EQ(view.cursor().shape(), Qt::SizeHorCursor);
    EXPECT_TRUE(changes.empty()) << "a press on an edge only starts the drag";

    // Each move with the button held sets the on time from x, and the off time stays 300. At −40
    // it clamps to 0. At 106 it gives (106 − 6) × 2 = 200. At 900 it clamps to the 500 ms cycle.
    // At 26 it gives 40.
    mouse_move(view, -40, Qt::LeftButton);
    mouse_move(view, 106, Qt::LeftButton);
    mouse_move(view, 900, Qt::LeftButton);
    // Leaving the panel does not end it.
    leave(view);
    mouse_move(view, 26, Qt::LeftButton);
    const std::vector<Change> dragged = {{0, true, 0, 300}, {0, true, 200, 300}, {0, true, 500, 300}, {0, true, 40, 300}};
    EXPECT_EQ(changes, dragged);
    // XOn1 holds the edge's pixel, not its time.
    EXPECT_EQ(view.Timer()->XOn1, 26);
    EXPECT_EQ(pixel(40, 14), QColor(kHighlight)) << "the block follows the edge";

    // Any button's release ends it.
    release(view, 26, Qt::RightButton);
    // A plain move after the release must add no change, which shows that the drag ended.
    mouse_move(view, 300);
    EXPECT_EQ(changes.size(), dragged.size());
}

TEST_F(DiagramPanel, ANudgeMovesOneMillisecondAndItsMarker)
{
    // One pixel per millisecond: on 100 at x 106, off 300 at 306.
    SetTrigTimerCycle(view.Timer(), 500, 500);
    SetTrigTimerEvent1(view.Timer(), true, 100, 300);
    struct Case {
        int x;
        Change change;
        int32_t x_on, x_off;
    } cases[] = {
        {102, {0, true, 99, 300}, 105, 306},
        {110, {0, true, 100, 300}, 106, 306},
        {310, {0, true, 100, 301}, 106, 307},
        {298, {0, true, 100, 300}, 106, 306},
    };
    // Each case starts from the timer that the previous case left, with one pixel per ms. A click
    // at 102, left of the edge at 106, steps on to 99 and the edge to 105. A click at 110 steps it
    // back to 100. A click at 310 steps off to 301 and its edge to 307. A click at 298 steps it
    // back. Each click makes exactly one change.
    for (const Case& c : cases) {
        changes.clear();
        mouse_move(view, c.x);
        press(view, c.x);
        release(view, c.x);
        EXPECT_EQ(changes, std::vector<Change>{c.change}) << c.x;
        EXPECT_EQ(view.Timer()->XOn1, c.x_on) << c.x;
        EXPECT_EQ(view.Timer()->XOff1, c.x_off) << c.x;
    }
    // The marker is drawn where the edge now is: its right side in the
    // shadow colour, the block just beside it.
    changes.clear();
    // The cases left the on edge at 106, so this press at 102 alone steps it down to 105, with no
    // release needed.
    press(view, 102);
    EXPECT_EQ(view.Timer()->XOn1, 105);
    EXPECT_EQ(pixel(110, 18), kDark);
    EXPECT_EQ(pixel(111, 18), kHighlight);
    // A right or middle press does nothing.
    changes.clear();
    // Only the left button nudges.
    press(view, 102, Qt::RightButton);
    press(view, 102, Qt::MiddleButton);
    EXPECT_TRUE(changes.empty());
}

TEST_F(DiagramPanel, ANarrowPanelShowsNoTimeAndADragThereSetsZero)
{
    SetTrigTimerCycle(view.Timer(), 500, 1000);
    SetTrigTimerEvent1(view.Timer(), true, 100, 300);
    view.resize(12, 28);
    mouse_move(view, 6);  // every edge sits at Left
    press(view, 6);
    mouse_move(view, 9, Qt::LeftButton);
    // With a width of 12 the timeline has no room, so the drag to x 9 yields an on time of 0 and
    // the off time stays.
    EXPECT_EQ(changes, (std::vector<Change>{{0, true, 0, 300}}));
    release(view, 9);
    status.clear();
    // At a width of 10 the hover gives an empty status instead of a time.
    view.resize(10, 28);
    mouse_move(view, 30);
    EXPECT_EQ(last_status(), "");
    // It paints without a fault.
    EXPECT_FALSE(view.grab().isNull());
}

// ---------------------------------------------------------------- frames ---

// The timer window and the hub as the frames see them.
class RecordingHost : public TTimerFrameHost, public TControllerHub {
public:
    // Each callback that the frames make is logged as a string with its flag or count, so tests
    // can compare the exact order of calls.
    void ArrangeFrames() override { calls.push_back("ArrangeFrames"); }
    void RefreshDiagram(PLxTmr timer) override
    {
        calls.push_back("RefreshDiagram");
        diagram_timers.push_back(timer);
    }
    void RefreshCycles() override { calls.push_back("RefreshCycles"); }
    void SetShowTTL(PLumivex, bool show) override { calls.push_back(std::string("SetShowTTL ") + (show ? "1" : "0")); }
    // UseAux and RunInclude hand out pointers to the fields below, so the frame reads the flags in
    // place while tests change them between steps. Busy always reports 0.
    bool* UseAux(PLumivex) override { return &use_aux; }
    bool* RunInclude(PLumivex) override { return &run_include; }
    uint32_t Busy(PLumivex) override { return 0; }
    void SetRunInclude(PLumivex, bool include) override
    {
        run_include = include;
        calls.push_back(std::string("SetRunInclude ") + (include ? "1" : "0"));
    }
    void WriteLastCycles(PLumivex, int64_t cycles) override
    {
        calls.push_back("WriteLastCycles " + std::to_string(cycles));
    }
    void SetRunning(PLumivex, bool running) override
    {
        calls.push_back(std::string("SetRunning ") + (running ? "1" : "0"));
    }
    void ShowLEDTimers(PLumivex) override { calls.push_back("ShowLEDTimers"); }
    void ShowAuxTimers(PLumivex) override { calls.push_back("ShowAuxTimers"); }
    void ShowController(PLumivex) override { calls.push_back("ShowController"); }

    // Returns the log and empties it, so each check sees only the calls made since the last take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    bool use_aux = false;
    // Starts true, and build ticks cbRun from it.
    bool run_include = true;
    std::vector<std::string> calls;
    // Records which timer each RefreshDiagram call named.
    std::vector<PLxTmr> diagram_timers;
};

// Counts OnCommFail calls. connect resets it, and the change test expects it to stay at 0.
int g_comm_fails = 0;
void comm_fail(PLumivex) { ++g_comm_fails; }

// Channel 0 "Blue" at 470 nm with pair 1 from 100 to 250 ms; output 2 with
// pair 2 from 5 to 10 ms; a cycle of 800 ms, run by external trigger (so
// that the connect reads the length).
lumisim::State device_state()
{
    lumisim::State s;
    lumisim::Channel& c0 = lumisim::blue_470(s.channels[0]);
    // A timer entry is {enabled, on, off}, as the frame's shown values {1, 100, 250} bear out.
    c0.timers[0] = {true, 100, 250};
    s.outputs[2].timers[1] = {true, 5, 10};
    s.cycle_ms = 800;
    s.cycling = false;
    return s;
}

// Frames as "00 D0 00 01 00 02 32".
class Frames : public Engine {
protected:
    void connect(lumisim::SimulatedPort& port)
    {
        // Resets the record and hooks the fail counter before connecting. The simulator's log is
        // cleared afterwards, so sent() lists only the frames that the test's own actions cause.
        ClearLumivex(&L);
        L.OnCommFail = comm_fail;
        g_comm_fails = 0;
        // A failed ASSERT here returns from connect only, and the calling test goes on.
        ASSERT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_OK);
        port.sim().clear_log();
        port_ = &port;
    }
    void TearDown() override
    {
        // Closes the handle left open by the last connect. Tests that connect more than once close
        // each earlier handle themselves.
        if (L.CommHandle) e->sys.comm_close(e, &L.CommHandle);
        Engine::TearDown();
    }
    // Valid only after connect has set port_.
    std::vector<std::string> sent() { return port_->frames(); }

    TLumivex L;
    RecordingHost host;
    lumisim::SimulatedPort* port_ = nullptr;
};

class LEDFrame : public Frames {
protected:
    // A frame as the timer window builds it, for LED channel `led` or, with
    // `aux` set, TTL output `aux`.
    void build(int led, int aux = -1)
    {
        frame.Controller = &L;
        frame.Host = &host;
        if (aux < 0) {
            frame.LED = &L.LEDs[led];
            // FirstTimer points at the record's first timer, which is the address that
            // RefreshDiagram is later expected to receive.
            frame.FirstTimer = L.LEDs[led].Timers;
        } else {
            frame.AuxOut = &L.Aux[aux];
            frame.FirstTimer = L.Aux[aux].Timers;
        }
        frame.UpdateCaption();
        frame.RefreshControls();
    }
    std::vector<int> shown() const
    {
        return {frame.cbEnab1->isChecked(), frame.seOn1->value(), frame.seOff1->value(),
                frame.cbEnab2->isChecked(), frame.seOn2->value(), frame.seOff2->value()};
    }
    TTimerLEDFrame frame;
};

TEST_F(LEDFrame, LayoutAsDesigned)
{
    struct Case {
        const char* name;
        const char* text;
        const char* hint;
    } cases[] = {
        {"lNme", "Unnamed.", "Channel name."},
        {"Label1", "On 1", ""},
        {"seOn1", nullptr, "Timer 1st on time (mSec)."},
        {"Label2", "Off 1", ""},
        {"seOff1", nullptr, "Timer 1st off time (mSec)."},
        {"cbEnab1", "Enabled", "Use timer's 1st on/off pair. "},
        {"Label4", "On 2", ""},
        {"seOn2", nullptr, "Timer 2nd on time (mSec)."},
        {"Label3", "Off 2", ""},
        {"seOff2", nullptr, "Timer 2nd off time (mSec)."},
        {"cbEnab2", "Enabled", "Use timer's 2nd on/off pair. "},
    };
    // Text is nullptr only on the spin-box rows, and neither the label branch nor the check-box
    // branch compares those rows. Spin boxes are checked for their 0 to 9999 range instead.
    for (const Case& c : cases) {
        QWidget* w = frame.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->toolTip().toStdString(), c.hint) << c.name;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(l->text().toStdString(), c.text);
        }
        if (auto* b = qobject_cast<QCheckBox*>(w)) {
            EXPECT_EQ(b->text().toStdString(), c.text);
        }
        if (auto* s = qobject_cast<QSpinBox*>(w)) {
            EXPECT_EQ(s->minimum(), 0);
            EXPECT_EQ(s->maximum(), 9999);
        }
    }
    EXPECT_EQ(frame.size(), QSize(620, 32));
    // A name read from the device is shown literally, never as rich text.
    EXPECT_EQ(frame.lNme->textFormat(), Qt::PlainText);
}

TEST_F(LEDFrame, Captions)
{
    lumisim::State s = device_state();
    // Only the first 8 bytes are copied. The expected caption "White(0)" shows the tab, the space
    // and the control byte dropped. The number in parentheses is 0 for a channel with none set,
    // against 470 for the blue channel.
    std::memcpy(s.channels[1].name, "\tWhite \x01 ", 8);
    s.channels[1].named = true;
    lumisim::SimulatedPort port(s);
    connect(port);
    struct Case {
        int led, aux;
        const char* caption;
    } cases[] = {
        {0, -1, "Blue(470)"},
        {1, -1, "White(0)"},
        {-1, 2, "TTL Out 3"},
        {-1, -1, "Unnamed"},
    };
    // Each frame is fresh, with no controller or host, so only UpdateCaption's use of LED or
    // AuxOut is tested. Output 2 shows as "TTL Out 3", and with neither set the caption is
    // "Unnamed".
    for (const Case& c : cases) {
        TTimerLEDFrame f;
        f.LED = c.led >= 0 ? &L.LEDs[c.led] : nullptr;
        f.AuxOut = c.aux >= 0 ? &L.Aux[c.aux] : nullptr;
        f.UpdateCaption();
        EXPECT_EQ(f.lNme->text().toStdString(), c.caption);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(LEDFrame, ShowsTheRecordsWithoutTraffic)
{
    lumisim::SimulatedPort port(device_state());
    connect(port);
    build(0);
    // Pair 2 is disabled on the device, so it shows zeros and its spin boxes are disabled.
    EXPECT_EQ(shown(), (std::vector<int>{1, 100, 250, 0, 0, 0}));
    EXPECT_FALSE(frame.seOn2->isEnabled());
    EXPECT_TRUE(frame.seOn1->isEnabled());
    // A disabled pair shows 0 whatever its times.
    L.LEDs[0].Timers[1].OnTime = 700;
    frame.RefreshControls();
    EXPECT_EQ(frame.seOn2->value(), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(LEDFrame, EveryChangeWritesOrClearsBothPairsAndReadsThemBack)
{
    struct Case {
        const char* name;
        int led, aux;
        std::function<void(TTimerLEDFrame&)> edit;
        std::vector<std::string> frames;
        std::vector<int> shown;
    } cases[] = {
        {"channel: a new on time",
         0, -1, [](TTimerLEDFrame& f) { f.seOn1->setValue(120); },
         {"00 D0 00 01 14 02 32", "00 E4 00", "00 D4 00", "00 E0 00"},
         {1, 120, 250, 0, 0, 0}},
        {"channel: pair 2 enabled from 0 to 0",
         0, -1, [](TTimerLEDFrame& f) { f.cbEnab2->setChecked(true); },
         {"00 D0 00 01 00 02 32", "00 DC 00 00 00 00 00", "00 D4 00", "00 E0 00"},
         {1, 100, 250, 1, 0, 0}},
        {"channel: pair 1 disabled",
         0, -1, [](TTimerLEDFrame& f) { f.cbEnab1->setChecked(false); },
         {"00 D8 00", "00 E4 00", "00 D4 00", "00 E0 00"},
         {0, 0, 0, 0, 0, 0}},
        {"output: a new off time of pair 2",
         -1, 2, [](TTimerLEDFrame& f) { f.seOff2->setValue(9999); },
         {"00 F0 02", "00 F4 02 00 05 63 63", "00 EC 02", "00 F8 02"},
         {0, 0, 0, 1, 5, 9999}},
    };
    // Each case gets its own port and connect but reuses one frame. LED and AuxOut are cleared
    // first because build sets only one of them, and an earlier case's pointer would otherwise
    // stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumisim::SimulatedPort port(device_state());
        connect(port);
        TTimerLEDFrame& f = frame;
        f.LED = nullptr;
        f.AuxOut = nullptr;
        build(c.led, c.aux);
        host.take();
        host.diagram_timers.clear();
        c.edit(f);
        // Every edit sends four frames. The first two write each pair when it is enabled and clear
        // it when it is not. The last two read them back, and the frame then shows what was read.
        EXPECT_EQ(sent(), c.frames);
        EXPECT_EQ(shown(), c.shown);
        // Exactly one host call follows, naming FirstTimer.
        EXPECT_EQ(host.take(), std::vector<std::string>{"RefreshDiagram"});
        ASSERT_EQ(host.diagram_timers.size(), 1u);
        EXPECT_EQ(host.diagram_timers[0], f.FirstTimer);
        EXPECT_FALSE(f.IsRed());
        EXPECT_EQ(g_comm_fails, 0);
        // Each case's handle is closed before the next connect, because TearDown closes only the
        // last one.
        if (L.CommHandle) e->sys.comm_close(e, &L.CommHandle);
    }
}

TEST_F(LEDFrame, TurnsRedForGoodWhenTheDeviceHoldsOtherTimes)
{
    lumisim::Options limited;
    // The simulated device keeps at most 5000 ms.
    limited.timer_limit_ms = 5000;
    lumisim::SimulatedPort port(device_state(), limited);
    connect(port);
    build(0);
    const QColor face = frame.palette().color(QPalette::Window);
    frame.seOff1->setValue(4000);
    EXPECT_FALSE(frame.IsRed());
    // The device stores 6000 as 5000, so the read-back differs from what was sent. The frame turns
    // red, with its window colour pure red.
    frame.seOff1->setValue(6000);
    EXPECT_TRUE(frame.IsRed());
    EXPECT_EQ(frame.palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_NE(face, QColor(255, 0, 0));
    // What the device holds, in the record and the frame.
    EXPECT_EQ(L.LEDs[0].Timers[0].OffTime, 5000);
    EXPECT_EQ(frame.seOff1->value(), 5000);
    // A later edit that the device keeps does not take the red away.
    frame.seOff1->setValue(200);
    EXPECT_EQ(L.LEDs[0].Timers[0].OffTime, 200);
    EXPECT_TRUE(frame.IsRed());
}

TEST_F(LEDFrame, AFailedReadBackIsNotRed)
{
    lumisim::SimulatedPort port(device_state());
    connect(port);
    build(0);
    // The fault is keyed to the frame starting "00 D4", one of the read-backs in each edit's
    // sequence. With that reply cut short, the frame keeps its normal colour.
    port.sim().add_fault({FaultKind::short_reply, 0x00D4});
    frame.seOn1->setValue(150);
    EXPECT_FALSE(frame.IsRed());
    // The values just sent stay in the record and show.
    EXPECT_EQ(L.LEDs[0].Timers[0].OnTime, 150);
    EXPECT_EQ(frame.seOn1->value(), 150);
}

// ------------------------------------------------------ controller frame ---

class CtrlFrame : public Frames {
protected:
    // As the timer window builds it.
    void build()
    {
        // Updating is held true while the controls are filled from the record. RunAndStop relies
        // on this to set a cycle value without writing it. Ready marks the frame as able to pass
        // changes on, and the host log is emptied last.
        frame.SetLumivex(&L);
        frame.Host = &host;
        frame.Hub = &host;
        frame.Updating = true;
        frame.bName->setText("Lumivex on COM" + QString::number(L.ComPort));
        frame.seCycle->setValue(static_cast<int>(L.CycleTime));
        frame.cbRun->setChecked(host.run_include);
        frame.ShowTriggerMode();
        frame.Ready = true;
        frame.Updating = false;
        host.take();
    }
    TTimerCtrlFrame frame;
};

TEST_F(CtrlFrame, LayoutAsDesigned)
{
    struct Case {
        const char* name;
        const char* text;
        const char* hint;
    } cases[] = {
        {"iMenuBtn", "", "Lumivex timers menu."},
        {"bName", "", "Lumivex controller."},
        {"Label1", "Cycle", ""},
        {"seCycle", nullptr, "Timer cycle length (0 - 9999 mSec)"},
        {"rgContinuous", "Continuous", "Run timer cycle in continuous repeating mode."},
        {"rgTrigger", "External Trigger", "Run timer cycle each time an external trigger pulse is detected."},
        {"cbRun", "Run Include", "Include this timer in the \"Run All\" button command."},
        {"bRun", "Run", "Run this controller's timer mode now."},
        {"bStop", "Stop", "Stop this controller's timer mode now."},
    };
    for (const Case& c : cases) {
        QWidget* w = frame.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->toolTip().toStdString(), c.hint) << c.name;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(b->text().toStdString(), c.text) << c.name;
        }
        // The QLabel cast fails on the spin-box rows, whose text is nullptr, so c.text[0] is read
        // only for labels. An empty text skips the comparison.
        if (auto* l = qobject_cast<QLabel*>(w); l && c.text[0]) {
            EXPECT_EQ(l->text().toStdString(), c.text);
        }
    }
    EXPECT_EQ(frame.seCycle->maximum(), 9999);
    EXPECT_TRUE(frame.rgContinuous->isChecked());
    EXPECT_EQ(frame.bStop->parentWidget(), frame.pAll);
    EXPECT_EQ(frame.bRun->parentWidget(), frame.pNtTrgd);
    // Stop starts hidden, so RunAndStop shows it by hand before clicking it.
    EXPECT_TRUE(frame.bStop->isHidden());
    std::vector<std::string> items;
    // Separators are recorded as "-".
    for (QAction* a : frame.pmCtrl->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Show TTL Outputs", "Run Include", "-", "Hardware Show LED Timing.",
                                               "Hardware Show TTL Timing.", "-"}));
    EXPECT_EQ(frame.Tag, -1);
}

// Under a font wider than the layout's, no control of the row lies under
// the next one and Run stays inside the panel that disables it.
TEST_F(CtrlFrame, AWiderFontPushesTheRowRightWithoutOverlap)
{
    const QFont before = QApplication::font();
    // Each pixel size builds a fresh frame under that application font. Continuous must never
    // start left of x 268, the place it has at the layout's own font.
    for (int pixels : {11, 13, 15}) {
        SCOPED_TRACE(pixels);
        QFont font = before;
        font.setPixelSize(pixels);
        QApplication::setFont(font);
        TTimerCtrlFrame wide;
        const QWidget* row[] = {wide.seCycle, wide.rgContinuous, wide.rgTrigger, wide.cbRun, wide.bRun};
        for (size_t i = 1; i < std::size(row); ++i)
            EXPECT_LE(row[i - 1]->geometry().right(), row[i]->x()) << row[i]->objectName().toStdString();
        EXPECT_LE(wide.bRun->geometry().right(), wide.pNtTrgd->width() - 1);
        EXPECT_GE(wide.rgContinuous->x(), 268) << "never left of its place";
    }
    // Only EXPECT checks run inside the loop, so this restore is always reached and later tests
    // keep the original font.
    QApplication::setFont(before);
}

TEST_F(CtrlFrame, ACycleEditWritesReadsBackStoresAndRescales)
{
    // The device runs by external trigger; the cycle write puts it into
    // continuous cycles, which its read-back reports.
    lumisim::SimulatedPort port(device_state());
    connect(port);
    build();
    ASSERT_FALSE(L.DoCycle);
    ASSERT_TRUE(frame.rgTrigger->isChecked());
    frame.seCycle->setValue(1234);
    // One write and then one read are sent. The host is then told the new length and asked to
    // refresh the cycles, in that order.
    EXPECT_EQ(sent(), (std::vector<std::string>{"01 00 0C 22", "01 04"}));
    EXPECT_EQ(L.CycleTime, 1234u);
    EXPECT_EQ(frame.seCycle->value(), 1234);
    EXPECT_EQ(host.take(), (std::vector<std::string>{"WriteLastCycles 1234", "RefreshCycles"}));
    // The mode the device reported shows, without any traffic.
    EXPECT_TRUE(L.DoCycle);
    EXPECT_TRUE(frame.rgContinuous->isChecked());
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_FALSE(frame.Updating);
}

TEST_F(CtrlFrame, TheTriggerChoiceSendsWhatARunSendsForIt)
{
    lumisim::SimulatedPort port(device_state());
    connect(port);
    // Set before build, so Continuous shows and clicking Trigger is a real change.
    L.DoCycle = true;
    build();
    // Each click sets DoCycle and sends one frame, the same frame that RunAndStop expects first
    // for that mode.
    frame.rgTrigger->click();
    EXPECT_FALSE(L.DoCycle);
    EXPECT_EQ(sent(), std::vector<std::string>{"01 08"});
    port.sim().clear_log();
    frame.rgContinuous->click();
    EXPECT_TRUE(L.DoCycle);
    EXPECT_EQ(sent(), std::vector<std::string>{"01 00 08 00"});
    // Set by the program: no traffic.
    port.sim().clear_log();
    L.DoCycle = false;
    // ShowTriggerMode follows L.DoCycle alone.
    frame.ShowTriggerMode();
    EXPECT_TRUE(frame.rgTrigger->isChecked());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(CtrlFrame, RunAndStop)
{
    struct Case {
        bool do_cycle;
        std::vector<std::string> run;
    } cases[] = {
        {true, {"01 00 08 00", "01 14"}},
        {false, {"01 08", "01 14"}},
    };
    // In either mode, Run first sends the frame for the mode and then one run frame. The simulated
    // device goes to running, and the host is told SetRunning 1 and then ArrangeFrames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.do_cycle);
        lumisim::SimulatedPort port(device_state());
        connect(port);
        L.DoCycle = c.do_cycle;
        build();
        frame.bRun->click();
        EXPECT_EQ(sent(), c.run);
        EXPECT_EQ(port.sim().state().mode, lumisim::Mode::running);
        EXPECT_EQ(host.take(), (std::vector<std::string>{"SetRunning 1", "ArrangeFrames"}));

        // Stop writes the cycle length the frame shows.
        port.sim().clear_log();
        frame.bStop->show();
        // The value is set under Updating, so setting it sends nothing. Stop then sends a stop
        // frame followed by a cycle write of 650, which also lands in L.CycleTime.
        frame.Updating = true;
        frame.seCycle->setValue(650);
        frame.Updating = false;
        frame.bStop->click();
        EXPECT_EQ(sent(), (std::vector<std::string>{"01 18", "01 00 06 32"}));
        EXPECT_EQ(L.CycleTime, 650u);
        EXPECT_EQ(port.sim().state().mode, lumisim::Mode::idle);
        EXPECT_EQ(host.take(), (std::vector<std::string>{"SetRunning 0", "ArrangeFrames"}));
        // Each case's handle is closed before the next connect.
        e->sys.comm_close(e, &L.CommHandle);
    }
}

TEST_F(CtrlFrame, MenuRunIncludeAndName)
{
    lumisim::SimulatedPort port(device_state());
    connect(port);
    build();
    // The menu opens without a loop of its own and shows "UseAux".
    host.use_aux = true;
    // A right press is ignored. A left press shows the menu and returns at once, with miTTL ticked
    // to mirror host.use_aux.
    frame.iMenuBtnMouseDown(Qt::RightButton);
    EXPECT_FALSE(frame.pmCtrl->isVisible());
    frame.iMenuBtnMouseDown(Qt::LeftButton);
    EXPECT_TRUE(frame.pmCtrl->isVisible());
    EXPECT_TRUE(frame.miTTL->isChecked());
    frame.pmCtrl->hide();

    frame.miTTL->trigger();  // unchecks itself
    frame.miShowLED->trigger();
    frame.miShowTTL->trigger();
    frame.miRun->trigger();  // checks itself, nothing else
    frame.bName->click();
    frame.cbRun->click();
    // One host call comes per action, in order. miTTL, now unticked, gives SetShowTTL 0. The two
    // hardware items give ShowLEDTimers and ShowAuxTimers. The name button gives ShowController.
    // The Run Include box, clicked from ticked, gives SetRunInclude 0.
    EXPECT_EQ(host.take(), (std::vector<std::string>{"SetShowTTL 0", "ShowLEDTimers", "ShowAuxTimers",
                                                     "ShowController", "SetRunInclude 0"}));
    EXPECT_TRUE(frame.miRun->isChecked());

    // The program's own change of the box is stored too; refreshing shows
    // the user record and the mode.
    host.run_include = true;
    host.use_aux = false;
    L.DoCycle = false;
    // Re-reads use_aux, run_include and DoCycle. It passes on SetShowTTL 0 and stores
    // SetRunInclude 1 with no port traffic.
    frame.RefreshCtrlFrame();
    EXPECT_TRUE(frame.cbRun->isChecked());
    EXPECT_TRUE(frame.rgTrigger->isChecked());
    EXPECT_EQ(host.take(), (std::vector<std::string>{"SetShowTTL 0", "SetRunInclude 1"}));

    // Before the frame is ready, "Show TTL Outputs" is not passed on.
    frame.Ready = false;
    // While Ready is false, the setting reaches neither the host nor the port.
    frame.ApplyShowTTL(true);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(sent().empty());
}

}  // namespace
