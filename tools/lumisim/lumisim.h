// A light-source simulator for tests and benches: the device's protocol and
// state (Device) and a thread that serves it on the device side of a
// pseudo-terminal or emulated tty (Simulator), with injectable faults, optional
// 115200 8N1 pacing and a time-stamped log of every frame and reply.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumisim {

inline constexpr int kChannels = 4;
inline constexpr int kOutputs = 4;

// One on/off pair; unset reads back as the cleared-timer bytes.
struct Timer {
    bool set = false;
    uint16_t on = 0;
    uint16_t off = 0;
};

struct Channel {
    bool fitted = true;
    bool named = false;  // unnamed reads as 255 ...
    char name[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    bool has_wavelength = false;
    uint16_t wavelength = 0;
    uint8_t filter[3] = {0, 0, 0};  // as written by 0x00C0; 0,0,0 is no filter
    bool filter_in_head = false;    // 0x00C4 then answers with status 0xFF
    Timer timers[2];
    uint16_t level_tenths = 0;  // 0 to 1000
    uint16_t bits = 0;
    uint16_t ratio = 16384;
    bool on = false;
    bool usb_control = false;
    bool gain_flag = false;
    bool high_gain = false;
    bool scale = false;
    bool boost = false;
    bool ready = true;  // reported only while fitted
    bool locked = false;
    bool bit3 = false;
    bool bit4 = false;
};

// Builders for the channels that tests and seeds start from; each returns
// the channel it was given.

// A stored name: at most eight characters, padded with spaces.
inline Channel& named(Channel& c, std::string_view name)
{
    c.named = true;
    std::memset(c.name, ' ', sizeof c.name);
    std::memcpy(c.name, name.data(), std::min(name.size(), sizeof c.name));
    return c;
}
inline Channel& at_wavelength(Channel& c, uint16_t nm)
{
    c.has_wavelength = true;
    c.wavelength = nm;
    return c;
}
// A filter kept in the head, as 0x00C0 writes it: the centre's hundreds and
// the rest, then the width.
inline Channel& filter_in_head(Channel& c, uint16_t centre_nm, uint8_t width_nm)
{
    c.filter[0] = static_cast<uint8_t>(centre_nm / 100);
    c.filter[1] = static_cast<uint8_t>(centre_nm % 100);
    c.filter[2] = width_nm;
    c.filter_in_head = true;
    return c;
}
// "Blue" at 470 nm.
inline Channel& blue_470(Channel& c) { return at_wavelength(named(c, "Blue"), 470); }
// "Blue" at 470 nm behind a 470/20 band-pass filter in the head.
inline Channel& blue_470_band_pass(Channel& c) { return filter_in_head(blue_470(c), 470, 20); }

struct Output {
    bool fitted = true;
    Timer timers[2];
};

enum class Mode { idle, show_led_timers, show_aux_timers, running };

struct State {
    uint8_t firmware[2] = {2, 7};
    Channel channels[kChannels];
    Output outputs[kOutputs];
    bool cycling = true;  // false: one cycle per external trigger
    uint16_t cycle_ms = 1000;
    Mode mode = Mode::idle;
    uint64_t calibrations = 0;
};

// Choices of the simulated device that a real one may make differently; see
// README.md.
struct Options {
    bool pace = false;              // 115200 8N1: 86.8 us per byte both ways
    uint8_t cleared_timer = 255;    // or 99
    bool cycle_reads_255 = true;    // 0x0104 answers 255 in cycle mode (false: in trigger mode)
    bool flush_drops_partial = true;
    bool flush_drops_reply = true;
    int frame_gap_ms = 50;          // a partial frame is dropped after this long without a byte
    int timer_limit_ms = -1;        // -1: none; else timer writes keep at most this many ms
    std::map<uint16_t, int> processing_ms;  // per code, before the reply leaves
};

enum class FaultKind {
    no_reply,      // nothing is sent
    short_reply,   // the header announces `value` (1) bytes more than follow
    bad_status,    // status byte `value` (0x05) instead of the real one
    stray_bytes,   // `value` (1) bytes of 0xA5 follow the reply
    wrong_length,  // `value` (1) bytes more (or fewer, when negative) in length and payload
    delay,         // the reply leaves `value` ms late
    pause_after_header,  // the reply's header leaves on time, the rest `value` (1000) ms later
    hang_up_in_frame,  // the device closes its side once the frame's code has arrived
    hang_up_in_reply,  // the device closes its side after `value` (1) bytes of the reply
    garbage,           // every byte of the reply XOR `value` (0xFF)
    hold,              // the reply (with pause_after_header: its rest) waits until a test releases
                       // it (Simulator::release), then leaves as it would have from its frame on;
                       // library only
    endless_bytes,     // no reply; from then on bytes `value` (0xA5) without end
    dribble,           // the reply's bytes leave one at a time, `value` (100) ms apart
};

struct Fault {
    FaultKind kind = FaultKind::no_reply;
    int code = -1;     // -1: frames of any code
    uint64_t nth = 1;  // fires on the nth matching frame (always: on every nth)
    bool always = false;
    int value = 0;     // 0: the kind's default
};

struct LogEntry {
    // line_down: the host let go of the line (its last descriptor of the
    // node closed) after it had sent something.
    enum class Kind { frame, reply, dropped, discarded, hang_up, line_down };
    int64_t ns;  // CLOCK_MONOTONIC
    Kind kind;
    std::vector<uint8_t> bytes;
};

// Frame length of a code including its two code bytes; 0 for an unknown code.
int frame_length(uint16_t code);

// The device's protocol over its state, without any I/O or time.
class Device {
public:
    Device(const State& initial = {}, const Options& options = {});

    // The reply to one complete frame.
    std::vector<uint8_t> answer(const std::vector<uint8_t>& frame);

    State& state() { return live_; }
    const State& state() const { return live_; }
    const State& stored() const { return stored_; }
    const Options& options() const { return options_; }

private:
    State live_;
    State stored_;
    Options options_;
};

// Serves a Device on `fd` (a pty master or an emulated tty's device side)
// from a thread of its own.
class Simulator {
public:
    Simulator(int fd, bool owns_fd, const State& initial = {}, const Options& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void start();
    void stop();

    void add_fault(const Fault& fault);
    void clear_faults();
    // Lets the next reply that a hold fault keeps (or will keep) leave: the
    // n-th call releases the n-th reply held since the start, whenever its
    // frame comes. A held reply that a flush or the host's going discarded
    // still takes its turn.
    void release();

    std::vector<LogEntry> log() const;
    // Bytes the device side has read since the start; a test waits for them
    // before writing what must arrive as a read of its own.
    bool wait_for_received(int64_t bytes, std::chrono::milliseconds timeout) const;
    int64_t received() const;
    // Waits until the device side has taken in `bytes` since the start and
    // written every reply due by then (one delayed or held past now is not
    // waited for): a host that reads after it finds a prompt device's reply
    // there, however late a busy machine ran the simulator. False when
    // `timeout` passed first, or the simulator ended.
    bool wait_answered(int64_t bytes, std::chrono::milliseconds timeout) const;
    // The same, until every reply to those bytes due by `due_by_ns`
    // (CLOCK_MONOTONIC) has been written, however late the simulator's
    // thread ran: a host whose read ends then finds each one it would have
    // had from a device on time. Held replies are not waited for.
    bool wait_replied(int64_t bytes, std::chrono::milliseconds timeout, int64_t due_by_ns = INT64_MAX) const;
    void clear_log();
    // Called on the simulator's thread for every entry as it is logged; once
    // this returns, the previous sink is not running and is never called
    // again. A sink must not call set_log_sink.
    void set_log_sink(std::function<void(const LogEntry&)> sink);

    // Runs `f` on the device with the simulator held still.
    void with_device(const std::function<void(Device&)>& f);
    State state() const;
    State stored() const;
    bool hung_up() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A raw pseudo-terminal; the master plays the device, `path` is the node the
// host opens.
struct Pty {
    int master = -1;
    std::string path;
};
Pty open_pty();

// Command-line options of the executable; false with `error` set on a bad one.
struct CommandLine {
    State state;
    Options options;
    std::vector<Fault> faults;
    bool log = false;
};
bool parse_command_line(const std::vector<std::string>& args, CommandLine& out, std::string& error);
const char* usage();

// Bytes of a log entry as "01 02 0A".
std::string hex(const std::vector<uint8_t>& bytes);
// The bytes "01 02 0A" (or "01020A") stands for.
std::vector<uint8_t> unhex(const std::string& text);

}  // namespace lumisim
