// The channel window on the offscreen platform against a simulated light
// source on a pseudo-terminal: what each control sends (by the frames the
// device received), what a status bundle shows, the window's bounds, widths
// and settings, and the five editing dialogs answered by script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <QWindow>

#include <cstring>
#include <memory>

#include "fled.h"
#include "gui_support.h"
#include "ini_file.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "trayiconform.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::platform::IniFile;

constexpr int kWaitMs = 5000;

// Channel 0: "Blue", 470 nm, a band-pass filter 470/20 in the head, 12.3 %,
// on in control mode. Channel 1: unnamed white, no filter, off.
lumisim::State device_state()
{
    lumisim::State s;
    lumisim::Channel& c0 = s.channels[0];
    c0.named = true;
    std::memcpy(c0.name, "Blue    ", 8);
    c0.has_wavelength = true;
    c0.wavelength = 470;
    c0.filter[0] = 4;
    c0.filter[1] = 70;
    c0.filter[2] = 20;
    c0.filter_in_head = true;
    c0.level_tenths = 123;
    c0.on = c0.usb_control = true;
    lumisim::Channel& c1 = s.channels[1];
    c1.has_wavelength = true;
    c1.wavelength = 0;
    return s;
}

struct TileCall {
    PLumivex device;
    int32_t channel, dLeft, dTop, height;
};

class ChannelWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        NormalWidth = MinNormalWidth;
        ChannelLinks = {};
        main = std::make_unique<TMainForm>();
        ASSERT_TRUE(main->FormCreate());
        engine = main->Engine;
        lumisim::take_errors(engine);
    }
    void TearDown() override
    {
        windows.clear();
        if (L.CommHandle) engine->sys.comm_close(engine, &L.CommHandle);
        ChannelLinks = {};
        port.reset();
        main.reset();
    }

    void connect(const lumisim::State& state = device_state())
    {
        port = std::make_unique<lumisim::SimulatedPort>(state);
        ClearLumivex(&L);
        ASSERT_EQ(LumivexConnect(engine, nullptr, port->com(), &L), qn::QN_OK);
        port->sim().clear_log();
    }
    TfLEDCtrl& open(int channel)
    {
        auto tile = [this](PLumivex d, int32_t c, int32_t l, int32_t t, int32_t h) {
            tiles.push_back({d, c, l, t, h});
        };
        windows.push_back(std::make_unique<TfLEDCtrl>(nullptr, engine, &L, channel, tile));
        return *windows.back();
    }
    std::vector<std::string> frames() const { return port->frames(); }
    IniFile file() const { return IniFile(home.ini().string()); }
    std::string section(int channel) const { return std::string("Lumivex:") + L.SerialText + ":" + std::to_string(channel); }

    ConfigHome home;
    FakeTray tray;
    ScriptedDialogs boxes;
    std::unique_ptr<TMainForm> main;
    qn::p_qn engine = nullptr;
    std::unique_ptr<lumisim::SimulatedPort> port;
    TLumivex L;
    std::vector<TileCall> tiles;
    std::vector<std::unique_ptr<TfLEDCtrl>> windows;
};

// ---------------------------------------------------------------- creation

TEST_F(ChannelWindow, CreationSwitchesTheChannelOnInControlModeAndTheRefreshSendsNothing)
{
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
    EXPECT_EQ(w.lName->text(), " Blue    ");
    EXPECT_EQ(w.lFiltCntr->text(), "470nm ");
    EXPECT_EQ(w.lFiltTyp->text(), "Bandpass");
    EXPECT_EQ(w.lFiltBW->text(), "(20nm).");
    EXPECT_EQ(w.lFilt->toolTip(), "Stored in memory in LED head.");
    EXPECT_EQ(w.pSlider->toolTip(), QString("COM%1 LED 1").arg(port->com()));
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
    const Item labels[] = {{"lWave", "White"}, {"lName", " Channel2"}, {"lFilt", "Filter: "}, {"Label8", "%"}};
    for (const Item& i : labels) {
        auto* l = w.findChild<QLabel*>(i.name);
        ASSERT_NE(l, nullptr) << i.name;
        EXPECT_EQ(l->text().toStdString(), i.caption) << i.name;
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << i.name;
    }
    std::vector<std::string> menu;
    for (QAction* a : w.pmMain->actions()) menu.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(menu, (std::vector<std::string>{"Brightness Control", "LED On Request", "Advanced", "Timers...",
                                              "Controller...", "Calibrate", "-", "Hide Channel"}));
    EXPECT_EQ(w.Button1->text(), "< Advanced");
    EXPECT_EQ(w.rgScale->title(), "Intensity");
    EXPECT_EQ(w.rgBoost->title(), "Drive Current");
    EXPECT_EQ(w.rgHighGain->title(), "Feedback");
    EXPECT_EQ(w.windowTitle(), "Wt.");
    EXPECT_EQ(w.height(), 347);
    EXPECT_EQ(w.minimumHeight(), 347);
    EXPECT_EQ(AdvancedWidth, 143);
}

}  // namespace
