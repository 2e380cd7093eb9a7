// Whether another thread of this process has gone to sleep in the kernel, so
// that a test waits until "it is blocked now" instead of sleeping and hoping
// it has got that far.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qn::test {

// The calling thread's kernel id, to hand to the probe.
inline pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call that thread `tid` of this process sleeps in; -1 while it
// runs (or has ended).
inline long sleeping_in(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return -1;
    char state = line[paren + 2];
    if (state != 'S' && state != 'D') return -1;
    std::ifstream call(task + "/syscall");
    long number = -1;
    if (!(call >> number)) return -1;  // "running"
    return number;
}

// The word thread `tid` of this process sleeps on in a futex wait; 0 when
// it is not in one.
inline uintptr_t futex_word_of(pid_t tid)
{
    if (sleeping_in(tid) != SYS_futex) return 0;
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string word;
    if (!(call >> number >> word) || number != SYS_futex) return 0;
    return static_cast<uintptr_t>(std::strtoull(word.c_str(), nullptr, 16));
}

// Whether thread `sleeper` sleeps on a mutex that thread `holder` owns: a
// pthread mutex keeps its owner's kernel id two words after its futex word
// (`__owner` after `__lock` and `__count`, part of the C library's ABI).
inline bool waits_for_lock_of(pid_t sleeper, pid_t holder)
{
    uintptr_t word = futex_word_of(sleeper);
    if (word == 0) return false;
    int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int owner = 0;
    bool read = ::pread(fd, &owner, sizeof owner, static_cast<off_t>(word + 2 * sizeof(int))) == sizeof owner;
    ::close(fd);
    return read && owner == holder;
}

// Waits until thread `sleeper` sleeps on a lock that thread `holder` holds,
// or until `done` holds; false at the deadline.
inline bool wait_until_waiting_for(pid_t sleeper, pid_t holder, const std::function<bool()>& done,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done && done()) return true;
        if (waits_for_lock_of(sleeper, holder)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Waits until thread `tid` sleeps in one of `calls` (SYS_futex: a lock or a
// condition variable; SYS_poll, SYS_ppoll: waiting for a descriptor), or
// until `done` holds; false at the deadline.
inline bool wait_until_asleep(pid_t tid, std::initializer_list<long> calls, const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done && done()) return true;
        long in = sleeping_in(tid);
        for (long c : calls)
            if (in == c) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A thread held inside a callback while another thread makes a call that
// must wait for it (a stop, a removal). The callback calls hold(); the test
// waits for held(), makes the call with call_until_it_waits(), then
// release_and_join().
class HeldCallback {
public:
    HeldCallback() = default;
    HeldCallback(const HeldCallback&) = delete;
    HeldCallback& operator=(const HeldCallback&) = delete;
    ~HeldCallback() { release_and_join(); }

    // On the callback's thread: tells the test, then waits to be let go.
    void hold()
    {
        std::unique_lock<std::mutex> guard(lock_);
        holder_ = thread_id();
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
    }
    bool held(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return entered_; });
    }
    // Runs `call`, then `then`, on a thread of its own. True once that
    // thread sleeps on a lock the held thread holds, or once the call has
    // returned (wrongly: what the test records in `then` tells); false at
    // the deadline.
    bool call_until_it_waits(std::function<void()> call, std::function<void()> then)
    {
        auto id = std::make_shared<std::promise<pid_t>>();
        std::future<pid_t> started = id->get_future();
        caller_ = std::thread([id, call = std::move(call), then = std::move(then), this] {
            id->set_value(thread_id());
            call();
            returned_ = true;
            then();
        });
        if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
        return wait_until_waiting_for(started.get(), holder(), [&] { return returned_.load(); });
    }
    bool call_returned() const { return returned_; }
    // Lets the callback go on, and waits for the call's thread to end.
    void release_and_join()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
        if (caller_.joinable()) caller_.join();
    }

private:
    pid_t holder()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return holder_;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    pid_t holder_ = 0;
    std::atomic<bool> returned_{false};
    std::thread caller_;
};

}  // namespace qn::test
