// The executable's command line.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lumisim.h"

namespace lumisim {

namespace {

// Parses a whole string as an integer in [min, max], accepting decimal, "0x" hex and leading-zero
// octal (base 0); out is written only on success.
bool number(const std::string& text, long min, long max, long& out)
{
    // An empty string would leave strtol's end on the terminator with v = 0 and pass every later
    // test.
    if (text.empty()) return false;
    // Cleared so that only an ERANGE from this strtol call is seen.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// "I=REST" with I a channel or output index.
bool indexed(const std::string& text, long& index, std::string& rest)
{
    // Splits at the first '=', so "2=a=b" gives index 2 and rest "a=b"; rest may be empty.
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    rest = text.substr(eq + 1);
    // Bounded by kChannels, which also serves as the output bound, both being 4.
    return number(text.substr(0, eq), 0, kChannels - 1, index);
}

// Always returns at least one part: "" gives {""}, "a..b" split by '.' gives {"a", "", "b"}; on
// npos, substr takes the tail.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(by, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// "I.T=ON,OFF": an index, a timer number and the pair of times.
bool timer(const std::string& text, long& index, long& number_of, Timer& t)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    // "1.2=100,200" gives head {"1", "2"} and times {"100", "200"}.
    std::vector<std::string> head = split(text.substr(0, eq), '.');
    std::vector<std::string> times = split(text.substr(eq + 1), ',');
    long on = 0, off = 0;
    if (head.size() != 2 || times.size() != 2) return false;
    if (!number(head[0], 0, kChannels - 1, index) || !number(head[1], 1, 2, number_of)) return false;
    if (!number(times[0], 0, 9999, on) || !number(times[1], 0, 9999, off)) return false;
    // The timer is written only once every part is valid.
    t = Timer{true, static_cast<uint16_t>(on), static_cast<uint16_t>(off)};
    return true;
}

// The first ':' part must name a kind; the rest modify it in any order, a repeated one overriding
// the earlier.
bool fault(const std::string& text, Fault& f)
{
    static const std::pair<const char*, FaultKind> kinds[] = {
        {"no-reply", FaultKind::no_reply},
        {"short-reply", FaultKind::short_reply},
        {"bad-status", FaultKind::bad_status},
        {"stray-bytes", FaultKind::stray_bytes},
        {"wrong-length", FaultKind::wrong_length},
        {"delay", FaultKind::delay},
        {"pause-after-header", FaultKind::pause_after_header},
        {"hang-up-in-frame", FaultKind::hang_up_in_frame},
        {"hang-up-in-reply", FaultKind::hang_up_in_reply},
        {"garbage", FaultKind::garbage},
        {"endless-bytes", FaultKind::endless_bytes},
        {"dribble", FaultKind::dribble},
    };
    // split never returns an empty vector, so parts[0] always exists.
    std::vector<std::string> parts = split(text, ':');
    bool known = false;
    // The table has no entry for FaultKind::hold, so that kind cannot be set from the command
    // line.
    for (const auto& [name, kind] : kinds)
        if (parts[0] == name) {
            f.kind = kind;
            known = true;
        }
    if (!known) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        long v = 0;
        // "always" with no nth keeps nth at 1, so the fault fires on every matching frame.
        if (p == "always") {
            f.always = true;
        } else if (p.rfind("code=", 0) == 0 && number(p.substr(5), 0, 0xFFFF, v)) {
            f.code = static_cast<int>(v);
        } else if (p.rfind("nth=", 0) == 0 && number(p.substr(4), 1, LONG_MAX, v)) {
            f.nth = static_cast<uint64_t>(v);
        } else if (p.rfind("value=", 0) == 0 && number(p.substr(6), -255, 3'600'000, v)) {
            f.value = static_cast<int>(v);
        } else {
            return false;
        }
    }
    return true;
}

// Sets one channel flag by name through a pointer-to-member table; false for an unknown name.
bool flag(Channel& c, const std::string& name)
{
    struct entry {
        const char* name;
        bool Channel::*field;
        bool value;
    };
    static const entry flags[] = {
        {"on", &Channel::on, true},           {"usb", &Channel::usb_control, true},
        {"highgain", &Channel::high_gain, true}, {"gainflag", &Channel::gain_flag, true},
        {"scale", &Channel::scale, true},     {"boost", &Channel::boost, true},
        {"locked", &Channel::locked, true},   {"notready", &Channel::ready, false},
        {"bit3", &Channel::bit3, true},       {"bit4", &Channel::bit4, true},
    };
    for (const entry& e : flags)
        if (name == e.name) {
            c.*e.field = e.value;
            return true;
        }
    return false;
}

}  // namespace

const char* usage()
{
    return "usage: lumisim [options]\n"
           "Plays a light source on a new pseudo-terminal, prints the path the host opens and\n"
           "serves until SIGINT or SIGTERM. Indexes I run from 0 to 3, timers T are 1 or 2.\n"
           "  --channels MASK          fitted LED channels as bits 0-3 (default 15)\n"
           "  --outputs MASK           fitted TTL outputs as bits 0-3 (default 15)\n"
           "  --firmware H.L           firmware version bytes (default 2.7)\n"
           "  --name I=TEXT            channel name, up to 8 characters\n"
           "  --wavelength I=NM        channel wavelength, 0 to 9999\n"
           "  --filter I=B0,B1,B2      filter bytes as the filter write sends them\n"
           "  --filter-in-head I       the channel's filter is held in its LED head\n"
           "  --level I=PERCENT        output level, 0 to 100 in tenths\n"
           "  --flags I=F[,F...]       on usb highgain gainflag scale boost locked notready bit3 bit4\n"
           "  --led-timer I.T=ON,OFF   a channel's timer, times 0 to 9999 ms\n"
           "  --aux-timer I.T=ON,OFF   a TTL output's timer\n"
           "  --cycle MS               continuous cycles of MS (default 1000)\n"
           "  --trigger                one cycle per external trigger pulse\n"
           "  --pace                   pace both directions at 115200 8N1\n"
           "  --cleared-timer 255|99   what an unset timer reads as (default 255)\n"
           "  --timer-limit MS         timer times above MS are kept and read back as MS\n"
           "  --cycle-reads-255 cycle|trigger\n"
           "                           the mode in which the cycle read answers 255 (default cycle)\n"
           "  --flush-drops none|partial|reply|both\n"
           "                           what the flush command discards (default both)\n"
           "  --frame-gap MS           a partial frame is dropped after MS of silence (default 50)\n"
           "  --processing CODE=MS     time a command takes before its reply leaves\n"
           "  --fault KIND[:code=C][:nth=N][:always][:value=V]\n"
           "                           KIND: no-reply short-reply bad-status stray-bytes wrong-length\n"
           "                           delay pause-after-header hang-up-in-frame hang-up-in-reply\n"
           "                           garbage endless-bytes dribble\n"
           "                           (see README.md)\n"
           "  --log                    print every frame and reply\n"
           "  -h, --help               this text\n";
}

// Options apply left to right, so a later one overrides an earlier one for the same field, e.g.
// "--cycle 500 --cycle 200" leaves 200.
bool parse_command_line(const std::vector<std::string>& args, CommandLine& out, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Consumes the next argument as this option's value, advancing i; false when the option is
        // the last argument.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v, rest;
        long n = 0, index = 0;
        bool ok = true;
        if (opt == "--log") {
            out.log = true;
        } else if (opt == "--pace") {
            out.options.pace = true;
        } else if (opt == "--trigger") {
            out.state.cycling = false;
        } else if (opt == "--channels" || opt == "--outputs") {
            // Bit k fits channel or output k: "--channels 5" (binary 0101) fits 0 and 2 and unfits
            // 1 and 3.
            ok = value(v) && number(v, 0, 15, n);
            for (int k = 0; ok && k < kChannels; ++k) {
                if (opt == "--channels") out.state.channels[k].fitted = (n >> k) & 1;
                else out.state.outputs[k].fitted = (n >> k) & 1;
            }
        } else if (opt == "--firmware") {
            std::vector<std::string> p;
            long h = 0, l = 0;
            // Written even when ok is false, but the error return below leaves them unused.
            ok = value(v) && (p = split(v, '.')).size() == 2 && number(p[0], 0, 255, h) && number(p[1], 0, 255, l);
            out.state.firmware[0] = static_cast<uint8_t>(h);
            out.state.firmware[1] = static_cast<uint8_t>(l);
        } else if (opt == "--name") {
            // Longer names are refused here rather than cut to eight by named.
            ok = value(v) && indexed(v, index, rest) && rest.size() <= 8;
            if (ok) named(out.state.channels[index], rest);
        } else if (opt == "--wavelength") {
            ok = value(v) && indexed(v, index, rest) && number(rest, 0, 9999, n);
            if (ok) at_wavelength(out.state.channels[index], static_cast<uint16_t>(n));
        } else if (opt == "--filter") {
            std::vector<std::string> p;
            long b[3] = {};
            ok = value(v) && indexed(v, index, rest) && (p = split(rest, ',')).size() == 3;
            // All three bytes are checked before any is stored, so a bad one leaves the channel's
            // filter as it was.
            for (int k = 0; ok && k < 3; ++k) ok = number(p[static_cast<size_t>(k)], 0, 255, b[k]);
            for (int k = 0; ok && k < 3; ++k) out.state.channels[index].filter[k] = static_cast<uint8_t>(b[k]);
        } else if (opt == "--filter-in-head") {
            ok = value(v) && number(v, 0, kChannels - 1, index);
            // Only sets the flag; the filter bytes stay as --filter or the default left them.
            if (ok) out.state.channels[index].filter_in_head = true;
        } else if (opt == "--level") {
            char* end = nullptr;
            ok = value(v) && indexed(v, index, rest) && !rest.empty();
            // strtod runs only when ok; otherwise end stays null, and the && on the next line
            // keeps it from being read.
            double pct = ok ? std::strtod(rest.c_str(), &end) : 0.0;
            ok = ok && *end == '\0' && pct >= 0.0 && pct <= 100.0;
            if (ok) {
                Channel& c = out.state.channels[index];
                // Percent to tenths and 16-bit bits: "1=37.5" gives level_tenths 375 and bits 375
                // * 65535 / 1000 = 24575, truncated.
                c.level_tenths = static_cast<uint16_t>(std::lround(pct * 10.0));
                c.bits = static_cast<uint16_t>(c.level_tenths * 65535u / 1000u);
            }
        } else if (opt == "--flags") {
            ok = value(v) && indexed(v, index, rest);
            // An empty list ("1=") splits to {""}, which names no flag and fails; once one fails
            // the rest are skipped.
            for (const std::string& f : ok ? split(rest, ',') : std::vector<std::string>{})
                ok = ok && flag(out.state.channels[index], f);
        } else if (opt == "--led-timer" || opt == "--aux-timer") {
            Timer t;
            ok = value(v) && timer(v, index, n, t);
            // n is 1 or 2 from timer(), so n - 1 picks timers[0] or timers[1].
            if (ok && opt == "--led-timer") out.state.channels[index].timers[n - 1] = t;
            if (ok && opt == "--aux-timer") out.state.outputs[index].timers[n - 1] = t;
        } else if (opt == "--cycle") {
            ok = value(v) && number(v, 0, 9999, n);
            out.state.cycle_ms = static_cast<uint16_t>(n);
        } else if (opt == "--cleared-timer") {
            ok = value(v) && (v == "255" || v == "99");
            if (ok) out.options.cleared_timer = static_cast<uint8_t>(v == "99" ? 99 : 255);
        } else if (opt == "--timer-limit") {
            // The limit is capped at 25499 ms.
            ok = value(v) && number(v, 0, 25499, n);
            if (ok) out.options.timer_limit_ms = static_cast<int>(n);
        } else if (opt == "--cycle-reads-255") {
            ok = value(v) && (v == "cycle" || v == "trigger");
            // Written before ok is known; on failure the function returns false below.
            out.options.cycle_reads_255 = v == "cycle";
        } else if (opt == "--flush-drops") {
            ok = value(v) && (v == "none" || v == "partial" || v == "reply" || v == "both");
            // "none" clears both, "both" sets both.
            out.options.flush_drops_partial = v == "partial" || v == "both";
            out.options.flush_drops_reply = v == "reply" || v == "both";
        } else if (opt == "--frame-gap") {
            ok = value(v) && number(v, 1, 60'000, n);
            out.options.frame_gap_ms = static_cast<int>(n);
        } else if (opt == "--processing") {
            std::vector<std::string> p;
            long code = 0;
            // With base-0 parsing, "0x0104=200" gives code 0x104 and 200 ms.
            ok = value(v) && (p = split(v, '=')).size() == 2 && number(p[0], 0, 0xFFFF, code) &&
                 number(p[1], 0, 3'600'000, n);
            if (ok) out.options.processing_ms[static_cast<uint16_t>(code)] = static_cast<int>(n);
        } else if (opt == "--fault") {
            Fault f;
            ok = value(v) && fault(v, f);
            if (ok) out.faults.push_back(f);
        } else {
            // Any unrecognised argument, including a bare one, stops the parse at once.
            error = "unknown option: " + opt;
            return false;
        }
        if (!ok) {
            // The value is quoted when one was taken, e.g. "bad value for --cycle: 10000".
            error = "bad value for " + opt + (v.empty() ? "" : ": " + v);
            return false;
        }
    }
    return true;
}

}  // namespace lumisim
