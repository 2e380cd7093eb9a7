// One timer thread for the process stands in for the multimedia timers: it
// sleeps to the earliest absolute deadline on the monotonic clock and calls
// the due timer there.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "qn_internal.h"

namespace qn {
namespace {

using clock_type = std::chrono::steady_clock;

struct timer_entry {
    std::chrono::milliseconds period;
    clock_type::time_point next;
    void (*tick)(void*);
    void* user;
};

struct timer_thread {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, timer_entry> timers;
    uint32_t next_id = 1;
    uint32_t running_id = 0;  // the timer whose call is under way
    std::thread::id thread_id;
    bool started = false;

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (timers.empty()) {
                changed.wait(guard);
                continue;
            }
            auto due = timers.begin();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.next < due->second.next) due = it;
            auto deadline = due->second.next;
            if (clock_type::now() < deadline) {
                changed.wait_until(guard, deadline);
                continue;  // the set may have changed meanwhile
            }
            uint32_t id = due->first;
            timer_entry& t = due->second;
            auto now = clock_type::now();
            while (t.next <= now) t.next += t.period;  // skip, never burst
            running_id = id;
            auto tick = t.tick;
            void* user = t.user;
            guard.unlock();
            tick(user);
            guard.lock();
            running_id = 0;
            changed.notify_all();
        }
    }
};

timer_thread& timers()
{
    static auto* t = new timer_thread;  // lives as long as its thread
    return *t;
}

}  // namespace

uint32_t qn_platform_timer_start(uint32_t period_ms, void (*tick)(void*), void* user, uint64_t* id_out)
{
    if (period_ms == 0) return 0;
    timer_thread& t = timers();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.started) {
        try {
            std::thread worker([&t] { t.run(); });
            t.thread_id = worker.get_id();
            worker.detach();
        } catch (const std::system_error&) {
            return 0;
        }
        t.started = true;
    }
    uint32_t id = t.next_id++;
    if (t.next_id == 0) t.next_id = 1;
    auto period = std::chrono::milliseconds(period_ms);
    *id_out = id;  // before the first tick can read it
    t.timers[id] = timer_entry{period, clock_type::now() + period, tick, user};
    t.changed.notify_all();
    return id;
}

bool qn_platform_timer_stop(uint32_t id)
{
    timer_thread& t = timers();
    std::unique_lock<std::mutex> guard(t.lock);
    bool found = t.timers.erase(id) > 0;
    t.changed.notify_all();
    if (std::this_thread::get_id() != t.thread_id)
        t.changed.wait(guard, [&] { return t.running_id != id; });
    return found;
}

uint32_t qn_platform_timer_period(uint32_t id)
{
    timer_thread& t = timers();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.timers.find(id);
    return it == t.timers.end() ? 0 : static_cast<uint32_t>(it->second.period.count());
}

}  // namespace qn
