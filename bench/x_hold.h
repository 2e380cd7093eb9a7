// How long another program's GUI thread is held, as the X server sees it:
// one of its top-level windows is pinged (_NET_WM_PING, which a Qt window
// answers from its GUI thread) every interval; a ping answered later than
// the interval is time the thread was held from the ping's sending to its
// answer. Pings that overlap count once: a 5 s hold is 5 s, not 50 pings'
// worth. A ping still unanswered at stop() counts as held until then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qn::bench {

struct XHold {
    int64_t longest_ms = 0;  // the longest unbroken hold
    int64_t total_ms = 0;    // all holds together
    int pings = 0;
    int answered = 0;
};

// The holds of pings sent and answered at these steady-clock times (ns; an
// answer of 0 for none, held until `end`): each span longer than the
// interval, merged where they overlap.
XHold hold_of(const std::vector<std::pair<int64_t, int64_t>>& sent_answered, int64_t interval_ns, int64_t end_ns);

class XHoldProbe {
public:
    // Connects to $DISPLAY on a thread of its own and pings the program's
    // window as soon as it has one that answers pings; the holds count from
    // the first ping.
    explicit XHoldProbe(pid_t program, int interval_ms = 100);
    ~XHoldProbe();
    XHoldProbe(const XHoldProbe&) = delete;
    XHoldProbe& operator=(const XHoldProbe&) = delete;

    // Whether the first ping has gone out; waits at most timeout_ms for it.
    bool started(int timeout_ms = 10000);
    // Why the probe cannot ping, once it knows ("no X display"); empty while
    // it can.
    std::string problem() const;
    // Ends the pinging and gives the holds; once.
    XHold stop();

private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace qn::bench
