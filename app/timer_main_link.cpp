// The main window as the timer window sees it: its controller lists, its
// settings and each controller's user record and controller window.
#include "TimerForm.h"
#include "fLumivex.h"
#include "trayiconform.h"

namespace lumivex {

namespace {

// Every call forwards to the global MainForm or to the controller's user record, and checks
// MainForm or the record first, answering 0, nullptr or false, or doing nothing, without it.
class MainWindowLink : public TTimerMain {
public:
    int32_t ConnectedCount() override { return MainForm ? MainForm->ConnectedCount() : 0; }
    PLumivex ConnectedController(int32_t n) override { return MainForm ? MainForm->ConnectedController(n) : nullptr; }
    int32_t ListedCount() override { return MainForm ? MainForm->ListedCount() : 0; }
    PLumivex ListedController(int32_t n) override { return MainForm ? MainForm->ListedController(n) : nullptr; }
    uint32_t MaxCycleTime() override { return MainForm ? MainForm->MaxCycleTime() : 0; }
    void ShowAllLEDTimers() override
    {
        if (MainForm) MainForm->ShowAllLEDTimers();
    }
    void ShowAllTTLTimers() override
    {
        if (MainForm) MainForm->ShowAllTTLTimers();
    }
    qn::platform::IniFile* Settings() override { return MainForm ? MainForm->Ini.get() : nullptr; }
    bool IniWriteBool(const char* section, const char* key, bool value) override
    {
        // Ini is checked as well: without a settings file a write gives false.
        return MainForm && MainForm->Ini && MainForm->IniWriteBool(section, key, value);
    }
    bool IniWriteInteger(const char* section, const char* key, int32_t value) override
    {
        return MainForm && MainForm->Ini && MainForm->IniWriteInteger(section, key, value);
    }
    // Pointers into the user record, so the caller reads and changes the flag in place; nullptr
    // when UserOf gives no record.
    bool* UseAux(PLumivex c) override { return UserOf(c) ? &UserOf(c)->UseAux : nullptr; }
    bool* RunInclude(PLumivex c) override { return UserOf(c) ? &UserOf(c)->RunInclude : nullptr; }
    // From the user record: the controller window may be gone.
    uint32_t Busy(PLumivex c) override { return UserOf(c) ? UserOf(c)->Busy : 0; }
    void SetRunning(PLumivex c, bool running) override
    {
        TLumivexUser* u = UserOf(c);
        if (u == nullptr) return;
        // With a controller window the window sets the state; without one only the BusyRunning bit
        // of the record is set or cleared, and the other bits stay.
        if (u->CtrlForm) u->CtrlForm->SetRunning(running);
        else u->Busy = running ? (u->Busy | BusyRunning) : (u->Busy & ~BusyRunning);
    }
    void ShowLEDTimers(PLumivex c) override
    {
        if (UserOf(c) && UserOf(c)->CtrlForm) UserOf(c)->CtrlForm->ShowLEDTimers();
    }
    void ShowAuxTimers(PLumivex c) override
    {
        if (UserOf(c) && UserOf(c)->CtrlForm) UserOf(c)->CtrlForm->ShowAuxTimers();
    }
    void ShowController(PLumivex c) override
    {
        // show, raise, then activateWindow: a hidden window is shown first, then brought to the
        // front and given focus.
        if (UserOf(c) && UserOf(c)->CtrlForm) {
            UserOf(c)->CtrlForm->show();
            UserOf(c)->CtrlForm->raise();
            UserOf(c)->CtrlForm->activateWindow();
        }
    }
};

}  // namespace

TTimerMain* MainWindowTimerLink()
{
    // One stateless link, built on the first call and kept until the program ends; every caller
    // gets the same pointer.
    static MainWindowLink link;
    return &link;
}

}  // namespace lumivex
