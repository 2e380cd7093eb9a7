// Draining a port's input: stale bytes go, nothing pending costs no wait, a
// trickle is followed until the line is quiet and a flood ends at the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pty_device.h"
#include "qn_platform.h"
#include "test_engine.h"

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
    // Sends one byte every `gap` until `stop`.
    std::thread talker(std::atomic<bool>& stop, ms gap)
    {
        return std::thread([this, &stop, gap] {
            while (!stop) {
                dev.send("x");
                std::this_thread::sleep_for(gap);
            }
        });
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
    auto t0 = steady_clock::now();
    EXPECT_EQ(qn_platform_comm_drain(port, 400, 2000), 0);
    EXPECT_LT(steady_clock::now() - t0, ms(200)) << "waited for quiet with nothing pending";
    dev.send("AB");
    EXPECT_EQ(next_bytes(2), "AB");
}

TEST_F(Drain, PendingBytesGoAndLaterOnesArrive)
{
    dev.send(std::string(300, 'z'));  // more than one read's worth
    std::this_thread::sleep_for(ms(20));
    auto t0 = steady_clock::now();
    EXPECT_EQ(qn_platform_comm_drain(port, 20, 500), 300);
    EXPECT_GE(steady_clock::now() - t0, ms(20)) << "the quiet interval follows discarded bytes";
    dev.send("\x01");
    EXPECT_EQ(next_bytes(1), "\x01");
}

TEST_F(Drain, TrickleIsFollowedUntilQuiet)
{
    std::atomic<bool> stop{false};
    dev.send("x");
    std::this_thread::sleep_for(ms(5));
    auto t0 = steady_clock::now();
    std::thread t = talker(stop, ms(5));
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(ms(150));
        stop = true;
    });
    int64_t n = qn_platform_comm_drain(port, 100, 3000);
    auto took = steady_clock::now() - t0;
    stopper.join();
    t.join();
    EXPECT_GE(took, ms(150));
    EXPECT_LT(took, ms(1500));
    EXPECT_GT(n, 5);
    EXPECT_EQ(qn_platform_comm_drain(port, 100, 3000), 0) << "a byte was left behind";
}

TEST_F(Drain, FloodEndsAtTheBound)
{
    std::atomic<bool> stop{false};
    dev.send("x");
    std::this_thread::sleep_for(ms(5));
    std::thread t = talker(stop, ms(2));
    auto t0 = steady_clock::now();
    EXPECT_GT(qn_platform_comm_drain(port, 20, 200), 0);
    auto took = steady_clock::now() - t0;
    stop = true;
    t.join();
    EXPECT_GE(took, ms(200));
    EXPECT_LT(took, ms(1200));
}

TEST_F(Drain, HangUpDuringTheQuietWaitEndsTheDrain)
{
    dev.send("abc");
    std::this_thread::sleep_for(ms(20));
    auto t0 = steady_clock::now();
    std::thread hang([this] {
        std::this_thread::sleep_for(ms(50));
        dev.hang_up();
    });
    EXPECT_EQ(qn_platform_comm_drain(port, 1000, 3000), 3);
    auto took = steady_clock::now() - t0;
    hang.join();
    EXPECT_GE(took, ms(50));
    EXPECT_LT(took, ms(800)) << "waited out the quiet interval on a dead line";
    char b;
    EXPECT_EQ(e->sys.comm_read(e.get(), port, &b, 1), QN_ERR_READ);
    while (e->error_pop(e.get(), nullptr, nullptr, nullptr) == QN_OK) {
    }
}

}  // namespace
}  // namespace qn::test
