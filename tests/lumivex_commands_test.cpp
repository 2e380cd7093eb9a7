// The command set: frames built from the records, replies decoded into them,
// and the commands that span channels or controllers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"

namespace {

using namespace lumivex;
using lumisim::Fault;
using lumisim::FaultKind;
using lumisim::MemoryPort;

// "01 02 0A" as bytes.
std::string bytes(const char* text)
{
    // Reads pairs of hex digits and skips single spaces, so "01 02 0A" gives three bytes: 0x01,
    // 0x02 and 0x0A. Each byte must be written as exactly two digits.
    std::string out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Base 16 turns "0A" into 10. The cast to char keeps values above 0x7F as they are, so
        // "FF" is stored as the byte 255.
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Turns a string's bytes back into spaced hex text, so that recorded writes compare against
// literals such as "00 6C 01 64 00".
std::string hex_of(const std::string& s) { return lumisim::hex(std::vector<uint8_t>(s.begin(), s.end())); }

// Each test gets a fresh engine and a MemoryPort. The tests queue replies on the port, then read
// back what was written and waited. L reaches the port only through the handle set in SetUp.
class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The engine has to exist before the port and the record can use it. The errors its setup
        // reported are taken away here so that they cannot show up in a test's checks.
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumisim::take_errors(e);
        port = std::make_unique<MemoryPort>(e);
        // The record is cleared before Engine, ComPort and CommHandle are filled in. The test
        // loops below clear it again and then restore only CommHandle.
        ClearLumivex(&L);
        L.Engine = e;
        L.ComPort = 9;
        L.CommHandle = MemoryPort::handle();
    }
    void TearDown() override
    {
        // The port is released first. Then the protocol is bound again on the engine, and any
        // errors the test left behind are taken away.
        port.reset();
        lumivex::BindProtocol(e);
        lumisim::take_errors(e);
    }
    // Gives one hex entry per write the port recorded, so a single command shows as a single
    // entry.
    std::vector<std::string> written() const
    {
        std::vector<std::string> w;
        for (const std::string& s : port->writes) w.push_back(hex_of(s));
        return w;
    }

    qn::p_qn e = nullptr;
    std::unique_ptr<MemoryPort> port;
    TLumivex L;
};

TEST_F(Commands, Frames)
{
    struct Case {
        const char* name;
        std::function<void(TLumivex&)> set;
        std::function<bool(TLumivex&)> op;
        const char* frame;
        int64_t wait;  // 0: one yield
        std::function<void(const TLumivex&)> stored = {};
    };
    // Channel 1 and output 3 throughout, so that the index byte shows.
    auto c1 = [](TLumivex& l) -> TLED& { return l.LEDs[1]; };
    // These builders capture c1 by reference. That holds only because every case runs before the
    // test body returns.
    auto percent = [&](double v) { return [&, v](TLumivex& l) { c1(l).USBPercent = v; }; };
    auto percent_is = [&](double v) { return [&, v](const TLumivex& l) { EXPECT_EQ(l.LEDs[1].USBPercent, v); }; };
    auto write_pct = [&](TLumivex& l) { return WriteUSBPercent(&c1(l)); };
    // The width is narrowed to uint8_t, and both open flags stay false, so this always builds a
    // band-pass filter.
    auto band = [&](uint32_t centre, int width) {
        return [&, centre, width](TLumivex& l) {
            c1(l).Filter = TLEDFilter{false, centre, static_cast<uint8_t>(width), false, false, false};
        };
    };
    auto filter = [&](uint32_t centre, bool short_open, bool long_open) {
        return [&, centre, short_open, long_open](TLumivex& l) {
            c1(l).Filter = TLEDFilter{false, centre, 10, short_open, long_open, false};
        };
    };
    auto width_is = [](int w) { return [w](const TLumivex& l) { EXPECT_EQ(l.LEDs[1].Filter.Bandwidth, w); }; };
    auto write_filter = [&](TLumivex& l) { return WriteFilter(&c1(l)); };
    // Sets both timers of channel 1 and of aux 3 to the same values, so one setter serves both the
    // LED cases and the aux cases.
    auto timer = [&](int64_t enabled, uint16_t on, uint16_t off) {
        return [&, enabled, on, off](TLumivex& l) {
            for (TLxTmr* t : {&c1(l).Timers[0], &c1(l).Timers[1], &l.Aux[3].Timers[0], &l.Aux[3].Timers[1]}) {
                t->Enabled = enabled;
                t->OnTime = on;
                t->OffTime = off;
            }
        };
    };
    // The name is copied as a 9-byte string, so embedded zeros survive. "Blue\0XYZ" reaches the
    // record with its tail intact.
    auto name = [&](const char (&n)[9]) {
        return [&, n = std::string(n, 9)](TLumivex& l) { std::memcpy(c1(l).Name, n.data(), 9); };
    };
    // A pointer to member lets one setter serve LEDOn, ControlMode, HighGain, Scale and Boost.
    auto flag = [&](int64_t TLED::*field, int64_t v) { return [&, field, v](TLumivex& l) { c1(l).*field = v; }; };
    auto nothing = [](TLumivex&) {};
    // The adapters wrap each command function in the op signature of Case, aimed at channel 1, aux
    // 3 or the whole controller.
    auto on_led = [&](bool (*f)(PLED)) { return [&, f](TLumivex& l) { return f(&c1(l)); }; };
    auto on_aux = [](bool (*f)(PAux)) { return [f](TLumivex& l) { return f(&l.Aux[3]); }; };
    auto on_ctrl = [](bool (*f)(PLumivex)) { return [f](TLumivex& l) { return f(&l); }; };
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // For a level, the frame carries the whole percent and then a tenths byte. 12.34 gives 0C 03,
    // and 12.25 and 12.75 round to even, giving tenths 2 and 8. The case for 99.96 expects 63 0A,
    // not a carry into 100. Values of 150, below 0 and NaN are clamped, and the clamped value is
    // stored back. Wavelengths and times travel as hundreds then remainder: 470 gives 04 46, and
    // 1234 gives 0C 22.
    const Case cases[] = {
        {"level above 100 %", percent(150.0), write_pct, "00 6C 01 64 00", 0, percent_is(100.0)},
        {"level below 0 %", percent(-3.0), write_pct, "00 6C 01 00 00", 0, percent_is(0.0)},
        {"level without a value", percent(nan), write_pct, "00 6C 01 00 00", 0, percent_is(0.0)},
        {"level 12.34", percent(12.34), write_pct, "00 6C 01 0C 03", 0},
        {"level 12.25, tie to even", percent(12.25), write_pct, "00 6C 01 0C 02", 0},
        {"level 12.75, tie to even", percent(12.75), write_pct, "00 6C 01 0C 08", 0},
        {"level 99.96", percent(99.96), write_pct, "00 6C 01 63 0A", 0},
        {"band-pass width 0", band(470, 0), write_filter, "00 C0 01 04 46 01", 50, width_is(1)},
        {"band-pass width 150", band(470, 150), write_filter, "00 C0 01 04 46 0A", 50, width_is(10)},
        {"band-pass width 100", band(470, 100), write_filter, "00 C0 01 04 46 64", 50, width_is(100)},
        {"band-pass centre above 9999", band(12000, 20), write_filter, "00 C0 01 00 00 14", 50,
         [](const TLumivex& l) { EXPECT_EQ(l.LEDs[1].Filter.Centre, 12000u); }},
        {"no filter", filter(470, true, true), write_filter, "00 C0 01 00 00 00", 50},
        {"short-pass", filter(450, true, false), write_filter, "00 C0 01 04 32 00", 50},
        // Below 100 nm the first byte is 0, which reads back as no filter.
        {"short-pass below 100 nm", filter(90, true, false), write_filter, "00 C0 01 00 5A 00", 50},
        {"long-pass", filter(600, false, true), write_filter, "00 C0 01 06 00 FF", 50},
        {"wavelength", [&](TLumivex& l) { c1(l).Wavelength = 470; }, on_led(WriteWavelength), "00 B8 01 04 46", 50},
        {"wavelength above 16 bits",
         [&](TLumivex& l) { c1(l).Wavelength = 65536 + 470; }, on_led(WriteWavelength), "00 B8 01 04 46", 50},
        {"cycle time above 9999", [](TLumivex& l) { l.CycleTime = 12000; }, on_ctrl(WriteCycleTime), "01 00 63 63", 0,
         [](const TLumivex& l) { EXPECT_EQ(l.CycleTime, 9999u); }},
        {"cycle time", [](TLumivex& l) { l.CycleTime = 1234; }, on_ctrl(WriteCycleTime), "01 00 0C 22", 0},
        {"LED timer 1 set", timer(1, 100, 250), on_led(WriteLEDTimer1), "00 D0 01 01 00 02 32", 0},
        {"LED timer 2 unset", timer(0, 100, 250), on_led(WriteLEDTimer2), "00 DC 01 FF FF FF FF", 0},
        {"LED timer 1 enabled other than 1", timer(2, 100, 250), on_led(WriteLEDTimer1), "00 D0 01 FF FF FF FF", 0},
        {"aux timer 1 set", timer(1, 9999, 0), on_aux(WriteAuxTimer1), "00 E8 03 63 63 00 00", 0},
        {"aux timer 2 set", timer(1, 5, 1234), on_aux(WriteAuxTimer2), "00 F4 03 00 05 0C 22", 0},
        {"name of 8", name("ABCDEFGH"), on_led(WriteLEDName), "00 C8 01 41 42 43 44 45 46 47 48", 250},
        {"short name padded with blanks", name("Blue\0XYZ"), on_led(WriteLEDName),
         "00 C8 01 42 6C 75 65 20 20 20 20", 250},
        {"LED on", flag(&TLED::LEDOn, 1), on_led(SetLEDOn), "00 48 01", 0},
        {"LED off", flag(&TLED::LEDOn, 0), on_led(SetLEDOn), "00 4C 01", 0},
        {"LED on other than 1 is off", flag(&TLED::LEDOn, 3), on_led(SetLEDOn), "00 4C 01", 0},
        {"USB control on", flag(&TLED::ControlMode, 1), on_led(SetControlMode), "00 54 01", 0},
        {"USB control off", flag(&TLED::ControlMode, 0), on_led(SetControlMode), "00 58 01", 0},
        {"high gain on", flag(&TLED::HighGain, 1), on_led(SetHighGain), "00 60 01", 0},
        {"high gain off", flag(&TLED::HighGain, 0), on_led(SetHighGain), "00 64 01", 0},
        {"scale on", flag(&TLED::Scale, 1), on_led(SetScale), "00 8C 01", 0},
        {"scale off", flag(&TLED::Scale, 0), on_led(SetScale), "00 90 01", 0},
        {"boost on", flag(&TLED::Boost, 1), on_led(SetBoost), "00 A0 01", 0},
        {"boost off", flag(&TLED::Boost, 0), on_led(SetBoost), "00 A4 01", 0},
        {"calibrate", [&](TLumivex& l) { c1(l).Present = true; }, on_led(Calibrate), "00 9C 01", 200},
        {"store channel", nothing, on_led(StoreChannel), "01 1C 01", 0},
        {"clear LED timer 1", nothing, on_led(ClearLEDTimer1), "00 D8 01", 0},
        {"clear LED timer 2", nothing, on_led(ClearLEDTimer2), "00 E4 01", 0},
        {"clear aux timer 1", nothing, on_aux(ClearAuxTimer1), "00 F0 03", 0},
        {"clear aux timer 2", nothing, on_aux(ClearAuxTimer2), "00 FC 03", 0},
        {"store settings", nothing, on_ctrl(StoreSettings), "00 B0", 0},
        {"external trigger", nothing, on_ctrl(SetExternalTrigger), "01 08", 0},
        {"show LED timers", nothing, on_ctrl(ShowLEDTimers), "01 0C", 0},
        {"show aux timers", nothing, on_ctrl(ShowAuxTimers), "01 10", 0},
        {"run timers", nothing, on_ctrl(RunTimers), "01 14", 0},
        {"stop timers", nothing, on_ctrl(StopTimers), "01 18", 0},
        {"revert settings", nothing, on_ctrl(RevertSettings), "01 4C", 0},
    };
    // Every case clears the record and the port's logs first, so nothing is left over from the
    // case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLumivex(&L);
        L.CommHandle = MemoryPort::handle();
        port->writes.clear();
        port->waits.clear();
        // A plain acknowledgement is queued, so each op must succeed.
        port->replies = {bytes("01 00")};
        c.set(L);
        EXPECT_TRUE(c.op(L));
        // Exactly one write is expected. A successful exchange never adds the flush frame "00 44"
        // that failures send.
        EXPECT_EQ(written(), std::vector<std::string>{c.frame});
        // Each command records exactly one wait. Names wait 250, calibration 200, filters and
        // wavelengths 50, and the rest 0.
        EXPECT_EQ(port->waits, std::vector<int64_t>{c.wait});
        if (c.stored) c.stored(L);
    }
}

// Each op sends its frame and decodes the first queued reply into L. For example, "01 02 02 07" is
// status 01, length 2 and payload 02 07, which reads as firmware 2.7.
TEST_F(Commands, Replies)
{
    struct Case {
        const char* name;
        std::function<bool(TLumivex&)> op;
        const char* frame;
        const char* reply;
        std::function<void(const TLumivex&)> check;
    };
    // Records start from a known state so that "kept" can be seen.
    auto prepare = [](TLumivex& l) {
        TLED& c = l.LEDs[2];
        c.Filter = TLEDFilter{false, 777, 33, false, false, true};
        c.Timers[0] = TLxTmr{&l, 0, true, 1, 11, 22};
        c.Wavelength = 555;
        l.CycleTime = 4321;
        l.DoCycle = false;
    };
    auto ch = [](bool (*f)(PLED)) { return [f](TLumivex& l) { return f(&l.LEDs[2]); }; };
    auto ctrl = [](bool (*f)(PLumivex)) { return [f](TLumivex& l) { return f(&l); }; };
    auto filter_is = [](bool valid, uint32_t centre, int width, bool short_open, bool long_open, bool head) {
        return [=](const TLumivex& l) {
            const TLEDFilter& f = l.LEDs[2].Filter;
            EXPECT_EQ(f.Valid, valid);
            EXPECT_EQ(f.Centre, centre);
            EXPECT_EQ(f.Bandwidth, width);
            EXPECT_EQ(f.ShortOpen, short_open);
            EXPECT_EQ(f.LongOpen, long_open);
            EXPECT_EQ(f.StoredInHead, head);
        };
    };
    auto timer_is = [](int64_t enabled, uint16_t on, uint16_t off) {
        return [=](const TLumivex& l) {
            const TLxTmr& t = l.LEDs[2].Timers[0];
            EXPECT_EQ(t.Enabled, enabled);
            EXPECT_EQ(t.OnTime, on);
            EXPECT_EQ(t.OffTime, off);
        };
    };
    auto firmware_is = [](int16_t high, int16_t low) {
        return [=](const TLumivex& l) {
            EXPECT_EQ(l.FirmwareHigh, high);
            EXPECT_EQ(l.FirmwareLow, low);
        };
    };
    auto gain_is = [](int64_t flag, int64_t high) {
        return [=](const TLumivex& l) {
            EXPECT_EQ(l.LEDs[2].GainFlag, flag);
            EXPECT_EQ(l.LEDs[2].HighGain, high);
        };
    };
    auto name_is = [](const char* n) {
        return [n](const TLumivex& l) { EXPECT_EQ(std::string(l.LEDs[2].Name, 9), std::string(n, 9)); };
    };

    // Timers are decoded as hundreds times 100 plus remainder: FF FF FF 00 gives on 25755
    // (255·100+255) and off 25500. A reply status of FF marks the filter as held in the head.
    const Case cases[] = {
        {"firmware", ctrl(ReadFirmware), "00 40", "01 02 02 07",
         firmware_is(2, 7)},
        {"firmware failed", ctrl(ReadFirmware), "00 40", "01 01 02",
         firmware_is(-1, -1)},
        {"present channels 0 and 2", ctrl(ReadLEDsPresent), "00 AC", "01 01 05",
         [](const TLumivex& l) {
             for (int i = 0; i < 4; ++i) EXPECT_EQ(l.LEDs[i].Present, i % 2 == 0) << i;
         }},
        {"cycle reply 255 means continuous cycles", ctrl(ReadCycleTime), "01 04", "01 02 FF 00",
         [](const TLumivex& l) {
             EXPECT_TRUE(l.DoCycle);
             EXPECT_EQ(l.CycleTime, 4321u);
         }},
        {"cycle time", ctrl(ReadCycleTime), "01 04", "01 02 0C 22",
         [](const TLumivex& l) {
             EXPECT_FALSE(l.DoCycle);
             EXPECT_EQ(l.CycleTime, 1234u);
         }},
        {"gain flag", ch(ReadGain), "00 68 02", "01 02 FF 00",
         gain_is(1, 0)},
        {"high gain", ch(ReadGain), "00 68 02", "01 02 FE FF",
         gain_is(0, 1)},
        {"USB percent", ch(ReadUSBPercent), "00 70 02", "01 02 0C 03",
         [](const TLumivex& l) { EXPECT_DOUBLE_EQ(l.LEDs[2].USBPercent, 12.3); }},
        {"USB bits", ch(ReadUSBBits), "00 78 02", "01 02 12 34",
         [](const TLumivex& l) { EXPECT_EQ(l.LEDs[2].USBBits, 0x1234); }},
        {"wavelength", ch(ReadWavelength), "00 BC 02", "01 02 04 46",
         [](const TLumivex& l) { EXPECT_EQ(l.LEDs[2].Wavelength, 470u); }},
        {"no wavelength stored", ch(ReadWavelength), "00 BC 02", "01 02 FF 07",
         [](const TLumivex& l) { EXPECT_EQ(l.LEDs[2].Wavelength, 0u); }},
        {"wavelength failed", ch(ReadWavelength), "00 BC 02", "01 01 04",
         [](const TLumivex& l) { EXPECT_EQ(l.LEDs[2].Wavelength, 555u); }},
        {"no filter whatever follows", ch(ReadFilter), "00 C4 02", "01 03 00 12 34",
         filter_is(true, 777, 33, true, true, false)},
        {"filter centre 255 reads as 1", ch(ReadFilter), "00 C4 02", "01 03 FF 00 14",
         filter_is(true, 1, 1, false, false, false)},
        {"band-pass", ch(ReadFilter), "00 C4 02", "01 03 04 46 14", filter_is(true, 470, 20, false, false, false)},
        {"band-pass held in the head", ch(ReadFilter), "00 C4 02", "FF 03 04 46 14",
         filter_is(true, 470, 20, false, false, true)},
        {"short-pass", ch(ReadFilter), "00 C4 02", "01 03 04 32 00", filter_is(true, 450, 0, true, false, false)},
        {"width 100 reads as long-pass", ch(ReadFilter), "00 C4 02", "01 03 06 00 64",
         filter_is(true, 600, 100, false, true, false)},
        {"filter failed", ch(ReadFilter), "00 C4 02", "01 02 04 46", filter_is(false, 777, 33, false, false, true)},
        {"timer unset as 255", ch(ReadLEDTimer1), "00 D4 02", "01 04 FF FF FF FF", timer_is(0, 11, 22)},
        {"timer unset as 99", ch(ReadLEDTimer1), "00 D4 02", "01 04 63 63 63 63", timer_is(0, 11, 22)},
        {"timer", ch(ReadLEDTimer1), "00 D4 02", "01 04 01 00 02 32", timer_is(1, 100, 250)},
        {"timer partly 255", ch(ReadLEDTimer1), "00 D4 02", "01 04 FF FF FF 00", timer_is(1, 25755, 25500)},
        {"timer failed", ch(ReadLEDTimer1), "00 D4 02", "01 03 01 00 02", timer_is(1, 11, 22)},
        {"no name stored", ch(ReadLEDName), "00 CC 02", "01 08 FF 41 41 41 41 41 41 41", name_is("Channel3")},
        {"name kept as sent", ch(ReadLEDName), "00 CC 02", "01 08 42 6C 75 65 20 20 00 FE", name_is("Blue  \0\xFE")},
        {"name failed", ch(ReadLEDName), "00 CC 02", "01 07 41 41 41 41 41 41 41", name_is("zzzzzzzz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLumivex(&L);
        L.CommHandle = MemoryPort::handle();
        prepare(L);
        // The name is filled with 'z' so that whatever a failed read leaves behind can be seen.
        std::memset(L.LEDs[2].Name, 'z', 9);
        port->writes.clear();
        port->arrived.clear();
        // A case counts as failing exactly when its name contains "failed". Those cases expect the
        // op to return false.
        const bool ok = std::string(c.name).find("failed") == std::string::npos;
        // The second reply answers the flush frame "00 44" that follows a failed read.
        port->replies = {bytes(c.reply), bytes("01 00")};
        EXPECT_EQ(c.op(L), ok);
        std::vector<std::string> frames{c.frame};
        if (!ok) frames.push_back("00 44");
        EXPECT_EQ(written(), frames);
        c.check(L);
    }
}

// Index 7 has no default name. An all-FF reply yields "Unnamed", whereas index 2 above yields
// "Channel3". The frame carries the raw index, 07.
TEST_F(Commands, NameOfAnIndexWithoutDefault)
{
    L.LEDs[1].Index = 7;
    port->replies = {bytes("01 08 FF FF FF FF FF FF FF FF")};
    EXPECT_TRUE(ReadLEDName(&L.LEDs[1]));
    EXPECT_STREQ(L.LEDs[1].Name, "Unnamed");
    EXPECT_EQ(written(), std::vector<std::string>{"00 CC 07"});
}

TEST_F(Commands, StatusBundleGivesEachChannelItsOwnBitsAndWords)
{
    // Flag byte k carries only the bit of channel k mod 4; words differ per
    // channel and per place.
    std::string reply = bytes("01 21");
    // Flag byte k is 1 << (k % 4). For example, byte 5 is 0x02, so only channel 1 gets Scale, its
    // sixth flag.
    for (int k = 0; k < 9; ++k) reply.push_back(static_cast<char>(1 << (k % 4)));
    for (int i = 0; i < 4; ++i) {
        reply.push_back(static_cast<char>(0x01));
        reply.push_back(static_cast<char>(0x10 * i + 1));  // 0x0101 + 16 i tenths
    }
    // Each channel then gets four bytes: its bits word and its ratio word. The ratio divides by
    // 16384, so channel 0's 0x1000 reads as 0.25.
    for (int i = 0; i < 4; ++i) {
        reply += bytes("A0");
        reply.push_back(static_cast<char>(i));  // bits 0xA000 + i
        reply.push_back(static_cast<char>(0x10 * (i + 1)));
        reply.push_back(static_cast<char>(0));  // ratio 0x1000 (i + 1)
    }
    // The total is 35 bytes: 2 for the header, 9 for the flags, 8 for the four percent words and
    // 16 for the four bits-and-ratio groups.
    ASSERT_EQ(reply.size(), 35u);
    port->replies = {reply};
    ASSERT_TRUE(ReadStatusBundle(&L));
    EXPECT_EQ(written(), std::vector<std::string>{"01 48"});
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const TLED& c = L.LEDs[i];
        const int64_t flags[9] = {c.Ready, c.LEDOn, c.ControlMode, c.StatusBit3, c.StatusBit4,
                                  c.Scale, c.HighGain, c.Boost, c.Locked};
        // Channel 0 sees 1 only in flag bytes 0, 4 and 8, which are Ready, StatusBit4 and Locked.
        for (int k = 0; k < 9; ++k) EXPECT_EQ(flags[k], k % 4 == i ? 1 : 0) << "flag byte " << k;
        EXPECT_DOUBLE_EQ(c.ReadPercent, (0x0101 + 16 * i) / 10.0);
        EXPECT_EQ(c.USBBits, 0xA000 + i);
        EXPECT_DOUBLE_EQ(c.BundleRatio, 0x1000 * (i + 1) / 16384.0);
    }
}

// Channel 0 is left as SetUp left it. Unlike the Frames case, Present is never set, so Calibrate
// returns false and writes nothing.
TEST_F(Commands, CalibrateOnAnAbsentChannelSendsNothing)
{
    EXPECT_FALSE(Calibrate(&L.LEDs[0]));
    EXPECT_TRUE(port->writes.empty());
}

TEST_F(Commands, StoreAllChannelsStopsAtTheFirstFailure)
{
    // Channel 1's reply announces a one-byte payload, so it fails. The flush then takes the third
    // reply, and channels 2 and 3 are never asked.
    port->replies = {bytes("01 00"), bytes("01 01 00"), bytes("01 00")};
    EXPECT_FALSE(StoreAllChannels(&L));
    EXPECT_EQ(written(), (std::vector<std::string>{"01 1C 00", "01 1C 01", "00 44"}));
    port->writes.clear();
    // With four acknowledgements, each channel's frame goes out in index order and no flush
    // follows.
    port->replies = {bytes("01 00"), bytes("01 00"), bytes("01 00"), bytes("01 00")};
    EXPECT_TRUE(StoreAllChannels(&L));
    EXPECT_EQ(written(), (std::vector<std::string>{"01 1C 00", "01 1C 01", "01 1C 02", "01 1C 03"}));
}

TEST_F(Commands, ReplyLengthsUpToTheStatusBundleAreReadWhole)
{
    // The received length decides what is read, never the expected one: a
    // payload as long as the status bundle's to a 2-byte question is read,
    // then flushed away. A header announcing more is an invalid reply, and
    // the flush takes what follows it.
    for (int length : {33, 34, 255}) {
        SCOPED_TRACE(length);
        // A payload of 33 bytes is the status bundle's length. Only lengths up to that are read
        // into L.Reply, and 34 and 255 are not.
        const bool read_whole = length <= 33;
        port->writes.clear();
        std::memset(L.Reply, 0, sizeof L.Reply);
        // The reply is status 01, then the length byte, then that many 0x5A bytes.
        std::string reply = bytes("01") + static_cast<char>(length) + std::string(static_cast<size_t>(length), '\x5A');
        port->replies = {reply, bytes("01 00")};
        EXPECT_FALSE(ReadUSBBits(&L.LEDs[0]));
        EXPECT_EQ(written(), (std::vector<std::string>{"00 78 00", "00 44"}));
        // Either way the reply counts as failed, so USBBits keeps its cleared value.
        EXPECT_EQ(L.LEDs[0].USBBits, 0);
        EXPECT_EQ(L.Reply[32], read_whole ? 0x5A : 0x00);
        // The test expects the flush to leave nothing in the port's arrived record.
        EXPECT_TRUE(port->arrived.empty());
    }
}

// Two controllers, each on a simulator of its own.
class RunAll : public ::testing::Test {
protected:
    // Here each controller talks to a simulator of its own, opened by number. The protocol is
    // bound before any port is opened.
    void SetUp() override
    {
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        lumisim::take_errors(e);
        lumivex::BindProtocol(e);
        for (int i = 0; i < 2; ++i) {
            ClearLumivex(&L[i]);
            ASSERT_EQ(e->sys.comm_open_number(e, ports[i].com(), &L[i].CommHandle), qn::QN_OK);
            L[i].Engine = e;
            L[i].ComPort = static_cast<int16_t>(ports[i].com());
        }
    }
    void TearDown() override
    {
        // Only the handles that are still open get closed.
        for (TLumivex& l : L)
            if (l.CommHandle) e->sys.comm_close(e, &l.CommHandle);
        lumisim::take_errors(e);
    }
    qn::p_qn e = nullptr;
    lumisim::SimulatedPort ports[2];
    TLumivex L[2];
};

TEST_F(RunAll, EveryControllerIsStartedBeforeAnyReplyIsRead)
{
    // The first answers late: had its reply been read first, the second's
    // frame would come after that delay.
    lumisim::Options slow;
    // The frame "01 14" is the command code 0x0114, which is the run-timers frame from the Frames
    // table.
    slow.processing_ms[0x0114] = 500;
    lumisim::SimulatedPort first(lumisim::State{}, slow);
    // L[0] is moved from the fixture's first simulator to this slower one.
    e->sys.comm_close(e, &L[0].CommHandle);
    ASSERT_EQ(e->sys.comm_open_number(e, first.com(), &L[0].CommHandle), qn::QN_OK);
    L[0].ComPort = static_cast<int16_t>(first.com());

    // The list ends at the null entry.
    const PLumivex list[] = {&L[0], &L[1], nullptr};
    EXPECT_TRUE(RunAllDevices(list));
    auto a = first.sim().log();
    auto b = ports[1].sim().log();
    ASSERT_GE(a.size(), 2u);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(lumisim::hex(a[0].bytes), "01 14");
    EXPECT_EQ(lumisim::hex(b[0].bytes), "01 14");
    // 350 ms sits below the 500 ms delay. Had the first reply been read before the second frame
    // went out, the gap would be at least 500 ms.
    EXPECT_LT(b[0].ns - a[0].ns, 350'000'000) << "the second was started only after the first's reply";
    EXPECT_EQ(first.sim().state().mode, lumisim::Mode::running);
    EXPECT_EQ(ports[1].sim().state().mode, lumisim::Mode::running);
}

TEST_F(RunAll, ASilentControllerDoesNotLeaveTheOthersRepliesQueued)
{
    // The first controller never answers "01 14".
    ports[0].sim().add_fault({FaultKind::no_reply, 0x0114});
    const PLumivex list[] = {&L[0], &L[1], nullptr};
    EXPECT_FALSE(RunAllDevices(list));
    // The second controller's traffic shows one frame out (>) and one reply in (<), consumed by
    // the run.
    EXPECT_EQ(ports[1].traffic(), (std::vector<std::string>{"> 01 14", "< 01 00"}));
    // The second's next command gets its own reply, not the run's.
    EXPECT_TRUE(ReadFirmware(&L[1]));
    EXPECT_EQ(L[1].FirmwareHigh, 2);
    EXPECT_EQ(L[1].FirmwareLow, 7);
    // The silent one's run is cut, not its port failed: its reply is owed.
    EXPECT_TRUE(ReplyOwed(L[0]));
    EXPECT_NE(L[0].CommHandle, nullptr);
    // An error reported by the run must not start with "Lumivex". The check uses rfind at position
    // 0 to test for that prefix.
    for (auto& r : lumisim::take_errors(e)) EXPECT_NE(r.text.rfind("Lumivex", 0), 0u) << r.text;
}

TEST_F(RunAll, AnEmptyListRunsNothing)
{
    // Both a list holding only the terminator and a null list run nothing and return false.
    const PLumivex none[] = {nullptr};
    EXPECT_FALSE(RunAllDevices(none));
    EXPECT_FALSE(RunAllDevices(nullptr));
}

}  // namespace
