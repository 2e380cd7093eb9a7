#include "quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "comport_ctrl.h"
#include "qn_api.h"

namespace lumivex {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's one reach into the program: a lock-free int.
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction g_previous[std::size(kQuitSignals)];

void OnQuitSignal(int signal)
{
    const int saved = errno;
    // Before the pipe wakes anyone: whoever wakes finds the request.
    RequestEnd();
    const int fd = g_write_fd.load(std::memory_order_relaxed);
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a request to end.
    if (fd >= 0) (void)!::write(fd, &number, 1);
    errno = saved;
}

}  // namespace

TQuitSignals::TQuitSignals()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_.reset(fds[0]);
    write_fd_.reset(fds[1]);
    g_write_fd.store(write_fd_.get());
    sigset_t taken;
    sigemptyset(&taken);
    for (int s : kQuitSignals) sigaddset(&taken, s);
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    // The others wait while one is written; interrupted calls go on.
    action.sa_mask = taken;
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &action, &g_previous[i]);
    // A parent that held them back must not keep them from us.
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    // The engine's waits on a device wake while a request waits here.
    qn_platform_quit_watch(read_fd_.get());
}

TQuitSignals::~TQuitSignals()
{
    if (!Installed()) return;
    if (qn_platform_quit_fd() == read_fd_.get()) qn_platform_quit_watch(-1);
    delete notifier_.data();
    for (size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &g_previous[i], nullptr);
    g_write_fd.store(-1);
    read_fd_.reset();
    write_fd_.reset();
}

void TQuitSignals::Listen(std::function<void(int)> onSignal)
{
    if (!Installed() || QCoreApplication::instance() == nullptr) return;
    on_signal_ = std::move(onSignal);
    delete notifier_.data();
    notifier_ = new QSocketNotifier(read_fd_.get(), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier_.data(), &QSocketNotifier::activated, notifier_.data(), [this] {
        unsigned char numbers[16];
        ssize_t n;
        while ((n = ::read(read_fd_.get(), numbers, sizeof numbers)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                if (on_signal_) on_signal_(numbers[i]);
    });
}

}  // namespace lumivex
