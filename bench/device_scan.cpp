// The device scan per row: a full scan of 128 and 1,024 emulated USB serial
// devices compared with an equal current list, beside a bare libudev run over
// the same tree that reads what the scan reads (the same properties and
// attributes of the same devices) and builds nothing; and 256 and 4,096 rows
// built in ascending INSTANCE order and compared without udev. Each tree size
// runs three times, scan and bare run taking turns, and the median counts.
// Goals: the scan's time per row at the larger size within 1.5 x the smaller,
// the scan within 1.3 x the bare run at each size, and 2 x for the built rows.
// Prints the figures and exits with 1 when a goal is missed; --no-goal only
// prints. Runs under umockdev-wrapper.
#include <umockdev.h>

#include <benchmark/benchmark.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "hw_list.h"
#include "qn_devices_procs.h"

#include "bench_main.h"

namespace {

using namespace qn;

constexpr double kTreeGoal = 1.5;
constexpr double kBareGoal = 1.3;
constexpr double kRowsGoal = 2.0;
// Each tree size is registered this many times, and finish takes the median of the runs.
constexpr int kRepeats = 3;

UMockdevTestbed* g_bed = nullptr;
// Count of devices already in the tree, which only grows.
int g_devices = 0;
p_qn g_engine = nullptr;

// Grows the emulated tree to `count` devices, each a USB device with a
// cdc_acm interface and its tty. No monitor ever listens, so the "add"
// events go nowhere.
bool grow_tree(int count)
{
    // Starts from the devices already added, so a count no larger than g_devices adds nothing.
    for (; g_devices < count; ++g_devices) {
        int n = g_devices;
        char usb[96], tty[24], serial[24];
        // For example, n = 0 gives usb1/1-1, n = 150 gives usb2/2-51, and n = 1023 gives
        // usb11/11-24.
        std::snprintf(usb, sizeof usb, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", 1 + n / 100, 1 + n / 100,
                      1 + n % 100);
        std::snprintf(tty, sizeof tty, "ttyACM%d", n);
        std::snprintf(serial, sizeof serial, "%06d", n);
        // For n = 150 this is usb2/2-51 followed by /2-51:1.0.
        std::string iface = std::string(usb) + "/" + (std::strrchr(usb, '/') + 1) + ":1.0";
        // Three records per device: the tty, its cdc_acm interface and the usb_device. The tty and
        // the usb_device are what make 2 rows per device in the checks below.
        std::string text = "P: " + iface + "/tty/" + tty + "\nN: " + tty + "\nE: DEVNAME=/dev/" + tty +
                           "\nE: SUBSYSTEM=tty\n\n"
                           "P: " + iface + "\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\nE: SUBSYSTEM=usb\n"
                           "A: bInterfaceNumber=00\nL: driver=../../../../../bus/usb/drivers/cdc_acm\n\n"
                           "P: " + usb + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=1209\n"
                           "A: idProduct=0005\nA: serial=" + serial + "\nA: product=Lumivex LED\n\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(g_bed, text.c_str(), &error)) {
            std::cerr << "testbed: " << (error ? error->message : "?") << std::endl;
            return false;
        }
    }
    return true;
}

void full_scan(benchmark::State& state)
{
    int devices = static_cast<int>(state.range(0));
    if (!grow_tree(devices)) {
        state.SkipWithError("tree not built");
        return;
    }
    p_qn e = g_engine;
    // The comparison list is scanned once, outside the timing; every round's fresh scan must match
    // it.
    t_hw_list* current = hw_list_create(e, e->module, true, false);
    win_qn_dev_scan(current);
    int64_t rows = hw_list_row_count(current);
    for (auto _ : state) {
        t_hw_list* fresh = hw_list_create(e, e->module, true, false);
        win_qn_dev_scan(fresh);
        t_hw_list* added = nullptr;
        t_hw_list* removed = nullptr;
        // Any added or removed row means the tree changed between scans, which ends the case with
        // an error.
        hw_list_diff(fresh, current, &added, &removed);
        if (added || removed) state.SkipWithError("the tree changed");
        hw_list_destroy(&added);
        hw_list_destroy(&removed);
        hw_list_destroy(&fresh);
    }
    // Two rows per device are expected, one for the tty and one for the USB device.
    if (rows != 2 * devices) state.SkipWithError("not every device was listed");
    state.counters["rows"] = static_cast<double>(rows);
    // finish turns the resulting items_per_second into microseconds per row.
    state.SetItemsProcessed(state.iterations() * rows);
    hw_list_destroy(&current);
}

// What the scan asks libudev, in its order, with nothing cleaned, copied or
// listed. A sysfs attribute falls back to its udev property as in the scan.
void read(const char* value) { benchmark::DoNotOptimize(value); }

const char* bare_attribute(udev_device* dev, const char* attr, const char* property)
{
    // The sysfs attribute is read first; the udev property is read only when the attribute is
    // missing and a property name is given.
    const char* v = udev_device_get_sysattr_value(dev, attr);
    if (v == nullptr && property != nullptr) v = udev_device_get_property_value(dev, property);
    return v;
}

void bare_driver(udev_device* dev)
{
    // The DRIVER property is read only when udev reports no driver.
    if (udev_device_get_driver(dev) == nullptr) read(udev_device_get_property_value(dev, "DRIVER"));
}

void bare_path(udev_device* dev)
{
    // ID_PATH is used when it is present and non-empty; otherwise the devpath is read.
    const char* id_path = udev_device_get_property_value(dev, "ID_PATH");
    read(id_path && *id_path ? id_path : udev_device_get_devpath(dev));
}

// Returns whether the scan would list the node.
bool bare_tty(udev_device* tty)
{
    const char* type = udev_device_get_sysattr_value(tty, "type");
    // A tty whose type attribute is "0" is left unread and not counted.
    if (type && std::strcmp(type, "0") == 0) return false;
    read(udev_device_get_devnode(tty));
    read(udev_device_get_sysname(tty));
    bare_path(tty);
    udev_device* iface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    // Both USB ancestors take the USB branch; otherwise only the direct parent's subsystem, name
    // and driver are read.
    if (iface != nullptr && usb != nullptr) {
        read(bare_attribute(usb, "idVendor", "ID_VENDOR_ID"));
        read(bare_attribute(usb, "idProduct", "ID_MODEL_ID"));
        const char* serial = bare_attribute(usb, "serial", "ID_SERIAL_SHORT");
        read(udev_device_get_sysname(iface));
        bare_driver(iface);
        read(bare_attribute(usb, "product", "ID_MODEL"));
        if (udev_device* p = udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr))
            read(udev_device_get_sysattr_value(p, "port_number"));
        const char* by_path = udev_device_get_property_value(tty, "ID_PATH");
        if (by_path == nullptr || *by_path == 0) read(udev_device_get_devpath(iface));
        // The interface number is read only when the serial is non-empty.
        if (serial && *serial) read(udev_device_get_sysattr_value(iface, "bInterfaceNumber"));
    } else {
        udev_device* parent = udev_device_get_parent(tty);
        if (parent) {
            read(udev_device_get_subsystem(parent));
            read(udev_device_get_sysname(parent));
            bare_driver(parent);
        }
    }
    return true;
}

void bare_usb(udev_device* usb)
{
    read(udev_device_get_sysname(usb));
    read(udev_device_get_devnode(usb));
    read(bare_attribute(usb, "idVendor", "ID_VENDOR_ID"));
    read(bare_attribute(usb, "idProduct", "ID_MODEL_ID"));
    read(bare_attribute(usb, "product", "ID_MODEL"));
    bare_path(usb);
    bare_driver(usb);
}

void bare_run(benchmark::State& state)
{
    int devices = static_cast<int>(state.range(0));
    if (!grow_tree(devices)) {
        state.SkipWithError("tree not built");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        // Every round makes and frees its own context and enumeration, so their cost falls inside
        // the timing.
        udev* context = udev_new();
        udev_enumerate* walk = udev_enumerate_new(context);
        udev_enumerate_add_match_subsystem(walk, "tty");
        udev_enumerate_add_match_subsystem(walk, "usb");
        udev_enumerate_scan_devices(walk);
        // Reset every round, so the check after the loop sees the last round's count.
        rows = 0;
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk))
        {
            udev_device* dev = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (dev == nullptr) continue;
            const char* subsystem = udev_device_get_subsystem(dev);
            const char* devtype = nullptr;
            if (subsystem && std::strcmp(subsystem, "tty") == 0) {
                const char* devpath = udev_device_get_devpath(dev);
                // 17 is the length of "/devices/virtual/"; ttys under it are neither read nor
                // counted.
                if (devpath && std::strncmp(devpath, "/devices/virtual/", 17) != 0 && bare_tty(dev)) ++rows;
            } else if (subsystem && std::strcmp(subsystem, "usb") == 0 && (devtype = udev_device_get_devtype(dev)) &&
                       std::strcmp(devtype, "usb_device") == 0) {
                bare_usb(dev);
                ++rows;
            }
            udev_device_unref(dev);
        }
        udev_enumerate_unref(walk);
        udev_unref(context);
    }
    if (rows != 2 * devices) state.SkipWithError("not every device was read");
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * rows);
}

// Six-digit zero padding makes string order match numeric order, so the rows come out ascending by
// INSTANCE. For i = 42 the instance is USB\VID_1209&PID_0005\1-000042.
std::vector<dev_udev_row> ascending_rows(int count)
{
    std::vector<dev_udev_row> rows(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char instance[64];
        std::snprintf(instance, sizeof instance, "USB\\VID_1209&PID_0005\\1-%06d", i);
        auto& c = rows[static_cast<size_t>(i)].cells;
        c[HW_INSTANCE] = instance;
        c[HW_CLASS] = "USB";
        // Offset 22 skips USB\VID_1209&PID_0005\, so the location is the 1-000042 part.
        c[HW_LOCATION] = instance + 22;
        c[HW_DEVICE] = "Lumivex LED";
        c[HW_PATH] = "/devices/pci0000:00/0000:00:14.0/usb1";
        c[HW_DRIVER] = "usb";
        c[HW_ENUMERATOR] = "USB";
    }
    return rows;
}

void built_rows(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    p_qn e = g_engine;
    const std::vector<dev_udev_row> source = ascending_rows(count);
    t_hw_list* current = hw_list_create(e, e->module, true, false);
    std::vector<dev_udev_row> rows = source;
    // The comparison list is filled once from its own copy of the rows.
    qn_dev_fill_list(current, rows);
    for (auto _ : state) {
        state.PauseTiming();
        // Each round gets a fresh copy of source outside the timing, so every round fills from the
        // same input.
        rows = source;
        state.ResumeTiming();
        t_hw_list* fresh = hw_list_create(e, e->module, true, false);
        qn_dev_fill_list(fresh, rows);
        t_hw_list* added = nullptr;
        t_hw_list* removed = nullptr;
        hw_list_diff(fresh, current, &added, &removed);
        // A lost row and a changed row are both errors here.
        if (added || removed || hw_list_row_count(fresh) != count) state.SkipWithError("rows lost");
        hw_list_destroy(&added);
        hw_list_destroy(&removed);
        hw_list_destroy(&fresh);
    }
    state.SetItemsProcessed(state.iterations() * count);
    hw_list_destroy(&current);
}

// Microseconds per row: the median of the case's runs, 0 when none ran.
double median_us_per_row(const qn::bench::reporter& reporter, const std::string& name)
{
    std::vector<double> v;
    // Each run reports items_per_second, and 1e6 divided by it gives microseconds per row; for
    // example, 250,000 items per second is 4 µs per row. Runs reporting 0 are left out.
    for (double items : reporter.counter_of(name, "items_per_second"))
        if (items > 0) v.push_back(1e6 / items);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int start()
{
    // The testbed is made before the environment check.
    g_bed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        return 2;
    }
    if (lib_init(&g_engine) != QN_OK) return 2;

    // Registered smaller first, as the tree only grows; scan and bare run take
    // turns so that a busy moment on the machine does not fall on one alone.
    for (int devices : {128, 1024})
        for (int i = 0; i < kRepeats; ++i) {
            // The same name is registered kRepeats times, and Arg adds the size, giving names such
            // as device_scan/full_scan/128 that finish looks up.
            benchmark::RegisterBenchmark("device_scan/full_scan", full_scan)->Arg(devices)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("device_scan/bare_run", bare_run)->Arg(devices)->Unit(benchmark::kMillisecond);
        }
    // Built rows run once per size, not in repeats.
    benchmark::RegisterBenchmark("device_scan/built_rows", built_rows)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
    return 0;
}

int finish(const qn::bench::reporter& reporter, bool goal)
{
    // The testbed is released before judging. Any failed case returns 1, even under --no-goal.
    g_object_unref(g_bed);
    if (reporter.failed()) return 1;

    bool met = true;
    // Prints one ratio against its limit and clears met when the ratio exceeds the limit.
    auto judge = [&](const char* what, double ratio, double limit) {
        char line[160];
        std::snprintf(line, sizeof line, "%-36s %6.2f x (goal %.1f x)\n", what, ratio, limit);
        std::cout << line;
        if (ratio > limit) met = false;
    };
    std::cout << "devices  scan us/row  bare us/row  scan/bare\n";
    double scan_at[2] = {0, 0};
    const int sizes[2] = {128, 1024};
    for (int i = 0; i < 2; ++i) {
        std::string size = std::to_string(sizes[i]);
        double scan = median_us_per_row(reporter, "device_scan/full_scan/" + size);
        double bare = median_us_per_row(reporter, "device_scan/bare_run/" + size);
        scan_at[i] = scan;
        if (scan <= 0 || bare <= 0) {
            std::cout << size << ": not judged, it did not run\n";
            continue;
        }
        char line[160];
        std::snprintf(line, sizeof line, "%7d  %11.2f  %11.2f  %9.2f\n", sizes[i], scan, bare, scan / bare);
        std::cout << line;
        judge(("scan / bare at " + size + " devices").c_str(), scan / bare, kBareGoal);
    }
    // For example, 3.0 µs per row at 128 devices and 4.2 µs at 1024 give 1.40, within 1.5.
    if (scan_at[0] > 0 && scan_at[1] > 0) judge("scan per row, 1024 / 128 devices", scan_at[1] / scan_at[0], kTreeGoal);
    double rows_small = median_us_per_row(reporter, "device_scan/built_rows/256");
    double rows_large = median_us_per_row(reporter, "device_scan/built_rows/4096");
    if (rows_small > 0 && rows_large > 0) {
        char line[160];
        std::snprintf(line, sizeof line, "built rows: %.3f us/row at 256, %.3f us/row at 4096\n", rows_small,
                      rows_large);
        std::cout << line;
        // The per-row times of 4096 and 256 built rows are compared, with no udev involved.
        judge("built rows per row, 4096 / 256", rows_large / rows_small, kRowsGoal);
    } else {
        std::cout << "built rows: not judged, not both sizes ran\n";
    }
    std::cout << "goal: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    // Returns 1 only when goals are enforced and one was missed.
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, nullptr, start, finish};
