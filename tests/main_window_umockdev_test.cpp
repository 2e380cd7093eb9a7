// The main window's device-check timer with light sources that umockdev
// emulates: the test drives the ticks itself, waiting for the watch's scans
// in between. Runs under umockdev-wrapper.
#include "main_form_umockdev_test.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <stdexcept>

#include "gui_support.h"
#include "qn_devices_procs.h"
#include "trayiconform.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::test::Usb;

class DeviceCheck : public WatchedMainFormTest {
protected:
    // A started main window whose timer the test ticks by hand; returns once
    // the watch's first scan has ended.
    void start()
    {
        // The watch alone: nothing answers on these ports.
        start_watched("[Setup]\r\nAutoOpenCntrls=0\r\n");
    }
    // One tick; true when the timer is on again afterwards.
    bool tick()
    {
        ++ticks;
        form->DevChkTmrTick();
        return form->DevChkTmr->isActive();
    }
    size_t memo_count(const std::string& line) const
    {
        auto lines = memo_lines(form->Memo1);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The COM number of the last attach line.
    std::string last_attached() const
    {
        for (const std::string& line : memo_lines(form->Memo1))
            if (line.rfind("Lumivex attached as ", 0) == 0) return line.substr(20);
        return "";
    }

    int ticks = 0;
};

TEST_F(DeviceCheck, NoBalloonsInTheFirst200TicksBalloonsAfter)
{
    const Usb first{"1", "ttyACM0", std::string("111")};
    const Usb second{"2", "ttyACM1", std::string("222")};
    bed->plug(first);
    start();
    ASSERT_TRUE(tick());
    std::string com = last_attached();
    ASSERT_FALSE(com.empty()) << "the light source present at start is listed at the first tick";
    while (ticks < 200) ASSERT_TRUE(tick());
    EXPECT_TRUE(tray.record->balloons.empty());
    EXPECT_FALSE(LvxSearchBalloon);

    change([&] { bed->plug(second); });
    ASSERT_TRUE(tick());  // the 201st
    EXPECT_TRUE(LvxSearchBalloon);
    std::string com2 = last_attached();
    ASSERT_NE(com2, com);
    EXPECT_EQ(tray.balloon_texts(), std::vector<std::string>{"Lumivex attached as " + com2});

    change([&] { bed->unplug(first); });
    ASSERT_TRUE(tick());
    EXPECT_EQ(tray.balloon_texts(),
              (std::vector<std::string>{"Lumivex attached as " + com2, "Lumivex detached from " + com,
                                        "Lumivex removed from " + com}));
}

TEST_F(DeviceCheck, AThrowingPollIsLoggedAndPollingGoesOn)
{
    const Usb lamp{"1", "ttyACM0"};
    bed->plug(lamp);
    start();
    LvxSetSearchHandlers([this](const char* text, bool balloon) { form->LogMessage(text, balloon); },
                         [](PCPDataRec) { throw std::runtime_error("attach failed"); },
                         [](int32_t) { throw qn::engine_exception(nullptr, -1, "detach failed"); });
    ASSERT_TRUE(tick()) << "re-enabled after the exception";
    EXPECT_EQ(memo_count("!!! Exception in startup device check polling."), 1u);
    std::string com = last_attached();
    ASSERT_FALSE(com.empty());

    while (ticks < 201) ASSERT_TRUE(tick());
    change([&] { bed->unplug(lamp); });
    ASSERT_TRUE(tick());
    EXPECT_EQ(memo_count("Lumivex detached from " + com), 1u) << "the polls went on";
    EXPECT_EQ(memo_count("!!! Exception in device check polling."), 1u);
    EXPECT_TRUE(boxes.shown.empty()) << "logged, not shown";
}

}  // namespace
