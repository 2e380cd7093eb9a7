// The main window as the program's other windows reach it: the controller
// list with each listed controller's user record and controller window, the
// settings file, the timer window, and what the channel windows tell it. The
// main window is the one hub of the program; it hands itself to the windows
// it makes (through its controller list to the controller windows), and
// they hand it on to theirs. A window made without a hub reads default
// settings and writes none.
#pragma once

#include <cstdint>

#include "comport_ctrl.h"
#include "ini_file.h"

class QAction;
class QMenu;

namespace lumivex {

class TfLumivexCtrl;
class TfLEDCtrl;
class TfTimers;
class TControllerList;

// The controller list's record of a listed controller, in its device
// record's ControllerRecord (and pointing back to it).
struct TLumivexUser {
    int32_t ComNumber = 0;
    PLumivex LumivexRec = nullptr;
    // nullptr while not connected.
    TfLumivexCtrl* CtrlForm = nullptr;
    // "Lumivex on COMn" under "Controllers": its sub-menu and its item.
    QMenu* ControllerMenu = nullptr;
    QAction* ControllerItem = nullptr;
    QAction* ConnectItem = nullptr;
    // "Controller...", nullptr while not connected.
    QAction* WindowItem = nullptr;
    bool UseAux = false;
    bool RunInclude = false;
    uint32_t Busy = 0;
    // The list that holds it, which hears of its communication failures.
    TControllerList* List = nullptr;
    // Connected: its windows built and its item "Disconnect", until it is
    // disconnected or fails. Counted: it counts in ConnectedNum.
    bool Connected = false;
    bool Counted = false;
    // Let go of after a failure: its windows still show it, disconnected,
    // and its item offers "Connect".
    bool Failed = false;
    // "Connect" was asked while it was being handed back: it connects once
    // the hand-back has ended.
    bool ConnectPending = false;
};

// The main window's record of a present channel of a connected controller,
// in the channel record's Window: its tray item and its window.
struct TLEDUser {
    QAction* MenuItem = nullptr;
    TfLEDCtrl* ChannelForm = nullptr;
};

inline TLumivexUser* UserOf(PLumivex L) { return L ? static_cast<TLumivexUser*>(L->ControllerRecord) : nullptr; }
inline TLEDUser* LEDUserOf(PLED LED) { return LED ? static_cast<TLEDUser*>(LED->Window) : nullptr; }

// A listed controller as the timer window and its frames reach it. A
// controller that is no longer listed is never looked into (its record may
// be gone): it has no flags (nullptr), no busy bits, and nothing is done.
class TControllerHub {
public:
    // Its user record's flags and busy bits.
    virtual bool* UseAux(PLumivex controller) = 0;
    virtual bool* RunInclude(PLumivex controller) = 0;
    virtual uint32_t Busy(PLumivex controller) = 0;
    // Its controller window, nothing without one: the running state
    // (BusyRunning and the channel windows hidden), the device's display of
    // its timers (a box until the user closes it), the window shown and
    // brought to the front.
    virtual void SetRunning(PLumivex controller, bool running) = 0;
    virtual void ShowLEDTimers(PLumivex controller) = 0;
    virtual void ShowAuxTimers(PLumivex controller) = 0;
    virtual void ShowController(PLumivex controller) = 0;

protected:
    ~TControllerHub() = default;
};

class TMainHub : public TControllerHub {
public:
    // The controller list in COM order: the controllers listed, those with
    // an open port, the largest cycle time among the listed ones.
    virtual int32_t ListedCount() const = 0;
    virtual PLumivex ListedController(int32_t n) const = 0;
    virtual int32_t ConnectedCount() const = 0;
    virtual PLumivex ConnectedController(int32_t n) const = 0;
    virtual uint32_t MaxCycleTime() const = 0;
    // The record of COM n; nullptr for an empty slot or one beyond the list.
    virtual PLumivex Slot(int32_t n) const = 0;
    virtual void DisconnectController(int32_t n) = 0;
    // A controller whose port a failure closed: its windows go and it is
    // connected anew.
    virtual void ConnectAgain(int32_t n) = 0;
    // A controller was let go of after a failure its window met (reading it
    // again failed): every window shows it disconnected.
    virtual void ConnectionLost(PLumivex controller) = 0;
    // Every listed controller shows its timers until the user closes the box.
    virtual void ShowAllLEDTimers() = 0;
    virtual void ShowAllTTLTimers() = 0;

    // The settings file, nullptr when there is none, and writes to it that
    // are logged when the save fails.
    virtual qn::platform::IniFile* Settings() = 0;
    virtual bool IniWriteBool(const char* section, const char* key, bool value) = 0;
    virtual bool IniWriteInteger(const char* section, const char* key, int32_t value) = 0;

    // The channel windows: the option that opens their advanced panel under
    // the mouse, and one of them exposed, hidden or gone (a tiling run may
    // be waiting for it).
    virtual bool AutoAdvancedOn() const = 0;
    virtual void ChannelSettled() = 0;
    // "Tile All Channels" of a controller, its windows to stand side by side
    // from (x, y): in "Tile All" they are shown and the one row, which holds
    // them, is laid out from there (true); otherwise nothing is done here
    // (false) and the controller lays out its own windows.
    virtual bool TileOneRowFrom(PLumivex controller, int32_t x, int32_t y) = 0;

    // The timer window, which the main window owns: made once, when the
    // first controller window asks; shown and brought to the front; told of
    // a channel's new colour or name. Without it nothing is done.
    virtual void MakeTimerWindow() = 0;
    virtual void ShowTimerWindow() = 0;
    virtual void ChannelColourChanged(PLED channel) = 0;
    virtual void ChannelNameChanged(PLED channel) = 0;

protected:
    ~TMainHub() = default;
};

}  // namespace lumivex
