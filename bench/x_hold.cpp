/*
 * Measures how long another program's GUI thread is held by pinging one of its X windows. The
 * constructor starts a worker thread that runs state::run(): it connects to X, polls until a
 * top-level window with the program's PID takes _NET_WM_PING, then sends a ping every interval and
 * records each ping's send time and answer time in `pings`. stop() wakes the worker through an
 * eventfd, joins it, and folds the records into spans with hold_of(). The mutex and condition
 * variable carry only `first_sent` and `problem` across threads; `pings` and `end_ns` are read
 * only after the join.
 */
#include "x_hold.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace qn::bench {

namespace {

// Steady clock, so the differences taken from these values are not disturbed by changes to the
// wall clock.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    // only_if_exists is 0, so the server creates the atom if it is missing; a failed request gives
    // a null reply and XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

// The property's 32-bit values; empty when it has none.
std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
    std::vector<uint32_t> values;
    // Asks for at most 64 32-bit units from offset 0 without deleting the property; replies of any
    // other format are ignored and leave the vector empty.
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 64), nullptr);
    if (r != nullptr && r->format == 32) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
        // The value length is in bytes, so a WM_PROTOCOLS holding two atoms (8 bytes) yields two
        // values.
        values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return values;
}

}  // namespace

// Expects pings in send order, as run() appends them. Each ping's span runs from sending to its
// answer, or to end_ns if it was never answered. With a 100 ms interval, pings sent at 0 and 100
// and both answered at 500 form one span of 0–500; a ping sent at 600 and answered at 650 falls
// inside the interval and is ignored. That gives longest 500 ms and total 500 ms.
XHold hold_of(const std::vector<std::pair<int64_t, int64_t>>& sent_answered, int64_t interval_ns, int64_t end_ns)
{
    XHold h;
    int64_t from = 0, to = 0, longest = 0, total = 0;
    bool open = false;
    auto close_span = [&] {
        if (!open) return;
        longest = std::max(longest, to - from);
        total += to - from;
        open = false;
    };
    for (const auto& [sent, answered] : sent_answered) {
        ++h.pings;
        if (answered != 0) ++h.answered;
        const int64_t until = answered != 0 ? answered : end_ns;
        // A prompt answer is not a hold, and it does not close a span that is still open.
        if (until - sent <= interval_ns) continue;
        // A ping sent before the open span ends extends that span instead of starting a new one,
        // so overlapping pings are counted once.
        if (open && sent <= to) {
            to = std::max(to, until);
            continue;
        }
        close_span();
        from = sent;
        to = until;
        open = true;
    }
    close_span();
    // Integer division truncates, so 1,999,999 ns reports as 1 ms.
    h.longest_ms = longest / 1000000;
    h.total_ms = total / 1000000;
    return h;
}

// Lives behind a unique_ptr, so the raw pointer given to the worker thread stays valid for the
// probe's lifetime.
struct XHoldProbe::state {
    pid_t program = 0;
    int64_t interval_ns = 0;
    int stop_fd = -1;
    std::mutex lock;
    std::condition_variable changed;
    bool first_sent = false;
    std::string problem;
    // Written by the thread only; read after it ended.
    std::vector<std::pair<int64_t, int64_t>> pings;
    int64_t end_ns = 0;
    std::thread worker;
    // Lets stop() signal and join only on its first call.
    bool stopped = false;

    void fail(const std::string& why)
    {
        std::lock_guard<std::mutex> guard(lock);
        problem = why;
        changed.notify_all();
    }

    // The eventfd is never read, so once stop() writes to it, every later poll returns 1 at once;
    // a timeout or an error gives false.
    bool stop_asked(int timeout_ms)
    {
        pollfd p{stop_fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

    // The program's top-level window that takes pings; 0 while it has none.
    xcb_window_t find_window(xcb_connection_t* c, xcb_window_t root, xcb_atom_t pid_atom, xcb_atom_t protocols,
                             xcb_atom_t ping)
    {
        // Only direct children of the root window are checked, and the first one that matches
        // wins.
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        if (tree == nullptr) return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0, n = xcb_query_tree_children_length(tree); i < n && found == 0; ++i) {
            std::vector<uint32_t> pid = property32(c, children[i], pid_atom, XCB_ATOM_CARDINAL);
            // Compares the first _NET_WM_PID value with the program's pid; windows without the
            // property are skipped.
            if (pid.empty() || static_cast<pid_t>(pid[0]) != program) continue;
            std::vector<uint32_t> takes = property32(c, children[i], protocols, XCB_ATOM_ATOM);
            if (std::find(takes.begin(), takes.end(), ping) != takes.end()) found = children[i];
        }
        std::free(tree);
        return found;
    }

    void run()
    {
        int screen_number = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            fail("no X display");
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps to the screen named by DISPLAY so that `root` is that screen's root window.
        for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
        const xcb_window_t root = screens.data->root;
        const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID"), protocols = atom(c, "WM_PROTOCOLS"),
                         ping = atom(c, "_NET_WM_PING");
        // A Qt window answers to the root window's structure listeners.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        xcb_window_t target = 0;
        // Retries every 50 ms until a window appears. If stop comes first, `pings` stays empty,
        // hold_of reports zeros, and started() never sees first_sent.
        while ((target = find_window(c, root, pid_atom, protocols, ping)) == 0)
            if (stop_asked(50)) {
                end_ns = now_ns();
                xcb_disconnect(c);
                return;
            }
        const int xfd = xcb_get_file_descriptor(c);
        // Starting `next` at now sends the first ping immediately.
        int64_t next = now_ns();
        for (;;) {
            const int64_t now = now_ns();
            if (now >= next) {
                xcb_client_message_event_t ev{};
                ev.response_type = XCB_CLIENT_MESSAGE;
                ev.format = 32;
                ev.window = target;
                ev.type = protocols;
                ev.data.data32[0] = ping;
                ev.data.data32[1] = XCB_CURRENT_TIME;
                ev.data.data32[2] = target;
                // The ping's index rides in data32[3]; the answer echoes it back, and that is how
                // the reply is matched to its entry in `pings`.
                ev.data.data32[3] = static_cast<uint32_t>(pings.size());
                xcb_send_event(c, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
                xcb_flush(c);
                pings.emplace_back(now, 0);
                // Advancing from the schedule rather than from now avoids drift; after a stall,
                // overdue pings go out on successive passes with a zero wait.
                next += interval_ns;
                if (pings.size() == 1) {
                    std::lock_guard<std::mutex> guard(lock);
                    first_sent = true;
                    changed.notify_all();
                }
            }
            // Rounds up to whole milliseconds so the poll does not wake just short of `next`; for
            // example, 1.2 ms left waits 2 ms. A deadline already passed gives 0.
            const int wait_ms = static_cast<int>(std::max<int64_t>(0, (next - now_ns() + 999999) / 1000000));
            pollfd p[2] = {{xfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            poll(p, 2, wait_ms);
            // One timestamp for every event drained after this wake-up, so an answer's time is
            // when the poll returned.
            const int64_t seen = now_ns();
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                // The mask drops the high bit that marks events delivered through SendEvent, which
                // is how the answers arrive.
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
                    const uint32_t n = m->data.data32[3];
                    // Indices out of range and repeated answers are ignored, so the first answer's
                    // time is kept.
                    if (m->type == protocols && m->data.data32[0] == ping && m->data.data32[2] == target &&
                        n < pings.size() && pings[n].second == 0)
                        pings[n].second = seen;
                }
                std::free(e);
            }
            if (xcb_connection_has_error(c)) {
                fail("the X connection broke");
                break;
            }
            // Checked after draining, so answers already received are still recorded before
            // stopping.
            if (p[1].revents != 0) break;
        }
        // Pings still unanswered are held until this time.
        end_ns = now_ns();
        xcb_disconnect(c);
    }
};

// The worker starts at once, before the caller waits in started().
XHoldProbe::XHoldProbe(pid_t program, int interval_ms) : s_(std::make_unique<state>())
{
    s_->program = program;
    s_->interval_ns = int64_t{interval_ms} * 1000000;
    s_->stop_fd = eventfd(0, EFD_CLOEXEC);
    s_->worker = std::thread([s = s_.get()] { s->run(); });
}

// stop() joins the worker before its eventfd is closed.
XHoldProbe::~XHoldProbe()
{
    stop();
    close(s_->stop_fd);
}

// False when the wait times out or when a problem was reported before the first ping.
bool XHoldProbe::started(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(s_->lock);
    return s_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                [&] { return s_->first_sent || !s_->problem.empty(); }) &&
           s_->first_sent;
}

std::string XHoldProbe::problem() const
{
    std::lock_guard<std::mutex> guard(s_->lock);
    return s_->problem;
}

// A second call skips the join and recomputes the same result from the stored records.
XHold XHoldProbe::stop()
{
    if (!s_->stopped) {
        s_->stopped = true;
        uint64_t one = 1;
        // Writing 1 to the eventfd makes it readable, which both of run()'s waits check.
        [[maybe_unused]] ssize_t n = write(s_->stop_fd, &one, sizeof one);
        s_->worker.join();
    }
    return hold_of(s_->pings, s_->interval_ns, s_->end_ns);
}

}  // namespace qn::bench
