// A connect through an emulated USB tty node: the simulator plays the light
// source on the node's device side. Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <cstring>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"
#include "umockdev_bed.h"

namespace {

using namespace lumivex;

// The device path that qn_platform_com_assign ties to the returned com number;
// qn_platform_com_forget drops that tie again at the end of the test.
constexpr const char* kNode = "/dev/ttyACM0";
const qn::test::Usb kLamp{"3", "ttyACM0"};

TEST(UmockdevNode, ConnectReadsTheWholeDeviceAndCloseHandsItBack)
{
    qn::test::Testbed bed;
    // Checked once the testbed exists and before anything is plugged; outside the wrapper the test
    // stops here with that message.
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    bed.plug_tty(kLamp);
    int device_side = bed.device_side(kLamp);
    ASSERT_GE(device_side, 0);

    lumisim::State state;
    // Channel 3 is marked not fitted, so the connect must report LEDs[3] and Aux[3] as absent;
    // channel 1 starts switched on, which shapes what the close sends below.
    state.channels[3].fitted = false;
    state.channels[1].on = true;
    // Read back after the connect as "Amber   ", padded with spaces to eight characters.
    lumisim::named(state.channels[0], "Amber");
    {
        // The simulator answers on the device side of the tty; it is started before the connect so
        // that the first frame finds it listening.
        lumisim::Simulator sim(device_side, false, state);
        sim.start();
        int32_t com = static_cast<int32_t>(qn_platform_com_assign("usb:1209:0005:LX1:00:0", kNode));
        ASSERT_GT(com, 0);

        qn::p_qn e = nullptr;
        ASSERT_EQ(lib_init(&e), qn::QN_OK);
        // Drains the errors raised so far, so the check after LumivexConnect sees only the
        // connect's own.
        lumisim::take_errors(e);
        lumivex::BindProtocol(e);
        TLumivex L;
        ClearLumivex(&L);
        ASSERT_EQ(LumivexConnect(e, nullptr, com, &L), qn::QN_OK);
        EXPECT_TRUE(lumisim::take_errors(e).empty());
        EXPECT_STREQ(L.LEDs[0].Name, "Amber   ");
        EXPECT_TRUE(L.LEDs[2].Present);
        EXPECT_FALSE(L.LEDs[3].Present);
        EXPECT_FALSE(L.Aux[3].Present);

        std::vector<std::string> frames;
        for (const lumisim::LogEntry& entry : sim.log())
            if (entry.kind == lumisim::LogEntry::Kind::frame) frames.push_back(lumisim::hex(entry.bytes));
        EXPECT_EQ(frames.size(), 5u + 3 * 2 + 32);
        EXPECT_EQ(frames.front(), "00 44");
        EXPECT_EQ(frames.back(), "00 78 03");

        // Emptied so that the next list holds only the frames LumivexClose sends.
        sim.clear_log();
        LumivexClose(e, &L);
        EXPECT_EQ(L.CommHandle, nullptr);
        // In the expected list below, channel 3 has no 58 frame because it was not fitted, and
        // channel 1 has no 48 frame because the simulator started it on.
        frames.clear();
        for (const lumisim::LogEntry& entry : sim.log())
            if (entry.kind == lumisim::LogEntry::Kind::frame) frames.push_back(lumisim::hex(entry.bytes));
        // USB control of each fitted channel, then what the status it reads
        // says: the two that are off are switched on.
        EXPECT_EQ(frames, (std::vector<std::string>{"00 58 00", "00 58 01", "00 58 02", "01 48", "00 48 00", "00 48 02"}));
        EXPECT_TRUE(lumisim::take_errors(e).empty());
        qn_platform_com_forget(kNode);
    }
}

}  // namespace
