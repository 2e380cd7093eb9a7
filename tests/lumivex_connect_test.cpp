// Connect and close against the simulator on a pseudo-terminal, compared by
// the frames the device received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <map>
#include <memory>

#include "lumisim_host.h"
#include "lumisim_states.h"
#include "lumivex_ctrl.h"

namespace {

using namespace lumivex;
using lumisim::Fault;
using lumisim::FaultKind;
using lumisim::Report;
using qn::test::all_to_hand_back;

std::string idx(const char* code, int i) { return std::string(code) + " 0" + std::to_string(i); }

// The connect's reads in their order, for the outputs and channels given.
std::vector<std::string> connect_frames(unsigned outputs_present)
{
    std::vector<std::string> f = {"00 44", "00 40", "00 AC", "01 04", "01 48"};
    for (int i = 0; i < 4; ++i)
        if (outputs_present & (1u << i))
            for (const char* code : {"00 EC", "00 F8"}) f.push_back(idx(code, i));
    for (int i = 0; i < 4; ++i)
        for (const char* code : {"00 CC", "00 BC", "00 D4", "00 E0", "00 C4", "00 68", "00 70", "00 78"})
            f.push_back(idx(code, i));
    return f;
}

const char* failure_text(const std::string& frame)
{
    static const std::map<std::string, const char*> texts = {
        {"00 44", "Lumivex error flushing USB buffers. Connect failed."},
        {"00 40", "Lumivex connect failed to read firmware version."},
        {"00 AC", "Lumivex connect failed to read LEDs present."},
        {"01 04", "Lumivex connect failed to read cycle time."},
        {"01 48", "Lumivex connect failed to read status bundle."},
        {"00 EC", "Lumivex connect failed to read Aux timer 1."},
        {"00 F8", "Lumivex connect failed to read Aux timer 2."},
        {"00 CC", "Lumivex connect failed to read LED name."},
        {"00 BC", "Lumivex connect failed to read LED wavelength."},
        {"00 D4", "Lumivex connect failed to read LED timer 1."},
        {"00 E0", "Lumivex connect failed to read LED timer 2."},
        {"00 C4", "Lumivex connect failed to read filter data."},
        {"00 68", "Lumivex connect failed to read LED gain."},
        {"00 70", "Lumivex connect failed to read LED USB percent."},
        {"00 78", "Lumivex connect failed to read LED USB bits."},
    };
    return texts.at(frame.substr(0, 5));
}

// Channel 0 on with USB control, high gain and boost; 1 off; 2 on with
// scale; 3 off. Each channel's stored values differ.
lumisim::State device_state()
{
    lumisim::State s;
    s.firmware[0] = 3;
    s.firmware[1] = 14;
    s.cycling = false;
    s.cycle_ms = 2500;
    lumisim::Channel& c0 = lumisim::blue_470_band_pass(s.channels[0]);
    c0.timers[0] = {true, 100, 250};
    c0.level_tenths = 123;
    c0.bits = 0x1234;
    c0.on = c0.usb_control = c0.high_gain = c0.boost = c0.gain_flag = true;
    s.channels[2].on = s.channels[2].scale = true;
    lumisim::at_wavelength(s.channels[2], 365);
    s.channels[2].timers[1] = {true, 0, 9999};
    s.outputs[1].timers[0] = {true, 5, 10};
    return s;
}

// The hand-back of that light source: USB control of every channel first,
// then the status it reads itself, then what the status says: channel 0's
// high gain and boost off, 1 and 3 on, 2's scale off. Whatever the step
// that failed, an earlier status is never what it goes by.
const std::vector<std::string> kHandBack = {"00 58 00", "00 58 01", "00 58 02", "00 58 03", "01 48",
                                            "00 64 00", "00 A4 00", "00 48 01", "00 90 02", "00 48 03"};

// The light source of the case under way, and what the transport wrote to it.
lumisim::Simulator* g_device = nullptr;
int64_t g_written = 0;
// Told of each new bound a read runs under, on the reading thread.
std::function<void(int64_t deadline_ns)> g_on_bound;

int64_t counted_write(qn::p_qn engine, void* id, char* buffer, int64_t n)
{
    const int64_t r = engine->sys.comm_write(engine, id, buffer, n);
    if (r == qn::QN_OK) g_written += n;
    return r;
}

// A read starts once the simulated light source has sent every reply due
// before the read would end (its limit, or the exchange's bound): a device
// on time, however slow, is on time however late a busy machine runs the
// simulator's thread. The wait never outlasts the bound, which ends the
// exchange whatever the device does.
int64_t answered_read(qn::p_qn engine, void* id, char* buffer, int64_t n)
{
    if (g_device != nullptr) {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t ends = now + (500 + 100 * n) * 1'000'000;
        std::chrono::milliseconds within(20000);
        const int64_t bound = qn_platform_comm_bound(0);
        qn_platform_comm_bound(bound);
        static thread_local int64_t last_bound = 0;
        if (bound != last_bound && bound != 0 && g_on_bound) g_on_bound(bound);
        last_bound = bound;
        if (bound != 0) {
            ends = std::min(ends, bound);
            within = std::min(within, std::chrono::milliseconds(std::max<int64_t>((bound - now) / 1'000'000, 0)));
        }
        (void)g_device->wait_replied(g_written, within, ends);
    }
    return engine->sys.comm_read(engine, id, buffer, n);
}

// A thread's time spent ready to run but kept from a processor, in ms
// since it started (0 where the kernel does not say).
int64_t kept_from_processor_ms(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return 0;
    return waiting / 1'000'000;
}

// What a busy machine added to the calling thread's time past a moment:
// the time it was kept from a processor from then until past() is asked.
// What follows a bound's end is the bound's rule; this is not.
class KeptPast {
public:
    explicit KeptPast(std::chrono::steady_clock::time_point moment)
        : tid_(static_cast<pid_t>(::syscall(SYS_gettid))), watch_([this, moment] {
              std::unique_lock<std::mutex> g(lock_);
              if (!changed_.wait_until(g, moment, [this] { return done_; })) at_ = kept_from_processor_ms(tid_);
          })
    {
    }
    ~KeptPast() { stop(); }
    int64_t past()
    {
        stop();
        return at_ < 0 ? 0 : kept_from_processor_ms(tid_) - at_;
    }

private:
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        changed_.notify_all();
        if (watch_.joinable()) watch_.join();
    }
    const pid_t tid_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    int64_t at_ = -1;  // when the moment came
    std::thread watch_;
};

// A simulated light source whose replies the transport's reads wait for.
class AnsweredPort : public lumisim::SimulatedPort {
public:
    explicit AnsweredPort(const lumisim::State& state = {}) : SimulatedPort(state)
    {
        g_device = &sim();
        g_written = 0;
    }
    ~AnsweredPort()
    {
        if (g_device == &sim()) g_device = nullptr;
    }
};

int g_comm_fails = 0;
void comm_fail(PLumivex L)
{
    ++g_comm_fails;
    L->Engine->sys.comm_close(L->Engine, &L->CommHandle);
}

class Connect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumisim::take_errors(e);
        lumivex::BindProtocol(e);
        cpCommWrite = counted_write;
        cpCommRead = answered_read;
        ClearLumivex(&L);
        L.OnCommFail = comm_fail;
        g_comm_fails = 0;
        notes.take();  // the engine's own start
    }
    void TearDown() override
    {
        if (L.CommHandle) e->sys.comm_close(e, &L.CommHandle);
        lumisim::take_errors(e);
        lumivex::BindProtocol(e);
    }
    std::vector<std::string> after(const std::vector<std::string>& frames, size_t from)
    {
        return std::vector<std::string>(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end());
    }

    qn::p_qn e = nullptr;
    TLumivex L;
    lumisim::NotificationLog notes;
};

TEST_F(Connect, FourChannelsGive45ExchangesInOrderAndTheWholeState)
{
    AnsweredPort port(device_state());
    void* token = reinterpret_cast<void*>(0x70c);
    ASSERT_EQ(LumivexConnect(e, token, port.com(), &L), qn::QN_OK);
    EXPECT_EQ(port.frames(), connect_frames(0xF));
    EXPECT_EQ(port.traffic().size(), 90u);
    EXPECT_TRUE(lumisim::take_errors(e).empty());
    EXPECT_TRUE(notes.take().empty());

    EXPECT_EQ(L.Engine, e);
    EXPECT_EQ(L.ComPort, port.com());
    EXPECT_EQ(L.Modulet, token);
    EXPECT_NE(L.CommHandle, nullptr);
    EXPECT_EQ(L.FirmwareHigh, 3);
    EXPECT_EQ(L.FirmwareLow, 14);
    EXPECT_FALSE(L.DoCycle);
    EXPECT_EQ(L.CycleTime, 2500u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(L.LEDs[i].Present) << i;
        EXPECT_TRUE(L.Aux[i].Present) << i;
    }
    const TLED& c0 = L.LEDs[0];
    EXPECT_STREQ(c0.Name, "Blue    ");
    EXPECT_EQ(c0.Wavelength, 470u);
    EXPECT_EQ(c0.Timers[0].Enabled, 1);
    EXPECT_EQ(c0.Timers[0].OnTime, 100);
    EXPECT_EQ(c0.Timers[0].OffTime, 250);
    EXPECT_EQ(c0.Timers[1].Enabled, 0);
    EXPECT_TRUE(c0.Filter.Valid);
    EXPECT_TRUE(c0.Filter.StoredInHead);
    EXPECT_EQ(c0.Filter.Centre, 470u);
    EXPECT_EQ(c0.Filter.Bandwidth, 20);
    EXPECT_EQ(c0.GainFlag, 1);
    EXPECT_EQ(c0.HighGain, 1);
    EXPECT_EQ(c0.LEDOn, 1);
    EXPECT_EQ(c0.ControlMode, 1);
    EXPECT_EQ(c0.Boost, 1);
    EXPECT_EQ(c0.Ready, 1);
    EXPECT_DOUBLE_EQ(c0.USBPercent, 12.3);
    EXPECT_DOUBLE_EQ(c0.ReadPercent, 12.3);
    EXPECT_EQ(c0.USBBits, 0x1234);
    EXPECT_DOUBLE_EQ(c0.BundleRatio, 1.0);
    EXPECT_STREQ(L.LEDs[1].Name, "Channel2");
    EXPECT_EQ(L.LEDs[1].Wavelength, 0u);
    EXPECT_TRUE(L.LEDs[1].Filter.ShortOpen && L.LEDs[1].Filter.LongOpen);
    EXPECT_EQ(L.LEDs[2].Scale, 1);
    EXPECT_EQ(L.LEDs[2].Wavelength, 365u);
    EXPECT_EQ(L.LEDs[2].Timers[1].OffTime, 9999);
    EXPECT_EQ(L.Aux[1].Timers[0].Enabled, 1);
    EXPECT_EQ(L.Aux[1].Timers[0].OnTime, 5);
    EXPECT_EQ(L.Aux[1].Timers[0].OffTime, 10);
    EXPECT_EQ(L.Aux[0].Timers[0].Enabled, 0);
    EXPECT_FALSE(L.Connected);

    // A reconnect of the open record skips the open and reads it all again.
    port.sim().clear_log();
    ASSERT_EQ(LumivexConnect(e, token, port.com(), &L), qn::QN_OK);
    EXPECT_EQ(port.frames(), connect_frames(0xF));
}

TEST_F(Connect, NoChannelFittedStillReadsEveryChannel)
{
    lumisim::State s;
    for (lumisim::Channel& c : s.channels) c.fitted = false;
    AnsweredPort port(s);
    ASSERT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_OK);
    EXPECT_EQ(port.frames(), connect_frames(0));
    EXPECT_EQ(port.frames().size(), 37u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(L.LEDs[i].Present);
        EXPECT_FALSE(L.Aux[i].Present);
        EXPECT_EQ(L.LEDs[i].Ready, 0);
        EXPECT_EQ(L.LEDs[i].Timers[0].Enabled, 0);
        EXPECT_EQ(std::string(L.LEDs[i].Name), "Channel" + std::to_string(i + 1));
    }
}

TEST_F(Connect, AFailureAtAnyStepHandsBackClosesAndReportsThatStep)
{
    const std::vector<std::string> order = connect_frames(0xF);
    std::map<std::string, uint64_t> seen;
    for (size_t k = 0; k < order.size(); ++k) {
        const std::string& frame = order[k];
        uint64_t nth = ++seen[frame.substr(0, 5)];
        SCOPED_TRACE(frame + " #" + std::to_string(nth));
        AnsweredPort port(device_state());
        int code = std::stoi(frame.substr(0, 2) + frame.substr(3, 2), nullptr, 16);
        port.sim().add_fault({FaultKind::bad_status, code, nth});
        ClearLumivex(&L);
        L.OnCommFail = comm_fail;

        EXPECT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_ERR_READ);
        std::vector<std::string> expected(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        expected.push_back("00 44");
        expected.insert(expected.end(), kHandBack.begin(), kHandBack.end());
        EXPECT_EQ(port.frames(), expected);
        EXPECT_EQ(L.CommHandle, nullptr);
        EXPECT_FALSE(L.Connected);
        const char* text = failure_text(frame);
        EXPECT_EQ(lumisim::take_errors(e), (std::vector<Report>{{qn::QN_ERR_READ, qn::QN_NOTIFY_ERROR_ABORT, text}}));
        EXPECT_EQ(notes.take(), (std::vector<Report>{{qn::QN_OK, qn::QN_NOTIFY_ERROR_ABORT, text}}));
        EXPECT_EQ(g_comm_fails, 0);
    }
}

// A light source late on every command, each reply well within the port's
// time-outs: 650 ms, so that the connect's bound falls inside an exchange.
constexpr int kLateMs = 650;
// What may follow the bound: the port's close and the reports.
constexpr int64_t kPastBoundMs = 250;

// The hand-back's order: USB control of every channel first, then the
// status, then what it says, channel by channel.
std::vector<std::string> hand_back_all()
{
    std::vector<std::string> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(idx("00 58", i));
    frames.push_back("01 48");
    for (int i = 0; i < 4; ++i)
        for (const char* code : {"00 48", "00 64", "00 90", "00 A4"}) frames.push_back(idx(code, i));
    return frames;
}

// The connect ends at its bound: the step under way fails the connect with
// its own text. The close that follows has a bound of its own, not what the
// connect left: it first takes the cut reply off the line, then hands back
// USB control of every channel and what else its bound leaves time for.
TEST_F(Connect, ASlowDeviceEndsTheConnectAtItsBoundAndItsCloseHandsBackUnderItsOwn)
{
    AnsweredPort port(all_to_hand_back());
    port.sim().add_fault({FaultKind::delay, -1, 1, true, kLateMs});
    const auto t0 = std::chrono::steady_clock::now();
    // What a busy machine kept the thread from past each bound's end: the
    // connect's until the close's reads start, the close's until it ends.
    KeptPast past_connect(t0 + std::chrono::milliseconds(kLumivexConnectBoundMs));
    std::optional<KeptPast> past_close;
    std::vector<int64_t> bounds;
    int64_t kept_connect = 0, close_ends = 0;
    g_on_bound = [&](int64_t deadline_ns) {
        bounds.push_back(deadline_ns);
        if (bounds.size() == 2) kept_connect = past_connect.past();
        // The close's own bound is the latest; a look at the cut reply's
        // rest within it ends sooner.
        if (bounds.size() < 2 || deadline_ns <= close_ends) return;
        close_ends = deadline_ns;
        past_close.emplace(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
    };
    EXPECT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_ERR_READ);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const int64_t kept = kept_connect + (past_close ? past_close->past() : 0);
    g_on_bound = nullptr;
    ASSERT_GE(bounds.size(), 2u) << "the connect's reads under its bound, then the close's under its own";
    EXPECT_GE((close_ends - bounds.front()) / 1'000'000, kLumivexCloseBoundMs) << "the close's bound is its own";

    // The connect's reads up to the one the bound cut off, then the close.
    const std::vector<std::string> order = connect_frames(0xF);
    const std::vector<std::string> frames = port.frames();
    size_t reads = 0;
    while (reads < frames.size() && reads < order.size() && frames[reads] == order[reads]) ++reads;
    ASSERT_GT(reads, 5u) << "the status was read: there was something to hand back";
    ASSERT_LT(reads, order.size()) << "the whole connect ran";
    std::vector<std::string> closing = after(frames, reads);
    // The rest of the reply the bound cut is taken off the line, or, once
    // its time has passed, set aside by a flush before the hand-back.
    if (!closing.empty() && closing.front() == "00 44") closing.erase(closing.begin());
    const std::vector<std::string> all = hand_back_all();
    ASSERT_GE(closing.size(), 4u);
    ASSERT_LT(closing.size(), all.size()) << "the close's own bound ran out";
    EXPECT_EQ(closing, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(closing.size())));
    for (const lumisim::Channel& c : port.sim().state().channels) EXPECT_FALSE(c.usb_control);
    EXPECT_GE(took.count(), kLumivexConnectBoundMs + kLumivexCloseBoundMs);
    EXPECT_LE(took.count() - kept, kLumivexConnectBoundMs + kLumivexCloseBoundMs + 2 * kPastBoundMs)
        << "kept from a processor past the bounds " << kept << " ms";
    // Every step took at least the device's lateness: the one before the
    // last still ended within the bound.
    EXPECT_LE(static_cast<int64_t>(reads - 1) * kLateMs, kLumivexConnectBoundMs);
    const char* text = failure_text(order[reads - 1]);
    std::vector<Report> errors = lumisim::take_errors(e);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), (Report{qn::QN_ERR_READ, qn::QN_NOTIFY_ERROR_ABORT, text}));
    // The device was slow; its line did not fail.
    for (const Report& r : errors) EXPECT_NE(r.text.rfind("Lumivex module", 0), 0u) << r.text;
    EXPECT_EQ(notes.take(), (std::vector<Report>{{qn::QN_OK, qn::QN_NOTIFY_ERROR_ABORT, text}}));
    EXPECT_EQ(L.CommHandle, nullptr);
    EXPECT_EQ(g_comm_fails, 0);
}

// A close alone of the same light source hands back what its bound leaves
// time for, USB control first, and closes the port at the bound; inside an
// outer bound that has run out it still has its own.
TEST_F(Connect, ASlowDevicesCloseEndsAtItsOwnBound)
{
    for (bool outer_spent : {false, true}) {
        SCOPED_TRACE(outer_spent ? "outer bound spent" : "no outer bound");
        AnsweredPort port(all_to_hand_back());
        ClearLumivex(&L);
        L.OnCommFail = comm_fail;
        ASSERT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_OK);
        port.sim().clear_log();
        port.sim().add_fault({FaultKind::delay, -1, 1, true, kLateMs});
        const ExchangeBound spent(outer_spent ? 0 : kLumivexConnectBoundMs);
        const auto t0 = std::chrono::steady_clock::now();
        KeptPast busy(t0 + std::chrono::milliseconds(kLumivexCloseBoundMs));
        LumivexClose(e, &L);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const int64_t kept = busy.past();

        const std::vector<std::string> all = hand_back_all();
        const std::vector<std::string> frames = port.frames();
        ASSERT_LT(frames.size(), all.size());
        EXPECT_EQ(frames, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(frames.size())));
        EXPECT_GE(took.count(), kLumivexCloseBoundMs);
        EXPECT_LE(took.count() - kept, kLumivexCloseBoundMs + kPastBoundMs) << "kept from a processor past the bound " << kept << " ms";
        EXPECT_LE(static_cast<int64_t>(frames.size() - 1) * kLateMs, kLumivexCloseBoundMs);
        EXPECT_EQ(L.CommHandle, nullptr);
        EXPECT_EQ(g_comm_fails, 0);
    }
}

TEST_F(Connect, ShortStatusBundleAndSilentDevice)
{
    struct Case {
        const char* name;
        Fault fault;
        const char* text;
        std::vector<std::string> frames;
        int comm_fails;
        size_t port_reports;  // the transport's own
    };
    std::vector<std::string> short_bundle = {"00 44", "00 40", "00 AC", "01 04", "01 48", "00 44"};
    short_bundle.insert(short_bundle.end(), kHandBack.begin(), kHandBack.end());
    // A reply that never comes is no failure of the port: the hand-back gives
    // it its time, flushes the device and hands it back.
    std::vector<std::string> no_firmware = {"00 44", "00 40", "00 44"};
    no_firmware.insert(no_firmware.end(), kHandBack.begin(), kHandBack.end());
    const Case cases[] = {
        {"status bundle too short", {FaultKind::short_reply, 0x0148}, "Lumivex connect failed to read status bundle.",
         short_bundle, 0, 0},
        {"no firmware reply", {FaultKind::no_reply, 0x0040}, "Lumivex connect failed to read firmware version.",
         no_firmware, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweredPort port(device_state());
        port.sim().add_fault(c.fault);
        ClearLumivex(&L);
        L.OnCommFail = comm_fail;
        g_comm_fails = 0;
        EXPECT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_ERR_READ);
        EXPECT_EQ(port.frames(), c.frames);
        EXPECT_EQ(L.CommHandle, nullptr);
        EXPECT_EQ(g_comm_fails, c.comm_fails);
        std::vector<Report> errors = lumisim::take_errors(e);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), (Report{qn::QN_ERR_READ, qn::QN_NOTIFY_ERROR_ABORT, c.text}));
        size_t own = 0;
        for (const Report& r : errors) own += r.text.rfind("Lumivex module", 0) == 0;
        EXPECT_EQ(own, c.port_reports);
        EXPECT_EQ(notes.take(), (std::vector<Report>{{qn::QN_OK, qn::QN_NOTIFY_ERROR_ABORT, c.text}}));
    }
}

TEST_F(Connect, AFailedOpenChangesNothingButTheErrorList)
{
    lumisim::Pty gone = lumisim::open_pty();
    int32_t com = static_cast<int32_t>(qn_platform_com_assign(("node:" + gone.path).c_str(), gone.path.c_str()));
    qn_platform_com_forget(gone.path.c_str());
    ::close(gone.master);

    EXPECT_EQ(LumivexConnect(e, reinterpret_cast<void*>(0x1), com, &L), qn::QN_ERR_OPEN);
    EXPECT_EQ(L.Engine, nullptr);
    EXPECT_EQ(L.ComPort, -1);
    EXPECT_EQ(L.Modulet, nullptr);
    EXPECT_EQ(L.CommHandle, nullptr);
    std::vector<Report> errors = lumisim::take_errors(e);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), (Report{qn::QN_ERR_OPEN, qn::QN_NOTIFY_ERROR_ABORT, "Lumivex connection failed."}));
    EXPECT_TRUE(notes.take().empty());
}

TEST_F(Connect, AReconnectThatFailsItsSanityChecksClosesThePort)
{
    // A second engine of the caller's own.
    auto record = std::make_unique<qn::_s_qn_ctrl_set_1_1>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof *record);
    record->version = qn::QN_CTRL_SET_VERSION;
    record->name = "other engine";
    qn::p_qn other = record.get();
    ASSERT_EQ(lib_init(&other), qn::QN_OK);
    notes.take();

    lumisim::SimulatedPort elsewhere;
    void* token = reinterpret_cast<void*>(0x70c);
    struct Case {
        const char* text;
        qn::p_qn engine;
        int32_t com;
        void* modulet;
    };
    const Case cases[] = {
        {"Lumivex Engine sanity check failed.", other, elsewhere.com(), nullptr},
        {"Lumivex Comm port sanity check failed.", e, elsewhere.com(), nullptr},
        {"Lumivex Modulet sanity check failed.", e, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AnsweredPort port(device_state());
        ClearLumivex(&L);
        ASSERT_EQ(LumivexConnect(e, token, port.com(), &L), qn::QN_OK);
        port.sim().clear_log();
        EXPECT_EQ(LumivexConnect(c.engine, c.modulet, c.com ? c.com : port.com(), &L), qn::QN_ERR_READ);
        EXPECT_EQ(port.frames(), kHandBack);
        EXPECT_TRUE(elsewhere.frames().empty());
        EXPECT_EQ(L.CommHandle, nullptr);
        EXPECT_EQ(lumisim::take_errors(c.engine),
                  (std::vector<Report>{{qn::QN_ERR_READ, qn::QN_NOTIFY_ERROR_ABORT, c.text}}));
        EXPECT_EQ(notes.take(), (std::vector<Report>{{qn::QN_OK, qn::QN_NOTIFY_ERROR_ABORT, c.text}}));
    }
    lib_term(other);
    other->mem.term(other);
}

TEST_F(Connect, CloseHandsEveryChannelBackToThePanel)
{
    AnsweredPort port(device_state());
    ASSERT_EQ(LumivexConnect(e, nullptr, port.com(), &L), qn::QN_OK);
    port.sim().clear_log();
    LumivexClose(e, &L);
    EXPECT_EQ(port.frames(), kHandBack);
    EXPECT_EQ(L.CommHandle, nullptr);
    for (const TLED& c : L.LEDs) {
        EXPECT_EQ(c.LEDOn, 1);
        EXPECT_EQ(c.ControlMode, 0);
        EXPECT_EQ(c.HighGain, 0);
        EXPECT_EQ(c.Scale, 0);
        EXPECT_EQ(c.Boost, 0);
    }
    for (const lumisim::Channel& c : port.sim().state().channels) {
        EXPECT_TRUE(c.on);
        EXPECT_FALSE(c.usb_control || c.high_gain || c.scale || c.boost);
    }
    EXPECT_TRUE(lumisim::take_errors(e).empty());

    // A closed port: nothing is sent.
    port.sim().clear_log();
    LumivexClose(e, &L);
    EXPECT_TRUE(port.frames().empty());
    EXPECT_TRUE(lumisim::take_errors(e).empty());
}

}  // namespace
