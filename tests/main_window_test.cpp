// The main window, the splash and the about window on the offscreen platform:
// layout, start-up from the settings file, what is written back, the log and
// its file, engine notifications and the ways the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QDesktopServices>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThreadPool>
#include <QTimer>
#include <QSemaphore>
#include <QWindow>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "AboutForm.h"
#include "TimerForm.h"
#include "fSplash.h"
#include "gui_mailbox.h"
#include "gui_support.h"
#include "led_picture.h"
#include "ini_file.h"
#include "ini_write_faults.h"
#include "lumivex.h"
#include "main_form_test.h"
#include "quit_signals.h"
#include "text_match.h"
#include "trayiconform.h"
#include "window_bounds.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::platform::IniFile;

// The bound for most waits below; a step that never completes fails the test at this limit instead
// of hanging it.
constexpr int kWaitMs = 5000;

// Exit codes handed to TerminateProgram during a test, oldest first; a function-local static, so
// it is ready for the first record.
std::vector<int>& exit_codes()
{
    static std::vector<int> codes;
    return codes;
}
// Installed as TerminateProgram by the fixture, so a path that would end the program only leaves
// its code here for the test to check.
void record_exit(int code) { exit_codes().push_back(code); }

class MainWindow : public MainFormTest {
protected:
    // Each test starts with no recorded codes and with the program's terminate hook replaced; the
    // old hook is kept for TearDown.
    void SetUp() override
    {
        exit_codes().clear();
        saved_terminate_ = TerminateProgram;
        TerminateProgram = record_exit;
    }
    // The base teardown runs first, while record_exit is still installed, so anything it does that
    // would end the program is only recorded; the hook is put back afterwards.
    void TearDown() override
    {
        MainFormTest::TearDown();
        TerminateProgram = saved_terminate_;
    }

    // With its device-check timer running, as the program starts it.
    TMainForm& start()
    {
        start_form("", DeviceCheck::Running);
        return *form;
    }
    // The log window's lines; the tests read index 0 as the newest line and the last one as the
    // oldest.
    std::vector<std::string> memo() const { return memo_lines(form->Memo1); }
    // The settings as the file holds them now.
    IniFile file() const { return IniFile(home.ini().string()); }
    // Counts only lines equal to the whole text, so a line that merely contains it, such as a
    // report quoting a path, is not counted.
    size_t memo_count(const std::string& line) const
    {
        auto lines = memo();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

private:
    // Null until SetUp saves the program's hook; TearDown puts that hook back.
    TTerminate saved_terminate_ = nullptr;
};

// ------------------------------------------------------------ command line

TEST(CommandLine, OnlyTheExactWordInstallEndsTheProgram)
{
    struct Case {
        std::vector<std::string> args;
        TStartWord expected;
    };
    // Only the lowercase word install gives Install, and it may stand anywhere among the
    // arguments, even before another; other letter cases, a trailing space, a dash prefix and the
    // other words all give Run.
    const Case cases[] = {
        {{}, TStartWord::Run},
        {{"install"}, TStartWord::Install},
        {{"a", "b", "install"}, TStartWord::Install},
        {{"install", "boot"}, TStartWord::Install},
        {{"Install"}, TStartWord::Run},
        {{"INSTALL"}, TStartWord::Run},
        {{"install "}, TStartWord::Run},
        {{"--install"}, TStartWord::Run},
        {{"boot"}, TStartWord::Run},
        {{"start"}, TStartWord::Run},
        {{"desk"}, TStartWord::Run},
        {{"boot", "start", "desk", "x"}, TStartWord::Run},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Brackets each argument so blanks show in a failure message: {"install "} prints as
        // [install ] and {"a", "b", "install"} as [a][b][install].
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(ReadCommandLine(c.args), c.expected) << shown;
    }
}

// Before the event loop Qt cannot quit: a quit signal closes the box that
// stands in front ("already running", say), so that the start goes on to its
// end with its own exit code.
TEST(ProgramStart, AQuitSignalBeforeTheLoopClosesTheBoxInFront)
{
    // Installed before the box runs; the Listen callback stores what AnswerQuitSignal(false)
    // returns, that is, whether the program is to end.
    TQuitSignals quitSignals;
    ASSERT_TRUE(quitSignals.Installed());
    bool ends = false;
    quitSignals.Listen([&](int) { ends = AnswerQuitSignal(false); });
    TBox box;
    box.text = "The Lumivex control software is already running.";
    box.icon = TBoxIcon::Information;
    std::unique_ptr<QMessageBox> dialog = MakeMessageBox(box);
    // Queued for the first turn of the box's own event loop, so the signal arrives while exec() is
    // running.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // A box that stays fails here rather than hanging.
    constexpr int kStayed = 99;
    // If the signal has not closed the box within kWaitMs, this closes it with 99, the result the
    // next line rejects.
    QTimer::singleShot(kWaitMs, dialog.get(), [&] { dialog->done(kStayed); });
    EXPECT_NE(dialog->exec(), kStayed);
    // The answer given to the signal before the loop is that the program ends.
    EXPECT_TRUE(ends);
    SetDialogs(nullptr);
}

// A pool's threads are waited for and deleted, yet each still ends on its
// own a moment later; the program's end waits until none is left, so that a
// leak check at exit never finds one half gone.
TEST(ProgramEnd, NoPoolThreadIsLeftOnceItsEndWasAwaited)
{
    // Counts the threads of this process whose name, read from /proc/self/task/<id>/comm, is the
    // pool's thread name.
    auto pooled = [] {
        int n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "Thread (pooled)") ++n;
        }
        return n;
    };
    constexpr int kThreads = 8;
    // Twenty rounds, since a thread that ends late is a matter of timing that a single round may
    // miss.
    for (int round = 0; round < 20; ++round) {
        auto pool = std::make_unique<QThreadPool>();
        pool->setMaxThreadCount(kThreads);
        QSemaphore started;
        QSemaphore go;
        // Each task signals that it runs and then blocks on go, so all eight threads exist at the
        // same time before any is let go.
        for (int i = 0; i < kThreads; ++i) pool->start([&] {
                started.release();
                go.acquire();
            });
        // Waits up to 20 seconds for all eight tasks to have started.
        ASSERT_TRUE(started.tryAcquire(kThreads, 20000));
        go.release(kThreads);
        // Destroying the pool waits for its tasks; the count of named threads must still reach
        // zero only after AwaitDrawingThreadsEnd has returned.
        pool.reset();
        AwaitDrawingThreadsEnd();
        ASSERT_EQ(pooled(), 0) << "round " << round;
    }
}

// ------------------------------------------------------------------ layout

// "name caption" per item, sub-items indented by ". ", with [x] for a mark
// and (off) for a disabled item.
void walk(const QMenu* menu, const std::string& indent, std::vector<std::string>& out)
{
    for (QAction* a : menu->actions()) {
        std::string line = indent + a->objectName().toStdString();
        if (a->isSeparator()) line += " -";
        else line += " " + a->text().toStdString();
        if (a->isChecked()) line += " [x]";
        if (!a->isEnabled()) line += " (off)";
        out.push_back(line);
        // A sub-menu is walked right after the item that opens it, one ". " deeper.
        if (a->menu()) walk(a->menu(), indent + ". ", out);
    }
}

TEST_F(MainWindow, LayoutAndTrayMenuAsDesigned)
{
    start();
    // AppIdle runs before the checks, so the enabled states in the menu list below are the ones it
    // sets.
    form->AppIdle();
    struct Widget {
        const char* name;
        const char* cls;
        const char* caption;
    };
    const Widget widgets[] = {
        {"MainForm", "lumivex::TMainForm", "Tarnwell Devices Log."},
        {"Memo1", "QPlainTextEdit", "System Log Started."},  // its first line; the engine's start is above it
        {"bTray", "QPushButton", "Close Window"},
        {"bQuit", "QPushButton", "Quit Application"},
        {"bMenu", "QPushButton", "Menu"},
        {"TrayMenu", "QMenu", ""},
    };
    for (const Widget& w : widgets) {
        SCOPED_TRACE(w.name);
        // The form is the top window and not a child of itself, so findChild cannot find it by
        // name.
        QWidget* widget = w.name == std::string("MainForm") ? form.get() : form->findChild<QWidget*>(w.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), w.cls);
        std::string caption;
        // The caption by kind: a button's text, the log's last line (its oldest), a top window's
        // title; TrayMenu is a QMenu and so keeps an empty caption.
        if (auto* b = qobject_cast<QPushButton*>(widget)) caption = b->text().toStdString();
        else if (qobject_cast<QPlainTextEdit*>(widget)) caption = memo().back();
        else if (widget->isWindow() && !qobject_cast<QMenu*>(widget)) caption = widget->windowTitle().toStdString();
        EXPECT_EQ(caption, w.caption);
    }
    EXPECT_TRUE(form->Memo1->isReadOnly());
    EXPECT_EQ(form->size(), QSize(806, 650));
    // With a tray available, the log window starts hidden.
    EXPECT_FALSE(form->isVisible());
    // The device-check timer fires every 10 ms and is already running after start().
    EXPECT_EQ(form->DevChkTmr->interval(), 10);
    EXPECT_TRUE(form->DevChkTmr->isActive());
    EXPECT_TRUE(tray.record->visible);
    EXPECT_EQ(tray.record->hint, "Tarnwell Devices");
    EXPECT_EQ(form->BalloonTitle, "Tarnwell Lumivex");
    EXPECT_EQ(form->BalloonHint, "Control Panel");

    std::vector<std::string> items;
    walk(form->TrayMenu, "", items);
    // After AppIdle the LED, timer, controller and connect items are disabled, while the Setup
    // sub-menu shows the defaults: auto-connect on and Tile All marked.
    EXPECT_EQ(items, (std::vector<std::string>{
                         "miSetup Setup",
                         ". miAutConn Auto-connect [x]",
                         ". MenuItem3 Tiling",
                         ". . miTileNone Tile None",
                         ". . miTileCtrllr Tile Controller",
                         ". . miTileAll Tile All [x]",
                         ". miAutoAdvanced Auto-advanced",
                         ".  -",
                         ". miSystem Show System Log",
                         "N1 -",
                         "miShowAll Show All LEDs (off)",
                         "miTimers Timers... (off)",
                         "miDevices Controllers (off)",
                         "miConnAll Connect All (off)",
                         "miDisConnAll Disconnect All (off)",
                         "N2 -",
                         "miAbout About",
                         "miHelp Help",
                         "miQuit Quit",
                     }));
}

TEST_F(MainWindow, SplashAndAboutLayouts)
{
    start();
    TSplash splash;
    EXPECT_STREQ(splash.metaObject()->className(), "lumivex::TSplash");
    EXPECT_EQ(splash.parentWidget(), nullptr);
    // The splash has its fixed size without being shown; it shows only once text is set, as the
    // splash test further down checks.
    EXPECT_EQ(splash.size(), QSize(395, 48));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(splash.Panel1->text(), "Initiating...");
    EXPECT_EQ(splash.Panel2->width(), 48);
    EXPECT_EQ(splash.Image1->pixmap().size(), QSize(32, 32));
    EXPECT_FALSE(splash.isVisible());

    // Triggering About creates the window that fAbout refers to and shows it.
    form->miAbout->trigger();
    ASSERT_NE(fAbout, nullptr);
    EXPECT_STREQ(fAbout->metaObject()->className(), "lumivex::TfAbout");
    EXPECT_EQ(fAbout->parentWidget(), nullptr);
    EXPECT_EQ(fAbout->windowTitle(), "Tarnwell Lumivex");
    EXPECT_EQ(fAbout->size(), QSize(293, 119));
    EXPECT_EQ(fAbout->windowType(), Qt::Tool);
    EXPECT_TRUE(fAbout->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(fAbout->Image1->pixmap().size(), QSize(32, 32));
    // Four lines of text; only the first two are fixed here.
    auto lines = fAbout->Label1->text().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], "Lumivex Light Source Control Software");
    EXPECT_EQ(lines[1], "Version 1.1");
    EXPECT_EQ(fAbout->bClose->text(), "Close");
    EXPECT_TRUE(fAbout->isVisible());
}

// Every window shows the program's LED as its icon, not a generic one: the
// log window, the splash, the About window and the boxes.
TEST_F(MainWindow, EveryWindowShowsTheProgramsLed)
{
    start();
    // Both sides are converted to ARGB32, so the comparison looks at pixels and not at how the
    // image is stored.
    const QImage led = LedPicture(32).convertToFormat(QImage::Format_ARGB32);
    auto shows_led = [&](const QWidget& w) {
        return w.windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32) == led;
    };
    TSplash splash;
    form->miAbout->trigger();
    ASSERT_NE(fAbout, nullptr);
    // These boxes and dialogs are made but never shown; only their window icons are compared.
    const std::unique_ptr<QMessageBox> box = MakeMessageBox(TBox{});
    const std::unique_ptr<QDialog> input = MakeInputDialog(TInput{"caption", "prompt", "text"});
    const std::unique_ptr<QDialog> question = MakeQuestionDialog(TQuestion{"caption", "text", {"One"}});
    const std::pair<const char*, const QWidget*> windows[] = {
        {"log window", form.get()}, {"splash", &splash}, {"About", fAbout.data()},
        {"box", box.get()},         {"input", input.get()}, {"question", question.get()},
    };
    for (const auto& [what, w] : windows) EXPECT_TRUE(shows_led(*w)) << what;
}

// ------------------------------------------------------ start from settings

TEST_F(MainWindow, StartsFromTheSettingsFile)
{
    struct Case {
        const char* what;
        const char* ini;  // nullptr: no file
        bool auto_conn;
        const char* tile;  // the one marked tiling item
        bool auto_advanced;
        bool visible;
        std::optional<QRect> bounds;
    };
    // Without a file: auto-connect on, Tile All marked, auto-advanced off, window hidden. Section
    // and key names match in any letter case and CR LF endings are read; with Left=x the bounds
    // are nullopt, so position and size are not compared.
    const Case cases[] = {
        {"no file", nullptr, true, "miTileAll", false, false, {}},
        {"tiling off", "[Setup]\nTileByCntrlr=0\nTileAll=0\n", true, "miTileNone", false, false, {}},
        {"tiling by controller", "[Setup]\nTileByCntrlr=1\nTileAll=0\n", true, "miTileCtrllr", false, false, {}},
        {"auto-advanced, no auto-connect", "[Setup]\nAutoAdvanced=1\nAutoOpenCntrls=0\n", false, "miTileAll", true,
         false, {}},
        {"names in any case, CR LF", "[setup]\r\nautoopencntrls=0\r\nAUTOADVANCED=1\r\n", false, "miTileAll", true,
         false, {}},
        {"visible at stored bounds", "[LogWindow]\nVisible=1\nLeft=40\nTop=50\nWidth=500\nHeight=400\n", true,
         "miTileAll", false, true, QRect(40, 50, 500, 400)},
        {"a value that is no number keeps the current one", "[LogWindow]\nVisible=1\nLeft=x\nTop=50\n", true,
         "miTileAll", false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Each case begins with only its own settings file, written freshly or left absent.
        fs::remove_all(home.folder(), ignored);
        if (c.ini) home.write_ini(c.ini);
        start();
        EXPECT_EQ(form->AutoOpenCntrls, c.auto_conn);
        EXPECT_EQ(form->miAutConn->isChecked(), c.auto_conn);
        EXPECT_EQ(form->AutoAdvanced, c.auto_advanced);
        EXPECT_EQ(form->miAutoAdvanced->isChecked(), c.auto_advanced);
        for (const char* name : {"miTileNone", "miTileCtrllr", "miTileAll"})
            EXPECT_EQ(form->findChild<QAction*>(name)->isChecked(), std::string(name) == c.tile) << name;
        EXPECT_EQ(form->isVisible(), c.visible);
        if (c.bounds) {
            EXPECT_EQ(form->pos(), c.bounds->topLeft());
            EXPECT_EQ(form->size(), c.bounds->size());
        }
        // With no file, neither the start nor the form's destruction writes one, since nothing
        // differs from the defaults.
        if (!c.ini) {
            EXPECT_FALSE(fs::exists(home.ini())) << "nothing to write yet";
        }
        form.reset();
        if (!c.ini) {
            EXPECT_FALSE(fs::exists(home.ini())) << "nothing changed";
        }
    }
}

// ------------------------------------------------------------ what it writes

TEST_F(MainWindow, ShowHideMoveAndMenuItemsWriteTheirKeys)
{
    start();
    form->show();
    // Showing writes Visible at once, without waiting for events.
    EXPECT_TRUE(file().ReadBool("LogWindow", "Visible", false));

    form->move(120, 130);
    // Position and size reach the file only once the move and resize events are handled, hence the
    // polling waits.
    QTRY_COMPARE_WITH_TIMEOUT(file().ReadInteger("LogWindow", "Left", -1), 120, kWaitMs);
    EXPECT_EQ(file().ReadInteger("LogWindow", "Top", -1), 130);
    form->resize(600, 500);
    QTRY_COMPARE_WITH_TIMEOUT(file().ReadInteger("LogWindow", "Width", -1), 600, kWaitMs);
    EXPECT_EQ(file().ReadInteger("LogWindow", "Height", -1), 500);

    form->hide();
    EXPECT_FALSE(file().ReadBool("LogWindow", "Visible", true));
    // Shown again where it was.
    form->miSystem->trigger();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->pos(), QPoint(120, 130));
    EXPECT_TRUE(file().ReadBool("LogWindow", "Visible", false));

    // Each trigger toggles the setting and saves it at once; two triggers bring auto-connect back
    // on.
    form->miAutConn->trigger();
    EXPECT_FALSE(form->AutoOpenCntrls);
    EXPECT_FALSE(file().ReadBool("Setup", "AutoOpenCntrls", true));
    form->miAutConn->trigger();
    EXPECT_TRUE(form->AutoOpenCntrls);
    EXPECT_TRUE(file().ReadBool("Setup", "AutoOpenCntrls", false));
    form->miAutoAdvanced->trigger();
    EXPECT_TRUE(form->AutoAdvanced);
    EXPECT_TRUE(file().ReadBool("Setup", "AutoAdvanced", false));

    // "Tile None" switches the tiling off and stores it.
    form->miTileNone->trigger();
    EXPECT_FALSE(form->miTileAll->isChecked());
    EXPECT_TRUE(form->miTileNone->isChecked());
    EXPECT_FALSE(file().ReadBool("Setup", "TileAll", true));
    EXPECT_FALSE(file().ReadBool("Setup", "TileByCntrlr", true));
    // None of these steps shows a box.
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(MainWindow, StoredBoundsSurviveTheFirstShowAfterAHiddenStart)
{
    // The stored window is hidden at start yet has bounds; its first show must use them.
    home.write_ini("[LogWindow]\nVisible=0\nLeft=33\nTop=44\nWidth=420\nHeight=310\n");
    start();
    ASSERT_FALSE(form->isVisible());
    form->miSystem->trigger();
    EXPECT_EQ(form->pos(), QPoint(33, 44));
    EXPECT_EQ(form->size(), QSize(420, 310));
    // After the events of that first show, the file still holds the stored values rather than ones
    // written by the show.
    QApplication::processEvents();
    IniFile now = file();
    EXPECT_EQ(now.ReadInteger("LogWindow", "Left", -1), 33);
    EXPECT_EQ(now.ReadInteger("LogWindow", "Width", -1), 420);
}

// ----------------------------------------------------------- closing, quit

}  // namespace

namespace lumivex {
// Found by argument-dependent lookup in lumivex, so googletest prints a TBounds in failure
// messages as, for example, 10,20 300x200.
void PrintTo(const TBounds& b, std::ostream* os) { *os << b.Left << "," << b.Top << " " << b.Width << "x" << b.Height; }
}  // namespace lumivex

namespace {

TEST(WindowBounds, StoredBoundsComeInsideTheAreaAsAPlacedWindowWould)
{
    // The int32 extremes, held in int64 so the cases can pass them without overflowing in the test
    // itself.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
    const TBounds screen{0, 0, 1600, 1200};
    struct Case {
        const char* what;
        TBounds wanted;
        TBounds area;
        int64_t min_width, min_height;
        TBounds fitted;
    };
    // Traces: {kMax, kMax, 300, 200} keeps its size and its right and bottom edges land on 1600
    // and 1200, giving 1300,1000; a width of 0 or a height of -5 becomes 1; a 250x150 minimum wins
    // over a 200x100 area and goes to the area's corner; an empty area gives 0,0 1x1; a size
    // beyond the area shrinks to it and moves to its corner.
    const Case cases[] = {
        {"inside", {10, 20, 300, 200}, screen, 0, 0, {10, 20, 300, 200}},
        {"at the far edges", {0, 0, 1600, 1200}, screen, 0, 0, {0, 0, 1600, 1200}},
        {"larger than the area", {0, 0, 40000, 40000}, screen, 0, 0, {0, 0, 1600, 1200}},
        {"larger and off to the right", {1000, 900, 40000, 1300}, screen, 0, 0, {0, 0, 1600, 1200}},
        {"far right and down", {kMax, kMax, 300, 200}, screen, 0, 0, {1300, 1000, 300, 200}},
        {"far left and up", {kMin, kMin, 300, 200}, screen, 0, 0, {0, 0, 300, 200}},
        {"largest everything", {kMax, kMax, kMax, kMax}, screen, 0, 0, {0, 0, 1600, 1200}},
        {"partly off the right", {1500, 100, 300, 200}, screen, 0, 0, {1300, 100, 300, 200}},
        {"partly off the top", {100, -50, 300, 200}, screen, 0, 0, {100, 0, 300, 200}},
        {"on a screen further right", {0, 0, 300, 200}, {1600, 30, 1280, 994}, 0, 0, {1600, 30, 300, 200}},
        {"no size", {10, 10, 0, -5}, screen, 0, 0, {10, 10, 1, 1}},
        {"below the minimum", {10, 10, 50, 50}, screen, 120, 80, {10, 10, 120, 80}},
        {"a minimum larger than the area", {500, 500, 300, 200}, {0, 0, 200, 100}, 250, 150, {0, 0, 250, 150}},
        {"an empty area", {500, 500, 300, 200}, {0, 0, 0, 0}, 0, 0, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FitBounds(c.wanted, c.area, c.min_width, c.min_height), c.fitted);
    }
}

// What every window reads and stores of its bounds: missing keys and keys
// that are no number read as the window's own values and are never written
// back; a stored value the desktop cannot hold is written back as shown; a
// window that keeps no width neither reads nor stores one.
TEST(WindowBounds, StoredKeysAreReadFittedAndTheUnheldOnesStoredAgain)
{
    // The results depend on the primary screen's available area, so every expected value is built
    // from it.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    // The window's own bounds, which stand in for any key that is missing or is not a number.
    window.setGeometry(area.x() + 10, area.y() + 20, 300, 200);
    using Restored = std::vector<std::pair<std::string, int>>;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> keys;
        TKeptBounds kept;
        QRect fitted;
        Restored restored;
    };
    // The left edge that puts a 300-wide window flush against the area's right side.
    const int right = area.x() + area.width() - 300;
    // Only keys that were stored and had to change are listed as restored: Top=2147483647 moves
    // the window up until its bottom meets the area's, so Top is listed while Left=x is not; with
    // NoWidth the Width key is ignored, Height 40000 shrinks to the area's height and the top
    // moves up, yet only Height is listed.
    const Case cases[] = {
        {"nothing stored", {}, TKeptBounds::All, QRect(area.x() + 10, area.y() + 20, 300, 200), {}},
        {"inside", {{"Left", "40"}, {"Width", "250"}}, TKeptBounds::All, QRect(40, area.y() + 20, 250, 200), {}},
        {"no number", {{"Left", "x"}, {"Top", "2147483647"}}, TKeptBounds::All,
         QRect(area.x() + 10, area.y() + area.height() - 200, 300, 200), {{"Top", area.y() + area.height() - 200}}},
        {"off the right", {{"Left", "2147483647"}}, TKeptBounds::All, QRect(right, area.y() + 20, 300, 200),
         {{"Left", right}}},
        {"a width kept by the window", {{"Width", "40000"}, {"Height", "40000"}}, TKeptBounds::NoWidth,
         QRect(area.x() + 10, area.y(), 300, area.height()), {{"Height", area.height()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile ini{std::string()};
        // Fills the in-memory settings under section W with the case's keys.
        for (const auto& [key, value] : c.keys) ini.WriteString("W", key, value);
        const TStoredBounds stored = ReadStoredBounds(&window, ini, "W", c.kept);
        EXPECT_EQ(stored.Fitted, c.fitted);
        Restored restored;
        for (const auto& [key, value] : stored.Restored) restored.emplace_back(key, value);
        EXPECT_EQ(restored, c.restored);
    }
    Restored all, no_width;
    const TWindowPlace place(&window);
    // What is stored follows the window's place; with NoWidth the Width key is left out entirely.
    for (const auto& [key, value] : BoundsToStore(place, TKeptBounds::All)) all.emplace_back(key, value);
    for (const auto& [key, value] : BoundsToStore(place, TKeptBounds::NoWidth)) no_width.emplace_back(key, value);
    EXPECT_EQ(all, (Restored{{"Left", area.x() + 10}, {"Top", area.y() + 20}, {"Width", 300}, {"Height", 200}}));
    EXPECT_EQ(no_width, (Restored{{"Left", area.x() + 10}, {"Top", area.y() + 20}, {"Height", 200}}));
}

// A window's place as a window manager that frames it shows it: a corner
// given before the exposure, which the manager may meet by putting the
// client there, is given again once exposed, and the bounds meanwhile are
// no one's to store; a hidden window keeps the corner it had, though the
// manager that takes it out of its frame moves the client.
TEST(WindowBounds, APlaceGivenBeforeTheExposureIsGivenAgainAndAHiddenWindowKeepsItsCorner)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint corner = area.topLeft() + QPoint(40, 60);
    const QPoint client = corner + QPoint(1, 20);
    // Runs the test's hook from showEvent, so the place is told of the show when Qt delivers it.
    struct Window : QWidget {
        std::function<void()> shown;
        void showEvent(QShowEvent* event) override
        {
            QWidget::showEvent(event);
            shown();
        }
    } window;
    window.resize(200, 100);
    int exposures = 0;
    std::optional<bool> awaitingAtExposure;
    // The callback counts exposures and records whether the place was still waiting for one when
    // it fired.
    TWindowPlace place(&window, [&] {
        ++exposures;
        awaitingAtExposure = place.AwaitingExposure();
    });
    // Replays a show: the place is told, a corner is given, then the client moves to where a
    // framing window manager might put it, and only then comes Shown.
    window.shown = [&] {
        place.Showing();
        place.MoveTo(corner);
        // The manager's answer before the frame was known.
        window.move(client);
        place.Shown();
    };
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return exposures > 0; }));
    // One exposure, no longer awaited when it came, and the corner given before it is applied
    // again, overriding the client's move.
    EXPECT_EQ(exposures, 1);
    EXPECT_EQ(awaitingAtExposure, false);
    EXPECT_EQ(window.pos(), corner);
    EXPECT_EQ(place.Corner(), corner);

    window.hide();
    // Once the place knows the window is hidden, moves of the client no longer change the corner
    // it keeps.
    place.Hidden();
    window.move(client);
    EXPECT_EQ(place.Corner(), corner);
    using Stored = std::vector<std::pair<std::string, int>>;
    Stored stored;
    for (const auto& [key, value] : BoundsToStore(place, TKeptBounds::NoWidth)) stored.emplace_back(key, value);
    // Stored from the kept corner; NoWidth leaves the width out, and the height is the 100 set by
    // resize.
    EXPECT_EQ(stored, (Stored{{"Left", corner.x()}, {"Top", corner.y()}, {"Height", 100}}));
    // A place given to the hidden window is its own.
    place.MoveTo(corner + QPoint(5, 5));
    EXPECT_EQ(place.Corner(), corner + QPoint(5, 5));
}

TEST_F(MainWindow, StoredBoundsOutsideTheDesktopAreBroughtInsideAndStored)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int w = area.width(), h = area.height();
    struct Case {
        const char* what;
        std::string bounds;
        // Position (the frame's) and size (the client's) relative to the
        // area, for a frame `f` larger than the client.
        std::function<QRect(QSize f)> shown;
    };
    // With a frame that adds f to the client, a huge stored window shrinks until its frame fits
    // the area, and one stored far to the right or partly off the bottom right is pulled in until
    // the frame's right and bottom meet the area's; Top=-2147483648 becomes 0.
    const Case cases[] = {
        {"inside", "Left=40\nTop=50\nWidth=500\nHeight=400\n", [](QSize) { return QRect(40, 50, 500, 400); }},
        {"huge", "Left=0\nTop=0\nWidth=40000\nHeight=40000\n",
         [&](QSize f) { return QRect(0, 0, w - f.width(), h - f.height()); }},
        {"where no click reaches", "Left=2147483647\nTop=-2147483648\nWidth=300\nHeight=200\n",
         [&](QSize f) { return QRect(w - 300 - f.width(), 0, 300, 200); }},
        {"partly off the bottom right",
         "Left=" + std::to_string(w - 100) + "\nTop=" + std::to_string(h - 100) + "\nWidth=300\nHeight=200\n",
         [&](QSize f) { return QRect(w - 300 - f.width(), h - 200 - f.height(), 300, 200); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(home.folder(), ignored);
        home.write_ini("[LogWindow]\nVisible=1\n" + c.bounds);
        start();
        // The frame's extra size is the frame geometry less the client size; the cases are
        // relative to the area, so the result is moved to the area's corner.
        const QRect shown = c.shown(form->frameGeometry().size() - form->size()).translated(area.topLeft());
        EXPECT_EQ(QRect(form->pos(), form->size()), shown);
        EXPECT_TRUE(area.contains(form->frameGeometry()));
        // Stored as shown at once, and as shown once the events are in.
        for (int round = 0; round < 2; ++round) {
            IniFile now = file();
            EXPECT_EQ(QRect(now.ReadInteger("LogWindow", "Left", -1), now.ReadInteger("LogWindow", "Top", -1),
                            now.ReadInteger("LogWindow", "Width", -1), now.ReadInteger("LogWindow", "Height", -1)),
                      shown)
                << round;
            ASSERT_TRUE(events_handled(kWaitMs));
        }
        // The next case starts a fresh form from its own file.
        form.reset();
    }
}

TEST_F(MainWindow, ClosingHidesAndTheProgramGoesOn)
{
    start();
    form->show();
    // Watches for deletion: closing must hide the form, not destroy it.
    QPointer<TMainForm> alive(form.get());
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(file().ReadBool("LogWindow", "Visible", true));
    form->show();
    // The Close Window button hides the form as well, and the device-check timer keeps running.
    form->bTray->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_NE(alive, nullptr);
    EXPECT_TRUE(form->DevChkTmr->isActive());
}

// Every way the program ends, inside the event loop: the log window and the
// timer window, both open, are stored as open, although Qt closes every
// window before its loop returns.
TEST_F(MainWindow, QuitWhileVisibleKeepsVisibleAndEndsTheLoop)
{
    struct Case {
        const char* what;
        std::function<void(TMainForm&)> quit;
    };
    const Case cases[] = {
        {"tray menu Quit", [](TMainForm& f) { f.miQuit->trigger(); }},
        {"Quit Application", [](TMainForm& f) { f.bQuit->click(); }},
        {"SIGTERM", [](TMainForm&) { ::raise(SIGTERM); }},
        {"SIGHUP", [](TMainForm&) { ::raise(SIGHUP); }},
        // The session manager's "die" asks Qt to quit, not the program.
        {"the session's end", [](TMainForm&) {
             QEvent quit(QEvent::Quit);
             QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
         }},
    };
    // Installed once for every case; here the listener passes true, unlike the start test's false,
    // since these signals come while the event loop runs.
    TQuitSignals quitSignals;
    ASSERT_TRUE(quitSignals.Installed());
    quitSignals.Listen([](int) { AnswerQuitSignal(true); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        form->show();
        // Made as the first controller window makes it.
        form->MakeTimerWindow();
        QPointer<TfTimers> timers = form->TimerWindow();
        ASSERT_FALSE(timers.isNull());
        timers->show();
        ASSERT_TRUE(file().ReadBool("TimerWindow", "Visible", false));
        // Queued so that the quit happens inside exec() below, on its first turn.
        QTimer::singleShot(0, form.get(), [&] { c.quit(*form); });
        // A program that does not end fails here rather than hanging.
        QTimer guard;
        guard.setSingleShot(true);
        // A loop still running after kWaitMs is ended with 99, which the next check rejects.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(kWaitMs);
        EXPECT_EQ(QApplication::exec(), 0);
        // Quitting is set whichever of the five ways ended the loop.
        EXPECT_TRUE(form->Quitting);
        // Until the light sources are handed back, an exchange that the
        // caller of a nested event loop runs is cut, not run on to its bound.
        EXPECT_TRUE(QuitPending()) << "the request to end waits for the hand-back";
        EXPECT_EQ(QuitStep(), TQuitStep::Requested);
        // The device check has stopped with the end of the loop.
        EXPECT_FALSE(form->DevChkTmr->isActive());
        EXPECT_TRUE(file().ReadBool("LogWindow", "Visible", false)) << "the next start shows the log window";
        EXPECT_TRUE(file().ReadBool("TimerWindow", "Visible", false)) << "the next start shows the timer window";
        // Destroying the form completes the quit: QuitStep moves from Requested to Ended, and the
        // timer window goes with the form.
        form.reset();
        EXPECT_FALSE(QuitPending()) << "taken in hand";
        EXPECT_EQ(QuitStep(), TQuitStep::Ended);
        EXPECT_TRUE(timers.isNull());
        // The destruction does not store the windows as closed, though Qt closed them before
        // exec() returned.
        EXPECT_TRUE(file().ReadBool("LogWindow", "Visible", false));
        EXPECT_TRUE(file().ReadBool("TimerWindow", "Visible", false));
    }
}

TEST_F(MainWindow, WithoutATrayTheWindowShowsAndClosingMinimisesIt)
{
    // With no tray the log window must show at start, with the Menu button in place of the tray
    // menu.
    tray.record->available = false;
    start();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->bMenu->isVisible());
    // While no tray exists, closing only minimises the window.
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    // A tray that appears later: the next close hides.
    tray.record->available = true;
    form->showNormal();
    form->close();
    EXPECT_FALSE(form->isVisible());
    // Once a tray exists, the Menu button is hidden again.
    EXPECT_FALSE(form->bMenu->isVisibleTo(form.get()));
}

// A start before the desktop's tray is there shows the log window, and so
// the settings say it is shown: the later starts, with a tray, show it too,
// until the user closes it.
TEST_F(MainWindow, AStartWithoutATrayShowsTheLogOnLaterStartsUntilItIsClosed)
{
    // The start without a tray shows the window and stores it as shown.
    tray.record->available = false;
    start();
    EXPECT_TRUE(form->isVisible());
    form.reset();
    tray.record->available = true;
    // Two further starts with a tray both show the window because of that stored Visible.
    for (int later = 0; later < 2; ++later) {
        start();
        EXPECT_TRUE(form->isVisible()) << "start " << later + 2;
        form.reset();
    }
    start();
    // Closing stores the window as hidden, and the start after that keeps it hidden.
    form->close();
    EXPECT_FALSE(form->isVisible());
    form.reset();
    start();
    EXPECT_FALSE(form->isVisible()) << "after it was closed";
}

// --------------------------------------------------------- notifications

TEST_F(MainWindow, EngineNotificationsByTheirFlags)
{
    // lines counts log lines equal to the text, balloons the tray balloons, shown whether the log
    // window was made visible, boxes the texts of boxes shown, exits whether TerminateProgram got
    // -1, throws whether notify_send threw.
    struct Case {
        uint64_t flags;
        size_t lines;
        size_t balloons;
        bool shown;
        std::vector<std::string> boxes;
        bool exits;
        bool throws;
    };
    const std::string text = "engine says";
    // Each row sends one flag value and lists its outcomes; the rows with 2 lines and 2 balloons
    // get both twice from the single notification.
    const Case cases[] = {
        {8, 0, 0, false, {}, false, false},
        {9, 1, 0, false, {}, false, false},
        {33, 1, 1, false, {}, false, false},
        {41, 1, 1, false, {}, false, false},
        {0x121, 1, 1, true, {}, false, false},
        {0x229, 1, 1, false, {text}, false, false},
        {0x131, 2, 2, true, {}, false, true},
        {49, 1, 1, false, {}, false, true},
        {240, 1, 1, false, {"Terminal Error: " + text}, true, false},
        {0x1FF, 2, 2, true, {"Terminal Error: " + text}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        std::error_code ignored;
        // A clean folder per case, so settings written in one case do not reach the next.
        fs::remove_all(home.folder(), ignored);
        start();
        // Clears what start() itself produced, so only the notification's effects are counted.
        boxes.shown.clear();
        tray.record->balloons.clear();
        exit_codes().clear();
        qn::p_qn e = form->Engine;
        bool threw = false;
        // notify_send may throw an engine_exception that carries the text.
        try {
            e->local.notify_send(e, c.flags, text.c_str());
        } catch (const qn::engine_exception& x) {
            threw = true;
            EXPECT_EQ(std::string(x.what()), text);
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(memo_count(text), c.lines);
        EXPECT_EQ(tray.record->balloons.size(), c.balloons);
        // Each balloon carries the program's title and the text unchanged.
        for (const auto& b : tray.record->balloons) EXPECT_EQ(b, std::make_pair(QString("Tarnwell Lumivex"), QString::fromStdString(text)));
        EXPECT_EQ(form->isVisible(), c.shown);
        EXPECT_EQ(boxes.texts(), c.boxes);
        // An exiting row records -1 through record_exit instead of ending the test process.
        EXPECT_EQ(exit_codes(), c.exits ? std::vector<int>{-1} : std::vector<int>{});
        // The dispatch goes on working after an exception went through it.
        e->local.notify_send(e, 9, "the next one");
        EXPECT_EQ(memo_count("the next one"), 1u);
        // The core's test call does nothing at all.
        EXPECT_EQ(EngineNotifyProc(e, 0x3F1, qn::QN_TEST, "a test call"), qn::QN_OK);
        EXPECT_EQ(memo_count("a test call"), 0u);
        form.reset();
    }
}

TEST_F(MainWindow, NotificationsFromAnotherThreadAreLoggedOnTheGuiThreadWithTheirOwnText)
{
    start();
    qn::p_qn e = form->Engine;
    tray.record->balloons.clear();
    tray.record->balloon_threads.clear();
    bool worker_threw = false;
    // Sends from a worker thread: one notification to log, then one that throws at the sender.
    std::thread worker([&] {
        // The text lives in an engine string whose buffer the loop below reuses before the GUI
        // thread runs; the log must still show "from a worker".
        qn::p_qn_str text = e->str.concatenate(e, "from a worker", nullptr);
        e->local.notify_send(e, 33, text);
        // The sender's ring buffer is long reused by the time the GUI
        // thread gets to it.
        for (int i = 0; i < 25; ++i) e->str.concatenate(e, "overwritten", nullptr);
        try {
            e->local.notify_send(e, 49, "worker exception");
        } catch (const qn::engine_exception&) {
            worker_threw = true;
        }
    });
    worker.join();
    EXPECT_TRUE(worker_threw) << "level 49 raises at the sender";
    // Checked right after join, before any event is handled: nothing was logged on the sending
    // thread.
    EXPECT_EQ(memo_count("from a worker"), 0u) << "not logged on the sender's thread";
    QTRY_VERIFY_WITH_TIMEOUT(memo_count("worker exception") == 1, kWaitMs);
    auto lines = memo();
    ASSERT_GE(lines.size(), 3u);
    // Newest first: the exception's line stands above the earlier notification's.
    EXPECT_EQ(lines[0], "worker exception");
    EXPECT_EQ(lines[1], "from a worker");
    // Both balloons were shown on the test's own thread, the GUI thread, not on the worker's.
    EXPECT_EQ(tray.record->balloon_threads,
              (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
}

TEST_F(MainWindow, AShowNotificationBeforeTheSettingsExistOnlyShows)
{
    // A settings file exists, yet the form below is made without FormCreate, so no settings are
    // loaded yet.
    home.write_ini("[LogWindow]\nLeft=10\nTop=20\n");
    std::string before = read_file(home.ini());
    form = std::make_unique<TMainForm>();
    // A null engine: the call comes while the engine is still starting.
    EXPECT_EQ(EngineNotifyProc(nullptr, 0x121, qn::QN_OK, "while the engine starts"), qn::QN_OK);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(memo()[0], "while the engine starts");
    // Showing at this stage leaves the file byte for byte as it was.
    EXPECT_EQ(read_file(home.ini()), before);
    // FormCreate afterwards succeeds and keeps the window shown.
    ASSERT_TRUE(form->FormCreate());
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindow, TheProtocolIsBoundToTheEngineItStarted)
{
    // Cleared first, so the checks below prove that start() set them to the engine it made.
    lumivex::cpEngine = nullptr;
    lumivex::cpCommWrite = nullptr;
    start();
    EXPECT_EQ(lumivex::cpEngine, form->Engine);
    EXPECT_EQ(lumivex::cpCommWrite, form->Engine->sys.comm_write);
}

// ------------------------------------------------------------- the log file

TEST_F(MainWindow, TheLogFileIsWrittenOnlyWhenAsked)
{
    struct Case {
        const char* what;
        const char* ini;
        bool written;
    };
    // Only a value starting with 1 turns the log file on, and the key name matches in any letter
    // case.
    const Case cases[] = {
        {"WriteLog=1", "[Setup]\r\nWriteLog=1\r\n", true},
        {"any value starting with 1", "[Setup]\nwritelog=1yes\n", true},
        {"WriteLog=0", "[Setup]\nWriteLog=0\n", false},
        {"no key", "[Setup]\nAutoAdvanced=1\n", false},
        {"yes is not 1", "[Setup]\nWriteLog=yes\n", false},
    };
    // A line is a decimal tick, " - ", and text whose first character is not blank.
    const std::string line_form = "^[0-9]+ - \\S.*$";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home.write_ini(c.ini);
        // An earlier run's file: left as it is when logging is off, and replaced when logging is
        // on, since then exactly three lines remain.
        std::ofstream(home.log()) << "a line of an earlier run\n";
        start();
        // Leading and trailing blanks, the tab and the CR LF are trimmed; only the third message
        // passes true.
        form->LogMessage(" \t first sentence \r\n", false);
        form->LogMessage("two\r\nlines", false);
        form->LogMessage("third", true);
        // The log window keeps the break inside a sentence.
        EXPECT_EQ(memo()[0], "third");
        EXPECT_EQ(memo()[1], "two");
        EXPECT_EQ(memo()[2], "lines");
        EXPECT_EQ(memo_count("first sentence"), 1u) << "trimmed";
        std::string log = read_file(home.log());
        if (!c.written) {
            EXPECT_EQ(log, "a line of an earlier run\n");
            EXPECT_FALSE(WriteLog);
            form.reset();
            continue;
        }
        EXPECT_TRUE(WriteLog);
        auto lines = split_lines(log);
        ASSERT_EQ(lines.size(), 3u) << log;
        // Milliseconds since the machine started.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // CLOCK_MONOTONIC in milliseconds, the clock the file's ticks are compared with.
        const uint64_t now_ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        EXPECT_LE(std::stoull(lines.back()), now_ms);
        // The first tick lies within the minute before now.
        EXPECT_GE(std::stoull(lines.front()) + 60000u, now_ms) << "not this minute's";
        uint64_t previous = 0;
        std::vector<std::string> texts;
        for (const std::string& line : lines) {
            EXPECT_TRUE(qn::test::match_whole(line, line_form).has_value()) << line;
            uint64_t tick = std::stoull(line);
            // Ticks never go backwards from one line to the next.
            EXPECT_GE(tick, previous);
            previous = tick;
            texts.push_back(line.substr(line.find(" - ") + 3));
        }
        // "two\r\nlines" is a single line in the file: its CR and its LF each became a space.
        EXPECT_EQ(texts, (std::vector<std::string>{"first sentence", "two  lines", "third"}));
        form.reset();
    }
}

// Files may grow to `bytes` while it lives; a write past it fails with EFBIG.
struct FileSizeCap {
    explicit FileSizeCap(rlim_t bytes)
    {
        // Ignoring SIGXFSZ turns a write past the limit into an EFBIG failure instead of a signal
        // that ends the process.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        // Only the soft limit is lowered; the hard limit stays as it was, so the destructor can
        // raise the soft one back.
        rlimit cap{bytes, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    // Puts the previous limits back when the scope ends.
    ~FileSizeCap() { setrlimit(RLIMIT_FSIZE, &old); }
    rlimit old{};
};

// A start whose FormCreate cannot return until the log file's FIFO gets a
// reader: after `ms` the watch opens one, so that the test ends and tells.
class FifoWatch {
public:
    FifoWatch(fs::path fifo, int ms)
        : thread_([this, fifo = std::move(fifo), ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate covers a done() that came before the wait began, and any spurious
              // wake-up.
              if (changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) return;
              // Read by the test only after done() has joined this thread.
              released = true;
              reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          })
    {
    }
    // Once the start has returned.
    void done()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        // The joinable check matters because the destructor calls done() again after the test's
        // own call.
        if (thread_.joinable()) thread_.join();
    }
    ~FifoWatch()
    {
        done();
        if (reader_ >= 0) ::close(reader_);
    }
    bool released = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    int reader_ = -1;
    // Declared last, so the mutex, condition, flag and descriptor are constructed before the
    // thread starts to use them.
    std::thread thread_;
};

// A line that someone else adds to the log (or a user who empties it while
// the program runs) is followed, not written over.
TEST_F(MainWindow, TheLogIsAppendedToAfterAnotherWriter)
{
    home.write_ini("[Setup]\nWriteLog=1\n");
    start();
    form->LogMessage("first", false);
    // Another writer appends a line between two of the program's.
    std::ofstream(home.log(), std::ios::app) << "1 - added by another\n";
    form->LogMessage("second", false);
    std::vector<std::string> texts;
    for (const std::string& line : split_lines(read_file(home.log()))) texts.push_back(line.substr(line.find(" - ") + 3));
    // The program's next line comes after the other writer's, not over it.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "added by another", "second"}));
    // Emptied from outside while the program runs.
    std::ofstream(home.log(), std::ios::trunc).flush();
    form->LogMessage("third", false);
    const std::string after = read_file(home.log());
    // A writer that kept its old offset after the file was emptied would leave zero bytes before
    // its next line.
    EXPECT_EQ(after.find('\0'), std::string::npos) << "a hole where the emptied lines were";
    EXPECT_NE(after.find(" - third\n"), std::string::npos) << after;
}

TEST_F(MainWindow, ALogFileThatCannotBeWrittenIsReportedOnceAndLeftAlone)
{
    struct Case {
        const char* what;
        // Puts something at the log's path; returns the check that it, and
        // whatever it leads to, is untouched.
        std::function<std::function<void()>(const fs::path& log, const fs::path& scratch)> prepare;
        std::string sentence;  // after the path
        rlim_t file_size_cap = 0;  // while the lines are logged
    };
    const std::string other_text = "the user's own notes\n";
    // Makes a check that a file still holds the user's text.
    auto untouched = [other_text](const fs::path& other) {
        return [other, other_text] { EXPECT_EQ(read_file(other), other_text); };
    };
    // Each case puts something at the log's path; the sentence is what the one report must contain
    // after the path.
    const Case cases[] = {
        {"a folder in its place",
         [](const fs::path& p, const fs::path&) {
             fs::create_directory(p);
             return [p] { EXPECT_TRUE(fs::is_directory(p)); };
         },
         " cannot be created: Is a directory"},
        {"a link to another file",
         [&](const fs::path& p, const fs::path& scratch) {
             std::ofstream(scratch / "notes.txt") << other_text;
             fs::create_symlink(scratch / "notes.txt", p);
             return std::function<void()>([p, check = untouched(scratch / "notes.txt")] {
                 check();
                 EXPECT_TRUE(fs::is_symlink(p));
             });
         },
         " cannot be created: it is a link"},
        {"a link to a file not there yet",
         [](const fs::path& p, const fs::path& scratch) {
             fs::create_symlink(scratch / "made.txt", p);
             return [scratch] { EXPECT_FALSE(fs::exists(scratch / "made.txt")); };
         },
         " cannot be created: it is a link"},
        {"a second name of another file",
         [&](const fs::path& p, const fs::path& scratch) {
             std::ofstream(scratch / "notes.txt") << other_text;
             fs::create_hard_link(scratch / "notes.txt", p);
             return untouched(scratch / "notes.txt");
         },
         " cannot be created: it has other names"},
        {"another user's file",
         [&](const fs::path& p, const fs::path&) {
             std::ofstream(p) << other_text;
             // Hands the file to another user id; changing an owner needs root, so the loop skips
             // this case otherwise.
             EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
             return untouched(p);
         },
         " cannot be created: it belongs to another user"},
        {"a FIFO with a reader",
         [](const fs::path& p, const fs::path&) {
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             // The reader is opened non-blocking, so opening it does not wait for a writer.
             int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return std::function<void()>([reader] {
                 char byte;
                 // A read of 0 is end of file: nothing was written and no writer holds the FIFO
                 // open.
                 EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing written, and the writer gone";
                 ::close(reader);
             });
         },
         " cannot be created: it is not a regular file"},
        {"a file that may not grow",
         [](const fs::path&, const fs::path&) { return [] {}; },
         " failed: File too large", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs only with an effective user id of 0, since the case changes a file's owner.
        if (std::string(c.what) == "another user's file" && geteuid() != 0) continue;
        std::error_code ignored;
        fs::remove_all(home.folder(), ignored);
        // The link cases make notes.txt in scratch; it is removed so that each case starts without
        // it.
        fs::remove(home.scratch() / "notes.txt", ignored);
        home.write_ini("[Setup]\nWriteLog=1\n");
        auto check = c.prepare(home.log(), home.scratch().path());
        start();
        {
            // The cap covers only the two messages: 40 bytes leave no room for the first line, so
            // its write fails with "File too large", while start() and the later checks run
            // without the cap.
            std::optional<FileSizeCap> cap;
            if (c.file_size_cap) cap.emplace(c.file_size_cap);
            form->LogMessage("one with a long sentence that does not fit", false);
            form->LogMessage("two", false);
        }
        // A failure turns file logging off for the rest of the run.
        EXPECT_FALSE(WriteLog);
        size_t reports = 0;
        for (const std::string& line : memo())
            if (line.find(home.log().string()) != std::string::npos) {
                ++reports;
                EXPECT_NE(line.find(c.sentence), std::string::npos) << line;
            }
        // Exactly one report, though two messages were logged after the failure.
        EXPECT_EQ(reports, 1u);
        // "two" is still the newest line: it came after the report and drew no second one.
        EXPECT_EQ(memo()[0], "two");
        form.reset();
        // Runs after the form is destroyed, so nothing written during its teardown escapes the
        // check.
        check();
    }
}

// A FIFO at the log's place without a reader: the start goes on at once.
TEST_F(MainWindow, AFifoAtTheLogsPlaceDoesNotHoldTheStart)
{
    home.write_ini("[Setup]\nWriteLog=1\n");
    ASSERT_EQ(mkfifo(home.log().c_str(), 0600), 0);
    {
        // If start() is still blocked after kWaitMs, the watch opens a reader so the test ends and
        // fails below instead of hanging.
        FifoWatch watch(home.log(), kWaitMs);
        start();
        watch.done();
        EXPECT_FALSE(watch.released) << "the start waited for a reader";
    }
    EXPECT_FALSE(WriteLog);
    EXPECT_EQ(memo_count("The log file " + home.log().string() + " cannot be created: it is not a regular file"), 1u);
    // The FIFO is left in its place.
    EXPECT_TRUE(fs::is_fifo(home.log()));
}

// What saves cut short by a killed run left goes at the next start: the
// settings file's temporaries and those of the timer configurations. The
// user's own hidden copies beside them stay, whatever their names look like.
TEST_F(MainWindow, ASaveLeftoverOfAKilledRunIsRemovedAtStart)
{
    home.write_ini("[Setup]\nWriteLog=1\n");
    const fs::path timers = home.folder() / "Timers";
    fs::create_directory(timers);
    // Only two of these go: the settings file's name and the timer file's name, each followed by
    // .lumivex-save- and a suffix. The others differ in suffix, copy a file that is not a settings
    // or timer file, or lack the save word, and they stay.
    for (const fs::path& p : {home.folder() / ".Lumivex.ini.lumivex-save-Ab12Cd",
                              home.folder() / ".Lumivex.ini.lumivex-save-zz99ZZ", home.folder() / ".Lumivex.ini.orig01",
                              timers / ".Blue set.ini.lumivex-save-x1Y2z3", timers / ".Blue.ini.backup",
                              timers / ".Blue set.ini.x1Y2z3", timers / ".notes.txt.lumivex-save-x1Y2z3",
                              timers / "Blue set.ini", home.folder() / ".other.lumivex-save-Ab12Cd"})
        std::ofstream(p) << "x";
    start();
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(home.folder()))
        names.push_back(fs::relative(e.path(), home.folder()));
    std::sort(names.begin(), names.end());
    // LumiLog.txt is the log file that WriteLog=1 creates at the start.
    EXPECT_EQ(names, (std::vector<std::string>{".Lumivex.ini.orig01", ".other.lumivex-save-Ab12Cd", "LumiLog.txt",
                                               "Lumivex.ini", "Timers", "Timers/.Blue set.ini.x1Y2z3",
                                               "Timers/.Blue.ini.backup", "Timers/.notes.txt.lumivex-save-x1Y2z3",
                                               "Timers/Blue set.ini"}));
    // The settings file itself is read and left exactly as written.
    EXPECT_EQ(read_file(home.ini()), "[Setup]\nWriteLog=1\n");
}

// --------------------------------------------------------- settings failures

// Settings that would show the log window and leave auto-connect off, and
// blank lines after them up to one byte past the bound.
std::string oversized()
{
    // 47 bytes of settings; the blank lines bring the total to kMaxBytes + 1.
    const std::string head = "[Setup]\nAutoOpenCntrls=0\n[LogWindow]\nVisible=1\n";
    return head + std::string(qn::platform::IniFile::kMaxBytes + 1 - head.size(), '\n');
}

TEST_F(MainWindow, AnUnreadableSettingsFileIsNeverWrittenOver)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> still_there;
    };
    // Each case leaves a thing at the settings path that cannot be read as settings: a folder, a
    // named pipe, or a file one byte over the size bound.
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); },
         [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }},
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(p); }},
        {"a file one byte larger than any settings file", [](const fs::path& p) { std::ofstream(p) << oversized(); },
         [](const fs::path& p) { return read_file(p) == oversized(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(home.folder(), ignored);
        // The folder exists, so make() can place the thing inside it.
        fs::create_directories(home.folder());
        c.make(home.ini());
        start();
        EXPECT_FALSE(form->Ini->readable());
        EXPECT_EQ(memo_count(form->Ini->read_error()), 1u) << "one sentence";
        // Still the default: nothing of the unreadable file was taken, not even AutoOpenCntrls=0
        // from the oversized one.
        EXPECT_TRUE(form->AutoOpenCntrls);
        // Show, hide and a menu toggle each try a save; none of them may write or log again.
        form->show();
        form->hide();
        form->miAutConn->trigger();
        EXPECT_FALSE(form->AutoOpenCntrls) << "settings go on in memory";
        EXPECT_EQ(memo_count(form->Ini->read_error()), 1u) << "no further sentence for each write";
        form.reset();
        // The thing at the path is unchanged after the form is destroyed.
        EXPECT_TRUE(c.still_there(home.ini()));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.folder())) names.push_back(entry.path().filename());
        // No temporary or backup file is left beside it.
        EXPECT_EQ(names, (std::vector<std::string>{"Lumivex.ini"}));
    }
}

// The user's own protection holds: read, never rewritten, and the reason
// logged once.
TEST_F(MainWindow, AWriteProtectedSettingsFileIsReadButNeverRewritten)
{
    const std::string text = "[Setup]\nAutoOpenCntrls=0\n";
    home.write_ini(text);
    // Read-only for everyone; this protection must survive the run.
    chmod(home.ini().c_str(), 0444);
    start();
    // The file is read: its AutoOpenCntrls=0 applies.
    EXPECT_FALSE(form->AutoOpenCntrls);
    form->show();
    form->hide();
    form->miAutConn->trigger();
    EXPECT_TRUE(form->AutoOpenCntrls) << "settings go on in memory";
    size_t reports = 0;
    for (const std::string& line : memo())
        if (line.find(home.ini().string()) != std::string::npos) {
            ++reports;
            EXPECT_NE(line.find("Not saving"), std::string::npos) << line;
            EXPECT_NE(line.find("write-protected"), std::string::npos) << line;
        }
    // A single report, naming the file, "Not saving" and "write-protected", for all three saves.
    EXPECT_EQ(reports, 1u);
    form.reset();
    EXPECT_EQ(read_file(home.ini()), text);
    struct stat st {};
    ASSERT_EQ(stat(home.ini().c_str(), &st), 0);
    // The mode bits stay 0444, so the file was not replaced by a writable one.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.folder())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"Lumivex.ini"}));
}

TEST_F(MainWindow, AFailedSettingsSaveIsLoggedOnceUntilASaveSucceeds)
{
    start();
    // Counts the log lines that name the settings file, that is, the reports about it.
    auto reports = [&] {
        size_t n = 0;
        for (const std::string& line : memo()) n += line.find(home.ini().string()) != std::string::npos;
        return n;
    };
    {
        // While this limit holds, all three saves fail, and only the first failure is logged.
        qn::test::FileSizeLimit limit(0);
        form->show();
        form->hide();
        form->miAutConn->trigger();
    }
    EXPECT_EQ(reports(), 1u);
    // The failed saves left no file at all.
    EXPECT_FALSE(fs::exists(home.ini()));
    // Everything kept goes out with the next save.
    form->miAutoAdvanced->trigger();
    EXPECT_EQ(reports(), 1u);
    IniFile now = file();
    EXPECT_FALSE(now.ReadBool("LogWindow", "Visible", true));
    EXPECT_FALSE(now.ReadBool("Setup", "AutoOpenCntrls", true));
    EXPECT_TRUE(now.ReadBool("Setup", "AutoAdvanced", false));
    {
        // A failure after a success is reported anew.
        qn::test::FileSizeLimit limit(0);
        form->miAutoAdvanced->trigger();
    }
    EXPECT_EQ(reports(), 2u) << "a new failure after a success is reported again";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.folder())) names.push_back(entry.path().filename());
    // The failed save leaves no temporary file behind, and the previous file stays whole.
    EXPECT_EQ(names, (std::vector<std::string>{"Lumivex.ini"})) << "no temporary file left";
    EXPECT_TRUE(file().ReadBool("Setup", "AutoAdvanced", false)) << "the old file is intact";
}

qn::p_qn_str no_config_folder(qn::p_qn engine) { return engine->str.concatenate(engine, "", nullptr); }

TEST_F(MainWindow, WithoutAConfigurationFolderNothingIsWrittenAnywhere)
{
    qn::p_qn e = nullptr;
    ASSERT_EQ(lib_init(&e), qn::QN_OK);
    // The engine's function is saved so it can be put back after the form is gone.
    auto saved = e->sys.path_config_local;
    e->sys.path_config_local = no_config_folder;
    // A fresh working folder, made current for the form's life, so anything written relative to it
    // shows up in the emptiness check below.
    qn::test::TempDir cwd;
    {
        qn::test::CurrentDir here(cwd.path());
        // A settings file in the usual place, which must be neither read nor written.
        home.write_ini("[Setup]\nWriteLog=1\n");
        form = std::make_unique<TMainForm>();
        ASSERT_TRUE(form->FormCreate());
        // The form does not replace the engine's function.
        EXPECT_EQ(e->sys.path_config_local, no_config_folder);
        EXPECT_FALSE(WriteLog) << "the file in the normal place is not read";
        EXPECT_EQ(memo_count("No configuration folder (no home folder): settings are kept in memory and no log file is "
                             "written."),
                  1u);
        form->show();
        form->miAutConn->trigger();
        form->hide();
        // The toggle still holds in memory.
        EXPECT_FALSE(form->AutoOpenCntrls);
        form.reset();
    }
    e->sys.path_config_local = saved;
    // Nothing was written into the working folder.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    EXPECT_EQ(read_file(home.ini()), "[Setup]\nWriteLog=1\n");
}

// ------------------------------------------------------- splash and about

TEST_F(MainWindow, SplashPaintsWithoutRunningTimersOrNotifiers)
{
    start();
    TSplash splash;
    bool timer_ran = false;
    bool mail_ran = false;
    QTimer due;
    due.setInterval(0);
    QObject::connect(&due, &QTimer::timeout, [&] {
        timer_ran = true;
        due.stop();
    });
    due.start();
    PostToGui([&] { mail_ran = true; });
    // SetText shows the splash and has it exposed before it returns, yet runs neither the due
    // timer nor the posted mail.
    splash.SetText("Initiating Lumivex Connection...");
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.Panel1->text(), "Initiating Lumivex Connection...");
    ASSERT_NE(splash.windowHandle(), nullptr);
    EXPECT_TRUE(splash.windowHandle()->isExposed());
    EXPECT_FALSE(timer_ran);
    EXPECT_FALSE(mail_ran);
    // Both of them run once the event loop turns again.
    QTRY_VERIFY_WITH_TIMEOUT(timer_ran && mail_ran, kWaitMs);
    EXPECT_EQ(splash.size(), QSize(395, 48)) << "the size does not follow the text";
    splash.hide();
    EXPECT_FALSE(splash.isVisible());
}

TEST_F(MainWindow, TheTimerWindowIsReachedWhileItExistsAndFreedWithTheMainWindow)
{
    TMainForm& f = start();
    f.AppIdle();
    EXPECT_FALSE(f.miTimers->isEnabled());
    // With no timer window the item is disabled, and triggering it anyway has no effect.
    f.miTimers->trigger();  // nothing to show

    f.MakeTimerWindow();
    QPointer<TfTimers> timers = f.TimerWindow();
    ASSERT_FALSE(timers.isNull());
    // A second MakeTimerWindow keeps the first window.
    f.MakeTimerWindow();
    EXPECT_EQ(f.TimerWindow(), timers.data()) << "made once";
    // AppIdle enables the item once the window exists.
    f.AppIdle();
    EXPECT_TRUE(f.miTimers->isEnabled());
    f.miTimers->trigger();
    EXPECT_TRUE(timers->isVisible());

    form.reset();
    // The timer window is deleted together with the main window.
    EXPECT_TRUE(timers.isNull());
}

TEST_F(MainWindow, AboutIsOneWindowAndFreshAfterAClose)
{
    start();
    form->miAbout->trigger();
    QPointer<TfAbout> first = fAbout;
    ASSERT_NE(first, nullptr);
    // A second trigger reuses the open window instead of making another.
    form->miAbout->trigger();
    EXPECT_EQ(fAbout, first);
    int abouts = 0;
    // Counts About windows among all top-level widgets; there must be exactly one.
    for (QWidget* w : QApplication::topLevelWidgets()) abouts += qobject_cast<TfAbout*>(w) != nullptr;
    EXPECT_EQ(abouts, 1);

    // Double-clicking the window shows a box with the program's path.
    QTest::mouseDClick(first.data(), Qt::LeftButton);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{QCoreApplication::applicationFilePath().toStdString()});

    first->bClose->click();
    // fAbout is cleared at once; the window itself is deleted only once events have run, hence the
    // polling check.
    EXPECT_EQ(fAbout, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(first == nullptr, kWaitMs);
    form->miAbout->trigger();
    ASSERT_NE(fAbout, nullptr);
    EXPECT_TRUE(fAbout->isVisible());
    QPointer<TfAbout> second = fAbout;
    form.reset();
    EXPECT_EQ(second, nullptr) << "the main window frees it";
}

// "Help" opens the document beside the program; without it, an information
// box and the log name the file that was looked for, the box says where the
// manual is, and nothing is opened.
TEST_F(MainWindow, HelpWithoutItsDocumentSaysThePathLookedFor)
{
    start();
    QTextBrowser opened;
    // File URLs go to this QTextBrowser's setSource, so nothing opens outside the test and the
    // opened path can be read back.
    QDesktopServices::setUrlHandler("file", &opened, "setSource");
    // Unregisters the handler even when an assertion leaves the test early.
    struct Unset {
        ~Unset() { QDesktopServices::unsetUrlHandler("file"); }
    } unset;
    // Help looks for Lumivex.pdf beside the program's binary.
    const fs::path document = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Lumivex.pdf";
    ASSERT_FALSE(fs::exists(document)) << "the test puts it there itself";
    const std::string line = "Help document not found: " + document.string();

    form->miHelp->trigger();
    EXPECT_EQ(memo_count(line), 1u);
    ASSERT_EQ(boxes.shown.size(), 1u) << "with a tray the log is hidden";
    // The box also says where the manual is.
    EXPECT_EQ(boxes.shown[0].text,
              line + "\nThe manual: run \"man lumivex\" in a terminal, or read README.md in the Lumivex sources.");
    EXPECT_EQ(boxes.shown[0].icon, TBoxIcon::Information);
    EXPECT_TRUE(opened.source().isEmpty());

    {
        // A file holding only a PDF header is enough for Help to open it; Remove deletes it when
        // the block ends.
        std::ofstream(document, std::ios::binary) << "%PDF-1.4\n";
        struct Remove {
            fs::path p;
            ~Remove() { fs::remove(p); }
        } remove{document};
        form->miHelp->trigger();
    }
    // The counts are unchanged: with the document there, Help logs nothing and shows no box.
    EXPECT_EQ(memo_count(line), 1u);
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(opened.source(), QUrl::fromLocalFile(QString::fromStdString(document.string())));
}

// Installed, the program lives in <prefix>/lib/lumivex and the package's
// README in <prefix>/share/doc/lumivex: "Help" names it only where it is (a
// system may leave documents out), and names the sources' one otherwise.
TEST(ManualPlaces, TheInstalledReadmeWhereItIsTheSourcesOtherwise)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    // The installed layout: the binary under prefix/lib/lumivex and the README under
    // prefix/share/doc/lumivex.
    const fs::path root = prefix.path().toStdString();
    const fs::path program = root / "lib" / "lumivex";
    const fs::path docs = root / "share" / "doc" / "lumivex";
    fs::create_directories(program);
    fs::create_directories(docs);
    const std::string sources = "The manual: run \"man lumivex\" in a terminal, or read README.md in the Lumivex sources.";
    const QString folder = QString::fromStdString(program.string());

    EXPECT_EQ(ManualPlaces(folder), sources) << "no README installed";
    // A folder with the README's name does not count as one.
    fs::create_directory(docs / "README.md.gz");
    EXPECT_EQ(ManualPlaces(folder), sources) << "a folder at its name";
    fs::remove(docs / "README.md.gz");
    // A regular file at that name is named in the sentence by its full path.
    std::ofstream(docs / "README.md.gz", std::ios::binary) << "\x1f\x8b";
    EXPECT_EQ(ManualPlaces(folder), "The manual: run \"man lumivex\" in a terminal, or read " +
                                        (docs / "README.md.gz").string() + ".");
}

// The about window stays on top of every window: the box with the program's
// path is its own, so it stands in front of it rather than under it.
TEST_F(MainWindow, ThePathBoxStandsInFrontOfTheAboutWindow)
{
    start();
    form->miAbout->trigger();
    QPointer<TfAbout> about = fAbout;
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(about->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about.data(), kWaitMs));
    // The box that the double-click shows belongs to the About window.
    QTest::mouseDClick(about.data(), Qt::LeftButton);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].owner, about.data());

    // The box the program would show: a child of the about window, on top
    // as it is, with its kind's icon.
    std::unique_ptr<QMessageBox> box = MakeMessageBox(boxes.shown[0]);
    EXPECT_EQ(box->parentWidget(), about.data());
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get(), kWaitMs));
    // Once shown, the box's window is transient for the About window's, which keeps it in front.
    EXPECT_EQ(box->windowHandle()->transientParent(), about->windowHandle());
    box.reset();

    // Each kind shows its own icon; with no About window open, a box without
    // an owner is a window of its own, not kept on top.
    about->bClose->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return about.isNull(); }, kWaitMs));
    // TBoxIcon::Error maps to QMessageBox::Critical, and each other kind maps to its namesake.
    const std::pair<TBoxIcon, QMessageBox::Icon> kinds[] = {{TBoxIcon::None, QMessageBox::NoIcon},
                                                             {TBoxIcon::Information, QMessageBox::Information},
                                                             {TBoxIcon::Warning, QMessageBox::Warning},
                                                             {TBoxIcon::Error, QMessageBox::Critical},
                                                             {TBoxIcon::Question, QMessageBox::Question}};
    for (const auto& [kind, icon] : kinds) {
        TBox plain;
        plain.icon = kind;
        const std::unique_ptr<QMessageBox> b = MakeMessageBox(plain);
        EXPECT_EQ(b->icon(), icon) << static_cast<int>(kind);
        // Without an owner, a box has no parent and no stays-on-top flag.
        EXPECT_EQ(b->parentWidget(), nullptr);
        EXPECT_FALSE(b->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }
}

}  // namespace
