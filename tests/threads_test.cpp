// Threads and mutexes through the engine's slots.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_engine.h"

namespace qn::test {
namespace {

using namespace std::chrono;
using ms = milliseconds;

int task_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* ent = readdir(d))
        if (ent->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

template <typename F>
uint32_t run_fn(void* p)
{
    (*static_cast<F*>(p))();
    return 0;
}

// Starts `f` on an engine thread; returns its handle.
template <typename F>
void* start(p_qn e, F& f)
{
    void* handle = nullptr;
    EXPECT_EQ(e->sys.thread_create(e, &handle, run_fn<F>, &f), QN_OK);
    return handle;
}

TEST(Mutex, AcquireTable)
{
    TestEngine e;
    p_qn q = e.get();
    void* m = q->sys.mutex_create(q);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_OK);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_OK) << "recursive";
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
    EXPECT_EQ(other_release, QN_TRUE) << "a non-owner's release changes nothing";
    EXPECT_EQ(q->sys.mutex_release(q, m), QN_TRUE);
    int64_t still = 0;
    std::thread([&] { still = q->sys.mutex_acquire(q, m, 0); }).join();
    EXPECT_EQ(still, QN_TIMEOUT) << "held once more by the owner";
    EXPECT_EQ(q->sys.mutex_release(q, m), QN_TRUE);

    // An owner that ends holding it hands it on as abandoned.
    int64_t first = 0;
    std::thread([&] { first = q->sys.mutex_acquire(q, m, 1); }).join();
    EXPECT_EQ(first, QN_OK);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_ABORT);
    EXPECT_EQ(q->sys.mutex_acquire(q, m, 0), QN_OK) << "and the caller owns it";
    q->sys.mutex_release(q, m);
    q->sys.mutex_release(q, m);

    int dummy = 0;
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
    ASSERT_EQ(q->sys.mutex_acquire(q, m, 1), QN_OK);
    std::atomic<int64_t> got{0};
    std::thread waiter([&] { got = q->sys.mutex_acquire(q, m, 1); q->sys.mutex_release(q, m); });
    std::this_thread::sleep_for(ms(50));
    EXPECT_EQ(got.load(), 0);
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
    ASSERT_EQ(q->sys.mutex_acquire(q, m, 1), QN_OK);
    std::atomic<int64_t> got{0};
    std::thread waiter([&] { got = q->sys.mutex_acquire(q, m, 1); });
    std::this_thread::sleep_for(ms(50));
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
        void* seen = reinterpret_cast<void*>(1);
        void* current = nullptr;
        std::atomic<bool> done{false};
    };
    auto* j = new job;
    auto body = [j, q] {
        j->seen = j->handle;  // the creator stored it before we ran
        q->sys.thread_current(q, &j->current);
        j->done = true;
    };
    ASSERT_EQ(q->sys.thread_create(q, &j->handle, run_fn<decltype(body)>, &body), QN_OK);
    while (!j->done) std::this_thread::yield();
    EXPECT_EQ(j->seen, j->handle);
    EXPECT_EQ(j->current, j->handle) << "a thread knows its own handle";
    EXPECT_EQ(q->sys.thread_destroy(q, j->handle), QN_OK);
    EXPECT_EQ(q->sys.thread_destroy(q, j->handle), QN_INVALID) << "stale handle";
    EXPECT_EQ(q->sys.thread_destroy(q, nullptr), QN_INVALID);
    delete j;
}

TEST(Threads, DestroyOfABusyThreadReturnsAfterHalfASecond)
{
    TestEngine e;
    p_qn q = e.get();
    std::atomic<bool> release{false}, finished{false};
    auto body = [&] {
        while (!release) std::this_thread::sleep_for(ms(5));
        finished = true;
    };
    void* t = start(q, body);
    auto t0 = steady_clock::now();
    EXPECT_EQ(q->sys.thread_destroy(q, t), QN_OK);
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, ms(500));
    EXPECT_LT(took, ms(500 + 400));
    EXPECT_FALSE(finished) << "the thread goes on";
    release = true;
    while (!finished) std::this_thread::sleep_for(ms(1));
}

TEST(Threads, ExitEndsOnlyItsThreadAndThreadsDoNotLeak)
{
    TestEngine e;
    p_qn q = e.get();
    // Warm up first: a sanitizer's runtime may start a thread of its own.
    std::atomic<bool> warm{false};
    auto warm_up = [&] { warm = true; };
    start(q, warm_up);
    while (!warm) std::this_thread::sleep_for(ms(1));
    std::this_thread::sleep_for(ms(50));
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
    for (int i = 0; i < 40; ++i) start(q, body);
    auto deadline = steady_clock::now() + seconds(5);
    while ((reached < 40 || task_count() > baseline) && steady_clock::now() < deadline)
        std::this_thread::sleep_for(ms(5));
    EXPECT_EQ(reached.load(), 40);
    EXPECT_EQ(after_exit.load(), 0);
    EXPECT_EQ(task_count(), baseline);
}

TEST(Threads, AnEngineExceptionEndsOnlyItsThreadAsAnError)
{
    TestEngine e;
    p_qn q = e.get();
    std::atomic<bool> after{false};
    auto body = [&] {
        q->sys.exception_str(q, -42, "thrown on a thread");
        after = true;
    };
    void* t = start(q, body);
    EXPECT_EQ(q->sys.thread_destroy(q, t), QN_OK);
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
    EXPECT_EQ(again, self);
    int64_t count = 42;
    EXPECT_EQ(q->sys.thread_suspend(q, nullptr, &count), QN_INVALID);
    EXPECT_EQ(q->sys.thread_suspend(q, self, &count), QN_SYSTEM_ERROR);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(q->sys.thread_resume(q, self, nullptr), QN_SYSTEM_ERROR);
    EXPECT_EQ(q->sys.thread_terminate(q, self, 1), QN_SYSTEM_ERROR);
    EXPECT_EQ(errno, ENOSYS);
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
    e->sys.sleep(e.get(), 0x100000000ULL + 5);  // the low 32 bits count
    EXPECT_LT(steady_clock::now() - t0, ms(1000));
    e->sys.yield(e.get());
}

TEST(ThreadsDeath, NullArguments)
{
    TestEngine e;
    void* h = nullptr;
    f_qn_thread_call nothing = [](void*) -> uint32_t { return 0; };
    EXPECT_DEATH(e->sys.thread_create(e.get(), nullptr, nothing, nullptr), "NULL != thread");
    EXPECT_DEATH(e->sys.thread_create(e.get(), &h, nullptr, nullptr), "NULL != call");
}

}  // namespace
}  // namespace qn::test
