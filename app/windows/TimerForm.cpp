/*
 * Builds one stacked window of timer rows: for each connected controller a control frame, then an
 * output frame and a diagram panel for each present LED channel and each TTL output, all held in a
 * scroll box whose content width follows its viewport. FFrames keeps every one of these widgets in
 * stacking order, and FTimers keeps only the diagram views, indexed by the number that becomes
 * their Tag and the output frame's Tag. An edit on a diagram comes back through TimerPrptyChange,
 * which clamps it to the cycle, writes it to the device, reads it back and refreshes the frame and
 * diagram. ArrangeFrames must run after any rebuild or change in running state, since it alone
 * places, hides and enables the rows. The top bar saves, loads and deletes configuration files in
 * the engine's local folder, and the window's bounds and visibility are kept in the settings, with
 * FRestoring and FQuitting stopping writes that are not the user's.
 */
#include "TimerForm.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "dialogs.h"
#include "fit_caption.h"
#include "timer_config.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {


namespace {

// Height in pixels given to every diagram panel in SetUpDiagram.
constexpr int kDiagramHeight = 28;
// The designed least width, and the top row's buttons anchored on the right:
// their right edges' distance from the window's.
constexpr int kMinWidth = 740;
// At the designed width of 749, resizeEvent puts Run Included at 749 - 75 - 81 = 593 and Stop All
// at 749 - 8 - 60 = 681, the same places CreateTopBar gives them.
constexpr int kRunRight = 75;
constexpr int kStopAllRight = 8;
// The light green of the TTL outputs' diagrams.
constexpr TColour kTTLColour = RGBToColour(0xC0, 0xDC, 0xC0);

// Makes a named push button on the parent with a tool tip and a fixed geometry.
QPushButton* button(QWidget* parent, const char* name, const char* caption, const char* hint, QRect geometry)
{
    auto* b = MakeNamed<QPushButton>(name, caption, parent);
    b->setToolTip(hint);
    b->setGeometry(geometry);
    return b;
}

// Shows a box and returns the button chosen; the first button listed becomes the default, so the
// list must hold at least one, and Yes/Cancel boxes default to Yes.
TBoxButton Box(TBoxIcon icon, const std::string& caption, const std::string& text,
               std::vector<TBoxButton> buttons = {TBoxButton::Ok})
{
    TBox box;
    box.caption = caption;
    box.text = text;
    box.icon = icon;
    box.default_button = buttons.front();
    box.buttons = std::move(buttons);
    return ShowBox(box);
}

// The one message shared by every save failure: empty folder, refused name, no target or a failed
// write.
void CreationError(const std::string& name)
{
    Box(TBoxIcon::Error, "Lumivex File Creation Error.",
        "Unable to create timer configuration file with name \"" + name + "\".");
}

}  // namespace

// Place is handed a callback into FormChangeBounds, so its notices about the window's position go
// through the same checks as moves and resizes.
TfTimers::TfTimers(QWidget* owner, qn::p_qn engine, TMainHub* main)
    : QWidget(nullptr), Owner(owner), Main(main), Place(this, [this] { Guarded([this] { FormChangeBounds(); }); })
{
    setObjectName("fTimers");
    setWindowTitle("Lumivex Timers");
    resize(749, 400);
    setMinimumWidth(kMinWidth);
    CreateTopBar();
    CreateFrameArea();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pTop);
    layout->addWidget(pTimers, 1);
    layout->addWidget(StatusBar1);
    CreateMenus();
    CentreOnScreen(this);

    // Read before the bounds and before any frames exist; with no settings the window's current
    // visibility, false before its first show, is the default.
    const bool visible = FormCreate();
    // From its making on the window holds its stored bounds: a size that its
    // frames give it while it is closed is recorded with them.
    RestoreBounds();
    FQuitting = false;
    FEngine = engine;
    // With no engine, no path function or an empty path, FConfigFolder stays empty, and listing,
    // saving, loading and deleting then do nothing or report failure.
    qn::p_qn_str config =
        engine && engine->sys.path_config_local ? engine->sys.path_config_local(engine) : nullptr;
    if (config != nullptr && *config != '\0') FConfigFolder = MakeTimerConfigFolder(config);
    // With no frames yet this gives the least height: 0 + 23 is raised to 100, so the window
    // becomes 100 + 10 + 38 = 148 high and its top bar is disabled.
    ArrangeFrames();
    ListConfigurations();
    // Shown only after frames, bounds and the list are all in place.
    if (visible) show();
}

// The menu picture, the configuration list and its buttons, and the run
// buttons on the right.
void TfTimers::CreateTopBar()
{
    pTop = MakeNamed<QWidget>("pTop", this);
    pTop->setFixedHeight(38);
    pMenu = MakeNamed<QWidget>("pMenu", pTop);
    pMenu->setGeometry(0, 0, 28, 38);
    iMenuBtn = MakeMenuButton(pMenu, {8, 8}, "Lumivex timers menu.", this);
    Label1 = MakeLabel(pTop, "Label1", "Configurations", 32, 9);
    cbConfigs = MakeNamed<QComboBox>("cbConfigs", pTop);
    cbConfigs->setGeometry(116, 7, 244, 25);
    cbConfigs->setEditable(false);
    cbConfigs->setToolTip("List of available configurations.");
    // A label wider than designed (another font) narrows the list instead of
    // lying under it.
    if (const int over = Label1->x() + Label1->width() + 4 - cbConfigs->x(); over > 0)
        cbConfigs->setGeometry(cbConfigs->x() + over, 7, cbConfigs->width() - over, 25);
    // Load, Save and Delete keep their designed places; only Run Included and Stop All are moved
    // again by resizeEvent.
    bLoad = button(pTop, "bLoad", "Load", "Load the configuration currently selected in the list.", {364, 8, 50, 25});
    bSave = button(pTop, "bSave", "Save", "Save the current timer configuration.", {416, 7, 50, 25});
    bDEL = button(pTop, "bDEL", "Delete", "Delete the configuration currently selected in the list.", {468, 7, 50, 25});
    bRun = button(pTop, "bRun", "Run Included", "Run the timers on all included controllers.", {593, 7, 81, 25});
    GrowLeftToCaption(bRun);
    bStopAll = button(pTop, "bStopAll", "Stop All", "Stop all running timers.", {681, 7, 60, 25});
    GrowLeftToCaption(bStopAll);
    connect(bRun, &QPushButton::clicked, this, GuardedSlot(this, &TfTimers::bRunClick));
    connect(bStopAll, &QPushButton::clicked, this, GuardedSlot(this, &TfTimers::bStopAllClick));
    connect(bSave, &QPushButton::clicked, this, GuardedSlot(this, &TfTimers::bSaveClick));
    connect(bLoad, &QPushButton::clicked, this, GuardedSlot(this, &TfTimers::bLoadClick));
    connect(bDEL, &QPushButton::clicked, this, GuardedSlot(this, &TfTimers::bDELClick));
}

// The scroll box that the frames and diagram panels are stacked in, and
// the status bar below it.
void TfTimers::CreateFrameArea()
{
    pTimers = MakeNamed<QWidget>("pTimers", this);
    sbPanels = MakeNamed<QScrollArea>("sbPanels", pTimers);
    sbPanels->setFrameShape(QFrame::NoFrame);
    // No horizontal bar is needed: every frame is resized to the viewport's width in eventFilter
    // and ArrangeFrames.
    sbPanels->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sbPanels->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    sbPanels->verticalScrollBar()->setSingleStep(1);
    // The content's size is set by hand, its height to the sum of the shown rows in ArrangeFrames
    // and its width to the viewport's in eventFilter.
    sbPanels->setWidgetResizable(false);
    FFrameParent = MakeNamed<QWidget>("sbPanelsContent");
    sbPanels->setWidget(FFrameParent);
    // Viewport resizes reach eventFilter, which widens every frame with it.
    sbPanels->viewport()->installEventFilter(this);
    auto* timersLayout = new QVBoxLayout(pTimers);
    timersLayout->setContentsMargins(0, 0, 0, 0);
    timersLayout->addWidget(sbPanels);

    StatusBar1 = MakeNamed<QStatusBar>("StatusBar1", this);
    StatusBar1->setFixedHeight(23);
    StatusBar1->setSizeGripEnabled(false);
}

void TfTimers::CreateMenus()
{
    // The window's menu, popped up from the menu picture in eventFilter.
    pmCtrl = MakeNamed<QMenu>("pmCtrl", this);
    miTTLShow = AddNamedItem(pmCtrl, "miTTLShow", "Show All TTL Outputs", this, &TfTimers::miTTLShowClick);
    miTTLHide = AddNamedItem(pmCtrl, "miTTLHide", "Hide All TTL Outputs", this, &TfTimers::miTTLHideClick);
    pmCtrl->addSeparator();
    miShowLED = AddNamedItem(pmCtrl, "miShowLED", "Hardware Show All LED Timing.", this, &TfTimers::miShowLEDClick);
    miShowTTL = AddNamedItem(pmCtrl, "miShowTTL", "Hardware Show All TTL Timing.", this, &TfTimers::miShowTTLClick);
    pmCtrl->addSeparator();
}

// Shown again exactly when it was open at the end of the last run: whether
// it is to be shown.
bool TfTimers::FormCreate()
{
    // FRestoring is raised only for this call and restored on return, so FormChangeBounds writes
    // nothing while the frames are cleared.
    const QScopedValueRollback restoring(FRestoring, true);
    ClearFrames();
    const qn::platform::IniFile* ini = Main ? Main->Settings() : nullptr;
    return ini ? ini->ReadBool("TimerWindow", "Visible", isVisible()) : isVisible();
}

TfTimers::~TfTimers()
{
    // At the program's end no handler of a frame runs and no event loop
    // would delete them later.
    for (QPointer<QWidget>& w : FFrames) delete w.data();
    FFrames.clear();
    FTimers.clear();
}

// ------------------------------------------------------------- building ---

void TfTimers::AddLumivex(PLumivex)
{
    // Every frame is rebuilt whatever the controller passed, then the cycle lengths are pushed to
    // the new diagrams.
    ++Rebuilds;
    BuildControllerFrames();
    RefreshCycles();
}

void TfTimers::RelistLumivex(PLumivex)
{
    ++Rebuilds;
    BuildControllerFrames();
    RefreshCycles();
}

// Frames and panels leave the window at once and are deleted once control
// is back in the event loop: a handler of one of them may still be running
// (a box of it may have let an unplug through), and finds its host gone.
void TfTimers::ClearFrames()
{
    // Views are cut off from their timers' callbacks first, so a view still waiting for deletion
    // no longer reports into this window.
    for (QPointer<TTrigTimerView>& view : FTimers) {
        if (view.isNull()) continue;
        view->Timer()->OnChange = nullptr;
        view->Timer()->OnStatus = nullptr;
    }
    for (QPointer<QWidget>& w : FFrames) {
        if (w.isNull()) continue;
        // Control and output frames lose their host pointers; a handler still running in one of
        // them then sees no host to call.
        if (auto* f = qobject_cast<TTimerCtrlFrame*>(w.data())) {
            f->Host = nullptr;
            f->Hub = nullptr;
        }
        if (auto* f = qobject_cast<TTimerLEDFrame*>(w.data())) f->Host = nullptr;
        w->hide();
        // Taking the parent away removes the widget from the scroll content at once, before
        // deleteLater frees it; each view is also in FFrames, so this loop schedules its deletion
        // too.
        w->setParent(nullptr);
        w->deleteLater();
    }
    FTimers.clear();
    FFrames.clear();
}

void TfTimers::BuildControllerFrames()
{
    // The scroll box stays hidden while frames are rebuilt and laid out, and is shown again at the
    // end.
    sbPanels->hide();
    ClearFrames();
    const int32_t count = Main ? Main->ConnectedCount() : 0;
    for (int32_t n = 0; n < count; ++n) {
        PLumivex c = Main->ConnectedController(n);
        // A missing controller yields no frame; with no hub the count is zero and the window ends
        // up empty.
        if (c == nullptr) continue;
        TTimerCtrlFrame* frame = CreateCtrlFrame(c);
        const QString name = frame->objectName();
        // Only present channels get rows; for serial 1234 on COM 3, LED 2 is named
        // "ser1234prt3led2" and TTL output index 0 is shown as "TTL Out 1".
        for (int i = 0; i < channel_count(*c); ++i) {
            TLED& led = c->LEDs[i];
            if (!led.Present) continue;
            AddOutput(frame, {&led, nullptr, led.Timers}, name + "led" + QString::number(i), TrimmedChannelName(led),
                      RGBToColour(led.Red, led.Green, led.Blue));
        }
        for (int i = 0; i < aux_count(*c); ++i) {
            TAux& aux = c->Aux[i];
            if (!aux.Present) continue;
            AddOutput(frame, {nullptr, &aux, aux.Timers}, name + "aux" + QString::number(i),
                      "TTL Out " + std::to_string(i + 1), kTTLColour);
        }
    }
    // Laid out before the width is fitted, so the frames' minimum widths are read from placed
    // widgets.
    ArrangeFrames();
    FitWidthToFrames();
    sbPanels->show();
}

TTimerCtrlFrame* TfTimers::CreateCtrlFrame(PLumivex c)
{
    auto* frame = new TTimerCtrlFrame(FFrameParent);
    FFrames.emplace_back(frame);
    // Ready stays false until every control holds its value, and Tag -1 sets control frames apart
    // from output frames, whose Tag is their diagram number.
    frame->Ready = false;
    frame->Tag = -1;
    frame->setObjectName("ser" + QString::number(c->SerialNumber) + "prt" + QString::number(c->ComPort));
    frame->SetLumivex(c);
    frame->Host = this;
    frame->Hub = Main;
    frame->miTTL->setChecked(UseAux(c));
    frame->move(0, 0);
    // Updating stays raised until this function returns, covering every control value set below.
    const QScopedValueRollback updating(frame->Updating, true);
    frame->bName->setText("Lumivex on COM" + QString::number(c->ComPort));
    frame->FitRow();
    const qn::platform::IniFile* ini = Main ? Main->Settings() : nullptr;
    const std::string section = SectionOf(c);
    // A cycle time below 1 is taken from the stored LastCycles, 500 by default, clamped to
    // 0..9999: a stored 12000 becomes 9999 and a stored -5 becomes 0.
    if (c->CycleTime < 1) {
        const int64_t last = ini ? ini->ReadInt64(section, "LastCycles", 500) : 500;
        c->CycleTime = static_cast<uint32_t>(std::clamp<int64_t>(last, 0, 9999));
    }
    frame->seCycle->setValue(static_cast<int>(c->CycleTime));
    frame->cbRun->setChecked(ini ? ini->ReadBool(section, "RunInclude", true) : true);
    // The hub's run-include flag is made to match the check box, which defaults to checked when
    // nothing is stored.
    if (bool* include = Main ? Main->RunInclude(c) : nullptr) *include = frame->cbRun->isChecked();
    frame->ShowTriggerMode();
    frame->Ready = true;
    return frame;
}

void TfTimers::AddOutput(TTimerCtrlFrame* frame, const TOutput& output, const QString& name,
                         const std::string& diagram_name, TColour colour)
{
    // The view's index in FTimers, used as the diagram number and as the Tag of both the view and
    // its output frame.
    const int number = static_cast<int>(FTimers.size());
    auto* view = new TTrigTimerView(FFrameParent);
    // Entered in FTimers before the output frame is made, since CreateOutputFrame looks the view
    // up through Diagram(number).
    FTimers.emplace_back(view);
    PTrigTimer t = view->Timer();
    // Output holds the LED when one is given, otherwise the TTL output.
    t->Output = output.LED ? static_cast<void*>(output.LED) : static_cast<void*>(output.Aux);
    // Set before the output frame is made, which takes its controller from FirstTimer's owner.
    t->FirstTimer = output.FirstTimer;
    TTimerLEDFrame* out = CreateOutputFrame(number, name);
    out->LED = output.LED;
    out->AuxOut = output.Aux;
    out->UpdateCaption();
    t->OutputFrame = out;
    t->CtrlFrame = frame;
    // Entered after its output frame, so the diagram is stacked directly below it.
    FFrames.emplace_back(view);
    // Last, because SetUpDiagram finds the controller through the output frame just linked.
    SetUpDiagram(number, diagram_name, colour);
}

TTimerLEDFrame* TfTimers::CreateOutputFrame(int number, const QString& name)
{
    auto* frame = new TTimerLEDFrame(FFrameParent);
    FFrames.emplace_back(frame);
    frame->Tag = number;
    frame->setObjectName(name);
    frame->TrigTimer = Diagram(number);
    frame->lNme->setText("Unnamed.");
    PTrigTimer t = Diagram(number);
    frame->Controller = t && t->FirstTimer ? t->FirstTimer->Owner : nullptr;
    frame->FirstTimer = t ? t->FirstTimer : nullptr;
    frame->Host = this;
    frame->move(0, 0);
    return frame;
}

void TfTimers::SetUpDiagram(int number, const std::string& name, TColour colour)
{
    // The index is not checked here; number comes from AddOutput and is always the view's place in
    // FTimers.
    TTrigTimerView* view = FTimers[static_cast<size_t>(number)];
    view->Tag = number;
    view->move(0, 0);
    view->resize(sbPanels->viewport()->width(), kDiagramHeight);
    PTrigTimer t = view->Timer();
    TTimerLEDFrame* frame = OutputFrameOf(t);
    PLumivex c = frame ? frame->Controller : nullptr;
    // The controller's engine is used when there is one, else the window's; diagram edits and
    // status text come back through the two callbacks.
    InitTrigTimer(
        c ? c->Engine : FEngine, t, view,
        [this](PTrigTimer timer, int32_t index, bool& enabled, int32_t& on, int32_t& off) {
            TimerPrptyChange(timer, index, enabled, on, off);
        },
        [this](const std::string& status) { TimerStatusUpdate(status); });
    SetTrigTimerName(t, name);
    // Without a controller the cycle is 0; the hub supplies the greatest cycle time, or 0 when
    // there is no hub.
    SetTrigTimerCycle(t, c ? c->CycleTime : 0, Main ? Main->MaxCycleTime() : 0);
    SetTrigTimerColour(t, colour);
    RefreshOutput(t);
}

PTrigTimer TfTimers::Diagram(int number)
{
    // Out of range, negative or already deleted views give null.
    if (number < 0 || static_cast<size_t>(number) >= FTimers.size() || FTimers[static_cast<size_t>(number)].isNull())
        return nullptr;
    return FTimers[static_cast<size_t>(number)]->Timer();
}

TTimerLEDFrame* TfTimers::OutputFrameOf(PTrigTimer timer)
{
    // No type check: OutputFrame and CtrlFrame are trusted to be what AddOutput stored.
    return timer ? static_cast<TTimerLEDFrame*>(timer->OutputFrame) : nullptr;
}

TTimerCtrlFrame* TfTimers::CtrlFrameOf(PTrigTimer timer)
{
    return timer ? static_cast<TTimerCtrlFrame*>(timer->CtrlFrame) : nullptr;
}

std::vector<TTimerCtrlFrame*> TfTimers::CtrlFrames()
{
    // In FFrames order, which is the order of the connected controllers.
    std::vector<TTimerCtrlFrame*> out;
    for (QPointer<QWidget>& w : FFrames)
        if (auto* f = qobject_cast<TTimerCtrlFrame*>(w.data())) out.push_back(f);
    return out;
}

std::string TfTimers::SectionOf(PLumivex controller) const
{
    // SerialText may fill its array with no terminator; strnlen stops at the array's end either
    // way.
    return "Lumivex:" + std::string(controller->SerialText, strnlen(controller->SerialText, sizeof controller->SerialText));
}


// ---------------------------------------------------------------- layout ---

void TfTimers::ArrangeFrames()
{
    sbPanels->hide();
    bool none = true;
    int y = 0;
    // Every shown row takes the viewport's width.
    const int width = sbPanels->viewport()->width();
    for (QPointer<QWidget>& w : FFrames) {
        if (w.isNull()) continue;
        bool shown = true;
        bool enabled = true;
        if (auto* f = qobject_cast<TTimerCtrlFrame*>(w.data())) {
            none = false;
            // A running controller shows its Stop button and disables pNtTrgd; the control frame
            // itself stays enabled so Stop can be pressed.
            const bool running = Main && f->Controller && (Main->Busy(f->Controller) & BusyRunning) != 0;
            f->bStop->setVisible(running);
            f->pNtTrgd->setEnabled(!running);
        } else {
            PTrigTimer t = nullptr;
            // An output frame and its view resolve to the same trig timer, so they are shown,
            // hidden and enabled together.
            if (auto* o = qobject_cast<TTimerLEDFrame*>(w.data())) t = o->TrigTimer;
            if (auto* v = qobject_cast<TTrigTimerView*>(w.data())) t = v->Timer();
            TTimerLEDFrame* out = OutputFrameOf(t);
            PLumivex c = out ? out->Controller : nullptr;
            if (t != nullptr) {
                none = false;
                enabled = !(Main && c && (Main->Busy(c) & BusyRunning) != 0);
                // TTL rows are hidden while their controller's UseAux flag is off.
                if (t->FirstTimer && !t->FirstTimer->IsLED && c && !UseAux(c)) shown = false;
            }
        }
        if (shown) {
            // Hidden rows take no height; y sums the heights of the shown ones only.
            w->setGeometry(0, y, width, w->height());
            y += w->height();
            w->setVisible(true);
        } else {
            w->setVisible(false);
        }
        w->setEnabled(enabled);
    }
    FFrameParent->resize(width, y);
    // The top bar is disabled when there is not a single frame.
    pTop->setEnabled(!none);
    int h = y + StatusBar1->height();
    h = std::max(h, 100);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // For rows summing to 300 on a 1080-high screen: 300 + 23 = 323, under the cap of 864, so
        // the window becomes 323 + 10 + 38 = 371 high.
        const int cap = static_cast<int>(std::nearbyint(screen->geometry().height() * 0.8));
        h = std::min(h, cap);
    }
    const QSize before = size();
    resize(this->width(), h + 10 + pTop->height());
    RecordClosedResize(before);
    sbPanels->show();
}

void TfTimers::FitWidthToFrames()
{
    // Never narrower than its frames need at the running font, with room
    // for the scroll bar.
    const QSize before = size();
    // A frame needing 760 with a 16-pixel scroll bar raises the minimum from 740 to 776 and widens
    // the window if it is narrower.
    int need = kMinWidth;
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, sbPanels);
    for (const QPointer<QWidget>& w : FFrames)
        if (!w.isNull()) need = std::max(need, w->minimumWidth() + bar);
    setMinimumWidth(need);
    if (width() < need) resize(need, height());
    RecordClosedResize(before);
}

void TfTimers::RecordClosedResize(const QSize& before)
{
    // A closed window hears of its new size only when it shows again.
    if (!isVisible() && size() != before) FormChangeBounds();
}

void TfTimers::SetShowTTL(PLumivex controller, bool show)
{
    // The flag is set before ArrangeFrames, which reads it, and then stored under "UseAux" in the
    // controller's section.
    if (bool* use = Main ? Main->UseAux(controller) : nullptr) *use = show;
    ArrangeFrames();
    if (Main && controller) Main->IniWriteBool(SectionOf(controller).c_str(), "UseAux", show);
}

bool TfTimers::UseAux(PLumivex controller) const
{
    // False when there is no hub or the hub has no flag for this controller.
    bool* use = Main ? Main->UseAux(controller) : nullptr;
    return use != nullptr && *use;
}

// ------------------------------------------------------- frames' host ---

void TfTimers::SetRunInclude(PLumivex controller, bool include)
{
    // Stored as "RunInclude", which CreateCtrlFrame reads back when the frames are rebuilt.
    if (bool* r = Main ? Main->RunInclude(controller) : nullptr) *r = include;
    if (Main && controller) Main->IniWriteBool(SectionOf(controller).c_str(), "RunInclude", include);
}

void TfTimers::WriteLastCycles(PLumivex controller, int64_t cycles)
{
    // Stored as "LastCycles", used by CreateCtrlFrame when a controller's cycle time is below 1.
    if (Main && controller)
        Main->IniWriteInteger(SectionOf(controller).c_str(), "LastCycles", static_cast<int32_t>(cycles));
}

// -------------------------------------------------------------- diagrams ---

void TfTimers::TimerPrptyChange(PTrigTimer timer, int32_t index, bool& enabled, int32_t& on, int32_t& off)
{
    // Each output has exactly two timer events, indices 0 and 1; anything else is ignored.
    if (timer == nullptr || timer->FirstTimer == nullptr || (index != 0 && index != 1)) return;
    TLxTmr& t = timer->FirstTimer[index];
    t.Enabled = enabled ? 1 : 0;
    // With a cycle of 500, an on time of 620 becomes 500 and an off time of -3 becomes 0; the
    // clamped values go back through the references to the diagram.
    const int32_t cycle = static_cast<int32_t>(std::min<uint32_t>(timer->Cycle, 9999));
    on = std::clamp(on, 0, cycle);
    off = std::clamp(off, 0, cycle);
    t.OnTime = static_cast<uint16_t>(on);
    t.OffTime = static_cast<uint16_t>(off);
    // IsLED picks the LED or TTL routines, and each write is followed by the matching read before
    // the frame and diagram are refreshed.
    if (t.IsLED) {
        auto* led = static_cast<PLED>(timer->Output);
        if (index == 0) {
            WriteLEDTimer1(led);
            ReadLEDTimer1(led);
        } else {
            WriteLEDTimer2(led);
            ReadLEDTimer2(led);
        }
    } else {
        auto* aux = static_cast<PAux>(timer->Output);
        if (index == 0) {
            WriteAuxTimer1(aux);
            ReadAuxTimer1(aux);
        } else {
            WriteAuxTimer2(aux);
            ReadAuxTimer2(aux);
        }
    }
    RefreshOutput(timer);
}

void TfTimers::TimerStatusUpdate(const std::string& status)
{
    StatusBar1->showMessage(QString::fromStdString(status));
}

void TfTimers::RefreshOutput(PTrigTimer timer)
{
    if (TTimerLEDFrame* frame = OutputFrameOf(timer)) frame->RefreshControls();
    // The output frame's controls and the diagram are both brought up to the timer's current
    // values.
    if (timer) RefreshDiagram(timer->FirstTimer);
}

void TfTimers::RefreshDiagram(PLxTmr timer)
{
    if (timer == nullptr) return;
    for (QPointer<TTrigTimerView>& view : FTimers) {
        // Only the first view sharing this timer pair is updated; an event counts as enabled only
        // when its flag is exactly 1.
        if (view.isNull() || view->Timer()->FirstTimer != timer) continue;
        SetTrigTimerEvent1(view->Timer(), timer[0].Enabled == 1, timer[0].OnTime, timer[0].OffTime);
        SetTrigTimerEvent2(view->Timer(), timer[1].Enabled == 1, timer[1].OnTime, timer[1].OffTime);
        return;
    }
}

void TfTimers::RefreshAll(bool apply)
{
    for (TTimerCtrlFrame* f : CtrlFrames()) f->RefreshCtrlFrame();
    for (QPointer<TTrigTimerView>& view : FTimers) {
        if (view.isNull()) continue;
        PTrigTimer t = view->Timer();
        if (TTimerLEDFrame* frame = OutputFrameOf(t)) {
            frame->RefreshControls();
            // With apply set, each output frame's values are also sent with ApplyTimers, as after
            // a load.
            if (apply) frame->ApplyTimers();
        }
        RefreshDiagram(t->FirstTimer);
    }
}

void TfTimers::RefreshCycles()
{
    for (QPointer<TTrigTimerView>& view : FTimers) {
        if (view.isNull()) continue;
        PTrigTimer t = view->Timer();
        TTimerLEDFrame* out = OutputFrameOf(t);
        PLumivex c = out ? out->Controller : nullptr;
        if (c == nullptr) continue;
        if (TTimerCtrlFrame* f = CtrlFrameOf(t)) {
            // A control frame is set once for each of its outputs, always to the same value, with
            // Updating raised only around the change.
            f->Updating = true;
            f->seCycle->setValue(static_cast<int>(c->CycleTime));
            f->Updating = false;
        }
        SetTrigTimerCycle(t, c->CycleTime, Main ? Main->MaxCycleTime() : 0);
    }
}

// Only controllers with an open port, in COM order: the others would fail
// and report it for a value no load changed.
void TfTimers::WriteAllCycleTimes()
{
    if (Main == nullptr) return;
    std::vector<PLumivex> open;
    for (int32_t n = 0; n < Main->ListedCount(); ++n) {
        PLumivex c = Main->ListedController(n);
        // An open port is one with a non-null CommHandle.
        if (c != nullptr && c->CommHandle != nullptr) open.push_back(c);
    }
    // The stable sort keeps the listed order among controllers on the same port.
    std::stable_sort(open.begin(), open.end(), [](PLumivex a, PLumivex b) { return a->ComPort < b->ComPort; });
    for (PLumivex c : open) WriteCycleTime(c);
}

// ----------------------------------------------------------- run and stop ---

void TfTimers::bRunClick()
{
    std::vector<PLumivex> list;
    for (TTimerCtrlFrame* f : CtrlFrames()) {
        if (!f->cbRun->isChecked() || f->Controller == nullptr) continue;
        PLumivex c = f->Controller;
        list.push_back(c);
        // A controller not cycling is put on external trigger; a cycling one has its cycle length
        // written first.
        if (!c->DoCycle) SetExternalTrigger(c);
        else WriteCycleTime(c);
    }
    if (list.empty()) return;
    // RunAllDevices takes the list as a null-terminated array.
    list.push_back(nullptr);
    RunAllDevices(list.data());
    for (PLumivex c : list)
        if (c != nullptr && Main) Main->SetRunning(c, true);
    // Lays out again so running controllers show Stop and their outputs are disabled.
    ArrangeFrames();
}

// The cycle length is not written here, unlike a frame's Stop.
void TfTimers::bStopAllClick()
{
    for (TTimerCtrlFrame* f : CtrlFrames()) {
        if (f->Controller == nullptr) continue;
        // Every controller with a frame is stopped, whether or not its Run box is checked.
        StopTimers(f->Controller);
        if (Main) Main->SetRunning(f->Controller, false);
    }
    ArrangeFrames();
}

void TfTimers::miTTLShowClick()
{
    // Each control frame applies the change for its own controller.
    for (TTimerCtrlFrame* f : CtrlFrames()) f->ApplyShowTTL(true);
}

void TfTimers::miTTLHideClick()
{
    for (TTimerCtrlFrame* f : CtrlFrames()) f->ApplyShowTTL(false);
}

void TfTimers::miShowLEDClick()
{
    if (Main) Main->ShowAllLEDTimers();
}

void TfTimers::miShowTTLClick()
{
    if (Main) Main->ShowAllTTLTimers();
}

// ------------------------------------------------------ configurations ---

void TfTimers::ListConfigurations()
{
    // The busy cursor lasts until the list is filled.
    BusyCursor hourglass;
    cbConfigs->clear();
    // The file's own bytes ride beside the shown text: a name that is not
    // UTF-8 shows with replacement characters, which name no file.
    if (!FConfigFolder.empty())
        for (const TTimerConfigEntry& entry : ListTimerConfigs(FConfigFolder)) {
            const QByteArray name(entry.Name.data(), static_cast<qsizetype>(entry.Name.size()));
            // The file name goes in Qt::UserRole, which ConfirmSelected reads back through
            // ItemBytes.
            cbConfigs->addItem(QFile::decodeName(name),
                               QByteArray(entry.FileName.data(), static_cast<qsizetype>(entry.FileName.size())));
            // The raw name bytes, used by bSaveClick when the selected name is saved again
            // unchanged.
            cbConfigs->setItemData(cbConfigs->count() - 1, name, kConfigNameRole);
        }
    // A combo box selects its first item by itself.
    cbConfigs->setCurrentIndex(-1);
}

namespace {

// The connected controllers with their user flags.
std::vector<TTimerConfigController> ConfigControllers(TMainHub* main)
{
    // With no hub the list is empty; each entry carries the hub's UseAux and RunInclude flags for
    // its controller.
    std::vector<TTimerConfigController> out;
    if (main == nullptr) return out;
    for (int32_t n = 0; n < main->ConnectedCount(); ++n) {
        PLumivex c = main->ConnectedController(n);
        if (c != nullptr) out.push_back({c, main->UseAux(c), main->RunInclude(c)});
    }
    return out;
}

}  // namespace

void TfTimers::SaveConfiguration(const std::string& name)
{
    // The name is checked before any file is looked for.
    switch (CheckConfigName(name)) {
    case TConfigName::Empty:
        Box(TBoxIcon::Information, "No Name Specified!", "You need to enter a name to save the configuration as.");
        return;
    case TConfigName::Refused:
        CreationError(name);
        return;
    case TConfigName::Valid: break;
    }
    // An empty folder fails here even when a target was found.
    std::optional<TSaveTarget> target = FindSaveTarget(FConfigFolder, name);
    if (!target || FConfigFolder.empty()) {
        CreationError(name);
        return;
    }
    if (target->Exists &&
        Box(TBoxIcon::Question, "Overwrite Configuration?",
            "Are you sure you would like to overwrite the configuration \"" + name + "\"?",
            {TBoxButton::Yes, TBoxButton::Cancel}) == TBoxButton::Cancel)
        return;
    // The list is taken after the question: a controller may have gone.
    bool saved = false;
    std::string error;
    try {
        BusyCursor hourglass;
        // The save time comes from the engine, or is 0 when it has no clock.
        const double now = FEngine && FEngine->sys.time_now ? FEngine->sys.time_now(FEngine) : 0.0;
        const std::vector<TTimerConfigController> controllers = ConfigControllers(Main);
        saved = SaveTimerConfig(FConfigFolder, target->FileName, controllers, now, &error);
    } catch (const std::exception& e) {
        // On an exception the list is refreshed and only the exception's text is shown, not the
        // creation error.
        ListConfigurations();
        Box(TBoxIcon::Error, "Error.", ExceptionText(e));
        return;
    }
    if (!saved) CreationError(name);
    // Refreshed on success and failure alike, so a new file appears in the list.
    ListConfigurations();
}

void TfTimers::LoadConfiguration(const std::string& file_name)
{
    // Stays Missing when the folder is empty.
    TLoadResult result = TLoadResult::Missing;
    std::string failure;
    {
        BusyCursor hourglass;
        try {
            const std::vector<TTimerConfigController> controllers = ConfigControllers(Main);
            result = FConfigFolder.empty() ? TLoadResult::Missing
                                           : LoadTimerConfig(FConfigFolder, file_name, controllers);
        } catch (const std::exception& e) {
            failure = ExceptionText(e);
            result = TLoadResult::Loaded;  // whatever was read goes to the devices
        }
        // Only a load that read something is sent on: timers first, then cycle lengths to the open
        // ports, then the new cycle lengths shown on the frames and diagrams.
        if (result == TLoadResult::Loaded) {
            RefreshAll(true);
            WriteAllCycleTimes();
            RefreshCycles();
        }
    }
    // The braces end the busy cursor before any box appears.
    if (result == TLoadResult::Missing) Box(TBoxIcon::Error, "Error.", "Unable to locate timer configuration file");
    else if (result == TLoadResult::Unreadable) Box(TBoxIcon::Error, "Error.", "Unable to open timer configuration file");
    else if (!failure.empty()) Box(TBoxIcon::Error, "Error.", failure);
}

void TfTimers::DeleteConfiguration(const std::string& file_name)
{
    // The list is refreshed only when the delete succeeds.
    if (!FConfigFolder.empty() && DeleteTimerConfig(FConfigFolder, file_name)) ListConfigurations();
}

void TfTimers::bSaveClick()
{
    TInput input;
    input.caption = "Save Timer Configuration As...";
    input.prompt = "Configuration Name:";
    input.text = cbConfigs->currentText().toStdString();
    // Kept to tell whether the user changed the offered text.
    const std::string offered = input.text;
    if (!InputQuery(input)) return;
    // The selected name taken as it was offered is that file's name.
    const int index = cbConfigs->currentIndex();
    // A name that is not UTF-8 shows with replacement characters; saving it unchanged uses the
    // stored bytes so the same file is overwritten.
    if (index >= 0 && input.text == offered) SaveConfiguration(ItemBytes(index, kConfigNameRole));
    else SaveConfiguration(input.text);
}

std::string TfTimers::ItemBytes(int index, int role) const
{
    // An item with no data for the role gives an empty string.
    const QByteArray bytes = cbConfigs->itemData(index, role).toByteArray();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::optional<std::string> TfTimers::ConfirmSelected(const char* none, const char* caption, const std::string& question)
{
    // With nothing selected the warning is shown and no question is asked.
    const int index = cbConfigs->currentIndex();
    if (index < 0) {
        Box(TBoxIcon::Warning, "Lumivex.", none);
        return std::nullopt;
    }
    const std::string name = cbConfigs->itemText(index).toStdString();
    const std::string file = ItemBytes(index, Qt::UserRole);
    // The question names the displayed text, while the file name from Qt::UserRole is what is
    // returned; Cancel gives nothing.
    if (Box(TBoxIcon::Question, caption, question + "\"" + name + "\".", {TBoxButton::Yes, TBoxButton::Cancel}) ==
        TBoxButton::Cancel)
        return std::nullopt;
    return file;
}

void TfTimers::bLoadClick()
{
    // The file is loaded only after a selection and a Yes.
    if (const auto file = ConfirmSelected(
            "No configuration has been selected to load.", "Load Timer Configuration.",
            "Would you like to overwrite the current configuration with the saved configuration "))
        LoadConfiguration(*file);
}

void TfTimers::bDELClick()
{
    // The file is deleted only after a selection and a Yes.
    if (const auto file = ConfirmSelected("No configuration has been selected to delete.", "Delete Timer Configuration.",
                                          "Are you sure you would like to delete the saved configuration "))
        DeleteConfiguration(*file);
}

// -------------------------------------------------------- channel notices ---

void TfTimers::ChannelColourChanged(PLED channel)
{
    if (channel == nullptr) return;
    for (QPointer<TTrigTimerView>& view : FTimers) {
        // Only the first diagram whose output is this channel is recoloured.
        if (view.isNull() || view->Timer()->Output != channel) continue;
        SetTrigTimerColour(view->Timer(), RGBToColour(channel->Red, channel->Green, channel->Blue));
        return;
    }
}

void TfTimers::ChannelNameChanged(PLED channel)
{
    if (channel == nullptr) return;
    for (QPointer<TTrigTimerView>& view : FTimers) {
        if (view.isNull() || view->Timer()->Output != channel) continue;
        // The output frame's caption and the diagram's name are both updated from the channel.
        if (TTimerLEDFrame* frame = OutputFrameOf(view->Timer())) frame->UpdateCaption();
        SetTrigTimerName(view->Timer(), TrimmedChannelName(*channel));
        return;
    }
}

// ------------------------------------------------------ window handling ---

bool TfTimers::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == iMenuBtn && event->type() == QEvent::MouseButtonPress) {
        // Never a nested loop: frames may go while the menu is open.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) pmCtrl->popup(QCursor::pos());
        // Every press on the menu picture is consumed; only the left button opens the menu.
        return true;
    }
    // Made later than the menu button, whose events come here from its making.
    if (sbPanels != nullptr && watched == sbPanels->viewport() && event->type() == QEvent::Resize) {
        // Every frame and panel takes the scroll box's client width.
        const int width = sbPanels->viewport()->width();
        // Frames keep their heights; only the width follows the viewport.
        for (QPointer<QWidget>& w : FFrames)
            if (!w.isNull()) w->resize(width, w->height());
        FFrameParent->resize(width, FFrameParent->height());
    }
    // Resize events still go on to the viewport after the frames are widened.
    return QWidget::eventFilter(watched, event);
}

void TfTimers::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shows from the window system, such as a restore, neither reapply bounds nor write
    // visibility.
    if (event->spontaneous()) return;
    Place.Showing();
    if (Main != nullptr) {
        // Each programmatic show puts the window back at its stored bounds and records it as
        // visible.
        RestoreBounds();
        Guarded([this] { Main->IniWriteBool("TimerWindow", "Visible", true); });
    }
    Place.Shown();
}

void TfTimers::RestoreBounds()
{
    if (Main == nullptr) return;
    Guarded([this] {
        const qn::platform::IniFile* ini = Main->Settings();
        if (ini == nullptr) return;
        const QScopedValueRollback restoring(FRestoring, true);
        // Stored values that needed fitting are written back, so the settings hold the bounds
        // actually used.
        const TStoredBounds stored = ReadStoredBounds(this, *ini, "TimerWindow", TKeptBounds::All);
        Place.MoveTo(stored.Fitted.topLeft());
        resize(stored.Fitted.size());
        for (const auto& [key, value] : stored.Restored) Main->IniWriteInteger("TimerWindow", key, value);
    });
}

void TfTimers::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    Place.Hidden();
    // Only a hide by the program, outside quitting, records the window as not visible; Place hears
    // of every hide.
    if (event->spontaneous() || FQuitting || Main == nullptr) return;
    Guarded([this] { Main->IniWriteBool("TimerWindow", "Visible", false); });
}

void TfTimers::FormChangeBounds()
{
    // Neither the window manager's passing places nor the size the window
    // takes when the program takes its controllers away at the end are the
    // user's.
    if (FRestoring || FQuitting || Main == nullptr || Place.AwaitingExposure()) return;
    Guarded([this] {
        // Each key and value that Place reports is written to the TimerWindow section.
        for (const auto& [key, value] : BoundsToStore(Place, TKeptBounds::All))
            Main->IniWriteInteger("TimerWindow", key, value);
    });
}

void TfTimers::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Every move goes through the same checks as a resize before being stored.
    FormChangeBounds();
}

void TfTimers::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Anchored top right.
    bRun->move(width() - kRunRight - bRun->width(), 7);
    bStopAll->move(width() - kStopAllRight - bStopAll->width(), 7);
    FormChangeBounds();
}

}  // namespace lumivex
