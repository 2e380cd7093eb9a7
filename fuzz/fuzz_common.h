// What the fuzz targets and their seed maker share: the engine, the read
// operations a first byte picks, and the checks every input must pass.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"

namespace fuzz {

using namespace lumivex;

inline qn::p_qn engine()
{
    static qn::p_qn e = [] {
        qn::p_qn made = nullptr;
        if (lib_init(&made) != qn::QN_OK) std::abort();
        return made;
    }();
    return e;
}

// Every operation that reads a reply, on channel or output 2 where it takes
// one.
struct read_op {
    const char* name;
    bool (*run)(TLumivex&);
};

inline bool run_all(TLumivex& l)
{
    const PLumivex list[] = {&l, nullptr};
    return RunAllDevices(list);
}

inline const std::vector<read_op>& read_ops()
{
    static const std::vector<read_op> ops = {
        {"firmware", [](TLumivex& l) { return ReadFirmware(&l); }},
        {"flush", [](TLumivex& l) { return FlushUSB(&l); }},
        {"present", [](TLumivex& l) { return ReadLEDsPresent(&l); }},
        {"cycle", [](TLumivex& l) { return ReadCycleTime(&l); }},
        {"bundle", [](TLumivex& l) { return ReadStatusBundle(&l); }},
        {"gain", [](TLumivex& l) { return ReadGain(&l.LEDs[2]); }},
        {"percent", [](TLumivex& l) { return ReadUSBPercent(&l.LEDs[2]); }},
        {"bits", [](TLumivex& l) { return ReadUSBBits(&l.LEDs[2]); }},
        {"wavelength", [](TLumivex& l) { return ReadWavelength(&l.LEDs[2]); }},
        {"filter", [](TLumivex& l) { return ReadFilter(&l.LEDs[2]); }},
        {"name", [](TLumivex& l) { return ReadLEDName(&l.LEDs[2]); }},
        {"led_timer1", [](TLumivex& l) { return ReadLEDTimer1(&l.LEDs[2]); }},
        {"led_timer2", [](TLumivex& l) { return ReadLEDTimer2(&l.LEDs[2]); }},
        {"aux_timer1", [](TLumivex& l) { return ReadAuxTimer1(&l.Aux[2]); }},
        {"aux_timer2", [](TLumivex& l) { return ReadAuxTimer2(&l.Aux[2]); }},
        {"run_all", run_all},
        {"store_all", [](TLumivex& l) { return StoreAllChannels(&l); }},
    };
    return ops;
}

// A record on the in-memory port, with names that have no terminator yet.
inline void prepare(TLumivex& l)
{
    ClearLumivex(&l);
    l.Engine = engine();
    l.ComPort = 3;
    l.CommHandle = lumisim::MemoryPort::handle();
    for (TLED& c : l.LEDs) std::memset(c.Name, 'z', sizeof c.Name);
}

// No command may be followed by more than two flushes, whatever came back.
inline void check_flush_bound(const std::vector<std::string>& writes)
{
    int run = 0;
    for (const std::string& w : writes) {
        run = w == std::string("\x00\x44", 2) ? run + 1 : 0;
        if (run > 2) std::abort();
    }
}

// A channel whose name was asked for has it ended at its ninth character.
inline void check_names(const TLumivex& l, const std::vector<std::string>& writes)
{
    for (const std::string& w : writes)
        if (w.size() == 3 && w[0] == 0x00 && static_cast<uint8_t>(w[1]) == 0xCC) {
            uint8_t index = static_cast<uint8_t>(w[2]);
            if (index < 4 && l.LEDs[index].Name[8] != '\0') std::abort();
        }
    if (l.FlushDepth != 0) std::abort();
}

}  // namespace fuzz
