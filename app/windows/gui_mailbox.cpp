#include "gui_mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "dialogs.h"

namespace lumivex {
namespace {

struct Mailbox {
    std::mutex lock;
    std::deque<std::function<void()>> work;  // guarded by lock
    int wake_fd = -1;                        // guarded by lock; never closed
};

// Never destroyed: a sender may still post while the process exits.
Mailbox& mailbox = *new Mailbox;
std::atomic<bool> g_started{false};
std::thread::id g_gui_thread;
QSocketNotifier* g_notifier = nullptr;

void Wake(int fd)
{
    if (fd < 0) return;
    const uint64_t one = 1;
    // A full counter is still a wake-up.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One piece at a time: a box shown by one runs a nested event loop, in which
// the notifier takes the next ones, still in order.
void Deliver()
{
    uint64_t count = 0;
    while (::read(mailbox.wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> guard(mailbox.lock);
            if (mailbox.work.empty()) return;
            next = std::move(mailbox.work.front());
            mailbox.work.pop_front();
        }
        Guarded(next);
    }
}

}  // namespace

void GuiMailboxStart()
{
    if (g_started.load()) return;
    g_gui_thread = std::this_thread::get_id();
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    bool pending;
    {
        std::lock_guard<std::mutex> guard(mailbox.lock);
        mailbox.wake_fd = fd;
        pending = !mailbox.work.empty();
    }
    g_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(g_notifier, &QSocketNotifier::activated, g_notifier, [] { Deliver(); });
    g_started.store(true);
    if (pending) Wake(fd);
}

void PostToGui(std::function<void()> work)
{
    std::lock_guard<std::mutex> guard(mailbox.lock);
    mailbox.work.push_back(std::move(work));
    Wake(mailbox.wake_fd);
}

bool OnGuiThread() { return !g_started.load() || std::this_thread::get_id() == g_gui_thread; }

}  // namespace lumivex
