// The timer editor: the one window of the program in which the controllers'
// hardware timers are edited, run and stopped, and named configurations are
// saved, loaded and deleted. Made by the first controller window, freed by
// the main window at the end.
//
// It stacks in its scroll box, per connected controller, a controller frame
// and, per present LED channel and then TTL output, an output frame above a
// timer diagram. Frames and diagrams are built again from nothing after
// every connection and disconnection.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QWidget>

#include <string>
#include <vector>

#include "comport_ctrl.h"
#include "ini_file.h"
#include "qn_api.h"
#include "timer_frame_host.h"
#include "tmr_cntrlr_frme.h"
#include "tmr_diagram_panel.h"
#include "tmr_led_frme.h"

namespace lumivex {

// The main window's controller lists, its settings and each listed
// controller's user record and controller window, as the timer window uses
// them. The main window hands its own to the timer window.
class TTimerMain {
public:
    virtual int32_t ConnectedCount() = 0;
    virtual PLumivex ConnectedController(int32_t n) = 0;
    virtual int32_t ListedCount() = 0;
    virtual PLumivex ListedController(int32_t n) = 0;
    virtual uint32_t MaxCycleTime() = 0;
    virtual void ShowAllLEDTimers() = 0;
    virtual void ShowAllTTLTimers() = 0;

    // The settings file; nullptr when there is none.
    virtual qn::platform::IniFile* Settings() = 0;
    // Writes that are logged when the save fails.
    virtual bool IniWriteBool(const char* section, const char* key, bool value) = 0;
    virtual bool IniWriteInteger(const char* section, const char* key, int32_t value) = 0;

    // The controller's user record (UseAux, RunInclude, Busy); nullptr for a
    // controller that is no longer listed.
    virtual bool* UseAux(PLumivex controller) = 0;
    virtual bool* RunInclude(PLumivex controller) = 0;
    virtual uint32_t Busy(PLumivex controller) = 0;
    // Its controller window: the running state, the device's display of its
    // timers, the window shown and brought to the front.
    virtual void SetRunning(PLumivex controller, bool running) = 0;
    virtual void ShowLEDTimers(PLumivex controller) = 0;
    virtual void ShowAuxTimers(PLumivex controller) = 0;
    virtual void ShowController(PLumivex controller) = 0;

protected:
    ~TTimerMain() = default;
};

// The program's main window as TTimerMain.
TTimerMain* MainWindowTimerLink();

class TfTimers : public QWidget, public TTimerFrameHost {
    Q_OBJECT
public:
    // Parentless: the main window frees it at the end (a Qt parent would tie
    // it to the hidden main window on X11). `owner` is kept for the frames.
    // Without `main`, the program's main window.
    TfTimers(QWidget* owner, qn::p_qn engine, TTimerMain* main = nullptr);
    ~TfTimers() override;

    // After a controller was connected / disconnected: the frames are built
    // again from the main window's list, whatever controller is given.
    void AddLumivex(PLumivex controller);
    void RelistLumivex(PLumivex controller);
    // The channel window's notices.
    void ChannelColourChanged(PLED channel);
    void ChannelNameChanged(PLED channel);

    // TTimerFrameHost.
    void ArrangeFrames() override;
    void RefreshDiagram(PLxTmr timer) override;
    void RefreshCycles() override;
    void SetShowTTL(PLumivex controller, bool show) override;
    bool UseAux(PLumivex controller) override;
    bool RunInclude(PLumivex controller) override;
    void SetRunInclude(PLumivex controller, bool include) override;
    void WriteLastCycles(PLumivex controller, int64_t cycles) override;
    void SetRunning(PLumivex controller, bool running) override;
    void ShowLEDTimers(PLumivex controller) override;
    void ShowAuxTimers(PLumivex controller) override;
    void ShowController(PLumivex controller) override;

    void RefreshAll(bool apply);
    void WriteAllCycleTimes();
    void RefreshOutput(PTrigTimer timer);
    // The diagrams' callbacks.
    void TimerPrptyChange(PTrigTimer timer, int32_t index, bool& enabled, int32_t& on, int32_t& off);
    void TimerStatusUpdate(const std::string& status);

    // The configuration files. Each entry of cbConfigs holds its file's name
    // as bytes (Qt::UserRole) and the configuration's name as bytes
    // (kConfigNameRole) beside the text shown.
    static constexpr int kConfigNameRole = Qt::UserRole + 1;
    void ListConfigurations();
    void SaveConfiguration(const std::string& name);
    void LoadConfiguration(const std::string& name);
    void DeleteConfiguration(const std::string& name);

    // Handlers.
    void bRunClick();
    void bStopAllClick();
    void bSaveClick();
    void bLoadClick();
    void bDELClick();
    void miTTLShowClick();
    void miTTLHideClick();
    void miShowLEDClick();
    void miShowTTLClick();

    // Components.
    QWidget* pTop;
    QWidget* pMenu;
    QLabel* iMenuBtn;
    QLabel* Label1;
    QComboBox* cbConfigs;
    QPushButton* bLoad;
    QPushButton* bSave;
    QPushButton* bDEL;
    QPushButton* bRun;
    QPushButton* bStopAll;
    QWidget* pTimers;
    QScrollArea* sbPanels;
    // The scroll area's content: frames and panels are placed by hand.
    QWidget* FFrameParent;
    QStatusBar* StatusBar1;
    QMenu* pmCtrl;
    QAction* miTTLShow;
    QAction* miTTLHide;
    QAction* miShowLED;
    QAction* miShowTTL;

    // Fields.
    bool FQuitting = false;
    qn::p_qn FEngine = nullptr;
    QWidget* Owner = nullptr;
    TTimerMain* Main = nullptr;
    bool FRestoring = false;
    // One panel per diagram, in creation order: the index is the diagram's
    // number; the record lives in its panel.
    std::vector<QPointer<TTrigTimerView>> FTimers;
    // Every frame and panel in stacking order.
    std::vector<QPointer<QWidget>> FFrames;
    // Ends in "/".
    std::string FConfigFolder;
    // Rebuilds so far (AddLumivex and RelistLumivex alike).
    int Rebuilds = 0;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControllerFrames();
    void ClearFrames();
    void FitWidthToFrames();
    TTimerLEDFrame* CreateOutputFrame(int number, const QString& name);
    void SetUpDiagram(int number, const std::string& name, TColour colour);
    PTrigTimer Diagram(int number);
    TTimerLEDFrame* OutputFrameOf(PTrigTimer timer);
    TTimerCtrlFrame* CtrlFrameOf(PTrigTimer timer);
    std::vector<TTimerCtrlFrame*> CtrlFrames();
    std::string SectionOf(PLumivex controller) const;
    bool Listed(PLumivex controller);
    void FormChangeBounds();
    std::string ItemBytes(int index, int role) const;
};

// The program's one timer window, nullptr until the first controller window.
extern TfTimers* fTimers;

}  // namespace lumivex
