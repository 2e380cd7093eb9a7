/*
 * Watches udev for tty and usb events on a background thread. hw_notify_open creates the single
 * global watch: an eventfd for stopping, a filtered udev monitor and a thread running run(). run()
 * waits for events, drains them, calls the arrival callback for each tty "add" that has a node,
 * gathers a burst until 100 ms of quiet or 1 s in all, and then calls rescan once. hw_notify_close
 * signals the eventfd and joins the thread; g_threads counts watch threads still running.
 */
#include "hw_notify.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "qn_utf8.h"

namespace qn {

// Optional sink for progress text; while it is null, progress() prints nothing.
std::atomic<void (*)(const char* text)> hw_notify_debug_proc{nullptr};

namespace {

// Events that follow one another this closely make one burst, one rescan.
constexpr int kQuietMs = 100;
// A device that never stops talking still gets a rescan now and then.
constexpr auto kLongestBurst = std::chrono::seconds(1);

// Owned through g_watch; both callbacks run on the watch thread.
struct watch {
    std::thread thread;
    int stop_fd = -1;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    p_qn engine = nullptr;
    t_dev_user_record* user = nullptr;
    f_hw_arrival_proc arrival = nullptr;
    f_hw_rescan_proc rescan = nullptr;
};

std::mutex g_lock;  // open and close; the watch thread never takes it
// A watch left open when the process exits is left alone.
watch* g_watch = nullptr;
// Raised before the thread starts and lowered when run() returns.
std::atomic<int64_t> g_threads{0};

void progress(const char* text)
{
    if (auto proc = hw_notify_debug_proc.load()) proc(text);
}

// Takes every event waiting on the monitor.
void drain(watch& w)
{
    int fd = udev_monitor_get_fd(w.monitor);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout makes this a non-blocking check, so draining ends as soon as nothing is
        // pending.
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        udev_device* dev = udev_monitor_receive_device(w.monitor);
        if (dev == nullptr) return;
        const char* action = udev_device_get_action(dev);
        const char* subsystem = udev_device_get_subsystem(dev);
        const char* node = udev_device_get_devnode(dev);
        // Only the addition of a tty with a device node is reported, and its path is passed as
        // UTF-16.
        if (w.arrival != nullptr && action && subsystem && node && std::strcmp(action, "add") == 0 &&
            std::strcmp(subsystem, "tty") == 0) {
            std::u16string name = qn_utf8_to_u16string(node);
            w.arrival(w.engine, w.user, name.c_str());
        }
        udev_device_unref(dev);
    }
}

void run(watch* w)
{
    pollfd fds[2] = {{udev_monitor_get_fd(w->monitor), POLLIN, 0}, {w->stop_fd, POLLIN, 0}};
    for (;;) {
        // Interrupted waits are retried; any other poll failure ends the thread.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop request is served before pending events.
        if (fds[1].revents != 0) break;
        if (!(fds[0].revents & POLLIN)) {
            // An error on the monitor socket ends the thread.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            continue;
        }
        progress("Device notification message handler called: WM_DEVICECHANGE .");
        drain(*w);
        // Events at 0, 50 and 120 ms followed by silence end the burst at 220 ms with a single
        // rescan; events arriving every 50 ms without a break are cut off after 1 s.
        auto end = std::chrono::steady_clock::now() + kLongestBurst;
        bool stop = false;
        while (std::chrono::steady_clock::now() < end) {
            int ready = poll(fds, 2, kQuietMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            if (fds[1].revents != 0) {
                stop = true;
                break;
            }
            drain(*w);
        }
        // A stop during a burst ends the thread without the rescan.
        if (stop) break;
        if (w->rescan != nullptr) w->rescan(w->engine, w->user);
    }
    g_threads.fetch_sub(1);
}

// Also cleans up partly built watches from hw_notify_open: it joins only a thread that was
// started, retries an interrupted eventfd write, and nulls the caller's pointer, which clears
// g_watch when called from close.
void release(watch*& w)
{
    if (!w) return;
    if (w->thread.joinable()) {
        progress("Unregistering hardware notification window.");
        uint64_t one = 1;
        while (write(w->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        w->thread.join();
    }
    progress("Deleteing hardware notification window.");
    if (w->monitor) udev_monitor_unref(w->monitor);
    if (w->context) udev_unref(w->context);
    if (w->stop_fd >= 0) close(w->stop_fd);
    delete w;
    w = nullptr;
}

}  // namespace

bool hw_notify_open(p_qn engine, t_dev_user_record* user, f_hw_arrival_proc arrival, f_hw_arrival_proc,
                    f_hw_rescan_proc rescan)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // A watch already open is kept, and the callbacks of this call are ignored.
    if (g_watch) return true;

    progress("Creating hardware notification window.");
    watch* w = new watch;
    w->engine = engine;
    w->user = user;
    w->arrival = arrival;
    w->rescan = rescan;
    // Non-blocking, so release()'s write never waits.
    w->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stop_fd < 0) {
        progress("Unable to create hardware notification window.");
        release(w);
        return false;
    }

    progress("Registering hardware notification window.");
    // Without a udev daemon nothing relays events on the udev source.
    const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    w->context = udev_new();
    // The monitor listens on whichever source was chosen above.
    if (w->context) w->monitor = udev_monitor_new_from_netlink(w->context, source);
    if (w->monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(w->monitor, "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(w->monitor, "usb", nullptr) < 0 ||
        udev_monitor_enable_receiving(w->monitor) < 0) {
        progress("Unable to set register hardware notification window.");
        release(w);
        return false;
    }

    // Counted before the thread can run; if the thread cannot be created, the count is rolled back
    // in the catch.
    g_threads.fetch_add(1);
    try {
        w->thread = std::thread(run, w);
    } catch (const std::system_error&) {
        g_threads.fetch_sub(1);
        progress("Unable to create hardware notification window.");
        release(w);
        return false;
    }
    // Published only once the thread is running, so close() never sees a half-built watch.
    g_watch = w;
    return true;
}

void hw_notify_close()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Does nothing when no watch is open.
    release(g_watch);
}

int64_t hw_notify_watch_threads() { return g_threads.load(); }

}  // namespace qn
