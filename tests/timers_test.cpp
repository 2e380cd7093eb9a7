// Periodic engine timers on the process's timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "test_engine.h"
#include "thread_probe.h"

namespace qn::test {
namespace {

using namespace std::chrono;
using ms = milliseconds;

// The slots as an engine's initiation leaves them.
void reset_slots(p_qn engine)
{
    s_qn_engine_internal* in = qn_engine_internal(engine);
    // Each slot gets its own address, its index i and the engine, with every other field zeroed or
    // null, so slot i starts free with number i.
    for (int i = 0; i < QN_TIMER_SLOTS; ++i) in->timers[i] = s_qn_timer{&in->timers[i], i, engine, 0, {}, 0, nullptr};
}

// The constructor resets the slots before any test body runs. The destructor stops the engine's
// timers and then drains its errors, before the engine member is destroyed.
class Timers : public ::testing::Test {
protected:
    Timers()
    {
        reset_slots(e.get());
    }
    ~Timers() override { qn_timers_stop_all(e.get()); pop_errors(e.get()); }
    // A handle from timer_create points at one of the engine's slots, so tests can read its number
    // and timer_id through it.
    s_qn_timer* slot(void* handle) { return static_cast<s_qn_timer*>(handle); }
    TestEngine e;
    BoxRecorder boxes;
};

// Polls the predicate every millisecond. Returns false only when the predicate is still false
// after the deadline (3000 ms by default).
template <typename Pred>
bool wait_for(Pred pred, ms limit = ms(3000))
{
    auto end = steady_clock::now() + limit;
    while (!pred()) {
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(ms(1));
    }
    return true;
}

// A callback for tests that only need a slot taken.
void nothing(p_qn, p_qn_datum, int64_t, void*) {}

// All timers share one thread, which calls the timer that is due first. A
// timer of `period` ms started now is called for the third time after any
// call that a timer with a period of at most `period` still had to make: the
// witness that such a timer is stopped. It takes no engine slot, so it
// cannot take over the slot of the timer it watches.
void wait_for_a_later_timer(uint32_t period)
{
    std::atomic<int> calls{0};
    uint64_t id = 0;
    ASSERT_NE(qn_platform_timer_start(period, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls, &id), 0u);
    EXPECT_TRUE(wait_for([&] { return calls.load() >= 3; }));
    // Stopping the witness before return matters because its callback writes to `calls`, a local
    // of this function.
    EXPECT_TRUE(qn_platform_timer_stop(static_cast<uint32_t>(id)));
}

// Fifteen creates get slots 0 to 14, and a sixteenth fails with one QN_RESOURCES error. After slot
// 3 is freed, the next create takes 3. With 0 and 3 both free, the next create takes 0, the
// lowest, not 3, the one freed last.
TEST_F(Timers, FifteenSlotsAndReuseLowestFirst)
{
    std::vector<void*> handles;
    for (int i = 0; i < 15; ++i) {
        void* h = e->sys.timer_create(e.get(), 1000, nothing, t_qn_datum{});
        ASSERT_NE(h, nullptr) << i;
        EXPECT_EQ(slot(h)->number, i);
        handles.push_back(h);
    }
    EXPECT_EQ(e->sys.timer_create(e.get(), 1000, nothing, t_qn_datum{}), nullptr);
    auto errors = pop_errors(e.get());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, QN_RESOURCES);

    EXPECT_EQ(e->sys.timer_destroy(e.get(), handles[3]), QN_OK);
    EXPECT_EQ(e->sys.timer_create(e.get(), 1000, nothing, t_qn_datum{}), handles[3]);
    EXPECT_EQ(e->sys.timer_destroy(e.get(), handles[0]), QN_OK);
    EXPECT_EQ(e->sys.timer_destroy(e.get(), handles[3]), QN_OK);
    EXPECT_EQ(e->sys.timer_create(e.get(), 1000, nothing, t_qn_datum{}), handles[0]);
}

TEST_F(Timers, PeriodIsTheLowThirtyTwoBits)
{
    // 0x100000000 + 20 has 20 as its low 32 bits, and 20 is the period the platform timer reports.
    void* h = e->sys.timer_create(e.get(), 0x100000000ULL + 20, nothing, t_qn_datum{});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qn_platform_timer_period(static_cast<uint32_t>(slot(h)->timer_id)), 20u);
    // A period whose low 32 bits are 0 cannot start.
    EXPECT_EQ(e->sys.timer_create(e.get(), 0x100000000ULL, nothing, t_qn_datum{}), nullptr);
    auto errors = pop_errors(e.get());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, QN_SYSTEM_ERROR);
}

// `counts` is written on the timer thread and read by the test, so both sides hold `lock`.
struct counting {
    std::mutex lock;
    std::vector<int64_t> counts;
    std::vector<int64_t> tags;
};

// Appends the count this call was given.
void record_count(p_qn, p_qn_datum tag, int64_t count, void*)
{
    auto* c = static_cast<counting*>(tag->ptr);
    std::lock_guard<std::mutex> guard(c->lock);
    c->counts.push_back(count);
}

// A 2 ms timer runs until it has at least ten calls and is then destroyed. The counts seen must be
// 1, 2, 3 and so on, and none may follow the destroy.
TEST_F(Timers, CountsRunFromOneAndStopWithDestroy)
{
    counting c;
    t_qn_datum tag{};
    tag.ptr = &c;
    void* h = e->sys.timer_create(e.get(), 2, record_count, tag);
    ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> g(c.lock); return c.counts.size() >= 10; }));
    EXPECT_EQ(e->sys.timer_destroy(e.get(), h), QN_OK);
    std::vector<int64_t> seen;
    {
        std::lock_guard<std::mutex> g(c.lock);
        seen = c.counts;
    }
    // Every call shows up once and in order: the i-th recorded count is i + 1, with no gap or
    // repeat.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i + 1));
    wait_for_a_later_timer(2);
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(c.counts.size(), seen.size()) << "no call after destroy returned";
}

// A callback held at a gate until the test opens it.
struct gated {
    std::mutex lock;
    std::condition_variable changed;
    // `entered` is set by the first call once it reaches the gate, and `open` is set by the test
    // to release it.
    bool entered = false;
    bool open = false;
    std::atomic<bool> destroy_returned{false};
    // `returned_while_running` records whether the destroyer had finished before the gated call
    // left.
    bool returned_while_running = false;
};

// Only the first call waits at the gate. Later calls return at once, so only one call can overlap
// the destroy.
void wait_at_gate(p_qn, p_qn_datum tag, int64_t count, void*)
{
    auto* g = static_cast<gated*>(tag->ptr);
    if (count != 1) return;
    std::unique_lock<std::mutex> guard(g->lock);
    g->entered = true;
    g->changed.notify_all();
    g->changed.wait(guard, [&] { return g->open; });
    g->returned_while_running = g->destroy_returned.load();
}

TEST_F(Timers, DestroyWaitsForARunningCallback)
{
    gated g;
    t_qn_datum tag{};
    tag.ptr = &g;
    void* h = e->sys.timer_create(e.get(), 1, wait_at_gate, tag);
    {
        std::unique_lock<std::mutex> guard(g.lock);
        ASSERT_TRUE(g.changed.wait_for(guard, seconds(20), [&] { return g.entered; }));
    }
    int64_t result = 0;
    std::promise<pid_t> destroyer_id;
    // The destroyer thread sends its thread id through the promise first, so the probe below can
    // watch that thread while timer_destroy runs on it.
    std::thread destroyer([&] {
        destroyer_id.set_value(thread_id());
        result = e->sys.timer_destroy(e.get(), h);
        g.destroy_returned = true;
    });
    auto id = destroyer_id.get_future();
    ASSERT_EQ(id.wait_for(seconds(20)), std::future_status::ready);
    // The destroy waits (asleep on a lock), or has wrongly returned.
    EXPECT_TRUE(wait_until_asleep(id.get(), {SYS_futex}, [&] { return g.destroy_returned.load(); }));
    {
        std::lock_guard<std::mutex> guard(g.lock);
        // The gate is opened under the lock so that the callback's predicate wait sees the change.
        g.open = true;
    }
    g.changed.notify_all();
    destroyer.join();
    EXPECT_FALSE(g.returned_while_running) << "destroy returned while its callback ran";
    EXPECT_EQ(result, QN_OK);
}

// `calls` counts every call. `result` holds what the in-callback destroy returned.
struct self_destroying {
    p_qn engine;
    std::atomic<int> calls{0};
    std::atomic<int64_t> result{0};
};

void destroy_self(p_qn engine, p_qn_datum tag, int64_t, void* handle)
{
    auto* s = static_cast<self_destroying*>(tag->ptr);
    // The post-increment yields 0 only on the first call, so only that call destroys. A later call
    // still counts and would fail the check that `calls` is 1.
    if (s->calls++ == 0) s->result = engine->sys.timer_destroy(engine, handle);
}

TEST_F(Timers, DestroyFromInsideItsCallback)
{
    self_destroying s{e.get()};
    t_qn_datum tag{};
    tag.ptr = &s;
    e->sys.timer_create(e.get(), 1, destroy_self, tag);
    ASSERT_TRUE(wait_for([&] { return s.calls.load() > 0; }));
    wait_for_a_later_timer(1);
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_EQ(s.result.load(), QN_OK);
}

// The first destroy returns QN_OK and records no error. The second, on the freed slot, returns
// QN_ERR_HANDLE and records exactly one error.
TEST_F(Timers, DestroyingAStoppedTimerReportsIt)
{
    void* h = e->sys.timer_create(e.get(), 1000, nothing, t_qn_datum{});
    EXPECT_EQ(e->sys.timer_destroy(e.get(), h), QN_OK);
    EXPECT_EQ(e->sys.timer_destroy(e.get(), h), QN_ERR_HANDLE);
    auto errors = pop_errors(e.get());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, QN_ERR_HANDLE);
}

// Each call stores its count. Call 1 reports code -77 through exception_str, call 2 throws a C++
// exception, and calls 3 onward do nothing more.
void throwing(p_qn engine, p_qn_datum tag, int64_t count, void*)
{
    static_cast<std::atomic<int64_t>*>(tag->ptr)->store(count);
    if (count == 1) engine->sys.exception_str(engine, -77, "from a timer");
    if (count == 2) throw std::runtime_error("plain");
}

TEST_F(Timers, WhatACallbackThrowsIsReportedAndTheTimerRunsOn)
{
    std::atomic<int64_t> last{0};
    t_qn_datum tag{};
    tag.ptr = &last;
    void* h = e->sys.timer_create(e.get(), 1, throwing, tag);
    // Reaching count 4 shows the timer kept being called after both failures.
    ASSERT_TRUE(wait_for([&] { return last.load() >= 4; }));
    e->sys.timer_destroy(e.get(), h);
    auto errors = pop_errors(e.get());
    // The errors come back in call order: first the reported code and text, then the thrown
    // exception as QN_ERROR with its what() text.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, -77);
    EXPECT_EQ(errors[0].text, "from a timer");
    EXPECT_EQ(errors[1].code, QN_ERROR);
    EXPECT_EQ(errors[1].text, "plain");
}

TEST(TimersDeath, Preconditions)
{
    TestEngine e;
    reset_slots(e.get());
    // `foreign` is an address that is none of the engine's slots.
    int foreign = 0;
    // A zero period, a null callback, a null handle and a foreign pointer each abort. Each message
    // holds the text given.
    EXPECT_DEATH(e->sys.timer_create(e.get(), 0, nothing, t_qn_datum{}), "msec");
    EXPECT_DEATH(e->sys.timer_create(e.get(), 5, nullptr, t_qn_datum{}), "callback");
    EXPECT_DEATH(e->sys.timer_destroy(e.get(), nullptr), "QN_INVALID_AS_HANDLE");
    EXPECT_DEATH(e->sys.timer_destroy(e.get(), &foreign), "timer of this engine");
}

}  // namespace
}  // namespace qn::test
