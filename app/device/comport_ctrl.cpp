#include "comport_ctrl.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "lumivex_codes.h"

namespace lumivex {

using namespace qn;
using namespace codes;

p_qn cpEngine = nullptr;
f_qn_sys_comm_write cpCommWrite = nullptr;
f_qn_sys_comm_read cpCommRead = nullptr;
f_qn_str_sint_to_str cpSintToStr = nullptr;
f_qn_error_push_str cpErrorPushStr = nullptr;
f_qn_str_uint_to_hex cpUintToHex = nullptr;
f_qn_sys_sleep cpSleep = nullptr;
f_qn_sys_yield cpYield = nullptr;
f_comm_drain cpCommDrain = qn_platform_comm_drain;
f_comm_bound cpCommBound = qn_platform_comm_bound;
f_comm_bound_passed cpCommBoundPassed = qn_platform_comm_bound_passed;
f_comm_last_read cpCommLastRead = qn_platform_comm_last_read;

void BindProtocol(p_qn engine)
{
    cpEngine = engine;
    cpCommWrite = engine->sys.comm_write;
    cpCommRead = engine->sys.comm_read;
    cpSintToStr = engine->str.sint_to_str;
    cpErrorPushStr = engine->error_push_str;
    cpUintToHex = engine->str.uint_to_hex;
    cpSleep = engine->sys.sleep;
    cpYield = engine->sys.yield;
    cpCommDrain = qn_platform_comm_drain;
    cpCommBound = qn_platform_comm_bound;
    cpCommBoundPassed = qn_platform_comm_bound_passed;
    cpCommLastRead = qn_platform_comm_last_read;
}

namespace {

constexpr uint64_t kPortFailureFlags = QN_NOTIFY_WARNING;

// After a bad reply, what is still on its way is waited out for this long
// before the flush goes, and no longer than the bound in all.
constexpr int64_t kDrainQuietMs = 20;
constexpr int64_t kDrainMaxMs = 500;

// A flush may flush once more; one at this depth whose reply is bad gives up,
// so a device that only sends garbage cannot hold the main thread for ever.
constexpr int32_t kMaxFlushDepth = 2;

// The status bundle is the longest reply of the command set. A header that
// announces more is garbage: waiting for it would hold the main thread for
// the read time-out of up to 255 bytes.
constexpr int16_t kStatusBundleLength = 33;
constexpr int16_t kLongestReply = kStatusBundleLength;

// A late reply, a few stray bytes, even a reply of the longest length a
// header can announce are flushed away; a device that sends more than four
// of those that no reply accounts for, with no exchange succeeding in
// between, babbles: its line is failed, as one that stopped answering is,
// rather than drained for ever.
constexpr int64_t kStrayBytesBound = 4 * (2 + 255);

void log_line(PLumivex L, const char* text)
{
    if (L->OnUSBLog) L->OnUSBLog(L, text);
}

void log_bytes(PLumivex L, const uint8_t* bytes, int count, const char* prefix)
{
    if (!L->OnUSBLog) return;
    std::string line = prefix;
    for (int i = 0; i < count; ++i) AppendHexByte(line, bytes[i]);
    L->OnUSBLog(L, line.c_str());
}

// A read of n bytes ends after this at the latest (the serial layer's
// time-outs): the header's 700 ms.
constexpr int64_t read_limit_ms(int64_t bytes) { return 500 + 100 * bytes; }

// An exchange of the GUI thread that finds the rest of a late reply owed,
// its wait for it over, still looks this long for what has come meanwhile.
constexpr int64_t kOwedLookMs = 10;

std::atomic<int> g_quit_step{static_cast<int>(TQuitStep::Running)};
static_assert(std::atomic<int>::is_always_lock_free, "taken from a signal handler");

// The calling thread's hand-back: what tells it that its port went away.
thread_local const std::atomic<bool>* t_gone = nullptr;
const std::atomic<bool> g_never_gone{false};

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failure that the thread's bound, the program's end or the port's going
// cut short: the device was slow, its line did not fail. A hand-back is cut
// by its bound and its port's going only.
bool cut_short()
{
    if (t_gone) return ExchangeBound::Passed() || t_gone->load();
    return ExchangeBound::Passed() || QuitPending();
}

int64_t last_read() { return cpCommLastRead ? std::max<int64_t>(cpCommLastRead(), 0) : 0; }

// The light source was asked, or sent part of a reply: silence counts from
// the first unanswered question, and again from each byte of a reply still
// coming; an answer taken whole ends it.
void asked(PLumivex L)
{
    if (L->SilentSinceNs == 0) L->SilentSinceNs = steady_ns();
}
void heard_part(PLumivex L) { L->SilentSinceNs = steady_ns(); }
void answered(PLumivex L) { L->SilentSinceNs = 0; }
bool silent_too_long(const TLumivex& L)
{
    return L.SilentSinceNs != 0 && steady_ns() - L.SilentSinceNs >= kPortSilentMs * 1'000'000;
}

// The rest of a cut reply: its next exchange takes it off the line first,
// and one of the GUI thread waits for it until the cut read's own limit has
// passed once more.
void owe(PLumivex L, int32_t header, int32_t payload)
{
    L->OwedHeader = header;
    L->OwedPayload = payload;
    L->OwedUntilNs = steady_ns() + read_limit_ms(header > 0 ? header : payload) * 1'000'000;
}
void owe_nothing(PLumivex L)
{
    L->OwedHeader = 0;
    L->OwedPayload = 0;
    L->OwedUntilNs = 0;
}

// Once per port's opening. `gone`: the port itself failed, rather than the
// light source (silent, babbling).
void report_port_failure(PLumivex L, int64_t code, const char* what, bool gone)
{
    if (L->FailureTold) return;
    L->FailureTold = true;
    std::string text = what;
    text += cpSintToStr(cpEngine, L->ComPort);
    text += ".";
    cpErrorPushStr(cpEngine, code, kPortFailureFlags, text.c_str(), 0);
    L->PortGone = gone;
    if (L->OnCommFail) L->OnCommFail(L);
}

// A read that did not end with the bytes it wanted: a time-out is a cut
// exchange (false), anything else the port's failure (true).
bool port_failed(int64_t result) { return result != QN_OK && result != QN_ERR_SIZE; }

void flush_device(PLumivex L)
{
    if (L->FlushDepth < kMaxFlushDepth) FlushUSB(L);
}

// Counts bytes that no reply accounts for; true once they are past the
// bound, which fails the line (the failure procedure closes the port).
bool stray(PLumivex L, int64_t bytes)
{
    if (bytes <= 0) return false;
    L->StrayBytes += bytes;
    if (L->StrayBytes <= kStrayBytesBound) return false;
    L->StrayBytes = 0;
    report_port_failure(L, QN_ERR_READ, "Lumivex module failed to read from COM", false);
    return true;
}

uint8_t hi(uint16_t code) { return static_cast<uint8_t>(code >> 8); }
uint8_t lo(uint16_t code) { return static_cast<uint8_t>(code & 0xFF); }

// Numbers 0 to 9999 travel as value div 100 and value mod 100.
void put_pair(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value / 100);
    at[1] = static_cast<uint8_t>(value % 100);
}

uint32_t get_pair(const uint8_t* at) { return at[0] * 100u + at[1]; }

uint16_t get_word(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

bool controller_command(PLumivex L, uint16_t code, int16_t expected)
{
    const uint8_t frame[2] = {hi(code), lo(code)};
    return Transact(L, frame, 0, 2, expected);
}

// A channel or output frame: code, index byte, then the parameters.
template <size_t N>
bool indexed_command(PLumivex L, int16_t index, uint16_t code, const uint8_t (&params)[N], uint32_t wait,
                     int16_t expected)
{
    uint8_t frame[3 + N] = {hi(code), lo(code), static_cast<uint8_t>(index & 0xFF)};
    std::memcpy(frame + 3, params, N);
    return Transact(L, frame, wait, static_cast<int16_t>(3 + N), expected);
}

bool indexed_command(PLumivex L, int16_t index, uint16_t code, uint32_t wait, int16_t expected)
{
    const uint8_t frame[3] = {hi(code), lo(code), static_cast<uint8_t>(index & 0xFF)};
    return Transact(L, frame, wait, 3, expected);
}

bool channel(PLED LED, uint16_t code, uint32_t wait = 0, int16_t expected = 0)
{
    return LED && LED->Owner && indexed_command(LED->Owner, LED->Index, code, wait, expected);
}

bool channel_switch(PLED LED, int64_t flag, uint16_t on, uint16_t off)
{
    return channel(LED, flag == 1 ? on : off);
}

// ---------------------------------------------------------------- timers ---

bool write_timer(PLumivex owner, int16_t index, const TLxTmr& t, uint16_t code)
{
    uint8_t times[4] = {255, 255, 255, 255};
    if (t.Enabled == 1) {
        put_pair(times, t.OnTime);
        put_pair(times + 2, t.OffTime);
    }
    return owner && indexed_command(owner, index, code, times, 0, 0);
}

bool read_timer(PLumivex owner, int16_t index, TLxTmr& t, uint16_t code)
{
    if (!owner || !indexed_command(owner, index, code, 0, 4)) return false;
    const uint8_t* b = owner->Reply;
    bool all255 = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    bool all99 = b[0] == 99 && b[1] == 99 && b[2] == 99 && b[3] == 99;
    if (all255 || all99) {
        t.Enabled = 0;
        return true;
    }
    t.Enabled = 1;
    t.OnTime = static_cast<uint16_t>(get_pair(b));
    t.OffTime = static_cast<uint16_t>(get_pair(b + 2));
    return true;
}

bool clear_timer(PLumivex owner, int16_t index, uint16_t code)
{
    return owner && indexed_command(owner, index, code, 0, 0);
}

// Keeps the flush nesting balanced whatever a report procedure does.
struct flush_level {
    PLumivex L;
    explicit flush_level(PLumivex l) : L(l) { ++L->FlushDepth; }
    ~flush_level() { --L->FlushDepth; }
};

}  // namespace

// ------------------------------------------------------------ transport ---

ExchangeBound::ExchangeBound(int64_t ms, Kind kind)
{
    // A deadline of 0 would lift the bound.
    const int64_t deadline = std::max<int64_t>(steady_ns() + std::max<int64_t>(ms, 0) * 1'000'000, 1);
    before_ = cpCommBound ? cpCommBound(deadline) : 0;
    if (kind == Nested && before_ != 0 && before_ < deadline) cpCommBound(before_);
}

ExchangeBound::~ExchangeBound()
{
    if (cpCommBound) cpCommBound(before_);
}

bool ExchangeBound::Passed() { return cpCommBoundPassed && cpCommBoundPassed() != 0; }

TQuitStep QuitStep() { return static_cast<TQuitStep>(g_quit_step.load()); }

namespace {
// Moves the quit on to `step`, never back.
void quit_to(TQuitStep step)
{
    int now = g_quit_step.load();
    while (now < static_cast<int>(step) && !g_quit_step.compare_exchange_weak(now, static_cast<int>(step))) {
    }
}
}  // namespace

void RequestEnd() { quit_to(TQuitStep::Requested); }
void BeginHandBack() { quit_to(TQuitStep::HandingBack); }
void EndQuit() { quit_to(TQuitStep::Ended); }
void QuitReset() { g_quit_step.store(static_cast<int>(TQuitStep::Running)); }
bool QuitPending() { return QuitStep() == TQuitStep::Requested; }

HandingBack::HandingBack(const std::atomic<bool>* gone, int gone_fd)
    : before_(t_gone), watched_(qn_platform_quit_watch_thread(gone_fd < 0 ? -1 : gone_fd))
{
    t_gone = gone ? gone : &g_never_gone;
}

HandingBack::~HandingBack()
{
    t_gone = before_;
    qn_platform_quit_watch_thread(watched_);
}

bool HandingBack::OnThisThread() { return t_gone != nullptr; }

void AppendHexByte(std::string& line, uint8_t value)
{
    line += " , 0x";
    line += cpUintToHex(cpEngine, value);
}

namespace {
// A port that was let go of after a reported failure sends and reads
// nothing; one closed otherwise fails as the port's services fail it.
bool told_closed(const TLumivex& L) { return L.CommHandle == nullptr && L.FailureTold; }
}  // namespace

bool SendCommand(PLumivex L, const uint8_t* bytes, int16_t count)
{
    // The handle is read afresh: a failure procedure may have closed the port.
    if (told_closed(*L)) return false;
    int64_t r = cpCommWrite(cpEngine, L->CommHandle, reinterpret_cast<char*>(const_cast<uint8_t*>(bytes)), count);
    if (r != QN_OK) {
        if (port_failed(r)) {
            report_port_failure(L, r, "Lumivex module failed to write to COM", true);
            return false;
        }
        // The line did not take it in time: a question all the same, which
        // the light source is silent on.
        asked(L);
        if (silent_too_long(*L)) report_port_failure(L, r, "Lumivex module failed to write to COM", false);
        return false;
    }
    asked(L);
    log_bytes(L, bytes, count, "O/P ");
    return true;
}

bool ReadReply(PLumivex L, int16_t& Length, bool& Flushed)
{
    Flushed = false;
    if (told_closed(*L)) return false;
    std::memset(L->Reply, 0, 5);
    int64_t r = cpCommRead(cpEngine, L->CommHandle, reinterpret_cast<char*>(L->Reply), 2);
    if (r != QN_OK) {
        if (port_failed(r)) {
            report_port_failure(L, r, "Lumivex module failed to read from COM", true);
            return false;
        }
        const int32_t got = static_cast<int32_t>(std::min<int64_t>(last_read(), 1));
        if (got > 0 && !cut_short()) {
            // A byte, then nothing: garbled, and flushed.
            answered(L);
            return false;
        }
        // Late, or cut by a bound or the quit: the reply may still come, and
        // the next exchange must not take it for its own.
        if (got > 0) {
            heard_part(L);
            L->OwedStatus = L->Reply[0];
        }
        owe(L, 2 - got, 0);
        if (silent_too_long(*L)) report_port_failure(L, r, "Lumivex module failed to read from COM", false);
        return false;
    }
    heard_part(L);
    log_bytes(L, L->Reply, 2, "I/P ");
    uint8_t status = L->Reply[0];
    L->LastStatus = status;
    bool accepted = true;
    if ((status == 0x01 || status == 0xFF) && L->Reply[1] <= kLongestReply) {
        L->ReplySource = status == 0x01 ? 1 : 0;
        Length = L->Reply[1];
    } else {
        Length = 0;
        answered(L);
        log_line(L, "Invalid USB reply, flushing USB buffers. ");
        // Set before the flush: a line failed here is flushed no more.
        Flushed = true;
        if (stray(L, 2)) return false;
        flush_device(L);
        accepted = false;
    }
    if (Length > 0) {
        // At most the longest reply, whatever was expected.
        r = cpCommRead(cpEngine, L->CommHandle, reinterpret_cast<char*>(L->Reply), Length);
        if (r == QN_OK) {
            log_bytes(L, L->Reply, Length, "I/P ");
        } else if (port_failed(r)) {
            report_port_failure(L, r, "Lumivex module failed to read from COM", true);
            return false;
        } else {
            accepted = false;
            const int64_t got = std::min<int64_t>(last_read(), Length);
            // Part of it, then nothing: shorter than its header said, and
            // flushed. Otherwise late, or cut: its rest, by the length its
            // header gave, is owed.
            if (got == 0 || cut_short()) {
                if (got > 0) heard_part(L);
                owe(L, 0, static_cast<int32_t>(Length - got));
            }
        }
    }
    if (!ReplyOwed(*L) && !Flushed) answered(L);
    return accepted;
}

bool Transact(PLumivex L, const uint8_t* bytes, uint32_t wait, int16_t count, int16_t expected)
{
    return BeginTransact(L, bytes, count) && EndTransact(L, wait, expected);
}

bool BeginTransact(PLumivex L, const uint8_t* bytes, int16_t count)
{
    // A port let go of after its failure: nothing is sent, and nothing more
    // reported.
    if (told_closed(*L)) return false;
    if (cut_short()) return false;
    if (!TakeOwedReply(L)) return false;
    log_line(L, "-");
    return SendCommand(L, bytes, count);
}

bool EndTransact(PLumivex L, uint32_t wait, int16_t expected)
{
    bool flushed = false;
    if (wait > 0) cpSleep(cpEngine, wait);
    else cpYield(cpEngine);
    int16_t length = 0;
    if (!ReadReply(L, length, flushed)) {
        // A cut exchange leaves no flush: the next one takes the rest of its
        // reply off the line first.
        if (!flushed && !ReplyOwed(*L)) flush_device(L);
        return false;
    }
    if (length != expected) {
        flush_device(L);
        return false;
    }
    // The line is in step again.
    L->StrayBytes = 0;
    return true;
}

// ---------------------------------------------------------- controller ---

bool ReadFirmware(PLumivex L)
{
    if (!controller_command(L, kReadFirmware, 2)) {
        L->FirmwareHigh = -1;
        L->FirmwareLow = -1;
        return false;
    }
    L->FirmwareHigh = L->Reply[0];
    L->FirmwareLow = L->Reply[1];
    return true;
}

namespace {

enum class Owed { taken, pending, garbled, failed };

// Reads what has come of the owed reply, within the thread's bound.
Owed take_owed(PLumivex L)
{
    while (L->OwedHeader > 0) {
        char part[2] = {};
        const int32_t need = std::min<int32_t>(L->OwedHeader, 2);
        const int64_t r = cpCommRead(cpEngine, L->CommHandle, part, need);
        if (port_failed(r)) {
            report_port_failure(L, r, "Lumivex module failed to read from COM", true);
            return Owed::failed;
        }
        const int32_t got = r == QN_OK ? need : static_cast<int32_t>(std::min<int64_t>(last_read(), need));
        if (got == 0) return Owed::pending;
        heard_part(L);
        if (need == 2) L->OwedStatus = static_cast<uint8_t>(part[0]);
        L->OwedHeader -= got;
        if (L->OwedHeader > 0) return Owed::pending;
        const uint8_t status = L->OwedStatus;
        const auto length = static_cast<uint8_t>(part[need - 1]);
        if ((status != 0x01 && status != 0xFF) || length > kLongestReply) return Owed::garbled;
        L->OwedPayload = length;
    }
    if (L->OwedPayload > 0) {
        char rest[kReplySize];
        const int32_t need = std::min<int32_t>(L->OwedPayload, kReplySize);
        const int64_t r = cpCommRead(cpEngine, L->CommHandle, rest, need);
        if (port_failed(r)) {
            report_port_failure(L, r, "Lumivex module failed to read from COM", true);
            return Owed::failed;
        }
        const int32_t got = r == QN_OK ? need : static_cast<int32_t>(std::min<int64_t>(last_read(), need));
        if (got > 0) heard_part(L);
        L->OwedPayload -= got;
        if (L->OwedPayload > 0) return Owed::pending;
    }
    return Owed::taken;
}

}  // namespace

bool TakeOwedReply(PLumivex L)
{
    if (!ReplyOwed(*L)) return true;
    if (L->CommHandle == nullptr) return false;
    // Only what is left of the rest's own time, or a look at what came
    // meanwhile; the exchange's own bound holds either way.
    const int64_t until = L->OwedUntilNs;
    const bool handing_back = t_gone != nullptr;
    Owed owed;
    {
        // To the millisecond after it, so that a wait that ran out finds it passed.
        const ExchangeBound wait(std::max<int64_t>((until - steady_ns() + 999'999) / 1'000'000, kOwedLookMs));
        owed = take_owed(L);
    }
    switch (owed) {
    case Owed::failed: return false;
    case Owed::pending:
        if (handing_back && !cut_short() && steady_ns() >= until) {
            // A hand-back does not wait for a reply that may never come: the
            // flush sets aside whatever still comes of it.
            owe_nothing(L);
            break;
        }
        if (silent_too_long(*L)) report_port_failure(L, QN_ERR_READ, "Lumivex module failed to read from COM", false);
        return false;
    case Owed::garbled:
        owe_nothing(L);
        answered(L);
        log_line(L, "Invalid USB reply, flushing USB buffers. ");
        if (stray(L, 2)) return false;
        break;
    case Owed::taken:
        owe_nothing(L);
        answered(L);
        // What is left of a garbled one.
        if (cpCommDrain && stray(L, cpCommDrain(L->CommHandle, kDrainQuietMs, kDrainMaxMs))) return false;
        return !cut_short();
    }
    return FlushUSB(L) && !cut_short();
}

bool FlushUSB(PLumivex L)
{
    if (told_closed(*L) || cut_short()) return false;
    // A drain would take part of an owed reply and leave the rest.
    if (!TakeOwedReply(L)) return false;
    flush_level level(L);
    // Stale input would shift every later reply by its length.
    if (cpCommDrain && stray(L, cpCommDrain(L->CommHandle, kDrainQuietMs, kDrainMaxMs))) return false;
    return controller_command(L, kFlushUSB, 0);
}

bool ReadLEDsPresent(PLumivex L)
{
    if (!controller_command(L, kReadLEDsPresent, 1)) return false;
    uint8_t bits = L->Reply[0];
    for (int i = 0; i < channel_count(*L); ++i) L->LEDs[i].Present = (bits >> i) & 1;
    L->PresenceKnown = true;
    return true;
}

bool StoreSettings(PLumivex L) { return controller_command(L, kStoreSettings, 0); }

bool StoreAllChannels(PLumivex L)
{
    for (int i = 0; i < channel_count(*L); ++i)
        if (!StoreChannel(&L->LEDs[i])) return false;
    return true;
}

bool WriteCycleTime(PLumivex L)
{
    if (L->CycleTime > 9999) L->CycleTime = 9999;
    uint8_t frame[4] = {hi(kWriteCycleTime), lo(kWriteCycleTime)};
    put_pair(frame + 2, L->CycleTime);
    return Transact(L, frame, 0, 4, 0);
}

bool ReadCycleTime(PLumivex L)
{
    if (!controller_command(L, kReadCycleTime, 2)) return false;
    // The device answers 255 while it runs in continuous cycles.
    if (L->Reply[0] == 255) {
        L->DoCycle = true;
    } else {
        L->DoCycle = false;
        L->CycleTime = get_pair(L->Reply);
    }
    return true;
}

bool SetExternalTrigger(PLumivex L) { return controller_command(L, kSetExternalTrigger, 0); }
bool ShowLEDTimers(PLumivex L) { return controller_command(L, kShowLEDTimers, 0); }
bool ShowAuxTimers(PLumivex L) { return controller_command(L, kShowAuxTimers, 0); }
bool RunTimers(PLumivex L) { return controller_command(L, kRunTimers, 0); }
bool StopTimers(PLumivex L) { return controller_command(L, kStopTimers, 0); }
bool RevertSettings(PLumivex L) { return controller_command(L, kRevertSettings, 0); }

bool ReadStatusBundle(PLumivex L) { return BeginStatusBundle(L) && EndStatusBundle(L); }

bool BeginStatusBundle(PLumivex L)
{
    const uint8_t frame[2] = {hi(kReadStatusBundle), lo(kReadStatusBundle)};
    return BeginTransact(L, frame, 2);
}

bool EndStatusBundle(PLumivex L)
{
    if (!EndTransact(L, 0, kStatusBundleLength)) return false;
    const uint8_t* b = L->Reply;
    for (int i = 0; i < channel_count(*L); ++i) {
        TLED& led = L->LEDs[i];
        auto bit = [&](int byte) -> int64_t { return (b[byte] >> i) & 1; };
        led.Ready = bit(0);
        led.LEDOn = bit(1);
        led.ControlMode = bit(2);
        led.StatusBit3 = bit(3);
        led.StatusBit4 = bit(4);
        led.Scale = bit(5);
        led.HighGain = bit(6);
        led.Boost = bit(7);
        led.Locked = bit(8);
        led.ReadPercent = get_word(b + 9 + 2 * i) / 10.0;
        led.USBBits = get_word(b + 17 + 4 * i);
        led.BundleRatio = get_word(b + 19 + 4 * i) / 16384.0;
    }
    return true;
}

bool RunAllDevices(const PLumivex* Lumivexes)
{
    if (Lumivexes == nullptr || Lumivexes[0] == nullptr) return false;
    p_qn first = Lumivexes[0]->Engine;
    if (first) first->sys.yield(first);
    else cpYield(cpEngine);
    for (const PLumivex* p = Lumivexes; *p; ++p) {
        p_qn engine = (*p)->Engine;
        char run[2] = {static_cast<char>(hi(kRunTimers)), static_cast<char>(lo(kRunTimers))};
        if (engine) (void)engine->sys.comm_write(engine, (*p)->CommHandle, run, 2);
    }
    // Every controller's reply is read: one left queued would answer that
    // controller's next command.
    bool all = true;
    for (const PLumivex* p = Lumivexes; *p; ++p) {
        int16_t length = 0;
        bool flushed = false;
        if (!ReadReply(*p, length, flushed)) all = false;
    }
    return all;
}

// ------------------------------------------------------------- channel ---

bool SetLEDOn(PLED LED) { return LED && channel_switch(LED, LED->LEDOn, kLEDOn, kLEDOff); }
bool SetControlMode(PLED LED) { return LED && channel_switch(LED, LED->ControlMode, kControlModeOn, kControlModeOff); }
bool SetHighGain(PLED LED) { return LED && channel_switch(LED, LED->HighGain, kHighGainOn, kHighGainOff); }
bool SetScale(PLED LED) { return LED && channel_switch(LED, LED->Scale, kScaleOn, kScaleOff); }
bool SetBoost(PLED LED) { return LED && channel_switch(LED, LED->Boost, kBoostOn, kBoostOff); }
bool StoreChannel(PLED LED) { return channel(LED, kStoreChannel); }

bool Calibrate(PLED LED)
{
    if (!LED || !LED->Present) return false;
    return channel(LED, kCalibrate, 200);
}

bool ReadGain(PLED LED)
{
    if (!channel(LED, kReadGain, 0, 2)) return false;
    const uint8_t* b = LED->Owner->Reply;
    LED->GainFlag = b[0] == 255 ? 1 : 0;
    LED->HighGain = b[1] == 255 ? 1 : 0;
    return true;
}

bool WriteUSBPercent(PLED LED)
{
    if (!LED || !LED->Owner) return false;
    double level = LED->USBPercent;
    if (!(level >= 0.0)) level = 0.0;  // also a NaN, which has no whole part to send
    if (level > 100.0) level = 100.0;
    LED->USBPercent = level;
    double whole = std::trunc(level);
    // Ties go to the even tenth; 99.96 sends 99 and 10.
    const uint8_t params[2] = {static_cast<uint8_t>(whole),
                               static_cast<uint8_t>(std::nearbyint((level - whole) * 10.0))};
    return indexed_command(LED->Owner, LED->Index, kWriteUSBPercent, params, 0, 0);
}

bool ReadUSBPercent(PLED LED)
{
    if (!channel(LED, kReadUSBPercent, 0, 2)) return false;
    const uint8_t* b = LED->Owner->Reply;
    LED->USBPercent = b[0] + b[1] / 10.0;
    return true;
}

bool ReadUSBBits(PLED LED)
{
    if (!channel(LED, kReadUSBBits, 0, 2)) return false;
    LED->USBBits = get_word(LED->Owner->Reply);
    return true;
}

bool WriteWavelength(PLED LED)
{
    if (!LED || !LED->Owner) return false;
    uint8_t params[2];
    put_pair(params, LED->Wavelength & 0xFFFF);
    return indexed_command(LED->Owner, LED->Index, kWriteWavelength, params, 50, 0);
}

bool ReadWavelength(PLED LED)
{
    if (!channel(LED, kReadWavelength, 0, 2)) return false;
    const uint8_t* b = LED->Owner->Reply;
    LED->Wavelength = b[0] == 255 ? 0 : get_pair(b);
    return true;
}

bool WriteFilter(PLED LED)
{
    if (!LED || !LED->Owner) return false;
    TLEDFilter& f = LED->Filter;
    uint8_t params[3] = {0, 0, 0};
    put_pair(params, f.Centre > 9999 ? 0 : f.Centre);
    if (f.ShortOpen && f.LongOpen) {
        params[0] = params[1] = 0;
    } else if (f.ShortOpen) {
        params[2] = 0;
    } else if (f.LongOpen) {
        params[2] = 255;
    } else {
        if (f.Bandwidth < 1) f.Bandwidth = 1;
        if (f.Bandwidth > 100) f.Bandwidth = 10;  // 10, as the device has always been sent
        params[2] = f.Bandwidth;
    }
    return indexed_command(LED->Owner, LED->Index, kWriteFilter, params, 50, 0);
}

bool ReadFilter(PLED LED)
{
    if (!LED) return false;
    TLEDFilter& f = LED->Filter;
    f.Valid = false;
    if (!channel(LED, kReadFilter, 0, 3)) return false;
    PLumivex L = LED->Owner;
    f.Valid = true;
    f.StoredInHead = L->LastStatus == 0xFF;
    const uint8_t* b = L->Reply;
    if (b[0] == 0) {
        f.ShortOpen = true;
        f.LongOpen = true;
        return true;
    }
    if (b[0] == 255) {
        f.Centre = 1;
        f.Bandwidth = 1;
    } else {
        f.Centre = get_pair(b);
        f.Bandwidth = b[2];
    }
    if (b[2] == 0) {
        f.ShortOpen = true;
        f.LongOpen = false;
    } else {
        f.ShortOpen = false;
        f.LongOpen = b[2] >= 100;
    }
    return true;
}

bool WriteLEDName(PLED LED)
{
    if (!LED || !LED->Owner) return false;
    uint8_t params[kLEDNameChars];
    bool ended = false;
    for (int i = 0; i < kLEDNameChars; ++i) {
        if (LED->Name[i] == '\0') ended = true;
        params[i] = ended ? 0x20 : static_cast<uint8_t>(LED->Name[i]);
    }
    return indexed_command(LED->Owner, LED->Index, kWriteLEDName, params, 250, 0);
}

bool ReadLEDName(PLED LED)
{
    if (!LED) return false;
    bool ok = channel(LED, kReadLEDName, 0, kLEDNameChars);
    if (ok) {
        const uint8_t* b = LED->Owner->Reply;
        if (b[0] == 255) {
            static const char* const defaults[] = {"Channel1", "Channel2", "Channel3", "Channel4"};
            const char* name = LED->Index >= 0 && LED->Index < 4 ? defaults[LED->Index] : "Unnamed";
            std::strncpy(LED->Name, name, kLEDNameChars);
        } else {
            std::memcpy(LED->Name, b, kLEDNameChars);
        }
    }
    LED->Name[kLEDNameChars] = '\0';
    return ok;
}

bool WriteLEDTimer1(PLED LED) { return LED && write_timer(LED->Owner, LED->Index, LED->Timers[0], kWriteLEDTimer1); }
bool ReadLEDTimer1(PLED LED) { return LED && read_timer(LED->Owner, LED->Index, LED->Timers[0], kReadLEDTimer1); }
bool ClearLEDTimer1(PLED LED) { return LED && clear_timer(LED->Owner, LED->Index, kClearLEDTimer1); }
bool WriteLEDTimer2(PLED LED) { return LED && write_timer(LED->Owner, LED->Index, LED->Timers[1], kWriteLEDTimer2); }
bool ReadLEDTimer2(PLED LED) { return LED && read_timer(LED->Owner, LED->Index, LED->Timers[1], kReadLEDTimer2); }
bool ClearLEDTimer2(PLED LED) { return LED && clear_timer(LED->Owner, LED->Index, kClearLEDTimer2); }

// ------------------------------------------------------------- outputs ---

bool WriteAuxTimer1(PAux Aux) { return Aux && write_timer(Aux->Owner, Aux->Index, Aux->Timers[0], kWriteAuxTimer1); }
bool ReadAuxTimer1(PAux Aux) { return Aux && read_timer(Aux->Owner, Aux->Index, Aux->Timers[0], kReadAuxTimer1); }
bool ClearAuxTimer1(PAux Aux) { return Aux && clear_timer(Aux->Owner, Aux->Index, kClearAuxTimer1); }
bool WriteAuxTimer2(PAux Aux) { return Aux && write_timer(Aux->Owner, Aux->Index, Aux->Timers[1], kWriteAuxTimer2); }
bool ReadAuxTimer2(PAux Aux) { return Aux && read_timer(Aux->Owner, Aux->Index, Aux->Timers[1], kReadAuxTimer2); }
bool ClearAuxTimer2(PAux Aux) { return Aux && clear_timer(Aux->Owner, Aux->Index, kClearAuxTimer2); }

}  // namespace lumivex
