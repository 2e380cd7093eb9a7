// The device scan per row: a full scan of 128 and 1,024 emulated USB serial
// devices compared with an equal current list, beside a bare libudev
// enumeration of the same tree; and 256 and 4,096 rows built in ascending
// INSTANCE order and compared without udev. Goal: the time per row at the
// larger size within 1.5 x the smaller for the full scans, 2 x for the built
// rows (the bare enumeration is shown for comparison, not judged). Prints the
// ratios and exits with 1 when a goal is missed; --no-goal only prints. Runs
// under umockdev-wrapper.
#include <umockdev.h>

#include <benchmark/benchmark.h>
#include <libudev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "hw_list.h"
#include "qn_devices_procs.h"

#include "bench_args.h"

namespace {

using namespace qn;

constexpr double kTreeGoal = 1.5;
constexpr double kRowsGoal = 2.0;

UMockdevTestbed* g_bed = nullptr;
int g_devices = 0;
p_qn g_engine = nullptr;

// Grows the emulated tree to `count` devices, each a USB device with a
// cdc_acm interface and its tty. No monitor ever listens, so the "add"
// events go nowhere.
bool grow_tree(int count)
{
    for (; g_devices < count; ++g_devices) {
        int n = g_devices;
        char usb[96], tty[24], serial[24];
        std::snprintf(usb, sizeof usb, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", 1 + n / 100, 1 + n / 100,
                      1 + n % 100);
        std::snprintf(tty, sizeof tty, "ttyACM%d", n);
        std::snprintf(serial, sizeof serial, "%06d", n);
        std::string iface = std::string(usb) + "/" + (std::strrchr(usb, '/') + 1) + ":1.0";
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
    t_hw_list* current = hw_list_create(e, e->module, true, false);
    win_qn_dev_scan(current);
    int64_t rows = hw_list_row_count(current);
    for (auto _ : state) {
        t_hw_list* fresh = hw_list_create(e, e->module, true, false);
        win_qn_dev_scan(fresh);
        t_hw_list* added = nullptr;
        t_hw_list* removed = nullptr;
        hw_list_diff(fresh, current, &added, &removed);
        if (added || removed) state.SkipWithError("the tree changed");
        hw_list_destroy(&added);
        hw_list_destroy(&removed);
        hw_list_destroy(&fresh);
    }
    if (rows != 2 * devices) state.SkipWithError("not every device was listed");
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * rows);
    hw_list_destroy(&current);
}

void bare_enumeration(benchmark::State& state)
{
    int devices = static_cast<int>(state.range(0));
    if (!grow_tree(devices)) {
        state.SkipWithError("tree not built");
        return;
    }
    int64_t seen = 0;
    for (auto _ : state) {
        udev* context = udev_new();
        udev_enumerate* walk = udev_enumerate_new(context);
        udev_enumerate_add_match_subsystem(walk, "tty");
        udev_enumerate_add_match_subsystem(walk, "usb");
        udev_enumerate_scan_devices(walk);
        seen = 0;
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk))
        {
            udev_device* dev = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (dev == nullptr) continue;
            benchmark::DoNotOptimize(udev_device_get_subsystem(dev));
            ++seen;
            udev_device_unref(dev);
        }
        udev_enumerate_unref(walk);
        udev_unref(context);
    }
    state.counters["devices"] = static_cast<double>(seen);
    state.SetItemsProcessed(state.iterations() * seen);
}

std::vector<dev_udev_row> ascending_rows(int count)
{
    std::vector<dev_udev_row> rows(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char instance[64];
        std::snprintf(instance, sizeof instance, "USB\\VID_1209&PID_0005\\1-%06d", i);
        auto& c = rows[static_cast<size_t>(i)].cells;
        c[HW_INSTANCE] = instance;
        c[HW_CLASS] = "USB";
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
    qn_dev_fill_list(current, rows);
    for (auto _ : state) {
        state.PauseTiming();
        rows = source;
        state.ResumeTiming();
        t_hw_list* fresh = hw_list_create(e, e->module, true, false);
        qn_dev_fill_list(fresh, rows);
        t_hw_list* added = nullptr;
        t_hw_list* removed = nullptr;
        hw_list_diff(fresh, current, &added, &removed);
        if (added || removed || hw_list_row_count(fresh) != count) state.SkipWithError("rows lost");
        hw_list_destroy(&added);
        hw_list_destroy(&removed);
        hw_list_destroy(&fresh);
    }
    state.SetItemsProcessed(state.iterations() * count);
    hw_list_destroy(&current);
}

// Keeps each run's time per row while the console shows the runs.
class per_row_reporter : public benchmark::ConsoleReporter {
public:
    per_row_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            if (r.error_occurred) failed = true;
            auto items = r.counters.find("items_per_second");
            if (!r.error_occurred && items != r.counters.end() && items->second.value > 0)
                per_row[r.benchmark_name()] = 1e6 / items->second.value;  // microseconds
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_row;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv)
{
    qn_bench_args parsed(argc, argv);
    bool goal = parsed.goal;
    std::vector<char*>& args = parsed.args;
    g_bed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        return 2;
    }
    if (lib_init(&g_engine) != QN_OK) return 2;

    // Registered smaller first: the tree only grows.
    benchmark::RegisterBenchmark("device_scan/full_scan", full_scan)->Arg(128)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("device_scan/bare_enumeration", bare_enumeration)->Arg(128)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("device_scan/full_scan", full_scan)->Arg(1024)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("device_scan/bare_enumeration", bare_enumeration)->Arg(1024)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("device_scan/built_rows", built_rows)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    per_row_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_object_unref(g_bed);
    if (reporter.failed) return 1;

    struct Goal {
        const char* small;
        const char* large;
        double limit;  // 0: shown only
    };
    const Goal goals[] = {
        {"device_scan/full_scan/128", "device_scan/full_scan/1024", kTreeGoal},
        {"device_scan/bare_enumeration/128", "device_scan/bare_enumeration/1024", 0},
        {"device_scan/built_rows/256", "device_scan/built_rows/4096", kRowsGoal},
    };
    bool met = true;
    for (const Goal& g : goals) {
        auto small = reporter.per_row.find(g.small);
        auto large = reporter.per_row.find(g.large);
        if (small == reporter.per_row.end() || large == reporter.per_row.end()) {
            std::cout << g.large << ": not judged, not both sizes ran" << std::endl;
            continue;
        }
        double ratio = large->second / small->second;
        char line[200];
        std::snprintf(line, sizeof line, "%-34s %8.2f us/row  %-35s %8.2f us/row  %.2f x", g.small, small->second,
                      g.large, large->second, ratio);
        std::cout << line;
        if (g.limit > 0) std::cout << " (goal " << g.limit << " x)";
        std::cout << '\n';
        if (g.limit > 0 && ratio > g.limit) met = false;
    }
    std::cout << "goal: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}
