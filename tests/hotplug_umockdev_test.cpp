// Light sources plugged in and pulled out as umockdev emulates them: the
// watch's own scans and udev watch find them, the test polls as the main
// window's timer would, and the simulator plays the device on the emulated
// tty. Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LEDCtrlLocal.h"
#include "lumisim_host.h"
#include "lumivex_ctrl.h"

#include "sysstr_text.h"
#include "thread_probe.h"
#include "umockdev_bed.h"
#include "umockdev_tsan.h"

namespace {

using namespace lumivex;
using namespace qn;
using namespace qn::test;
using namespace std::chrono_literals;

constexpr int64_t kWaitMs = 20000;

class HotPlug : public ::testing::Test {
protected:
    void SetUp() override
    {
        bed = std::make_unique<Testbed>();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        ASSERT_EQ(lib_init(&e), QN_OK);
        lumisim::take_errors(e);
        lumivex::BindProtocol(e);
        LvxSetSearchHandlers([this](const char* text, bool) { events.push_back(std::string("log ") + text); },
                             [this](PCPDataRec r) {
                                 events.push_back("attach " + std::to_string(r->PortNumber));
                                 attached.push_back(*r);
                             },
                             [this](int32_t n) { events.push_back("detach " + std::to_string(n)); });
        uint64_t before = qn_dev_scans_completed();
        LvxStartSearch(e);
        ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    }
    void TearDown() override
    {
        if (running) LvxTermSearch(e);
    }

    // Polls as the main window's timer does, between polls waiting for the
    // next scan to end, until `done` holds. Returns the events of each poll
    // that had any.
    std::vector<std::vector<std::string>> poll_until(const std::function<bool()>& done)
    {
        std::vector<std::vector<std::string>> polls;
        for (;;) {
            uint64_t seen = qn_dev_scans_completed();
            events.clear();
            LvxPollSearch();
            if (!events.empty()) polls.push_back(events);
            if (done()) return polls;
            if (!events.empty()) continue;  // more may be queued already
            if (!qn_dev_wait_scans(seen + 1, kWaitMs)) {
                ADD_FAILURE() << "no scan ended for " << kWaitMs << " ms";
                return polls;
            }
        }
    }
    size_t count(const std::vector<std::vector<std::string>>& polls, const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& poll : polls)
            for (const std::string& ev : poll) n += ev.rfind(prefix, 0) == 0;
        return n;
    }
    // The COM number in the NAME of the scan's row for `tty`.
    int row_number(const std::string& tty)
    {
        t_hw_list* list = hw_list_create(e, e->module, true, false);
        EXPECT_EQ(win_qn_dev_scan(list), QN_OK);
        int n = -1;
        for (int32_t r = 0; r < hw_list_row_count(list); ++r)
            if (utf8(e, hw_list_cell(list, HW_PHYSICAL, r)) == "/dev/" + tty) {
                std::string name = utf8(e, hw_list_cell(list, HW_NAME, r));
                size_t at = name.rfind("(COM");
                if (at != std::string::npos) n = std::stoi(name.substr(at + 4));
            }
        hw_list_destroy(&list);
        return n;
    }

    std::unique_ptr<Testbed> bed;
    p_qn e = nullptr;
    std::vector<std::string> events;
    std::vector<tCPDataRec> attached;
    bool running = true;
};

TEST_F(HotPlug, PlugConnectUnplugClose)
{
    const Usb lamp{"1", "ttyACM0"};
    bed->plug(lamp);
    auto polls = poll_until([&] { return !attached.empty(); });
    ASSERT_EQ(attached.size(), 1u);
    int n = attached[0].PortNumber;
    EXPECT_EQ(n, row_number(lamp.tty));
    std::string com = "COM" + std::to_string(n);
    EXPECT_EQ(polls, (std::vector<std::vector<std::string>>{{"log Lumivex attached as " + com, "attach " + std::to_string(n)}}));
    EXPECT_EQ(attached[0].PortSerialText, "12345");
    EXPECT_EQ(attached[0].PortSerialNumber, 12345u);
    EXPECT_EQ(attached[0].VendorID, LumivexVendorID);
    EXPECT_EQ(attached[0].ProductID, 5u);
    EXPECT_FALSE(attached[0].SerialMadeUp);
    EXPECT_EQ(attached[0].EnumeratorPrefix, "USB");

    lumisim::State state;
    state.channels[2].fitted = false;
    lumisim::Simulator sim(bed->device_side(lamp), false, state);
    sim.start();
    TLumivex L;
    ClearLumivex(&L);
    ASSERT_EQ(LumivexConnect(e, nullptr, n, &L), QN_OK);
    EXPECT_TRUE(L.LEDs[1].Present);
    EXPECT_FALSE(L.LEDs[2].Present);

    bed->unplug(lamp);
    polls = poll_until([&] { return count({events}, "detach") > 0; });
    EXPECT_EQ(polls, (std::vector<std::vector<std::string>>{
                         {"log Lumivex detached from " + com, "detach " + std::to_string(n), "log Lumivex removed from " + com}}));
    // The node went, the port held open did not hang up. (Scans that found
    // no current list have said so.)
    lumisim::take_errors(e);
    LumivexClose(e, &L);
    EXPECT_EQ(L.CommHandle, nullptr);
    EXPECT_TRUE(lumisim::take_errors(e).empty()) << "every command of the close was answered";
    sim.stop();
}

TEST_F(HotPlug, TwoAtOnceAttachInTwoPollsUnderTheirOwnNumbers)
{
    bed->plug({"1", "ttyACM0", "111", "Lumivex LED"});
    bed->plug({"2", "ttyACM1", "222", "Light Source (COM99)"});
    auto polls = poll_until([&] { return attached.size() == 2; });
    ASSERT_EQ(attached.size(), 2u);
    for (const auto& poll : polls) EXPECT_LE(count({poll}, "attach"), 1u) << "one attach per poll";
    EXPECT_NE(attached[0].PortNumber, attached[1].PortNumber);
    for (const tCPDataRec& r : attached) EXPECT_NE(r.PortNumber, 99);
    std::vector<std::string> serials{attached[0].PortSerialText, attached[1].PortSerialText};
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"111", "222"}));
}

TEST_F(HotPlug, UnpluggedAndPluggedInAgainWhilePollsWaitIsDetachedThenAttached)
{
    const Usb lamp{"1", "ttyACM0"};
    bed->plug(lamp);
    poll_until([&] { return !attached.empty(); });
    ASSERT_EQ(attached.size(), 1u);
    int n = attached[0].PortNumber;
    lumisim::Simulator sim(bed->device_side(lamp), false);
    sim.start();
    TLumivex L;
    ClearLumivex(&L);
    ASSERT_EQ(LumivexConnect(e, nullptr, n, &L), QN_OK);

    // The old node is held open, so the device comes back under a new tty
    // name; it keeps its COM number.
    uint64_t seen = qn_dev_scans_completed();
    bed->unplug_tty(lamp);
    ASSERT_TRUE(qn_dev_wait_scans(seen + 1, kWaitMs));
    bed->plug_tty({"1", "ttyACM1"});
    auto polls = poll_until([&] { return attached.size() == 2; });
    std::vector<std::string> all;
    for (const auto& poll : polls) all.insert(all.end(), poll.begin(), poll.end());
    std::string com = "COM" + std::to_string(n);
    EXPECT_EQ(all, (std::vector<std::string>{"log Lumivex detached from " + com, "detach " + std::to_string(n),
                                             "log Lumivex removed from " + com, "log Lumivex attached as " + com,
                                             "attach " + std::to_string(n)}));
    LumivexClose(e, &L);
    sim.stop();
}

// A scan sitting in the watch's procedure while the main window stops the
// watch.
struct Gate {
    HeldCallback scan;  // holds the scan's lock while in the callback
    std::mutex lock;
    std::vector<std::string> order;
};
Gate* g_gate = nullptr;

void gated_added(p_qn engine, t_dev_user_record* user, t_hw_list* list)
{
    g_gate->scan.hold();
    DevicesAddedCallback(engine, user, list);
    std::lock_guard<std::mutex> guard(g_gate->lock);
    g_gate->order.push_back(g_gate->scan.call_returned() ? "callback returned after the stop" : "callback returned");
}

TEST_F(HotPlug, StoppingWhileAScanIsInACallbackWaitsForIt)
{
    Gate gate;
    g_gate = &gate;
    qn_dev_added_proc.store(gated_added);
    bed->plug({"1", "ttyACM0"});
    ASSERT_TRUE(gate.scan.held());
    // The gate opens once the stop waits for the scan (asleep on the lock
    // the scan holds), or has wrongly returned.
    EXPECT_TRUE(gate.scan.call_until_it_waits([&] { LvxTermSearch(e); },
                                              [&] {
                                                  std::lock_guard<std::mutex> guard(gate.lock);
                                                  gate.order.push_back("stop returned");
                                              }));
    gate.scan.release_and_join();
    running = false;
    EXPECT_EQ(gate.order, (std::vector<std::string>{"callback returned", "stop returned"}));
    LvxPollSearch();
    EXPECT_TRUE(events.empty()) << "nothing of a stopped watch reaches the handlers";
}

}  // namespace
