// The main window: the program's hub and its log window. Creating it starts
// the engine, reads the settings, opens the log file and starts the hot-plug
// watch; it owns the tray icon and its menu, the controller list and the
// timer window, polls the watch every 10 ms, receives every engine
// notification and ends the program.
//
// The other windows reach it as their hub (main_hub.h), which it hands
// them; the controller list (controller_list.h) signals it. MainForm is for
// what has no other way to it: the engine's notification procedure, the
// start-up and the quit signals' answer.
#pragma once

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comport_ctrl.h"
#include "controller_list.h"
#include "ini_file.h"
#include "log_file.h"
#include "main_hub.h"
#include "qn_api.h"
#include "tiling.h"
#include "tray.h"
#include "window_bounds.h"

namespace lumivex {

class TMainForm : public QWidget, public TMainHub {
    Q_OBJECT
public:
    // The window's layout only, hidden; the log window exists before the
    // engine starts, so notifications during its start are shown.
    TMainForm();
    // FormDestroy.
    ~TMainForm() override;

    // The rest of the window's creation: engine, settings, log file, watch,
    // tray and timer. false when the engine did not start: its errors were
    // shown in a box and the log procedure removed again; neither the tray
    // nor the watch was started and the program ends with -1.
    bool FormCreate();

    // The program's log: the log window (newest line on top), the log file
    // when "WriteLog" is on, and a tray balloon when asked. GUI thread; from
    // another thread the text is handed to it.
    void LogMessage(const std::string& text, bool balloon);

    // The hub's settings: writes through Ini log a failed save once, until a
    // save succeeds again. They return what the write returned.
    qn::platform::IniFile* Settings() override { return Ini.get(); }
    bool IniWriteBool(const char* section, const char* key, bool value) override;
    bool IniWriteInteger(const char* section, const char* key, int32_t value) override;

    // The program ends from here: quitting, the device check stopped, and
    // the timer window told, so that the windows Qt closes on its way out
    // keep what their user left (Qt closes them before its loop returns).
    // Before anything asks Qt to quit; a session's end, which asks Qt
    // itself, is marked as its quit event arrives.
    void MarkEnd();

    // Shows the window and brings it to the front.
    void ShowAndRaise();
    void BringToFront();

    // Handlers.
    void DevChkTmrTimer1();
    void DevChkTmrTimer2();
    // One tick of DevChkTmr with whichever handler is current.
    void DevChkTmrTick();
    void TrayIconClick();
    void bTrayClick();
    void bQuitClick();
    void bMenuClick();
    void miAutoCntrlClick();
    void miTileNoneClick();
    void miTileCtrllrClick();
    void miTileAllClick();
    void miAutoAdvancedClick();
    void miSystemClick();
    void miShowAllClick();
    void miTimersClick();
    void miConnAllClick();
    void miDisConnAllClick();
    void miAboutClick();
    void miHelpClick();
    void miQuitClick();
    void AppIdle();

    // The hub's controller list (main_hub.h), kept by Controllers.
    PLumivex Slot(int32_t n) const override { return Controllers->Slot(n); }
    int32_t ListedCount() const override { return Controllers->ListedCount(); }
    PLumivex ListedController(int32_t n) const override { return Controllers->ListedController(n); }
    int32_t ConnectedCount() const override { return Controllers->ConnectedCount(); }
    PLumivex ConnectedController(int32_t n) const override { return Controllers->ConnectedController(n); }
    uint32_t MaxCycleTime() const override { return Controllers->MaxCycleTime(); }
    void DisconnectController(int32_t n) override { Controllers->DisconnectController(n); }
    void ConnectAgain(int32_t n) override;
    void ConnectionLost(PLumivex controller) override { Controllers->LostConnection(controller); }
    void ShowAllTTLTimers() override { Controllers->ShowAllTTLTimers(); }
    void ShowAllLEDTimers() override { Controllers->ShowAllLEDTimers(); }
    bool* UseAux(PLumivex controller) override { return Controllers->UseAux(controller); }
    bool* RunInclude(PLumivex controller) override { return Controllers->RunInclude(controller); }
    uint32_t Busy(PLumivex controller) override { return Controllers->Busy(controller); }
    void SetRunning(PLumivex controller, bool running) override { Controllers->SetRunning(controller, running); }
    void ShowLEDTimers(PLumivex controller) override { Controllers->ShowLEDTimers(controller); }
    void ShowAuxTimers(PLumivex controller) override { Controllers->ShowAuxTimers(controller); }
    void ShowController(PLumivex controller) override { Controllers->ShowController(controller); }
    bool AutoAdvancedOn() const override { return AutoAdvanced; }

    // The timer window (main_hub.h); nullptr until made.
    void MakeTimerWindow() override;
    void ShowTimerWindow() override;
    void ChannelColourChanged(PLED channel) override;
    void ChannelNameChanged(PLED channel) override;
    TfTimers* TimerWindow() const { return Timers.get(); }

    // The window tiling (tiling.h): one run, never nested; with a record,
    // that controller's window `channel` asked and stays where it is.
    void Retile(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height);
    void RetileRequest(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height);
    // The controllers with a controller window, in COM order.
    std::vector<TTileRow> TileRows() const;
    TTilePoint TileOrigin(bool forMovedWindow) const;
    void TileControllers(TTileAsker asker, int64_t x, int64_t y, int32_t height, int32_t gap, bool continuous);
    void TileController(PLumivex record, TTileAsker asker, int64_t x, int64_t y, int32_t& height);
    // A visible, not minimised channel window not exposed since its show:
    // runs wait for it.
    bool ChannelAwaitingExposure() const;
    // A channel window was exposed, hidden or destroyed: a run that waited
    // for the frames follows once none is awaited.
    void ChannelSettled() override;
    bool TileOneRowFrom(PLumivex controller, int32_t x, int32_t y) override;

    // Components.
    QPlainTextEdit* Memo1;
    QWidget* Panel2;
    QPushButton* bMenu;  // only while the desktop has no tray
    QPushButton* bTray;
    QPushButton* bQuit;
    std::unique_ptr<TTray> TrayIcon;
    QTimer* DevChkTmr;
    QMenu* TrayMenu;
    QAction* miSetup;
    QAction* miAutConn;
    QAction* MenuItem3;
    QAction* miTileNone;
    QAction* miTileCtrllr;
    QAction* miTileAll;
    QActionGroup* TileModes;
    QAction* miAutoAdvanced;
    QAction* miSystem;
    QAction* N1;
    QAction* miShowAll;
    QAction* miTimers;
    QAction* miDevices;
    QAction* miConnAll;
    QAction* miDisConnAll;
    QAction* N2;
    QAction* miAbout;
    QAction* miHelp;
    QAction* miQuit;
    // The light sources listed, their sub-menus under "Controllers".
    TControllerList* Controllers;
    // The balloon's title and text as last set.
    QString BalloonTitle = "Tarnwell Lumivex";
    QString BalloonHint = "Control Panel";

    // Fields.
    bool Creating = false;
    qn::p_qn Engine = nullptr;
    bool TileByCntrlr = true;
    bool TileAll = true;
    bool AutoOpenCntrls = true;
    bool AutoAdvanced = false;
    bool Retiling = false;
    // A run waited for frames (RetilePending) and is queued (RetilePosted).
    bool RetilePending = false;
    bool RetilePosted = false;
    // Where the one row was laid out from before its frames were known: the
    // waiting run starts there.
    std::optional<TTilePoint> PendingRowStart;
    bool Quitting = false;
    std::unique_ptr<qn::platform::IniFile> Ini;
    // The log window's place as stored.
    TWindowPlace Place;

protected:
    void showEvent(QShowEvent* event) override;      // FormShow
    void hideEvent(QHideEvent* event) override;      // FormHide
    void closeEvent(QCloseEvent* event) override;    // FormClose
    void moveEvent(QMoveEvent* event) override;      // FormChangeBounds
    void resizeEvent(QResizeEvent* event) override;  // FormChangeBounds

private:
    // The window's making, in steps.
    void ResetUnitState();
    void CreateControls();
    void CreateMenus();
    void CreateControllerList();
    void CreateSetupMenu(QMenu* setup);
    void CreateTimers();
    void CreateTrayIcon();
    // FormCreate's steps. OpenSettings gives the configuration folder
    // ("/"-ended), empty when there is none.
    bool StartEngine();
    void ServeMessageWindows();
    std::string OpenSettings();
    void ApplySettings(const std::string& folder);

    void FormShow();
    void FormHide();
    void FormChangeBounds();
    void SetTileMarks();
    void SetTileMode(TTileMode mode);
    void RunPendingRetile();
    void OpenLogFile(const std::string& folder);
    void WriteLogLine(const std::string& text);
    bool IniSaved(bool ok);
    bool TrayAvailable();

    std::unique_ptr<TfTimers> Timers;
    void (TMainForm::*TickHandler)() = &TMainForm::DevChkTmrTimer1;
    bool WatchStarted = false;
    bool IniFailureLogged = false;
};

// The main window.
extern TMainForm* MainForm;
// [Setup] "WriteLog": log lines also go to the log file.
extern bool WriteLog;
// The log file "LumiLog.txt" and its path.
extern TLogFile LogFile;
extern std::string LogFileName;
// Ticks of the start-up polling period.
extern int32_t StartupPollCount;
// Set once the notification procedure has been removed from the core.
extern bool LogProcRemoved;

// The program's notification procedure, installed in the core: any thread.
// Always answers 5, but level 49 raises qn::engine_exception at the sender.
int64_t EngineNotifyProc(qn::p_qn engine, uint64_t flags, int64_t res, qn::p_qn_str msg);

// Where "Help" says the manual is when its document is not: the manual page,
// and the README that the package installs in <prefix>/share/doc/lumivex/
// when the program in `programFolder` (<prefix>/lib/lumivex) has it there.
std::string ManualPlaces(const QString& programFolder);

// Ends the process after a terminal engine error (_exit); tests replace it.
using TTerminate = void (*)(int code);
extern TTerminate TerminateProgram;

}  // namespace lumivex
