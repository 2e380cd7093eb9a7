// The simulator's protocol: what each command answers, what writes change,
// and what store and revert keep, without any port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumisim.h"

namespace {

using lumisim::Device;
using lumisim::Options;
using lumisim::State;

// Turns spaced hex text into frame bytes; replies are turned back with lumisim::hex and compared
// as text.
std::vector<uint8_t> bytes(const std::string& text) { return lumisim::unhex(text); }

// One command frame and the reply expected for it, both as hex text.
struct Step {
    const char* frame;
    const char* reply;
};

// Runs the steps in order on one device; each reply must match.
void run(Device& d, const std::vector<Step>& steps)
{
    // All steps run on the same device, so each write is seen by the reads after it.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frame);
        EXPECT_EQ(lumisim::hex(d.answer(bytes(s.frame))), s.reply);
    }
}

TEST(LumisimDevice, EveryCodeHasItsFrameLength)
{
    // Codes with their frame lengths; a code with no frame, as the two below, gives 0.
    const std::pair<uint16_t, int> some[] = {{0x0040, 2}, {0x006C, 5}, {0x00C0, 6}, {0x00C8, 11},
                                             {0x00D0, 7}, {0x0100, 4}, {0x011C, 3}, {0x014C, 2}};
    for (auto [code, length] : some) EXPECT_EQ(lumisim::frame_length(code), length) << code;
    EXPECT_EQ(lumisim::frame_length(0x0041), 0);
    EXPECT_EQ(lumisim::frame_length(0x0150), 0);
}

TEST(LumisimDevice, WritesChangeLaterReads)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each case starts on a fresh device (see the loop below). Reads placed before the writes show
    // the power-up answers, and refused frames are answered "00 00".
    const Case cases[] = {
        {"name", {{"00 CC 01", "01 08 FF FF FF FF FF FF FF FF"},
                  {"00 C8 01 52 65 64 20 20 20 20 20", "01 00"},
                  {"00 CC 01", "01 08 52 65 64 20 20 20 20 20"}}},
        {"wavelength", {{"00 BC 02", "01 02 FF FF"}, {"00 B8 02 06 1D", "01 00"}, {"00 BC 02", "01 02 06 1D"}}},
        {"filter", {{"00 C0 00 04 46 14", "01 00"}, {"00 C4 00", "01 03 04 46 14"}}},
        {"level and bits",
         {{"00 6C 00 0C 03", "01 00"}, {"00 70 00", "01 02 0C 03"}, {"00 78 00", "01 02 1F 7C"}}},
        {"tenths of 10 carry", {{"00 6C 00 63 0A", "01 00"}, {"00 70 00", "01 02 64 00"}}},
        {"level above 100 %", {{"00 6C 00 C8 00", "01 00"}, {"00 70 00", "01 02 64 00"}}},
        {"LED timers", {{"00 D4 03", "01 04 FF FF FF FF"},
                        {"00 D0 03 01 00 02 32", "01 00"},
                        {"00 D4 03", "01 04 01 00 02 32"},
                        {"00 E0 03", "01 04 FF FF FF FF"},
                        {"00 D8 03", "01 00"},
                        {"00 D4 03", "01 04 FF FF FF FF"}}},
        {"timer written unset", {{"00 DC 00 00 05 00 06", "01 00"}, {"00 DC 00 FF FF FF FF", "01 00"},
                                 {"00 E0 00", "01 04 FF FF FF FF"}}},
        {"aux timers", {{"00 F4 01 00 05 00 0A", "01 00"}, {"00 F8 01", "01 04 00 05 00 0A"},
                        {"00 EC 01", "01 04 FF FF FF FF"}, {"00 FC 01", "01 00"}, {"00 F8 01", "01 04 FF FF FF FF"}}},
        {"switches in the bundle",
         {{"00 48 01", "01 00"}, {"00 54 01", "01 00"}, {"00 60 02", "01 00"}, {"00 8C 03", "01 00"},
          {"00 A0 00", "01 00"}, {"00 68 02", "01 02 00 FF"},
          // Flags: ready, on, USB, bit 3, bit 4, scale, high gain, boost,
          // locked; then levels, and bits with ratio per channel.
          {"01 48", "01 21 0F 02 02 00 00 08 04 01 00 "
                    "00 00 00 00 00 00 00 00 "
                    "00 00 40 00 00 00 40 00 00 00 40 00 00 00 40 00"}}},
        {"cycle time answers the mode, continuous cycles as 255",
         {{"01 04", "01 02 FF FF"}, {"01 08", "01 00"}, {"01 04", "01 02 0A 00"}, {"01 00 0C 22", "01 00"},
          {"01 04", "01 02 FF FF"}, {"01 08", "01 00"}, {"01 04", "01 02 0C 22"}}},
        {"firmware and channels", {{"00 40", "01 02 02 07"}, {"00 AC", "01 01 0F"}}},
        {"unknown code", {{"00 41", "00 00"}, {"01 50", "00 00"}}},
        {"index above 3", {{"00 48 04", "00 00"}, {"00 CC FF", "00 00"}, {"00 F8 04", "00 00"}}},
        {"frame of the wrong length", {{"00 40 00", "00 00"}, {"00 6C 00", "00 00"}}},
        {"display and run commands", {{"01 0C", "01 00"}, {"01 10", "01 00"}, {"01 14", "01 00"}, {"01 18", "01 00"},
                                      {"00 9C 00", "01 00"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        run(d, c.steps);
    }
}

TEST(LumisimDevice, AbsentChannelsAndOutputsAnswerInFullWithUnsetValues)
{
    State s;
    // Channel 1 and output 2 are marked absent. The timer on output 2 is set so that a read
    // showing it unset proves the absence wins.
    s.channels[1].fitted = false;
    s.outputs[2].fitted = false;
    s.outputs[2].timers[0] = {true, 1, 2};
    Device d(s);
    // Absent channels and outputs still answer with full-length replies of unset values. Writes to
    // them are accepted with "01 00", but later reads show nothing changed.
    run(d, {{"00 AC", "01 01 0D"},
            {"00 CC 01", "01 08 FF FF FF FF FF FF FF FF"},
            {"00 BC 01", "01 02 FF FF"},
            {"00 D4 01", "01 04 FF FF FF FF"},
            {"00 E0 01", "01 04 FF FF FF FF"},
            {"00 C4 01", "01 03 00 00 00"},
            {"00 68 01", "01 02 00 00"},
            {"00 70 01", "01 02 00 00"},
            {"00 78 01", "01 02 00 00"},
            {"00 48 01", "01 00"},
            {"00 6C 01 32 00", "01 00"},
            {"00 70 01", "01 02 00 00"},
            {"00 9C 01", "01 00"},
            {"00 EC 02", "01 04 FF FF FF FF"},
            {"00 E8 02 00 05 00 06", "01 00"},
            {"00 EC 02", "01 04 FF FF FF FF"}});
    // The bundle has nothing for the absent channel.
    std::vector<uint8_t> bundle = d.answer(bytes("01 48"));
    // The bundle keeps the 35 bytes it has with every channel fitted, as in the "switches in the
    // bundle" reply.
    ASSERT_EQ(bundle.size(), 35u);
    EXPECT_EQ(bundle[2] & 0x02, 0);
    EXPECT_EQ(bundle[2 + 19 + 4], 0);
}

TEST(LumisimDevice, Options)
{
    Options o;
    // cleared_timer is the byte unset timers read back as. With cycle_reads_255 off, the cycle
    // read after "01 08" answers "FF FF".
    o.cleared_timer = 99;
    o.cycle_reads_255 = false;
    State s;
    // The first cycle read answers from this state value.
    s.cycle_ms = 1500;
    Device d(s, o);
    run(d, {{"00 D4 00", "01 04 63 63 63 63"},
            {"00 EC 00", "01 04 63 63 63 63"},
            {"01 04", "01 02 0F 00"},
            {"01 08", "01 00"},
            {"01 04", "01 02 FF FF"}});
}

TEST(LumisimDevice, ATimerLimitKeepsAndAnswersTheLimitedTimes)
{
    lumisim::CommandLine line;
    std::string error;
    // A limit of 5000 parses and 25500 is rejected. The parsed options go to the device, whose
    // reads then show the limited times it kept, while an unset timer stays unset.
    ASSERT_TRUE(lumisim::parse_command_line({"--timer-limit", "5000"}, line, error)) << error;
    lumisim::CommandLine bad;
    EXPECT_FALSE(lumisim::parse_command_line({"--timer-limit", "25500"}, bad, error));
    Device d(State{}, line.options);
    run(d, {{"00 D0 00 3C 00 0A 00", "01 00"},
            {"00 D4 00", "01 04 32 00 0A 00"},
            {"00 F4 01 63 63 00 05", "01 00"},
            {"00 F8 01", "01 04 32 00 00 05"},
            {"00 DC 02 32 00 32 01", "01 00"},
            {"00 E0 02", "01 04 32 00 32 00"},
            {"00 DC 02 FF FF FF FF", "01 00"},
            {"00 E0 02", "01 04 FF FF FF FF"}});
}

TEST(LumisimDevice, HeadHeldFilterAnswersWithStatusFF)
{
    State s;
    // Only channel 2 holds its filter in the head, so only its filter read has status FF.
    s.channels[2].filter_in_head = true;
    Device d(s);
    run(d, {{"00 C4 02", "FF 03 00 00 00"}, {"00 C4 01", "01 03 00 00 00"}});
}

TEST(LumisimDevice, StoreAndRevert)
{
    Device d;
    // Sets a level, a switch, an LED timer, an aux timer and the cycle, then ends with the
    // commands that store.
    run(d, {{"00 6C 00 32 00", "01 00"},
            {"00 48 00", "01 00"},
            {"00 D0 00 00 05 00 06", "01 00"},
            {"00 E8 01 00 07 00 08", "01 00"},
            {"01 00 00 32", "01 00"},
            {"01 08", "01 00"},
            {"00 B0", "01 00"},
            {"01 1C 00", "01 00"}});
    // Everything changes after the store ...
    run(d, {{"00 6C 00 0A 00", "01 00"},
            {"00 4C 00", "01 00"},
            {"00 D8 00", "01 00"},
            {"00 F0 01", "01 00"},
            {"01 00 00 05", "01 00"},
            {"00 C8 00 4E 65 77 20 20 20 20 20", "01 00"},
            {"00 6C 01 14 00", "01 00"}});
    // ... and revert brings back what was stored. Names are kept when
    // written; channel 1 was never stored, so its level returns to power-up.
    run(d, {{"01 4C", "01 00"},
            {"00 70 00", "01 02 32 00"},
            {"00 D4 00", "01 04 00 05 00 06"},
            {"00 EC 01", "01 04 00 07 00 08"},
            {"01 04", "01 02 00 32"},
            {"00 CC 00", "01 08 4E 65 77 20 20 20 20 20"},
            {"00 70 01", "01 02 00 00"}});
    // state() shows directly the switch and cycle state the revert brought back.
    EXPECT_TRUE(d.state().channels[0].on);
    EXPECT_FALSE(d.state().cycling);
}

}  // namespace
