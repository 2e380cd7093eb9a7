// The channel window on the offscreen platform against a simulated light
// source on a pseudo-terminal: what each control sends (by the frames the
// device received), what a status bundle shows, the window's bounds, widths
// and settings, and the five editing dialogs answered by script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QWindow>

#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "fled.h"
#include "gui_support.h"
#include "ini_file.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "main_form_test.h"
#include "trayiconform.h"

// gtest looks up PrintTo through the argument's namespace, so defining it between these macros
// lets a failed QString comparison print the text in quotes, whether or not Qt is built inside a
// namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::platform::IniFile;

// Upper bound in milliseconds for every wait in this file: window exposure, polling counts, tile
// requests and timers. A wait that runs out fails its assertion instead of hanging the run.
constexpr int kWaitMs = 5000;

// Channel 0: "Blue", 470 nm, a band-pass filter 470/20 in the head, 12.3 %,
// on in control mode. Channel 1: unnamed white, no filter, off.
lumisim::State device_state()
{
    // Built fresh on each call, so a test can take a copy, change a field and pass it to connect()
    // without touching the default other tests rely on.
    lumisim::State s;
    // The helper returns a reference to the channel it filled, so the level and switches below
    // land on the same record.
    lumisim::Channel& c0 = lumisim::blue_470_band_pass(s.channels[0]);
    c0.level_tenths = 123;
    c0.on = c0.usb_control = true;
    lumisim::Channel& c1 = s.channels[1];
    // A wavelength present but zero: the tests below show such a channel as "White" and "Wt.",
    // with no colour lookup.
    c1.has_wavelength = true;
    c1.wavelength = 0;
    return s;
}

// One recorded call of the tiling callback that open() hands each window. Tests compare the count
// and the offsets to tell a user move or a panel switch from a move made by tiling.
struct TileCall {
    PLumivex device;
    int32_t channel, dLeft, dTop, height;
};

// Each test gets the main form from MainFormTest, an engine, at most one simulated port and the
// channel windows it opens. The device record L and the tray holders live here, so the windows'
// pointers into them stay valid until TearDown.
class ChannelWindow : public MainFormTest {
protected:
    void SetUp() override
    {
        // NormalWidth is shared by every channel window and the wheel test changes it, so each
        // test starts again from the least width.
        NormalWidth = MinNormalWidth;
        ASSERT_NO_FATAL_FAILURE(start_form());
        engine = form->Engine;
        lumisim::take_errors(engine);
    }
    void TearDown() override
    {
        // The windows hold pointers to L and the engine, so they go first; the port and the form
        // follow once nothing refers to them.
        windows.clear();
        // A handle exists only if connect() ran; tests that never connect skip the close.
        if (L.CommHandle) engine->sys.comm_close(engine, &L.CommHandle);
        port.reset();
        MainFormTest::TearDown();
    }

    void connect(const lumisim::State& state = device_state())
    {
        // The default argument is evaluated on each call, so every plain connect() gets the state
        // of device_state().
        port = std::make_unique<lumisim::SimulatedPort>(state);
        ClearLumivex(&L);
        // An ASSERT inside this helper returns only from connect() itself: the caller goes on, and
        // its later expectations fail on the unconnected record.
        ASSERT_EQ(LumivexConnect(engine, nullptr, port->com(), &L), qn::QN_OK);
        // The connect's own traffic is dropped here, but what open() sends is not: the first test
        // counts the two frames a new window sends.
        port->sim().clear_log();
    }
    TfLEDCtrl& open(int channel)
    {
        // Records every tiling request instead of moving other windows, so a test can count them
        // and read their offsets.
        auto tile = [this](PLumivex d, int32_t c, int32_t l, int32_t t, int32_t h) {
            tiles.push_back({d, c, l, t, h});
        };
        // Parentless, so each channel window is a top-level window; the vector owns it and
        // destroys it on clear() or in TearDown.
        windows.push_back(std::make_unique<TfLEDCtrl>(nullptr, engine, &L, channel, tile, form.get()));
        // The reference stays valid while the vector grows, since only the pointer moves, but not
        // after windows.clear().
        return *windows.back();
    }
    // The channel's entry in the tray menu, as the main window links it.
    void link_tray_item(int channel, QAction& item)
    {
        // Links the record's window holder to the action, so what the window does to its tray
        // entry (text, check) shows on this local QAction.
        tray_items[channel].MenuItem = &item;
        L.LEDs[channel].Window = &tray_items[channel];
    }
    // A copy of what the device received since the last clear_log(), one string of hex bytes per
    // frame.
    std::vector<std::string> frames() const { return port->frames(); }
    // Reads the file anew on each call, so it sees what the window wrote to disk, not what the
    // form keeps in memory.
    IniFile file() const { return IniFile(home.ini().string()); }
    // The key under which the window stores its settings: the device's serial text and the channel
    // index, e.g. channel 1 gives "Lumivex:" + serial + ":1".
    std::string section(int channel) const { return std::string("Lumivex:") + L.SerialText + ":" + std::to_string(channel); }

    qn::p_qn engine = nullptr;
    std::unique_ptr<lumisim::SimulatedPort> port;
    TLumivex L;
    // One holder per channel, indexed like L.LEDs; only link_tray_item() connects one to a record.
    TLEDUser tray_items[kChannels];
    std::vector<TileCall> tiles;
    std::vector<std::unique_ptr<TfLEDCtrl>> windows;
};

// ---------------------------------------------------------------- creation

TEST_F(ChannelWindow, CreationSwitchesTheChannelOnInControlModeAndTheRefreshSendsNothing)
{
    // Off and out of control mode, so creating the window has to switch both on and the frames
    // show the order: control first, then the LED.
    lumisim::State s = device_state();
    s.channels[0].on = s.channels[0].usb_control = false;
    connect(s);
    TfLEDCtrl& w = open(0);
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 54 00", "00 48 00"}));
    EXPECT_EQ(L.LEDs[0].ControlMode, 1);
    EXPECT_EQ(L.LEDs[0].LEDOn, 1);
    EXPECT_TRUE(w.Built);
    EXPECT_FALSE(w.Updating);
    EXPECT_FALSE(w.isVisible());

    // After creation nothing is left to send: a refresh only reads the record, so no frame may
    // reach the device.
    port->sim().clear_log();
    w.RefreshAll();
    w.RefreshStatus();
    QApplication::processEvents();
    EXPECT_TRUE(frames().empty());
}

TEST_F(ChannelWindow, TheFirstRefreshShowsTheRecord)
{
    connect();
    TfLEDCtrl& w = open(0);
    EXPECT_EQ(w.windowTitle(), "470");
    EXPECT_EQ(w.lWave->text(), "470nm");
    // The name shows with one blank before it and the blanks the device pads it with.
    EXPECT_EQ(w.lName->text(), " Blue    ");
    EXPECT_EQ(w.lFiltCntr->text(), "470nm ");
    EXPECT_EQ(w.lFiltTyp->text(), "Bandpass");
    EXPECT_EQ(w.lFiltBW->text(), "(20nm).");
    EXPECT_EQ(w.lFilt->toolTip(), "Stored in memory in LED head.");
    EXPECT_EQ(w.pSlider->toolTip(), QString("COM%1 LED 1").arg(port->com()));
    // The colour is derived from the 470 nm wavelength and stored both in the record and in the
    // window's Colour.
    EXPECT_EQ((std::vector<int>{L.LEDs[0].Red, L.LEDs[0].Green, L.LEDs[0].Blue}), (std::vector<int>{0, 179, 255}));
    EXPECT_EQ(w.Colour, RGBToColour(0, 179, 255));
    EXPECT_EQ(w.Slider.Name, "Blue    ");
    EXPECT_TRUE(w.Slider.Enabled);
    EXPECT_TRUE(w.cbVUSB->isChecked());
    EXPECT_TRUE(w.cbUSBOn->isChecked());
    EXPECT_TRUE(w.miCntrl->isChecked());
    EXPECT_TRUE(w.miON->isChecked());
    EXPECT_DOUBLE_EQ(w.fseSet->value(), 12.3);
    EXPECT_FALSE(w.rgHighGain->isVisibleTo(&w));
    // The window opens at the shared NormalWidth, which SetUp reset to the least width.
    EXPECT_EQ(w.width(), MinNormalWidth);
    EXPECT_FALSE(w.IsAdvanced());
    EXPECT_EQ(w.Section, section(0));
}

TEST_F(ChannelWindow, LayoutAsDesigned)
{
    connect();
    TfLEDCtrl& w = open(1);
    struct Item {
        const char* name;
        const char* caption;
    };
    // Channel 1 has no name, so it shows a default built from its 1-based number.
    const Item labels[] = {{"lWave", "White"}, {"lName", " Channel2"}, {"lFilt", "Filter: "}, {"Label8", "%"}};
    for (const Item& i : labels) {
        auto* l = w.findChild<QLabel*>(i.name);
        ASSERT_NE(l, nullptr) << i.name;
        EXPECT_EQ(l->text().toStdString(), i.caption) << i.name;
        // Plain text, so whatever the device sends as a name is never read as markup.
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << i.name;
    }
    std::vector<std::string> menu;
    // Separators are recorded as "-" so the menu's order can be compared as one list.
    for (QAction* a : w.pmMain->actions()) menu.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(menu, (std::vector<std::string>{"Brightness Control", "LED On Request", "Advanced", "Timers...",
                                              "Controller...", "Calibrate", "-", "Hide Channel"}));
    EXPECT_EQ(w.Button1->text(), "< Advanced");
    EXPECT_EQ(w.rgScale->title(), "Intensity");
    EXPECT_EQ(w.rgBoost->title(), "Drive Current");
    EXPECT_EQ(w.rgHighGain->title(), "Feedback");
    EXPECT_EQ(w.windowTitle(), "Wt.");
    // Both the height and the least height are fixed at the designed value.
    EXPECT_EQ(w.height(), 347);
    EXPECT_EQ(w.minimumHeight(), 347);
    // The panel's right edge: 28 + 115 as designed, wider where the running
    // font needs it (caption_fit_test).
    EXPECT_GE(w.pAdv->width(), 115);
    // The advanced width is not stored on its own here: it is the narrow width plus the panel.
    EXPECT_EQ(AdvancedWidth, MinNormalWidth + w.pAdv->width());
}

// ---------------------------------------------------------------- controls

TEST_F(ChannelWindow, TheSpinEditSendsOnlyAChangeOfMoreThanAFiftiethOfAPercent)
{
    connect();
    TfLEDCtrl& w = open(0);
    port->sim().clear_log();
    // The record is set by hand before each setValue. The first step expects no frame and the
    // record left at 50.05; the second expects one frame and the record taking the spin's 50.1.
    L.LEDs[0].USBPercent = 50.05;
    w.fseSet->setValue(50.0);
    EXPECT_TRUE(frames().empty());
    EXPECT_DOUBLE_EQ(L.LEDs[0].USBPercent, 50.05);
    L.LEDs[0].USBPercent = 50.16;
    w.fseSet->setValue(50.1);
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 6C 00 32 01"}));
    EXPECT_DOUBLE_EQ(L.LEDs[0].USBPercent, 50.1);
}

// The controller window's polling, as it will run beside the window.
class Polling {
public:
    // Reads a status bundle every 25 ms and refreshes the window after each read that succeeds,
    // counting them, so a test can wait for a given number of refreshes.
    Polling(TLumivex& L, TfLEDCtrl& w)
    {
        timer_.setInterval(25);
        // L and w are captured by reference, so a Polling must not outlive the record or the
        // window; it is a local of the test that uses it.
        QObject::connect(&timer_, &QTimer::timeout, [&L, &w, this] {
            if (ReadStatusBundle(&L)) {
                w.RefreshStatus();
                ++polls;
            }
        });
        // The QTimer member stops when the Polling object is destroyed at the end of the test.
        timer_.start();
    }
    int polls = 0;

private:
    QTimer timer_;
};

TEST_F(ChannelWindow, TypingALevelWhileThePollingRunsKeepsTheTextAndSendsTheLevel)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    w.SetAdvanced(true, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Polling polling(L, w);
    // Focus and a full selection, so the first key replaces the spin's current text instead of
    // adding to it.
    w.fseSet->setFocus();
    w.fseSet->selectAll();
    for (char c : std::string("45.3")) {
        const int before = polling.polls;
        QTest::keyClick(w.fseSet, c);
        // Two polls after each key make sure a status refresh lands between keystrokes; the test
        // then checks that those refreshes did not overwrite the half-typed text.
        ASSERT_TRUE(QTest::qWaitFor([&] { return polling.polls >= before + 2; }, kWaitMs));
    }
    const int before = polling.polls;
    ASSERT_TRUE(QTest::qWaitFor([&] { return polling.polls >= before + 3; }, kWaitMs));
    EXPECT_EQ(w.fseSet->text(), "45.3");
    std::vector<std::string> writes;
    // The polling's reads are in the log too, so only level writes, the frames beginning "00 6C",
    // are kept; rfind at position 0 is a prefix test.
    for (const std::string& f : frames())
        if (f.rfind("00 6C", 0) == 0) writes.push_back(f);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "00 6C 00 2D 03");
    // 453 tenths on the device is the typed 45.3 %.
    EXPECT_EQ(port->sim().state().channels[0].level_tenths, 453);
}

// A press on the thumb, then a move above the track with the button held.
void drag_above_the_track(TfLEDCtrl& w)
{
    w.pSlider->repaint();  // lays out the thumb
    // The centre of the thumb as the slider last laid it out, which is why the repaint comes
    // first.
    const QPoint thumb((w.Slider.ThumbRect.Left + w.Slider.ThumbRect.Right) / 2,
                       (w.Slider.ThumbRect.Top + w.Slider.ThumbRect.Bottom) / 2);
    // Events are sent straight to the slider with the matching global position, bypassing the
    // window system, so press, move and release arrive in exactly this order.
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, w.pSlider->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(w.pSlider, &e);
    };
    // A move to the thumb before the press, so the press lands where the pointer already is.
    send(QEvent::MouseMove, thumb, Qt::NoButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, thumb, Qt::LeftButton, Qt::LeftButton);
    // y = 1 is above the track, so the drag pulls the level past the top of the scale.
    send(QEvent::MouseMove, QPoint(thumb.x(), 1), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPoint(thumb.x(), 1), Qt::LeftButton, Qt::NoButton);
}

TEST_F(ChannelWindow, ADragAboveTheTrackSendsAFullLevel)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    port->sim().clear_log();
    drag_above_the_track(w);
    // A single frame for the whole drag, and the record takes the full 100 %.
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 6C 00 64 00"}));
    EXPECT_DOUBLE_EQ(L.LEDs[0].USBPercent, 100.0);
}

TEST_F(ChannelWindow, EachControlSendsItsCommand)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> sent;
    };
    // A press and a release at (5, 5) inside the panel, without a double-click interval between
    // cases.
    auto click_at = [&](QWidget* panel, Qt::MouseButton button) {
        QTest::mousePress(panel, button, Qt::NoModifier, QPoint(5, 5));
        QTest::mouseRelease(panel, button, Qt::NoModifier, QPoint(5, 5));
    };
    // The cases run in order and each starts from the state the one before left: the first two
    // toggle control off and on, and the indicator cases undo what the boxes did.
    const Case cases[] = {
        {"menu: control off", [&] { w.miCntrl->trigger(); }, {"00 58 00"}},
        {"menu: control on", [&] { w.miCntrl->trigger(); }, {"00 54 00"}},
        {"menu: LED off", [&] { w.miON->trigger(); }, {"00 4C 00"}},
        {"box: LED on", [&] { w.cbUSBOn->click(); }, {"00 48 00"}},
        {"box: control off", [&] { w.cbVUSB->click(); }, {"00 58 00"}},
        {"indicator right: control on", [&] { click_at(w.pLEDOn, Qt::RightButton); }, {"00 54 00"}},
        {"indicator left: LED off", [&] { click_at(w.pLEDOn, Qt::LeftButton); }, {"00 4C 00"}},
        {"indicator middle: nothing", [&] { click_at(w.pLEDOn, Qt::MiddleButton); }, {}},
        {"calibrate", [&] { w.miCal->trigger(); }, {"00 9C 00"}},
        {"tenth range", [&] { w.rgScaleButtons->button(1)->click(); }, {"00 8C 00"}},
        {"full range", [&] { w.rgScaleButtons->button(0)->click(); }, {"00 90 00"}},
        {"boost", [&] { w.rgBoostButtons->button(1)->click(); }, {"00 A0 00"}},
        {"normal", [&] { w.rgBoostButtons->button(0)->click(); }, {"00 A4 00"}},
        {"feedback tenth", [&] { w.rgHighGainButtons->button(1)->click(); }, {"00 60 00"}},
        {"feedback full", [&] { w.rgHighGainButtons->button(0)->click(); }, {"00 64 00"}},
        {"slider track click above the thumb", [&] {
             // Lays out the track so TrackLeft and TrackTop are current, then presses two pixels
             // inside its top-left corner, above the thumb at 12.3 %.
             w.pSlider->repaint();
             const QPoint above(w.Slider.TrackLeft + 2, w.Slider.TrackTop + 2);
             QTest::mouseMove(w.pSlider, above);
             QTest::mousePress(w.pSlider, Qt::LeftButton, Qt::NoModifier, above);
             QTest::mouseRelease(w.pSlider, Qt::LeftButton, Qt::NoModifier, above);
         }, {"00 6C 00 0C 04"}},
    };
    // The log is cleared before each case, so each one is judged only by the frames its own action
    // sent; an empty list means nothing may be sent.
    for (const Case& c : cases) {
        port->sim().clear_log();
        c.act();
        EXPECT_EQ(frames(), c.sent) << c.what;
    }
    // After the whole sequence control ends on and the LED off, and the menu and the boxes agree.
    EXPECT_TRUE(w.miCntrl->isChecked());
    EXPECT_TRUE(w.cbVUSB->isChecked());
    EXPECT_FALSE(w.miON->isChecked());
    EXPECT_FALSE(w.cbUSBOn->isChecked());
}

// Clicks as the window system delivers them: a right click on the slider
// opens or closes the advanced panel (stored, and the tiling told), and each
// press of a double click acts as a click would.
TEST_F(ChannelWindow, ARightClickOnTheSliderSwitchesTheAdvancedPanelAndEachPressOfADoubleClickActs)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.pSlider->repaint();  // lays out the track
    // Two pixels inside the track's top-left corner, above the thumb, as in the track click of the
    // test before.
    const QPoint track(w.Slider.TrackLeft + 2, w.Slider.TrackTop + 2);
    const QPoint led(5, 5);
    struct Case {
        const char* what;
        QWidget* panel;
        QPoint at;
        Qt::MouseButton button;
        bool twice;
        std::vector<std::string> sent;
        int switches;  // of the advanced panel, from closed
    };
    const Case cases[] = {
        {"slider right click", w.pSlider, track, Qt::RightButton, false, {}, 1},
        {"slider right double click", w.pSlider, track, Qt::RightButton, true, {}, 2},
        // The level as last read both times: no refresh between the presses.
        {"track double click", w.pSlider, track, Qt::LeftButton, true, {"00 6C 00 0C 04", "00 6C 00 0C 04"}, 0},
        {"indicator double click", w.pLEDOn, led, Qt::LeftButton, true, {"00 4C 00", "00 48 00"}, 0},
        {"indicator right double click", w.pLEDOn, led, Qt::RightButton, true, {"00 58 00", "00 54 00"}, 0},
    };
    // QTest's window overloads go through the platform window, as the window system delivers them,
    // so the right click and the double-click events reach the window the real way.
    QWindow* window = w.windowHandle();
    ASSERT_NE(window, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts closed, with an empty log and no tile requests, so its counts are its
        // own.
        w.SetAdvanced(false, false);
        port->sim().clear_log();
        tiles.clear();
        // The QTest calls below take window coordinates, so the panel's point is mapped to the
        // window first.
        const QPoint at = c.panel->mapTo(&w, c.at);
        // From elsewhere: a move to where the mouse was comes to no one.
        QTest::mouseMove(window, QPoint(0, 0));
        QTest::mouseMove(window, at);
        if (c.twice) QTest::mouseDClick(window, c.button, {}, at);
        else QTest::mouseClick(window, c.button, {}, at);
        EXPECT_EQ(frames(), c.sent);
        // An odd number of switches leaves the panel open: the right double click switches twice,
        // closed to open to closed.
        const bool open = c.switches % 2 == 1;
        EXPECT_EQ(w.IsAdvanced(), open);
        EXPECT_EQ(w.pAdv->isVisible(), open);
        EXPECT_EQ(w.miAdv->isChecked(), open);
        // The default is the opposite of the expected value, so a missing key cannot pass.
        EXPECT_EQ(file().ReadBool(section(0), "Advanced", !open), open);
        EXPECT_EQ(tiles.size(), static_cast<size_t>(c.switches));
        for (const TileCall& t : tiles) {
            EXPECT_EQ(t.device, &L);
            EXPECT_EQ(t.channel, 0);
            EXPECT_EQ(t.dLeft, 0);
            EXPECT_EQ(t.dTop, 0);
            // A panel switch asks for tiling with no offset and the window's own height.
            EXPECT_EQ(t.height, w.height());
        }
    }
}

TEST_F(ChannelWindow, AfterACommunicationFailureNothingSends)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // From here on no control may reach the device, and the checks below expect every switch to
    // keep the state the window showed before.
    w.SetCommFailed();
    port->sim().clear_log();
    w.miON->trigger();
    w.miCntrl->trigger();
    w.cbVUSB->click();
    w.cbUSBOn->click();
    w.fseSet->setValue(77.0);
    drag_above_the_track(w);
    w.miCal->trigger();
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(w.miON->isChecked());
    EXPECT_TRUE(w.miCntrl->isChecked());
    EXPECT_TRUE(w.cbVUSB->isChecked());
    EXPECT_TRUE(w.cbUSBOn->isChecked());
    // 12.3 is the level device_state() put on the device: the spin and the drag left the record
    // alone.
    EXPECT_DOUBLE_EQ(L.LEDs[0].USBPercent, 12.3);

    // The port is gone: the radio groups take no click either.
    w.rgScaleButtons->button(1)->click();
    w.rgBoostButtons->button(1)->click();
    w.rgHighGainButtons->button(1)->click();
    EXPECT_TRUE(frames().empty());
    // The background panel is disabled, which is what keeps the radio groups from acting.
    EXPECT_FALSE(w.pBackground->isEnabled());

    // Nor does a refresh change anything any more.
    port->sim().with_device([](lumisim::Device& d) { d.state().channels[0].locked = true; });
    ASSERT_TRUE(ReadStatusBundle(&L));
    w.RefreshStatus();
    EXPECT_FALSE(w.pMenu->autoFillBackground());
}

// After a failure the narrow window, the strip alone, shows that its light
// source is not connected as clearly as the advanced panel greys its text:
// the slider's bar and the indicator lose their colour, the indicator goes
// dark and the slider's thumb goes.
TEST_F(ChannelWindow, AfterACommunicationFailureTheStripIsGreyedToo)
{
    lumisim::State s = device_state();
    // At 80 % most of the slider's bar is drawn in the channel's colour, so the counts before the
    // failure are well above the thresholds.
    s.channels[0].level_tenths = 800;
    connect(s);
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_FALSE(w.IsAdvanced());
    ASSERT_TRUE(w.Slider.Enabled);
    // Pixels of a colour rather than a grey.
    auto coloured = [](QWidget* panel) {
        const QImage image = panel->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                n += std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 40;
            }
        return n;
    };
    // The thumb's grip lines across the row of the written level, where the
    // track alone is of one colour.
    auto thumb_drawn = [&] {
        // Samples the eight pixels from the track's left edge on the row of the written level; the
        // track alone gives one colour there, the thumb's grip lines at least three.
        const QImage image = w.pSlider->grab().toImage();
        std::set<QRgb> colours;
        for (int x = w.Slider.TrackLeft; x < w.Slider.TrackLeft + 8; ++x)
            colours.insert(image.pixel(x, w.Slider.WriteY));
        return colours.size() >= 3;
    };
    EXPECT_GT(coloured(w.pSlider), 100);
    EXPECT_GT(coloured(w.pLEDOn), 50);
    EXPECT_TRUE(thumb_drawn());

    // The same three checks after the failure: no coloured pixel left in the slider or the
    // indicator, and the thumb gone.
    w.SetCommFailed();
    EXPECT_EQ(coloured(w.pSlider), 0) << "the slider keeps its colours";
    EXPECT_EQ(coloured(w.pLEDOn), 0) << "the indicator keeps its colours";
    EXPECT_FALSE(thumb_drawn()) << "the thumb is still drawn";
    // The advanced panel, opened, is greyed as it always was.
    w.SetAdvanced(true, false);
    EXPECT_FALSE(w.lWave->isEnabled());
}

TEST_F(ChannelWindow, AStatusBundleSetsStripIndicatorAndSwitchesWithoutTraffic)
{
    connect();
    TfLEDCtrl& w = open(0);
    // Lit from the first refresh, since the channel is on and ready.
    EXPECT_TRUE(w.Indicator.Lit);
    EXPECT_FALSE(w.pMenu->autoFillBackground());
    // The device's state is changed directly, so no frame is involved and the window learns of it
    // only through the next status bundle.
    port->sim().with_device([](lumisim::Device& d) {
        lumisim::Channel& c = d.state().channels[0];
        c.locked = true;
        c.ready = false;
        c.boost = true;
        c.scale = true;
    });
    ASSERT_TRUE(ReadStatusBundle(&L));
    // Cleared after the read, so the frames checked below are only what RefreshStatus might send.
    port->sim().clear_log();
    w.RefreshStatus();
    QApplication::processEvents();
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(w.pMenu->autoFillBackground());
    // A locked channel paints the menu strip red.
    EXPECT_EQ(w.pMenu->palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_FALSE(w.Indicator.Lit);
    // The boost and scale flags select the second button of each group; the feedback group stays
    // on its first.
    EXPECT_EQ(w.rgBoostButtons->checkedId(), 1);
    EXPECT_EQ(w.rgScaleButtons->checkedId(), 1);
    EXPECT_EQ(w.rgHighGainButtons->checkedId(), 0);
    EXPECT_FALSE(w.Updating);

    port->sim().with_device([](lumisim::Device& d) {
        d.state().channels[0].locked = false;
        d.state().channels[0].ready = true;
        // With USB control off on the device, the slider is disabled and both the box and the menu
        // item go unchecked.
        d.state().channels[0].usb_control = false;
    });
    ASSERT_TRUE(ReadStatusBundle(&L));
    port->sim().clear_log();
    w.RefreshStatus();
    EXPECT_TRUE(frames().empty());
    EXPECT_FALSE(w.pMenu->autoFillBackground());
    EXPECT_TRUE(w.Indicator.Lit);
    EXPECT_FALSE(w.Slider.Enabled);
    EXPECT_FALSE(w.cbVUSB->isChecked());
    EXPECT_FALSE(w.miCntrl->isChecked());
}

TEST_F(ChannelWindow, ThePercentSignShowsTheRawLevelForASecond)
{
    lumisim::State s = device_state();
    // A raw value the window has no other way to show, so the label's text can only have come from
    // the read.
    s.channels[0].bits = 0xBEEF;
    connect(s);
    TfLEDCtrl& w = open(0);
    port->sim().clear_log();
    // A double click on "%" sends one read request and shows the raw value in hexadecimal.
    QTest::mouseDClick(w.Label8, Qt::LeftButton);
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 78 00"}));
    EXPECT_EQ(w.Label8->text(), "0xBEEF");
    // The label goes back to "%" on its own, well within the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Label8->text() == "%"; }, kWaitMs));
}

// ---------------------------------------------------------------- geometry

void wheel(TfLEDCtrl& w, int delta)
{
    // A point inside the slider, and an angle delta of 120, which Qt counts as one notch of the
    // wheel; the event is sent straight to the slider.
    const QPointF at(5, 50);
    QWheelEvent e(at, w.pSlider->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w.pSlider, &e);
}

TEST_F(ChannelWindow, TheWheelChangesBothWidthsInItsOwnSection)
{
    connect();
    TfLEDCtrl& a = open(0);
    TfLEDCtrl& b = open(1);
    // Taken before any wheel step so later values can be compared as offsets from it.
    const int advanced = MinNormalWidth + a.pAdv->width();
    // A step down at the least width changes nothing: both widths stay and nothing is stored.
    wheel(a, -120);
    EXPECT_EQ(NormalWidth, 28);
    EXPECT_EQ(AdvancedWidth, advanced);
    // Passes whether the section is missing or only the key is.
    EXPECT_FALSE(file().SectionExists(section(0)) && file().ReadInteger(section(0), "NormalWidth", -1) != -1);

    // One notch up: the narrow width goes from 28 to 29 and the advanced width follows by the same
    // pixel, both stored under channel 0's section.
    wheel(a, 120);
    EXPECT_EQ(a.width(), 29);
    EXPECT_EQ(NormalWidth, 29);
    EXPECT_EQ(AdvancedWidth, advanced + 1);
    EXPECT_EQ(file().ReadInteger(section(0), "NormalWidth", -1), 29);
    EXPECT_EQ(file().ReadInteger(section(0), "AdvancedWidth", -1), advanced + 1);
    EXPECT_EQ(file().ReadInteger(section(1), "NormalWidth", -1), -1);
    // The other window keeps its own width until its own wheel event.
    EXPECT_EQ(b.width(), 28);

    // The other closed window keeps its panel closed: it is not "advanced"
    // because its width differs from the shared one.
    wheel(b, 120);
    EXPECT_FALSE(b.IsAdvanced());
    EXPECT_FALSE(b.pAdv->isVisibleTo(&b));
    EXPECT_EQ(b.width(), 30);
    EXPECT_EQ(NormalWidth, 30);
    EXPECT_FALSE(file().ReadBool(section(1), "Advanced", true));

    // Open, the wheel keeps the panel open and widens it.
    b.SetAdvanced(true, false);
    wheel(b, -120);
    EXPECT_TRUE(b.IsAdvanced());
    EXPECT_EQ(b.width(), advanced + 1);
    EXPECT_EQ(NormalWidth, 29);
    // Neither a wheel step nor SetAdvanced with a false second argument asks for tiling.
    EXPECT_TRUE(tiles.empty());
}

TEST_F(ChannelWindow, StoredWidthsOutOfRangeReadAsTheDefault)
{
    connect();
    struct Case {
        const char* normal;
        const char* advanced;
        int expected_normal, expected_advanced;  // -1: the panel's right edge
    };
    // "27", one below the least width, falls back to the defaults, as does "32768" and the
    // non-number "x"; 32767 and 28 are kept as written.
    const Case cases[] = {
        {"40", "200", 40, 200}, {"27", "27", 28, -1}, {"32768", "x", 28, -1}, {"32767", "28", 32767, 28},
    };
    for (const Case& c : cases) {
        // Each window writes the shared width, so it is reset before each case.
        NormalWidth = MinNormalWidth;
        form->Ini->WriteString(section(0), "NormalWidth", c.normal);
        form->Ini->WriteString(section(0), "AdvancedWidth", c.advanced);
        // A stored gamma that is not a number reads as 1.0.
        form->Ini->WriteString(section(0), "Gamma", "nan");
        TfLEDCtrl& w = open(0);
        EXPECT_EQ(NormalWidth, c.expected_normal) << c.normal;
        EXPECT_EQ(AdvancedWidth, c.expected_advanced == -1 ? MinNormalWidth + w.pAdv->width() : c.expected_advanced)
            << c.advanced;
        EXPECT_EQ(w.Gamma, 1.0);
        // The next case opens a new window, which reads the section afresh.
        windows.clear();
    }
}

TEST_F(ChannelWindow, AUserMoveAsksForTilingOnceAndIsStored)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Lets the moves of the show settle before the tile list is cleared, so only the user move
    // below is counted.
    QApplication::processEvents();
    tiles.clear();
    const QPoint to = w.pos() + QPoint(40, 30);
    w.move(to);
    // A move arrives as an event, so the request comes later; events_handled then makes sure no
    // second request follows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tiles.empty(); }, kWaitMs));
    ASSERT_TRUE(events_handled(kWaitMs));
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].device, &L);
    EXPECT_EQ(tiles[0].channel, 0);
    // The offsets are the move itself: 40 across, 30 down.
    EXPECT_EQ(tiles[0].dLeft, 40);
    EXPECT_EQ(tiles[0].dTop, 30);
    EXPECT_EQ(tiles[0].height, w.height());
    EXPECT_EQ(file().ReadInteger(section(0), "Left", -1), to.x());
    EXPECT_EQ(file().ReadInteger(section(0), "Top", -1), to.y());
    EXPECT_EQ(file().ReadInteger(section(0), "Height", -1), w.height());

    // Another window's tiling moves it without a request of its own.
    tiles.clear();
    // A request for channel 1 moves this window to the given place and height; the width stays the
    // window's own.
    w.TileTo(&L, 1, 300, 200, 500, 400);
    ASSERT_TRUE(events_handled(kWaitMs));
    EXPECT_TRUE(tiles.empty());
    EXPECT_EQ(w.pos(), QPoint(300, 200));
    EXPECT_EQ(w.height(), 400);
    EXPECT_EQ(w.width(), MinNormalWidth);
    // Its own request leaves it where the user put it.
    w.TileTo(&L, 0, 10, 10, 28, 400);
    EXPECT_EQ(w.pos(), QPoint(300, 200));

    // Minimising is no hide of the program's.
    const std::string before = read_file(home.ini());
    QAction item("LED 1");
    item.setCheckable(true);
    item.setChecked(true);
    link_tray_item(0, item);
    w.showMinimized();
    ASSERT_TRUE(events_handled(kWaitMs));
    EXPECT_EQ(read_file(home.ini()), before);
    EXPECT_TRUE(item.isChecked());
}

TEST_F(ChannelWindow, ShowHideAndCloseFollowTheTrayEntryAndTheHideItem)
{
    connect();
    QAction item("LED 1");
    item.setCheckable(true);
    link_tray_item(0, item);
    TfLEDCtrl& w = open(0);
    // The tray entry takes the 1-based channel number and the padded name as soon as the window
    // opens.
    EXPECT_EQ(item.text(), "LED1: Blue    ");
    w.SetShown(true);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(item.isChecked());

    // Closing the window hides it, unchecks its tray entry and stores it as not visible.
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(item.isChecked());
    EXPECT_FALSE(file().ReadBool(section(0), "Visible", true));

    // "Hide Channel" hides; shown again, its next click hides again.
    w.SetShown(true);
    w.miHide->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.Shown);
    // Shown again, "Hide Channel" is unchecked, so its next trigger hides again rather than doing
    // nothing.
    w.SetShown(true);
    EXPECT_FALSE(w.miHide->isChecked());
    w.miHide->trigger();
    EXPECT_FALSE(w.isVisible());

    // Suppression hides, and shows again only a window the user wants.
    w.SetShown(true);
    w.SetSuppressed(true);
    EXPECT_FALSE(w.isVisible());
    w.SetShown(true);
    EXPECT_FALSE(w.isVisible());
    w.SetSuppressed(false);
    EXPECT_TRUE(w.isVisible());
    w.SetSuppressed(true);
    w.SetShown(false);
    w.SetSuppressed(false);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(ChannelWindow, TheShowRestoresStoredBoundsAndView)
{
    connect();
    // Bounds and view written before the window opens, so the window reads them at creation and
    // applies them at the show.
    form->Ini->WriteInteger(section(0), "Left", 120);
    form->Ini->WriteInteger(section(0), "Top", 80);
    form->Ini->WriteInteger(section(0), "Height", 400);
    form->Ini->WriteBool(section(0), "Advanced", true);
    TfLEDCtrl& w = open(0);
    EXPECT_TRUE(w.IsAdvanced());
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.pos(), QPoint(120, 80));
    EXPECT_EQ(w.height(), 400);
    EXPECT_EQ(w.width(), MinNormalWidth + w.pAdv->width());
    EXPECT_TRUE(w.miAdv->isChecked());
    // Restoring the stored place is no user move, so no tiling is requested.
    ASSERT_TRUE(events_handled(kWaitMs));
    EXPECT_TRUE(tiles.empty());

    // Closing the panel from its button stores it closed and asks for tiling once, with no offset
    // and the restored height.
    w.Button1->click();
    EXPECT_FALSE(w.IsAdvanced());
    EXPECT_EQ(w.width(), 28);
    EXPECT_FALSE(file().ReadBool(section(0), "Advanced", true));
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].dLeft, 0);
    EXPECT_EQ(tiles[0].dTop, 0);
    EXPECT_EQ(tiles[0].height, 400);
}

TEST_F(ChannelWindow, StoredBoundsOutsideTheScreenAreBroughtInsideAndStored)
{
    connect();
    // The largest left, nearly the smallest top and a height far past any screen, so every side
    // needs correcting.
    form->Ini->WriteInteger(section(0), "Left", 2147483647);
    form->Ini->WriteInteger(section(0), "Top", -2147483647);
    form->Ini->WriteInteger(section(0), "Height", 40000);
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The whole frame, decorations included, lies in the available area, against its right and top
    // edges, and the corrected bounds are stored back.
    EXPECT_TRUE(area.contains(w.frameGeometry())) << w.frameGeometry().x() << "," << w.frameGeometry().y() << " "
                                                  << w.frameGeometry().width() << "x" << w.frameGeometry().height();
    EXPECT_EQ(w.frameGeometry().right(), area.right());
    EXPECT_EQ(w.frameGeometry().top(), area.top());
    EXPECT_EQ(file().ReadInteger(section(0), "Left", -1), w.x());
    EXPECT_EQ(file().ReadInteger(section(0), "Top", -1), w.y());
    EXPECT_EQ(file().ReadInteger(section(0), "Height", -1), w.height());
}

TEST_F(ChannelWindow, AutoAdvancedOpensOnlyAVisibleWindowUnderTheCursor)
{
    connect();
    form->AutoAdvanced = true;
    TfLEDCtrl& shown = open(0);
    TfLEDCtrl& hidden = open(1);
    shown.SetShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
    // The hidden window sits under (110, 150) and the shown one does not, so the first cursor
    // position lies over a window that is not visible.
    shown.move(500, 100);
    hidden.move(100, 100);
    QApplication::processEvents();
    tiles.clear();
    const std::string before = read_file(home.ini());

    auto mouse_move = [&] {
        // The event carries the cursor's position as its global point and goes to the shown
        // window, so whatever opens the panel works from the cursor, not from where the event was
        // sent.
        QMouseEvent e(QEvent::MouseMove, QPointF(1, 1), QCursor::pos(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(shown.windowHandle(), &e);
    };
    // Checks the offscreen platform really moved the cursor; the checks below depend on it.
    QCursor::setPos(110, 150);
    ASSERT_EQ(QCursor::pos(), QPoint(110, 150));
    mouse_move();
    EXPECT_FALSE(hidden.IsAdvanced());
    EXPECT_FALSE(shown.IsAdvanced());
    EXPECT_TRUE(tiles.empty());
    // Nothing was opened, so nothing was stored either.
    EXPECT_EQ(read_file(home.ini()), before);

    // Now over the shown window, which opens its panel and asks for tiling for channel 0.
    QCursor::setPos(505, 150);
    mouse_move();
    EXPECT_TRUE(shown.IsAdvanced());
    EXPECT_FALSE(hidden.IsAdvanced());
    ASSERT_FALSE(tiles.empty());
    EXPECT_EQ(tiles.back().channel, 0);

    // Away from both windows, the panel closes by itself after a time, and the timer that closes
    // it is no longer running afterwards.
    QCursor::setPos(900, 600);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.IsAdvanced(); }, kWaitMs));
    EXPECT_FALSE(shown.AutoAdvanedOff->isActive());
}

// ----------------------------------------------------------------- dialogs

TEST(DialogNumbers, OnlyAWholeDecimalInRangeIsANumber)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // The bounds 0 and 999 are inclusive; blanks around the digits, a leading "+" and "-0" are
    // accepted, while hex, exponents, fractions, inner blanks and numbers too big for 32 bits are
    // rejected. 4294967296 is 2^32, which truncated to 32 bits would read as 0.
    const Case cases[] = {
        {"0", true, 0},        {"999", true, 999},   {" 42 ", true, 42},    {"+7", true, 7},
        {"-0", true, 0},       {"1000", false, 0},   {"-5", false, 0},      {"", false, 0},
        {"  ", false, 0},      {"abc", false, 0},    {"12x", false, 0},     {"0x10", false, 0},
        {"1 2", false, 0},     {"+", false, 0},      {"--1", false, 0},     {"99999999999999999999", false, 0},
        {"4294967296", false, 0}, {"1e2", false, 0}, {"12.0", false, 0},
    };
    for (const Case& c : cases) {
        // Set to -1 so a parse that reports success must also have written the value.
        int32_t v = -1;
        EXPECT_EQ(ParseDialogNumber(c.text, 0, 999, v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// What a light source keeps of a name is printable ASCII, 8 characters at
// most: nothing else is stored, so nothing else may be sent.
TEST(DialogNumbers, AStorableNameIsPrintableAsciiOfEightCharactersAtMost)
{
    struct Case {
        const char* text;
        bool storable;
    };
    // The limit counts characters, not bytes, and any character outside printable ASCII fails:
    // seven digits and one emoji make eight characters and still fail.
    const Case cases[] = {
        {"", true},
        {"AB", true},
        {"ABCDEFGH", true},
        {" ~ab 7!}", true},
        {"ABCDEFGHI", false},
        {"\u00e9", false},                            // two bytes, one accented letter
        {"\u00c4\u00d6\u00dc\u00df", false},           // eight bytes, four letters
        {"abc\x7f", false},                           // DEL
        {"a\tb", false},                              // a control character
        {"a\x1f", false},
        {"1234567\U0001F600", false},
    };
    for (const Case& c : cases) EXPECT_EQ(StorableChannelName(c.text), c.storable) << c.text;
}

TEST_F(ChannelWindow, NumberDialogsSendOnlyAnAcceptedEntry)
{
    connect();
    TfLEDCtrl& w = open(0);
    w.SetShown(true);
    struct Case {
        const char* dialog;
        std::optional<std::string> answer;
        std::vector<std::string> sent;
    };
    // Filter bytes: centre as hundreds and rest, then the bandwidth.
    const Case cases[] = {
        {"wave", "999", {"00 B8 00 09 63", "00 BC 00"}},
        {"wave", "0", {"00 B8 00 00 00", "00 BC 00"}},
        {"wave", "1000", {}},
        {"wave", "-5", {}},
        {"wave", "abc", {}},
        {"wave", "", {}},
        {"wave", "12x", {}},
        {"wave", "0x10", {}},
        {"wave", "99999999999", {}},
        {"wave", std::nullopt, {}},
        {"wave", " 470 ", {"00 B8 00 04 46", "00 BC 00"}},
        {"centre", "998", {"00 C0 00 09 62 14", "00 C4 00"}},
        {"centre", "999", {}},
        {"centre", "0", {}},
        {"centre", std::nullopt, {}},
        {"bandwidth", "98", {"00 C0 00 09 62 62", "00 C4 00"}},
        {"bandwidth", "99", {}},
        {"bandwidth", "0", {}},
        {"bandwidth", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        port->sim().clear_log();
        // The scripted box answers the next input with this value, or cancels on nullopt.
        boxes.inputs = {c.answer};
        const std::string d = c.dialog;
        // The dialog is chosen by the label that is double-clicked.
        QLabel* label = d == "wave" ? w.lWave : d == "centre" ? w.lFiltCntr : w.lFiltBW;
        QTest::mouseDClick(label, Qt::LeftButton);
        EXPECT_EQ(frames(), c.sent) << c.dialog << " " << c.answer.value_or("(cancel)");
    }
    // A box was shown for every case, including those whose answer was rejected.
    ASSERT_EQ(boxes.inputs_shown.size(), std::size(cases));
    EXPECT_EQ(boxes.inputs_shown[0].caption, "Diode Optical Property");
    EXPECT_EQ(boxes.inputs_shown[0].prompt, "Emission Center Wavelength: ");
    EXPECT_EQ(boxes.inputs_shown[0].text, "470");
    // The second box offers 999, the value the first case stored.
    EXPECT_EQ(boxes.inputs_shown[1].text, "999");
    EXPECT_EQ(boxes.inputs_shown[11].caption, "Installed Optcial Filter Property.");
    EXPECT_EQ(boxes.inputs_shown[11].prompt, "Centre Wavelength (nm): ");
    EXPECT_EQ(boxes.inputs_shown[11].text, "470");
    EXPECT_EQ(boxes.inputs_shown[15].prompt, "Optical Bandwidth (nm): ");
    EXPECT_EQ(boxes.inputs_shown[15].text, "20");
    EXPECT_EQ(w.lWave->text(), "470nm");
    EXPECT_EQ(w.windowTitle(), "470");
    // The labels and the device show the last accepted values: centre 998, bandwidth 98,
    // wavelength 470.
    EXPECT_EQ(w.lFiltCntr->text(), "998nm ");
    EXPECT_EQ(w.lFiltBW->text(), "(98nm).");
    EXPECT_EQ(port->sim().state().channels[0].wavelength, 470);
}

TEST_F(ChannelWindow, AWhiteLEDNeedsNoColourService)
{
    connect();
    TfLEDCtrl& w = open(0);
    // The replacement must convert to a plain function pointer, so the lambda captures nothing and
    // reaches the counter and the real function through statics.
    static int calls = 0;
    calls = 0;
    static qn::f_qn_sys_lambda_to_rgb real = nullptr;
    real = engine->sys.lambda_to_rgb;
    engine->sys.lambda_to_rgb = [](qn::p_qn e, double l, double g, qn::p_qn_uint r, qn::p_qn_uint gr,
                                   qn::p_qn_uint b) {
        ++calls;
        return real(e, l, g, r, gr, b);
    };
    // Puts the real function back when the test ends, also when an assertion returns early.
    struct Restore {
        qn::p_qn e;
        ~Restore() { e->sys.lambda_to_rgb = real; }
    } restore{engine};

    // A wavelength of 0 makes the channel white without any colour lookup.
    boxes.inputs = {std::string("0")};
    QTest::mouseDClick(w.lWave, Qt::LeftButton);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(w.windowTitle(), "Wt.");
    EXPECT_EQ(w.lWave->text(), "White");
    EXPECT_EQ(w.Colour, clWhite);
    EXPECT_EQ((std::vector<int>{L.LEDs[0].Red, L.LEDs[0].Green, L.LEDs[0].Blue}), (std::vector<int>{255, 255, 255}));

    // A real wavelength again makes exactly one lookup, and the slider and the indicator both take
    // its colour.
    boxes.inputs = {std::string("470")};
    QTest::mouseDClick(w.lWave, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((std::vector<int>{L.LEDs[0].Red, L.LEDs[0].Green, L.LEDs[0].Blue}), (std::vector<int>{0, 179, 255}));
    EXPECT_EQ(w.Slider.Colour, RGBToColour(0, 179, 255));
    EXPECT_EQ(w.Indicator.Colour, RGBToColour(0, 179, 255));
}

TEST_F(ChannelWindow, TheFilterTypeDialogStartsAnUnsetFilterAt500AndClosingResends)
{
    lumisim::State s = device_state();
    // All three filter bytes at 255 mark a filter never set; the window reads that as centre 1.
    s.channels[1].filter[0] = s.channels[1].filter[1] = s.channels[1].filter[2] = 255;  // never set
    connect(s);
    TfLEDCtrl& w = open(1);
    ASSERT_EQ(L.LEDs[1].Filter.Centre, 1u);
    EXPECT_EQ(w.lFilt->toolTip(), "Stored in memory in the control box.");

    port->sim().clear_log();
    // Index 2 in the list of buttons below, "Longpass".
    boxes.choices = {2};
    QTest::mouseDClick(w.lFiltTyp, Qt::LeftButton);
    ASSERT_EQ(boxes.questions_shown.size(), 1u);
    const TQuestion& q = boxes.questions_shown[0];
    EXPECT_EQ(q.caption, "Installed Optcial Filter Property.");
    EXPECT_EQ(q.text, "Select the installed optical filter transmission characteristic.");
    EXPECT_EQ(q.buttons, (std::vector<std::string>{"No Filter", "Shortpass", "Longpass", "Bandpass"}));
    // The unset centre starts at 500, sent as 05 00 per the byte layout noted in the dialog test.
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 C0 01 05 00 FF", "00 C4 01"}));
    EXPECT_EQ(w.lFiltCntr->text(), "500nm ");
    EXPECT_EQ(w.lFiltTyp->text(), "Longpass.");

    // Closed without a choice: the same filter again.
    port->sim().clear_log();
    // No choice is queued, so the box closes without one and the same filter is sent again.
    QTest::mouseDClick(w.lFiltTyp, Qt::LeftButton);
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 C0 01 05 00 FF", "00 C4 01"}));

    struct Case {
        int choice;
        std::string sent, centre, type;
    };
    // The choice is an index into the buttons: 1 Shortpass, 3 Bandpass, 0 No Filter, which also
    // clears the centre label to "None.".
    const Case cases[] = {
        {1, "00 C0 01 05 00 00", "500nm ", "Shortpass."},
        {3, "00 C0 01 05 00 01", "500nm ", "Bandpass"},
        {0, "00 C0 01 00 00 00", "None.", ""},
    };
    for (const Case& c : cases) {
        port->sim().clear_log();
        boxes.choices = {c.choice};
        QTest::mouseDClick(w.lFilt, Qt::LeftButton);
        EXPECT_EQ(frames(), (std::vector<std::string>{c.sent, "00 C4 01"})) << c.choice;
        EXPECT_EQ(w.lFiltCntr->text().toStdString(), c.centre) << c.choice;
        EXPECT_EQ(w.lFiltTyp->text().toStdString(), c.type) << c.choice;
    }

    // With no filter the centre label asks for the type.
    boxes.choices = {-1};
    QTest::mouseDClick(w.lFiltCntr, Qt::LeftButton);
    EXPECT_TRUE(boxes.inputs_shown.empty());
    EXPECT_EQ(boxes.questions_shown.size(), 6u);

    // A filter that could not be read back marks "Filter: " red, and a good
    // read later leaves it so.
    const QColor text = w.lFilt->palette().color(QPalette::WindowText);
    ASSERT_NE(text, QColor(255, 0, 0));
    // The next read-back of the filter gets a bad status, so the record marks the filter invalid
    // and "Filter: " turns red; a later good read keeps the red.
    port->sim().add_fault({lumisim::FaultKind::bad_status, 0x00C4});
    boxes.choices = {0};
    QTest::mouseDClick(w.lFilt, Qt::LeftButton);
    EXPECT_FALSE(L.LEDs[1].Filter.Valid);
    EXPECT_EQ(w.lFilt->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    boxes.choices = {0};
    QTest::mouseDClick(w.lFilt, Qt::LeftButton);
    EXPECT_TRUE(L.LEDs[1].Filter.Valid);
    EXPECT_EQ(w.lFilt->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

TEST_F(ChannelWindow, TheNameDialogSendsWhatWasTypedAndCancelSendsNothing)
{
    connect();
    QAction item("LED 1");
    link_tray_item(1, item);
    TfLEDCtrl& w = open(1);
    std::vector<PLED> tabs;
    // Collects each record the window reports as renamed.
    QObject::connect(&w, &TfLEDCtrl::renamed, [&](PLED led) { tabs.push_back(led); });
    ASSERT_EQ(w.lName->text(), " Channel2");

    // Cancel keeps the made-up name out of the device.
    port->sim().clear_log();
    // Cancel: no frame, and the device keeps the channel unnamed.
    boxes.inputs = {std::nullopt};
    QTest::mouseDClick(w.lName, Qt::LeftButton);
    ASSERT_EQ(boxes.inputs_shown.size(), 1u);
    EXPECT_EQ(boxes.inputs_shown[0].caption, "Rename Lumivex Channel.");
    EXPECT_EQ(boxes.inputs_shown[0].prompt, "Name (up to 8 ASCII characters):");
    EXPECT_EQ(boxes.inputs_shown[0].text, "Channel2");
    // The entry takes no more than the light source keeps, and nothing else.
    EXPECT_EQ(boxes.inputs_shown[0].max_length, 8);
    EXPECT_TRUE(boxes.inputs_shown[0].printable_ascii);
    EXPECT_TRUE(frames().empty());
    EXPECT_FALSE(port->sim().state().channels[1].named);

    port->sim().clear_log();
    boxes.inputs = {std::string("AB")};
    QTest::mouseDClick(w.lName, Qt::LeftButton);
    // "AB" goes out as its ASCII bytes 41 42, padded with six blanks (20) to eight, followed by
    // one more frame; the label, slider, tray entry and renamed signal all follow.
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 C8 01 41 42 20 20 20 20 20 20", "00 CC 01"}));
    EXPECT_EQ(w.lName->text(), " AB      ");
    EXPECT_EQ(w.Slider.Name, "AB      ");
    EXPECT_EQ(item.text(), "LED2: AB      ");
    EXPECT_EQ(tabs, (std::vector<PLED>{&L.LEDs[1]}));

    // The light source pads a name with blanks: the box offers it without
    // those at its end, so that typing there adds to it; blanks before and
    // within stay.
    for (const char* name : {"AB", " A B"}) {
        SCOPED_TRACE(name);
        if (name != std::string("AB")) {
            boxes.inputs = {std::string(name)};
            QTest::mouseDClick(w.lName, Qt::LeftButton);
        }
        boxes.inputs = {std::nullopt};
        QTest::mouseDClick(w.lName, Qt::LeftButton);
        ASSERT_FALSE(boxes.inputs_shown.empty());
        EXPECT_EQ(boxes.inputs_shown.back().text, name);
    }
    boxes.inputs = {std::string("AB")};
    QTest::mouseDClick(w.lName, Qt::LeftButton);
    ASSERT_EQ(w.lName->text(), " AB      ");
    const size_t renamed = tabs.size();

    // An entry the light source would not keep as it is never reaches it,
    // cut or otherwise.
    for (const char* entry : {"a\u00c4\u00d6\u00dc\u00df", "ABCDEFGHI", "tab\there"}) {
        SCOPED_TRACE(entry);
        port->sim().clear_log();
        boxes.inputs = {std::string(entry)};
        QTest::mouseDClick(w.lName, Qt::LeftButton);
        EXPECT_TRUE(frames().empty());
        EXPECT_EQ(w.lName->text(), " AB      ");
    }
    EXPECT_EQ(tabs.size(), renamed);
}

// The box itself takes only what is stored: typing and pasting take printable
// ASCII and 8 characters at most; a default text with anything else (a name
// a light source sent) keeps "OK" disabled until it is mended.
TEST(NameBox, TakesOnlyPrintableAsciiOfEightCharacters)
{
    auto box = [](const char* text) {
        // Caption, prompt, default text, the eight-character limit and the printable-ASCII rule,
        // the same box the name dialog builds.
        return MakeInputDialog(TInput{"Rename Lumivex Channel.", "Name (up to 8 ASCII characters):", text, 8, true});
    };
    auto ok_of = [](QDialog& d) { return d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok); };
    struct Case {
        const char* what;
        const char* typed;
        const char* pasted;
        const char* entry;
    };
    // Keys as a keyboard layout sends them: the character is the event's text.
    auto type = [](QLineEdit* edit, const QString& text) {
        // Key_unknown with the character as text, so the box must judge the text, as it would for
        // keys of any keyboard layout.
        for (const QChar ch : text) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(edit, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(edit, &release);
        }
    };
    // Typed characters outside printable ASCII are dropped one by one ("Gre"); a paste holding any
    // such character is dropped whole; an ASCII paste is cut at the eight-character limit.
    const Case cases[] = {
        {"too long", "ABCDEFGHIJ", nullptr, "ABCDEFGH"},
        {"accented letters typed", "Gr\u00fc\u00dfe", nullptr, "Gre"},
        {"accented letters pasted", "AB", "\u00e9t\u00e9", "AB"},
        {"a tab pasted", "AB", "c\td", "AB"},
        {"ASCII pasted", "AB", "cd", "ABcd"},
        {"pasted past the limit", "ABCDEF", "ghij", "ABCDEFgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new box for each case, starting from an empty default text.
        const std::unique_ptr<QDialog> dialog = box("");
        auto* edit = dialog->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->maxLength(), 8);
        type(edit, QString::fromUtf8(c.typed));
        if (c.pasted != nullptr) {
            QGuiApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
            edit->paste();
        }
        EXPECT_EQ(edit->text().toStdString(), c.entry);
        EXPECT_TRUE(ok_of(*dialog)->isEnabled());
    }

    // A default text with a non-ASCII letter is shown as it is, with "OK" disabled until the
    // letter is removed and an ASCII one typed.
    const std::unique_ptr<QDialog> sent = box("Bl\u00e9");
    auto* edit = sent->findChild<QLineEdit*>();
    QPushButton* ok = ok_of(*sent);
    EXPECT_EQ(edit->text().toStdString(), "Bl\u00e9");
    EXPECT_FALSE(ok->isEnabled());
    edit->end(false);
    edit->backspace();
    type(edit, "e");
    EXPECT_EQ(edit->text(), "Ble");
    EXPECT_TRUE(ok->isEnabled());

    // Other boxes take any text.
    const std::unique_ptr<QDialog> plain = MakeInputDialog(TInput{"caption", "prompt", "Bl\u00e9"});
    EXPECT_TRUE(ok_of(*plain)->isEnabled());
}

TEST_F(ChannelWindow, DeviceNamesShowAsPlainText)
{
    lumisim::State s = device_state();
    // Exactly eight bytes, so the name carries no padding.
    std::memcpy(s.channels[0].name, "<i>&</i>", 8);
    connect(s);
    QAction item("LED 1");
    link_tray_item(0, item);
    TfLEDCtrl& w = open(0);
    EXPECT_EQ(w.lName->text(), " <i>&</i>");
    EXPECT_EQ(w.lName->textFormat(), Qt::PlainText);
    // A single "&" in an action's text marks a shortcut in Qt, so the tray entry doubles it to
    // show it literally.
    EXPECT_EQ(item.text(), "LED1: <i>&&</i>");
    EXPECT_EQ(w.Slider.Name, "<i>&</i>");
}

TEST_F(ChannelWindow, AWindowThatLostItsDeviceDuringADialogSendsNothing)
{
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
    };
    // Each way of losing the device happens while a box is open, through the box hooks below,
    // before the answer is returned.
    const Case cases[] = {
        {"failed", [this] { windows[0]->SetCommFailed(); }},
        {"torn down", [this] { windows[0]->TearDown(); }},
        {"deleted", [this] { windows.clear(); }},
    };
    connect();
    for (const Case& c : cases) {
        for (int dialog = 0; dialog < 5; ++dialog) {
            // A fresh window for every dialog; in the "deleted" case the window is destroyed
            // during its own dialog.
            windows.clear();
            TfLEDCtrl* w = &open(0);
            port->sim().clear_log();
            // The hooks capture c by reference and stay in boxes after the loop, so they are
            // cleared at the end.
            boxes.on_input = [&](const TInput&) { c.meanwhile(); };
            boxes.on_question = [&](const TQuestion&) { c.meanwhile(); };
            // Answers every box accepts, so only the lost device can be what keeps frames from
            // being sent.
            boxes.inputs = {std::string("123")};
            boxes.choices = {1};
            // The five labels whose double clicks raise the five editing boxes, indexed by the
            // loop counter.
            QLabel* labels[] = {w->lWave, w->lName, w->lFiltCntr, w->lFiltBW, w->lFiltTyp};
            QTest::mouseDClick(labels[dialog], Qt::LeftButton);
            EXPECT_TRUE(frames().empty()) << c.what << " " << dialog;
        }
    }
    boxes.on_input = nullptr;
    boxes.on_question = nullptr;
}

}  // namespace

namespace {

// Pictures for people, not a check: run with
// --gtest_also_run_disabled_tests --gtest_filter=*Pictures* and QN_SHOTS_DIR
// set to the folder that takes them.
TEST_F(ChannelWindow, DISABLED_Pictures)
{
    // Fails at once if the folder is not given, before any window opens.
    const char* folder = std::getenv("QN_SHOTS_DIR");
    ASSERT_NE(folder, nullptr);
    lumisim::State s = device_state();
    s.channels[1].ready = false;  // unlit, white
    s.channels[1].level_tenths = 250;
    // The helpers return the channel they changed, so they chain.
    lumisim::Channel& c2 = lumisim::at_wavelength(lumisim::named(s.channels[2], "Red 625"), 625);  // locked
    c2.locked = true;
    c2.level_tenths = 800;
    lumisim::Channel& c3 = lumisim::at_wavelength(s.channels[3], 530);  // control mode off: no thumb
    c3.level_tenths = 600;
    connect(s);
    struct Shot {
        int channel;
        bool advanced;
        const char* file;
    };
    const Shot shots[] = {
        {0, false, "channel-470-lit.png"},     {0, true, "channel-470-advanced.png"},
        {1, false, "channel-white-unlit.png"}, {1, true, "channel-white-advanced.png"},
        {2, false, "channel-625-locked.png"},  {3, false, "channel-530-no-control.png"},
    };
    for (const Shot& shot : shots) {
        windows.clear();
        TfLEDCtrl& w = open(shot.channel);
        // Creating the window switched control on, so a click on the box turns it off for this
        // picture, and the status is read again afterwards.
        if (shot.channel == 3) {
            w.cbVUSB->click();
            ASSERT_TRUE(ReadStatusBundle(&L));
        }
        // Reads the status once more and refreshes, so each picture shows the device's latest
        // state.
        ASSERT_TRUE(ReadStatusBundle(&L));
        w.RefreshStatus();
        w.SetShown(true);
        w.SetAdvanced(shot.advanced, false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        QApplication::processEvents();
        const QImage picture = w.grab().toImage();
        // The grab covers exactly the window, with no frame from the window manager.
        EXPECT_EQ(picture.size(), w.size());
        // save() reports failure by returning false, and the expectation names the file that was
        // not written.
        EXPECT_TRUE(picture.save(QString::fromUtf8(folder) + "/" + shot.file)) << shot.file;
    }
}

}  // namespace
