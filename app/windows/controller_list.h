// The list of light sources the hot-plug watch reports, one per COM number:
// each one's device record, its user record and its sub-menu under
// "Controllers"; attaching, connecting, disconnecting and removing them,
// and the tray menu's commands per controller and for all of them.
//
// The main window makes it and connects its signals: the list logs, asks
// for tiling and tells of connections through them, and reaches nothing of
// the main window's besides the hub it hands the controller windows.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "LEDCtrlLocal.h"
#include "comport_ctrl.h"
#include "lumivex_ctrl.h"
#include "main_hub.h"

class QAction;
class QMenu;
class QTimer;
class QWidget;

namespace lumivex {

class TControllerList : public QObject {
    Q_OBJECT
public:
    // Ten empty slots. `owner` owns the controller windows, which reach
    // `hub`; `controllers` gets one sub-menu per listed controller. Light
    // sources let go of are handed back through it (LetGo) from then on.
    TControllerList(QWidget* owner, TMainHub* hub, QMenu* controllers);
    // Waits for every hand-back.
    ~TControllerList() override;

    // The engine the ports are opened with, once it runs.
    void SetEngine(qn::p_qn engine) { Engine = engine; }

    // The hot-plug watch's attach and detach handlers (the record is the
    // watch's copy, valid during the call); every listed controller removed,
    // at the program's end.
    void AddLumivex(PCPDataRec record);
    void RemoveLumivex(int32_t n);
    // The program ends: every open port handed back, each on a thread of its
    // own, and every hand-back under way waited for, within one hand-back's
    // bound; then every controller removed.
    void RemoveAll();
    void HandBackAll();

    bool ConnectController(int32_t n);
    void DisconnectController(int32_t n);
    // Every "Connect" of a listed controller: the windows that show a failure
    // go, and it is connected, or once its hand-back has ended, if one is
    // under way (the log says so).
    void Connect(int32_t n);
    // A controller whose port a failure closed: its windows go, and it is
    // connected anew.
    void ConnectAgain(int32_t n) { Connect(n); }
    // A connected controller was let go of after a failure: its windows show
    // it disconnected and take no input, its item offers "Connect", it no
    // longer counts as connected, and the log says so once.
    void LostConnection(PLumivex L);
    // A hand-back of COM n has not ended.
    bool HandingBack(int32_t n) { return HandBacks->Running(n); }
    // The tray menu's items: a controller's "Connect"/"Disconnect",
    // "Controller..." and channel items; "Connect All", "Disconnect All".
    void ConnectItemClick(QAction* item);
    void ControllerItemClick(QAction* item);
    void LEDItemClick(QAction* item);
    // Each clicks the item of every controller it is for, one controller per
    // turn of the event loop: the controllers listed at the click whose port
    // is closed ("Connect All") or open ("Disconnect All"), each passed over
    // if by its turn it is no longer listed as it was then or its port
    // changed. "Connect All" again while its run goes on adds only the
    // controllers the run does not have; the other command ends the run and
    // starts its own.
    void ConnectAll();
    void DisconnectAll();
    // Whether a run of either is under way.
    bool AllRunning() const { return AllCommand != TAllCommand::None; }
    // The program ends: a run under way takes no further step, and none
    // starts any more.
    void StopAll();
    // COM n's "Connect"/"Disconnect" item clicked, if it is listed.
    void ClickConnectItem(int32_t n);

    // The record of COM n; nullptr for an empty slot or one beyond the list.
    PLumivex Slot(int32_t n) const;
    // Slots so far: 10 at start, lengthened to the highest COM number listed.
    size_t SlotCount() const { return Lumivexes.size(); }
    // Listed and connected controllers as the menu counts them.
    int32_t ListedNum() const { return ListedNum_; }
    int32_t ConnectedNum() const { return ConnectedNum_; }
    // The controller list in COM order as the hub gives it (main_hub.h).
    int32_t ListedCount() const;
    PLumivex ListedController(int32_t n) const;
    int32_t ConnectedCount() const;
    PLumivex ConnectedController(int32_t n) const;
    uint32_t MaxCycleTime() const;
    // The controller windows not torn down, in COM order.
    std::vector<TfLumivexCtrl*> Windows() const;

    // The user record of a controller still in the list, without looking
    // into one that is not (its record may be gone); its controller window.
    TLumivexUser* ListedUser(PLumivex controller) const;
    TfLumivexCtrl* ListedWindow(PLumivex controller) const;
    // The hub's view of a listed controller (main_hub.h).
    bool* UseAux(PLumivex controller);
    bool* RunInclude(PLumivex controller);
    uint32_t Busy(PLumivex controller);
    void SetRunning(PLumivex controller, bool running);
    void ShowLEDTimers(PLumivex controller);
    void ShowAuxTimers(PLumivex controller);
    void ShowController(PLumivex controller);

    // Every connected controller's shown channel windows in front.
    void ShowAllChannelForms();
    // Every listed controller shows its timers until the user closes the box.
    void ShowAllTTLTimers();
    void ShowAllLEDTimers();

    // The protocol's communication-failure handler reached one of ours: the
    // failure is logged once and the light source let go of (LetGo).
    void CommFailed(PLumivex L);

signals:
    // A log sentence.
    void logged(const std::string& text, bool balloon);
    // Around a connection: the splash shows and no tiling runs meanwhile.
    void connectStarted();
    void connectEnded();
    // COM n was listed (connecting it is the main window's choice); a
    // controller was connected, its windows built; one was disconnected
    // (its record still listed).
    void listed(int32_t n);
    void connected(PLumivex controller);
    void disconnected(PLumivex controller);
    // A channel window moved or resized by its user asks for a tiling run.
    void retileRequested(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height);

private:
    void Log(const std::string& text, bool balloon = false) { emit logged(text, balloon); }
    // A connected controller's windows and items gone, its item "Connect"
    // again; false when it had no controller window.
    bool DropWindows(PLumivex L);
    // A hand-back of COM n ended: a "Connect" that waited for it goes ahead.
    void HandBackEnded(int32_t n);
    void ShowAllTimers(bool (*command)(PLumivex), const char* text);

    enum class TAllCommand { None, Connect, Disconnect };
    // One controller of a run: its COM number and the item it had when the
    // run took it (gone, or another, once it was removed).
    struct TAllStep {
        int32_t Com;
        QPointer<QAction> Item;
    };
    // Whether the controller's port is in the state `command` is for.
    static bool PortWanted(TAllCommand command, PLumivex L);
    void StartAll(TAllCommand command);
    void AllStep();

    QWidget* Owner;
    TMainHub* Hub;
    QMenu* ControllersMenu;
    qn::p_qn Engine = nullptr;
    // Slot k holds the controller on COM k+1.
    std::vector<std::unique_ptr<TLumivex>> Lumivexes;
    int32_t ListedNum_ = 0;
    int32_t ConnectedNum_ = 0;
    // The run of "Connect All" or "Disconnect All": the controllers still to
    // go, every item it took (so that none is taken twice), and the timer of
    // its next turn, which is started only while no step runs.
    TAllCommand AllCommand = TAllCommand::None;
    std::deque<TAllStep> AllQueue;
    std::vector<QPointer<QAction>> AllTaken;
    QTimer* AllTmr;
    bool AllStepping = false;
    bool AllStopped = false;
    // The hand-backs under way; what their ends are told through, which
    // forgets this list when it goes.
    std::shared_ptr<TControllerList*> Alive;
    std::unique_ptr<THandBacks> HandBacks;
};

// The protocol's communication-failure handler of every listed controller.
void CommFailure(PLumivex Lumivex);

}  // namespace lumivex
