// The serial transport against the simulator on a pseudo-terminal: traffic
// lines, accepted and invalid replies, flushes and their bound, failure
// reports, hang-ups, and that the line is back in step afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"

namespace {

using namespace lumivex;
using lumisim::Fault;
using lumisim::FaultKind;
using lumisim::Report;
using namespace std::chrono;
using ms = milliseconds;

std::vector<std::string> g_traffic;
std::vector<std::string> g_writes;
int g_comm_fails = 0;
// The simulator behind each port a test opened, and what the transport has
// written to it.
struct Device {
    lumisim::Simulator* sim;
    int64_t written = 0;
};
std::map<void*, Device> g_devices;

void usb_log(PLumivex, const char* line) { g_traffic.emplace_back(line); }

// As the main window's handler will: the port is closed through the engine.
void comm_fail(PLumivex L)
{
    ++g_comm_fails;
    L->Engine->sys.comm_close(L->Engine, &L->CommHandle);
}

// A write goes on once the simulated light source has answered it as far as
// its faults let it now: a prompt reply is there when the host reads, however
// late a busy machine runs the simulator's thread.
int64_t recording_write(qn::p_qn engine, void* id, char* buffer, int64_t n)
{
    g_writes.push_back(lumisim::hex(std::vector<uint8_t>(buffer, buffer + n)));
    const int64_t r = engine->sys.comm_write(engine, id, buffer, n);
    // Written: the port is open, and its simulator still there.
    const auto device = r == qn::QN_OK ? g_devices.find(id) : g_devices.end();
    if (device != g_devices.end()) {
        device->second.written += n;
        (void)device->second.sim->wait_answered(device->second.written, ms(20000));
    }
    return r;
}

std::string line(const char* prefix, std::initializer_list<const char*> bytes)
{
    std::string s = prefix;
    for (const char* b : bytes) s += std::string(" , 0x") + b;
    return s;
}

// The transport's own reports: the engine's port services push theirs too.
std::vector<Report> own_reports(qn::p_qn e)
{
    std::vector<Report> own;
    for (Report& r : lumisim::take_errors(e))
        if (r.text.rfind("Lumivex", 0) == 0) own.push_back(r);
    return own;
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumisim::take_errors(e);
        lumivex::BindProtocol(e);
        cpCommWrite = recording_write;
        g_devices.clear();
        g_traffic.clear();
        g_writes.clear();
        g_comm_fails = 0;
    }
    void TearDown() override
    {
        lumivex::BindProtocol(e);
        g_devices.clear();
    }

    // A controller record with its port open on `port`.
    void connect(TLumivex& L, lumisim::SimulatedPort& port, bool logged)
    {
        ClearLumivex(&L);
        ASSERT_EQ(e->sys.comm_open_number(e, port.com(), &L.CommHandle), qn::QN_OK);
        g_devices[L.CommHandle] = {&port.sim()};
        L.Engine = e;
        L.ComPort = static_cast<int16_t>(port.com());
        L.OnCommFail = comm_fail;
        L.OnUSBLog = logged ? usb_log : nullptr;
    }
    std::string com_text(const lumisim::SimulatedPort& port) { return std::to_string(port.com()) + "."; }

    qn::p_qn e = nullptr;
};

const uint8_t kFirmware[] = {0x00, 0x40};
const uint8_t kFlush[] = {0x00, 0x44};

// The one binding the program, the tests and the fuzz targets share: every
// copy comes from the engine, none is left as it was.
TEST_F(Transport, BindingFillsEveryServiceCopyFromTheEngine)
{
    cpEngine = nullptr;
    cpCommWrite = nullptr;
    cpCommRead = nullptr;
    cpSintToStr = nullptr;
    cpErrorPushStr = nullptr;
    cpUintToHex = nullptr;
    cpSleep = nullptr;
    cpYield = nullptr;
    cpCommDrain = nullptr;
    cpCommBound = nullptr;
    cpCommBoundPassed = nullptr;
    BindProtocol(e);
    EXPECT_EQ(cpEngine, e);
    EXPECT_EQ(cpCommWrite, e->sys.comm_write);
    EXPECT_EQ(cpCommRead, e->sys.comm_read);
    EXPECT_EQ(cpSintToStr, e->str.sint_to_str);
    EXPECT_EQ(cpErrorPushStr, e->error_push_str);
    EXPECT_EQ(cpUintToHex, e->str.uint_to_hex);
    EXPECT_EQ(cpSleep, e->sys.sleep);
    EXPECT_EQ(cpYield, e->sys.yield);
    EXPECT_EQ(cpCommDrain, &qn_platform_comm_drain);
    EXPECT_EQ(cpCommBound, &qn_platform_comm_bound);
    EXPECT_EQ(cpCommBoundPassed, &qn_platform_comm_bound_passed);
}

// The serial layer keeps the thread's one bound: a bound set there is the
// exchanges' bound, and theirs is the serial waits'; nested, the earliest
// holds, and a close's own counts from itself.
TEST_F(Transport, TheSerialLayerKeepsTheOneBound)
{
    const auto ns = [](int64_t ms) {
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() + ms * 1'000'000;
    };
    EXPECT_FALSE(ExchangeBound::Passed());
    const int64_t before = qn_platform_comm_bound(ns(0));
    EXPECT_TRUE(ExchangeBound::Passed()) << "set in the serial layer, seen by the exchanges";
    qn_platform_comm_bound(before);
    EXPECT_FALSE(ExchangeBound::Passed());
    {
        const ExchangeBound outer(0);
        EXPECT_TRUE(qn_platform_comm_bound_passed()) << "set by the exchanges, seen by the serial waits";
        {
            const ExchangeBound inner(60000);
            EXPECT_TRUE(ExchangeBound::Passed()) << "the earliest holds";
        }
        {
            const ExchangeBound own(60000, ExchangeBound::Own);
            EXPECT_FALSE(ExchangeBound::Passed()) << "a bound of its own";
        }
        EXPECT_TRUE(ExchangeBound::Passed());
    }
    EXPECT_FALSE(qn_platform_comm_bound_passed());
    EXPECT_EQ(qn_platform_comm_bound(0), 0);
}

TEST_F(Transport, Cases)
{
    enum class Before { nothing, device_gone };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int16_t expected;
        std::vector<Fault> faults;
        Before before;
        bool result;
        std::vector<std::string> frames;  // as the device received them
        std::vector<std::string> writes;  // as the host tried them
        std::vector<std::string> traffic;
        int comm_fails;
        std::vector<std::pair<int64_t, const char*>> reports;  // code, "write" or "read"
        int max_ms;
        // Its reply is still owed: the next exchange starts only once it came.
        bool owed = false;
    };
    const auto fw_out = line("O/P ", {"0", "40"});
    const auto flush_out = line("O/P ", {"0", "44"});
    const auto flush_in = line("I/P ", {"1", "0"});
    const char* invalid = "Invalid USB reply, flushing USB buffers. ";
    const Fault bad_status{FaultKind::bad_status, 0x0040};
    // The firmware's two bytes and 31 more: as long as the status bundle.
    std::initializer_list<const char*> bundle_sized = {"2", "7", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                                                       "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                                                       "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
    const std::vector<Case> cases = {
        {"flush accepted", {0x00, 0x44}, 0, {}, Before::nothing, true, {"00 44"}, {"00 44"},
         {"-", "O/P  , 0x0 , 0x44", "I/P  , 0x1 , 0x0"}, 0, {}, 2000},
        {"status 0xFF accepted", {0x00, 0x40}, 2, {{FaultKind::bad_status, 0x0040, 1, false, 0xFF}}, Before::nothing,
         true, {"00 40"}, {"00 40"}, {"-", fw_out, line("I/P ", {"FF", "2"}), line("I/P ", {"2", "7"})}, 0, {}, 2000},
        {"invalid status flushes once, from inside the read", {0x00, 0x40}, 2, {bad_status}, Before::nothing, false,
         {"00 40", "00 44"}, {"00 40", "00 44"},
         {"-", fw_out, line("I/P ", {"5", "2"}), invalid, "-", flush_out, flush_in}, 0, {}, 2000},
        {"odd stray bytes after an invalid reply", {0x00, 0x40}, 2,
         {bad_status, {FaultKind::stray_bytes, 0x0040, 1, false, 3}}, Before::nothing, false, {"00 40", "00 44"},
         {"00 40", "00 44"}, {"-", fw_out, line("I/P ", {"5", "2"}), invalid, "-", flush_out, flush_in}, 0, {}, 2000},
        {"wrong length flushes", {0x00, 0x40}, 2, {{FaultKind::wrong_length, 0x0040}}, Before::nothing, false,
         {"00 40", "00 44"}, {"00 40", "00 44"},
         {"-", fw_out, line("I/P ", {"1", "3"}), line("I/P ", {"2", "7", "0"}), "-", flush_out, flush_in}, 0, {},
         2000},
        {"short payload flushes", {0x00, 0x40}, 2, {{FaultKind::short_reply, 0x0040}}, Before::nothing, false,
         {"00 40", "00 44"}, {"00 40", "00 44"}, {"-", fw_out, line("I/P ", {"1", "3"}), "-", flush_out, flush_in}, 0,
         {}, 2000},
        {"failed write: one failure call, nothing more sent", {0x00, 0x40}, 2, {}, Before::device_gone, false, {},
         {"00 40"}, {"-"}, 1, {{qn::QN_ERR_WRITE, "write"}}, 2000},
        // A reply late past its read limit is no failure of the port: it is
        // owed, and neither flushed nor taken for the next reply.
        {"missing header: a cut exchange, its reply owed", {0x00, 0x40}, 2, {{FaultKind::no_reply, 0x0040}},
         Before::nothing, false, {"00 40"}, {"00 40"}, {"-", fw_out}, 0, {}, 3000, true},
        // Sooner than the read limit, which a hang-up taken for a late reply
        // would wait out; that one would also report nothing.
        {"hang-up mid-reply fails at once, and once", {0x00, 0x40}, 2,
         {{FaultKind::hang_up_in_reply, 0x0040, 1, false, 3}}, Before::nothing, false, {"00 40"}, {"00 40"},
         {"-", fw_out, line("I/P ", {"1", "2"})}, 1, {{qn::QN_ERR_READ, "read"}}, 600},
        {"a header announcing the longest reply of the command set is read whole", {0x00, 0x40}, 2,
         {{FaultKind::wrong_length, 0x0040, 1, false, 31}}, Before::nothing, false, {"00 40", "00 44"},
         {"00 40", "00 44"},
         {"-", fw_out, line("I/P ", {"1", "21"}), line("I/P ", bundle_sized), "-", flush_out, flush_in}, 0, {},
         2000},
        {"a header announcing more is invalid and flushed at once", {0x00, 0x40}, 2,
         {{FaultKind::wrong_length, 0x0040, 1, false, 32}}, Before::nothing, false, {"00 40", "00 44"},
         {"00 40", "00 44"}, {"-", fw_out, line("I/P ", {"1", "22"}), invalid, "-", flush_out, flush_in}, 0, {},
         2000},
        {"01 FF, then silence, costs no read time-out", {0x00, 0x40}, 2,
         {{FaultKind::wrong_length, 0x0040, 1, false, -2}, {FaultKind::short_reply, 0x0040, 1, false, 255}},
         Before::nothing, false, {"00 40", "00 44"},
         {"00 40", "00 44"}, {"-", fw_out, line("I/P ", {"1", "FF"}), invalid, "-", flush_out, flush_in}, 0, {},
         2000},
        {"a device that only sends garbage ends at the flush bound", {0x00, 0x40}, 2,
         {{FaultKind::bad_status, -1, 1, true}}, Before::nothing, false, {"00 40", "00 44", "00 44"},
         {"00 40", "00 44", "00 44"},
         {"-", fw_out, line("I/P ", {"5", "2"}), invalid, "-", flush_out, line("I/P ", {"5", "0"}), invalid, "-",
          flush_out, line("I/P ", {"5", "0"}), invalid},
         0, {}, 3000},
        // The flush's wait for quiet ends at its bound with more bytes than
        // any reply accounts for: the line fails, once, and is not flushed.
        {"a device that sends bytes without end fails its line once", {0x00, 0x40}, 2,
         {{FaultKind::endless_bytes, 0x0040}}, Before::nothing, false, {"00 40"}, {"00 40"},
         {"-", fw_out, line("I/P ", {"A5", "A5"}), invalid}, 1, {{qn::QN_ERR_READ, "read"}}, 2000},
    };

    for (const Case& c : cases) {
        for (bool logged : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (logged ? ", logged" : ", not logged"));
            lumisim::SimulatedPort port;
            TLumivex L;
            connect(L, port, logged);
            if (c.before == Before::device_gone) {
                port.sim().add_fault({FaultKind::hang_up_in_frame});
                char probe[] = {0x00, 0x40};
                ASSERT_EQ(e->sys.comm_write(e, L.CommHandle, probe, 2), qn::QN_OK);
                for (int i = 0; i < 200 && !port.sim().hung_up(); ++i) std::this_thread::sleep_for(ms(5));
                ASSERT_TRUE(port.sim().hung_up());
                port.sim().clear_log();
                lumisim::take_errors(e);
            }
            for (const Fault& f : c.faults) port.sim().add_fault(f);
            g_traffic.clear();
            g_writes.clear();
            g_comm_fails = 0;

            auto t0 = steady_clock::now();
            EXPECT_EQ(Transact(&L, c.frame.data(), 0, static_cast<int16_t>(c.frame.size()), c.expected), c.result);
            EXPECT_LT(steady_clock::now() - t0, ms(c.max_ms));

            EXPECT_EQ(port.frames(), c.frames);
            EXPECT_EQ(g_writes, c.writes);
            EXPECT_EQ(g_traffic, logged ? c.traffic : std::vector<std::string>{});
            EXPECT_EQ(g_comm_fails, c.comm_fails);
            std::vector<Report> want;
            for (auto [code, what] : c.reports)
                want.push_back({code, qn::QN_NOTIFY_WARNING,
                                std::string("Lumivex module failed to ") + what + (what[0] == 'w' ? " to" : " from") +
                                    " COM" + com_text(port)});
            EXPECT_EQ(own_reports(e), want);
            EXPECT_EQ(L.FlushDepth, 0);

            if (c.owed) {
                // Still owed: the next exchange waits for it, and without it
                // sends nothing.
                ASSERT_NE(L.CommHandle, nullptr);
                EXPECT_TRUE(ReplyOwed(L));
                port.sim().clear_faults();
                EXPECT_FALSE(ReadFirmware(&L));
                EXPECT_EQ(port.frames(), c.frames);
                EXPECT_EQ(g_comm_fails, 0);
            } else if (c.comm_fails == 0) {
                // The line is in step again: the next command gets its own reply.
                ASSERT_NE(L.CommHandle, nullptr);
                port.sim().clear_faults();
                EXPECT_TRUE(ReadFirmware(&L));
                EXPECT_EQ(L.FirmwareHigh, 2);
                EXPECT_EQ(L.FirmwareLow, 7);
                EXPECT_EQ(L.LastStatus, 0x01);
                EXPECT_EQ(L.ReplySource, 1);
            }
            if (L.CommHandle) e->sys.comm_close(e, &L.CommHandle);
            lumisim::take_errors(e);
        }
    }
}

// Stray bytes that each exchange's flush clears away are counted afresh
// after every exchange that succeeds: a device that adds them to every reply
// is flushed each time and never failed, however long it runs.
TEST_F(Transport, StrayBytesCountAfreshAfterEachExchangeThatSucceeds)
{
    lumisim::SimulatedPort port;
    port.sim().add_fault({FaultKind::stray_bytes, -1, 1, true, 200});
    TLumivex L;
    connect(L, port, false);
    for (int i = 0; i < 12; ++i) ReadFirmware(&L);
    EXPECT_EQ(g_comm_fails, 0);
    ASSERT_NE(L.CommHandle, nullptr);
    port.sim().clear_faults();
    FlushUSB(&L);
    EXPECT_TRUE(ReadFirmware(&L));
    e->sys.comm_close(e, &L.CommHandle);
    lumisim::take_errors(e);
}

// Bytes that no reply accounts for fail the line once there are more than
// 4 × (2 + 255) = 1,028 of them with no exchange succeeding in between: here
// an invalid header (2) and what the flush after it drains. At the bound the
// flush still goes out and the line stays; one byte past it the line fails
// once, and nothing more is sent.
TEST_F(Transport, StrayBytesFailTheLineOnlyPastTheirBound)
{
    struct Case {
        int drained;
        bool fails;
    };
    for (const Case& c : {Case{1026, false}, Case{1027, true}}) {
        SCOPED_TRACE(2 + c.drained);
        lumisim::MemoryPort port(e);
        port.replies = {std::string("\x05\x02", 2) + std::string(static_cast<size_t>(c.drained), '\xA5'),
                        std::string("\x01\x00", 2)};
        TLumivex L;
        ClearLumivex(&L);
        L.ComPort = 3;
        L.CommHandle = lumisim::MemoryPort::handle();
        L.OnCommFail = [](PLumivex) { ++g_comm_fails; };
        g_comm_fails = 0;
        EXPECT_FALSE(ReadFirmware(&L));
        const std::string firmware("\x00\x40", 2), flush("\x00\x44", 2);
        const std::vector<std::string> sent = c.fails ? std::vector<std::string>{firmware}
                                                      : std::vector<std::string>{firmware, flush};
        EXPECT_EQ(port.writes, sent);
        EXPECT_EQ(g_comm_fails, c.fails ? 1 : 0);
        const std::vector<Report> failed = {
            {qn::QN_ERR_READ, qn::QN_NOTIFY_WARNING, "Lumivex module failed to read from COM3."}};
        EXPECT_EQ(own_reports(e), c.fails ? failed : std::vector<Report>{});
        EXPECT_EQ(L.StrayBytes, 0);
        EXPECT_EQ(L.FlushDepth, 0);
    }
}

TEST_F(Transport, AcceptedReplyFromTheHeadLeavesItsPayloadAtTheStart)
{
    lumisim::SimulatedPort port;
    port.sim().add_fault({FaultKind::bad_status, 0x0040, 1, false, 0xFF});
    TLumivex L;
    connect(L, port, false);
    L.ReplySource = 1;
    EXPECT_TRUE(Transact(&L, kFirmware, 0, 2, 2));
    EXPECT_EQ(L.LastStatus, 0xFF);
    EXPECT_EQ(L.ReplySource, 0);
    EXPECT_EQ(L.Reply[0], 2);
    EXPECT_EQ(L.Reply[1], 7);
    e->sys.comm_close(e, &L.CommHandle);
}

TEST_F(Transport, TheWaitSleepsBetweenWriteAndRead)
{
    lumisim::SimulatedPort port;
    TLumivex L;
    connect(L, port, false);
    auto t0 = steady_clock::now();
    EXPECT_TRUE(Transact(&L, kFlush, 120, 2, 0));
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, ms(120));
    EXPECT_LT(took, ms(1500));
    e->sys.comm_close(e, &L.CommHandle);
}

// Replies as the device sends them, for a test to wait on.
class Replies {
public:
    explicit Replies(lumisim::SimulatedPort& port) : port_(port)
    {
        port.sim().set_log_sink([this](const lumisim::LogEntry& e) {
            if (e.kind != lumisim::LogEntry::Kind::reply) return;
            std::lock_guard<std::mutex> g(lock_);
            ++sent_;
            changed_.notify_all();
        });
    }
    ~Replies() { port_.sim().set_log_sink(nullptr); }
    bool wait(int n, ms within)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, within, [&] { return sent_ >= n; });
    }
    // The device logs a reply before it writes it: this waits until the
    // host's side of the line has it to read.
    bool arrived(int n, ms within)
    {
        const auto until = steady_clock::now() + within;
        if (!wait(n, within)) return false;
        const int fd = ::open(port_.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const auto left = duration_cast<ms>(until - steady_clock::now()).count();
        const bool in = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) == 1 && (p.revents & POLLIN);
        ::close(fd);
        return in;
    }

private:
    lumisim::SimulatedPort& port_;
    std::mutex lock_;
    std::condition_variable changed_;
    int sent_ = 0;
};

TEST_F(Transport, LateReplyPastTheTimeOutDoesNotAnswerTheNextCommand)
{
    // The device answers after the host gave up: with the flush discarding
    // the unsent reply, or with the host draining whatever arrived late, the
    // next command still gets its own reply.
    for (bool device_discards : {true, false}) {
        SCOPED_TRACE(device_discards ? "device discards" : "device sends it anyway");
        lumisim::Options o;
        o.flush_drops_reply = device_discards;
        lumisim::SimulatedPort port({}, o);
        Replies replies(port);
        // Held until the host has given up on it.
        port.sim().add_fault({FaultKind::hold, 0x0040});
        TLumivex L;
        connect(L, port, false);
        L.OnCommFail = [](PLumivex) { ++g_comm_fails; };  // keeps the port open
        EXPECT_FALSE(ReadFirmware(&L));
        EXPECT_EQ(L.FirmwareHigh, -1);
        port.sim().release();
        ASSERT_TRUE(replies.arrived(1, ms(20000)));
        EXPECT_TRUE(ReadFirmware(&L));
        EXPECT_EQ(L.FirmwareHigh, 2);
        e->sys.comm_close(e, &L.CommHandle);
        lumisim::take_errors(e);
    }
}

// A read that a bound cuts off is a failed exchange, no failure of the port,
// and leaves nothing for the next exchange: the rest of the late reply (all
// of it, or the payload that pauses after its header) is taken off the line
// first by the length its header gives, and the next command is answered by
// its own reply, never by the rest of the cut one. The rest leaves once the
// cut has happened.
TEST_F(Transport, AReplyCutByABoundIsTakenOffTheLineBeforeTheNextExchange)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        int64_t bound_ms;  // the header, when it leaves at once, is read well within it
        int32_t owed_header, owed_payload;
        int replies;  // pieces the device sends
    };
    const Case cases[] = {
        {"a late reply", {{FaultKind::hold, 0x0148}}, 100, 2, 0, 1},
        {"a payload that pauses after its header",
         {{FaultKind::pause_after_header, 0x0148}, {FaultKind::hold, 0x0148}}, 2000, 0, 33, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumisim::SimulatedPort port;
        Replies replies(port);
        for (const Fault& f : c.faults) port.sim().add_fault(f);
        TLumivex L;
        connect(L, port, true);
        {
            const ExchangeBound bound(c.bound_ms);
            EXPECT_FALSE(ReadStatusBundle(&L));
        }
        EXPECT_EQ(L.OwedHeader, c.owed_header);
        EXPECT_EQ(L.OwedPayload, c.owed_payload);
        port.sim().release();
        ASSERT_TRUE(replies.arrived(c.replies, ms(20000)));
        g_traffic.clear();
        EXPECT_TRUE(ReadFirmware(&L));
        EXPECT_EQ(L.FirmwareHigh, 2);
        EXPECT_EQ(L.FirmwareLow, 7);
        EXPECT_EQ(g_traffic, (std::vector<std::string>{"-", line("O/P ", {"0", "40"}), line("I/P ", {"1", "2"}),
                                                       line("I/P ", {"2", "7"})}));
        EXPECT_TRUE(ReadStatusBundle(&L));
        EXPECT_EQ(port.frames(), (std::vector<std::string>{"01 48", "00 40", "01 48"}));
        EXPECT_EQ(g_comm_fails, 0);
        for (const Report& r : own_reports(e)) ADD_FAILURE() << r.text;
        e->sys.comm_close(e, &L.CommHandle);
    }
}

// A reply later than its read limit is a cut exchange, not a failed port:
// nothing is reported, its rest is owed, and no exchange starts until it has
// been taken off the line: the next one waits for it until the cut read's
// own limit has passed once more, then gives up sending nothing. Once it
// came, the next command gets its own reply.
TEST_F(Transport, ALateReplyIsACutExchangeNotAFailedPort)
{
    lumisim::SimulatedPort port;
    Replies replies(port);
    port.sim().add_fault({FaultKind::hold, 0x0148});
    TLumivex L;
    connect(L, port, false);
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(ReadStatusBundle(&L));
    EXPECT_TRUE(ReplyOwed(L));
    EXPECT_FALSE(ReadFirmware(&L));
    // The cut came a read limit (700 ms) after t0 at the earliest; the rest
    // had as long again from there.
    EXPECT_GE(steady_clock::now() - t0, ms(2 * 700)) << "gave up on the rest before its time";
    EXPECT_EQ(port.frames(), std::vector<std::string>{"01 48"}) << "sent while a reply was owed";
    EXPECT_EQ(g_comm_fails, 0);
    port.sim().release();
    ASSERT_TRUE(replies.arrived(1, ms(20000)));
    EXPECT_TRUE(ReadFirmware(&L));
    EXPECT_EQ(L.FirmwareHigh, 2);
    EXPECT_EQ(L.FirmwareLow, 7);
    EXPECT_TRUE(ReadStatusBundle(&L));
    EXPECT_EQ(port.frames(), (std::vector<std::string>{"01 48", "00 40", "01 48"}));
    EXPECT_EQ(g_comm_fails, 0);
    EXPECT_NE(L.CommHandle, nullptr);
    for (const Report& r : own_reports(e)) ADD_FAILURE() << r.text;
    e->sys.comm_close(e, &L.CommHandle);
    lumisim::take_errors(e);
}

// The rest of a cut reply has the time its read had left from the cut, and
// no more: an exchange that comes half a second after the cut waits for it
// only what is left of that, not the port's whole read limit.
TEST_F(Transport, TheNextExchangeWaitsOnlyWhatIsLeftOfTheCutRepliesTime)
{
    lumisim::SimulatedPort cut_port, other_port;
    cut_port.sim().add_fault({FaultKind::no_reply, 0x0148});
    other_port.sim().add_fault({FaultKind::delay, 0x0040, 1, false, 500});
    TLumivex cut, other;
    connect(cut, cut_port, false);
    connect(other, other_port, false);
    {
        const ExchangeBound bound(100);
        EXPECT_FALSE(ReadStatusBundle(&cut));
    }
    // The rest's own time, the read limit of its header, counts from here at
    // the latest.
    const auto owed_until = steady_clock::now() + ms(700);
    ASSERT_TRUE(ReplyOwed(cut));
    // Half a second or more of another light source's exchange (whether a
    // busy machine makes it late changes nothing here).
    (void)ReadFirmware(&other);
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(ReadFirmware(&cut));
    const auto took = duration_cast<ms>(steady_clock::now() - t0);
    // The whole limit again would be 700 ms, at least 450 more than was left.
    const auto left = std::max(ms(0), duration_cast<ms>(owed_until - t0));
    EXPECT_LT(took, left + ms(250)) << "waited past what was left of the cut reply's own time";
    EXPECT_EQ(cut_port.frames(), std::vector<std::string>{"01 48"});
    EXPECT_EQ(g_comm_fails, 0);
    e->sys.comm_close(e, &cut.CommHandle);
    e->sys.comm_close(e, &other.CommHandle);
    lumisim::take_errors(e);
}

// A request to end that waits for the program: no exchange starts, and one
// under way that it cuts short is no failure of the port. Once the program
// has taken the request, the next exchange gets its own reply.
TEST_F(Transport, AQuitThatWaitsStartsNothingAndCutsNoPortDown)
{
    int quit[2];
    ASSERT_EQ(::pipe(quit), 0);
    const int before = qn_platform_quit_watch(quit[0]);
    lumisim::SimulatedPort port;
    TLumivex L;
    connect(L, port, false);
    // As a quit signal's handler asks.
    const auto request = [&] {
        const char number = 15;
        RequestEnd();
        (void)!::write(quit[1], &number, 1);
    };

    request();
    EXPECT_TRUE(QuitPending());
    EXPECT_FALSE(ReadFirmware(&L));
    EXPECT_TRUE(port.frames().empty());
    char taken;
    ASSERT_EQ(::read(quit[0], &taken, 1), 1);
    QuitReset();
    EXPECT_FALSE(QuitPending());

    // The request comes while the device takes its time.
    port.sim().add_fault({FaultKind::delay, 0x0148, 1, false, 650});
    std::thread requester([&] {
        if (port.sim().wait_for_received(2, ms(10000))) request();
    });
    EXPECT_FALSE(ReadStatusBundle(&L));
    requester.join();
    EXPECT_EQ(g_comm_fails, 0);
    EXPECT_NE(L.CommHandle, nullptr);
    // Taken in hand: the late reply is taken off the line, and the next
    // exchange gets its own.
    ASSERT_EQ(::read(quit[0], &taken, 1), 1);
    BeginHandBack();
    EXPECT_FALSE(QuitPending());
    EXPECT_TRUE(ReadFirmware(&L));
    EXPECT_EQ(L.FirmwareHigh, 2);
    EXPECT_EQ(port.frames(), (std::vector<std::string>{"01 48", "00 40"}));
    for (const Report& r : own_reports(e)) ADD_FAILURE() << r.text;

    QuitReset();
    qn_platform_quit_watch(before);
    ::close(quit[0]);
    ::close(quit[1]);
    e->sys.comm_close(e, &L.CommHandle);
}

// A request to end that an event loop inside the caller heard (the signal
// has left the pipe) waits all the same: a connect under way is cut, not run
// on to its bound, until the program takes the request in hand; then each
// exchange of the hand-back runs whole.
TEST_F(Transport, ARequestHeardButNotTakenStartsNothingUntilTheHandBack)
{
    lumisim::SimulatedPort port;
    TLumivex L;
    connect(L, port, false);

    RequestEnd();
    EXPECT_TRUE(QuitPending());
    EXPECT_FALSE(ReadFirmware(&L));
    EXPECT_TRUE(port.frames().empty());
    EXPECT_EQ(g_comm_fails, 0);

    BeginHandBack();
    EXPECT_FALSE(QuitPending());
    EXPECT_TRUE(ReadFirmware(&L));
    EXPECT_EQ(port.frames(), (std::vector<std::string>{"00 40"}));
    // Later requests change nothing.
    RequestEnd();
    EXPECT_EQ(QuitStep(), TQuitStep::HandingBack);
    EXPECT_TRUE(ReadFirmware(&L));

    // A new run forgets the request.
    QuitReset();
    EXPECT_FALSE(QuitPending());
    EXPECT_TRUE(ReadFirmware(&L));
    for (const Report& r : own_reports(e)) ADD_FAILURE() << r.text;
    e->sys.comm_close(e, &L.CommHandle);
}

}  // namespace
