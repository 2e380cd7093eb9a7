// The controller frame of the timer window: heads the block of one
// connected controller with its cycle length, trigger mode, "Run Include"
// choice and the buttons that run and stop timer mode on it alone. Every
// change goes to the light source at once. Main thread only.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "comport_ctrl.h"
#include "main_hub.h"
#include "timer_frame_host.h"

namespace lumivex {

class TTimerCtrlFrame : public QFrame {
    Q_OBJECT
public:
    explicit TTimerCtrlFrame(QWidget* parent = nullptr);

    void SetLumivex(PLumivex record) { Controller = record; }
    // Once the frame is built: the timer window shows or hides the
    // controller's TTL outputs.
    void ApplyShowTTL(bool show);
    // "Show TTL Outputs" and "Run Include" again from the controller's user
    // record, the trigger mode from DoCycle.
    void RefreshCtrlFrame();
    // The trigger-mode buttons from DoCycle, without traffic.
    void ShowTriggerMode();
    // Makes room in the row for every caption at the running font (after a
    // new controller name too); sets the frame's least width.
    void FitRow();

    // Handlers.
    void iMenuBtnMouseDown(Qt::MouseButton button);
    void pmCtrlPopup();
    void miTTLClick();
    void miShowLEDClick();
    void miShowTTLClick();
    void bNameClick();
    void cbRunChange();
    void seCycleChange();
    void rgTriggerChange();
    void bRunClick();
    void bStopClick();

    QFrame* pAll;
    QWidget* pNtTrgd;
    QWidget* pMenu;
    QLabel* iMenuBtn;
    QPushButton* bName;
    QLabel* Label1;
    QSpinBox* seCycle;
    QRadioButton* rgContinuous;
    QRadioButton* rgTrigger;
    QCheckBox* cbRun;
    QPushButton* bRun;
    QPushButton* bStop;
    QMenu* pmCtrl;
    QAction* miTTL;
    QAction* miRun;
    QAction* miShowLED;
    QAction* miShowTTL;

    // A controller frame's kind.
    int Tag = -1;
    PLumivex Controller = nullptr;
    bool Updating = false;
    bool Ready = false;
    TTimerFrameHost* Host = nullptr;
    // The controller's user record and controller window.
    TControllerHub* Hub = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The frame's making, in steps.
    void CreateControls();
    void CreateModeControls();
    void CreateMenus();
    // The controller's flags, false for one no longer listed.
    bool UsesAux() const;
    bool Included() const;
};

}  // namespace lumivex
