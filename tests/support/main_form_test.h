// The program's main window in a window test: a scratch configuration
// folder, a tray icon that records, boxes answered by script, and the window
// made and created (FormCreate) as the program makes it. Its device-check
// timer is stopped unless a test asks otherwise: nothing from the system's
// own devices comes in, and tests that need a tick run it themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "comport_ctrl.h"
#include "TimerForm.h"
#include "fLumivex.h"
#include "gui_support.h"
#include "trayiconform.h"

namespace lumivex::test {

class MainFormTest : public ::testing::Test {
protected:
    enum class DeviceCheck { Stopped, Running };

    // Before the fixture's other members go: the window's windows and
    // records refer to them.
    void TearDown() override { form.reset(); }

    // Writes `ini` as the settings file (unless it is empty), then makes
    // and creates the main window. A stopped timer is also set to an hour,
    // so that a tick run by hand, which starts it again, has no follower.
    void start_form(const std::string& ini = "", DeviceCheck check = DeviceCheck::Stopped)
    {
        if (!ini.empty()) home.write_ini(ini);
        form = std::make_unique<TMainForm>();
        ASSERT_TRUE(form->FormCreate());
        if (check == DeviceCheck::Running) return;
        form->DevChkTmr->stop();
        form->DevChkTmr->setInterval(3600 * 1000);
    }

    // Lists COM `com` as the hot-plug watch would, with the port's serial
    // text.
    void attach(int32_t com, const std::string& serial = "12345")
    {
        tCPDataRec record;
        record.PortNumber = static_cast<int16_t>(com);
        record.PortSerialText = serial;
        form->Controllers->AddLumivex(&record);
    }
    TLumivexUser* user(int32_t com) const { return UserOf(form->Slot(com)); }
    // The main window's timer window; nullptr until the first controller
    // window made it.
    TfTimers* timer_window() const { return form->TimerWindow(); }
    // The controller window of COM `com`; nullptr while not connected.
    TfLumivexCtrl* window(int32_t com) const { return user(com) ? user(com)->CtrlForm : nullptr; }

    ConfigHome home;
    FakeTray tray;
    ScriptedDialogs boxes;
    std::unique_ptr<TMainForm> form;
};

}  // namespace lumivex::test
