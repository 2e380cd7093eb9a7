#include "lumivex.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string_view>
#include <thread>

#include "dialogs.h"
#include "fSplash.h"
#include "gui_mailbox.h"
#include "instance_lock.h"
#include "qn_config_folder.h"
#include "qn_runtime_folder.h"
#include "quit_signals.h"
#include "trayiconform.h"

namespace lumivex {

TStartWord ReadCommandLine(const std::vector<std::string>& args)
{
    for (const std::string& word : args) {
        if (word == "install") return TStartWord::Install;
        // "boot", "start" and "desk" are known and change nothing.
    }
    return TStartWord::Run;
}

namespace {

// Whether an X display answers at `display`, asked the way the xcb platform
// plugin will ask (which otherwise ends the process with an abort).
bool DisplayAnswers(const char* display)
{
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr) return false;  // nor could the plugin load
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect && has_error && disconnect) {
        // Never null: a failed connection is an object in an error state.
        void* c = connect(display, nullptr);
        answers = c != nullptr && has_error(c) == 0;
        if (c != nullptr) disconnect(c);
    }
    dlclose(xcb);
    return answers;
}

// Window placement, which the tiling needs, exists on X11 only: a desktop
// session runs the program through X11 (XWayland on a Wayland desktop).
bool ChoosePlatform()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const bool unset = chosen == nullptr || chosen[0] == '\0';
    if (!unset && std::string_view(chosen).substr(0, 3) != "xcb") return true;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0' || !DisplayAnswers(display)) return false;
    if (unset) setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

// A platform plugin that cannot load or start ends the application's
// construction with a fatal message, which would abort: the program ends
// as it does without a desktop instead.
QtMessageHandler PreviousHandler = nullptr;

void EndWithoutDesktop(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        if (PreviousHandler) PreviousHandler(type, context, text);
        return;
    }
    std::fprintf(stderr, "%s\n%s\n", text.toLocal8Bit().constData(), kNeedsX11);
    std::fflush(stderr);
    _exit(kExitNoDesktop);
}

int RunApplication(int argc, char** argv, const std::vector<std::string>& args, TQuitSignals& quitSignals);

// The process's threads as the kernel counts them at once; -1 when unknown.
int ThreadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Qt names the threads of its pools so. A thread whose name cannot be read
// is ending, and may be one of them: it is waited for too. A listing made
// while threads end can pass over one that lives on, so a listing is
// trusted only when it holds as many threads as the count before and after
// it.
bool PoolThreadsLeft()
{
    const int before = ThreadCount();
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool left = false;
    int listed = 0;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        ++listed;
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name == "Thread (pooled)") {
            left = true;
            break;
        }
    }
    ::closedir(tasks);
    if (left || before < 0) return left;
    return listed != before || ThreadCount() != before;
}

// Once the start is to end, its boxes still say what they say (on standard
// error) but wait for no one: a failing engine start shows several.
class TAnsweredDialogs : public TDialogs {
public:
    TBoxButton ShowBox(const TBox& box) override
    {
        Say(box.caption, box.text);
        return box.default_button;
    }
    bool InputQuery(TInput& input) override
    {
        Say(input.caption, input.prompt);
        return false;
    }
    int AskQuestion(const TQuestion& question) override
    {
        Say(question.caption, question.text);
        return -1;
    }

private:
    static void Say(const std::string& caption, const std::string& text)
    {
        std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
    }
};

// Every box open in front closes as its Escape would.
void CloseBoxes()
{
    // A box that refuses to go cannot keep this going.
    for (int tries = 0; tries < 16; ++tries) {
        QWidget* box = QApplication::activeModalWidget();
        if (box == nullptr) return;
        if (auto* dialog = qobject_cast<QDialog*>(box)) dialog->done(QDialog::Rejected);
        else box->close();
    }
}

}  // namespace

void UseUnixEventDispatcher()
{
    // The glib event dispatcher ignores ExcludeSocketNotifiers, so a
    // splash's paint would run notifier work in the middle of a connection.
    setenv("QT_NO_GLIB", "1", 1);
}

bool AnswerQuitSignal(bool looping)
{
    if (looping) {
        if (MainForm != nullptr && !MainForm->Quitting) MainForm->miQuitClick();
        else QCoreApplication::quit();
        return false;
    }
    if (MainForm != nullptr) MainForm->MarkEnd();
    static TAnsweredDialogs answered;
    SetDialogs(&answered);
    CloseBoxes();
    return true;
}

void AwaitDrawingThreadsEnd()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (PoolThreadsLeft() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

int RunMainProgram(int argc, char** argv)
{
    // QApplication takes its own options out of argv; the words are read
    // from this copy.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // A file-size limit must not end the program at a write: the write fails
    // with EFBIG instead, as every writer of ours expects.
    std::signal(SIGXFSZ, SIG_IGN);
    // A session's end, ^C and a closed terminal end the program as "Quit"
    // does, once the event loop hears of them.
    TQuitSignals quitSignals;

    if (!ChoosePlatform()) {
        std::fprintf(stderr, "%s\n", kNeedsX11);
        return kExitNoDesktop;
    }
    UseUnixEventDispatcher();
    const int code = RunApplication(argc, argv, args, quitSignals);
    AwaitDrawingThreadsEnd();
    return code;
}

namespace {

int RunApplication(int argc, char** argv, const std::vector<std::string>& args, TQuitSignals& quitSignals)
{
    // Before the loop Qt cannot quit: a box of the start stands in front
    // until the signal closes it.
    bool looping = false;
    bool endBeforeLoop = false;
    int qt_argc = argc;
    PreviousHandler = qInstallMessageHandler(EndWithoutDesktop);
    QApplication app(qt_argc, argv);
    qInstallMessageHandler(PreviousHandler);
    QApplication::setQuitOnLastWindowClosed(false);
    quitSignals.Listen([&](int) {
        if (AnswerQuitSignal(looping)) endBeforeLoop = true;
    });
    GuiMailboxStart();
    InstallBoxSink();

    if (ReadCommandLine(args) == TStartWord::Install) {
        ShowMessage(TBoxIcon::Information, " Lumivex Install. ");
        return kExitNormal;
    }

    // Beside the settings and in the runtime folder: two starts that share
    // the settings never run together. Held until every window of this run
    // is gone.
    qn::platform::program_lock lock = qn::platform::take_program_lock(
        qn::platform::config_folder(), [](std::string* why) { return qn::platform::runtime_folder(why); });
    if (lock.result == qn::platform::instance_lock_result::failed) {
        ShowMessage(TBoxIcon::Error, "The Lumivex control software cannot create an instance mutex.\n" + lock.why);
        return kExitFailed;
    }
    if (lock.result == qn::platform::instance_lock_result::already_running) {
        ShowMessage(TBoxIcon::Information, "The Lumivex control software is already running.");
        return kExitAlreadyRunning;
    }

    auto* form = new TMainForm;
    bool created = false;
    Guarded([&] { created = form->FormCreate(); });
    if (!created) {
        delete form;
        return kExitFailed;
    }
    if (!lock.note.empty()) form->LogMessage(lock.note, false);
    Splash = new TSplash;
    // Asked to end while the window was made: it ends in order at once.
    if (!endBeforeLoop) {
        looping = true;
        QApplication::exec();
        looping = false;
    }
    delete Splash;
    Splash = nullptr;
    delete form;
    return kExitNormal;
}

}  // namespace

}  // namespace lumivex
