// Loaded into the real program with LD_PRELOAD by program-level tests: a
// heartbeat on the program's main thread, and the clicks of a person that a
// test needs. The program itself gains nothing; a process without Qt's
// application object (a wrapper such as prlimit) is left alone.
//
//   QN_PROBE_FILE=FILE   required. From the first turn of the event loop a
//                        50 ms timer ticks on the main thread; after each
//                        tick FILE holds one line: the longest gap between
//                        two ticks (or the start and the first) in
//                        microseconds, the number of ticks,
//                        the number of actions done (below) and the
//                        longest such gap less the time the thread spent
//                        ready to run but kept from a processor (what a
//                        busy machine adds, not what the program holds);
//                        the gap itself where the kernel does not say.
//   QN_PROBE_LOAD=NAME   once the timer window lists NAME and shows a
//                        controller: select it and click "Load" (offscreen
//                        the confirmation takes its default, Yes).
//   QN_PROBE_FOREIGN=F   once the timer window shows a controller: add an
//                        entry whose file is F (which no listing gives),
//                        click "Load", then "Delete" (confirmed alike).
//   QN_PROBE_SAVE=NAME   once the timer window shows a controller: click
//                        "Save", type NAME into the name box and press "OK".
//                        The box must open (offscreen none does): the
//                        program runs on a platform such as "minimal".
//   QN_PROBE_CLICK=F     whenever F holds a button's object name: empty F,
//                        then click that button of whichever window has it
//                        (the first found); "bQuit" is the log window's
//                        "Quit Application", "bRefresh" a controller
//                        window's "Refresh Channel Displays". A menu item's
//                        object name triggers it ("miDisConnAll"), and
//                        "box:TEXT" clicks the button TEXT of the box in
//                        front ("box:Yes"). The click runs after the tick,
//                        so that a box it opens still sees ticks.
//   QN_PROBE_CAPTIONS=F  after each tick F holds what the light sources'
//                        windows show: the first button of each controller
//                        window, shown or not, and how many of the channel
//                        windows shown take input.
// An action counts as done when its clicks have returned; it runs inside a
// tick, so the time it holds the main thread is part of the next gap (a
// save's click, whose box waits for the next ticks, runs right after one).
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Probe {
    int fd = -1;
    QString load;
    QString foreign;
    QString save;
    // The name to type once the name box is open.
    QString answer;
    std::string click_file;
    std::string captions_file;
    std::chrono::steady_clock::time_point last{};
    long long longest_us = 0;
    long long longest_held_us = 0;
    long long waited_ns = -1;  // the main thread's time kept from a processor
    long long ticks = 0;
    int done = 0;
};

Probe* g_probe = nullptr;

QWidget* timer_window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("fTimers")) return w;
    return nullptr;
}

// A controller frame is named "ser" + serial number + "prt" + COM number.
bool shows_controller(QWidget* timers)
{
    for (QWidget* w : timers->findChildren<QWidget*>())
        if (w->objectName().startsWith(QLatin1String("ser")) && w->objectName().contains(QLatin1String("prt")))
            return true;
    return false;
}

void click(QWidget* timers, const char* button)
{
    if (auto* b = timers->findChild<QPushButton*>(QLatin1String(button))) b->click();
}

void click_asked(Probe& p)
{
    if (p.click_file.empty()) return;
    const int fd = ::open(p.click_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    char name[128];
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    if (n > 0) (void)!::ftruncate(fd, 0);
    ::close(fd);
    if (n <= 0) return;
    name[n] = '\0';
    const QString wanted = QString::fromUtf8(name).trimmed();
    QPointer<QAbstractButton> button;
    QPointer<QAction> item;
    if (wanted.startsWith(QLatin1String("box:"))) {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            for (QAbstractButton* b : box->buttons())
                if (b->text().remove('&') == wanted.mid(4)) button = b;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (button || item) break;
        if (auto* b = w->findChild<QPushButton*>(wanted)) button = b;
        else if (auto* a = w->findChild<QAction*>(wanted)) item = a;
    }
    if (!button && !item) return;
    // Clicked outside the tick: a timer does not tick while its own tick
    // runs, and a box the click opens runs its event loop inside it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [button, item] {
            if (button) button->click();
            else if (item) item->trigger();
            ++g_probe->done;
        },
        Qt::QueuedConnection);
}

void write_captions(const Probe& p)
{
    if (p.captions_file.empty()) return;
    QString text;
    int channels = 0, taking = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("fLumivexCtrl"))
            if (auto* b = w->findChild<QPushButton*>(QLatin1String("dDisconnect")))
                text += QLatin1String("controller window offers \"") + b->text() + QLatin1String("\"; ");
        if (auto* bg = w->findChild<QWidget*>(QLatin1String("pBackground")); bg && w->isVisible()) {
            ++channels;
            taking += bg->isEnabled();
        }
    }
    if (text.isEmpty()) text = QLatin1String("no controller window; ");
    text += QString::number(taking) + QLatin1String(" of ") + QString::number(channels) +
            QLatin1String(" channel windows shown take input\n");
    const int fd = ::open(p.captions_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const QByteArray bytes = text.toUtf8();
    (void)!::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    ::close(fd);
}

void act(Probe& p)
{
    if (!p.answer.isEmpty()) {
        // Ticks go on in the box's own event loop.
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        auto* edit = box != nullptr ? box->findChild<QLineEdit*>() : nullptr;
        if (edit == nullptr) return;
        edit->setText(p.answer);
        p.answer.clear();
        box->accept();
        return;
    }
    click_asked(p);
    if (p.load.isEmpty() && p.foreign.isEmpty() && p.save.isEmpty()) return;
    QWidget* timers = timer_window();
    if (timers == nullptr || !shows_controller(timers)) return;
    auto* list = timers->findChild<QComboBox*>(QLatin1String("cbConfigs"));
    if (list == nullptr) return;
    if (!p.save.isEmpty()) {
        p.answer = p.save;
        p.save.clear();
        // Clicked outside the tick: a timer does not tick while its own
        // tick runs, and the box's event loop would run inside this one.
        QPointer<QWidget> window(timers);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window] {
                if (window) click(window, "bSave");
                ++g_probe->done;
            },
            Qt::QueuedConnection);
    } else if (!p.load.isEmpty()) {
        const int at = list->findText(p.load);
        if (at < 0) return;
        p.load.clear();
        list->setCurrentIndex(at);
        click(timers, "bLoad");
        ++p.done;
    } else {
        QString shown = p.foreign;
        if (shown.endsWith(QLatin1String(".ini"))) shown.chop(4);
        list->addItem(shown, p.foreign);
        p.foreign.clear();
        list->setCurrentIndex(list->count() - 1);
        click(timers, "bLoad");
        list->setCurrentIndex(list->count() - 1);
        click(timers, "bDEL");
        ++p.done;
    }
}

// The calling thread's time spent ready to run but waiting for a
// processor, in ns since it started; -1 where the kernel does not say.
long long time_kept_waiting()
{
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[96] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long long on_cpu = 0, waiting = 0;
    if (n <= 0 || std::sscanf(text, "%lld %lld", &on_cpu, &waiting) != 2) return -1;
    return waiting;
}

void tick(Probe& p)
{
    const auto now = std::chrono::steady_clock::now();
    const long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - p.last).count();
    p.longest_us = std::max<long long>(p.longest_us, gap);
    const long long waited = time_kept_waiting();
    const long long kept = waited >= 0 && p.waited_ns >= 0 ? (waited - p.waited_ns) / 1000 : 0;
    p.longest_held_us = std::max<long long>(p.longest_held_us, std::max<long long>(gap - kept, 0));
    p.waited_ns = waited;
    p.last = now;
    ++p.ticks;
    act(p);
    write_captions(p);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%12lld %10lld %3d %12lld\n", p.longest_us, p.ticks, p.done,
                                p.longest_held_us);
    if (n > 0) (void)!::pwrite(p.fd, line, static_cast<size_t>(n), 0);
}

void start_probe()
{
    const char* file = std::getenv("QN_PROBE_FILE");
    if (file == nullptr || *file == '\0' || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return;
    auto* p = new Probe;
    p->fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (p->fd < 0) {
        std::perror(file);
        delete p;
        return;
    }
    if (const char* v = std::getenv("QN_PROBE_LOAD")) p->load = QString::fromUtf8(v);
    if (const char* v = std::getenv("QN_PROBE_FOREIGN")) p->foreign = QString::fromUtf8(v);
    if (const char* v = std::getenv("QN_PROBE_SAVE")) p->save = QString::fromUtf8(v);
    if (const char* v = std::getenv("QN_PROBE_CLICK")) p->click_file = v;
    if (const char* v = std::getenv("QN_PROBE_CAPTIONS")) p->captions_file = v;
    g_probe = p;
    // Started by the first turn of an event loop, which is the first gap's
    // start: the program's start-up before it holds up no loop. (That turn
    // may be one inside a handler, such as a connect's splash: what the
    // handler does after it is in the first gap.)
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            g_probe->last = std::chrono::steady_clock::now();
            g_probe->waited_ns = time_kept_waiting();
            auto* timer = new QTimer(QCoreApplication::instance());
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, [] { tick(*g_probe); });
            timer->start(50);
        },
        Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_probe)
