// Threads and mutexes through the engine's slots.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "test_engine.h"
#include "thread_probe.h"

namespace qn::test {
namespace {

using namespace std::chrono;
using ms = milliseconds;

// Counts this process's threads: each entry of /proc/self/task that does not start with '.' is one
// thread, so "." and ".." are skipped.
int task_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* ent = readdir(d))
        if (ent->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Until the thread has left the process (its handle may say it finished
// a little earlier).
bool wait_until_gone(pid_t tid)
{
    // Polls once a millisecond for up to 20 seconds and returns false if the thread is still
    // listed then.
    auto end = steady_clock::now() + seconds(20);
    // The entry /proc/self/task/<tid> exists for as long as that thread is still part of the
    // process.
    while (access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0) {
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(ms(1));
    }
    return true;
}

// Adapts any callable to the engine's thread call: p must point at an F that outlives the call,
// and the thread's result is always 0.
template <typename F>
uint32_t run_fn(void* p)
{
    (*static_cast<F*>(p))();
    return 0;
}

// `f` on an engine thread. The thread is gone from the process before the
// record (and whatever `f` refers to) goes: the engine's threads are
// detached, and destroying a handle waits only half a second.
template <typename F>
class EngineThread {
public:
    // Passes `this` as the thread's argument, so the object must not be copied or moved, which is
    // why copying is deleted below; thread_create fills handle_.
    EngineThread(p_qn e, F f) : f_(std::move(f)) { EXPECT_EQ(e->sys.thread_create(e, &handle_, run, this), QN_OK); }
    // Joining here keeps f_, and whatever it captures, alive until the thread has left the
    // process.
    ~EngineThread() { EXPECT_TRUE(join()) << "an engine thread did not end"; }
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    void* handle() const { return handle_; }
    // Waits until the thread has left the process.
    bool join()
    {
        // No handle means thread_create failed, so there is no thread to wait for.
        if (handle_ == nullptr) return true;
        auto end = steady_clock::now() + seconds(20);
        // id_ stays 0 until run has started, and wait_until_gone needs the thread's id.
        while (id_.load() == 0) {
            if (steady_clock::now() > end) return false;
            std::this_thread::sleep_for(ms(1));
        }
        return wait_until_gone(id_.load());
    }

private:
    // The id is stored before f_ runs, so join can find the thread even when f_ never returns, as
    // when it calls thread_exit.
    static uint32_t run(void* p)
    {
        auto* self = static_cast<EngineThread*>(p);
        self->id_.store(thread_id());
        self->f_();
        return 0;
    }
    F f_;
    void* handle_ = nullptr;
    // 0 until run stores the thread's own id.
    std::atomic<pid_t> id_{0};
};

TEST(Mutex, AcquireTable)
{
    TestEngine e;
    p_qn q = e.get();
    void* m = q->sys.mutex_create(q);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_OK);
    // The owner's second acquire succeeds, and it now needs two releases.
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_OK) << "recursive";
    // From another thread, block values 0, 2 and -1 each give QN_TIMEOUT at once, well under 200
    // ms; block 1 is the waiting acquire used further down.
    for (int64_t block : {0, 2, -1}) {
        int64_t got = 0;
        auto t0 = steady_clock::now();
        std::thread other([&] { got = q->sys.mutex_acquire(q, m, block); });
        other.join();
        EXPECT_EQ(got, QN_TIMEOUT) << block;
        EXPECT_LT(steady_clock::now() - t0, ms(200));
    }
    int64_t other_release = 0;
    std::thread([&] { other_release = q->sys.mutex_release(q, m); }).join();
    // A release from a thread that does not own the mutex still returns QN_TRUE but leaves the
    // owner holding it.
    EXPECT_EQ(other_release, QN_TRUE) << "a non-owner's release changes nothing";
    // This drops the hold count from 2 to 1, so the next check from another thread still times
    // out.
    EXPECT_EQ(q->sys.mutex_release(q, m), QN_TRUE);
    int64_t still = 0;
    std::thread([&] { still = q->sys.mutex_acquire(q, m, 0); }).join();
    EXPECT_EQ(still, QN_TIMEOUT) << "held once more by the owner";
    // The count reaches 0 here and the mutex is free.
    EXPECT_EQ(q->sys.mutex_release(q, m), QN_TRUE);

    // An owner that ends holding it hands it on as abandoned.
    int64_t first = 0;
    // The other thread takes the free mutex and ends without releasing it.
    std::thread([&] { first = q->sys.mutex_acquire(q, m, 1); }).join();
    EXPECT_EQ(first, QN_OK);
    // QN_ABORT marks the mutex as abandoned, yet the caller now owns it. The recursive acquire on
    // the next line makes two holds, and the two releases after it undo both.
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_ABORT);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_OK) << "and the caller owns it";
    q->sys.mutex_release(q, m);
    q->sys.mutex_release(q, m);

    int dummy = 0;
    // A pointer that mutex_create did not return fails to acquire, but releasing it still gives
    // QN_TRUE.
    EXPECT_EQ(q->sys.mutex_acquire(q, &dummy, 1), QN_SYSTEM_ERROR);
    EXPECT_EQ(q->sys.mutex_release(q, &dummy), QN_TRUE);
    q->sys.mutex_destroy(q, m);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 1), QN_SYSTEM_ERROR) << "destroyed";
    q->sys.mutex_destroy(q, m);  // twice is harmless
}

TEST(Mutex, BlockingWaitGetsItWhenReleased)
{
    TestEngine e;
    p_qn q = e.get();
    void* m = q->sys.mutex_create(q);
    // The main thread holds the mutex, so the waiter's acquire with block 1 must sleep.
    ASSERT_EQ(q->sys.mutex_acquire(q, m, 1), QN_OK);
    std::atomic<int64_t> got{0};
    // Hands the waiter's thread id to the main thread, which then watches that thread's system
    // calls.
    std::promise<pid_t> waiter_id;
    std::thread waiter([&] {
        waiter_id.set_value(thread_id());
        got = q->sys.mutex_acquire(q, m, 1);
        q->sys.mutex_release(q, m);
    });
    auto id = waiter_id.get_future();
    ASSERT_EQ(id.wait_for(seconds(20)), std::future_status::ready);
    // Asleep waiting for it, unless the acquire wrongly went through.
    EXPECT_TRUE(wait_until_asleep(id.get(), {SYS_futex}, [&] { return got.load() != 0; }));
    // got is still 0, so the acquire was blocked and did not fail or pass.
    EXPECT_EQ(got.load(), 0);
    // This release wakes the waiter. The waiter releases before it ends, so the mutex is not left
    // abandoned.
    q->sys.mutex_release(q, m);
    waiter.join();
    EXPECT_EQ(got.load(), QN_OK);
    q->sys.mutex_destroy(q, m);
}

TEST(Mutex, DestroyWhileHeldAndAwaitedWakesTheWaiter)
{
    TestEngine e;
    p_qn q = e.get();
    void* m = q->sys.mutex_create(q);
    ASSERT_EQ(q->sys.mutex_acquire(q, m, 1), QN_OK);
    // It is held twice, so the waiter can be woken only by the destroy, not by a single release.
    ASSERT_EQ(q->sys.mutex_acquire(q, m, 1), QN_OK);
    std::atomic<int64_t> got{0};
    std::promise<pid_t> waiter_id;
    std::thread waiter([&] {
        waiter_id.set_value(thread_id());
        got = q->sys.mutex_acquire(q, m, 1);
    });
    auto id = waiter_id.get_future();
    ASSERT_EQ(id.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(wait_until_asleep(id.get(), {SYS_futex}, [&] { return got.load() != 0; }));
    EXPECT_EQ(got.load(), 0) << "a held mutex was acquired";
    q->sys.mutex_destroy(q, m);
    waiter.join();
    EXPECT_EQ(got.load(), QN_SYSTEM_ERROR);
}

TEST(Threads, CreateDestroyAndTheHandleIsSetBeforeTheThreadRuns)
{
    TestEngine e;
    p_qn q = e.get();
    struct job {
        void* handle = nullptr;
        // Starts out non-null. If the body ran before the creator stored the handle, it would copy
        // nullptr and the check below would fail.
        void* seen = reinterpret_cast<void*>(1);
        void* current = nullptr;
        std::atomic<pid_t> id{0};
        std::promise<void> done;
    };
    // Kept on the heap and deleted only after the thread has left the process, because the body
    // writes through j.
    auto* j = new job;
    auto body = [j, q] {
        j->id = thread_id();
        j->seen = j->handle;  // the creator stored it before we ran
        q->sys.thread_current(q, &j->current);
        j->done.set_value();
    };
    ASSERT_EQ(q->sys.thread_create(q, &j->handle, run_fn<decltype(body)>, &body), QN_OK);
    ASSERT_EQ(j->done.get_future().wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(j->seen, j->handle);
    EXPECT_EQ(j->current, j->handle) << "a thread knows its own handle";
    EXPECT_EQ(q->sys.thread_destroy(q, j->handle), QN_OK);
    // Once a handle is destroyed it is stale, so a second destroy on it, like a destroy on
    // nullptr, returns QN_INVALID.
    EXPECT_EQ(q->sys.thread_destroy(q, j->handle), QN_INVALID) << "stale handle";
    EXPECT_EQ(q->sys.thread_destroy(q, nullptr), QN_INVALID);
    // thread_destroy does not wait for the thread to end, so j may be freed only after this.
    EXPECT_TRUE(wait_until_gone(j->id.load()));
    delete j;
}

TEST(Threads, DestroyOfABusyThreadReturnsAfterHalfASecond)
{
    TestEngine e;
    p_qn q = e.get();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    // The thread stays blocked until `release` is set, so it is still running when it is
    // destroyed.
    EngineThread busy(q, [&] {
        released.wait();
        finished = true;
    });
    auto t0 = steady_clock::now();
    EXPECT_EQ(q->sys.thread_destroy(q, busy.handle()), QN_OK);
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, ms(500));
    // The destroy waits about half a second and then returns QN_OK. The extra 400 ms allows for a
    // slow scheduler.
    EXPECT_LT(took, ms(500 + 400));
    EXPECT_FALSE(finished) << "the thread goes on";
    release.set_value();
    EXPECT_TRUE(busy.join());
    EXPECT_TRUE(finished);
}

TEST(Threads, ExitEndsOnlyItsThreadAndThreadsDoNotLeak)
{
    TestEngine e;
    p_qn q = e.get();
    // Warm up first: a sanitizer's runtime may start a thread of its own.
    {
        EngineThread warm_up(q, [] {});
        ASSERT_TRUE(warm_up.join());
        q->sys.thread_destroy(q, warm_up.handle());
    }
    // The baseline is taken after the warm-up, so any helper thread started by a sanitizer is
    // already counted.
    int baseline = task_count();
    std::atomic<int> reached{0}, after_exit{0};
    auto body = [&] {
        ++reached;
        try {
            q->sys.thread_exit(q, nullptr, 3);
        } catch (...) {
            throw;  // an engine thread's catch-all must let thread exit through
        }
        ++after_exit;
    };
    std::vector<std::unique_ptr<EngineThread<decltype(body)>>> exiting;
    // 40 threads call thread_exit. reached == 40 and after_exit == 0 show that the call ends each
    // thread and never returns. The task count returning to the baseline shows that no thread is
    // left behind.
    for (int i = 0; i < 40; ++i) exiting.push_back(std::make_unique<EngineThread<decltype(body)>>(q, body));
    for (auto& t : exiting) {
        EXPECT_TRUE(t->join());
        EXPECT_EQ(q->sys.thread_destroy(q, t->handle()), QN_OK);
    }
    EXPECT_EQ(reached.load(), 40);
    EXPECT_EQ(after_exit.load(), 0);
    EXPECT_EQ(task_count(), baseline);
}

TEST(Threads, AnEngineExceptionEndsOnlyItsThreadAsAnError)
{
    TestEngine e;
    p_qn q = e.get();
    std::atomic<bool> after{false};
    EngineThread thrower(q, [&] {
        // Raising the engine exception ends only this thread, so `after` stays false. pop_errors
        // then returns the error once, with its code and text.
        q->sys.exception_str(q, -42, "thrown on a thread");
        after = true;
    });
    EXPECT_TRUE(thrower.join());
    EXPECT_EQ(q->sys.thread_destroy(q, thrower.handle()), QN_OK);
    EXPECT_FALSE(after);
    auto errors = pop_errors(q);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, -42);
    EXPECT_EQ(errors[0].text, "thrown on a thread");
}

TEST(Threads, UnsupportedCallsAndPriorities)
{
    TestEngine e;
    p_qn q = e.get();
    void* self = nullptr;
    ASSERT_EQ(q->sys.thread_current(q, &self), QN_OK);
    ASSERT_NE(self, nullptr);
    void* again = nullptr;
    q->sys.thread_current(q, &again);
    // The same thread gets the same non-null handle on each call.
    EXPECT_EQ(again, self);
    int64_t count = 42;
    EXPECT_EQ(q->sys.thread_suspend(q, nullptr, &count), QN_INVALID);
    // Suspending is unsupported: it gives QN_SYSTEM_ERROR and leaves count at 42.
    EXPECT_EQ(q->sys.thread_suspend(q, self, &count), QN_SYSTEM_ERROR);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(q->sys.thread_resume(q, self, nullptr), QN_SYSTEM_ERROR);
    EXPECT_EQ(q->sys.thread_terminate(q, self, 1), QN_SYSTEM_ERROR);
    // The unsupported terminate sets errno to ENOSYS.
    EXPECT_EQ(errno, ENOSYS);
    // A priority of 500 is out of range, while 0 and -1000 are both accepted.
    EXPECT_EQ(q->sys.thread_set_priority(q, self, 500), QN_ERR_VALUE);
    EXPECT_EQ(q->sys.thread_set_priority(q, self, 0), QN_OK);
    EXPECT_EQ(q->sys.thread_set_priority(q, self, -1000), QN_OK) << "lowering needs no right";
    EXPECT_EQ(q->sys.thread_set_priority(q, nullptr, 0), QN_INVALID);
}

TEST(Sleep, SleepAndYield)
{
    TestEngine e;
    auto t0 = steady_clock::now();
    e->sys.sleep(e.get(), 30);
    EXPECT_GE(steady_clock::now() - t0, ms(30));
    t0 = steady_clock::now();
    // The low 32 bits of 0x100000005 are 5, so this sleeps about 5 ms and ends well under the 1 s
    // bound.
    e->sys.sleep(e.get(), 0x100000000ULL + 5);  // the low 32 bits count
    EXPECT_LT(steady_clock::now() - t0, ms(1000));
    e->sys.yield(e.get());
}

TEST(ThreadsDeath, NullArguments)
{
    TestEngine e;
    void* h = nullptr;
    f_qn_thread_call nothing = [](void*) -> uint32_t { return 0; };
    // A null handle pointer or a null call aborts the process, and its message contains the text
    // of the failed check.
    EXPECT_DEATH(e->sys.thread_create(e.get(), nullptr, nothing, nullptr), "NULL != thread");
    EXPECT_DEATH(e->sys.thread_create(e.get(), &h, nullptr, nullptr), "NULL != call");
}

}  // namespace
}  // namespace qn::test
