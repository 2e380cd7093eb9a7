// Draining a port's input: stale bytes go, nothing pending costs no wait, a
// trickle is followed until the line is quiet and a flood ends at the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pty_device.h"
#include "qn_platform.h"
#include "test_engine.h"
#include "thread_probe.h"

namespace qn::test {
namespace {

using namespace std::chrono;
using ms = milliseconds;

class Drain : public ::testing::Test {
protected:
    Drain() { EXPECT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK); }
    ~Drain() override
    {
        if (port) e->sys.comm_close(e.get(), &port);
    }
    // What the host reads next, after the drain.
    std::string next_bytes(int64_t n)
    {
        std::string got(static_cast<size_t>(n), '\0');
        EXPECT_EQ(e->sys.comm_read(e.get(), port, got.data(), n), QN_OK);
        return got;
    }
    TestEngine e;
    PtyDevice dev;
    void* port = nullptr;
};

TEST_F(Drain, NoPortMeansMinusOne)
{
    EXPECT_EQ(qn_platform_comm_drain(nullptr, 20, 500), -1);
    void* stale = port;
    ASSERT_EQ(e->sys.comm_close(e.get(), &port), QN_OK);
    EXPECT_EQ(qn_platform_comm_drain(stale, 20, 500), -1);
}

TEST_F(Drain, NothingPendingReturnsAtOnce)
{
    // A drain that waited for quiet would take half a minute here.
    auto t0 = steady_clock::now();
    EXPECT_EQ(qn_platform_comm_drain(port, 30000, 60000), 0);
    EXPECT_LT(steady_clock::now() - t0, seconds(10)) << "waited for quiet with nothing pending";
    dev.send("AB");
    EXPECT_EQ(next_bytes(2), "AB");
}

TEST_F(Drain, PendingBytesGoAndLaterOnesArrive)
{
    dev.send(std::string(300, 'z'));  // more than one read's worth
    ASSERT_TRUE(dev.wait_unread(300));
    auto t0 = steady_clock::now();
    EXPECT_EQ(qn_platform_comm_drain(port, 20, 500), 300);
    EXPECT_GE(steady_clock::now() - t0, ms(20)) << "the quiet interval follows discarded bytes";
    dev.send("\x01");
    EXPECT_EQ(next_bytes(1), "\x01");
}

TEST_F(Drain, TrickleIsFollowedUntilQuiet)
{
    // Gaps far shorter than the quiet interval: the drain takes every byte.
    constexpr int kBytes = 20;
    dev.send("x");
    ASSERT_TRUE(dev.wait_unread(1));
    std::thread talker([this] {
        for (int i = 1; i < kBytes; ++i) {
            std::this_thread::sleep_for(ms(5));
            dev.send("x");
        }
    });
    int64_t n = qn_platform_comm_drain(port, 300, 30000);
    talker.join();
    EXPECT_EQ(n, kBytes) << "the drain stopped before the trickle did";
    EXPECT_EQ(qn_platform_comm_drain(port, 20, 500), 0) << "a byte was left behind";
}

TEST_F(Drain, FloodEndsAtTheBound)
{
    // A device talking for seconds and a quiet interval longer than that:
    // only the bound can end the drain while the device still talks.
    constexpr int kBudget = 3000;  // bytes, a millisecond or more apart
    std::atomic<bool> stop{false};
    std::atomic<int> sent{1};
    dev.send("x");
    ASSERT_TRUE(dev.wait_unread(1));
    std::thread talker([&] {
        while (!stop && sent < kBudget) {
            std::this_thread::sleep_for(ms(1));
            // Counted before it goes: the drain may read it before send returns.
            ++sent;
            dev.send("x");
        }
    });
    int64_t n = qn_platform_comm_drain(port, 10000, 200);
    int sent_by_then = sent.load();
    stop = true;
    talker.join();
    EXPECT_LT(sent_by_then, kBudget) << "the drain outlasted the flood";
    EXPECT_GT(n, 0);
    EXPECT_LE(n, sent_by_then);
}

TEST_F(Drain, HangUpDuringTheQuietWaitEndsTheDrain)
{
    dev.send("abc");
    ASSERT_TRUE(dev.wait_unread(3));
    std::promise<pid_t> drainer_id;
    std::promise<int64_t> drained;
    auto result = drained.get_future();
    std::thread drainer([&] {
        drainer_id.set_value(thread_id());
        drained.set_value(qn_platform_comm_drain(port, 20000, 20000));
    });
    auto id = drainer_id.get_future();
    ASSERT_EQ(id.wait_for(seconds(20)), std::future_status::ready);
    // Its first look does not wait: asleep in poll means in the quiet wait.
    EXPECT_TRUE(wait_until_asleep(id.get(), {SYS_poll, SYS_ppoll},
                                  [&] { return result.wait_for(seconds(0)) == std::future_status::ready; }));
    dev.hang_up();
    bool ended = result.wait_for(seconds(10)) == std::future_status::ready;
    drainer.join();
    EXPECT_TRUE(ended) << "waited out the quiet interval on a dead line";
    EXPECT_EQ(result.get(), 3);
    char b;
    EXPECT_EQ(e->sys.comm_read(e.get(), port, &b, 1), QN_ERR_READ);
    while (e->error_pop(e.get(), nullptr, nullptr, nullptr) == QN_OK) {
    }
}

}  // namespace
}  // namespace qn::test
