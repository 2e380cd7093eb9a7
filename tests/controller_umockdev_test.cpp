// The controller list with light sources that umockdev emulates: plugged in,
// found, connected and shown; polled; unplugged mid-poll and released. The
// test ticks the device-check timer itself. Runs under umockdev-wrapper.
#include "main_form_umockdev_test.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <memory>

#include "TimerForm.h"
#include "fLumivex.h"
#include "fSplash.h"
#include "fled.h"
#include "gui_support.h"
#include "lumisim.h"
#include "qn_devices_procs.h"
#include "trayiconform.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::test::Usb;

constexpr int kWaitMs = 20000;

// Channels 1 and 3 fitted, named.
lumisim::State TwoChannels()
{
    lumisim::State s;
    s.channels[1].fitted = false;
    s.channels[3].fitted = false;
    lumisim::named(s.channels[0], "Blue");
    lumisim::named(s.channels[2], "Red");
    return s;
}

std::vector<std::string> captions(const QMenu* menu)
{
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) out.push_back(a->text().toStdString());
    return out;
}

class Plug : public WatchedMainFormTest {
protected:
    void TearDown() override
    {
        MainFormTest::TearDown();
        sim.reset();
        delete Splash;
        Splash = nullptr;
    }

    void start(const std::string& ini = "")
    {
        Splash = new TSplash;
        start_watched(ini);
    }
    // Plugs a light source served by the simulator (which owns the device
    // side, so that its hang-up faults close it) and lists it.
    void plug(const Usb& u, const lumisim::State& state = TwoChannels())
    {
        change([&] { bed->plug(u); });
        sim = std::make_unique<lumisim::Simulator>(bed->device_side(u), true, state);
        sim->start();
        form->DevChkTmrTick();
    }
    void unplug(const Usb& u)
    {
        change([&] { bed->unplug(u); });
        form->DevChkTmrTick();
    }
    std::vector<std::string> log_in_order() const { return memo_lines_in_order(form->Memo1); }
    // The sentences from the first that starts with `from`.
    std::vector<std::string> log_from(const std::string& from) const { return memo_lines_from(form->Memo1, from); }
    std::string com() const
    {
        for (const std::string& line : memo_lines(form->Memo1))
            if (line.rfind("Lumivex attached as ", 0) == 0) return line.substr(20);
        return "";
    }
    int32_t com_number() const { return std::stoi(com().substr(3)); }
    std::vector<std::string> frames_since(size_t from) const
    {
        std::vector<std::string> out;
        auto log = sim->log();
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].kind == lumisim::LogEntry::Kind::frame && i >= from) out.push_back(lumisim::hex(log[i].bytes));
        return out;
    }

    // The device hangs up in a status poll (the port closes, polling stops
    // for good), then goes: the removal logs each of its stages in order.
    void unplug_mid_poll(const Usb& u, const lumisim::Fault& fault)
    {
        const std::string c = com();
        PLumivex L = form->Slot(com_number());
        ASSERT_NE(L, nullptr);
        TLumivexUser* user = UserOf(L);
        sim->add_fault(fault);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sim->hung_up() && L->CommHandle == nullptr; }, kWaitMs));
        EXPECT_NE(user->Busy & BusyCommFailed, 0u);
        const size_t polled = sim->log().size();
        const size_t logged = memo_lines(form->Memo1).size();
        // The poll timer runs on; its ticks neither send nor fail again.
        ASSERT_NE(user->CtrlForm, nullptr);
        ASSERT_TRUE(user->CtrlForm->HWReports->isActive());
        EXPECT_TRUE(timeouts_pass(user->CtrlForm->HWReports, 3, kWaitMs));
        EXPECT_EQ(sim->log().size(), polled) << "no frames after the failure";
        EXPECT_EQ(memo_lines(form->Memo1).size(), logged) << "no failure logged after the failure";
        unplug(u);
        // The failure and that the light source is disconnected are told
        // once, when they happen; the removal then goes through its stages.
        EXPECT_EQ(log_from("Communications failure on " + c),
                  (std::vector<std::string>{
                      "Communications failure on " + c, "Disconnected Lumivex [12345] Firmware Version: 2.7",
                             "Lumivex detached from " + c, "Remove Lumivex called on " + c,
                             "Closing comm connection to Lumivex [12345]", "Retiling all forms as required.",
                             "Relisting timers as required.", "Finished Lumivex disconnect.",
                             "Removing Lumivex from device list GUI.",
                             "Unlinking " + c + " Lumivex device record from list.",
                             "Removing device menu item from tray icon.", "Freeing Lumivex user record.",
                             "Freeing Lumivex device record.", "Lumivex removed from " + c}));
    }

    std::unique_ptr<lumisim::Simulator> sim;
};

TEST_F(Plug, FoundConnectedShownPolledAndReleasedOnUnplug)
{
    const Usb lamp{"1", "ttyACM0"};
    start();
    plug(lamp);
    const std::string c = com();
    ASSERT_FALSE(c.empty());
    const int32_t n = com_number();

    EXPECT_EQ(log_from("Lumivex attached as"),
              (std::vector<std::string>{"Lumivex attached as " + c, c + " clearing Lumivex record.",
                                        c + " populating serial number data.", c + " creating menu items.",
                                        "Connected Lumivex [12345] Firmware Version: 2.7"}));
    PLumivex L = form->Slot(n);
    ASSERT_NE(L, nullptr);
    TLumivexUser* user = UserOf(L);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(form->Controllers->ListedNum(), 1);
    EXPECT_EQ(form->Controllers->ConnectedNum(), 1);
    EXPECT_EQ(user->ControllerItem->text().toStdString(), "Lumivex on " + c);
    EXPECT_EQ(captions(user->ControllerMenu),
              (std::vector<std::string>{"Disconnect", "Controller...", "LED1: Blue    ", "LED3: Red     "}));
    EXPECT_EQ(Splash->Panel1->text(), "Initiating Lumivex Connection...");
    EXPECT_FALSE(Splash->isVisible());
    EXPECT_FALSE(QApplication::overrideCursor()) << "the busy cursor is back to normal";
    ASSERT_NE(timer_window(), nullptr) << "made by the first controller window";
    EXPECT_EQ(timer_window()->Rebuilds, 1);
    ASSERT_EQ(timer_window()->Main, static_cast<TMainHub*>(form.get())) << "the main window's lists reach it";
    EXPECT_EQ(timer_window()->Main->ConnectedCount(), 1);
    EXPECT_EQ(timer_window()->Main->ConnectedController(0), L);
    EXPECT_EQ(timer_window()->Main->UseAux(L), &user->UseAux);

    // The connect sequence, then status polls.
    auto frames = frames_since(0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "00 44");
    ASSERT_TRUE(QTest::qWaitFor([&] { auto f = frames_since(0); return std::count(f.begin(), f.end(), "01 48") >= 3; },
                                kWaitMs));

    // The controller window.
    TfLumivexCtrl* ctrl = user->CtrlForm;
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->windowTitle().toStdString(), "Lumivex " + c + " [S/N:12345]");
    EXPECT_EQ(ctrl->width(), 180);
    ASSERT_EQ(ctrl->tcLEDs->count(), 2);
    EXPECT_EQ(ctrl->tcLEDs->tabText(0), "Blue");
    EXPECT_EQ(ctrl->tcLEDs->tabText(1), "Red");
    EXPECT_FALSE(ctrl->isVisible());
    user->WindowItem->trigger();
    EXPECT_TRUE(ctrl->isVisible());
    ctrl->Channels[2]->SetShown(false);
    ctrl->tcLEDs->setCurrentIndex(1);
    ctrl->bShow->click();
    EXPECT_TRUE(ctrl->Channels[2]->isVisible()) << "the second tab is channel 3";
    user->WindowItem->trigger();
    EXPECT_FALSE(ctrl->isVisible());

    // The device changes; a few polls bring it into the record.
    sim->with_device([](lumisim::Device& d) {
        d.state().channels[2].level_tenths = 425;
        d.state().channels[2].boost = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return L->LEDs[2].Boost == 1 && L->LEDs[2].ReadPercent == 42.5; }, kWaitMs));

    // Each status bundle refreshes each channel window once. Polls run on
    // this thread, so between events every poll the device saw is read.
    auto bundles = [&] {
        auto f = frames_since(0);
        return static_cast<uint64_t>(std::count(f.begin(), f.end(), "01 48"));
    };
    const uint64_t bundles_before = bundles();
    const uint64_t refreshes_before[2] = {ctrl->Channels[0]->StatusRefreshes, ctrl->Channels[2]->StatusRefreshes};
    ASSERT_TRUE(QTest::qWaitFor([&] { return bundles() >= bundles_before + 4; }, kWaitMs));
    const uint64_t read = bundles() - bundles_before;
    EXPECT_EQ(ctrl->Channels[0]->StatusRefreshes - refreshes_before[0], read);
    EXPECT_EQ(ctrl->Channels[2]->StatusRefreshes - refreshes_before[1], read);

    // Unplugged while a status poll waits for its reply.
    QPointer<TfLumivexCtrl> window = ctrl;
    unplug_mid_poll(lamp, {lumisim::FaultKind::hang_up_in_frame, 0x0148});
    EXPECT_EQ(form->Slot(n), nullptr);
    EXPECT_EQ(form->Controllers->ListedNum(), 0);
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, kWaitMs)) << "the window is freed";
    EXPECT_TRUE(form->miDevices->menu()->actions().isEmpty());
}

TEST_F(Plug, UnpluggedWhileAReplyIsOnItsWay)
{
    const Usb lamp{"2", "ttyACM0"};
    start();
    plug(lamp);
    const int32_t n = com_number();
    ASSERT_NE(UserOf(form->Slot(n)), nullptr);
    QPointer<TfLumivexCtrl> window = UserOf(form->Slot(n))->CtrlForm;
    ASSERT_FALSE(window.isNull());
    unplug_mid_poll(lamp, {lumisim::FaultKind::hang_up_in_reply, 0x0148, 1, false, 5});
    EXPECT_EQ(form->Slot(n), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, kWaitMs));
}

// The device hangs up in the middle of the connect sequence: the connect
// fails with its port closed, and the removal frees everything once.
TEST_F(Plug, UnpluggedWhileConnecting)
{
    const Usb lamp{"6", "ttyACM0"};
    start();
    change([&] { bed->plug(lamp); });
    sim = std::make_unique<lumisim::Simulator>(bed->device_side(lamp), true, TwoChannels());
    sim->add_fault({lumisim::FaultKind::hang_up_in_frame, 0x00CC});
    sim->start();
    form->DevChkTmrTick();
    const std::string c = com();
    const int32_t n = com_number();
    ASSERT_NE(form->Slot(n), nullptr);
    EXPECT_EQ(form->Slot(n)->CommHandle, nullptr);
    EXPECT_EQ(UserOf(form->Slot(n))->CtrlForm, nullptr);
    EXPECT_EQ(UserOf(form->Slot(n))->ConnectItem->text(), "Connect");
    auto lines = log_in_order();
    EXPECT_EQ(lines.back(), "Lumivex Connection error reported.");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error connecting to Lumivex on " + c + "."), lines.end());
    EXPECT_EQ(form->Controllers->ConnectedNum(), 0);
    unplug(lamp);
    EXPECT_EQ(form->Slot(n), nullptr);
    EXPECT_EQ(form->Controllers->ListedNum(), 0);
    EXPECT_EQ(log_in_order().back(), "Lumivex removed from " + c);
    EXPECT_TRUE(form->miDevices->menu()->actions().isEmpty());
}

// Under a box the device-check timer lists and removes nothing; the removal
// comes with the tick after the box, and the code after the box finds its
// window still there.
TEST_F(Plug, UnpluggedUnderABoxIsRemovedAfterTheBox)
{
    struct Case {
        Usb lamp;
        std::function<void(TMainForm&, TfLumivexCtrl&)> open;
        const char* what;
    };
    const Case cases[] = {
        {{"3", "ttyACM0"}, [](TMainForm&, TfLumivexCtrl& w) { w.bStore->click(); }, "store confirmation"},
        {{"4", "ttyACM1"}, [](TMainForm&, TfLumivexCtrl& w) { w.ShowLEDTimers(); }, "display mode"},
        {{"5", "ttyACM2"}, [](TMainForm& f, TfLumivexCtrl&) { f.ShowAllTTLTimers(); }, "show all"},
    };
    start();
    for (const Case& c : cases) {
        plug(c.lamp);
        const int32_t n = com_number();
        ASSERT_NE(UserOf(form->Slot(n)), nullptr) << c.what;
        QPointer<TfLumivexCtrl> window = UserOf(form->Slot(n))->CtrlForm;
        ASSERT_FALSE(window.isNull()) << c.what;
        bool listed_after_ticks = false;
        boxes.answers = {TBoxButton::Yes};
        boxes.on_box = [&](const TBox&) {
            sim.reset();  // the device side closes
            change([&] { bed->unplug(c.lamp); });
            for (int i = 0; i < 5; ++i) form->DevChkTmrTick();
            EXPECT_TRUE(events_handled(kWaitMs));
            listed_after_ticks = form->Slot(n) != nullptr;
        };
        c.open(*form, *window);
        boxes.on_box = nullptr;
        EXPECT_TRUE(listed_after_ticks) << c.what;
        ASSERT_NE(form->Slot(n), nullptr) << c.what;
        EXPECT_EQ(UserOf(form->Slot(n))->Busy & (BusyDisplay | BusyStoring), 0u) << c.what;
        form->DevChkTmrTick();
        EXPECT_EQ(form->Slot(n), nullptr) << c.what;
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, kWaitMs)) << c.what;
    }
}

}  // namespace
