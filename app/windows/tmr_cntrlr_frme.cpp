#include "tmr_cntrlr_frme.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScopedValueRollback>

#include <algorithm>
#include <utility>

#include "dialogs.h"
#include "fit_caption.h"
#include "widget_helpers.h"

namespace lumivex {

namespace {

// The designed row: the gap between controls pushed right, the panel's
// width and its margin right of "Run", and "Stop"'s distance from the
// frame's right edge.
constexpr int kRowGap = 4;
constexpr int kPanelWidth = 646;
constexpr int kPanelMargin = 11;
constexpr int kStopMargin = 6;

}  // namespace

TTimerCtrlFrame::TTimerCtrlFrame(QWidget* parent) : QFrame(parent)
{
    resize(734, 37);
    setToolTip("Lumivex controller.");
    setAutoFillBackground(true);
    CreateControls();
    FitRow();
    CreateMenus();
}

// The row: the menu picture, the controller's name, its cycle, trigger mode
// and "Run Include", "Run"; "Stop" on the right, outside the panel that is
// disabled while the timers run.
void TTimerCtrlFrame::CreateControls()
{
    pAll = MakeNamed<QFrame>("pAll", this);
    pAll->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pAll->setGeometry(0, 0, 734, 37);
    pNtTrgd = MakeNamed<QWidget>("pNtTrgd", pAll);
    pNtTrgd->setGeometry(1, 1, 646, 35);
    pMenu = MakeNamed<QWidget>("pMenu", pNtTrgd);
    pMenu->setGeometry(0, 0, 28, 35);
    iMenuBtn = MakeMenuButton(pMenu, {8, 8}, "Lumivex timers menu.", this);

    bName = MakeButton(pNtTrgd, "bName", QString(), this, &TTimerCtrlFrame::bNameClick);
    bName->setGeometry(32, 4, 127, 24);
    bName->setToolTip("Lumivex controller.");
    Label1 = MakeLabel(pNtTrgd, "Label1", "Cycle", 168, 8);
    seCycle = MakeNamed<QSpinBox>("seCycle", pNtTrgd);
    seCycle->setGeometry(204, 4, 52, 24);
    seCycle->setRange(0, 9999);
    seCycle->setToolTip("Timer cycle length (0 - 9999 mSec)");
    connect(seCycle, &QSpinBox::valueChanged, this, GuardedSlot(this, &TTimerCtrlFrame::seCycleChange));
    CreateModeControls();

    bRun = MakeButton(pNtTrgd, "bRun", "Run", this, &TTimerCtrlFrame::bRunClick);
    bRun->setGeometry(560, 7, 75, 21);
    bRun->setToolTip("Run this controller's timer mode now.");
    bStop = MakeButton(pAll, "bStop", "Stop", this, &TTimerCtrlFrame::bStopClick);
    bStop->setGeometry(653, 8, 75, 21);
    bStop->setToolTip("Stop this controller's timer mode now.");
    // Shown only while the controller's timers run.
    bStop->hide();
}

void TTimerCtrlFrame::CreateModeControls()
{
    rgContinuous = MakeNamed<QRadioButton>("rgContinuous", "Continuous", pNtTrgd);
    rgContinuous->move(268, 8);
    rgContinuous->adjustSize();
    rgContinuous->setChecked(true);
    rgContinuous->setToolTip("Run timer cycle in continuous repeating mode.");
    rgTrigger = MakeNamed<QRadioButton>("rgTrigger", "External Trigger", pNtTrgd);
    rgTrigger->move(356, 8);
    rgTrigger->adjustSize();
    rgTrigger->setToolTip("Run timer cycle each time an external trigger pulse is detected.");
    // Runs on both changes of the button: checked and unchecked.
    connect(rgTrigger, &QRadioButton::toggled, this, GuardedSlot(this, &TTimerCtrlFrame::rgTriggerChange));
    cbRun = MakeNamed<QCheckBox>("cbRun", "Run Include", pNtTrgd);
    cbRun->move(468, 8);
    cbRun->adjustSize();
    cbRun->setToolTip("Include this timer in the \"Run All\" button command.");
    connect(cbRun, &QCheckBox::toggled, this, GuardedSlot(this, &TTimerCtrlFrame::cbRunChange));
}

void TTimerCtrlFrame::CreateMenus()
{
    pmCtrl = MakeNamed<QMenu>("pmCtrl", this);
    connect(pmCtrl, &QMenu::aboutToShow, this, GuardedSlot(this, &TTimerCtrlFrame::pmCtrlPopup));
    miTTL = AddNamedItem(pmCtrl, "miTTL", "Show TTL Outputs", this, &TTimerCtrlFrame::miTTLClick);
    miTTL->setCheckable(true);
    miRun = AddNamedItem(pmCtrl, "miRun", "Run Include");
    miRun->setCheckable(true);
    pmCtrl->addSeparator();
    miShowLED = AddNamedItem(pmCtrl, "miShowLED", "Hardware Show LED Timing.", this, &TTimerCtrlFrame::miShowLEDClick);
    miShowTTL = AddNamedItem(pmCtrl, "miShowTTL", "Hardware Show TTL Timing.", this, &TTimerCtrlFrame::miShowTTLClick);
    pmCtrl->addSeparator();
}

bool TTimerCtrlFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == iMenuBtn && event->type() == QEvent::MouseButtonPress) {
        const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
        Guarded([this, button] { iMenuBtnMouseDown(button); });
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void TTimerCtrlFrame::FitRow()
{
    // A font wider than the layout's widens a control to its caption and
    // pushes the controls after it right rather than under their
    // neighbours; the panel that holds them grows with them.
    int right = GrowToCaption(bName);
    const std::pair<QWidget*, int> row[] = {{Label1, 168}, {seCycle, 204},   {rgContinuous, 268},
                                            {rgTrigger, 356}, {cbRun, 468}, {bRun, 560}};
    for (const auto& [control, designed] : row) {
        control->move(std::max(designed, right + kRowGap), control->y());
        right = control == seCycle ? control->x() + control->width() : GrowToCaption(control);
    }
    pNtTrgd->resize(std::max(kPanelWidth, right + kPanelMargin), pNtTrgd->height());
    GrowLeftToCaption(bStop);
    // "Stop" never stands over "Run".
    setMinimumWidth(pNtTrgd->x() + right + kRowGap + bStop->width() + kStopMargin);
    bStop->move(width() - kStopMargin - bStop->width(), bStop->y());
}

void TTimerCtrlFrame::resizeEvent(QResizeEvent*)
{
    pAll->setGeometry(0, 0, width(), height());
    // Anchored top right.
    bStop->move(width() - kStopMargin - bStop->width(), bStop->y());
}

void TTimerCtrlFrame::ApplyShowTTL(bool show)
{
    if (Ready && Host != nullptr) Host->SetShowTTL(Controller, show);
}

bool TTimerCtrlFrame::UsesAux() const
{
    bool* use = Hub && Controller ? Hub->UseAux(Controller) : nullptr;
    return use != nullptr && *use;
}

bool TTimerCtrlFrame::Included() const
{
    bool* include = Hub && Controller ? Hub->RunInclude(Controller) : nullptr;
    return include != nullptr && *include;
}

void TTimerCtrlFrame::RefreshCtrlFrame()
{
    if (Host == nullptr || Controller == nullptr) return;
    ApplyShowTTL(UsesAux());
    cbRun->setChecked(Included());
    ShowTriggerMode();
}

void TTimerCtrlFrame::iMenuBtnMouseDown(Qt::MouseButton button)
{
    // Never a nested loop: the frame may go while its menu is open.
    if (button == Qt::LeftButton) pmCtrl->popup(QCursor::pos());
}

void TTimerCtrlFrame::pmCtrlPopup()
{
    if (Host != nullptr && Controller != nullptr) miTTL->setChecked(UsesAux());
}

void TTimerCtrlFrame::miTTLClick() { ApplyShowTTL(miTTL->isChecked()); }

void TTimerCtrlFrame::miShowLEDClick()
{
    if (Hub != nullptr && Controller != nullptr) Hub->ShowLEDTimers(Controller);
}

void TTimerCtrlFrame::miShowTTLClick()
{
    if (Hub != nullptr && Controller != nullptr) Hub->ShowAuxTimers(Controller);
}

void TTimerCtrlFrame::bNameClick()
{
    if (Hub != nullptr && Controller != nullptr) Hub->ShowController(Controller);
}

// Not kept out by Updating: the program's own changes of the box are stored
// too.
void TTimerCtrlFrame::cbRunChange()
{
    if (Host != nullptr && Controller != nullptr) Host->SetRunInclude(Controller, cbRun->isChecked());
}

void TTimerCtrlFrame::ShowTriggerMode()
{
    if (Controller == nullptr) return;
    const bool was = Updating;
    Updating = true;
    if (Controller->DoCycle) rgContinuous->setChecked(true);
    else rgTrigger->setChecked(true);
    Updating = was;
}

void TTimerCtrlFrame::seCycleChange()
{
    if (Updating || Controller == nullptr) return;
    const QScopedValueRollback updating(Updating, true);
    PLumivex c = Controller;
    c->CycleTime = static_cast<uint32_t>(seCycle->value());
    WriteCycleTime(c);
    ReadCycleTime(c);
    // The read-back may have changed the mode: the buttons show it, so that
    // a later Run and what the frame shows agree.
    ShowTriggerMode();
    seCycle->setValue(static_cast<int>(c->CycleTime));
    if (Host != nullptr) {
        Host->WriteLastCycles(c, c->CycleTime);
        Host->RefreshCycles();
    }
}

// Sends what a run sends for the chosen mode: the cycle length for
// continuous cycles, the external-trigger command otherwise.
void TTimerCtrlFrame::rgTriggerChange()
{
    if (Updating || Controller == nullptr) return;
    const QScopedValueRollback updating(Updating, true);
    PLumivex c = Controller;
    c->DoCycle = rgContinuous->isChecked();
    if (c->DoCycle) {
        seCycle->setValue(static_cast<int>(c->CycleTime));
        WriteCycleTime(c);
    } else {
        SetExternalTrigger(c);
    }
}

void TTimerCtrlFrame::bRunClick()
{
    if (Controller == nullptr) return;
    PLumivex c = Controller;
    if (!c->DoCycle) SetExternalTrigger(c);
    else WriteCycleTime(c);
    RunTimers(c);
    if (Hub != nullptr) Hub->SetRunning(c, true);
    if (Host != nullptr) Host->ArrangeFrames();
}

void TTimerCtrlFrame::bStopClick()
{
    if (Controller == nullptr) return;
    PLumivex c = Controller;
    StopTimers(c);
    c->CycleTime = static_cast<uint32_t>(seCycle->value());
    WriteCycleTime(c);
    if (Hub != nullptr) Hub->SetRunning(c, false);
    if (Host != nullptr) Host->ArrangeFrames();
}

}  // namespace lumivex
