// The controller window: one per connected light source. It owns the
// controller's channel windows, polls the device's status for them, stores
// and reloads the power-up configuration, resets the connection, shows the
// serial traffic when asked, and shows, hides and tiles its channel windows.
//
// Made and torn down by the main window (connect, disconnect), which it
// reaches as its hub; GUI thread only. The controller's busy bits live in
// its TLumivexUser.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "comport_ctrl.h"
#include "fled.h"
#include "main_hub.h"
#include "qn_api.h"
#include "status_polls.h"
#include "tiling.h"

namespace lumivex {

// The traffic log keeps this many of its newest lines.
inline constexpr int kUSBLogLines = 2000;
// Lines reach the traffic log together: those of one moment at once, a
// stream of them (the status polls) at most this often. A change of the log
// for every frame, each repainting it, took several times what the whole
// program takes without the log.
inline constexpr int kUSBLogShowMs = 500;

class TfLumivexCtrl : public QWidget {
    Q_OBJECT
public:
    // Parentless tool window (the main window deletes it); makes the timer
    // window with `owner` when none exists yet. `hub` is the main window.
    TfLumivexCtrl(QWidget* owner, qn::p_qn engine, PLumivex device, TMainHub* hub);
    // Touches no record: TearDown let go of them.
    ~TfLumivexCtrl() override;

    void BuildChannelForms(TTileRequest tileRequest);
    void ShowChannel(int32_t i);
    void BringChannelsToFront();
    // The port was closed for a failure: polling stops, nothing takes input
    // for the device any more, and "Disconnect" becomes "Connect" (the
    // controller connected anew).
    void MarkCommFailed();
    bool CommFailed() const { return CommFailed_; }
    // Every present channel's window got its first commands through.
    bool AllChannelsSetUp() const;
    // Steady-clock ms before which no turn of status polls starts.
    static int64_t PollGateMs();
    bool PollsBackedOffNow() const;
    // A status poll may start: nothing keeps it out (busy bits, the
    // program's end), and the window still has its device.
    bool MayPoll() const;
    // After its poll in a turn, or alone (begun at steady-clock `startedMs`):
    // the channel windows show a status that was read, and the log hears of
    // a change of rate.
    void PollDone(bool read, TPollTurns::Change change, int64_t startedMs);
    // FormDestroy's steps, at once, for a window freed later: polling stops,
    // the channel windows go, the records are let go of and the window hides.
    void TearDown();
    bool TornDown() const { return TornDown_; }

    // For the timer editor.
    void SetRunning(bool running);
    bool IsRunning() const;
    uint32_t GetBusy() const;
    void ShowAuxTimers();
    void ShowLEDTimers();
    // For the channel windows: the channel's name changed.
    void UpdateChannelTab(PLED LED);

    TLumivexUser* GetUser() const;
    void SetBusy(uint32_t value);
    void SetShownChannel(int32_t i, bool shown);
    void ShowAllChannels();
    void HideAllChannels();
    void SetAllSuppressed(bool suppressed);
    void TileChannels();

    // The window tiling's view of the channel windows: the row of the
    // visible ones in channel order (tiling.h), none while torn down.
    TTileRow TileRow() const;
    TfLEDCtrl* FirstVisibleChannel() const;
    int32_t TileLeft() const;
    int32_t TileTop() const;
    int64_t RowRight() const;
    // Lays out the row from (x, y); the window of (record, channel) stays.
    void TileChannelsAt(PLumivex record, int32_t channel, int64_t x, int64_t y, int32_t& height) const;

    // Handlers.
    void HWReportsTimer();
    void cbReportsChange();
    void cbLoggingChange();
    void bClearClick();
    // The traffic log: a line to show, and every waiting line shown now.
    void AddUSBLogLine(const char* str);
    void ShowUSBLogLines();
    void bFlushClick();
    void bStoreClick();
    void bRevertClick();
    void bRefreshChange();
    void dDisconnectClick();
    void bCloseClick();
    void bShowClick();
    void bHideClick();
    void FormDblClick();

    // Components.
    QWidget* pLeft;
    QPushButton* dDisconnect;
    QPushButton* bStore;
    QPushButton* bRevert;
    QPushButton* bFlush;
    QPushButton* bHideAll;
    QPushButton* bShowAll;
    QPushButton* dFindAll;
    QPushButton* bRefresh;
    QTabBar* tcLEDs;
    QWidget* pLED;
    QPushButton* bShow;
    QPushButton* bHide;
    QPushButton* bClose;
    QWidget* pRight;
    QCheckBox* cbReports;
    QCheckBox* cbLogging;
    QPushButton* bClear;
    QPlainTextEdit* mUSBLog;
    QTimer* HWReports;
    // Runs while lines wait to be shown in mUSBLog.
    QTimer* USBLogShow;
    // Since lines were last shown; invalid before.
    QElapsedTimer USBLogShown;

    // Fields.
    PLumivex Device = nullptr;
    qn::p_qn Engine = nullptr;
    TMainHub* Hub = nullptr;
    std::string Section;
    TTileRequest TileRequest;
    std::vector<TfLEDCtrl*> Channels;
    std::vector<int32_t> TabChannels;
    // [Setup] or the controller's "HWReportInterval"; below 1 never polls.
    int32_t ReportInterval = 25;
    // Polls and bundles read so far.
    uint64_t Polls = 0;
    // When the last of them began (steady-clock ms; -1: none yet).
    int64_t PollStartedMs = -1;

signals:
    // A sentence for the program's log.
    void logged(const std::string& text);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The window's making, in steps.
    void CreateControls();
    void CreateTrafficLog();
    void CreateTimers();

    void UpdateHWReports();
    void ShowDisplayMode(bool (*command)(PLumivex), const char* what);
    // After a box: still this window with its device, found again by COM
    // number.
    bool StillHere(int32_t com) const;
    // The store or revert confirmation answered Yes, and window and controller are still here.
    bool ConfirmStoring(const char* text);
    void ReadAgain();

    bool TornDown_ = false;
    bool CommFailed_ = false;
    // The traffic log's lines not shown yet, oldest first.
    std::deque<QString> USBLogWaiting;
};

// The traffic log procedure of every controller with "USB Logging" ticked.
void USBLogProc(PLumivex Lumivex, const char* str);

// A channel's tab caption: its name cut at the first zero, decoded with
// replacement, trimmed of characters up to blank, "&" shown as itself.
QString ChannelTabCaption(const TLED& LED);

}  // namespace lumivex
