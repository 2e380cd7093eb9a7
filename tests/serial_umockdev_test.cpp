// A hang-up on an emulated USB tty node fails the port's calls at once, as
// on a pseudo-terminal. Runs under umockdev-wrapper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qn_api.h"
#include "thread_probe.h"
#include "umockdev_bed.h"

namespace {

using namespace std::chrono;

constexpr const char* kNode = "/dev/ttyACM0";
const qn::test::Usb kPort{"4", "ttyACM0"};

TEST(SerialUmockdev, HangUpDuringALongReadFailsAtOnce)
{
    qn::test::Testbed bed;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    bed.plug_tty(kPort);
    int device_side = bed.device_side(kPort);
    ASSERT_GE(device_side, 0);

    qn::p_qn e = nullptr;
    ASSERT_EQ(lib_init(&e), qn::QN_OK);
    int64_t number = qn_platform_com_assign("usb:1209:0005:HUP1:00:0", kNode);
    ASSERT_GT(number, 0);
    void* port = nullptr;
    ASSERT_EQ(e->sys.comm_open_number(e, number, &port), qn::QN_OK);

    // Unplugs once the read waits for the device.
    std::thread unplug([&, reader = qn::test::thread_id()] {
        EXPECT_TRUE(qn::test::wait_until_asleep(reader, {SYS_poll, SYS_ppoll}, nullptr));
        close(device_side);
    });
    char buf[100];
    auto t0 = steady_clock::now();
    EXPECT_EQ(e->sys.comm_read(e, port, buf, 100), qn::QN_ERR_READ);  // would wait 10.5 s
    unplug.join();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
    t0 = steady_clock::now();
    EXPECT_EQ(e->sys.comm_write(e, port, buf, 2), qn::QN_ERR_WRITE);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(200));
    EXPECT_EQ(e->sys.comm_close(e, &port), qn::QN_OK);
    while (e->error_pop(e, nullptr, nullptr, nullptr) == qn::QN_OK) {
    }
    qn_platform_com_forget(kNode);
}

}  // namespace
