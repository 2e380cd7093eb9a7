// Any bytes as a timer configuration file, loaded into two controllers'
// records. Then every time and cycle is in 0..9999 and every pair's Enabled
// 0 or 1, absent channels and outputs and those beyond the counts are
// untouched, and the records saved and loaded into other records come back
// the same.
#include <cstdlib>
#include <cstring>
#include <string>

#include "timer_config.h"

namespace {

using namespace lumivex;
using qn::platform::IniFile;

constexpr std::string_view kPath = "/fuzz/Timers/fuzz.ini";
constexpr uint16_t kUntouched = 54321;

void check(bool ok)
{
    if (!ok) std::abort();
}

void mark(TLxTmr (&timers)[2])
{
    for (TLxTmr& t : timers) {
        t.Enabled = 7;
        t.OnTime = kUntouched;
        t.OffTime = kUntouched;
    }
}

// A: serial "0042", channels 0, 1 and 3 of 4 and outputs 0 and 2 of 3
// present. B: serial "SN 7", channel 0 of 1, no outputs, but entries beyond
// the counts marked present. Timers a load must not reach start out of
// range.
struct Pair {
    TLumivex a, b;
    bool use_aux[2] = {false, true};
    bool run_include[2] = {true, false};

    Pair()
    {
        std::strcpy(a.SerialText, "0042");
        a.ChannelCount = 4;
        a.AuxCount = 3;
        a.CycleTime = 500;
        for (int i : {0, 1, 3}) a.LEDs[i].Present = true;
        for (int i : {0, 2, 3}) a.Aux[i].Present = true;
        std::strcpy(b.SerialText, "SN 7");
        b.ChannelCount = 1;
        b.AuxCount = 0;
        b.CycleTime = 9999;
        b.DoCycle = true;
        for (TLumivex* L : {&a, &b})
            for (int i = 0; i < 4; ++i) {
                mark(L->LEDs[i].Timers);
                mark(L->Aux[i].Timers);
            }
        for (int i = 0; i < 4; ++i) b.LEDs[i].Present = b.Aux[i].Present = true;
        // What a load may take over starts in range.
        for (TLumivex* L : {&a, &b}) {
            for (int i = 0; i < channel_count(*L); ++i)
                if (L->LEDs[i].Present)
                    for (TLxTmr& t : L->LEDs[i].Timers) t.OnTime = t.OffTime = static_cast<uint16_t>(100 + i);
            for (int i = 0; i < aux_count(*L); ++i)
                if (L->Aux[i].Present)
                    for (TLxTmr& t : L->Aux[i].Timers) t.OnTime = t.OffTime = static_cast<uint16_t>(200 + i);
        }
    }
    Pair(const Pair&) = delete;

    std::vector<TTimerConfigController> list()
    {
        return {{&a, &use_aux[0], &run_include[0]}, {&b, &use_aux[1], &run_include[1]}};
    }
};

bool loaded(const TLxTmr& t) { return (t.Enabled == 0 || t.Enabled == 1) && t.OnTime <= 9999 && t.OffTime <= 9999; }

bool untouched(const TLxTmr& t) { return t.Enabled == 7 && t.OnTime == kUntouched && t.OffTime == kUntouched; }

void check_loaded(const TLumivex& L)
{
    check(L.CycleTime <= 9999);
    for (int i = 0; i < 4; ++i)
        for (const TLxTmr& t : L.LEDs[i].Timers)
            check(i < channel_count(L) && L.LEDs[i].Present ? loaded(t) : untouched(t));
    for (int i = 0; i < 4; ++i)
        for (const TLxTmr& t : L.Aux[i].Timers) check(i < aux_count(L) && L.Aux[i].Present ? loaded(t) : untouched(t));
}

bool same(const TLumivex& x, const TLumivex& y)
{
    auto pairs = [](const TLxTmr (&p)[2], const TLxTmr (&q)[2]) {
        for (int k = 0; k < 2; ++k)
            if (p[k].Enabled != q[k].Enabled || p[k].OnTime != q[k].OnTime || p[k].OffTime != q[k].OffTime)
                return false;
        return true;
    };
    if (x.CycleTime != y.CycleTime || x.DoCycle != y.DoCycle) return false;
    for (int i = 0; i < 4; ++i)
        if (!pairs(x.LEDs[i].Timers, y.LEDs[i].Timers) || !pairs(x.Aux[i].Timers, y.Aux[i].Timers)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Pair first;
    ReadTimerConfig(IniFile::from_text(std::string(kPath), text), first.list());
    check_loaded(first.a);
    check_loaded(first.b);

    // Saved over the same text and loaded into fresh records: the same.
    IniFile saved = IniFile::from_text(std::string(kPath), text);
    saved.set_write_through(false);
    WriteTimerConfig(saved, first.list(), 45678.5, false);
    Pair second;
    ReadTimerConfig(IniFile::from_text(std::string(kPath), saved.text()), second.list());
    check(same(first.a, second.a) && same(first.b, second.b));
    for (int k = 0; k < 2; ++k) check(first.use_aux[k] == second.use_aux[k] && first.run_include[k] == second.run_include[k]);
    return 0;
}
