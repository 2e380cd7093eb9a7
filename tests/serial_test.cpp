// Serial ports on a pseudo-terminal whose master plays the device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "open_descriptors.h"
#include "pty_device.h"
#include "qn_platform.h"
#include "test_engine.h"
#include "thread_probe.h"

namespace qn::test {
namespace {

using namespace std::chrono;
using ms = milliseconds;

// One reported error, as captured by record.
struct port_error {
    int64_t code;
    uint64_t flags;
    std::string text;
    // errno at the moment the error was pushed, so each test can check the system cause.
    int cause;
};
// Filled by record and cleared by the fixture's constructor. expect_error consumes exactly one
// entry.
std::vector<port_error> g_errors;

// Installed as the engine's error_push_str hook. It reads errno first, before anything else can
// change it, and stores a null message as "".
void record(p_qn, int64_t code, uint64_t flags, p_qn_str msg, int64_t)
{
    g_errors.push_back({code, flags, msg ? msg : "", errno});
}

class Serial : public ::testing::Test {
protected:
    Serial()
    {
        // Routes every error the engine reports in these tests into g_errors.
        e->error_push_str = record;
        g_errors.clear();
    }
    ~Serial() override
    {
        // Closes any port a test left open; the result is ignored.
        if (port) e->sys.comm_close(e.get(), &port);
    }
    // Registers the device under a number, as a scan would.
    int64_t number_of(const PtyDevice& dev)
    {
        // Registers the path under the key "node:" plus the path and returns its number.
        // OpenByNumber relies on assigning the same key again giving back the same number.
        return qn_platform_com_assign(("node:" + dev.path()).c_str(), dev.path().c_str());
    }
    // Requires exactly one recorded error and checks that it is a warning with this text, code and
    // errno. It then clears the list, so each check starts empty. The ASSERT returns early from
    // this helper only, not from the test.
    void expect_error(p_qn_str text, int64_t code, int cause)
    {
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_EQ(g_errors[0].text, text);
        EXPECT_EQ(g_errors[0].code, code);
        EXPECT_EQ(g_errors[0].flags, QN_NOTIFY_WARNING);
        EXPECT_EQ(g_errors[0].cause, cause);
        g_errors.clear();
    }
    TestEngine e;
    void* port = nullptr;
};

// All 256 byte values pass unchanged in both directions, so no CR/LF or flow-control character is
// translated or swallowed.
TEST_F(Serial, EveryByteValueBothWays)
{
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_number(e.get(), number_of(dev), &port), QN_OK);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    ASSERT_EQ(e->sys.comm_write(e.get(), port, all.data(), 256), QN_OK);
    EXPECT_EQ(dev.receive(256), all);
    dev.send(all);
    std::string back(256, '\0');
    ASSERT_EQ(e->sys.comm_read(e.get(), port, back.data(), 256), QN_OK);
    EXPECT_EQ(back, all);
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(Serial, LineSettingIsRaw8N1At115200)
{
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    // Termios settings belong to the terminal, so a second descriptor on the same path sees what
    // the port set. O_NOCTTY keeps the test from taking it as its controlling terminal.
    int fd = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    // 8 data bits with no parity, one stop bit and no RTS/CTS flow control. The receiver is
    // enabled and modem lines are ignored.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // The c_iflag, c_lflag and c_oflag checks mean raw mode: no XON/XOFF, no CR translation, no
    // canonical lines, no echo, no signals and no output processing.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(Serial, OpenFailuresLeaveTheVariableEmpty)
{
    PtyDevice held;
    void* holder = nullptr;
    // While holder has held open, a second open of the same device fails with EWOULDBLOCK.
    ASSERT_EQ(e->sys.comm_open_name(e.get(), held.path().c_str(), &holder), QN_OK);
    char file[] = "/tmp/qn_serial_fileXXXXXX";
    int tmp = mkstemp(file);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    struct Case {
        const char* path;
        int64_t result;
        p_qn_str text;
        int cause;
    };
    // A missing, null, empty or relative path fails at open with ENOENT, and a directory fails
    // with EISDIR. A regular file or /dev/null opens, but terminal setup fails with ENOTTY, giving
    // QN_ERR_SETUP instead of QN_ERR_OPEN.
    const Case cases[] = {
        {nullptr, QN_ERR_OPEN, "Engine stalled opening handle for comm port.", ENOENT},
        {"", QN_ERR_OPEN, "Engine stalled opening handle for comm port.", ENOENT},
        {"relative/tty", QN_ERR_OPEN, "Engine stalled opening handle for comm port.", ENOENT},
        {"/dev/no-such-tty", QN_ERR_OPEN, "Engine stalled opening handle for comm port.", ENOENT},
        {"/tmp", QN_ERR_OPEN, "Engine stalled opening handle for comm port.", EISDIR},
        {held.path().c_str(), QN_ERR_OPEN, "Engine stalled opening handle for comm port.", EWOULDBLOCK},
        {file, QN_ERR_SETUP, "Engine stalled setting up handle for comm port.", ENOTTY},
        {"/dev/null", QN_ERR_SETUP, "Engine stalled setting up handle for comm port.", ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        void* v = nullptr;
        // Counting descriptors catches a failed setup that opened the file but never closed it.
        int before = open_descriptors();
        EXPECT_EQ(e->sys.comm_open_name(e.get(), c.path, &v), c.result);
        EXPECT_EQ(open_descriptors(), before) << "a failed open left a descriptor";
        EXPECT_EQ(v, nullptr);
        // The reported code is QN_SYSTEM_ERROR, whatever the return value was.
        expect_error(c.text, QN_SYSTEM_ERROR, c.cause);
    }
    unlink(file);
    // The holder was not disturbed.
    ASSERT_EQ(e->sys.comm_write(e.get(), holder, const_cast<char*>("ok"), 2), QN_OK);
    EXPECT_EQ(held.receive(2), "ok");
    EXPECT_EQ(e->sys.comm_close(e.get(), &holder), QN_OK);
}

TEST_F(Serial, ReopeningIntoAHeldVariableClosesTheOldPort)
{
    PtyDevice first, second;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), first.path().c_str(), &port), QN_OK);
    void* old = port;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), second.path().c_str(), &port), QN_OK);
    // The old handle must no longer be live, unless the new port happens to reuse its address.
    EXPECT_FALSE(qn_serial_is_live(old) && old != port);
    void* again = nullptr;
    // first can be opened again only because the old port, and its lock, were closed.
    EXPECT_EQ(e->sys.comm_open_name(e.get(), first.path().c_str(), &again), QN_OK) << "the old port's lock is gone";
    e->sys.comm_close(e.get(), &again);
}

TEST_F(Serial, OpenByNumber)
{
    // A non-null sentinel shows that a refused number leaves the variable as it was.
    void* untouched = reinterpret_cast<void*>(0x1);
    for (int64_t n : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(e->sys.comm_open_number(e.get(), n, &untouched), QN_ERR_VALUE);
        EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
        // Numbers below 1 are rejected before any open, with the code QN_ERR_VALUE and errno
        // EINVAL.
        expect_error("Engine stalled with comm port number less than 1.", QN_ERR_VALUE, EINVAL);
    }
    // An unknown number fails as a missing device, after closing the old port.
    PtyDevice dev;
    // Counted before the port opens, so closing the held port and failing to open the new one must
    // bring the count back here.
    int before = open_descriptors();
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    // 100000 is assumed never to be assigned; the held port is closed first and the variable
    // emptied.
    EXPECT_EQ(e->sys.comm_open_number(e.get(), 100000, &port), QN_ERR_OPEN);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(open_descriptors(), before) << "the old port is closed, the failed open left nothing";
    expect_error("Engine stalled opening handle for comm port.", QN_SYSTEM_ERROR, ENOENT);
    // A forgotten node is missing too.
    int64_t n = number_of(dev);
    // A forgotten node makes its number fail like a missing device. Assigning the same key again
    // gives back n, and the open then works.
    qn_platform_com_forget(dev.path().c_str());
    EXPECT_EQ(e->sys.comm_open_number(e.get(), n, &port), QN_ERR_OPEN);
    EXPECT_EQ(open_descriptors(), before);
    // Drops the error from the failed open above without checking it.
    g_errors.clear();
    EXPECT_EQ(qn_platform_com_assign(("node:" + dev.path()).c_str(), dev.path().c_str()), n);
    EXPECT_EQ(e->sys.comm_open_number(e.get(), n, &port), QN_OK);
}

TEST_F(Serial, ShortReadEndsAfterTheIntervalWithTheBytesThatCame)
{
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    dev.send("ab");
    char buf[4] = {};
    auto t0 = steady_clock::now();
    // Only 2 of the 4 bytes come. The read gives QN_ERR_SIZE once the line has been quiet for the
    // inter-byte interval, and the buffer keeps what arrived.
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 4), QN_ERR_SIZE);
    auto took = duration_cast<ms>(steady_clock::now() - t0);
    // At least the 250 ms interval, and below 900 ms plus 400 ms of slack.
    EXPECT_GE(took, ms(250));
    EXPECT_LT(took, ms(900 + 400));
    EXPECT_EQ(std::string(buf, 2), "ab");
    expect_error("Engine stalled reading correct count from comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);
}

TEST_F(Serial, SilenceEndsAtTheTotalTime)
{
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    char buf[2];
    auto t0 = steady_clock::now();
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 2), QN_ERR_SIZE);
    auto took = duration_cast<ms>(steady_clock::now() - t0);
    // No byte at all: the read waits the 700 ms total time for 2 bytes, with up to 1 s of slack.
    EXPECT_GE(took, ms(700));
    EXPECT_LT(took, ms(700 + 1000));
}

TEST_F(Serial, TrickleStopsAtTheTotalTime)
{
    // 20 bytes may take 2.5 s in all; one every 150 ms keeps each gap inside
    // the 250 ms interval, yet no more than 17 come in that time. A trickle
    // that a loaded machine held back past the interval proves nothing: that
    // run is tried again.
    constexpr int64_t kCount = 20;
    // The total time is 500 ms plus 100 ms per byte, 2500 ms for 20 bytes. At one byte every 150
    // ms, about 17 arrive by then, so the read comes up short.
    constexpr auto kTotal = ms(500 + 100 * kCount);
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    // At most five runs before the test fails.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "the trickle never kept its pace";
        std::atomic<bool> stop{false};
        std::vector<steady_clock::time_point> sent;
        std::mutex sent_lock;
        auto t0 = steady_clock::now();
        std::thread trickle([&] {
            while (!stop) {
                dev.send("x");
                {
                    std::lock_guard<std::mutex> guard(sent_lock);
                    sent.push_back(steady_clock::now());
                }
                std::this_thread::sleep_for(ms(150));
            }
        });
        char buf[kCount];
        int64_t result = e->sys.comm_read(e.get(), port, buf, kCount);
        auto end = steady_clock::now();
        stop = true;
        trickle.join();
        g_errors.clear();
        auto gap = ms(0);
        auto last = t0;
        // Finds the largest gap from t0 through each send up to the read's end, and from the last
        // send to the end. Sends after the end are ignored.
        for (auto at : sent) {
            if (at > end) break;
            gap = std::max(gap, duration_cast<ms>(at - last));
            last = at;
        }
        gap = std::max(gap, duration_cast<ms>(end - last));
        // A gap near the 250 ms interval (240 leaves margin) could have ended the read by the
        // interval instead of the total. That run is redone with the port reopened.
        if (gap >= ms(240)) {
            e->sys.comm_close(e.get(), &port);
            ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
            continue;
        }
        EXPECT_EQ(result, QN_ERR_SIZE);
        EXPECT_GE(end - t0, kTotal);
        EXPECT_LT(end - t0, kTotal + ms(1000));
        return;
    }
}

TEST_F(Serial, WriteTheDeviceNeverDrainsTimesOut)
{
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    // Fill the line from a second descriptor until it takes no more.
    int fill = ::open(dev.path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    char block[1024] = {};
    while (::write(fill, block, sizeof block) > 0) {
    }
    ::close(fill);
    char out[10] = {};
    auto t0 = steady_clock::now();
    // None of the 10 bytes can go, so the write gives QN_ERR_SIZE after about 1500 ms.
    EXPECT_EQ(e->sys.comm_write(e.get(), port, out, 10), QN_ERR_SIZE);
    auto took = duration_cast<ms>(steady_clock::now() - t0);
    EXPECT_GE(took, ms(1500));
    EXPECT_LT(took, ms(1500 + 600));
    expect_error("Engine stalled writing correct count to comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);
}

TEST_F(Serial, HangUpFailsAtOnce)
{
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    // Hangs up once the read waits for the device.
    std::thread closer([&, reader = thread_id()] {
        EXPECT_TRUE(wait_until_asleep(reader, {SYS_poll, SYS_ppoll}, nullptr));
        dev.hang_up();
    });
    char buf[100];
    auto t0 = steady_clock::now();
    // A hang-up ends the read with QN_ERR_READ and EIO within 1 s instead of running out its time.
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 100), QN_ERR_READ);
    closer.join();
    EXPECT_LT(duration_cast<ms>(steady_clock::now() - t0), ms(1000));
    expect_error("Engine stalled on read command to comm port.", QN_SYSTEM_ERROR, EIO);
    t0 = steady_clock::now();
    // After the hang-up a write fails at once with QN_ERR_WRITE, but close still succeeds.
    EXPECT_EQ(e->sys.comm_write(e.get(), port, buf, 2), QN_ERR_WRITE);
    EXPECT_LT(duration_cast<ms>(steady_clock::now() - t0), ms(200));
    expect_error("Engine stalled on write command to comm port.", QN_SYSTEM_ERROR, EIO);
    EXPECT_EQ(e->sys.comm_close(e.get(), &port), QN_OK);
}

// A request to end the process (the descriptor the program names, readable)
// ends a wait on the device once its grace has passed, as the wait's own
// time-out would; what the device has sent is still read, and once the
// program has taken the request the waits are whole again.
TEST_F(Serial, ARequestToEndShortensEveryWaitToItsGrace)
{
    const auto grace = ms(qn_platform_quit_grace_ms());
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    int request[2];
    ASSERT_EQ(pipe2(request, O_CLOEXEC | O_NONBLOCK), 0);
    // Returns the descriptor watched before, which the end of the test puts back.
    const int before = qn_platform_quit_watch(request[0]);
    // Writing a byte makes the watched end readable, which is the request to end.
    auto ask = [&] { ASSERT_EQ(::write(request[1], "x", 1), 1); };
    auto timed = [](const std::function<int64_t()>& call, int64_t& result) {
        auto t0 = steady_clock::now();
        result = call();
        return duration_cast<ms>(steady_clock::now() - t0);
    };
    char buf[10] = {};
    int64_t result = 0;

    // A reply that never comes, the request made while the read waits.
    std::thread asker([&, reader = thread_id()] {
        EXPECT_TRUE(wait_until_asleep(reader, {SYS_poll, SYS_ppoll}, nullptr));
        ask();
    });
    // A silent device's read of 2 bytes ends after at least the grace but before its usual 700 ms.
    auto took = timed([&] { return e->sys.comm_read(e.get(), port, buf, 2); }, result);
    asker.join();
    EXPECT_EQ(result, QN_ERR_SIZE);
    EXPECT_GE(took, grace);
    EXPECT_LT(took, ms(700));
    expect_error("Engine stalled reading correct count from comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);

    // Still asked: a reply that is there is read.
    dev.send("ab");
    ASSERT_TRUE(dev.wait_unread(2));
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 2), QN_OK);
    EXPECT_EQ(std::string(buf, 2), "ab");

    // A write the device never takes.
    int fill = ::open(dev.path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    char block[1024] = {};
    while (::write(fill, block, sizeof block) > 0) {
    }
    ::close(fill);
    took = timed([&] { return e->sys.comm_write(e.get(), port, buf, 10); }, result);
    EXPECT_EQ(result, QN_ERR_SIZE);
    EXPECT_GE(took, grace);
    EXPECT_LT(took, ms(1500));
    expect_error("Engine stalled writing correct count to comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);

    // Taken: a silent device is waited for its whole time-out again.
    char taken[8];
    // Emptying the pipe is the program taking the request; the waits are whole again after this.
    while (::read(request[0], taken, sizeof taken) > 0) {
    }
    took = timed([&] { return e->sys.comm_read(e.get(), port, buf, 2); }, result);
    EXPECT_EQ(result, QN_ERR_SIZE);
    EXPECT_GE(took, ms(700));
    g_errors.clear();

    qn_platform_quit_watch(before);
    ::close(request[0]);
    ::close(request[1]);
}

// A thread that names a descriptor of its own for its waits: the process's
// request to end no longer shortens them, and its own, once readable, ends
// the wait under way at once, with no grace; -2 follows the process again.
TEST_F(Serial, AThreadsOwnWatchEndsItsWaitsAtOnceAndTheProcesssNot)
{
    const auto grace = ms(qn_platform_quit_grace_ms());
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    int request[2];
    ASSERT_EQ(pipe2(request, O_CLOEXEC | O_NONBLOCK), 0);
    const int before = qn_platform_quit_watch(request[0]);
    ASSERT_EQ(::write(request[1], "x", 1), 1);
    const int own = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(own, 0);
    // -2 means the thread had no watch of its own and followed the process's watch.
    ASSERT_EQ(qn_platform_quit_watch_thread(own), -2);
    char buf[2];

    // The process is asked to end: this thread's read waits its whole time.
    auto t0 = steady_clock::now();
    // The process's request is readable, but this thread now watches only its own descriptor.
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 2), QN_ERR_SIZE);
    EXPECT_GE(steady_clock::now() - t0, ms(700));

    // Its own readable while the read waits: it ends at once.
    steady_clock::time_point asked;
    std::thread asker([&, reader = thread_id()] {
        EXPECT_TRUE(wait_until_asleep(reader, {SYS_poll, SYS_ppoll}, nullptr));
        asked = steady_clock::now();
        const uint64_t one = 1;
        // Adds 1 to the eventfd counter, which makes it readable.
        EXPECT_EQ(::write(own, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 2), QN_ERR_SIZE);
    const auto ended = steady_clock::now();
    asker.join();
    EXPECT_LT(ended - asked, grace) << "given the grace of a request to end";

    // Passing -2 returns the thread's own descriptor and makes it follow the process again.
    EXPECT_EQ(qn_platform_quit_watch_thread(-2), own);
    g_errors.clear();
    qn_platform_quit_watch(before);
    ::close(own);
    ::close(request[0]);
    ::close(request[1]);
}

// A thread's bound ends its waits at the bound, as a time-out, and past it
// a read, a write or a drain waits no more; another thread's waits are
// whole, and so are this thread's once the bound is lifted.
TEST_F(Serial, AThreadsBoundEndsItsWaitsThen)
{
    // The bound is an absolute steady_clock time in nanoseconds since that clock's epoch.
    auto ns_of = [](steady_clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); };
    PtyDevice dev;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    char buf[10] = {};
    const auto set = steady_clock::now();
    const int64_t bound = ns_of(set + ms(150));
    // The previous bound is 0, meaning none was set.
    ASSERT_EQ(qn_platform_comm_bound(bound), 0);

    // A silent device: the read ends at the bound, not after its 700 ms.
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 2), QN_ERR_SIZE);
    auto took = duration_cast<ms>(steady_clock::now() - set);
    EXPECT_GE(took, ms(150));
    EXPECT_LT(took, ms(600));
    expect_error("Engine stalled reading correct count from comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);

    // Past it.
    dev.send("ab");
    ASSERT_TRUE(dev.wait_unread(2));
    auto t0 = steady_clock::now();
    EXPECT_EQ(e->sys.comm_write(e.get(), port, buf, 2), QN_ERR_SIZE);
    expect_error("Engine stalled writing correct count to comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 10), QN_ERR_SIZE);
    expect_error("Engine stalled reading correct count from comm port.", QN_SYSTEM_ERROR, ETIMEDOUT);
    EXPECT_EQ(qn_platform_comm_drain(port, 20000, 20000), 2);
    EXPECT_LT(duration_cast<ms>(steady_clock::now() - t0), ms(300));

    // Another thread is not bound.
    std::thread other([&] {
        char mine[2];
        auto start = steady_clock::now();
        EXPECT_EQ(e->sys.comm_read(e.get(), port, mine, 2), QN_ERR_SIZE);
        EXPECT_GE(steady_clock::now() - start, ms(700));
    });
    other.join();
    g_errors.clear();

    // Lifted: the bound it replaced comes back, and a wait is whole again.
    EXPECT_EQ(qn_platform_comm_bound(0), bound);
    t0 = steady_clock::now();
    EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, 2), QN_ERR_SIZE);
    EXPECT_GE(steady_clock::now() - t0, ms(700));
    g_errors.clear();
}

TEST_F(Serial, BadHandlesAndCounts)
{
    PtyDevice dev;
    void* closed = nullptr;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &closed), QN_OK);
    void* stale = closed;
    ASSERT_EQ(e->sys.comm_close(e.get(), &closed), QN_OK);
    char buf[4] = {};
    int dummy = 0;
    // A null handle, a closed one and a pointer that never was a port all fail with EBADF, both
    // for write and for read.
    for (void* h : {static_cast<void*>(nullptr), stale, static_cast<void*>(&dummy)}) {
        EXPECT_EQ(e->sys.comm_write(e.get(), h, buf, 1), QN_ERR_WRITE);
        expect_error("Engine stalled on write command to comm port.", QN_SYSTEM_ERROR, EBADF);
        EXPECT_EQ(e->sys.comm_read(e.get(), h, buf, 1), QN_ERR_READ);
        expect_error("Engine stalled on read command to comm port.", QN_SYSTEM_ERROR, EBADF);
    }
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    // A negative count, one above INT32_MAX or INT64_MIN is refused as a size error with EINVAL.
    for (int64_t count : {int64_t{-1}, int64_t{INT32_MAX} + 1, INT64_MIN}) {
        EXPECT_EQ(e->sys.comm_write(e.get(), port, buf, count), QN_ERR_SIZE);
        expect_error("Engine stalled writing correct count to comm port.", QN_SYSTEM_ERROR, EINVAL);
        EXPECT_EQ(e->sys.comm_read(e.get(), port, buf, count), QN_ERR_SIZE);
        expect_error("Engine stalled reading correct count from comm port.", QN_SYSTEM_ERROR, EINVAL);
    }
    // A zero count with a null buffer does nothing, reports nothing, and succeeds.
    EXPECT_EQ(e->sys.comm_write(e.get(), port, nullptr, 0), QN_OK);
    EXPECT_EQ(e->sys.comm_read(e.get(), port, nullptr, 0), QN_OK);
    void* none = nullptr;
    // Closing an empty variable is a quiet success.
    EXPECT_EQ(e->sys.comm_close(e.get(), &none), QN_OK);
    EXPECT_TRUE(g_errors.empty());
    // Closing a port that is already gone reports it and empties the variable.
    void* gone = stale;
    // A stale handle gives QN_ERR_VALUE and EBADF, but the variable is still emptied.
    EXPECT_EQ(e->sys.comm_close(e.get(), &gone), QN_ERR_VALUE);
    EXPECT_EQ(gone, nullptr);
    expect_error("Engine stalled closing handle for comm port.", QN_SYSTEM_ERROR, EBADF);
}

TEST(SerialDeath, NullVariableOrBuffer)
{
    TestEngine e;
    // A null variable or a null buffer with a nonzero count aborts. The message must contain the
    // named check.
    EXPECT_DEATH(e->sys.comm_close(e.get(), nullptr), "NULL != id");
    EXPECT_DEATH(e->sys.comm_open_name(e.get(), "/dev/null", nullptr), "NULL != id");
    PtyDevice dev;
    void* port = nullptr;
    ASSERT_EQ(e->sys.comm_open_name(e.get(), dev.path().c_str(), &port), QN_OK);
    EXPECT_DEATH(e->sys.comm_write(e.get(), port, nullptr, 1), "NULL != buffer");
    EXPECT_DEATH(e->sys.comm_read(e.get(), port, nullptr, 1), "NULL != buffer");
    e->sys.comm_close(e.get(), &port);
}

}  // namespace
}  // namespace qn::test
