#include "fLumivex.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "dialogs.h"
#include "lumivex_ctrl.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {

namespace {

constexpr int kDesignedWidth = 766;
constexpr int kDesignedHeight = 369;
constexpr int kNarrowWidth = 180;
constexpr int kWideWidth = 530;
constexpr int kRightFrom = 184;

std::string SerialOf(const TLumivex& L) { return std::string(L.SerialText, strnlen(L.SerialText, sizeof L.SerialText)); }

// The one scheduler of every controller window's status polls, and the timer
// that starts a turn once the gate opens. GUI thread only.
class PollRunner {
public:
    TPollTurns Turns;

    // `w`'s timer ticked and it may poll.
    void Due(TfLumivexCtrl* w)
    {
        if (Running) return;
        Windows.insert(w);
        Do(Turns.Due(w, SteadyMs()), w);
    }
    void StopWaiting(TfLumivexCtrl* w) { Turns.StopWaiting(w); }
    void Forget(TfLumivexCtrl* w)
    {
        Windows.erase(w);
        Turns.Remove(w);
    }

private:
    void Do(TPollTurns::Step step, TfLumivexCtrl* alone)
    {
        switch (step.Kind) {
        case TPollTurns::Step::Alone: Poll({alone}); break;
        case TPollTurns::Step::Turn: {
            std::vector<TfLumivexCtrl*> turn;
            for (TPollTurns::Id id : Turns.TakeTurn(SteadyMs()))
                turn.push_back(static_cast<TfLumivexCtrl*>(const_cast<void*>(id)));
            Poll(turn);
            break;
        }
        case TPollTurns::Step::Wait: Arm(step.At); break;
        case TPollTurns::Step::None:
            if (Gate) Gate->stop();
            break;
        }
    }

    // Their polls side by side; then their channel windows and the log. A
    // window torn down meanwhile is passed over.
    void Poll(const std::vector<TfLumivexCtrl*>& windows)
    {
        std::vector<TfLumivexCtrl*> polled;
        std::vector<TStatusPoll> polls;
        for (TfLumivexCtrl* w : windows)
            if (Windows.count(w) != 0 && w->MayPoll()) {
                polled.push_back(w);
                polls.push_back({w->Device});
            }
        if (!polls.empty()) {
            const QScopedValueRollback running(Running, true);
            const int64_t started = SteadyMs();
            QElapsedTimer held;
            held.start();
            PollStatusBundles(polls);
            for (size_t i = 0; i < polled.size(); ++i) {
                TfLumivexCtrl* w = polled[i];
                if (Windows.count(w) == 0 || w->TornDown()) continue;
                const TPollTurns::Change change =
                    polls[i].Sent ? Turns.Took(w, polls[i].TookMs, polls[i].Own, SteadyMs())
                                   : TPollTurns::Change::None;
                w->PollDone(polls[i].Read, change, started);
            }
            Turns.Held(held.elapsed(), SteadyMs());
        }
        Do(Turns.Next(SteadyMs()), nullptr);
    }

    // The gate's timer runs while a light source waits.
    void Arm(int64_t at)
    {
        if (Gate == nullptr) {
            Gate = new QTimer(QCoreApplication::instance());
            Gate->setSingleShot(true);
            QObject::connect(Gate, &QTimer::timeout, [this] {
                Guarded([this] {
                    if (!Running) Do(Turns.Next(SteadyMs()), nullptr);
                });
            });
        }
        Gate->start(static_cast<int>(std::clamp<int64_t>(at - SteadyMs(), 0, INT32_MAX)));
    }

    // The windows it may reach: each until it is torn down.
    std::unordered_set<TfLumivexCtrl*> Windows;
    bool Running = false;
    QPointer<QTimer> Gate;
};

PollRunner& Runner()
{
    static PollRunner runner;
    return runner;
}

const char* const kStoreText =
    "Are you sure you would like to save the current\n\rhardware state as the power-up configuration?\n\r\n\r"
    "The old power-up configuration will be overwritten.";
const char* const kRevertText =
    "Are you sure you would like to revert\n\rto the power-up configuration?\n\r\n\r"
    "The current configuration will overwritten.";

}  // namespace

QString ChannelTabCaption(const TLED& LED)
{
    QString name = QString::fromUtf8(LED.Name, static_cast<qsizetype>(strnlen(LED.Name, 8)));
    qsizetype first = 0;
    qsizetype last = name.size();
    while (first < last && name[first].unicode() <= 32) ++first;
    while (last > first && name[last - 1].unicode() <= 32) --last;
    return name.mid(first, last - first).replace('&', "&&");
}

void USBLogProc(PLumivex L, const char* str)
{
    TLumivexUser* user = UserOf(L);
    if (user == nullptr || user->CtrlForm == nullptr || str == nullptr) return;
    user->CtrlForm->AddUSBLogLine(str);
}

TfLumivexCtrl::TfLumivexCtrl(QWidget* owner, qn::p_qn engine, PLumivex device, TMainHub* hub)
    : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName("fLumivexCtrl");
    resize(kDesignedWidth, kDesignedHeight);
    // FormCreate.
    setMinimumHeight(kDesignedHeight);
    CreateControls();
    CreateTrafficLog();
    CreateTimers();
    CentreOnScreen(this, QSize(kNarrowWidth, kDesignedHeight));

    // Create.
    Device = device;
    Engine = engine;
    Hub = hub;
    SetBusy(0);
    Channels.clear();
    setFixedWidth(kNarrowWidth);
    TileRequest = nullptr;
    // The program's one timer window comes with its first controller window.
    if (Hub) Hub->MakeTimerWindow();
}

// The left column: the controller's commands, the channels' tabs with their
// "Show" and "Hide", and "Close" at the bottom.
void TfLumivexCtrl::CreateControls()
{
    pLeft = MakeNamed<QWidget>("pLeft", this);
    auto* left = new QVBoxLayout(pLeft);
    left->setContentsMargins(4, 4, 4, 4);
    dDisconnect = MakeButton(pLeft, "dDisconnect", "Disconnect", this, &TfLumivexCtrl::dDisconnectClick);
    bStore = MakeButton(pLeft, "bStore", "Save Power-Up Defaults", this, &TfLumivexCtrl::bStoreClick);
    bRevert = MakeButton(pLeft, "bRevert", "Reload Power-Up Defaults", this, &TfLumivexCtrl::bRevertClick);
    bFlush = MakeButton(pLeft, "bFlush", "Reset Connection", this, &TfLumivexCtrl::bFlushClick);
    bHideAll = MakeButton(pLeft, "bHideAll", "Hide All Channels", this, &TfLumivexCtrl::HideAllChannels);
    bShowAll = MakeButton(pLeft, "bShowAll", "Show All Channels", this, &TfLumivexCtrl::ShowAllChannels);
    dFindAll = MakeButton(pLeft, "dFindAll", "Tile All Channels", this, &TfLumivexCtrl::TileChannels);
    bRefresh = MakeNamed<QPushButton>("bRefresh", "Refresh Channel Displays", pLeft);
    bRefresh->setCheckable(true);
    connect(bRefresh, &QPushButton::toggled, this, GuardedSlot(this, &TfLumivexCtrl::bRefreshChange));
    for (QWidget* w : {dDisconnect, bStore, bRevert, bFlush, bHideAll, bShowAll, dFindAll, bRefresh})
        left->addWidget(w);
    tcLEDs = MakeNamed<QTabBar>("tcLEDs", pLeft);
    tcLEDs->setExpanding(false);
    tcLEDs->setUsesScrollButtons(true);
    left->addWidget(tcLEDs);
    pLED = MakeNamed<QWidget>("pLED", pLeft);
    auto* led = new QHBoxLayout(pLED);
    led->setContentsMargins(0, 0, 0, 0);
    bShow = MakeButton(pLED, "bShow", "Show", this, &TfLumivexCtrl::bShowClick);
    bHide = MakeButton(pLED, "bHide", "Hide", this, &TfLumivexCtrl::bHideClick);
    led->addWidget(bShow);
    led->addWidget(bHide);
    left->addWidget(pLED);
    left->addStretch(1);
    bClose = MakeButton(pLeft, "bClose", "Close", this, &TfLumivexCtrl::bCloseClick);
    left->addWidget(bClose);
}

// The right part, shown once the window is widened: the serial traffic.
void TfLumivexCtrl::CreateTrafficLog()
{
    pRight = MakeNamed<QWidget>("pRight", this);
    auto* right = new QVBoxLayout(pRight);
    right->setContentsMargins(0, 4, 4, 4);
    auto* row = new QHBoxLayout;
    cbReports = MakeNamed<QCheckBox>("cbReports", "USB Status Polling Timer", pRight);
    // Ticked in the layout already: polling starts when the window is built.
    cbReports->setChecked(true);
    connect(cbReports, &QCheckBox::toggled, this, GuardedSlot(this, &TfLumivexCtrl::cbReportsChange));
    cbLogging = MakeNamed<QCheckBox>("cbLogging", "USB Logging", pRight);
    connect(cbLogging, &QCheckBox::toggled, this, GuardedSlot(this, &TfLumivexCtrl::cbLoggingChange));
    bClear = MakeButton(pRight, "bClear", "Clear", this, &TfLumivexCtrl::bClearClick);
    bClear->setMaximumWidth(70);
    row->addWidget(cbReports);
    row->addWidget(cbLogging);
    row->addStretch(1);
    row->addWidget(bClear);
    right->addLayout(row);
    mUSBLog = MakeNamed<QPlainTextEdit>("mUSBLog", pRight);
    mUSBLog->setReadOnly(true);
    mUSBLog->setUndoRedoEnabled(false);
    mUSBLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    right->addWidget(mUSBLog, 1);
    USBLogShow = MakeNamed<QTimer>("USBLogShow", this);
    USBLogShow->setSingleShot(true);
    connect(USBLogShow, &QTimer::timeout, this, GuardedSlot(this, &TfLumivexCtrl::ShowUSBLogLines));
}

void TfLumivexCtrl::AddUSBLogLine(const char* str)
{
    // Lines the log would drop at once are not kept waiting either.
    USBLogWaiting.push_back(QString::fromUtf8(str));
    if (USBLogWaiting.size() > static_cast<size_t>(kUSBLogLines)) USBLogWaiting.pop_front();
    if (USBLogShow->isActive()) return;
    // After a quiet spell at the next turn of the event loop, with the other
    // lines of the same moment; while they stream, kUSBLogShowMs after the
    // last show.
    const qint64 since = USBLogShown.isValid() ? USBLogShown.elapsed() : kUSBLogShowMs;
    USBLogShow->start(static_cast<int>(std::clamp<qint64>(kUSBLogShowMs - since, 0, kUSBLogShowMs)));
}

void TfLumivexCtrl::ShowUSBLogLines()
{
    USBLogShow->stop();
    if (USBLogWaiting.empty()) return;
    USBLogShown.start();
    QString text;
    for (auto line = USBLogWaiting.rbegin(); line != USBLogWaiting.rend(); ++line) text += *line + '\n';
    USBLogWaiting.clear();
    // One change of the document, and so one layout and one repaint.
    QTextDocument* doc = mUSBLog->document();
    QTextCursor edit(doc);
    edit.beginEditBlock();
    edit.movePosition(QTextCursor::Start);
    edit.insertText(text);
    // Lines end in a break, so the last block is empty.
    if (doc->blockCount() > kUSBLogLines + 1) {
        edit.setPosition(doc->findBlockByNumber(kUSBLogLines).position());
        edit.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
    }
    edit.endEditBlock();
}

void TfLumivexCtrl::CreateTimers()
{
    HWReports = MakeNamed<QTimer>("HWReports", this);
    HWReports->setInterval(ReportInterval);
    connect(HWReports, &QTimer::timeout, this, GuardedSlot(this, &TfLumivexCtrl::HWReportsTimer));
}

TfLumivexCtrl::~TfLumivexCtrl() { Runner().Forget(this); }

void TfLumivexCtrl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    pLeft->setGeometry(0, 0, kNarrowWidth, height());
    pRight->setGeometry(kRightFrom, 0, std::max(0, width() - kRightFrom), height());
}

void TfLumivexCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    QWidget::mouseDoubleClickEvent(event);
    Guarded([this] { FormDblClick(); });
}

void TfLumivexCtrl::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window.
    event->accept();
}

void TfLumivexCtrl::FormDblClick()
{
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
    // Wider than designed when the traffic log's row of controls needs it
    // at the running font.
    resize(std::max(kWideWidth, kRightFrom + pRight->layout()->minimumSize().width()), height());
}

TLumivexUser* TfLumivexCtrl::GetUser() const { return UserOf(Device); }

uint32_t TfLumivexCtrl::GetBusy() const
{
    TLumivexUser* user = GetUser();
    return user ? user->Busy : BusyClosing;
}

void TfLumivexCtrl::SetBusy(uint32_t value)
{
    if (TLumivexUser* user = GetUser()) user->Busy = value;
}

void TfLumivexCtrl::BuildChannelForms(TTileRequest tileRequest)
{
    if (Device == nullptr) return;
    const std::string serial = SerialOf(*Device);
    setWindowTitle(QString::fromUtf8(("Lumivex COM" + std::to_string(Device->ComPort) + " [S/N:" + serial + "]").c_str()));
    Section = "Lumivex:" + serial;
    if (const qn::platform::IniFile* ini = Hub ? Hub->Settings() : nullptr) {
        ReportInterval = ini->ReadInteger("Setup", "HWReportInterval", ReportInterval);
        ReportInterval = ini->ReadInteger(Section, "HWReportInterval", ReportInterval);
        if (TLumivexUser* user = GetUser()) user->UseAux = ini->ReadBool(Section, "UseAux", false);
    }
    TileRequest = std::move(tileRequest);

    Channels.assign(static_cast<size_t>(channel_count(*Device)), nullptr);
    pLED->setEnabled(false);
    while (tcLEDs->count() > 0) tcLEDs->removeTab(0);
    TabChannels.clear();
    for (int i = 0; i < channel_count(*Device); ++i) {
        TLED& led = Device->LEDs[i];
        if (!led.Present) continue;
        TabChannels.push_back(i);
        pLED->setEnabled(true);
        auto* w = new TfLEDCtrl(this, Engine, Device, i, TileRequest, Hub);
        Channels[static_cast<size_t>(i)] = w;
        connect(w, &TfLEDCtrl::renamed, this, [this](PLED LED) { UpdateChannelTab(LED); });
        connect(w, &TfLEDCtrl::controllerWanted, this, [this] {
            show();
            raise();
            activateWindow();
        });
        if (TLEDUser* u = LEDUserOf(&led)) u->ChannelForm = w;
        tcLEDs->addTab(ChannelTabCaption(led));
        SetShownChannel(i, true);
        // Creating a channel window sends commands. A failed one only closes
        // the port, and the other channels still get their windows; a window
        // torn down meanwhile builds no more.
        if (TornDown_) return;
    }
    UpdateHWReports();
}

int64_t TfLumivexCtrl::PollGateMs() { return Runner().Turns.GateOpensAt(SteadyMs()); }

bool TfLumivexCtrl::PollsBackedOffNow() const { return Runner().Turns.BackedOff(this); }

void TfLumivexCtrl::UpdateHWReports()
{
    HWReports->setInterval(ReportInterval < 1 ? 0 : ReportInterval);
    // An interval below 1 would fire on every turn of the event loop.
    if (cbReports->isChecked() && ReportInterval >= 1 && !TornDown_) {
        HWReports->start();
    } else {
        HWReports->stop();
        Runner().StopWaiting(this);
    }
}

bool TfLumivexCtrl::MayPoll() const
{
    if (TornDown_ || Device == nullptr || (GetBusy() & BusyPollMask) != 0) return false;
    // The program ends: the light sources are handed back, not polled.
    return QuitStep() == TQuitStep::Running;
}

void TfLumivexCtrl::HWReportsTimer()
{
    if (MayPoll()) Runner().Due(this);
}

void TfLumivexCtrl::PollDone(bool read, TPollTurns::Change change, int64_t startedMs)
{
    ++Polls;
    PollStartedMs = startedMs;
    if (read)
        for (TfLEDCtrl* w : Channels)
            if (w && !TornDown_) w->RefreshStatus();
    if (change == TPollTurns::Change::None || TornDown_ || Device == nullptr) return;
    const std::string com = "Status polls of Lumivex on COM" + std::to_string(Device->ComPort);
    const std::string within = std::to_string(kSlowPollMs) + " ms";
    static_assert(kPollShare == 10, "the sentence says a tenth");
    if (change == TPollTurns::Change::BackedOff)
        emit logged(com + " are slow (over " + within +
                    "): the slow light sources' polls together hold the program at most a tenth of the time "
                    "until this one answers within " +
                    within + " for " + std::to_string(kAtSpeedForMs / 1000) + " s.");
    else
        emit logged(com + " have answered within " + within + " for " + std::to_string(kAtSpeedForMs / 1000) +
                    " s: it is polled at its full rate again.");
}

void TfLumivexCtrl::cbReportsChange() { UpdateHWReports(); }

void TfLumivexCtrl::cbLoggingChange()
{
    if (Device) Device->OnUSBLog = cbLogging->isChecked() ? USBLogProc : nullptr;
}

void TfLumivexCtrl::bClearClick()
{
    USBLogShow->stop();
    USBLogWaiting.clear();
    mUSBLog->clear();
}

void TfLumivexCtrl::bFlushClick()
{
    if (Device) FlushUSB(Device);
}

bool TfLumivexCtrl::StillHere(int32_t com) const
{
    if (TornDown_ || Device == nullptr || Hub == nullptr) return false;
    TLumivexUser* user = UserOf(Hub->Slot(com));
    return user && user->CtrlForm == this && user->LumivexRec == Device;
}

bool TfLumivexCtrl::ConfirmStoring(const char* text)
{
    if (Device == nullptr) return false;
    const int32_t com = Device->ComPort;
    QPointer<TfLumivexCtrl> self(this);
    TBox box;
    box.caption = "Confimation";
    box.text = text;
    box.buttons = {TBoxButton::Yes, TBoxButton::Cancel};
    box.default_button = TBoxButton::Yes;
    box.icon = TBoxIcon::Question;
    TBoxButton answer = ShowBox(box);
    // The box ran an event loop: the window or its controller may be gone.
    return self != nullptr && StillHere(com) && answer == TBoxButton::Yes;
}

namespace {
// Busy cursor and BusyStoring for one store or revert, cleared on every path.
struct Storing {
    TfLumivexCtrl* form;
    BusyCursor busy;
    explicit Storing(TfLumivexCtrl* f) : form(f) { form->SetBusy(form->GetBusy() | BusyStoring); }
    ~Storing() { form->SetBusy(form->GetBusy() & ~BusyStoring); }
};
}  // namespace

void TfLumivexCtrl::bStoreClick()
{
    if (!ConfirmStoring(kStoreText)) return;
    PLumivex device = Device;
    Storing storing(this);
    StoreSettings(device);
    StoreAllChannels(device);
}

void TfLumivexCtrl::bRevertClick()
{
    if (!ConfirmStoring(kRevertText)) return;
    Storing storing(this);
    // The reload and the reading again are one hold of the windows: one
    // connect's bound for both.
    const ExchangeBound bound(kLumivexConnectBoundMs);
    RevertSettings(Device);
    ReadAgain();
}

void TfLumivexCtrl::bRefreshChange() { ReadAgain(); }

void TfLumivexCtrl::ReadAgain()
{
    if (Device == nullptr || CommFailed_) return;
    qn::p_qn engine = Device->Engine ? Device->Engine : Engine;
    (void)LumivexConnect(engine, Device->Modulet, Device->ComPort, Device);
    // A failed connect let go of the light source: it is handed back, and
    // every window shows it disconnected. At the program's end the windows
    // go anyway.
    if (!TornDown_ && Device && Device->CommHandle == nullptr) {
        if (QuitStep() != TQuitStep::Running) return;
        if (Hub) Hub->ConnectionLost(Device);
        else MarkCommFailed();
        return;
    }
    for (TfLEDCtrl* w : Channels)
        if (w && !TornDown_) w->RefreshAll();
}

void TfLumivexCtrl::dDisconnectClick()
{
    if (Device == nullptr || Hub == nullptr) return;
    SetBusy(GetBusy() | BusyClosing);
    if (CommFailed_) Hub->ConnectAgain(Device->ComPort);
    else Hub->DisconnectController(Device->ComPort);
}

bool TfLumivexCtrl::AllChannelsSetUp() const
{
    if (TornDown_ || Device == nullptr) return false;
    for (int i = 0; i < channel_count(*Device); ++i) {
        if (!Device->LEDs[i].Present) continue;
        const TfLEDCtrl* w = static_cast<size_t>(i) < Channels.size() ? Channels[static_cast<size_t>(i)] : nullptr;
        if (w == nullptr || !w->SetUp) return false;
    }
    return true;
}

void TfLumivexCtrl::bCloseClick() { close(); }

void TfLumivexCtrl::SetShownChannel(int32_t i, bool shown)
{
    if (i >= 0 && static_cast<size_t>(i) < Channels.size() && Channels[static_cast<size_t>(i)])
        Channels[static_cast<size_t>(i)]->SetShown(shown);
}

void TfLumivexCtrl::bShowClick()
{
    const int tab = tcLEDs->currentIndex();
    if (tab >= 0 && static_cast<size_t>(tab) < TabChannels.size()) SetShownChannel(TabChannels[static_cast<size_t>(tab)], true);
}

void TfLumivexCtrl::bHideClick()
{
    const int tab = tcLEDs->currentIndex();
    if (tab >= 0 && static_cast<size_t>(tab) < TabChannels.size()) SetShownChannel(TabChannels[static_cast<size_t>(tab)], false);
}

void TfLumivexCtrl::ShowAllChannels()
{
    for (size_t i = 0; i < Channels.size(); ++i) SetShownChannel(static_cast<int32_t>(i), true);
}

void TfLumivexCtrl::HideAllChannels()
{
    for (size_t i = 0; i < Channels.size(); ++i) SetShownChannel(static_cast<int32_t>(i), false);
}

void TfLumivexCtrl::ShowChannel(int32_t i) { SetShownChannel(i, true); }

void TfLumivexCtrl::BringChannelsToFront()
{
    for (TfLEDCtrl* w : Channels)
        if (w && w->isVisible()) w->raise();
}

void TfLumivexCtrl::TileChannels()
{
    constexpr int32_t kCorner = 10;
    // In "Tile All" the one row, which holds this controller's windows,
    // starts at the corner, whichever controller's button it was: a row that
    // followed this controller's first window there would push the windows
    // before it off the screen.
    if (Hub && Hub->TileOneRowFrom(Device, kCorner, kCorner)) return;
    // Otherwise this controller's windows, hidden ones too, are shown in a
    // row from the corner, frames one pixel apart as the tiling lays them,
    // each with its own height. They are placed as a tiling run places them:
    // quietly, so that none asks for a retile and other controllers' rows
    // stay where they are, and with their places stored, so that a hidden
    // one shows in the row rather than where it was stored before.
    int64_t left = kCorner;
    for (size_t i = 0; i < Channels.size(); ++i) {
        TfLEDCtrl* w = Channels[i];
        if (w == nullptr) continue;
        w->TileTo(nullptr, -1, ClampTilePos(left), kCorner, w->TileFrameWidth() + 1, w->height());
        SetShownChannel(static_cast<int32_t>(i), true);
        left += int64_t{w->TileFrameWidth()} + 1;
    }
}

TTileRow TfLumivexCtrl::TileRow() const
{
    TTileRow row;
    if (TornDown_) return row;
    row.Record = Device;
    for (TfLEDCtrl* w : Channels) row.Channels.push_back(w);
    return row;
}

TfLEDCtrl* TfLumivexCtrl::FirstVisibleChannel() const
{
    return static_cast<TfLEDCtrl*>(tiling::FirstVisibleChannel(TileRow()));
}

int32_t TfLumivexCtrl::TileLeft() const { return tiling::TileLeft(TileRow()); }

int32_t TfLumivexCtrl::TileTop() const { return tiling::TileTop(TileRow()); }

int64_t TfLumivexCtrl::RowRight() const { return tiling::RowRight(TileRow()); }

void TfLumivexCtrl::TileChannelsAt(PLumivex record, int32_t channel, int64_t x, int64_t y, int32_t& height) const
{
    tiling::TileChannelsAt(TileRow(), {record, channel}, x, y, height);
}

void TfLumivexCtrl::UpdateChannelTab(PLED LED)
{
    if (LED == nullptr) return;
    for (size_t tab = 0; tab < TabChannels.size(); ++tab)
        if (Device && &Device->LEDs[TabChannels[tab]] == LED) tcLEDs->setTabText(static_cast<int>(tab), ChannelTabCaption(*LED));
}

void TfLumivexCtrl::SetAllSuppressed(bool suppressed)
{
    for (TfLEDCtrl* w : Channels)
        if (w) w->SetSuppressed(suppressed);
}

bool TfLumivexCtrl::IsRunning() const { return (GetBusy() & BusyRunning) != 0; }

void TfLumivexCtrl::SetRunning(bool running)
{
    if (IsRunning() == running) return;
    if (running) {
        SetBusy(GetBusy() | BusyRunning);
        SetAllSuppressed(true);
    } else {
        SetAllSuppressed(false);
        SetBusy(GetBusy() & ~BusyRunning);
    }
}

void TfLumivexCtrl::ShowAuxTimers() { ShowDisplayMode(lumivex::ShowAuxTimers, "AUX"); }

void TfLumivexCtrl::ShowLEDTimers() { ShowDisplayMode(lumivex::ShowLEDTimers, "LED"); }

void TfLumivexCtrl::ShowDisplayMode(bool (*command)(PLumivex), const char* what)
{
    if (Device == nullptr) return;
    const int32_t com = Device->ComPort;
    QPointer<TfLumivexCtrl> self(this);
    SetBusy(GetBusy() | BusyDisplay);
    const auto clear = qScopeGuard([&] {
        if (self && StillHere(com)) SetBusy(GetBusy() & ~BusyDisplay);
    });
    command(Device);
    TBox box;
    box.caption = "Hardware Display Mode.";
    box.text = std::string("The Lumivex is now displaying the current hardware ") + what +
               " cycle & timer configuration.\n\r\n\rClick \"OK\" to exit display mode.";
    box.icon = TBoxIcon::Information;
    ShowBox(box);
}

void TfLumivexCtrl::MarkCommFailed()
{
    SetBusy(GetBusy() | BusyCommFailed);
    CommFailed_ = true;
    for (TfLEDCtrl* w : Channels)
        if (w) w->SetCommFailed();
    // As a "Disconnect" leaves it: what would go to the device has nowhere
    // to go; the controller can be connected anew.
    dDisconnect->setText("Connect");
    // Reading again would open the port behind the windows' backs.
    for (QPushButton* b : {bStore, bRevert, bFlush, bRefresh}) b->setEnabled(false);
}

void TfLumivexCtrl::TearDown()
{
    if (TornDown_) return;
    SetBusy(GetBusy() | BusyClosing);
    TornDown_ = true;
    HWReports->stop();
    Runner().Forget(this);
    USBLogShow->stop();
    for (TfLEDCtrl*& w : Channels) {
        if (w == nullptr) continue;
        w->TearDown();
        w->deleteLater();
        w = nullptr;
    }
    Channels.clear();
    if (TLumivexUser* user = GetUser())
        if (user->CtrlForm == this) user->CtrlForm = nullptr;
    if (Device) Device->OnUSBLog = nullptr;
    TabChannels.clear();
    Device = nullptr;
    hide();
}

}  // namespace lumivex
