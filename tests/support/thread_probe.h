// Whether another thread of this process has gone to sleep in the kernel, so
// that a test waits until "it is blocked now" instead of sleeping and hoping
// it has got that far.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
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

}  // namespace qn::test
