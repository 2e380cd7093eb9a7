// The device scan against devices that umockdev emulates: the rows it builds
// from what devices report, its users, and the udev watch that starts a
// rescan after each burst of events. Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hw_list.h"
#include "hw_notify.h"
#include "qn_devices_procs.h"

#include "sysstr_text.h"
#include "thread_probe.h"
#include "umockdev_bed.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn;
using namespace qn::test;
using namespace std::chrono_literals;

// Bound in milliseconds for each wait on a count of completed scans, passed to qn_dev_wait_scans.
constexpr int64_t kWaitMs = 20000;

using Row = std::array<std::string, kHwColumns>;

// Rows keyed by INSTANCE, in table order too.
struct Scan {
    // Keyed by the INSTANCE cell. When two rows share an INSTANCE, the later one wins here while
    // order lists both.
    std::map<std::string, Row> by_instance;
    // The INSTANCE of each row in the order the list holds them, used to check the table's sort.
    std::vector<std::string> order;
};

// Copies every cell of every row as UTF-8 text, so the checks compare std::string values and the
// list can be destroyed or unlocked right after. Columns run from 0 to kHwColumns-1 and are
// indexed by the HW_ constants.
Scan read_rows(p_qn e, t_hw_list* list)
{
    Scan s;
    for (int32_t r = 0; r < hw_list_row_count(list); ++r) {
        Row row;
        for (int64_t c = 0; c < kHwColumns; ++c) row[static_cast<size_t>(c)] = utf8(e, hw_list_cell(list, c, r));
        s.order.push_back(row[HW_INSTANCE]);
        s.by_instance[row[HW_INSTANCE]] = row;
    }
    return s;
}

Scan scan_now(p_qn e)
{
    // A fresh list for this one scan, apart from the list that the users' scans keep as
    // hw_list_current.
    t_hw_list* list = hw_list_create(e, e->module, true, false);
    // EXPECT rather than ASSERT, so a failing scan still has its rows read and its list destroyed.
    EXPECT_EQ(win_qn_dev_scan(list), QN_OK);
    Scan s = read_rows(e, list);
    // Takes the list by address; the rows were copied out first.
    hw_list_destroy(&list);
    return s;
}

// The COM number at the end of a NAME, -1 when there is none.
int com_of(const std::string& name)
{
    // Takes the last " (COM", so the suffix at the end counts even if the text before it holds one
    // too.
    size_t at = name.rfind(" (COM");
    // An empty name finds nothing, so back() is reached only on a non-empty string.
    if (at == std::string::npos || name.back() != ')') return -1;
    // at + 5 skips " (COM", and stoi stops at the ')', so "USB Serial Device (COM3)" yields 3.
    return std::stoi(name.substr(at + 5));
}

class DeviceScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new Testbed for each test, so each scan sees only what that test plugs or adds.
        bed = std::make_unique<Testbed>();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        ASSERT_EQ(lib_init(&e), QN_OK);
        int64_t code = 0;
        uint64_t flags = 0;
        p_qn_str text = nullptr;
        // Drains the errors left from initialisation, so the error checks later in a test see only
        // what that test caused.
        while (e->error_pop(e, &code, &text, &flags) == QN_OK) {
        }
    }
    std::unique_ptr<Testbed> bed;
    p_qn e = nullptr;
};

TEST_F(DeviceScan, RowsFromWhatDevicesReport)
{
    // Longer than the 64 characters that an INSTANCE keeps of a serial, as the fifth case checks.
    const std::string long_serial(200, '7');
    struct Case {
        const char* what;
        // Fields as the cases use them: port, tty node, serial (nullopt for none) and product
        // text, then in some cases the vendor and product identifiers and the driver.
        Usb device;
        // Expected INSTANCE: the identifiers, then '+' and the cleaned serial when there is one,
        // then the interface location and the tty node.
        std::string instance;
        // Expected DEVICE cell: the product text after cleaning.
        std::string device_text;
        std::string name;  // without its COM number
    };
    // The three bytes that each case expects in place of a product byte that is not valid UTF-8 or
    // is a control character.
    const std::string fffd = "\xEF\xBF\xBD";
    // In a serial, an invalid byte, a tab or a backslash each become '_' and the trailing newline
    // goes, so three cases share the serial part 12_34. In product text each such byte becomes the
    // three bytes above, while a backslash stays.
    const Case cases[] = {
        {"a device naming a COM number keeps it in DEVICE only",
         {"1", "ttyACM0", std::string("12345"), "Light Source (COM99)"},
         "USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0",
         "Light Source (COM99)",
         "USB Serial Device"},
        {"invalid UTF-8 in product and serial",
         {"2", "ttyACM1", std::string("12\xff" "34"), "\xff\xfeLamp"},
         "USB\\VID_1209&PID_0005+12_34\\1-2:1.0\\ttyACM1",
         fffd + fffd + "Lamp",
         "USB Serial Device"},
        {"control characters",
         {"3", "ttyACM2", std::string("12\t34\n"), "La\x01mp\x1b\x7f"},
         "USB\\VID_1209&PID_0005+12_34\\1-3:1.0\\ttyACM2",
         "La" + fffd + "mp" + fffd + fffd,
         "USB Serial Device"},
        {"a backslash stays out of INSTANCE",
         {"4", "ttyACM3", std::string("12\\34"), "A\\B"},
         "USB\\VID_1209&PID_0005+12_34\\1-4:1.0\\ttyACM3",
         "A\\B",
         "USB Serial Device"},
        {"a 200-character serial is cut to 64",
         {"5", "ttyACM4", long_serial, "Lamp"},
         "USB\\VID_1209&PID_0005+" + std::string(64, '7') + "\\1-5:1.0\\ttyACM4",
         "Lamp",
         "USB Serial Device"},
        {"a serial without leading digits",
         {"6", "ttyACM5", std::string("A12345"), "Lamp"},
         "USB\\VID_1209&PID_0005+A12345\\1-6:1.0\\ttyACM5",
         "Lamp",
         "USB Serial Device"},
        {"no serial, no '+'",
         {"7", "ttyACM6", std::nullopt, "Lamp"},
         "USB\\VID_1209&PID_0005\\1-7:1.0\\ttyACM6",
         "Lamp",
         "USB Serial Device"},
        {"a serial of nothing but dropped characters is none",
         {"8", "ttyACM7", std::string(""), "Lamp"},
         "USB\\VID_1209&PID_0005\\1-8:1.0\\ttyACM7",
         "Lamp",
         "USB Serial Device"},
        {"malformed and missing identifiers read 0000",
         {"9", "ttyUSB0", std::string("S1"), "Lamp", "12G4", "", "ftdi_sio"},
         "USB\\VID_0000&PID_0000+S1\\1-9:1.0\\ttyUSB0",
         "Lamp",
         "USB Serial Port"},
        {"hex in upper case",
         {"10", "ttyUSB1", std::string("S2"), "Lamp", "abcd", "00ef", "cp210x"},
         "USB\\VID_ABCD&PID_00EF+S2\\1-10:1.0\\ttyUSB1",
         "Lamp",
         "USB Serial Port"},
    };
    // All ten devices are plugged before one scan, so their COM numbers must differ across all of
    // them.
    for (const Case& c : cases) bed->plug(c.device);
    // Raw umockdev records. ttyS0 reports type 0 and ttyS1 type 4, each under a pnp parent bound
    // to the serial driver. ttyV0 is virtual and has no parent device.
    bed->add(
        "P: /devices/pnp0/00:01/tty/ttyS0\nN: ttyS0\nE: DEVNAME=/dev/ttyS0\nE: SUBSYSTEM=tty\nA: type=0\n\n"
        "P: /devices/pnp0/00:01\nE: SUBSYSTEM=pnp\nL: driver=../../../bus/pnp/drivers/serial\n\n"
        "P: /devices/pnp0/00:02/tty/ttyS1\nN: ttyS1\nE: DEVNAME=/dev/ttyS1\nE: SUBSYSTEM=tty\nA: type=4\n\n"
        "P: /devices/pnp0/00:02\nE: SUBSYSTEM=pnp\nL: driver=../../../bus/pnp/drivers/serial\n\n"
        "P: /devices/virtual/tty/ttyV0\nN: ttyV0\nE: DEVNAME=/dev/ttyV0\nE: SUBSYSTEM=tty\n\n");

    Scan s = scan_now(e);
    // Every COM number seen, to catch one that was given to two rows.
    std::set<int> numbers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto it = s.by_instance.find(c.instance);
        ASSERT_NE(it, s.by_instance.end()) << c.instance;
        const Row& row = it->second;
        EXPECT_EQ(row[HW_PHYSICAL], "/dev/" + c.device.tty);
        EXPECT_EQ(row[HW_CLASS], "Ports");
        EXPECT_EQ(row[HW_LOCATION], "1-" + c.device.port + ":1.0");
        EXPECT_EQ(row[HW_DEVICE], c.device_text);
        // NAME is the expected name followed by " (COM" and a number, so the prefix of the name's
        // length plus five is compared.
        EXPECT_EQ(row[HW_NAME].substr(0, c.name.size() + 5), c.name + " (COM");
        int n = com_of(row[HW_NAME]);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 255);
        EXPECT_TRUE(numbers.insert(n).second) << "COM" << n << " given twice";
        // PATH is the device path without /sys: the tty under interface 1-port:1.0 of USB device
        // 1-port.
        EXPECT_EQ(row[HW_PATH], "/devices/pci0000:00/0000:00:14.0/usb1/1-" + c.device.port + "/1-" + c.device.port +
                                    ":1.0/tty/" + c.device.tty);
        EXPECT_EQ(row[HW_DRIVER], c.device.driver);
        EXPECT_EQ(row[HW_ENUMERATOR], "USB");

        // The parent USB device's INSTANCE: VID and PID read back from the expected INSTANCE at
        // offsets 8 and 17, then the port, with no serial and no interface. The first case gives
        // USB\VID_1209&PID_0005\1-1.
        std::string usb = "USB\\VID_" + c.instance.substr(8, 4) + "&PID_" + c.instance.substr(17, 4) + "\\1-" +
                          c.device.port;
        auto dev = s.by_instance.find(usb);
        ASSERT_NE(dev, s.by_instance.end()) << usb;
        EXPECT_EQ(dev->second[HW_CLASS], "USB");
        // The parent row gets no NAME, and so no COM number.
        EXPECT_EQ(dev->second[HW_NAME], "");
        EXPECT_EQ(dev->second[HW_DEVICE], c.device_text);
        EXPECT_EQ(dev->second[HW_DRIVER], "usb");
    }
    EXPECT_EQ(numbers.count(99), 0u) << "a number only ever comes from the registry";

    EXPECT_EQ(s.by_instance.count("PNP\\ttyS0"), 0u) << "type 0: an 8250 placeholder";
    auto ttys = s.by_instance.find("PNP\\ttyS1");
    ASSERT_NE(ttys, s.by_instance.end());
    // The text before the COM suffix. The suffix's number then joins the USB ones in the check
    // that no number repeats.
    EXPECT_EQ(ttys->second[HW_NAME].substr(0, ttys->second[HW_NAME].rfind(" (COM")), "Communications Port");
    EXPECT_TRUE(numbers.insert(com_of(ttys->second[HW_NAME])).second);
    EXPECT_EQ(ttys->second[HW_ENUMERATOR], "PNP");
    EXPECT_EQ(ttys->second[HW_DRIVER], "serial");
    // The LOCATION of a PNP port is its parent's name, 00:02.
    EXPECT_EQ(ttys->second[HW_LOCATION], "00:02");
    // No INSTANCE names the virtual node.
    for (const auto& [instance, row] : s.by_instance) EXPECT_EQ(instance.find("ttyV0"), std::string::npos);

    // Rows are expected in descending INSTANCE order: the check sorts a copy with std::greater and
    // compares it with the original.
    std::vector<std::string> sorted = s.order;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    EXPECT_EQ(s.order, sorted) << "rows stay in INSTANCE order";
}

TEST_F(DeviceScan, TwoIdenticalDevicesKeepTheirOwnNumbers)
{
    // A Usb given only port and tty takes the default serial (12345, going by the INSTANCE strings
    // below). The two devices share identifiers and serial and differ only in location.
    Usb first{"1", "ttyACM0"};
    Usb second{"2", "ttyACM1"};
    bed->plug(first);
    bed->plug(second);
    Scan s = scan_now(e);
    // at throws when the row is missing, which fails the test.
    const Row& a = s.by_instance.at("USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0");
    const Row& b = s.by_instance.at("USB\\VID_1209&PID_0005+12345\\1-2:1.0\\ttyACM1");
    int na = com_of(a[HW_NAME]);
    int nb = com_of(b[HW_NAME]);
    EXPECT_GT(na, 0);
    EXPECT_GT(nb, 0);
    EXPECT_NE(na, nb);

    // The one that shares the other's identity keeps its number while both
    // stay, and when the other goes.
    Scan again = scan_now(e);
    EXPECT_EQ(com_of(again.by_instance.at("USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0")[HW_NAME]), na);
    EXPECT_EQ(com_of(again.by_instance.at("USB\\VID_1209&PID_0005+12345\\1-2:1.0\\ttyACM1")[HW_NAME]), nb);
    // After the first device goes, the second must not move onto the freed number.
    bed->unplug(first);
    Scan alone = scan_now(e);
    EXPECT_EQ(com_of(alone.by_instance.at("USB\\VID_1209&PID_0005+12345\\1-2:1.0\\ttyACM1")[HW_NAME]), nb);
}

TEST_F(DeviceScan, AnEmptyTreeScansToAnEmptyList)
{
    Scan s = scan_now(e);
    EXPECT_TRUE(s.order.empty());
    // A null list is refused with QN_ERR_NULL.
    EXPECT_EQ(win_qn_dev_scan(nullptr), QN_ERR_NULL);
}

// ---------------------------------------------------------------- users ---

// What the global procedures heard, per user record.
struct Heard {
    // Guards calls and blocked_record's use, and is the mutex that changed waits with.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "added A" / "removed A" per row
    t_dev_user_record* blocked_record = nullptr;  // a call for it is held there
    HeldCallback blocked;  // holds the scan's lock while in the call
};

// The procedures take no context, so hear reaches the fixture's record through this pointer, which
// ScanUsers::SetUp sets.
Heard* g_heard = nullptr;

// Called from the scan's thread. It adds one entry per row of the list, as "kind state INSTANCE",
// where state is user->state: 1 or 2 for the fixture's records.
void hear(const char* kind, p_qn engine, t_dev_user_record* user, t_hw_list* list)
{
    std::unique_lock<std::mutex> guard(g_heard->lock);
    for (int32_t r = 0; r < hw_list_row_count(list); ++r)
        g_heard->calls.push_back(std::string(kind) + " " + std::to_string(user->state) + " " +
                                 utf8(engine, hw_list_cell(list, HW_INSTANCE, r)));
    // Wakes wait_heard after every call, whatever its rows.
    g_heard->changed.notify_all();
    if (user == g_heard->blocked_record) {
        // The heard lock is dropped while the call is held, so the test thread can still take,
        // wait_heard or push entries meanwhile. Keeping it would stall them behind the held scan.
        guard.unlock();
        g_heard->blocked.hold();
        guard.lock();
        // Written after the hold ends. It notes whether blocked.call_returned() reported the call
        // made during the hold as already returned; the removal test expects it had not.
        g_heard->calls.push_back(g_heard->blocked.call_returned() ? "end of call after the removal" : "end of call");
    }
}

// Thin adapters: the two global procedures share a signature and differ only in the kind recorded.
void heard_added(p_qn engine, t_dev_user_record* user, t_hw_list* list) { hear("added", engine, user, list); }
void heard_removed(p_qn engine, t_dev_user_record* user, t_hw_list* list) { hear("removed", engine, user, list); }

class ScanUsers : public DeviceScan {
protected:
    void SetUp() override
    {
        DeviceScan::SetUp();
        // Set before the procedures are installed, so no call can reach hear while g_heard is
        // unset.
        g_heard = &heard;
        qn_dev_added_proc.store(heard_added);
        qn_dev_removed_proc.store(heard_removed);
    }
    void TearDown() override
    {
        // Both modules are removed even when a test registered neither or removed one already.
        // This runs before the procedures are cleared, so calls made during removal still land in
        // heard.
        for (void* m : {module_one, module_two}) qn_dev_using_remove(e, m);
        // Puts the real enumerator back in case a test swapped it and failed before restoring it.
        dev_enumerator.store(dev_udev_enumerate);
        qn_dev_added_proc.store(nullptr);
        qn_dev_removed_proc.store(nullptr);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(heard.lock);
        // exchange hands back the entries and leaves calls empty in one step under the lock.
        return std::exchange(heard.calls, {});
    }
    // Waits for a scan that starts after this call.
    void scan_and_wait()
    {
        uint64_t before = qn_dev_scans_completed();
        // Scans for module_one's user, so every test calling this must have registered it.
        ASSERT_EQ(qn_dev_scan_for_user(e, module_one), QN_OK);
        ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    }
    // However the watch's events fall into scans: waits until `count` rows
    // starting with `prefix` have been heard.
    bool wait_heard(const std::string& prefix, size_t count)
    {
        std::unique_lock<std::mutex> guard(heard.lock);
        // The predicate is checked again on each notify from hear and on spurious wakeups. Returns
        // false when 20 seconds pass first.
        return heard.changed.wait_for(guard, 20s, [&] {
            return static_cast<size_t>(std::count_if(heard.calls.begin(), heard.calls.end(), [&](const std::string& c) {
                       // rfind at position 0 is a starts-with test, so "removed" counts both
                       // "removed 1 ..." and "removed 2 ...".
                       return c.rfind(prefix, 0) == 0;
                   })) >= count;
        });
    }
    Heard heard;
    // Module handles used only as keys and never dereferenced here.
    void* module_one = reinterpret_cast<void*>(1);
    void* module_two = reinterpret_cast<void*>(2);
    // The 1 and 2 are the state that each heard entry prints, which tells the two users apart.
    t_dev_user_record one{1, nullptr, nullptr};
    t_dev_user_record two{2, nullptr, nullptr};
};

TEST_F(ScanUsers, FirstRegistrationReportsEverythingAndAnUnchangedScanNothing)
{
    bed->plug({"1", "ttyACM0"});
    // Read before registering, so the wait covers the scan that the registration starts.
    uint64_t before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    // The first scan has no earlier list to compare with, so both rows, the USB device and its tty
    // interface, count as added.
    EXPECT_EQ(take(), (std::vector<std::string>{"added 1 USB\\VID_1209&PID_0005\\1-1",
                                                "added 1 USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0"}));
    scan_and_wait();
    // The same devices again give an empty diff, so no call at all.
    EXPECT_TRUE(take().empty());
    ASSERT_NE(hw_list_current(), nullptr);
    EXPECT_EQ(hw_list_row_count(hw_list_current()), 2);

    // A second user hears about changes from now on, and both are told.
    before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_two, &two), QN_OK);
    ASSERT_EQ(qn_dev_using_add(e, module_two, &two), QN_OK);  // once only
    // Module 3 was never registered, so there is no user to scan for.
    EXPECT_EQ(qn_dev_scan_for_user(e, reinterpret_cast<void*>(3)), QN_ERR_ENGINE);
    // Their scans are over before the device goes: one that read it half
    // removed would report a device that never was.
    ASSERT_TRUE(qn_dev_wait_scans(before + 2, kWaitMs));
    EXPECT_TRUE(take().empty());
    bed->unplug({"1", "ttyACM0"});
    // Two rows times two users.
    ASSERT_TRUE(wait_heard("removed", 4));
    std::vector<std::string> calls = take();
    // Sorted because the two users' calls can come in either order. '+' sorts before '\', so each
    // tty row comes before its parent.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"removed 1 USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0",
                                               "removed 1 USB\\VID_1209&PID_0005\\1-1",
                                               "removed 2 USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0",
                                               "removed 2 USB\\VID_1209&PID_0005\\1-1"}));
}

TEST_F(ScanUsers, AUserRemovedDuringAScanIsNotToldAfterwardsAndAFreshRegistrationHearsAllAgain)
{
    bed->plug({"1", "ttyACM0"});
    // hear will hold the scan inside its call for record one.
    heard.blocked_record = &one;
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    // The registration's scan now sits inside the held call.
    ASSERT_TRUE(heard.blocked.held());
    // The call ends once the removal waits for the scan (asleep on the lock
    // the scan holds), or has wrongly returned.
    EXPECT_TRUE(heard.blocked.call_until_it_waits([&] { qn_dev_using_remove(e, module_one); },
                                                  [&] {
                                                      std::lock_guard<std::mutex> g(heard.lock);
                                                      heard.calls.push_back("removal returned");
                                                  }));
    // Lets the scan go on and waits for the removal's thread.
    heard.blocked.release_and_join();
    std::vector<std::string> calls = take();
    ASSERT_GE(calls.size(), 2u);
    // The held call ended before the removal returned, so "end of call" and then "removal
    // returned" are the last two entries.
    EXPECT_EQ(calls[calls.size() - 2], "end of call");
    EXPECT_EQ(calls.back(), "removal returned") << "removal waits for the scan telling the user";
    // Removing the only user drops the kept list and ends the udev watch thread.
    EXPECT_EQ(hw_list_current(), nullptr);
    EXPECT_EQ(hw_notify_watch_threads(), 0);

    // A scan that finds no user does nothing and keeps no list.
    uint64_t before = qn_dev_scans_completed();
    // Asks for a scan for record one directly, though no module has it registered now.
    qn_dev_scan_start(e, &one);
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(hw_list_current(), nullptr);

    // Waited for by what the user hears, not by a count of scans: a scan the
    // watch asked for while the user was held may still be ending, and ends
    // with no user to tell.
    heard.blocked_record = nullptr;
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    // Registering anew has no list to compare with, since the removal dropped it.
    EXPECT_TRUE(wait_heard("added", 2)) << "everything counts as added again";
    EXPECT_EQ(take().size(), 2u);
}

// Stopping one user of an engine (the devices module) leaves its other
// users (the program's hot-plug watch) registered.
TEST_F(ScanUsers, RemovingOneModuleKeepsTheEnginesOtherUsers)
{
    const Usb lamp{"1", "ttyACM0"};
    bed->plug(lamp);
    uint64_t before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    ASSERT_EQ(qn_dev_using_add(e, module_two, &two), QN_OK);
    // Two registrations, so two scans.
    ASSERT_TRUE(qn_dev_wait_scans(before + 2, kWaitMs));
    // Drops the four added entries.
    take();
    ASSERT_EQ(qn_dev_using_remove(e, module_one), QN_OK);
    bed->unplug(lamp);
    ASSERT_TRUE(wait_heard("removed 2", 2));
    // Every entry left must be for record two.
    for (const std::string& c : take()) EXPECT_EQ(c.rfind("removed 2 ", 0), 0u) << c;
}

// Filled by watching_module with "cmd INSTANCE". The size checks right after each registration
// show the calls are made before qn_dev_watch_register returns.
std::vector<std::string> g_watched;

int64_t watching_module(p_qn engine, void*, uint64_t cmd, void* table, int64_t row, uint64_t)
{
    // Commands below QN_MOD_MSG_FIRST get QN_OK and are not recorded; only the subscription codes
    // are.
    if (cmd < QN_MOD_MSG_FIRST) return QN_OK;
    // Reads the INSTANCE cell of the row the message names. A missing cell is recorded as an empty
    // text.
    p_qn_datum cell = engine->list.table.entry_retrieve(engine, table, HW_INSTANCE, row);
    g_watched.push_back(std::to_string(cmd) + " " + (cell != nullptr ? utf8(engine, cell->sysstr) : ""));
    return QN_OK;
}

// A new subscription alone hears of the devices present: the record's
// other subscriptions and the global procedures heard of them already.
TEST_F(ScanUsers, ANewSubscriptionAloneHearsTheDevicesPresent)
{
    bed->plug({"1", "ttyACM0"});
    uint64_t before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    take();
    // A module named "watching", which the subscriptions below name as their target.
    void* watcher = e->mod.register_(e, "watching", watching_module, 0);
    ASSERT_NE(watcher, nullptr);
    g_watched.clear();
    void* first = nullptr;
    void* second = nullptr;
    // "*" matches both rows, so the subscription is told of two devices at once.
    ASSERT_EQ(qn_dev_watch_register(e, &one, HW_INSTANCE, "*", "watching", 0x200000, 0x200001, &first), QN_OK);
    EXPECT_EQ(g_watched.size(), 2u);
    // This pattern reaches only the tty row, so only one more entry. It carries 0x300000 (3145728
    // in decimal), the second subscription's first code.
    ASSERT_EQ(qn_dev_watch_register(e, &one, HW_INSTANCE, "ttyACM0", "watching", 0x300000, 0x300001, &second),
              QN_OK);
    EXPECT_EQ(g_watched.size(), 3u);
    EXPECT_EQ(g_watched.back(), "3145728 USB\\VID_1209&PID_0005+12345\\1-1:1.0\\ttyACM0");
    EXPECT_TRUE(take().empty()) << "the global procedures heard nothing again";
    EXPECT_EQ(qn_dev_watch_unregister(e, first), QN_OK);
    EXPECT_EQ(qn_dev_watch_unregister(e, second), QN_OK);
    // Clearing leaves the record with no watches, which first_watch shows.
    qn_dev_watch_clear(e, &one);
    EXPECT_EQ(one.first_watch, nullptr);
    e->mod.deregister(e, watcher);
}

// Reads the first device found, then gives up as an enumeration that could
// not go on would.
bool enumeration_failing_midway(std::vector<dev_udev_row>& rows)
{
    // The real enumeration into a local vector, of which only the first row is passed on.
    std::vector<dev_udev_row> all;
    dev_udev_enumerate(all);
    if (!all.empty()) rows.push_back(all.front());
    // false reports the enumeration as failed after one row.
    return false;
}

TEST_F(ScanUsers, AFailedEnumerationReportsNothingAndKeepsTheLastList)
{
    const Usb lamp{"1", "ttyACM0"};
    bed->plug(lamp);
    uint64_t before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    ASSERT_EQ(take().size(), 2u);
    t_hw_list* kept = hw_list_current();
    ASSERT_NE(kept, nullptr);
    // Drains the queued errors, passing null for every output, so the error popped below comes
    // from the failing scan.
    while (e->error_pop(e, nullptr, nullptr, nullptr) == QN_OK) {
    }

    // From here every scan sees one row and then a failure.
    dev_enumerator.store(enumeration_failing_midway);
    scan_and_wait();
    // Restored at once, so later scans, the watch's included, enumerate fully.
    dev_enumerator.store(dev_udev_enumerate);
    EXPECT_TRUE(take().empty()) << "a device the enumeration missed is not gone";
    // The kept list is the same object and still has its two rows.
    EXPECT_EQ(hw_list_current(), kept);
    EXPECT_EQ(hw_list_row_count(hw_list_current()), 2);
    int64_t code = 0;
    p_qn_str text = nullptr;
    ASSERT_EQ(e->error_pop(e, &code, &text, nullptr), QN_OK);
    EXPECT_EQ(code, QN_SYSTEM_ERROR);
    EXPECT_STREQ(text, "Windows SetupDiGetClassDevsW failed in win_qn_dev_scan.");

    // The next scan compares with the list kept.
    bed->unplug(lamp);
    // Two removals, not one: the diff runs against the two kept rows, not the single row the
    // failing scan read.
    ASSERT_TRUE(wait_heard("removed", 2));
    EXPECT_EQ(take().size(), 2u);
}

// ---------------------------------------------------------------- watch ---

struct Rescans {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    std::vector<std::string> arrivals;
};
// Same pattern as g_heard: the callbacks reach the test's counters through this pointer.
Rescans* g_rescans = nullptr;

// Counts each rescan that the watch starts and wakes the waiting test.
void count_rescan(p_qn, t_dev_user_record*)
{
    std::lock_guard<std::mutex> guard(g_rescans->lock);
    ++g_rescans->count;
    g_rescans->changed.notify_all();
}

void note_arrival(p_qn, t_dev_user_record*, p_sysstr name)
{
    std::string text;
    // Copies each unit of the name as a char up to the terminator. A null name gives an empty
    // text.
    for (; name && *name; ++name) text += static_cast<char>(*name);
    std::lock_guard<std::mutex> guard(g_rescans->lock);
    g_rescans->arrivals.push_back(text);
}

TEST_F(DeviceScan, WatchOpensOnceClosesHarmlesslyAndReopens)
{
    Rescans rescans;
    g_rescans = &rescans;
    t_dev_user_record user{0, nullptr, nullptr};
    EXPECT_EQ(hw_notify_watch_threads(), 0);
    // Closing with nothing open must do nothing.
    hw_notify_close();  // nothing open
    ASSERT_TRUE(hw_notify_open(e, &user, note_arrival, nullptr, count_rescan));
    // A second open while one is open succeeds without starting another thread, as the count of 1
    // shows.
    ASSERT_TRUE(hw_notify_open(e, &user, nullptr, nullptr, nullptr));
    EXPECT_EQ(hw_notify_watch_threads(), 1);
    hw_notify_close();
    // A second close is as harmless as the first.
    hw_notify_close();
    EXPECT_EQ(hw_notify_watch_threads(), 0);

    // Reopening after the closes starts a fresh watch.
    ASSERT_TRUE(hw_notify_open(e, &user, note_arrival, nullptr, count_rescan));
    bed->plug({"1", "ttyACM0"});
    {
        std::unique_lock<std::mutex> guard(rescans.lock);
        ASSERT_TRUE(rescans.changed.wait_for(guard, 20s, [&] { return rescans.count >= 1; }));
        // By the time a rescan is counted, the test expects the plugged node's arrival, and only
        // that one, to have been noted.
        EXPECT_EQ(rescans.arrivals, (std::vector<std::string>{"/dev/ttyACM0"}));
    }
    hw_notify_close();
    EXPECT_EQ(hw_notify_watch_threads(), 0);
}

// A light source swapped for another on the same port and tty node between
// two scans (the port's device now reports another serial number): the one
// scan that sees the removal and the addition leaves the node with the new
// device's COM number, which opens it.
TEST_F(ScanUsers, ADeviceSwappedForAnotherOnItsNodeWithinOneScanKeepsTheNode)
{
    const Usb a{"1", "ttyACM0", std::string("AAAA")};
    const std::string a_tty = "USB\\VID_1209&PID_0005+AAAA\\1-1:1.0\\ttyACM0";
    const std::string b_tty = "USB\\VID_1209&PID_0005+BBBB\\1-1:1.0\\ttyACM0";
    bed->plug(a);
    uint64_t before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    // Reads the current list under its lock, so a scan on the watch thread cannot change it during
    // the read. Returns -1 when the INSTANCE is absent.
    auto number_of = [&](const std::string& instance) {
        t_hw_list* current = hw_list_current();
        EXPECT_TRUE(hw_list_lock(current));
        const Scan rows = read_rows(e, current);
        hw_list_unlock(current);
        auto row = rows.by_instance.find(instance);
        return row == rows.by_instance.end() ? -1 : com_of(row->second[HW_NAME]);
    };
    // Whether the number opens a port: only one that holds a node does.
    auto opens = [&](int number) {
        void* port = nullptr;
        const bool opened = e->sys.comm_open_number(e, number, &port) == QN_OK;
        // Closed whenever a port came back, even if the call reported failure.
        if (port != nullptr) e->sys.comm_close(e, &port);
        // A failed open leaves errors; draining them keeps later error checks clean.
        while (e->error_pop(e, nullptr, nullptr, nullptr) == QN_OK) {
        }
        return opened;
    };
    const int na = number_of(a_tty);
    ASSERT_GT(na, 0);
    EXPECT_TRUE(opens(na));
    take();

    // Changes the serial in sysfs in place. The same port and node now report BBBB, so the next
    // scan sees A's rows go and B's come.
    umockdev_testbed_set_attribute(bed->bed, ("/sys" + usb_path(a)).c_str(), "serial", "BBBB");
    scan_and_wait();
    // Only the tty row changes. The parent USB row has no serial in its INSTANCE, so it stays.
    EXPECT_EQ(take(), (std::vector<std::string>{"removed 1 " + a_tty, "added 1 " + b_tty}));
    const int nb = number_of(b_tty);
    ASSERT_GT(nb, 0);
    // B gets a number of its own.
    EXPECT_NE(nb, na);
    EXPECT_TRUE(opens(nb)) << "COM" << nb << " holds no node";
    EXPECT_FALSE(opens(na)) << "the number of the device that went still opens its node";
}

TEST_F(ScanUsers, ABurstOfPlugsAndUnplugsEndsInTheRightDiff)
{
    const Usb devices[] = {{"1", "ttyACM0"}, {"2", "ttyACM1"}, {"3", "ttyACM2"}};
    uint64_t before = qn_dev_scans_completed();
    ASSERT_EQ(qn_dev_using_add(e, module_one, &one), QN_OK);
    ASSERT_TRUE(qn_dev_wait_scans(before + 1, kWaitMs));
    // The registration opened exactly one udev watch thread.
    ASSERT_EQ(hw_notify_watch_threads(), 1);

    // However the events fall into bursts, the scans together see all three
    // come and go, each row once each way.
    for (const Usb& d : devices) bed->plug(d);
    // Three devices with two rows each make six additions, whichever scans they fall into.
    ASSERT_TRUE(wait_heard("added 1", 6));
    for (const Usb& d : devices) bed->unplug(d);
    ASSERT_TRUE(wait_heard("removed 1", 6));
    std::vector<std::string> calls = take();
    std::set<std::string> distinct(calls.begin(), calls.end());
    // Twelve entries, all distinct: no row was reported twice in the same direction and none was
    // missed.
    EXPECT_EQ(calls.size(), 12u);
    EXPECT_EQ(distinct.size(), 12u);
}

}  // namespace
