/*
 * Main window of the tray program: a read-only log above a row of buttons, the tray icon and its
 * menu, the engine's notification hook and the list of controllers found on serial ports. The
 * constructor builds widgets, menus, the poll timer and the tray icon; FormCreate must follow to
 * start the engine, read the settings, start the device search and the poll timer, and the
 * destructor undoes these in roughly reverse order. Controllers live in Lumivexes at COM number
 * minus one, each with a user record holding its menu items, controller window and flags, while
 * ListedNum and ConnectedNum follow connect, disconnect and remove. Engine notifications run at
 * once on the GUI thread or are posted there; tiling requests pass through Retile, which postpones
 * to a queued run while channel windows wait for exposure.
 */
#include "trayiconform.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AboutForm.h"
#include "TimerForm.h"
#include "fLumivex.h"
#include "fSplash.h"
#include "fled.h"
#include "lumivex_ctrl.h"
#include "dialogs.h"
#include "gui_mailbox.h"
#include "led_picture.h"
#include "qn_error_text.h"
#include "timer_config.h"
#include "widget_helpers.h"
#include "window_bounds.h"

namespace lumivex {

// The window that the notification hook, CommFailure and posted log lines reach; set by the
// constructor and cleared by the destructor only when it still points at that window.
TMainForm* MainForm = nullptr;
// Whether LogMessage also appends each line to LogFile; the first failed open or write turns it
// off for the rest of the run.
bool WriteLog = false;
TLogFile LogFile;
std::string LogFileName;
// Ticks of DevChkTmrTimer1 so far; at kStartupTicks the tick handler changes to DevChkTmrTimer2.
int32_t StartupPollCount = 0;
// Set once the engine hook is removed, or after the engine failed to start; Notify then only shows
// a box, and EngineNotifyProc no longer throws for exception-level notifications.
bool LogProcRemoved = false;

namespace {

// DevChkTmr's interval; the start-up period is 2000 ms of its ticks.
constexpr int kDevChkIntervalMs = 10;
// 2000 / 10 gives 200 ticks of the start-up poll.
constexpr int32_t kStartupTicks = 2000 / kDevChkIntervalMs;

// A session's end asks Qt to quit without a command of ours; its quit event
// marks the end before Qt closes the windows.
class TEndWatch : public QObject {
public:
    // Parented to the form, so the filter goes away with the window.
    explicit TEndWatch(TMainForm* form) : QObject(form), form_(form) {}
    // Only the application's own quit event marks the end; returning false lets Qt still act on
    // the event.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
            Guarded([this] { form_->MarkEnd(); });
        return false;
    }

private:
    TMainForm* form_;
};

// Flushes every C stream, then _exit, which runs no static destructors or atexit handlers.
[[noreturn]] void EndProcess(int code)
{
    std::fflush(nullptr);
    _exit(code);
}

// Characters 0 to 32 off both ends.
std::string Trimmed(const std::string& text)
{
    // Bytes are compared unsigned, so UTF-8 bytes above 127 at either end are kept; an all-blank
    // text gives an empty string.
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
    return text.substr(first, last - first);
}

void CentreOnScreen(QWidget* w)
{
    // Without a primary screen the window keeps the position Qt gave it.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

// What the main window does with a notification, on the GUI thread. At the
// sender (the GUI thread itself) level 49 raises its exception; a
// notification handed over from another thread raised it there already.
void Notify(qn::p_qn engine, uint64_t flags, const std::string& text, bool at_sender)
{
    // Becomes null if the window is destroyed while a box below runs its event loop.
    QPointer<TMainForm> form = MainForm;
    // With the hook removed or no window, a box is the only place the text can go.
    if (LogProcRemoved || form == nullptr) {
        ShowMessage(TBoxIcon::Information, text);
        return;
    }
    // Only the level bits decide the terminal and exception cases; show and focus are separate
    // bits of the same word.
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
    // Terminal levels log, box and end the process; the return is reached only when
    // TerminateProgram is replaced by one that returns.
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
        // Thrown only at the sender on this thread; a posted copy has no caller to throw to.
        if (at_sender) throw qn::engine_exception(engine, qn::QN_ERR_EXCEPTION, text.c_str());
        return;
    }
    // A text logged for show or focus is not logged again by level.
    if (logged) return;
    // The whole flag word is compared: from error-continue up it is logged with a balloon, from
    // information up without, and below that not at all.
    if (flags >= qn::QN_NOTIFY_ERROR_CONTINUE) form->LogMessage(text, true);
    else if (flags >= qn::QN_NOTIFY_INFORMATION) form->LogMessage(text, false);
}

}  // namespace

// A replaceable pointer, so the terminal case can be routed elsewhere than EndProcess.
TTerminate TerminateProgram = EndProcess;

// Runs on whatever thread the engine notifies from; QN_TEST only checks that the hook answers and
// shows nothing.
int64_t EngineNotifyProc(qn::p_qn engine, uint64_t flags, int64_t res, qn::p_qn_str msg)
{
    if (res == qn::QN_TEST) return qn::QN_OK;
    // The text is the sender's (often a ring buffer of the engine): copied.
    std::string text = msg ? msg : "";
    if (OnGuiThread()) {
        Notify(engine, flags, text, true);
        return qn::QN_OK;
    }
    // The posted lambda holds its own copy of the text; for exception level the engine's caller on
    // that thread gets the exception here as well, unless the hook is already removed.
    PostToGui([engine, flags, text] { Notify(engine, flags, text, false); });
    if ((flags & qn::QN_NOTIFY_LEVEL_MASK) == qn::QN_NOTIFY_ERROR_EXCEPTION && !LogProcRemoved)
        throw qn::engine_exception(engine, qn::QN_ERR_EXCEPTION, text.c_str());
    return qn::QN_OK;
}

// Engine, settings and device search wait for FormCreate; only widgets, menus, the timer and the
// tray icon are made here.
TMainForm::TMainForm() : QWidget(nullptr)
{
    MainForm = this;
    // The unit's globals outlive any one window, so a new window starts them from scratch.
    ResetUnitState();
    setObjectName("MainForm");
    setWindowTitle("Tarnwell Devices Log.");
    // The program's LED is every window's icon, boxes included.
    QIcon icon;
    // Three sizes from LedPicture, so each desktop can take the one it needs.
    for (int size : {16, 32, 64}) icon.addPixmap(QPixmap::fromImage(LedPicture(size)));
    QApplication::setWindowIcon(icon);
    // A default size only; FormShow replaces it with the stored bounds once the window shows.
    resize(806, 650);
    CreateControls();
    CreateMenus();
    CreateTimers();
    CreateTrayIcon();
    CentreOnScreen(this);
}

// The unit's state starts afresh with its window.
void TMainForm::ResetUnitState()
{
    WriteLog = false;
    // Closing the log file also drops a handle left by an earlier window.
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
    // LogMessage inserts at the start, so the newest line stays on top and this one sinks to the
    // bottom.
    Memo1->setPlainText("System Log Started.");
    layout->addWidget(Memo1, 1);

    Panel2 = MakeNamed<QWidget>("Panel2", this);
    auto* buttons = new QHBoxLayout(Panel2);
    buttons->setContentsMargins(6, 6, 6, 6);
    buttons->addStretch(1);
    bMenu = MakeButton(Panel2, "bMenu", "Menu", this, &TMainForm::bMenuClick);
    // Shown by TrayAvailable only when there is no notification area, as the sole way to the menu.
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
    // Holds one sub-menu per listed controller; AppIdle enables it once ListedNum is above zero,
    // and ControllersMenu returns its menu.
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
    // Exclusive, so Qt moves the check itself; SetTileMode then puts the marks back to match the
    // fields.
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

void TMainForm::CreateTimers()
{
    DevChkTmr = MakeNamed<QTimer>("DevChkTmr", this);
    DevChkTmr->setInterval(kDevChkIntervalMs);
    // Each timeout calls whichever poll TickHandler points at, inside Guarded.
    connect(DevChkTmr, &QTimer::timeout, this, GuardedSlot(this, &TMainForm::DevChkTmrTick));
}

void TMainForm::CreateTrayIcon()
{
    TrayIcon = MakeTray();
    TrayIcon->SetIcon(windowIcon());
    TrayIcon->SetHint("Tarnwell Devices");
    TrayIcon->SetMenu(TrayMenu);
    // A click on the icon brings every channel window forward.
    TrayIcon->OnClick = GuardedSlot(this, &TMainForm::TrayIconClick);
}

TMainForm::~TMainForm()
{
    // Stopped first so that no poll runs while the controllers are torn down.
    DevChkTmr->stop();
    if (WatchStarted) {
        WatchStarted = false;
        try {
            // Errors from ending the search are dropped: a destructor cannot pass them on.
            LvxTermSearch(Engine);
        } catch (...) {
        }
    }
    for (size_t i = 0; i < Lumivexes.size(); ++i)
        if (Lumivexes[i] != nullptr) Guarded([&] { RemoveLumivex(static_cast<int32_t>(i) + 1); });
    Lumivexes.clear();
    // The controller and channel windows and menu items torn down above go
    // now: no event loop may run after the main window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    try {
        lib_log_remove(EngineNotifyProc);
    } catch (...) {
    }
    // From here on any late notification goes to a box instead of the window being destroyed.
    LogProcRemoved = true;
    TrayIcon->SetVisible(false);
    if (Timers) {
        // The flag goes to the timer window before it is destroyed, so its teardown can tell it is
        // a quit.
        Timers->FQuitting = true;
        Timers.reset();
    }
    if (Ini) {
        // The final save's result goes through IniSaved so a failure is logged like any other.
        Guarded([this] { IniSaved(Ini->UpdateFile()); });
        Ini.reset();
    }
    // fAbout is a guarded pointer; if the About window is already gone, this deletes nothing.
    delete fAbout.data();
    LogFile.Close();
    WriteLog = false;
    if (MainForm == this) MainForm = nullptr;
}

// Returns false, with nothing started, when the engine cannot start; the box has been shown by
// StartEngine.
bool TMainForm::FormCreate()
{
    Creating = true;
    Quitting = false;
    Retiling = false;
    Engine = nullptr;
    Lumivexes.clear();
    // Ten empty slots for COM1 to COM10; AddLumivex grows the list for higher numbers.
    Lumivexes.resize(10);
    ListedNum = 0;
    ConnectedNum = 0;
    if (!StartEngine()) {
        Creating = false;
        return false;
    }
    // The engine's message windows are served from the event loop before protocol calls can create
    // work for them.
    ServeMessageWindows();
    // The engine services the protocol unit calls.
    BindProtocol(Engine);
    // Empty when there is no usable configuration folder; the settings then live only in memory.
    const std::string folder = OpenSettings();
    ApplySettings(folder);
    // Search messages go to the log, found ports to AddLumivex, vanished ones to RemoveLumivex.
    LvxSetSearchHandlers([this](const char* text, bool balloon) { LogMessage(text ? text : "", balloon); },
                         [this](PCPDataRec record) { AddLumivex(record); },
                         [this](int32_t comport) { RemoveLumivex(comport); });
    LvxStartSearch(Engine);
    // Tells the destructor that the search must be ended.
    WatchStarted = true;

    // AppIdle runs each time the event loop is about to wait, so menu states follow every change.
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
    // Installed before lib_init so the notifications of a failing start are caught too.
    lib_log_install(EngineNotifyProc);
    if (lib_init(&Engine) == qn::QN_OK) return true;
    std::string text = "The Lumivex control software cannot start its engine.";
    if (Engine != nullptr && Engine->error_pop != nullptr) {
        int64_t code = 0;
        uint64_t flags = 0;
        qn::p_qn_str msg = nullptr;
        // Drains the engine's error stack so every queued reason joins the box text.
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
    // A negative descriptor means no message windows to serve.
    const int msg_fd = qn_platform_msg_fd();
    if (msg_fd < 0) return;
    auto* notifier = new QSocketNotifier(msg_fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] { qn_platform_msg_pump(); });
}

std::string TMainForm::OpenSettings()
{
    // The engine may not offer the service; that is handled like a missing folder.
    qn::p_qn_str config = Engine->sys.path_config_local ? Engine->sys.path_config_local(Engine) : nullptr;
    std::string folder = config ? config : "";
    // A relative path would resolve against the current folder, so only an absolute one is used.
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
    // The current value is the default, so a missing key keeps logging off as ResetUnitState left
    // it.
    WriteLog = Ini->ReadBool("Setup", "WriteLog", WriteLog);
    if (WriteLog) OpenLogFile(folder);
    AutoAdvanced = Ini->ReadBool("Setup", "AutoAdvanced", false);
    miAutoAdvanced->setChecked(AutoAdvanced);
    SetTileMarks();
    // The stored visibility decides whether the log window opens at start; FormShow then places
    // it.
    setVisible(Ini->ReadBool("LogWindow", "Visible", isVisible()));
}

void TMainForm::OpenLogFile(const std::string& folder)
{
    LogFileName = folder + "LumiLog.txt";
    // Open returns an empty string on success, else the reason.
    const std::string why = LogFile.Open(LogFileName);
    if (why.empty()) return;
    WriteLog = false;
    LogMessage("The log file " + LogFileName + " cannot be created: " + why, false);
}

void TMainForm::WriteLogLine(const std::string& text)
{
    const int error = LogFile.WriteLine(text);
    if (error == 0) return;
    // Cleared before LogMessage, so the report of the failure does not try the file again.
    WriteLog = false;
    LogMessage("Writing the log file " + LogFileName + " failed: " + qn::platform::error_text(error), false);
}

void TMainForm::LogMessage(const std::string& raw, bool balloon)
{
    // Any thread may log; the line is posted to the GUI thread and dropped if the window is gone
    // by then.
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
        // BalloonHint keeps the last balloon text for the tray icon.
        TrayIcon->ShowBalloon(BalloonTitle, BalloonHint);
    }
    QTextCursor top(Memo1->document());
    top.movePosition(QTextCursor::Start);
    // Inserted at the start: the log reads newest first.
    top.insertText(shown + '\n');
    // Painted at once, so a line logged during a long step shows before the event loop runs again.
    Memo1->repaint();
    // Written last: a failed write logs its own sentence above this one.
    if (WriteLog) WriteLogLine(text);
}

// Logs the first failure of a series only; a later success arms the message again. The result is
// passed through unchanged.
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
    // No settings object at all counts as a failed write.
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
    // TileAll wins when both fields are set, so exactly one mark is checked.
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
    // A hidden window is not raised; ShowAndRaise shows it first.
    if (!isVisible()) return;
    raise();
    activateWindow();
}

void TMainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Show and hide events from the window system are spontaneous and ignored; only the program's
    // own show and hide update the stored state.
    if (!event->spontaneous()) Guarded([this] { FormShow(); });
}

void TMainForm::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous()) Guarded([this] { FormHide(); });
}

void TMainForm::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Each move and resize is written to the settings, subject to the checks in FormChangeBounds.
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
            // Without a notification area the window is only minimized, so it stays reachable.
            if (TrayAvailable()) hide();
            else showMinimized();
            return;
        }
        // A quit through Qt's close still stops the poll and tells the timer window.
        MarkEnd();
        event->accept();
        QCoreApplication::quit();
    });
}

void TMainForm::MarkEnd()
{
    // Safe to call more than once; the session-end filter, the quit button and the menu all call
    // it.
    Quitting = true;
    DevChkTmr->stop();
    if (Timers) Timers->FQuitting = true;
}

void TMainForm::FormShow()
{
    // Before the settings exist (a notification while the engine starts)
    // the window only shows.
    if (Quitting || !Ini) return;
    // Creating keeps FormChangeBounds from storing the moves and resizes made here.
    Creating = true;
    const int left = Ini->ReadInteger("LogWindow", "Left", x());
    const int top = Ini->ReadInteger("LogWindow", "Top", y());
    const int width = Ini->ReadInteger("LogWindow", "Width", this->width());
    const int height = Ini->ReadInteger("LogWindow", "Height", this->height());
    // Stored bounds are fitted to the desktop as it is now.
    const QRect fitted = FitToScreen(this, left, top, width, height);
    move(fitted.topLeft());
    resize(fitted.size());
    IniWriteBool("LogWindow", "Visible", true);
    // Stored bounds the desktop could not hold are stored as shown, so that
    // the next start begins from there.
    auto store = [this](const char* key, int was, int now) {
        // Only a key already stored as a number is corrected; a missing one stays missing.
        if (now != was && HoldsNumber(*Ini, "LogWindow", key)) IniWriteInteger("LogWindow", key, now);
    };
    store("Left", left, fitted.x());
    store("Top", top, fitted.y());
    store("Width", width, fitted.width());
    store("Height", height, fitted.height());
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
    // shows, ahead of the stored bounds: only a shown window's count.
    if (Creating || !Ini || !isVisible()) return;
    IniWriteInteger("LogWindow", "Left", x());
    IniWriteInteger("LogWindow", "Top", y());
    IniWriteInteger("LogWindow", "Width", width());
    IniWriteInteger("LogWindow", "Height", height());
}

// DevChkTmrTimer1 moves the pointer to DevChkTmrTimer2 when the start-up period ends.
void TMainForm::DevChkTmrTick() { (this->*TickHandler)(); }

void TMainForm::DevChkTmrTimer1()
{
    // Off while it runs: a poll that runs an event loop (a connection, a
    // box) must not be entered again.
    DevChkTmr->stop();
    try {
        // The switch happens on the call that finds 200 ticks counted; that tick still polls, and
        // the next ones go to DevChkTmrTimer2.
        if (StartupPollCount >= kStartupTicks) {
            // From now on search messages may show as balloons.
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
    // Restarted only while the program is not ending; MarkEnd's stop then holds.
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
    miDevices->setEnabled(ListedNum > 0);
    miShowAll->setEnabled(ConnectedNum > 0);
    // Enabled while some listed controller is not connected: with 3 listed and 1 connected, 3 - 1
    // = 2.
    miConnAll->setEnabled(ListedNum - ConnectedNum > 0);
    miDisConnAll->setEnabled(ConnectedNum > 0);
    // The timer editor window is made with the first controller window.
    miTimers->setEnabled(Timers != nullptr);
    // Cleared at every idle point as well as by its owners.
    Retiling = false;
    // A run that waited out a connection.
    if (RetilePending) ChannelSettled();
}

void TMainForm::TrayIconClick() { ShowAllChannelForms(); }

// Only puts the window away, as closeEvent does without Quitting.
void TMainForm::bTrayClick() { close(); }

void TMainForm::bQuitClick()
{
    // Marked before close, so closeEvent accepts and the application quits.
    MarkEnd();
    close();
}

// Opened with its bottom at the button's top, so the menu sits above the button.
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
    // A null record and channel -1 lay out all windows.
    Retile(nullptr, -1, 0, 0, -1);
}

void TMainForm::miAutoAdvancedClick()
{
    AutoAdvanced = miAutoAdvanced->isChecked();
    IniWriteBool("Setup", "AutoAdvanced", AutoAdvanced);
}

void TMainForm::miSystemClick() { ShowAndRaise(); }

void TMainForm::miShowAllClick() { ShowAllChannelForms(); }

void TMainForm::miTimersClick() { ShowTimerWindow(); }

void TMainForm::MakeTimerWindow()
{
    // Created once; later calls keep the existing window.
    if (!Timers) Timers = std::make_unique<TfTimers>(this, Engine, this);
}

void TMainForm::ShowTimerWindow()
{
    // Nothing to show until the first controller window made the timer window.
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
    // Looked for beside the executable, not in the configuration folder.
    const QString path = QCoreApplication::applicationDirPath() + "/Lumivex.pdf";
    // The launcher's complaint about a missing file reaches no one, and with
    // a tray the log is hidden: a box says which file was looked for, and so
    // does the log.
    if (!QFileInfo(path).isFile()) {
        const std::string text = "Help document not found: " + path.toStdString();
        LogMessage(text, false);
        ShowMessage(TBoxIcon::Information, text);
        return;
    }
    // Whether a viewer opened it is not examined.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void TMainForm::miQuitClick()
{
    MarkEnd();
    close();
}

// --------------------------------------------------------- controller list

namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// The device's serial text up to its first zero.
std::string SerialOf(const TLumivex& L) { return std::string(L.SerialText, strnlen(L.SerialText, sizeof L.SerialText)); }

std::string FirmwareOf(const TLumivex& L) { return Num(L.FirmwareHigh) + "." + Num(L.FirmwareLow); }

// A caption as desktops may show it: mnemonic marks left out.
QString PlainCaption(const QAction* item) { return item->text().remove('&'); }

// Takes an item out of its menu now and frees it once no handler of it can
// be running any more.
void DropItem(QAction*& item)
{
    if (item == nullptr) return;
    // Removed from every widget showing it, so it disappears from open menus at once.
    for (QObject* o : item->associatedObjects())
        if (auto* w = qobject_cast<QWidget*>(o)) w->removeAction(item);
    item->deleteLater();
    item = nullptr;
}

}  // namespace

// Installed as OnCommFail by AddLumivex; logs the port, closes the handle and marks the controller
// window.
void CommFailure(PLumivex L)
{
    if (L == nullptr) return;
    TLumivexUser* user = UserOf(L);
    // The user record's number is preferred; a record without one falls back to the device's own
    // port.
    const int32_t n = user ? user->ComNumber : L->ComPort;
    if (MainForm) MainForm->LogMessage("Communications failure on COM" + Num(n), false);
    // A controller that never connected has no engine; closing no port does
    // nothing.
    if (L->CommHandle != nullptr) {
        // The controller's own engine first, then the main window's, then cpEngine.
        qn::p_qn engine = L->Engine ? L->Engine : MainForm ? MainForm->Engine : cpEngine;
        if (engine) engine->sys.comm_close(engine, &L->CommHandle);
    }
    // Cleared in every case, so the counts and menus treat the controller as not connected.
    L->CommHandle = nullptr;
    if (user && user->CtrlForm) user->CtrlForm->MarkCommFailed();
}

PLumivex TMainForm::Slot(int32_t n) const
{
    // COM numbers are 1-based; 0, negatives and numbers past the list give null.
    if (n < 1 || static_cast<size_t>(n) > Lumivexes.size()) return nullptr;
    return Lumivexes[static_cast<size_t>(n) - 1].get();
}

QMenu* TMainForm::ControllersMenu() const { return miDevices->menu(); }

void TMainForm::AddLumivex(PCPDataRec record)
{
    BusyCursor busy;
    const int32_t n = record->PortNumber;
    // The watch gives no other numbers.
    if (n < 1 || n > 255) {
        std::fprintf(stderr, "Assertion failed: 1 <= PortNumber <= 255 (%d), %s, line %d\n", n, __FILE__, __LINE__);
        std::abort();
    }
    // A higher COM number grows the list, so slot n - 1 always exists below.
    if (static_cast<size_t>(n) > Lumivexes.size()) Lumivexes.resize(static_cast<size_t>(n));
    std::unique_ptr<TLumivex>& slot = Lumivexes[static_cast<size_t>(n) - 1];
    if (slot == nullptr) slot = std::make_unique<TLumivex>();
    PLumivex L = slot.get();
    // An open handle means the port is in use; the record is left as it is.
    if (L->CommHandle != nullptr) {
        LogMessage("COM" + Num(n) + " is already open.", false);
        return;
    }
    // Listed before (never connected, or failed): its user record and menu
    // are used again, a window it kept goes first.
    TLumivexUser* user = UserOf(L);
    if (user && user->CtrlForm) {
        DisconnectController(n);
        // Looked up again after the disconnect rather than kept from before it.
        L = Slot(n);
        if (L == nullptr) return;
        user = UserOf(L);
    }

    LogMessage("COM" + Num(n) + " clearing Lumivex record.", false);
    // ComPort and OnCommFail are set after clearing, which would otherwise wipe them.
    ClearLumivex(L);
    L->ComPort = static_cast<int16_t>(n);
    L->OnCommFail = CommFailure;

    LogMessage("COM" + Num(n) + " populating serial number data.", false);
    (void)LoadSerialNumber(Engine, L, record->PortSerialText.c_str(), nullptr);

    // A record kept from an earlier listing keeps its user record and menu.
    if (user == nullptr) {
        user = new TLumivexUser;
        user->ComNumber = L->ComPort;
        user->LumivexRec = L;
    }
    user->Busy = 0;
    L->ControllerRecord = user;

    LogMessage("COM" + Num(n) + " creating menu items.", false);
    // Menus are made on the first listing only, so ListedNum counts each COM number once until
    // RemoveLumivex.
    if (user->ControllerItem == nullptr) {
        user->ControllerMenu = new QMenu("Lumivex on COM" + QString::number(n), ControllersMenu());
        user->ControllerItem = user->ControllerMenu->menuAction();
        // LEDItemClick reads the COM number from this menu action.
        user->ControllerItem->setData(n);
        ControllersMenu()->addMenu(user->ControllerMenu);
        user->ConnectItem = new QAction("Connect", user->ControllerMenu);
        user->ConnectItem->setData(n);
        QAction* item = user->ConnectItem;
        // Captures the action, not the user record, so the handler finds the controller by its
        // number when it runs.
        connect(item, &QAction::triggered, this, [this, item] { Guarded([&] { ConnectItemClick(item); }); });
        user->ControllerMenu->addAction(item);
        ++ListedNum;
    } else {
        user->ConnectItem->setText("Connect");
    }

    // Goes through ConnectItemClick, which connects because the caption reads "Connect".
    if (AutoOpenCntrls) user->ConnectItem->trigger();
    if (TileAll) Retile(nullptr, -1, 0, 0, -1);
}

bool TMainForm::ConnectController(int32_t n)
{
    PLumivex L = Slot(n);
    TLumivexUser* user = UserOf(L);
    if (L == nullptr || user == nullptr) return false;

    const BusyCursor busy;
    // Runs on every return: the splash hides and Retiling is released.
    const auto done = qScopeGuard([this] {
        if (Splash) Splash->hide();
        Retiling = false;
    });
    if (Splash) Splash->SetText("Initiating Lumivex Connection...");
    // Held while channel windows are built, so their requests do not start a tiling run midway.
    Retiling = true;

    int64_t r = LumivexConnect(Engine, nullptr, n, L);
    if (r != qn::QN_OK) {
        LogMessage("Error connecting to Lumivex on COM" + Num(n) + ".", true);
        // A failed connection closes what was opened, so the slot stays unconnected.
        LumivexClose(Engine, L);
        return false;
    }
    ++ConnectedNum;
    user->WindowItem = new QAction("Controller...", user->ControllerMenu);
    user->WindowItem->setData(n);
    {
        QAction* item = user->WindowItem;
        connect(item, &QAction::triggered, this, [this, item] { Guarded([&] { ControllerItemClick(item); }); });
        user->ControllerMenu->addAction(item);
    }
    for (int i = 0; i < channel_count(*L); ++i) {
        TLED& led = L->LEDs[i];
        // Absent channels get no window record, so later loops find a null Window and skip them.
        if (!led.Present) {
            led.Window = nullptr;
            continue;
        }
        auto* u = new TLEDUser;
        led.Window = u;
        u->MenuItem = new QAction("LED " + QString::number(i + 1), user->ControllerMenu);
        // The channel index, 0-based; the COM number comes from the parent menu.
        u->MenuItem->setData(i);
        u->MenuItem->setCheckable(true);
        QAction* item = u->MenuItem;
        connect(item, &QAction::triggered, this, [this, item] { Guarded([&] { LEDItemClick(item); }); });
        user->ControllerMenu->addAction(item);
    }
    user->CtrlForm = new TfLumivexCtrl(this, Engine, L, this);
    user->CtrlForm->BuildChannelForms(
        [this](PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height) {
            RetileRequest(record, channel, dLeft, dTop, height);
        });
    // The same item now disconnects.
    user->ConnectItem->setText("Disconnect");
    // The timer window, once it exists, learns of each new connection.
    if (Timers) Timers->AddLumivex(L);
    LogMessage("Connected Lumivex [" + SerialOf(*L) + "] Firmware Version: " + FirmwareOf(*L), false);
    return true;
}

void TMainForm::ConnectItemClick(QAction* item)
{
    const int32_t n = item->data().toInt();
    // The caption tells the state: "Connect" connects, anything else disconnects.
    if (PlainCaption(item) == "Connect") {
        if (!ConnectController(n)) LogMessage("Lumivex Connection error reported.", false);
    } else {
        DisconnectController(n);
    }
}

// Also used for listed controllers that never connected; each step checks what exists.
void TMainForm::DisconnectController(int32_t n)
{
    PLumivex L = Slot(n);
    if (L == nullptr) return;
    TLumivexUser* user = UserOf(L);
    for (int i = 0; i < channel_count(*L); ++i) {
        TLEDUser* u = LEDUserOf(&L->LEDs[i]);
        if (u == nullptr) continue;
        L->LEDs[i].Window = nullptr;
        DropItem(u->MenuItem);
        delete u;
    }
    if (user && user->WindowItem) DropItem(user->WindowItem);
    // ConnectedNum drops only when a controller window existed, matching the increment in
    // ConnectController.
    if (user && user->CtrlForm) {
        TfLumivexCtrl* form = user->CtrlForm;
        // Torn down now, freed once no handler of it can be running (this
        // may be its own "Disconnect").
        form->TearDown();
        form->deleteLater();
        user->CtrlForm = nullptr;
        user->ConnectItem->setText("Connect");
        LogMessage("Disconnected Lumivex [" + SerialOf(*L) + "] Firmware Version: " + FirmwareOf(*L), false);
        --ConnectedNum;
    }
    LogMessage("Closing comm connection to Lumivex [" + SerialOf(*L) + "]", false);
    // Closed whether or not a window existed.
    LumivexClose(Engine, L);
    if (TileAll) {
        LogMessage("Retiling all forms as required.", false);
        Retile(nullptr, -1, 0, 0, -1);
    }
    if (Timers) {
        LogMessage("Relisting timers as required.", false);
        // Called even when the controller never connected.
        Timers->RelistLumivex(L);
    }
    LogMessage("Finished Lumivex disconnect.", false);
}

// Disconnects first, then unlists; a second call for the same number finds an empty slot and
// stops.
void TMainForm::RemoveLumivex(int32_t n)
{
    LogMessage("Remove Lumivex called on COM" + Num(n), false);
    DisconnectController(n);
    LogMessage("Removing Lumivex from device list GUI.", false);
    PLumivex L = Slot(n);
    if (L == nullptr) return;
    LogMessage("Unlinking COM" + Num(n) + " Lumivex device record from list.", false);
    // Freed last, after its strings and the sentences that name it.
    const std::unique_ptr<TLumivex> owned = std::move(Lumivexes[static_cast<size_t>(n) - 1]);
    if (ListedNum > 0) --ListedNum;
    TLumivexUser* user = UserOf(L);
    // Cleared before the user record is deleted, so no record points at freed memory.
    L->ControllerRecord = nullptr;
    LogMessage("Removing device menu item from tray icon.", false);
    if (user) {
        DropItem(user->ConnectItem);
        if (user->ControllerMenu) {
            // The sub-menu goes from the Controllers menu now and is freed later, as its handlers
            // may still be running.
            ControllersMenu()->removeAction(user->ControllerItem);
            user->ControllerMenu->deleteLater();
        }
        user->ControllerMenu = nullptr;
        user->ControllerItem = nullptr;
    }
    LogMessage("Freeing Lumivex user record.", false);
    delete user;
    LogMessage("Freeing Lumivex device record.", false);
}

void TMainForm::ControllerItemClick(QAction* item)
{
    TLumivexUser* user = UserOf(Slot(item->data().toInt()));
    if (user == nullptr || user->CtrlForm == nullptr) return;
    TfLumivexCtrl* form = user->CtrlForm;
    // Each click flips the controller window between shown and hidden.
    form->setVisible(!form->isVisible());
    if (form->isVisible()) {
        form->raise();
        form->activateWindow();
    }
}

void TMainForm::LEDItemClick(QAction* item)
{
    // The LED item is parented to its controller's menu, whose action holds the COM number.
    auto* menu = qobject_cast<QMenu*>(item->parent());
    if (menu == nullptr) return;
    const int32_t n = menu->menuAction()->data().toInt();
    const int32_t i = item->data().toInt();
    PLumivex L = Slot(n);
    TLumivexUser* user = UserOf(L);
    if (user == nullptr || user->CtrlForm == nullptr) return;
    user->CtrlForm->ShowChannel(i);
    // Qt toggled the check on the trigger: it follows the window.
    TLEDUser* u = i >= 0 && i < channel_count(*L) ? LEDUserOf(&L->LEDs[i]) : nullptr;
    // Set only when the item is still this channel's, so a stale item is left alone.
    if (u && u->MenuItem == item) item->setChecked(u->ChannelForm && u->ChannelForm->isVisible());
}

void TMainForm::miConnAllClick()
{
    for (size_t k = 0; k < Lumivexes.size(); ++k) {
        PLumivex L = Lumivexes[k].get();
        TLumivexUser* user = UserOf(L);
        // Only listed, unconnected controllers with a Connect item are triggered.
        if (L && L->CommHandle == nullptr && user && user->ConnectItem) user->ConnectItem->trigger();
    }
}

void TMainForm::miDisConnAllClick()
{
    for (size_t k = 0; k < Lumivexes.size(); ++k) {
        PLumivex L = Lumivexes[k].get();
        TLumivexUser* user = UserOf(L);
        if (L && L->CommHandle != nullptr && user && user->ConnectItem) user->ConnectItem->trigger();
    }
}

int32_t TMainForm::ListedCount() const
{
    return static_cast<int32_t>(std::count_if(Lumivexes.begin(), Lumivexes.end(), [](const auto& L) { return L != nullptr; }));
}

// The nth listed controller counting from 0: with slots [null, A, B] and n = 1, A uses up n and B
// is returned.
PLumivex TMainForm::ListedController(int32_t n) const
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L != nullptr && n-- == 0) return L;
    }
    return nullptr;
}

int32_t TMainForm::ConnectedCount() const
{
    return static_cast<int32_t>(
        std::count_if(Lumivexes.begin(), Lumivexes.end(), [](const auto& L) { return L && L->CommHandle; }));
}

PLumivex TMainForm::ConnectedController(int32_t n) const
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L != nullptr && L->CommHandle != nullptr && n-- == 0) return L;
    }
    return nullptr;
}

// Over every listed controller, connected or not; 0 with none.
uint32_t TMainForm::MaxCycleTime() const
{
    uint32_t most = 0;
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        if (L != nullptr) most = std::max(most, L->CycleTime);
    }
    return most;
}

void TMainForm::ShowAllChannelForms()
{
    for (const auto& owned : Lumivexes) {
        PLumivex L = owned.get();
        TLumivexUser* user = UserOf(L);
        if (L && L->CommHandle && user && user->CtrlForm) user->CtrlForm->BringChannelsToFront();
    }
}

void TMainForm::ShowAllTTLTimers()
{
    ShowAllTimers(lumivex::ShowAuxTimers, "The Lumivexs are now displaying their current TTL timer configurations.");
}

void TMainForm::ShowAllLEDTimers()
{
    ShowAllTimers(lumivex::ShowLEDTimers, "The Lumivexs are now displaying their current LED timer configurations.");
}

void TMainForm::ShowAllTimers(bool (*command)(PLumivex), const char* text)
{
    // Addressed by COM number: after the box each is found again.
    std::vector<int32_t> listed;
    // ListedCount is read again on each pass.
    for (int32_t i = 0; i < ListedCount(); ++i) {
        PLumivex L = ListedController(i);
        if (L == nullptr) continue;
        const int32_t n = UserOf(L) ? UserOf(L)->ComNumber : L->ComPort;
        listed.push_back(n);
        // BusyDisplay is set before the command, so others see the controller busy while it
        // displays.
        if (TLumivexUser* user = UserOf(L)) user->Busy |= BusyDisplay;
        command(L);
    }
    QPointer<TMainForm> self(this);
    // Clears the flag after the box by COM number, skipping controllers removed meanwhile and
    // doing nothing if the window is gone.
    const auto clear = qScopeGuard([&] {
        if (self == nullptr) return;
        for (int32_t n : listed)
            if (TLumivexUser* user = UserOf(Slot(n))) user->Busy &= ~BusyDisplay;
    });
    TBox box;
    box.caption = "Hardware Display Mode.";
    box.text = std::string(text) + "\n\r\n\rClick \"OK\" to exit display mode.";
    box.icon = TBoxIcon::Information;
    // Display mode lasts as long as this box is open.
    ShowBox(box);
}

TLumivexUser* TMainForm::ListedUser(PLumivex controller) const
{
    if (controller == nullptr) return nullptr;
    // Only a controller still in the list counts; a removed or unknown pointer gives null.
    for (const auto& L : Lumivexes)
        if (L.get() == controller) return UserOf(controller);
    return nullptr;
}

TfLumivexCtrl* TMainForm::ListedWindow(PLumivex controller) const
{
    TLumivexUser* user = ListedUser(controller);
    return user ? user->CtrlForm : nullptr;
}

bool* TMainForm::UseAux(PLumivex controller)
{
    TLumivexUser* user = ListedUser(controller);
    // Null for a controller not listed, which TTimerConfigController takes as a flag neither
    // written nor read.
    return user ? &user->UseAux : nullptr;
}

bool* TMainForm::RunInclude(PLumivex controller)
{
    TLumivexUser* user = ListedUser(controller);
    return user ? &user->RunInclude : nullptr;
}

uint32_t TMainForm::Busy(PLumivex controller)
{
    TLumivexUser* user = ListedUser(controller);
    // An unlisted controller reports no busy bits.
    return user ? user->Busy : 0;
}

// The running state is the controller window's: it also hides and shows
// the channel windows.
void TMainForm::SetRunning(PLumivex controller, bool running)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) w->SetRunning(running);
}

void TMainForm::ShowLEDTimers(PLumivex controller)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) w->ShowLEDTimers();
}

void TMainForm::ShowAuxTimers(PLumivex controller)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) w->ShowAuxTimers();
}

void TMainForm::ShowController(PLumivex controller)
{
    if (TfLumivexCtrl* w = ListedWindow(controller)) {
        w->show();
        w->raise();
        w->activateWindow();
    }
}

void TMainForm::Retile(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height)
{
    // Requests arriving during a run, including its own window moves, are dropped; the rollback
    // releases the flag on every return.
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
    tiling::Retile(TileRows(), mode, record, channel, dLeft, dTop, height);
    // Everything laid out: nothing waits any more.
    if (record == nullptr) RetilePending = false;
}

std::vector<TTileRow> TMainForm::TileRows() const
{
    std::vector<TTileRow> rows;
    for (const auto& owned : Lumivexes) {
        TLumivexUser* user = UserOf(owned.get());
        // Torn-down windows, waiting for deferred deletion, take no place in the tiling.
        if (user && user->CtrlForm && !user->CtrlForm->TornDown()) rows.push_back(user->CtrlForm->TileRow());
    }
    return rows;
}

TTilePoint TMainForm::TileOrigin(bool forMovedWindow) const { return tiling::TileOrigin(TileRows(), forMovedWindow); }

void TMainForm::TileControllers(TTileAsker asker, int64_t x, int64_t y, int32_t height, int32_t gap, bool continuous)
{
    tiling::TileControllers(TileRows(), asker, x, y, height, gap, continuous);
}

void TMainForm::TileController(PLumivex record, TTileAsker asker, int64_t x, int64_t y, int32_t& height)
{
    TLumivexUser* user = UserOf(record);
    if (user && user->CtrlForm) user->CtrlForm->TileChannelsAt(asker.Record, asker.Channel, x, y, height);
}

bool TMainForm::ChannelAwaitingExposure() const
{
    for (const auto& owned : Lumivexes) {
        TLumivexUser* user = UserOf(owned.get());
        if (user == nullptr || user->CtrlForm == nullptr || user->CtrlForm->TornDown()) continue;
        for (TfLEDCtrl* w : user->CtrlForm->Channels)
            if (w && w->isVisible() && !w->isMinimized() && w->AwaitingExposure()) return true;
    }
    return false;
}

void TMainForm::ChannelSettled()
{
    // At most one run is queued at a time, and none once the program is ending.
    if (!RetilePending || RetilePosted || Quitting) return;
    // Queued: the window may be on its way out, and the controller list is
    // read afresh when the run comes.
    RetilePosted = true;
    // Queued, so the run happens outside the handler that asked for it.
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

// The channel windows' callback into Retile with their record, channel and offsets.
void TMainForm::RetileRequest(PLumivex record, int32_t channel, int32_t dLeft, int32_t dTop, int32_t height)
{
    Retile(record, channel, dLeft, dTop, height);
}

}  // namespace lumivex
