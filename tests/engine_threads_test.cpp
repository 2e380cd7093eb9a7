// Scan threads share the main thread's engine: memory, texts, errors,
// notifications, sessions, tables and COM numbers used from several threads
// at once stay sound and are counted once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "qn_platform.h"
#include "test_engine.h"

namespace qn::test {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 60;

std::atomic<int64_t> g_pushes{0}, g_notes{0}, g_logged{0}, g_second{0};

int64_t count_notify(p_qn, uint64_t, int64_t res, p_qn_str)
{
    (res == QN_OK ? g_notes : g_pushes)++;
    return 0;
}
int64_t count_second(p_qn, uint64_t, int64_t, p_qn_str)
{
    g_second++;
    return 0;
}
int64_t count_log(p_qn, uint64_t, int64_t res, p_qn_str)
{
    if (res == QN_OK) g_logged++;
    return 0;
}
int64_t list_nothing(p_qn, p_qn_str, p_qn_str, int64_t, int64_t) { return 0; }

TEST(EngineThreads, ServicesSharedBetweenThreads)
{
    g_pushes = g_notes = g_logged = g_second = 0;
    TestEngine e;
    p_qn q = e.get();
    ASSERT_EQ(q->str.init(q), QN_OK);
    ASSERT_EQ(q->local.notify_install(q, count_notify), QN_OK);
    ASSERT_EQ(lib_log_install(count_log), QN_OK);
    int64_t baseline = qn_mem_allocated_count(q);
    int64_t baseline_bytes = qn_mem_allocated_reqst(q);
    void* sessions = q->sess.collection_create(q, "shared sessions");

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            // Memory.
            void* p = q->mem.allocate(q, nullptr, QN_MEM_HEX_TEXT, 16 + round);
            p = q->mem.reallocate(q, nullptr, QN_MEM_HEX_TEXT, p, 400 + round, round % 2);
            q->mem.deallocate(q, p);

            // Texts: a buffer keeps its text until this thread took 20 more.
            std::string mine = std::to_string(id * 100000 + round);
            p_qn_str first = q->str.sint_to_str(q, id * 100000 + round);
            for (int i = 0; i < 19; ++i) q->str.uint_to_str(q, static_cast<uint64_t>(i));
            if (mine != first) failures++;

            // Errors and notifications.
            q->error_push_str(q, -1000 - id, 0, "threaded push", 0);
            q->local.notify_send(q, QN_NOTIFY_INFORMATION, "threaded note");

            // Sessions.
            _s_qn_typed_datum value{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_SINT), {}};
            value.value.sint = id;
            std::string name = "t" + std::to_string(id) + "-" + std::to_string(round % 5);
            void* uid = q->sess.uid_open(q, sessions, &value, name.c_str());
            if (uid == nullptr) failures++;
            else q->sess.uid_close(q, sessions, uid);

            // Tables.
            void* table = q->list.table.create(q, ("table" + std::to_string(id)).c_str());
            q->list.table.destroy(q, table);

            // COM numbers.
            std::string node = "/dev/threaded" + std::to_string(id);
            if (qn_platform_com_assign(("node:" + node).c_str(), node.c_str()) < 1) failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
    // Meanwhile the main thread changes the lists the others dispatch from.
    std::thread main_side([&] {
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
    std::barrier sync(2);
    std::thread t([&] {
        q->str.sint_to_str(q, 42);  // makes this thread's ring
        sync.arrive_and_wait();
        sync.arrive_and_wait();  // the service ends meanwhile
    });
    sync.arrive_and_wait();
    int64_t before = qn_mem_allocated_count(q);
    EXPECT_EQ(q->str.term(q), QN_OK);
    EXPECT_LT(qn_mem_allocated_count(q), before - 30) << "both threads' rings were freed";
    sync.arrive_and_wait();
    t.join();
}

TEST(EngineThreads, EachThreadHasItsOwnRing)
{
    TestEngine e;
    p_qn q = e.get();
    ASSERT_EQ(q->str.init(q), QN_OK);
    p_qn_str mine = q->str.sint_to_str(q, 1);
    std::thread([&] {
        for (int i = 0; i < 40; ++i) q->str.sint_to_str(q, 2);
        // A buffer of another thread's ring is not this thread's to size.
        pp_qn_str slot = &mine;
        EXPECT_EQ(q->str.buffer_size(q, slot, 10), QN_ERR_STRING);
    }).join();
    EXPECT_STREQ(mine, "1") << "another thread's texts never reuse this thread's buffers";
}

}  // namespace
}  // namespace qn::test
