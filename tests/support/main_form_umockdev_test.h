// The main window of a window test over USB devices that umockdev emulates:
// the test bed made before the window, the hot-plug watch's scans waited
// for. For test programs that run under umockdev-wrapper; include it before
// any Qt header.
#pragma once

#include "umockdev_bed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "LEDCtrlLocal.h"
#include "main_form_test.h"
#include "qn_devices_procs.h"

namespace lumivex::test {

class WatchedMainFormTest : public MainFormTest {
protected:
    static constexpr int64_t kScanWaitMs = 20000;

    void SetUp() override
    {
        bed = std::make_unique<qn::test::Testbed>();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        LvxSearchReset();
    }

    // start_form; returns once the watch's first scan has ended.
    void start_watched(const std::string& ini = "")
    {
        const uint64_t scans = qn::qn_dev_scans_completed();
        ASSERT_NO_FATAL_FAILURE(start_form(ini));
        ASSERT_TRUE(qn::qn_dev_wait_scans(scans + 1, kScanWaitMs));
    }
    // Plugs or unplugs and waits for the scan that follows.
    void change(const std::function<void()>& what)
    {
        const uint64_t scans = qn::qn_dev_scans_completed();
        what();
        ASSERT_TRUE(qn::qn_dev_wait_scans(scans + 1, kScanWaitMs));
    }

    std::unique_ptr<qn::test::Testbed> bed;
};

}  // namespace lumivex::test
