// The timer editor: the one window of the program in which the controllers'
// hardware timers are edited, run and stopped, and named configurations are
// saved, loaded and deleted. The main window owns the one there is: made
// when the first controller window asks for it, freed at the end.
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

#include <optional>
#include <string>
#include <vector>

#include "comport_ctrl.h"
#include "ini_file.h"
#include "main_hub.h"
#include "qn_api.h"
#include "timer_frame_host.h"
#include "tmr_cntrlr_frme.h"
#include "tmr_diagram_panel.h"
#include "tmr_led_frme.h"
#include "window_bounds.h"

namespace lumivex {

class TfTimers : public QWidget, public TTimerFrameHost {
    Q_OBJECT
public:
    // Parentless: the main window frees it at the end (a Qt parent would tie
    // it to the hidden main window on X11). `owner` is kept for the frames;
    // `main` is the program's hub, which the frames reach too.
    TfTimers(QWidget* owner, qn::p_qn engine, TMainHub* main);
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
    void SetRunInclude(PLumivex controller, bool include) override;
    void WriteLastCycles(PLumivex controller, int64_t cycles) override;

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
    QScrollArea* sbPanels = nullptr;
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
    TMainHub* Main = nullptr;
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
    // The window's making, in steps.
    void CreateTopBar();
    void CreateFrameArea();
    void CreateMenus();
    bool FormCreate();

    void BuildControllerFrames();
    // A controller frame built and filled from the settings; an output's
    // frame and diagram appended after it.
    struct TOutput {
        PLED LED;
        PAux Aux;
        PLxTmr FirstTimer;
    };
    TTimerCtrlFrame* CreateCtrlFrame(PLumivex c);
    void AddOutput(TTimerCtrlFrame* frame, const TOutput& output, const QString& name, const std::string& diagram_name,
                   TColour colour);
    void ClearFrames();
    void FitWidthToFrames();
    TTimerLEDFrame* CreateOutputFrame(int number, const QString& name);
    void SetUpDiagram(int number, const std::string& name, TColour colour);
    PTrigTimer Diagram(int number);
    TTimerLEDFrame* OutputFrameOf(PTrigTimer timer);
    TTimerCtrlFrame* CtrlFrameOf(PTrigTimer timer);
    std::vector<TTimerCtrlFrame*> CtrlFrames();
    std::string SectionOf(PLumivex controller) const;
    // The controller's "UseAux", false for one no longer listed.
    bool UseAux(PLumivex controller) const;
    void FormChangeBounds();
    // The stored bounds, brought onto the desktop.
    void RestoreBounds();
    // Records a size the window took while closed.
    void RecordClosedResize(const QSize& before);
    // Its place as stored; a size its frames gave it before it was exposed
    // is recorded once it is.
    TWindowPlace Place;
    std::string ItemBytes(int index, int role) const;
    // The file of the configuration selected in the list once the question
    // (its text, then the name in quotes) is answered Yes; without a
    // selection, the warning `none`.
    std::optional<std::string> ConfirmSelected(const char* none, const char* caption, const std::string& question);
};

}  // namespace lumivex
