// The hot-plug watch: parsing device texts, the COM port table, and the
// queue between scan threads and the main thread's polls, fed with device
// lists built by hand. Runs under umockdev-wrapper, so the watch's own scans
// see only the devices a test plugs in.
#include <umockdev.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LEDCtrlLocal.h"
#include "hw_notify.h"

#include "umockdev_tsan.h"

namespace {

using namespace lumivex;
using namespace qn;
using namespace std::chrono_literals;

// Bound on each wait for a scan to end, used when the fixture waits for the watch's first scan
// after starting it.
constexpr int64_t kWaitMs = 20000;

// A text in a block of exactly its size, so that reading past its end is an
// error the address sanitizer reports.
class ExactText {
public:
    // Copies the terminator too, so the block holds size + 1 bytes and a parser that reads one
    // byte past the NUL is caught by the address sanitizer.
    explicit ExactText(const std::string& text) : block_(new char[text.size() + 1])
    {
        std::memcpy(block_.get(), text.c_str(), text.size() + 1);
    }
    const char* get() const { return block_.get(); }

private:
    std::unique_ptr<char[]> block_;
};

// Formats at least four upper-case hex digits, the form the hardware identifiers carry after VID_
// and PID_; for example 0x1209 gives "1209", and 0xEF gives "00EF".
std::string hex4(uint32_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// The vendor ID as it appears in a hardware identifier, built once so each instance text made
// below matches what ParseHardwareID looks for.
const std::string kVid = hex4(LumivexVendorID);

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The testbed is created before the assertion so that TearDown, which still runs after a
        // failed assertion in SetUp, always has a valid object to unref.
        bed_ = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        ASSERT_EQ(lib_init(&e), QN_OK);
        // Every test starts as a fresh run of the program would.
        LvxSearchReset();
        // Drops whatever init and the reset pushed, so each test's take_errors sees only what that
        // test caused.
        take_errors();
    }
    void TearDown() override { g_object_unref(bed_); }
    // One error as the engine pushed it; the defaulted == lets whole lists be compared, and
    // operator<< lets gtest print a mismatch readably.
    struct Pushed {
        int64_t code;
        uint64_t flags;
        std::string text;
        bool operator==(const Pushed&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Pushed& p)
        {
            return out << p.code << " " << p.flags << " \"" << p.text << "\"";
        }
    };
    // Pops until error_pop stops answering QN_OK, so the engine's error queue is left empty; a
    // null text is stored as "".
    std::vector<Pushed> take_errors()
    {
        std::vector<Pushed> out;
        int64_t code = 0;
        uint64_t flags = 0;
        p_qn_str text = nullptr;
        while (e->error_pop(e, &code, &text, &flags) == QN_OK) out.push_back({code, flags, text ? text : ""});
        return out;
    }
    UMockdevTestbed* bed_ = nullptr;
    p_qn e = nullptr;
};

using Parsing = Engine;

// The number is read only from the first "(COM", must be 1 to 255, may have leading zeros and
// needs no closing bracket; anything else gives -1.
TEST_F(Parsing, ComNumbers)
{
    struct Case {
        const char* text;
        int32_t number;
    };
    const Case cases[] = {
        {"USB Serial Device (COM12)", 12},
        {"Communications Port (COM1)", 1},
        {"(COM255)", 255},
        {"USB Serial Device (COM12", 12},
        {"(COM007)", 7},
        {"USB Serial Device", -1},
        {"USB Serial Device (COM)", -1},
        {"(COM0)", -1},
        {"(COM256)", -1},
        {"(COM4000000000)", -1},
        {"(COM18446744073709551617)", -1},  // wraps to 1 unless refused
        {"(COM-5)", -1},
        {"(COMx) (COM5)", -1},
        {"(com5)", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Starting at 99 shows that every case, null and empty included, writes n rather than
        // leaving it as it was.
        int32_t n = 99;
        if (c.text) {
            ExactText text(c.text);
            ParseComNumber(e, text.get(), n);
        } else {
            ParseComNumber(e, nullptr, n);
        }
        EXPECT_EQ(n, c.number);
    }
}

// The prefix is the text before the first backslash, or the whole text if there is none; VID and
// PID are hex, and the serial after '+' must be a non-zero decimal that fits 32 bits, or one is
// made up.
TEST_F(Parsing, HardwareIdentifiers)
{
    struct Case {
        std::string text;
        uint32_t vendor;
        uint32_t product;
        std::string serial;  // "made up" for a made-up one
        std::string prefix;
    };
    const Case cases[] = {
        {"USB\\VID_" + kVid + "&PID_0005+12345\\1-1:1.0\\ttyACM0", LumivexVendorID, 5, "12345", "USB"},
        {"USB\\VID_" + kVid + "&PID_0006+12345\\1-1:1.0\\ttyACM0", LumivexVendorID, 6, "12345", "USB"},
        {"USB\\VID_ABCD&PID_00ef+7\\x", 0xABCD, 0xEF, "7", "USB"},
        {"USB\\VID_1209&PID_0005+4294967295\\x", 0x1209, 5, "4294967295", "USB"},
        {"USB\\VID_1209&PID_0005+4294967296\\x", 0x1209, 5, "made up", "USB"},
        {"USB\\VID_1209&PID_0005+12345678901\\x", 0x1209, 5, "made up", "USB"},
        {"USB\\VID_1209&PID_0005+A12345\\x", 0x1209, 5, "made up", "USB"},
        {"USB\\VID_1209&PID_0005+0\\x", 0x1209, 5, "made up", "USB"},
        {"USB\\VID_1209&PID_0005\\1-1", 0x1209, 5, "made up", "USB"},
        {"USB\\VID_12G4&PID_0005+1\\x", 0, 5, "1", "USB"},
        {"USB\\PID_0005+3&VID_1209\\x", 0, 5, "3", "USB"},  // the scan ends after PID
        {"USB\\VID_1209&PID_0005+", 0x1209, 5, "made up", "USB"},
        {"USB\\VID_1209&PID_000", 0x1209, 0, "made up", "USB"},
        {"USB\\VID_1209&PID_", 0x1209, 0, "made up", "USB"},
        {"USB\\VID_120", 0, 0, "made up", "USB"},
        {"USB\\VID_", 0, 0, "made up", "USB"},
        {"USB\\VID", 0, 0, "made up", "USB"},
        {"USB\\", 0, 0, "made up", "USB"},
        {"PNP\\ttyS0", 0, 0, "made up", "PNP"},
        {"NOSLASH_VID_1209", 0, 0, "made up", "NOSLASH_VID_1209"},
        {"", 0, 0, "made up", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactText text(c.text);
        tCPDataRec record;
        ClearCPData(record);
        ParseHardwareID(e, text.get(), record);
        EXPECT_EQ(record.VendorID, c.vendor);
        EXPECT_EQ(record.ProductID, c.product);
        EXPECT_EQ(record.EnumeratorPrefix, c.prefix);
        // A made-up serial's text is always the decimal of its number, whatever that number is.
        if (c.serial == "made up") {
            EXPECT_TRUE(record.SerialMadeUp);
            EXPECT_EQ(record.PortSerialText, std::to_string(record.PortSerialNumber));
        } else {
            EXPECT_FALSE(record.SerialMadeUp);
            EXPECT_EQ(record.PortSerialText, c.serial);
            EXPECT_EQ(std::to_string(record.PortSerialNumber), c.serial);
        }
    }
    // A null text must leave the record as it was, which the kept serial text shows.
    tCPDataRec untouched;
    untouched.PortSerialText = "kept";
    ParseHardwareID(e, nullptr, untouched);
    EXPECT_EQ(untouched.PortSerialText, "kept");
}

TEST_F(Parsing, MadeUpSerialsAreFixedFirstThenRandom)
{
    tCPDataRec record;
    // SetUp's LvxSearchReset makes this the run's first made-up serial, so it gets the fixed 65535
    // and is not marked random.
    ParseHardwareID(e, "USB\\VID_1209&PID_0005\\1-1", record);
    EXPECT_EQ(record.PortSerialText, "65535");
    EXPECT_EQ(record.PortSerialNumber, 65535u);
    EXPECT_TRUE(record.SerialMadeUp);
    EXPECT_FALSE(record.SerialRandom);
    // Every later made-up serial is random; 200 draws check that each stays within 32768 to 65534,
    // below the fixed one.
    for (int i = 0; i < 200; ++i) {
        ParseHardwareID(e, "USB\\VID_1209&PID_0005\\1-1", record);
        ASSERT_GE(record.PortSerialNumber, 32768u);
        ASSERT_LE(record.PortSerialNumber, 65534u);
        ASSERT_EQ(record.PortSerialText, std::to_string(record.PortSerialNumber));
        ASSERT_TRUE(record.SerialMadeUp);
        ASSERT_TRUE(record.SerialRandom);
    }
}

TEST_F(Parsing, ClearedRecord)
{
    // Every field starts away from its cleared value, so each check below proves ClearCPData wrote
    // it.
    tCPDataRec record{7, 8, 9, 10, "s", 11, true, true, "USB"};
    ClearCPData(record);
    EXPECT_EQ(record.PortIndex, -1);
    EXPECT_EQ(record.PortNumber, -1);
    EXPECT_EQ(record.VendorID, 0u);
    EXPECT_EQ(record.ProductID, 0u);
    EXPECT_EQ(record.PortSerialText, "");
    EXPECT_EQ(record.PortSerialNumber, 0u);
    EXPECT_FALSE(record.SerialMadeUp);
    EXPECT_FALSE(record.SerialRandom);
    EXPECT_EQ(record.EnumeratorPrefix, "");
}

// ------------------------------------------------------------ the watch ---

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The two columns of a device row the watch reads: the instance text it parses for IDs and prefix,
// and the display name it takes the COM number from.
struct Port {
    std::string instance;
    std::string name;
};

// Builds a device list by hand with one row per port, filling only HW_INSTANCE and HW_NAME; every
// other column, and an empty name, becomes a null sysstr. The one cells array is cleared after
// each row so the next row starts empty.
t_hw_list* make_list(p_qn e, const std::vector<Port>& ports)
{
    t_hw_list* list = hw_list_create(e, e->module, true, false);
    void* cells = e->datum.array_create(e, kHwColumns);
    for (const Port& p : ports) {
        for (int64_t c = 0; c < kHwColumns; ++c) {
            std::string text = c == HW_INSTANCE ? p.instance : c == HW_NAME ? p.name : "";
            _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_SYSSTR), {}};
            d.value.sysstr = text.empty() ? nullptr : e->str.unmanaged_sysstr(e, wide(text).c_str());
            e->datum.array_append(e, cells, &d);
        }
        hw_list_add_row(list, cells);
        e->datum.array_clear(e, cells);
    }
    e->datum.array_destroy(e, cells);
    return list;
}

// For n = 2 the instance is "USB\VID_<kVid>&PID_0005+12345\1-2:1.0\ttyACM2" and the name "USB
// Serial Device (COM2)"; an empty serial leaves out the "+..." part, so ParseHardwareID must make
// one up.
Port light_source(int n, const std::string& serial = "12345", const char* pid = "0005")
{
    return {"USB\\VID_" + kVid + "&PID_" + pid + (serial.empty() ? "" : "+" + serial) + "\\1-" +
                std::to_string(n) + ":1.0\\ttyACM" + std::to_string(n),
            "USB Serial Device (COM" + std::to_string(n) + ")"};
}

// Records each handler call as a text in events and starts the watch, waiting for its first scan
// to end so nothing of that scan lands in a test's polls.
class Watch : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        LvxSetSearchHandlers([this](const char* text, bool) { events.push_back(std::string("log ") + text); },
                             [this](PCPDataRec r) {
                                 events.push_back("attach " + std::to_string(r->PortNumber) + " " + r->PortSerialText);
                                 if (on_attach) on_attach(r);
                             },
                             [this](int32_t n) {
                                 events.push_back("detach " + std::to_string(n));
                                 if (on_detach) on_detach(n);
                             });
        uint64_t before = qn_dev_scans_completed();
        LvxStartSearch(e);
        ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    }
    void TearDown() override
    {
        if (running) LvxTermSearch(e);
        Engine::TearDown();
    }
    // Calls the callbacks directly, as a scan thread would, with the watch's own record unless
    // another is given.
    void tell(bool added, const std::vector<Port>& ports, t_dev_user_record* user = &LvxSearchRecord)
    {
        t_hw_list* list = make_list(e, ports);
        if (added) DevicesAddedCallback(e, user, list);
        else DevicesRemovedCallback(e, user, list);
        hw_list_destroy(&list);
    }
    // Returns exactly the events of one LvxPollSearch and leaves events empty for the next.
    std::vector<std::string> poll()
    {
        events.clear();
        LvxPollSearch();
        return std::exchange(events, {});
    }
    std::vector<std::string> events;
    std::function<void(PCPDataRec)> on_attach;
    std::function<void(int32_t)> on_detach;
    bool running = true;
};

TEST_F(Watch, OnlyLightSourcesAreQueuedAndEachPollTakesOneAttach)
{
    EXPECT_TRUE(poll().empty()) << "nothing plugged in";
    // Three sources at once: COM3 has PID 0006 and so is recorded but never attached, and COM4 has
    // no serial, so it gets the fixed made-up one.
    tell(true, {light_source(3, "777", "0006"), light_source(2), light_source(4, "")});
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM4",
                                                "log Lumivex was assigned a fixed serial number (COM4)",
                                                "attach 4 65535"}));
    // Each poll hands on at most one attach, so COM2 comes only with the second poll.
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM2", "attach 2 12345"}));
    EXPECT_TRUE(poll().empty()) << "PID 0006 is recorded, not queued";

    std::vector<tCPDataRec> table = LvxComPortsCopy();
    // Each growth leaves ten rows past the number that caused it: COM3 gives 13 rows, and COM2 and
    // COM4 then fit.
    ASSERT_EQ(table.size(), 13u) << "grown at COM3, the first row in INSTANCE order";
    EXPECT_EQ(table[2].PortNumber, 3);
    EXPECT_EQ(table[2].ProductID, 6u);
    EXPECT_EQ(table[2].PortSerialText, "777");

    tell(true, {light_source(5, "")});
    // The second made-up serial of the run is random, so its attach carries an unknown number;
    // only the log line is checked.
    std::vector<std::string> random = poll();
    ASSERT_EQ(random.size(), 3u);
    EXPECT_EQ(random[1], "log Lumivex was assigned a random serial number (COM5)");

    // A removal yields three events in one poll: the detached log, the detach handler and the
    // removed log.
    tell(false, {light_source(2)});
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex detached from COM2", "detach 2",
                                                "log Lumivex removed from COM2"}));
}

TEST_F(Watch, TheComTableGrowsOnlyForNumbersInRange)
{
    // Only COM40 is in range; COM0, a number too large for 32 bits, a name with no number and an
    // empty name all leave the table alone.
    tell(true, {{"X\\unknown", "Port (COM40)"}, {"X\\zero", "Port (COM0)"}, {"X\\huge", "Port (COM4000000000)"},
                {"X\\none", "Port"}, {"X\\empty", ""}});
    std::vector<tCPDataRec> table = LvxComPortsCopy();
    ASSERT_EQ(table.size(), 50u);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        // Every row knows its own place, filled or not; index 39 is COM40, with its prefix taken
        // from the instance before the backslash.
        EXPECT_EQ(table[i].PortIndex, static_cast<int16_t>(i));
        if (i == 39) continue;
        EXPECT_EQ(table[i].PortNumber, -1);
        EXPECT_EQ(table[i].PortSerialText, "");
    }
    EXPECT_EQ(table[39].PortNumber, 40);
    EXPECT_EQ(table[39].EnumeratorPrefix, "X");
    // None of these rows is a light source, so nothing is queued.
    EXPECT_TRUE(poll().empty());
}

TEST_F(Watch, OnlyTheWatchsOwnRecordCounts)
{
    // A record that is not LvxSearchRecord, and a null one, must be ignored entirely: no queued
    // event and no table row.
    t_dev_user_record other{12, nullptr, nullptr};
    tell(true, {light_source(2)}, &other);
    tell(true, {light_source(2)}, nullptr);
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(LvxComPortsCopy().empty());
}

TEST_F(Watch, APortThatWentAndCameBackIsDroppedBeforeItIsTakenUpAgain)
{
    // As one scan tells it: removals first.
    tell(false, {light_source(2)});
    // Removal and then addition for the same port, as one scan reports them, give the detach
    // events before the new attach in one poll.
    tell(true, {light_source(2)});
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex detached from COM2", "detach 2",
                                                "log Lumivex removed from COM2", "log Lumivex attached as COM2",
                                                "attach 2 12345"}));
    // Plugged in and pulled out again before a poll: in that order.
    tell(true, {light_source(3)});
    // Plugged in and pulled out before any poll: the attach and its detach come out together in
    // order, while COM4's attach waits for the next poll.
    tell(false, {light_source(3)});
    tell(true, {light_source(4)});
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM3", "attach 3 12345",
                                                "log Lumivex detached from COM3", "detach 3",
                                                "log Lumivex removed from COM3"}));
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM4", "attach 4 12345"}));
}

TEST_F(Watch, StoppingWithAnotherEngineThrowsAndChangesNothing)
{
    _s_qn_ctrl_set_1_1 other{};
    // While the watch runs, a stop with another engine or null throws and leaves it running, as
    // the next poll shows.
    EXPECT_THROW(LvxTermSearch(&other), std::invalid_argument);
    EXPECT_THROW(LvxTermSearch(nullptr), std::invalid_argument);
    tell(true, {light_source(2)});
    EXPECT_EQ(poll().size(), 2u) << "still running";
    LvxTermSearch(e);
    running = false;
    // With no watch running, a stop with e throws, but the following stop with null returns
    // without a throw.
    EXPECT_THROW(LvxTermSearch(e), std::invalid_argument) << "no watch runs";
    LvxTermSearch(nullptr);
    // Callbacks reaching a stopped watch produce nothing at a later poll.
    tell(true, {light_source(2)});
    EXPECT_TRUE(poll().empty());
    // A new start must work after a stop; COM3 gives the same two events as COM2 did.
    LvxStartSearch(e);
    running = true;
    tell(true, {light_source(3)});
    EXPECT_EQ(poll().size(), 2u) << "started again";
}

TEST_F(Watch, HandlersRunWithoutTheQueueHeld)
{
    // A scan thread queues while a handler runs (a connect, a box).
    on_attach = [&](PCPDataRec) {
        // The queued call runs on another thread; it could not finish within 20 s if the handler
        // ran with the queue's lock held.
        auto queued = std::async(std::launch::async, [&] { tell(true, {light_source(7)}); });
        EXPECT_EQ(queued.wait_for(20s), std::future_status::ready);
        // A nested event loop's tick does nothing while this poll runs.
        std::vector<std::string> saved = std::exchange(events, {});
        LvxPollSearch();
        EXPECT_TRUE(events.empty());
        events = saved;
    };
    tell(true, {light_source(2)});
    poll();
    on_attach = nullptr;
    // COM7, queued during the handler, is taken by the next poll.
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM7", "attach 7 12345"}));
}

TEST_F(Watch, AHandlerThatStopsTheWatchEndsThePoll)
{
    tell(true, {light_source(2)});
    tell(false, {light_source(2)});
    // The handler stops the watch in the middle of the poll, so the detach already queued for COM2
    // must be dropped rather than delivered.
    on_attach = [&](PCPDataRec) {
        LvxTermSearch(e);
        running = false;
    };
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM2", "attach 2 12345"}))
        << "the detach it had taken goes with the watch";
    EXPECT_TRUE(poll().empty());
}

// Puts an engine slot back when the scope ends.
template <typename Slot>
class SlotSwap {
public:
    // Saves the slot's current value, installs the replacement and restores the saved value in the
    // destructor, also when an assertion leaves the scope early; copying is deleted so only one
    // restore can happen.
    SlotSwap(Slot& slot, Slot replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
    ~SlotSwap() { slot_ = saved_; }
    SlotSwap(const SlotSwap&) = delete;
    SlotSwap& operator=(const SlotSwap&) = delete;

private:
    Slot& slot_;
    Slot saved_;
};

TEST_F(Watch, WhatAWalkThrowsIsPushedAndTheWatchGoesOn)
{
    struct Case {
        const char* what;
        // Replaces the engine's string-to-integer slot; the walk calls it, so it fails at the
        // first port.
        f_qn_str_try_str_to_sint convert;
        Pushed pushed;
    };
    const Case cases[] = {
        {"an engine exception",
         [](p_qn engine, p_qn_str, p_qn_sint) -> int64_t {
             // An engine exception is pushed with its own code and text.
             engine->sys.exception_str(engine, -4242, "walk broke");
             return QN_FALSE;
         },
         {-4242, 0, "walk broke"}},
        {"any other exception",
         [](p_qn, p_qn_str, p_qn_sint) -> int64_t { throw std::runtime_error("plain"); },
         {QN_ERROR, 0, "plain"}},
    };
    // Clears the errors of the first scan so each case counts only its own.
    take_errors();  // what the watch's first scan said
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner scope puts the slot back before errors are taken and the poll runs.
            SlotSwap<f_qn_str_try_str_to_sint> swap(e->str.try_str_to_sint, c.convert);
            tell(true, {light_source(2), light_source(3)});
        }
        std::vector<Pushed> pushed = take_errors();
        // Two ports are told, but the walk stops at the first failure, so exactly one error is
        // pushed and no event queued.
        ASSERT_EQ(pushed.size(), 1u) << "the walk ends at the first";
        EXPECT_EQ(pushed[0].code, c.pushed.code);
        EXPECT_EQ(pushed[0].text, c.pushed.text);
        EXPECT_NE(pushed[0].flags, 0u) << "with the engine's error flags";
        EXPECT_TRUE(poll().empty());
    }
    // After both failures the watch still works: COM4 attaches normally.
    tell(true, {light_source(4)});
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM4", "attach 4 12345"}));
}

TEST_F(Watch, AWatchThatCannotStartSaysSoOnceAndRegistersWithNoScan)
{
    LvxTermSearch(e);
    running = false;
    // Stopping leaves no watch thread, so the failed start below can be seen not to add one.
    ASSERT_EQ(hw_notify_watch_threads(), 0);
    take_errors();  // what the watch's first scan said
    {
        // Only a failing queue mutex is simulated; the slot is restored as soon as the start
        // returns.
        SlotSwap<f_qn_mutex_create> swap(e->sys.mutex_create, [](p_qn) -> void* { return nullptr; });
        LvxStartSearch(e);
    }
    // The failure is pushed once, with show and abort flags, while start itself returns normally.
    EXPECT_EQ(take_errors(), (std::vector<Pushed>{{QN_SYSTEM_ERROR, QN_NOTIFY_SHOW | QN_NOTIFY_ERROR_ABORT,
                                                   "Error in hot-plug watch. Queue mutex could not be created."}}));
    EXPECT_EQ(hw_notify_watch_threads(), 0) << "no registration, so no device-change watch";
    // The first poll reports the failed start as a log line, and later polls stay silent.
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex search not started: queue mutex could not be created."}));
    EXPECT_TRUE(poll().empty()) << "said once";
    // With no queue, a told device is neither queued nor reported as an error.
    tell(true, {light_source(2)});
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(take_errors().empty());

    // The main window's stop at its end, and a later start that works.
    LvxTermSearch(e);
    // The main window's stop and a later start must bring the watch back in full, first scan
    // included.
    uint64_t before = qn_dev_scans_completed();
    LvxStartSearch(e);
    running = true;
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    tell(true, {light_source(2)});
    EXPECT_EQ(poll(), (std::vector<std::string>{"log Lumivex attached as COM2", "attach 2 12345"}));
}

// The record pointer given to the attach handler must stay valid while another thread grows the
// table past it.
TEST_F(Watch, TheRecordAHandlerHoldsSurvivesTheTableGrowing)
{
    tell(true, {light_source(2)});
    on_attach = [&](PCPDataRec record) {
        // COM200 grows the table to 210 rows (200 plus ten); the thread is joined before the
        // checks, so the growth has happened.
        std::thread([&] { tell(true, {{"X\\far", "Port (COM200)"}}); }).join();
        EXPECT_EQ(LvxComPortsCopy().size(), 210u);
        EXPECT_EQ(record->PortNumber, 2);
        EXPECT_EQ(record->PortSerialText, "12345");
        EXPECT_EQ(record->ProductID, 5u);
    };
    EXPECT_EQ(poll().size(), 2u);
}

}  // namespace
