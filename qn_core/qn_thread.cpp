// Threads, mutexes, sleep and yield. Handles are records of ours, checked
// against the live ones before use, so a stale handle is refused instead of
// reaching the system.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qn_internal.h"

namespace qn {
namespace {

// ------------------------------------------------------------- threads ---

struct thread_rec {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    pid_t kernel_id = 0;
    f_qn_thread_call call = nullptr;
    void* params = nullptr;
};

// Handles are numbers never given out twice, so a stale handle cannot alias
// a record made later at the same address.
template <typename T>
struct handle_registry {
    std::mutex lock;
    std::unordered_map<void*, std::shared_ptr<T>> live;
    uintptr_t next = 0x7100;

    std::shared_ptr<T> find(void* handle)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = live.find(handle);
        return it == live.end() ? nullptr : it->second;
    }
    void* add(const std::shared_ptr<T>& rec)
    {
        std::lock_guard<std::mutex> guard(lock);
        void* handle = reinterpret_cast<void*>(next++);
        live[handle] = rec;
        return handle;
    }
    std::shared_ptr<T> remove(void* handle)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = live.find(handle);
        if (it == live.end()) return nullptr;
        auto rec = it->second;
        live.erase(it);
        return rec;
    }
};

handle_registry<thread_rec>& threads()
{
    static auto* r = new handle_registry<thread_rec>;  // outlives thread-exit hooks
    return *r;
}

// The calling thread's own record, for threads of ours and any other.
struct current_thread {
    std::shared_ptr<thread_rec> rec;
    void* handle = nullptr;
    bool registered = false;
    ~current_thread()
    {
        if (!rec) return;
        {
            std::lock_guard<std::mutex> guard(rec->lock);
            rec->finished = true;
        }
        rec->changed.notify_all();
        if (registered) threads().remove(handle);
    }
};

thread_local current_thread t_current;

std::shared_ptr<thread_rec> current_rec()
{
    if (!t_current.rec) {
        t_current.rec = std::make_shared<thread_rec>();
        t_current.rec->kernel_id = gettid();
        t_current.handle = threads().add(t_current.rec);
        t_current.registered = true;
    }
    return t_current.rec;
}

struct start_args {
    std::shared_ptr<thread_rec> rec;
    void* handle;
};

void* trampoline(void* arg)
{
    auto* args = static_cast<start_args*>(arg);
    std::shared_ptr<thread_rec> rec = std::move(args->rec);
    t_current.handle = args->handle;
    delete args;
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        rec->kernel_id = gettid();
    }
    t_current.rec = rec;  // marks the end, also through pthread_exit
    // An engine exception ends only this thread, as an error of its engine.
    // No catch-all: thread exit must unwind through, and anything else left
    // uncaught ends the process.
    try {
        rec->call(rec->params);
    } catch (const engine_exception& x) {
        p_qn engine = x.engine();
        if (engine != nullptr && engine->error_push_str != nullptr)
            engine->error_push_str(engine, x.code(), 0, x.what(), 0);
    }
    return nullptr;
}

int64_t thread_create(p_qn, ph_qn_thread thread, f_qn_thread_call call, void* parameters)
{
    QN_ASSERT(thread != nullptr, "NULL != thread");
    QN_ASSERT(call != nullptr, "NULL != call");
    auto rec = std::make_shared<thread_rec>();
    rec->call = call;
    rec->params = parameters;
    // The handle is in the caller's variable before the thread can run: a
    // quick thread may free the block that holds the variable.
    void* handle = threads().add(rec);
    *thread = handle;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* args = new start_args{rec, handle};
    pthread_t id;
    int err = pthread_create(&id, &attr, trampoline, args);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete args;
        threads().remove(handle);
        *thread = nullptr;
        errno = err;
        return QN_SYSTEM_ERROR;
    }
    return QN_OK;
}

int64_t thread_destroy(p_qn, void* thread)
{
    std::shared_ptr<thread_rec> rec = threads().remove(thread);
    if (!rec) return QN_INVALID;
    std::unique_lock<std::mutex> guard(rec->lock);
    rec->changed.wait_for(guard, std::chrono::milliseconds(500), [&] { return rec->finished; });
    return QN_OK;
}

// No safe form exists for these on POSIX threads, and nothing calls them.
int64_t unsupported_thread_call(void* thread)
{
    if (!threads().find(thread)) return QN_INVALID;
    errno = ENOSYS;
    return QN_SYSTEM_ERROR;
}

int64_t thread_suspend(p_qn, void* thread, p_qn_sint) { return unsupported_thread_call(thread); }
int64_t thread_resume(p_qn, void* thread, p_qn_sint) { return unsupported_thread_call(thread); }
int64_t thread_terminate(p_qn, void* thread, uint32_t) { return unsupported_thread_call(thread); }

int64_t thread_exit(p_qn, void*, uint32_t code)
{
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

int64_t thread_current(p_qn, ph_qn_thread thread)
{
    QN_ASSERT(thread != nullptr, "NULL != thread");
    *thread = nullptr;
    current_rec();
    *thread = t_current.handle;
    return QN_OK;
}

int64_t thread_set_priority(p_qn, void* thread, int64_t priority)
{
    int nice_value = 0;
    switch (priority) {
    case 0: nice_value = 0; break;
    case 1000: nice_value = -5; break;
    case 2000: nice_value = -10; break;
    case 100000: nice_value = -20; break;
    case -1000: nice_value = 5; break;
    case -2000: nice_value = 10; break;
    case -100000: nice_value = 19; break;
    default: return QN_ERR_VALUE;
    }
    std::shared_ptr<thread_rec> rec = threads().find(thread);
    if (!rec) return QN_INVALID;
    pid_t tid;
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        tid = rec->kernel_id;
    }
    if (tid == 0 || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) != 0) return QN_SYSTEM_ERROR;
    return QN_OK;
}

// ------------------------------------------------------------- mutexes ---

// A recursive mutex that knows its owner, so that an owner that ended while
// holding it hands it on as abandoned, and a destroy wakes its waiters.
struct mutex_rec {
    std::mutex lock;
    std::condition_variable freed;
    thread_rec* owner = nullptr;
    int64_t depth = 0;
    bool abandoned = false;
    bool destroyed = false;
};

handle_registry<mutex_rec>& mutexes()
{
    static auto* r = new handle_registry<mutex_rec>;
    return *r;
}

// Mutexes the calling thread holds; released as abandoned when it ends.
struct held_mutexes {
    std::vector<std::shared_ptr<mutex_rec>> held;
    thread_rec* self = nullptr;
    ~held_mutexes()
    {
        for (auto& m : held) {
            std::lock_guard<std::mutex> guard(m->lock);
            if (m->owner != self) continue;
            m->owner = nullptr;
            m->depth = 0;
            m->abandoned = true;
            m->freed.notify_all();
        }
    }
};

thread_local held_mutexes t_held;

thread_rec* self_rec()
{
    thread_rec* self = current_rec().get();
    t_held.self = self;
    return self;
}

void forget_held(const std::shared_ptr<mutex_rec>& m)
{
    for (auto it = t_held.held.begin(); it != t_held.held.end(); ++it)
        if (*it == m) {
            t_held.held.erase(it);
            return;
        }
}

void* mutex_create(p_qn)
{
    return mutexes().add(std::make_shared<mutex_rec>());
}

int64_t mutex_acquire(p_qn, void* mutex, int64_t block)
{
    std::shared_ptr<mutex_rec> m = mutexes().find(mutex);
    if (!m) return QN_SYSTEM_ERROR;
    thread_rec* self = self_rec();
    std::unique_lock<std::mutex> guard(m->lock);
    if (m->destroyed) return QN_SYSTEM_ERROR;
    if (m->owner == self) {
        ++m->depth;
        return QN_OK;
    }
    if (m->owner != nullptr) {
        if (block != 1) return QN_TIMEOUT;
        m->freed.wait(guard, [&] { return m->owner == nullptr || m->destroyed; });
        if (m->destroyed) return QN_SYSTEM_ERROR;
    }
    m->owner = self;
    m->depth = 1;
    t_held.held.push_back(m);
    if (m->abandoned) {
        m->abandoned = false;
        return QN_ABORT;
    }
    return QN_OK;
}

int64_t mutex_release(p_qn, void* mutex)
{
    std::shared_ptr<mutex_rec> m = mutexes().find(mutex);
    if (!m) return QN_TRUE;
    thread_rec* self = self_rec();
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->owner != self) return QN_TRUE;
    if (--m->depth == 0) {
        m->owner = nullptr;
        forget_held(m);
        m->freed.notify_one();
    }
    return QN_TRUE;
}

void mutex_destroy(p_qn, void* mutex)
{
    std::shared_ptr<mutex_rec> m = mutexes().remove(mutex);
    if (!m) return;
    thread_rec* self = self_rec();
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->owner == self) {
        m->owner = nullptr;
        m->depth = 0;
        forget_held(m);
    }
    // Waiters wake empty-handed; the record lives on while anyone holds it.
    m->destroyed = true;
    m->freed.notify_all();
}

// --------------------------------------------------------- sleep, yield ---

void sys_sleep(p_qn, uint64_t msec)
{
    auto ms = static_cast<uint32_t>(msec);
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void sys_yield(p_qn) { sched_yield(); }

}  // namespace

void qn_populate_threads(p_qn engine)
{
    auto& s = engine->sys;
    s.sleep = sys_sleep;
    s.yield = sys_yield;
    s.mutex_create = mutex_create;
    s.mutex_destroy = mutex_destroy;
    s.mutex_acquire = mutex_acquire;
    s.mutex_release = mutex_release;
    s.thread_create = thread_create;
    s.thread_current = thread_current;
    s.thread_exit = thread_exit;
    s.thread_suspend = thread_suspend;
    s.thread_resume = thread_resume;
    s.thread_terminate = thread_terminate;
    s.thread_destroy = thread_destroy;
    s.thread_set_priority = thread_set_priority;
}

}  // namespace qn
