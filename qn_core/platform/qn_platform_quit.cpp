// The program's request to end, as the descriptor it names: the waits of the
// core that something outside could hold poll it beside what they wait for.
#include <poll.h>

#include <atomic>

#include "qn_platform.h"

namespace {

std::atomic<int> g_quit_fd{-1};

// What the calling thread's waits watch in place of the process's request to
// end (qn_platform_quit_watch_thread); kFollow: the process's.
constexpr int kFollow = -2;
thread_local int t_watch = kFollow;

// Long enough for a sound device's reply, which takes milliseconds, so that
// an exchange under way when the request comes still completes; short
// enough that a device answering late cannot hold the end.
constexpr int64_t kQuitGraceMs = 250;

}  // namespace

namespace qn {

quit_grace::quit_grace()
    : fd_(t_watch == kFollow ? g_quit_fd.load(std::memory_order_relaxed) : t_watch), at_once_(t_watch != kFollow)
{
}

void quit_grace::noticed(short revents, std::chrono::steady_clock::time_point now)
{
    if (fd_ < 0 || revents == 0) return;
    // A descriptor closed under the wait asks nothing. A thread's own ends
    // its waits at once: what it tells is that they are for nothing.
    if (revents & POLLIN) limit_ = at_once_ ? now : now + std::chrono::milliseconds(kQuitGraceMs);
    fd_ = -1;
}

std::chrono::steady_clock::time_point quit_grace::limit(std::chrono::steady_clock::time_point deadline) const
{
    return limit_ && *limit_ < deadline ? *limit_ : deadline;
}

}  // namespace qn

int qn::qn_quit_watch_set(int fd) { return g_quit_fd.exchange(fd < 0 ? -1 : fd); }

extern "C" int qn_platform_quit_fd() { return g_quit_fd.load(); }

extern "C" int64_t qn_platform_quit_grace_ms() { return kQuitGraceMs; }

extern "C" int qn_platform_quit_watch_thread(int fd)
{
    const int before = t_watch;
    t_watch = fd < -1 ? kFollow : fd;
    return before;
}
