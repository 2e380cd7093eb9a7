// Scan threads share the main thread's engine: memory, texts, errors,
// notifications, sessions, tables and COM numbers used from several threads
// at once stay sound and are counted once, and one lock order holds: no
// slot runs under a lock, and a failing assertion waits for none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qn_platform.h"
#include "test_engine.h"

namespace qn::test {
namespace {

// With kRounds: 4 threads times 60 rounds gives 240 of each counted event.
constexpr int kThreads = 4;
constexpr int kRounds = 60;

// Atomic because the notify and log procedures run on the workers' threads.
std::atomic<int64_t> g_pushes{0}, g_notes{0}, g_logged{0}, g_second{0};

// Error pushes reach the notify procedure with a result other than QN_OK, and notes with QN_OK;
// the two are counted apart.
int64_t count_notify(p_qn, uint64_t, int64_t res, p_qn_str)
{
    (res == QN_OK ? g_notes : g_pushes)++;
    return 0;
}
// Counts calls of the procedure that main_side keeps installing and removing. Its count is not
// compared; it is there so the list changes while the workers send.
int64_t count_second(p_qn, uint64_t, int64_t, p_qn_str)
{
    g_second++;
    return 0;
}
// Counts only calls with QN_OK, so each note counts and no error push does.
int64_t count_log(p_qn, uint64_t, int64_t res, p_qn_str)
{
    if (res == QN_OK) g_logged++;
    return 0;
}
// Memory-listing callback that ignores every entry. main_side calls mem.list to walk the
// allocations while the workers change them.
int64_t list_nothing(p_qn, p_qn_str, p_qn_str, int64_t, int64_t) { return 0; }

TEST(EngineThreads, ServicesSharedBetweenThreads)
{
    // Reset because the counters are globals kept from any earlier run in the process.
    g_pushes = g_notes = g_logged = g_second = 0;
    TestEngine e;
    p_qn q = e.get();
    ASSERT_EQ(q->str.init(q), QN_OK);
    ASSERT_EQ(q->local.notify_install(q, count_notify), QN_OK);
    ASSERT_EQ(lib_log_install(count_log), QN_OK);
    // Baselines taken after init and the installs, so the final comparison covers only what the
    // threads allocate.
    int64_t baseline = qn_mem_allocated_count(q);
    int64_t baseline_bytes = qn_mem_allocated_reqst(q);
    void* sessions = q->sess.collection_create(q, "shared sessions");

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            // Memory.
            void* p = q->mem.allocate(q, nullptr, QN_MEM_HEX_TEXT, 16 + round);
            // Grows to 400 plus round, with the copy flag set on odd rounds only.
            p = q->mem.reallocate(q, nullptr, QN_MEM_HEX_TEXT, p, 400 + round, round % 2);
            q->mem.deallocate(q, p);

            // Texts: a buffer keeps its text until this thread took 20 more.
            std::string mine = std::to_string(id * 100000 + round);
            p_qn_str first = q->str.sint_to_str(q, id * 100000 + round);
            // 19 more conversions, 20 in all on this thread's ring, after which first must still
            // read as mine.
            for (int i = 0; i < 19; ++i) q->str.uint_to_str(q, static_cast<uint64_t>(i));
            if (mine != first) failures++;

            // Errors and notifications.
            q->error_push_str(q, -1000 - id, 0, "threaded push", 0);
            q->local.notify_send(q, QN_NOTIFY_INFORMATION, "threaded note");

            // Sessions.
            _s_qn_typed_datum value{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_SINT), {}};
            value.value.sint = id;
            // Names cycle over five per thread. Each is closed in the same round, so the next open
            // of that name must succeed.
            std::string name = "t" + std::to_string(id) + "-" + std::to_string(round % 5);
            void* uid = q->sess.uid_open(q, sessions, &value, name.c_str());
            if (uid == nullptr) failures++;
            else q->sess.uid_close(q, sessions, uid);

            // Tables.
            void* table = q->list.table.create(q, ("table" + std::to_string(id)).c_str());
            q->list.table.destroy(q, table);

            // COM numbers.
            std::string node = "/dev/threaded" + std::to_string(id);
            // The same node, round after round, must keep getting a number of 1 or more.
            if (qn_platform_com_assign(("node:" + node).c_str(), node.c_str()) < 1) failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
    // Meanwhile the main thread changes the lists the others dispatch from.
    std::thread main_side([&] {
        // Loops until the workers are joined, so every worker round runs against a changing
        // procedure list.
        while (!done) {
            q->local.notify_install(q, count_second);
            q->mem.list(q, list_nothing);
            q->local.notify_remove(q, count_second);
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    main_side.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_pushes.load(), kThreads * kRounds) << "each push reached the notify procedure once";
    EXPECT_EQ(g_notes.load(), kThreads * kRounds);
    EXPECT_EQ(g_logged.load(), kThreads * kRounds);
    auto errors = pop_errors(q);
    // All 240 errors are still queued: none was lost between threads.
    EXPECT_EQ(errors.size(), static_cast<size_t>(kThreads * kRounds));

    q->sess.collection_destroy(q, sessions);
    lib_log_remove(count_log);
    // The rings of the ended threads went with them.
    EXPECT_EQ(qn_mem_allocated_count(q), baseline);
    EXPECT_EQ(qn_mem_allocated_reqst(q), baseline_bytes);
    q->local.notify_remove(q, count_notify);
}

TEST(EngineThreads, AThreadOutlivingTheStringServiceEndsCleanly)
{
    TestEngine e;
    p_qn q = e.get();
    ASSERT_EQ(q->str.init(q), QN_OK);
    // Two-party barrier. The first meeting means the thread's ring exists; the thread then waits
    // at the second while term runs.
    std::barrier sync(2);
    std::thread t([&] {
        q->str.sint_to_str(q, 42);  // makes this thread's ring
        sync.arrive_and_wait();
        sync.arrive_and_wait();  // the service ends meanwhile
    });
    sync.arrive_and_wait();
    int64_t before = qn_mem_allocated_count(q);
    // term runs while the other thread is alive and holds a ring.
    EXPECT_EQ(q->str.term(q), QN_OK);
    // More than 30 allocations gone, counted from just before term.
    EXPECT_LT(qn_mem_allocated_count(q), before - 30) << "both threads' rings were freed";
    sync.arrive_and_wait();
    // The thread ends after its ring was freed, and the test expects it to end without trouble.
    t.join();
}

TEST(EngineThreads, EachThreadHasItsOwnRing)
{
    TestEngine e;
    p_qn q = e.get();
    ASSERT_EQ(q->str.init(q), QN_OK);
    // Made on the main thread's ring.
    p_qn_str mine = q->str.sint_to_str(q, 1);
    std::thread([&] {
        // 40 conversions on the new thread, twice the 20 after which a ring's buffers may be
        // reused.
        for (int i = 0; i < 40; ++i) q->str.sint_to_str(q, 2);
        // A buffer of another thread's ring is not this thread's to size.
        pp_qn_str slot = &mine;
        EXPECT_EQ(q->str.buffer_size(q, slot, 10), QN_ERR_STRING);
    }).join();
    EXPECT_STREQ(mine, "1") << "another thread's texts never reuse this thread's buffers";
}

// ------------------------------------------------------------ lock order ---

using clock_type = std::chrono::steady_clock;

// Whether the calling thread holds the process lock or the engine's lock,
// answered by another thread, where a lock that the asker holds is not free.
struct held_locks {
    // True when try_lock on the process lock failed on the asking thread.
    bool process = false;
    bool engine = false;
};

// The asks run on worker_, because a thread that holds a recursive lock gets it again from
// try_lock and would always see it as free.
class lock_asker {
public:
    // worker_ is declared last, so every member that run() uses is built before the thread starts.
    explicit lock_asker(p_qn engine) : engine_(engine), worker_([this] { run(); }) {}
    ~lock_asker()
    {
        {
            // stop_ is set under m_, so the worker cannot miss it between its check and its wait.
            std::lock_guard<std::mutex> guard(m_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    held_locks ask()
    {
        std::unique_lock<std::mutex> guard(m_);
        // answered_ is cleared so that an earlier answer is not taken for this one.
        asked_ = true;
        answered_ = false;
        changed_.notify_all();
        // On timeout the failure is recorded and the previous answer is returned.
        if (!changed_.wait_for(guard, std::chrono::seconds(30), [&] { return answered_; }))
            ADD_FAILURE() << "no answer from the asking thread";
        return answer_;
    }

private:
    void run()
    {
        // m_ stays held except inside wait, so asks are served one at a time.
        std::unique_lock<std::mutex> guard(m_);
        for (;;) {
            changed_.wait(guard, [&] { return asked_ || stop_; });
            if (stop_) return;
            asked_ = false;
            held_locks held;
            // A successful try_lock is undone at once. A failure means another thread holds the
            // lock, which the probe takes to be the thread that asked.
            if (qn_process_lock().try_lock()) qn_process_lock().unlock();
            else held.process = true;
            std::recursive_mutex* lock = qn_engine_internal(engine_)->lock;
            if (lock->try_lock()) lock->unlock();
            else held.engine = true;
            answer_ = held;
            answered_ = true;
            changed_.notify_all();
        }
    }

    p_qn engine_;
    std::mutex m_;
    std::condition_variable changed_;
    bool asked_ = false, answered_ = false, stop_ = false;
    held_locks answer_;
    std::thread worker_;
};

// Slots of a probed engine that note whether a lock is held whenever they
// are called, then do what the real ones do.
struct probe {
    static inline p_qn engine = nullptr;
    static inline lock_asker* asker = nullptr;
    // Calls are recorded and asked about only while this is set; steps clear it around their
    // setup.
    static inline bool on = false;
    // Name of the running step, written into each finding.
    static inline std::string step;
    static inline std::set<std::string> called;
    // A set, so a finding repeated over many calls shows only once.
    static inline std::set<std::string> under_lock;
    static inline _s_qn_ctrl_set_1_1* real = nullptr;  // the slots as populated

    // Each call asks the other thread and waits for its answer, which is why steps keep on short
    // around loops.
    static void note(const char* slot)
    {
        if (!on) return;
        called.insert(slot);
        held_locks held = asker->ask();
        if (held.process) under_lock.insert(std::string(slot) + " under the process lock in " + step);
        if (held.engine) under_lock.insert(std::string(slot) + " under the engine lock in " + step);
    }

    static int64_t compare_str(p_qn e, p_qn_str a, p_qn_str b)
    {
        note("compare_str");
        return real->str.compare_str(e, a, b);
    }
    static p_qn_str unmanaged_str(p_qn e, p_qn_str in)
    {
        note("unmanaged_str");
        return real->str.unmanaged_str(e, in);
    }
    static double time_now(p_qn)
    {
        note("time_now");
        // Returns a fixed time instead of forwarding; only the call and the locks matter here.
        return 45000.5;
    }
    static int64_t datum_same(p_qn e, p_qn_typed_datum a, p_qn_typed_datum b)
    {
        note("datum_same");
        return real->sys.datum_same(e, a, b);
    }
    static void* allocate(p_qn e, void* module, uint64_t id, int64_t sz)
    {
        note("mem.allocate");
        return real->mem.allocate(e, module, id, sz);
    }
    static void* reallocate(p_qn e, void* module, uint64_t id, void* mem, int64_t sz, int64_t cpy)
    {
        note("mem.reallocate");
        return real->mem.reallocate(e, module, id, mem, sz, cpy);
    }
    static int64_t deallocate(p_qn e, void* mem)
    {
        note("mem.deallocate");
        return real->mem.deallocate(e, mem);
    }
    static int64_t change_owner_module(p_qn e, void* mem, void* module, uint64_t id)
    {
        note("mem.change_owner_module");
        return real->mem.change_owner_module(e, mem, module, id);
    }
    static p_qn_str string_resource(p_qn e, uint64_t code)
    {
        note("string_resource");
        return real->local.string_resource(e, code);
    }

    static void install(p_qn e)
    {
        engine = e;
        asker = new lock_asker(e);
        // Copy taken before any slot is replaced, so it holds the engine's own functions for the
        // wrappers to forward to.
        real = new _s_qn_ctrl_set_1_1(*e);
        e->str.compare_str = compare_str;
        e->str.unmanaged_str = unmanaged_str;
        e->sys.time_now = time_now;
        e->sys.datum_same = datum_same;
        e->mem.allocate = allocate;
        e->mem.reallocate = reallocate;
        e->mem.deallocate = deallocate;
        e->mem.change_owner_module = change_owner_module;
        e->local.string_resource = string_resource;
        called.clear();
        under_lock.clear();
    }
    static void remove()
    {
        // Turned off first, so no wrapper asks the asker while it is being deleted.
        on = false;
        p_qn e = engine;
        e->str.compare_str = real->str.compare_str;
        e->str.unmanaged_str = real->str.unmanaged_str;
        e->sys.time_now = real->sys.time_now;
        e->sys.datum_same = real->sys.datum_same;
        e->mem.allocate = real->mem.allocate;
        e->mem.reallocate = real->mem.reallocate;
        e->mem.deallocate = real->mem.deallocate;
        e->mem.change_owner_module = real->mem.change_owner_module;
        e->local.string_resource = real->local.string_resource;
        delete real;
        real = nullptr;
        delete asker;
        asker = nullptr;
    }
};

// Notify and log procedure that ignores everything, installed and removed inside a probed step.
int64_t quiet_notify(p_qn, uint64_t, int64_t, p_qn_str) { return 0; }
// Returns 1 for each collection enumerated.
int64_t enum_all(p_qn, void*, int64_t, p_qn_str) { return 1; }

TEST(LockOrder, NoSlotRunsWhileALockIsHeld)
{
    TestEngine e;
    p_qn q = e.get();
    ASSERT_EQ(q->str.init(q), QN_OK);
    probe::install(q);
    BoxRecorder boxes;
    _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_SINT), {}};
    d.value.sint = 7;
    void* c = nullptr;
    // Each step runs with probe on, except where it switches it; the step's name goes into every
    // finding.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"named records", [&] {
             // The array grows with the 129th.
             for (int i = 0; i < 130; ++i) {
                 // Only the last four registrations are probed, the 129th (i = 128) among them, so
                 // the cost of asking is paid four times instead of 130.
                 probe::on = i >= 126;
                 q->mem.rec_register(q, ("r" + std::to_string(i)).c_str(), 8);
             }
             // Records are numbered from 0, so r129 is number 129.
             EXPECT_EQ(q->mem.rec_find(q, "r129"), 129);
             // Registering a name that is already taken returns -1.
             EXPECT_EQ(q->mem.rec_register(q, "r5", 8), -1);
             q->mem.rec_release(q, 5);
         }},
        {"errors", [&] {
             probe::on = false;  // filling the list to its bound is not what is probed
             for (int i = 0; i < 1023; ++i) q->error_push_str(q, QN_ERROR, 0, "filler", 0);
             probe::on = true;
             // Probed pushes of a text and of a code, made with the list at its bound.
             q->error_push_str(q, QN_ERROR, 0, "copied", 0);
             q->error_push_code(q, QN_ERROR, QN_NOTIFY_ERROR_ABORT, QN_RES_LIB_LOAD);
             probe::on = false;
             pop_errors(q);
             probe::on = true;
             q->error_push_str(q, QN_ERROR, 0, "popped", 0);
             pop_errors(q);
         }},
        {"notify and log lists", [&] {
             q->local.notify_install(q, quiet_notify);
             lib_log_install(quiet_notify);
             q->local.notify_send(q, QN_NOTIFY_INFORMATION, "sent");
             lib_log_remove(quiet_notify);
             q->local.notify_remove(q, quiet_notify);
         }},
        {"collections", [&] {
             // c is kept for the uids step.
             c = q->sess.collection_create(q, "probed");
             EXPECT_EQ(q->sess.collection_find(q, "probed"), c);
             q->sess.collection_enum(q, enum_all);
         }},
        {"uids", [&] {
             // The uid places grow with the 129th.
             for (int i = 0; i < 130; ++i) {
                 // Only the last four opens are probed, the 129th among them.
                 probe::on = i >= 126;
                 q->sess.uid_open(q, c, &d, ("u" + std::to_string(i)).c_str());
             }
             void* uid = q->sess.uid_uid_from_name(q, c, "u129");
             ASSERT_NE(uid, nullptr);
             EXPECT_EQ(q->sess.uid_open(q, c, &d, "u129"), nullptr);  // open already
             q->sess.uid_close(q, c, uid);
             // Reopening a closed name hands back the same uid.
             EXPECT_EQ(q->sess.uid_open(q, c, &d, "u129"), uid);
             EXPECT_NE(q->sess.uid_uid_from_datum(q, c, &d), nullptr);
             EXPECT_EQ(q->sess.uid_is_name_open(q, c, "u1"), 1);
             EXPECT_EQ(q->sess.uid_is_datum_open(q, c, &d), 1);
             EXPECT_NE(q->sess.uid_name_from_datum(q, c, &d), nullptr);
             probe::on = false;
             pop_errors(q);
             probe::on = true;
             q->sess.collection_destroy(q, c);
         }},
        {"text rings", [&] {
             // A ring made by a thread that has ended, which term then frees.
             std::thread([&] { q->str.sint_to_str(q, 42); }).join();
             q->str.term(q);
             q->str.init(q);
         }},
    };
    probe::on = true;
    for (const auto& [step, run] : steps) {
        probe::step = step;
        run();
    }
    probe::on = false;
    // No slot was ever called with either lock held.
    EXPECT_EQ(probe::under_lock, std::set<std::string>{});
    // Each of these must have been called, or the test proves nothing for that slot. called holds
    // each name at most once, so the count is 1.
    for (const char* slot : {"compare_str", "unmanaged_str", "time_now", "datum_same", "mem.allocate",
                             "mem.deallocate", "mem.change_owner_module", "string_resource"})
        EXPECT_EQ(probe::called.count(slot), 1u) << slot << " was never called: the steps do not reach it";
    // Releases every record that the first step made.
    for (int i = 0; i < 130; ++i) q->mem.rec_release(q, i);
    // Puts the real slots back before TestEngine ends.
    probe::remove();
}

// Waits, within a bound, until another thread holds the process lock or
// done says it no longer needs it. False when the bound ran out.
bool until_process_lock_taken(const std::atomic<bool>& done)
{
    // Ten-second bound.
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (clock_type::now() < deadline) {
        // A failed try_lock means another thread holds the process lock.
        if (!qn_process_lock().try_lock()) return true;
        qn_process_lock().unlock();
        // The other thread may already have taken and released the lock; done ends the wait in
        // that case.
        if (done.load()) return true;
        std::this_thread::yield();
    }
    return false;
}

// A replaced compare_str that calls back into a process-lock service while
// another thread takes the locks in their order: the process lock, then the
// engine's. Were the engine's lock held around the slot, each thread would
// wait for the other for ever.
struct calling_back {
    static inline p_qn engine = nullptr;
    static inline void* collection = nullptr;
    // Made on the first call; later compare_str calls go straight to the stub.
    static inline std::thread* other = nullptr;
    static inline std::atomic<bool> other_done{false};

    static int64_t compare_str(p_qn e, p_qn_str a, p_qn_str b)
    {
        if (other == nullptr) {
            other = new std::thread([] {
                // Takes the process lock and then the engine's.
                engine->error_pop(engine, nullptr, nullptr, nullptr);
                other_done = true;
            });
            // std::_Exit(3) ends the child at once, which fails the expected exit code 0.
            if (!until_process_lock_taken(other_done)) std::_Exit(3);
            // A process-lock service called from inside the slot while the other thread holds the
            // process lock.
            e->sess.collection_created(e, collection);
        }
        return stub_compare_str(e, a, b);
    }
};

TEST(LockOrder, ASlotCallingBackWhileAnotherThreadTakesBothLocksEnds)
{
    // In a process of its own, where a deadlock ends by the alarm.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the child by re-executing the test binary, which gtest needs when
    // a child starts threads. alarm(30) ends a deadlocked child by signal, not code 0. rec_find of
    // an unknown name is expected to reach compare_str, and code 4 means the other thread never
    // finished.
    EXPECT_EXIT(
        {
            alarm(30);
            TestEngine e;
            p_qn q = e.get();
            q->mem.rec_register(q, "a", 0);
            calling_back::engine = q;
            calling_back::collection = q->sess.collection_create(q, "called back");
            q->str.compare_str = calling_back::compare_str;
            q->mem.rec_find(q, "b");
            calling_back::other->join();
            std::_Exit(calling_back::other_done ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Prints each message that comes with QN_OK to stderr, where the death test's pattern looks for
// it.
int64_t say_heard(p_qn, uint64_t, int64_t res, p_qn_str msg)
{
    if (res == QN_OK) std::fprintf(stderr, "log procedure heard: %s\n", msg ? msg : "(null)");
    return 0;
}

TEST(LockOrderDeath, AnAssertionUnderTheEngineLockWaitsForNoLock)
{
    // Another thread holds the process lock and waits for the engine's lock,
    // which the failing thread holds: the report goes out and the process
    // ends without waiting, and the log procedures still hear of it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child holds the engine lock through held. The detached helper takes the process lock,
    // then blocks on the engine's; code 3 means it never took the lock or got through. QN_FATAL
    // must then report and abort with SIGABRT, and stderr must show the assertion text followed by
    // the log procedure's line.
    EXPECT_EXIT(
        {
            alarm(30);
            lib_log_install(say_heard);
            TestEngine e;
            p_qn q = e.get();
            std::atomic<bool> done{false};
            qn_engine_guard held(q);
            std::thread([q, &done] {
                q->error_pop(q, nullptr, nullptr, nullptr);
                done = true;
            }).detach();
            if (!until_process_lock_taken(done) || done) std::_Exit(3);
            QN_FATAL("failed under the engine lock");
        },
        ::testing::KilledBySignal(SIGABRT),
        "QN assertion failed: failed under the engine lock.*log procedure heard: QN assertion failed: failed under "
        "the engine lock");
}

// Tick callback that does nothing.
void no_tick(p_qn, p_qn_datum, int64_t, void*) {}

TEST(LockOrder, TimersMadeAndEndedOnSeveralThreadsTakeEachSlotOnce)
{
    TestEngine e;
    p_qn q = e.get();
    // The slots as an initiated engine has them.
    s_qn_engine_internal* in = qn_engine_internal(q);
    // Every slot is set up by hand the way an initiated engine has it. The last check expects each
    // slot's timer_id back at 0.
    for (int i = 0; i < QN_TIMER_SLOTS; ++i) in->timers[i] = s_qn_timer{&in->timers[i], i, q, 0, {}, 0, nullptr};
    BoxRecorder boxes;  // the refused one's push asks for attention
    constexpr int kWorkers = 4;
    // Used twice. All workers start creating together, and none destroys a timer before all have
    // finished creating, so no freed slot is handed out again.
    std::barrier start(kWorkers);
    std::mutex made_lock;
    std::vector<void*> made;
    std::atomic<int> refused{0}, destroyed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            start.arrive_and_wait();
            std::vector<void*> mine;
            // Four each, sixteen requests in all for QN_TIMER_SLOTS slots.
            for (int i = 0; i < 4; ++i) {
                void* timer = q->sys.timer_create(q, 60000, no_tick, t_qn_datum{});
                if (timer == nullptr) refused++;
                else mine.push_back(timer);
            }
            {
                std::lock_guard<std::mutex> guard(made_lock);
                made.insert(made.end(), mine.begin(), mine.end());
            }
            start.arrive_and_wait();
            for (void* timer : mine)
                if (q->sys.timer_destroy(q, timer) == QN_OK) destroyed++;
        });
    for (std::thread& t : workers) t.join();
    // Exactly as many timers were made as there are slots, all of them different.
    EXPECT_EQ(made.size(), static_cast<size_t>(QN_TIMER_SLOTS));
    EXPECT_EQ(std::set<void*>(made.begin(), made.end()).size(), made.size()) << "a slot was handed out twice";
    // The rest were refused: 16 minus QN_TIMER_SLOTS.
    EXPECT_EQ(refused.load(), kWorkers * 4 - QN_TIMER_SLOTS);
    EXPECT_EQ(destroyed.load(), QN_TIMER_SLOTS);
    for (const s_qn_timer& t : in->timers) EXPECT_EQ(t.timer_id, 0u);
    // Clears the errors that the refused creations pushed.
    pop_errors(q);
}

TEST(LockOrder, EnumeratedNamesStayValidWhileAnotherThreadDestroysCollections)
{
    TestEngine e;
    p_qn q = e.get();
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    // Creates and destroys a collection of the same name again and again while the main thread
    // enumerates.
    std::thread churn([&] {
        while (!stop) {
            q->sess.collection_destroy(q, q->sess.collection_create(q, "churning collection"));
            churned++;
        }
    });
    // Static, so the captureless lambda below can reach it. The enum procedure must be a lambda
    // without captures to convert to a function pointer.
    static std::atomic<int> wrong;
    wrong = 0;
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    // At least 2000 rounds and 2000 churned collections, within 20 seconds.
    for (int round = 0; (round < 2000 || churned < 2000) && clock_type::now() < deadline; ++round)
        q->sess.collection_enum(q, [](p_qn, void*, int64_t, p_qn_str name) -> int64_t {
            // That collection is the only one made here, so any other text seen means a name that
            // was not valid when it was read.
            if (std::strcmp(name, "churning collection") != 0) wrong++;
            return 1;
        });
    stop = true;
    churn.join();
    // Without enough churn, the absence of wrong names would show nothing.
    EXPECT_GE(churned.load(), 2000) << "too few collections came and went to show anything";
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qn::test
