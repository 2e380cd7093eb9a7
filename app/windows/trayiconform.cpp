#include "trayiconform.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

#include "AboutForm.h"
#include "LEDCtrlLocal.h"
#include "TimerForm.h"
#include "controller_list.h"
#include "fLumivex.h"
#include "fSplash.h"
#include "fled.h"
#include "dialogs.h"
#include "gui_mailbox.h"
#include "led_picture.h"
#include "qn_error_text.h"
#include "timer_config.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {

TMainForm* MainForm = nullptr;
bool WriteLog = false;
TLogFile LogFile;
std::string LogFileName;
int32_t StartupPollCount = 0;
bool LogProcRemoved = false;

namespace {

// DevChkTmr's interval; the start-up period is 2000 ms of its ticks.
constexpr int kDevChkIntervalMs = 10;
constexpr int32_t kStartupTicks = 2000 / kDevChkIntervalMs;

// A session's end asks Qt to quit without a command of ours; its quit event
// marks the end before Qt closes the windows.
class TEndWatch : public QObject {
public:
    explicit TEndWatch(TMainForm* form) : QObject(form), form_(form) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
            Guarded([this] { form_->MarkEnd(); });
        return false;
    }

private:
    TMainForm* form_;
};

[[noreturn]] void EndProcess(int code)
{
    std::fflush(nullptr);
    _exit(code);
}

// Characters 0 to 32 off both ends.
std::string Trimmed(const std::string& text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
    return text.substr(first, last - first);
}

// What the main window does with a notification, on the GUI thread. At the
// sender (the GUI thread itself) level 49 raises its exception; a
// notification handed over from another thread raised it there already.
void Notify(qn::p_qn engine, uint64_t flags, const std::string& text, bool at_sender)
{
    QPointer<TMainForm> form = MainForm;
    if (LogProcRemoved || form == nullptr) {
        ShowMessage(TBoxIcon::Information, text);
        return;
    }
    const uint64_t level = flags & qn::QN_NOTIFY_LEVEL_MASK;
    const bool show = (flags & qn::QN_NOTIFY_SHOW) != 0;
    const bool focus = (flags & qn::QN_NOTIFY_FOCUS) != 0;
    bool logged = false;
    if (show) form->ShowAndRaise();
    if (focus) {
        ShowMessage(TBoxIcon::Information, text);
        // The box ran an event loop: the window may be gone.
        if (form == nullptr) return;
    }
    if (show) {
        form->LogMessage(text, true);
        logged = true;
    }
    if (focus) {
        form->LogMessage(text, true);
        form->BringToFront();
        logged = true;
    }
    if (level >= 240) {
        form->LogMessage(text, true);
        form->BringToFront();
        ShowMessage(TBoxIcon::Error, "Terminal Error: " + text);
        TerminateProgram(-1);
        return;
    }
    if (level == qn::QN_NOTIFY_ERROR_EXCEPTION) {
        form->LogMessage(text, true);
        form->BringToFront();
        if (at_sender) throw qn::engine_exception(engine, qn::QN_ERR_EXCEPTION, text.c_str());
        return;
    }
    if (logged) return;
    if (flags >= qn::QN_NOTIFY_ERROR_CONTINUE) form->LogMessage(text, true);
    else if (flags >= qn::QN_NOTIFY_INFORMATION) form->LogMessage(text, false);
}

}  // namespace

TTerminate TerminateProgram = EndProcess;

int64_t EngineNotifyProc(qn::p_qn engine, uint64_t flags, int64_t res, qn::p_qn_str msg)
{
    if (res == qn::QN_TEST) return qn::QN_OK;
    // The text is the sender's (often a ring buffer of the engine): copied.
    std::string text = msg ? msg : "";
    if (OnGuiThread()) {
        Notify(engine, flags, text, true);
        return qn::QN_OK;
    }
    PostToGui([engine, flags, text] { Notify(engine, flags, text, false); });
    if ((flags & qn::QN_NOTIFY_LEVEL_MASK) == qn::QN_NOTIFY_ERROR_EXCEPTION && !LogProcRemoved)
        throw qn::engine_exception(engine, qn::QN_ERR_EXCEPTION, text.c_str());
    return qn::QN_OK;
}

TMainForm::TMainForm() : QWidget(nullptr), Place(this)
{
    MainForm = this;
    ResetUnitState();
    setObjectName("MainForm");
    setWindowTitle("Tarnwell Devices Log.");
    // The program's LED is every window's icon, boxes included.
    QIcon icon;
    for (int size : {16, 32, 64}) icon.addPixmap(QPixmap::fromImage(LedPicture(size)));
    QApplication::setWindowIcon(icon);
    resize(806, 650);
    CreateControls();
    CreateMenus();
    CreateControllerList();
    CreateTimers();
    CreateTrayIcon();
    CentreOnScreen(this);
}

// The unit's state starts afresh with its window.
void TMainForm::ResetUnitState()
{
    WriteLog = false;
    LogFile.Close();
    LogFileName.clear();
    StartupPollCount = 0;
    LogProcRemoved = false;
    LvxSearchBalloon = false;
}

// The log above a row of buttons on the right.
void TMainForm::CreateControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Memo1 = MakeNamed<QPlainTextEdit>("Memo1", this);
    Memo1->setReadOnly(true);
    Memo1->setUndoRedoEnabled(false);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText("System Log Started.");
    layout->addWidget(Memo1, 1);

    Panel2 = MakeNamed<QWidget>("Panel2", this);
    auto* buttons = new QHBoxLayout(Panel2);
    buttons->setContentsMargins(6, 6, 6, 6);
    buttons->addStretch(1);
    bMenu = MakeButton(Panel2, "bMenu", "Menu", this, &TMainForm::bMenuClick);
    bMenu->hide();
    buttons->addWidget(bMenu);
    bTray = MakeButton(Panel2, "bTray", "Close Window", this, &TMainForm::bTrayClick);
    buttons->addWidget(bTray);
    bQuit = MakeButton(Panel2, "bQuit", "Quit Application", this, &TMainForm::bQuitClick);
    buttons->addWidget(bQuit);
    layout->addWidget(Panel2);
}

namespace {

// A sub-menu of `menu` whose menu and item are both named `name`.
QMenu* AddNamedMenu(QMenu* menu, const char* name, const char* caption)
{
    QMenu* sub = menu->addMenu(caption);
    sub->setObjectName(name);
    sub->menuAction()->setObjectName(name);
    return sub;
}

}  // namespace

void TMainForm::CreateMenus()
{
    TrayMenu = MakeNamed<QMenu>("TrayMenu", this);
    CreateSetupMenu(AddNamedMenu(TrayMenu, "miSetup", "Setup"));
    N1 = AddNamedSeparator(TrayMenu, "N1");
    miShowAll = AddNamedItem(TrayMenu, "miShowAll", "Show All LEDs", this, &TMainForm::miShowAllClick);
    miTimers = AddNamedItem(TrayMenu, "miTimers", "Timers...", this, &TMainForm::miTimersClick);
    miDevices = AddNamedMenu(TrayMenu, "miDevices", "Controllers")->menuAction();
    miDevices->setEnabled(false);
    miConnAll = AddNamedItem(TrayMenu, "miConnAll", "Connect All", this, &TMainForm::miConnAllClick);
    miDisConnAll = AddNamedItem(TrayMenu, "miDisConnAll", "Disconnect All", this, &TMainForm::miDisConnAllClick);
    N2 = AddNamedSeparator(TrayMenu, "N2");
    miAbout = AddNamedItem(TrayMenu, "miAbout", "About", this, &TMainForm::miAboutClick);
    miHelp = AddNamedItem(TrayMenu, "miHelp", "Help", this, &TMainForm::miHelpClick);
    miQuit = AddNamedItem(TrayMenu, "miQuit", "Quit", this, &TMainForm::miQuitClick);
}

void TMainForm::CreateSetupMenu(QMenu* setup)
{
    miSetup = setup->menuAction();
    miAutConn = AddNamedItem(setup, "miAutConn", "Auto-connect", this, &TMainForm::miAutoCntrlClick);
    miAutConn->setCheckable(true);
    QMenu* tiling = AddNamedMenu(setup, "MenuItem3", "Tiling");
    MenuItem3 = tiling->menuAction();
    miTileNone = AddNamedItem(tiling, "miTileNone", "Tile None", this, &TMainForm::miTileNoneClick);
    miTileCtrllr = AddNamedItem(tiling, "miTileCtrllr", "Tile Controller", this, &TMainForm::miTileCtrllrClick);
    miTileAll = AddNamedItem(tiling, "miTileAll", "Tile All", this, &TMainForm::miTileAllClick);
    TileModes = MakeNamed<QActionGroup>("TileModes", this);
    TileModes->setExclusive(true);
    for (QAction* a : {miTileNone, miTileCtrllr, miTileAll}) {
        a->setCheckable(true);
        TileModes->addAction(a);
    }
    miAutoAdvanced = AddNamedItem(setup, "miAutoAdvanced", "Auto-advanced", this, &TMainForm::miAutoAdvancedClick);
    miAutoAdvanced->setCheckable(true);
    setup->addSeparator();
    miSystem = AddNamedItem(setup, "miSystem", "Show System Log", this, &TMainForm::miSystemClick);
}

// The list signals; the main window logs, shows the splash, tiles and
// tells the timer window.
void TMainForm::CreateControllerList()
{
    Controllers = new TControllerList(this, this, miDevices->menu());
    connect(Controllers, &TControllerList::logged, this,
            [this](const std::string& text, bool balloon) { LogMessage(text, balloon); });
    connect(Controllers, &TControllerList::connectStarted, this, [this] {
        if (Splash) Splash->SetText("Initiating Lumivex Connection...");
        Retiling = true;
    });
    connect(Controllers, &TControllerList::connectEnded, this, [this] {
        if (Splash) Splash->hide();
        Retiling = false;
    });
    connect(Controllers, &TControllerList::listed, this, [this](int32_t n) {
        if (AutoOpenCntrls) Controllers->ClickConnectItem(n);
        if (TileAll) Retile(nullptr, -1, 0, 0, -1);
    });
    connect(Controllers, &TControllerList::connected, this, [this](PLumivex controller) {
        if (Timers) Timers->AddLumivex(controller);
    });
    connect(Controllers, &TControllerList::disconnected, this, [this](PLumivex controller) {
        if (TileAll) {
            LogMessage("Retiling all forms as required.", false);
            Retile(nullptr, -1, 0, 0, -1);
        }
        if (Timers) {
            LogMessage("Relisting timers as required.", false);
            Timers->RelistLumivex(controller);
        }
    });
    connect(Controllers, &TControllerList::retileRequested, this, &TMainForm::RetileRequest);
}

void TMainForm::CreateTimers()
{
    DevChkTmr = MakeNamed<QTimer>("DevChkTmr", this);
    DevChkTmr->setInterval(kDevChkIntervalMs);
    connect(DevChkTmr, &QTimer::timeout, this, GuardedSlot(this, &TMainForm::DevChkTmrTick));
}

void TMainForm::CreateTrayIcon()
{
    TrayIcon = MakeTray();
    TrayIcon->SetIcon(windowIcon());
    TrayIcon->SetHint("Tarnwell Devices");
    TrayIcon->SetMenu(TrayMenu);
    TrayIcon->OnClick = GuardedSlot(this, &TMainForm::TrayIconClick);
}

TMainForm::~TMainForm()
{
    DevChkTmr->stop();
    if (WatchStarted) {
        WatchStarted = false;
        try {
            LvxTermSearch(Engine);
        } catch (...) {
        }
    }
    Controllers->RemoveAll();
    // The controller and channel windows and menu items torn down above go
    // now: no event loop may run after the main window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    try {
        lib_log_remove(EngineNotifyProc);
    } catch (...) {
    }
    LogProcRemoved = true;
    TrayIcon->SetVisible(false);
    if (Timers) {
        Timers->FQuitting = true;
        Timers.reset();
    }
    if (Ini) {
        Guarded([this] { IniSaved(Ini->UpdateFile()); });
        Ini.reset();
    }
    delete fAbout.data();
    LogFile.Close();
    WriteLog = false;
    if (MainForm == this) MainForm = nullptr;
}

bool TMainForm::FormCreate()
{
    Creating = true;
    Quitting = false;
    QuitReset();
    Retiling = false;
    Engine = nullptr;
    if (!StartEngine()) {
        Creating = false;
        return false;
    }
    ServeMessageWindows();
    // The engine services the protocol unit calls.
    BindProtocol(Engine);
    Controllers->SetEngine(Engine);
    const std::string folder = OpenSettings();
    ApplySettings(folder);
    LvxSetSearchHandlers([this](const char* text, bool balloon) { LogMessage(text ? text : "", balloon); },
                         [this](PCPDataRec record) { Controllers->AddLumivex(record); },
                         [this](int32_t comport) { Controllers->RemoveLumivex(comport); });
    LvxStartSearch(Engine);
    WatchStarted = true;

    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, GuardedSlot(this, &TMainForm::AppIdle));
    QCoreApplication::instance()->installEventFilter(new TEndWatch(this));

    TrayIcon->SetVisible(true);
    // Never unreachable: without a notification area the window stays up.
    if (!TrayAvailable()) ShowAndRaise();
    DevChkTmr->start();
    Creating = false;
    return true;
}

bool TMainForm::StartEngine()
{
    lib_log_install(EngineNotifyProc);
    if (lib_init(&Engine) == qn::QN_OK) return true;
    std::string text = "The Lumivex control software cannot start its engine.";
    if (Engine != nullptr && Engine->error_pop != nullptr) {
        int64_t code = 0;
        uint64_t flags = 0;
        qn::p_qn_str msg = nullptr;
        while (Engine->error_pop(Engine, &code, &msg, &flags) == qn::QN_OK)
            if (msg != nullptr && msg[0] != '\0') text += std::string("\n") + msg;
    }
    lib_log_remove(EngineNotifyProc);
    LogProcRemoved = true;
    ShowMessage(TBoxIcon::Error, text);
    return false;
}

// The engine's message windows belong to this thread: their work runs from
// the event loop whenever the descriptor says there is some.
void TMainForm::ServeMessageWindows()
{
    const int msg_fd = qn_platform_msg_fd();
    if (msg_fd < 0) return;
    auto* notifier = new QSocketNotifier(msg_fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] { qn_platform_msg_pump(); });
}

std::string TMainForm::OpenSettings()
{
    qn::p_qn_str config = Engine->sys.path_config_local ? Engine->sys.path_config_local(Engine) : nullptr;
    std::string folder = config ? config : "";
    if (folder.empty() || folder.front() != '/') {
        // Never the current folder: without a home there is no place for files.
        Ini = std::make_unique<qn::platform::IniFile>(std::string());
        LogMessage("No configuration folder (no home folder): settings are kept in memory and no log file is written.",
                   false);
        return "";
    }
    if (folder.back() != '/') folder += '/';
    // The instance lock is held: what a killed run's saves left is ours to
    // remove, and no save of another run can be under way.
    qn::platform::IniFile::remove_leftovers(folder + "Lumivex.ini");
    RemoveTimerConfigLeftovers(folder + "Timers");
    Ini = std::make_unique<qn::platform::IniFile>(folder + "Lumivex.ini");
    // Such a file is never written over: its settings could be lost.
    if (!Ini->readable()) LogMessage(Ini->read_error(), false);
    return folder;
}

void TMainForm::ApplySettings(const std::string& folder)
{
    AutoOpenCntrls = Ini->ReadBool("Setup", "AutoOpenCntrls", true);
    miAutConn->setChecked(AutoOpenCntrls);
    TileByCntrlr = Ini->ReadBool("Setup", "TileByCntrlr", true);
    TileAll = Ini->ReadBool("Setup", "TileAll", true);
    WriteLog = Ini->ReadBool("Setup", "WriteLog", WriteLog);
    if (WriteLog) OpenLogFile(folder);
    AutoAdvanced = Ini->ReadBool("Setup", "AutoAdvanced", false);
    miAutoAdvanced->setChecked(AutoAdvanced);
    SetTileMarks();
    setVisible(Ini->ReadBool("LogWindow", "Visible", isVisible()));
}

void TMainForm::OpenLogFile(const std::string& folder)
{
    LogFileName = folder + "LumiLog.txt";
    const std::string why = LogFile.Open(LogFileName);
    if (why.empty()) return;
    WriteLog = false;
    LogMessage("The log file " + LogFileName + " cannot be created: " + why, false);
}

void TMainForm::WriteLogLine(const std::string& text)
{
    const int error = LogFile.WriteLine(text);
    if (error == 0) return;
    WriteLog = false;
    LogMessage("Writing the log file " + LogFileName + " failed: " + qn::platform::error_text(error), false);
}

void TMainForm::LogMessage(const std::string& raw, bool balloon)
{
    if (!OnGuiThread()) {
        QPointer<TMainForm> self(this);
        PostToGui([self, raw, balloon] {
            if (self) self->LogMessage(raw, balloon);
        });
        return;
    }
    std::string text = Trimmed(raw);
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (balloon) {
        BalloonHint = shown;
        TrayIcon->ShowBalloon(BalloonTitle, BalloonHint);
    }
    QTextCursor top(Memo1->document());
    top.movePosition(QTextCursor::Start);
    top.insertText(shown + '\n');
    Memo1->repaint();
    // Written last: a failed write logs its own sentence above this one.
    if (WriteLog) WriteLogLine(text);
}

bool TMainForm::IniSaved(bool ok)
{
    // An unreadable file, or none at all, was reported once at start.
    if (!Ini || !Ini->readable()) return ok;
    if (ok) {
        IniFailureLogged = false;
    } else if (!IniFailureLogged) {
        IniFailureLogged = true;
        LogMessage(Ini->last_error(), false);
    }
    return ok;
}

bool TMainForm::IniWriteBool(const char* section, const char* key, bool value)
{
    return Ini ? IniSaved(Ini->WriteBool(section, key, value)) : false;
}

bool TMainForm::IniWriteInteger(const char* section, const char* key, int32_t value)
{
    return Ini ? IniSaved(Ini->WriteInteger(section, key, value)) : false;
}

bool TMainForm::TrayAvailable()
{
    bool available = TrayIcon->Available();
    bMenu->setVisible(!available);
    return available;
}

void TMainForm::SetTileMarks()
{
    miTileAll->setChecked(TileAll);
    miTileCtrllr->setChecked(!TileAll && TileByCntrlr);
    miTileNone->setChecked(!TileAll && !TileByCntrlr);
}

void TMainForm::ShowAndRaise()
{
    if (isMinimized()) showNormal();
    show();
    BringToFront();
}

void TMainForm::BringToFront()
{
    if (!isVisible()) return;
    raise();
    activateWindow();
}

void TMainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    Place.Showing();
    Guarded([this] { FormShow(); });
    Place.Shown();
}

void TMainForm::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    Place.Hidden();
    if (!event->spontaneous()) Guarded([this] { FormHide(); });
}

void TMainForm::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    Guarded([this] { FormChangeBounds(); });
}

void TMainForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Guarded([this] { FormChangeBounds(); });
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    Guarded([&] {
        if (!Quitting) {
            // Closing only puts the window away; the program goes on.
            event->ignore();
            if (TrayAvailable()) hide();
            else showMinimized();
            return;
        }
        MarkEnd();
        event->accept();
        QCoreApplication::quit();
    });
}

void TMainForm::ConnectAgain(int32_t n) { Controllers->ConnectAgain(n); }

void TMainForm::MarkEnd()
{
    Quitting = true;
    // No exchange starts any more, and one under way ends: the light
    // sources are handed back once the event loop is left, each exchange
    // of that whole.
    RequestEnd();
    DevChkTmr->stop();
    // The rest of a "Connect All" or "Disconnect All" is not started.
    Controllers->StopAll();
    if (Timers) Timers->FQuitting = true;
}

void TMainForm::FormShow()
{
    // Before the settings exist (a notification while the engine starts)
    // the window only shows.
    if (Quitting || !Ini) return;
    Creating = true;
    const TStoredBounds stored = ReadStoredBounds(this, *Ini, "LogWindow", TKeptBounds::All);
    Place.MoveTo(stored.Fitted.topLeft());
    resize(stored.Fitted.size());
    IniWriteBool("LogWindow", "Visible", true);
    for (const auto& [key, value] : stored.Restored) IniWriteInteger("LogWindow", key, value);
    Creating = false;
}

void TMainForm::FormHide()
{
    if (Quitting || !Ini) return;
    IniWriteBool("LogWindow", "Visible", false);
}

void TMainForm::FormChangeBounds()
{
    // Moves and resizes made while hidden arrive just before the window
    // shows, ahead of the stored bounds, and the window manager's passing
    // ones before it is exposed: only an exposed window's count.
    if (Creating || !Ini || !isVisible() || Place.AwaitingExposure()) return;
    for (const auto& [key, value] : BoundsToStore(Place, TKeptBounds::All)) IniWriteInteger("LogWindow", key, value);
}

void TMainForm::DevChkTmrTick() { (this->*TickHandler)(); }

void TMainForm::DevChkTmrTimer1()
{
    // Off while it runs: a poll that runs an event loop (a connection, a
    // box) must not be entered again.
    DevChkTmr->stop();
    try {
        if (StartupPollCount >= kStartupTicks) {
            LvxSearchBalloon = true;
            TickHandler = &TMainForm::DevChkTmrTimer2;
        }
        ++StartupPollCount;
        // Under a box the code that opened it still holds its records:
        // attach and removal wait, in order, for the tick after the box.
        if (BoxesOpen() == 0) LvxPollSearch();
    } catch (...) {
        LogMessage("!!! Exception in startup device check polling.", false);
    }
    if (!Quitting) DevChkTmr->start();
}

void TMainForm::DevChkTmrTimer2()
{
    DevChkTmr->stop();
    try {
        if (BoxesOpen() == 0) LvxPollSearch();
    } catch (...) {
        LogMessage("!!! Exception in device check polling.", false);
    }
    if (!Quitting) DevChkTmr->start();
}

void TMainForm::AppIdle()
{
    const int32_t listed = Controllers->ListedNum();
    const int32_t connected = Controllers->ConnectedNum();
    miDevices->setEnabled(listed > 0);
    miShowAll->setEnabled(connected > 0);
    miConnAll->setEnabled(listed - connected > 0);
    miDisConnAll->setEnabled(connected > 0);
    // The timer editor window is made with the first controller window.
    miTimers->setEnabled(Timers != nullptr);
    Retiling = false;
    // A run that waited out a connection.
    if (RetilePending) ChannelSettled();
}

void TMainForm::TrayIconClick() { Controllers->ShowAllChannelForms(); }

void TMainForm::bTrayClick() { close(); }

void TMainForm::bQuitClick()
{
    MarkEnd();
    close();
}

void TMainForm::bMenuClick() { TrayMenu->popup(bMenu->mapToGlobal(QPoint(0, 0)) - QPoint(0, TrayMenu->sizeHint().height())); }

void TMainForm::miAutoCntrlClick()
{
    // The action has toggled its mark before triggering.
    AutoOpenCntrls = miAutConn->isChecked();
    IniWriteBool("Setup", "AutoOpenCntrls", AutoOpenCntrls);
}

void TMainForm::miTileNoneClick() { SetTileMode(TTileMode::None); }
void TMainForm::miTileCtrllrClick() { SetTileMode(TTileMode::Controller); }
void TMainForm::miTileAllClick() { SetTileMode(TTileMode::All); }

void TMainForm::SetTileMode(TTileMode mode)
{
    // The group has moved the check mark already: the fields tell whether
    // the mode changes.
    if (TileModeOf(TileAll, TileByCntrlr) == mode) {
        SetTileMarks();
        return;
    }
    TileAll = mode == TTileMode::All;
    TileByCntrlr = mode == TTileMode::Controller;
    SetTileMarks();
    // A failed save is logged by the writes; the mode holds for this run.
    IniWriteBool("Setup", "TileByCntrlr", TileByCntrlr);
    IniWriteBool("Setup", "TileAll", TileAll);
    Retile(nullptr, -1, 0, 0, -1);
}

void TMainForm::miAutoAdvancedClick()
{
    AutoAdvanced = miAutoAdvanced->isChecked();
    IniWriteBool("Setup", "AutoAdvanced", AutoAdvanced);
}

void TMainForm::miSystemClick() { ShowAndRaise(); }

void TMainForm::miShowAllClick() { Controllers->ShowAllChannelForms(); }

void TMainForm::miTimersClick() { ShowTimerWindow(); }

void TMainForm::MakeTimerWindow()
{
    if (!Timers) Timers = std::make_unique<TfTimers>(this, Engine, this);
}

void TMainForm::ShowTimerWindow()
{
    if (!Timers) return;
    Timers->show();
    Timers->raise();
    Timers->activateWindow();
}

void TMainForm::ChannelColourChanged(PLED channel)
{
    if (Timers) Timers->ChannelColourChanged(channel);
}

void TMainForm::ChannelNameChanged(PLED channel)
{
    if (Timers) Timers->ChannelNameChanged(channel);
}

void TMainForm::miAboutClick()
{
    if (fAbout == nullptr) fAbout = new TfAbout;
    fAbout->show();
    fAbout->raise();
    fAbout->activateWindow();
}

void TMainForm::miHelpClick()
{
    const QString path = QCoreApplication::applicationDirPath() + "/Lumivex.pdf";
    // The launcher's complaint about a missing file reaches no one, and with
    // a tray the log is hidden: a box says which file was looked for, and so
    // does the log.
    if (!QFileInfo(path).isFile()) {
        const std::string text = "Help document not found: " + path.toStdString();
        LogMessage(text, false);
        ShowMessage(TBoxIcon::Information, text + "\n" + ManualPlaces(QCoreApplication::applicationDirPath()));
        return;
    }
    // Whether a viewer opened it is not examined.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

std::string ManualPlaces(const QString& programFolder)
{
    // A program run from its build has the README in its sources.
    const QString readme = QDir::cleanPath(programFolder + "/../../share/doc/lumivex/README.md.gz");
    const std::string where = QFileInfo(readme).isFile() ? readme.toStdString() : "README.md in the Lumivex sources";
    return "The manual: run \"man lumivex\" in a terminal, or read " + where + ".";
}

void TMainForm::miQuitClick()
{
    MarkEnd();
    close();
}

void TMainForm::miConnAllClick() { Controllers->ConnectAll(); }

void TMainForm::miDisConnAllClick() { Controllers->DisconnectAll(); }

void TMainForm::Retile(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height)
{
    if (Retiling) return;
    const QScopedValueRollback retiling(Retiling, true);
    const TTileMode mode = TileModeOf(TileAll, TileByCntrlr);
    if (mode == TTileMode::None) return;
    // Frame widths are known only once the window manager has taken every
    // shown window in: one run for everything then.
    if (ChannelAwaitingExposure()) {
        RetilePending = true;
        return;
    }
    if (record == nullptr && mode == TTileMode::All && PendingRowStart)
        tiling::TileControllers(TileRows(), {}, PendingRowStart->x, PendingRowStart->y, -1, 0, true);
    else tiling::Retile(TileRows(), mode, record, channel, dLeft, dTop, height);
    PendingRowStart.reset();
    // Everything laid out: nothing waits any more.
    if (record == nullptr) RetilePending = false;
}

bool TMainForm::TileOneRowFrom(PLumivex controller, int32_t x, int32_t y)
{
    if (TileModeOf(TileAll, TileByCntrlr) != TTileMode::All || Retiling) return false;
    TfLumivexCtrl* pressed = Controllers->ListedWindow(controller);
    if (pressed == nullptr) return false;
    const QScopedValueRollback retiling(Retiling, true);
    // Shown where they were stored first, so that the row holds them.
    pressed->ShowAllChannels();
    const TfLEDCtrl* first = pressed->FirstVisibleChannel();
    tiling::TileControllers(TileRows(), {}, x, y, first ? first->height() : -1, 0, true);
    // Frames not known yet: laid out again from there once they are.
    if (ChannelAwaitingExposure()) {
        RetilePending = true;
        PendingRowStart = TTilePoint{x, y};
    }
    return true;
}

std::vector<TTileRow> TMainForm::TileRows() const
{
    std::vector<TTileRow> rows;
    for (TfLumivexCtrl* w : Controllers->Windows()) rows.push_back(w->TileRow());
    return rows;
}

TTilePoint TMainForm::TileOrigin(bool forMovedWindow) const { return tiling::TileOrigin(TileRows(), forMovedWindow); }

void TMainForm::TileControllers(TTileAsker asker, int64_t x, int64_t y, int32_t height, int32_t gap, bool continuous)
{
    tiling::TileControllers(TileRows(), asker, x, y, height, gap, continuous);
}

void TMainForm::TileController(PLumivex record, TTileAsker asker, int64_t x, int64_t y, int32_t& height)
{
    if (TfLumivexCtrl* w = Controllers->ListedWindow(record)) w->TileChannelsAt(asker.Record, asker.Channel, x, y, height);
}

bool TMainForm::ChannelAwaitingExposure() const
{
    for (TfLumivexCtrl* controller : Controllers->Windows())
        for (TfLEDCtrl* w : controller->Channels)
            if (w && w->isVisible() && !w->isMinimized() && w->AwaitingExposure()) return true;
    return false;
}

void TMainForm::ChannelSettled()
{
    if (!RetilePending || RetilePosted || Quitting) return;
    // Queued: the window may be on its way out, and the controller list is
    // read afresh when the run comes.
    RetilePosted = true;
    QMetaObject::invokeMethod(this, [this] { Guarded([this] { RunPendingRetile(); }); }, Qt::QueuedConnection);
}

void TMainForm::RunPendingRetile()
{
    RetilePosted = false;
    // A connection under way: the next idle tries again.
    if (!RetilePending || Retiling || ChannelAwaitingExposure()) return;
    RetilePending = false;
    Retile(nullptr, -1, 0, 0, -1);
}

void TMainForm::RetileRequest(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height)
{
    Retile(record, channel, dLeft, dTop, height);
}

}  // namespace lumivex
