// The light source's side of the protocol: frame lengths, replies and the
// state that writes change and reads report.
#include <algorithm>
#include <cstring>

#include "lumisim.h"
#include "lumivex_codes.h"

namespace lumisim {

namespace {

using namespace lumivex::codes;

// The frame length that each command code must have.
struct code_info {
    uint16_t code;
    uint8_t length;  // whole frame, code bytes included
};

// Lengths count the two code bytes; 2 is a bare code, and 3 adds a channel index. Writes add data
// after the index: two base-100 bytes for a percent or wavelength, three for a filter, eight for a
// name, and four for a timer's on and off pairs. kWriteCycleTime carries its pair with no index.
constexpr code_info kCodes[] = {
    {kReadFirmware, 2},
    {kFlushUSB, 2},
    {kLEDOn, 3},
    {kLEDOff, 3},
    {kControlModeOn, 3},
    {kControlModeOff, 3},
    {kHighGainOn, 3},
    {kHighGainOff, 3},
    {kReadGain, 3},
    {kWriteUSBPercent, 5},
    {kReadUSBPercent, 3},
    {kReadUSBBits, 3},
    {kScaleOn, 3},
    {kScaleOff, 3},
    {kCalibrate, 3},
    {kBoostOn, 3},
    {kBoostOff, 3},
    {kReadLEDsPresent, 2},
    {kStoreSettings, 2},
    {kWriteWavelength, 5},
    {kReadWavelength, 3},
    {kWriteFilter, 6},
    {kReadFilter, 3},
    {kWriteLEDName, 11},
    {kReadLEDName, 3},
    {kWriteLEDTimer1, 7},
    {kReadLEDTimer1, 3},
    {kClearLEDTimer1, 3},
    {kWriteLEDTimer2, 7},
    {kReadLEDTimer2, 3},
    {kClearLEDTimer2, 3},
    {kWriteAuxTimer1, 7},
    {kReadAuxTimer1, 3},
    {kClearAuxTimer1, 3},
    {kWriteAuxTimer2, 7},
    {kReadAuxTimer2, 3},
    {kClearAuxTimer2, 3},
    {kWriteCycleTime, 4},
    {kReadCycleTime, 2},
    {kSetExternalTrigger, 2},
    {kShowLEDTimers, 2},
    {kShowAuxTimers, 2},
    {kRunTimers, 2},
    {kStopTimers, 2},
    {kStoreChannel, 3},
    {kReadStatusBundle, 2},
    {kRevertSettings, 2},
};
// Keeps the table at its 47 codes, so dropping or adding one is noticed at compile time.
static_assert(std::size(kCodes) == 47);

using bytes = std::vector<uint8_t>;

// Replies are a status byte, a payload length, then the payload; kNak is status 0 and kDone status
// 1, both empty.
const bytes kNak = {0x00, 0x00};
const bytes kDone = {0x01, 0x00};

// Builds a reply; for example, reply({5}) gives 01 01 05, and the status can be set to another
// value, as kReadFilter does.
bytes reply(std::initializer_list<uint8_t> payload, uint8_t status = 0x01)
{
    bytes r(2 + payload.size());
    r[0] = status;
    r[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + 2);
    return r;
}

// Numbers travel as two base-100 bytes: 1234 is sent as 12, 34. The high byte is capped at 255, so
// anything from 25600 up saturates it.
uint8_t div100(unsigned v) { return static_cast<uint8_t>(std::min(v / 100, 255u)); }
uint8_t mod100(unsigned v) { return static_cast<uint8_t>(v % 100); }
// Reads a base-100 pair without checking the digits, so 1, 150 gives 250.
unsigned pair(const uint8_t* at) { return at[0] * 100u + at[1]; }

bytes timer_reply(const Timer& t, uint8_t cleared)
{
    // A timer that is not set reports the configured cleared byte four times in place of on and
    // off.
    if (!t.set) return reply({cleared, cleared, cleared, cleared});
    return reply({div100(t.on), mod100(t.on), div100(t.off), mod100(t.off)});
}

// A device with a shorter time range (`limit` >= 0) keeps at most `limit`.
void write_timer(Timer& t, const uint8_t* at, int limit)
{
    // Four 255 bytes clear the timer instead of storing 25755 ms.
    if (at[0] == 255 && at[1] == 255 && at[2] == 255 && at[3] == 255) {
        t.set = false;
        return;
    }
    // A negative limit keeps the value as written; with limit 5000, a written 99, 99 (9999) is
    // kept as 5000.
    auto kept = [limit](unsigned v) { return static_cast<uint16_t>(limit < 0 ? v : std::min(v, unsigned(limit))); };
    t.set = true;
    t.on = kept(pair(at));
    t.off = kept(pair(at + 2));
}

// What kStoreChannel keeps of a channel; names, wavelengths and filters are kept as
// they are written.
void keep_channel(Channel& to, const Channel& from)
{
    // Copies the timers, level and switch states; kWriteWavelength, kWriteFilter and kWriteLEDName
    // write stored_ directly, so a revert never undoes them.
    to.timers[0] = from.timers[0];
    to.timers[1] = from.timers[1];
    to.level_tenths = from.level_tenths;
    to.bits = from.bits;
    to.on = from.on;
    to.usb_control = from.usb_control;
    to.high_gain = from.high_gain;
    to.scale = from.scale;
    to.boost = from.boost;
}

// Maps tenths of a percent (0 to 1000) onto 0 to 65535, rounding down: 500 gives 32767500 / 1000 =
// 32767.
uint16_t bits_of(uint16_t tenths) { return static_cast<uint16_t>(tenths * 65535u / 1000u); }

}  // namespace

// A linear search of kCodes; 0 means an unknown code, which answer refuses.
int frame_length(uint16_t code)
{
    for (const code_info& c : kCodes)
        if (c.code == code) return c.length;
    return 0;
}

// Live and stored settings start equal, so a revert before any store brings back the initial
// state.
Device::Device(const State& initial, const Options& options) : live_(initial), stored_(initial), options_(options) {}

bytes Device::answer(const bytes& frame)
{
    if (frame.size() < 2) return kNak;
    // The code is the first two bytes, high byte first.
    uint16_t code = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    int length = frame_length(code);
    // A frame is refused unless its code is known and its length is exactly the table's.
    if (length == 0 || static_cast<int>(frame.size()) != length) return kNak;
    // Points past the code and the channel index; only the indexed cases that follow read through
    // it.
    const uint8_t* p = frame.data() + 3;  // parameters of indexed frames

    switch (code) {  // controller commands
    case kReadFirmware: return reply({live_.firmware[0], live_.firmware[1]});
    case kFlushUSB: return kDone;
    case kReadLEDsPresent: {
        uint8_t mask = 0;
        for (int i = 0; i < kChannels; ++i)
            if (live_.channels[i].fitted) mask |= static_cast<uint8_t>(1 << i);
        return reply({mask});
    }
    // Stores only the controller settings: cycling, cycle time and every output's timers. Channel
    // settings are stored one at a time with kStoreChannel.
    case kStoreSettings:
        stored_.cycling = live_.cycling;
        stored_.cycle_ms = live_.cycle_ms;
        for (int i = 0; i < kOutputs; ++i) std::copy_n(live_.outputs[i].timers, 2, stored_.outputs[i].timers);
        return kDone;
    case kWriteCycleTime:
        // The cycle time sits right after the code, since this frame has no index.
        live_.cycle_ms = static_cast<uint16_t>(pair(frame.data() + 2));
        live_.cycling = true;
        return kDone;
    case kReadCycleTime:
        // The option chooses which mode reads as 255, 255: when it is true the cycling mode does,
        // when false the external trigger does.
        if (live_.cycling == options_.cycle_reads_255) return reply({255, 255});
        return reply({div100(live_.cycle_ms), mod100(live_.cycle_ms)});
    case kSetExternalTrigger: live_.cycling = false; return kDone;
    case kShowLEDTimers: live_.mode = Mode::show_led_timers; return kDone;
    case kShowAuxTimers: live_.mode = Mode::show_aux_timers; return kDone;
    case kRunTimers: live_.mode = Mode::running; return kDone;
    case kStopTimers: live_.mode = Mode::idle; return kDone;
    case kReadStatusBundle: {
        // Bytes 0 to 8 of the payload are flag masks with one bit per channel. Each channel's
        // level follows in two bytes from offset 9, and its bits and ratio in four bytes from
        // offset 17, all high byte first. Unfitted channels leave their bytes zero.
        bytes r{0x01, 33};
        r.resize(2 + 33, 0);
        uint8_t* b = r.data() + 2;
        for (int i = 0; i < kChannels; ++i) {
            const Channel& c = live_.channels[i];
            if (!c.fitted) continue;
            const bool flags[9] = {c.ready, c.on,        c.usb_control, c.bit3,  c.bit4,
                                   c.scale, c.high_gain, c.boost,       c.locked};
            for (int k = 0; k < 9; ++k)
                if (flags[k]) b[k] |= static_cast<uint8_t>(1 << i);
            b[9 + 2 * i] = static_cast<uint8_t>(c.level_tenths >> 8);
            b[10 + 2 * i] = static_cast<uint8_t>(c.level_tenths);
            b[17 + 4 * i] = static_cast<uint8_t>(c.bits >> 8);
            b[18 + 4 * i] = static_cast<uint8_t>(c.bits);
            b[19 + 4 * i] = static_cast<uint8_t>(c.ratio >> 8);
            b[20 + 4 * i] = static_cast<uint8_t>(c.ratio);
        }
        return r;
    }
    // Undoes live changes to the controller settings, output timers and each channel's stored
    // fields.
    case kRevertSettings:
        live_.cycling = stored_.cycling;
        live_.cycle_ms = stored_.cycle_ms;
        for (int i = 0; i < kOutputs; ++i) std::copy_n(stored_.outputs[i].timers, 2, live_.outputs[i].timers);
        for (int i = 0; i < kChannels; ++i) keep_channel(live_.channels[i], stored_.channels[i]);
        return kDone;
    default: break;
    }

    // Every remaining code is indexed; outputs are also checked against kChannels.
    uint8_t index = frame[2];
    if (index >= kChannels) return kNak;

    // Outputs: an unfitted one takes every write and reads as cleared.
    if (code >= kWriteAuxTimer1 && code <= kClearAuxTimer2) {
        Output& o = live_.outputs[index];
        // The range test and this choice need the aux timer codes numbered so that all the timer 1
        // codes come below kWriteAuxTimer2; the default case clears.
        Timer& t = o.timers[code >= kWriteAuxTimer2 ? 1 : 0];
        switch (code) {
        case kWriteAuxTimer1:
        case kWriteAuxTimer2:
            if (o.fitted) write_timer(t, p, options_.timer_limit_ms);
            return kDone;
        case kReadAuxTimer1:
        case kReadAuxTimer2: return timer_reply(o.fitted ? t : Timer{}, options_.cleared_timer);
        default:
            if (o.fitted) t.set = false;
            return kDone;
        }
    }

    Channel& c = live_.channels[index];
    // An unfitted channel accepts every write and ignores it, and each read gives a fixed blank
    // reply.
    if (!c.fitted) {
        switch (code) {
        case kReadGain:
        case kReadUSBPercent:
        case kReadUSBBits: return reply({0, 0});
        case kReadWavelength: return reply({255, 255});
        case kReadFilter: return reply({0, 0, 0});
        case kReadLEDName: return reply({255, 255, 255, 255, 255, 255, 255, 255});
        case kReadLEDTimer1:
        case kReadLEDTimer2: return timer_reply(Timer{}, options_.cleared_timer);
        default: return kDone;
        }
    }

    switch (code) {
    case kLEDOn: c.on = true; return kDone;
    case kLEDOff: c.on = false; return kDone;
    case kControlModeOn: c.usb_control = true; return kDone;
    case kControlModeOff: c.usb_control = false; return kDone;
    case kHighGainOn: c.high_gain = true; return kDone;
    case kHighGainOff: c.high_gain = false; return kDone;
    case kReadGain:
        // Two bytes, 255 for on and 0 for off: the gain flag, then high gain.
        return reply({static_cast<uint8_t>(c.gain_flag ? 255 : 0), static_cast<uint8_t>(c.high_gain ? 255 : 0)});
    case kWriteUSBPercent:
        // Tenths of 10 carry into the whole percent; above 100 % is 100 %.
        c.level_tenths = static_cast<uint16_t>(std::min(p[0] * 10u + p[1], 1000u));
        c.bits = bits_of(c.level_tenths);
        return kDone;
    case kReadUSBPercent:
        // The level comes back as the whole percent and the tenths, so 125 reads as 12, 5.
        return reply({static_cast<uint8_t>(c.level_tenths / 10), static_cast<uint8_t>(c.level_tenths % 10)});
    case kReadUSBBits: return reply({static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)});
    case kScaleOn: c.scale = true; return kDone;
    case kScaleOff: c.scale = false; return kDone;
    // Calibration only counts how often it was asked for.
    case kCalibrate: ++live_.calibrations; return kDone;
    case kBoostOn: c.boost = true; return kDone;
    case kBoostOff: c.boost = false; return kDone;
    case kWriteWavelength:
        // A first byte of 255 means no wavelength, and the read then answers 255, 255. Writing
        // stored_ too keeps it across a revert.
        c.has_wavelength = p[0] != 255;
        c.wavelength = static_cast<uint16_t>(pair(p));
        stored_.channels[index].has_wavelength = c.has_wavelength;
        stored_.channels[index].wavelength = c.wavelength;
        return kDone;
    case kReadWavelength:
        if (!c.has_wavelength) return reply({255, 255});
        return reply({div100(c.wavelength), mod100(c.wavelength)});
    case kWriteFilter:
        std::memcpy(c.filter, p, 3);
        std::memcpy(stored_.channels[index].filter, p, 3);
        return kDone;
    // A filter in the head changes only the status byte, to 0xFF.
    case kReadFilter: return reply({c.filter[0], c.filter[1], c.filter[2]}, c.filter_in_head ? 0xFF : 0x01);
    case kWriteLEDName:
        std::memcpy(c.name, p, 8);
        c.named = true;
        std::memcpy(stored_.channels[index].name, p, 8);
        stored_.channels[index].named = true;
        return kDone;
    case kReadLEDName: {
        // A name that was never written reads as eight 255 bytes.
        if (!c.named) return reply({255, 255, 255, 255, 255, 255, 255, 255});
        bytes r{0x01, 8};
        r.insert(r.end(), c.name, c.name + 8);
        return r;
    }
    case kWriteLEDTimer1: write_timer(c.timers[0], p, options_.timer_limit_ms); return kDone;
    case kReadLEDTimer1: return timer_reply(c.timers[0], options_.cleared_timer);
    case kClearLEDTimer1: c.timers[0].set = false; return kDone;
    case kWriteLEDTimer2: write_timer(c.timers[1], p, options_.timer_limit_ms); return kDone;
    case kReadLEDTimer2: return timer_reply(c.timers[1], options_.cleared_timer);
    case kClearLEDTimer2: c.timers[1].set = false; return kDone;
    // Copies this channel's live settings into stored_, for kRevertSettings to bring back.
    case kStoreChannel: keep_channel(stored_.channels[index], c); return kDone;
    // Any known code that no case above handles is refused.
    default: return kNak;
    }
}

// Upper-case byte pairs separated by single spaces: 01 and AB give "01 AB".
std::string hex(const std::vector<uint8_t>& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Skips spaces and reads two characters per byte, so "0A1" gives 0A and 01. A lone last digit is
// one byte, and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

}  // namespace lumisim
