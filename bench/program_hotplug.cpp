// The running program with light sources that umockdev emulates: the
// processor time it takes while nothing happens (goal: below 0.5 % of one
// core over 30 s), and the time from a light source's "add" event to the
// tick of its "Lumivex attached as COMn" line in the log file (goal: at most
// 0.3 s more than a bare libudev enumeration of the same devices). Prints the
// figures and exits with 1 when a goal is missed; --no-goal only prints.
// --idle-seconds=N and --plugs=N shorten the measures. Runs under umockdev-wrapper,
// whose preload the program inherits.
#include <umockdev.h>

#include <benchmark/benchmark.h>
#include <libudev.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"
#include "child_process.h"
#include "process_figures.h"

namespace {

namespace fs = std::filesystem;
using qn::test::Child;

constexpr double kIdleGoalPercent = 0.5;
constexpr double kAttachGoalMs = 300;
constexpr int64_t kWaitMs = 30000;

UMockdevTestbed* g_bed = nullptr;
std::unique_ptr<Child> g_program;
fs::path g_log_file;
int g_idle_seconds = 30;
int g_plugs = 10;
int g_plugged = 0;

double g_idle_percent = -1;
std::vector<double> g_attach_ms;
std::vector<double> g_bare_ms;

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds with the nanoseconds cut off: tv_sec=5 and tv_nsec=123456789 give 5123.
    // Its unit is the one the log ticks are compared against in attach.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Fractional milliseconds, used for spans that can be far shorter than one millisecond, such as
// the bare enumeration.
double monotonic_ms_exact()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Device paths as the testbed names them, without the "/sys" prefix, plus the tty node name of one
// emulated light source.
struct Lamp {
    std::string usb;
    std::string iface;
    std::string tty;
};

// For n=1 this gives usb ".../usb1/1-2", interface ".../1-2/1-2:1.0" and "ttyACM1", so each n
// yields distinct paths.
Lamp lamp(int n)
{
    Lamp l;
    l.usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(n + 1);
    l.iface = l.usb + "/1-" + std::to_string(n + 1) + ":1.0";
    l.tty = "ttyACM" + std::to_string(n);
    return l;
}

bool plug(const Lamp& l, int n)
{
    char vendor[8];
    // Masking to 16 bits keeps the output to four hex digits, which fits the 8-byte buffer with
    // its terminator.
    std::snprintf(vendor, sizeof vendor, "%04x", LUMIVEX_USB_VENDOR_ID & 0xFFFF);
    // Three records in umockdev's text format: the tty node, its cdc_acm interface and the parent
    // usb device. The serial 1000+n keeps each plugged device distinct.
    std::string text = "P: " + l.iface + "/tty/" + l.tty + "\nN: " + l.tty + "\nE: DEVNAME=/dev/" + l.tty +
                       "\nE: SUBSYSTEM=tty\n\n"
                       "P: " + l.iface + "\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\nE: SUBSYSTEM=usb\n"
                       "A: bInterfaceNumber=00\nL: driver=../../../../../bus/usb/drivers/cdc_acm\n\n"
                       "P: " + l.usb + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=" + vendor +
                       "\nA: idProduct=0005\nA: serial=" + std::to_string(1000 + n) + "\nA: product=Lumivex LED\n\n";
    GError* error = nullptr;
    if (umockdev_testbed_add_from_string(g_bed, text.c_str(), &error)) return true;
    std::cerr << "testbed: " << (error ? error->message : "?") << std::endl;
    return false;
}

void unplug(const Lamp& l)
{
    // Children are removed before parents: tty, then interface, then usb device. Each gets a
    // "remove" uevent before it leaves the testbed.
    for (const std::string& sys : {"/sys" + l.iface + "/tty/" + l.tty, "/sys" + l.iface, "/sys" + l.usb}) {
        umockdev_testbed_uevent(g_bed, sys.c_str(), "remove");
        umockdev_testbed_remove_device(g_bed, sys.c_str());
    }
}

size_t count_lines(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Counts occurrences rather than whole lines. The search restarts one past each hit, so
    // overlapping matches would also count.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The tick of the `nth` (1-based) line containing `part`; -1 when it did not
// come within the wait.
int64_t wait_line(const std::string& part, size_t nth)
{
    int64_t tick = -1;
    qn::test::wait_for_file(
        g_log_file,
        [&](const std::optional<std::string>& text) {
            // Returning false keeps the wait going. Checking the count first guarantees the loop
            // below finds the nth occurrence rather than npos.
            if (!text || count_lines(*text, part) < nth) return false;
            size_t at = std::string::npos;
            for (size_t i = 0; i < nth; ++i) at = text->find(part, at == std::string::npos ? 0 : at + 1);
            // Steps back to the start of the line that holds the match. std::stoll then reads the
            // leading number there, so log lines must begin with the tick.
            size_t line = text->rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            tick = std::stoll(text->substr(line));
            return true;
        },
        kWaitMs, g_program.get());
    return tick;
}

// What the scan has to read at least: the tty and usb devices with their
// properties and attributes.
void bare_enumeration()
{
    // Baseline for the attach goal: the same subsystems and fields a hotplug scan would read, with
    // no event handling or logging.
    udev* context = udev_new();
    udev_enumerate* e = udev_enumerate_new(context);
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        udev_device* d = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        if (d == nullptr) continue;
        benchmark::DoNotOptimize(udev_device_get_devnode(d));
        benchmark::DoNotOptimize(udev_device_get_property_value(d, "ID_PATH"));
        benchmark::DoNotOptimize(udev_device_get_sysattr_value(d, "idVendor"));
        benchmark::DoNotOptimize(udev_device_get_sysattr_value(d, "idProduct"));
        benchmark::DoNotOptimize(udev_device_get_sysattr_value(d, "serial"));
        benchmark::DoNotOptimize(udev_device_get_sysattr_value(d, "product"));
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(context);
}

void idle_cpu(benchmark::State& state)
{
    for (auto _ : state) {
        long long before = cpu_ticks(g_program->pid());
        double start = monotonic_ms_exact();
        // The program's end would cut the wait short.
        if (g_program->wait(g_idle_seconds * 1000LL)) {
            state.SkipWithError("the program ended");
            return;
        }
        double elapsed = (monotonic_ms_exact() - start) / 1e3;
        long long after = cpu_ticks(g_program->pid());
        state.SetIterationTime(elapsed);
        // The tick difference divided by ticks per second gives processor seconds. At 100 Hz, 15
        // ticks over 30 s is 0.15 s / 30 s = 0.5 %.
        g_idle_percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
        state.counters["cpu_percent"] = g_idle_percent;
    }
}

void attach(benchmark::State& state)
{
    for (auto _ : state) {
        // The counter starts at 0, so the first plug uses n=1. Numbers keep rising across
        // iterations, so no device path is reused in one run.
        int n = ++g_plugged;
        Lamp l = lamp(n);
        const std::string attached = "Lumivex attached as COM";
        // Counted before plugging, so the wait below looks for exactly one attach line beyond
        // those already logged.
        size_t seen = count_lines(qn::test::file_text(g_log_file), attached);
        // Taken before the testbed is touched, so the latency includes adding the device records.
        int64_t added = monotonic_ms();
        if (!plug(l, n)) {
            state.SkipWithError("testbed");
            return;
        }
        int64_t tick = wait_line(attached, seen + 1);
        if (tick < 0) {
            state.SkipWithError("no attach line");
            return;
        }
        // Timed after the attach, with the new device present, so the baseline reads the same set
        // of devices the program saw.
        double bare_start = monotonic_ms_exact();
        bare_enumeration();
        g_bare_ms.push_back(monotonic_ms_exact() - bare_start);
        double latency = static_cast<double>(tick - added);
        g_attach_ms.push_back(latency);
        state.SetIterationTime(latency / 1e3);

        const std::string removed = "Lumivex removed from COM";
        size_t gone = count_lines(qn::test::file_text(g_log_file), removed);
        unplug(l);
        // Waiting for the removal line lets the next iteration start with this device gone and the
        // line counts settled.
        if (wait_line(removed, gone + 1) < 0) {
            state.SkipWithError("no removal line");
            return;
        }
    }
}

double median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    // Upper median for even sizes: {5, 9, 12, 20} gives index 2, which is 12.
    return v[v.size() / 2];
}

bool option(const char* a)
{
    // 15 and 8 are the prefix lengths. A value atoi cannot parse gives 0, which the clamp raises
    // to 1.
    if (std::strncmp(a, "--idle-seconds=", 15) == 0) g_idle_seconds = std::max(1, std::atoi(a + 15));
    else if (std::strncmp(a, "--plugs=", 8) == 0) g_plugs = std::max(1, std::atoi(a + 8));
    else return false;
    return true;
}

fs::path g_scratch;

int start()
{
    g_bed = umockdev_testbed_new();
    // Without the wrapper's preload, the program would see the real devices instead of the
    // testbed. Exit code 2 marks a setup failure, as distinct from 1 for a missed goal.
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        return 2;
    }
    char pattern[] = "/tmp/qn_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    fs::path scratch = pattern;
    g_scratch = scratch;
    fs::create_directory(scratch / "run");
    // XDG_RUNTIME_DIR is required to be owner-only.
    chmod((scratch / "run").c_str(), 0700);
    fs::create_directories(scratch / "config" / "lumivex");
    std::ofstream(scratch / "config" / "lumivex" / "Lumivex.ini") << "[Setup]\nWriteLog=1\nAutoOpenCntrls=0\n";
    // The program is pointed at the config folder through XDG_CONFIG_HOME, and the log file
    // appears next to the settings written above.
    g_log_file = scratch / "config" / "lumivex" / "LumiLog.txt";
    g_program = std::make_unique<Child>(LUMIVEX_PROGRAM, std::vector<std::string>{},
                                        qn::test::EnvChanges{{"QT_QPA_PLATFORM", "offscreen"},
                                                             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                             {"XDG_RUNTIME_DIR", (scratch / "run").string()},
                                                             {"XDG_CONFIG_HOME", (scratch / "config").string()}});
    // Readiness means only that the log file exists. The attach benchmark later counts lines in
    // it.
    bool ready = qn::test::wait_for_file(
        g_log_file, [](const std::optional<std::string>& text) { return text.has_value(); }, kWaitMs, g_program.get());
    if (!ready) {
        std::cerr << "the program did not start: " << g_program->err() << std::endl;
        return 2;
    }

    // Idle is registered first, so it measures the program before any device is plugged. Manual
    // time makes the recorded duration the wall time given to SetIterationTime.
    benchmark::RegisterBenchmark("program_hotplug/idle_cpu", idle_cpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("program_hotplug/attach", attach)->Iterations(g_plugs)->UseManualTime()->Unit(benchmark::kMillisecond);
    return 0;
}

int finish(const qn::bench::reporter&, bool goal)
{
    // The program is stopped before the scratch folder, its config and runtime directory, is
    // deleted.
    g_program->terminate();
    g_program.reset();
    g_object_unref(g_bed);
    std::error_code ignored;
    fs::remove_all(g_scratch, ignored);

    bool met = true;
    // A value of -1 means the idle benchmark recorded nothing. In that case it neither prints nor
    // affects the goal.
    if (g_idle_percent >= 0) {
        std::printf("idle: %.3f %% of a core over %d s (goal < %.1f %%)\n", g_idle_percent, g_idle_seconds,
                    kIdleGoalPercent);
        met = met && g_idle_percent < kIdleGoalPercent;
    }
    if (!g_attach_ms.empty()) {
        double attach_ms = median(g_attach_ms);
        double bare_ms = median(g_bare_ms);
        std::printf("attach: median %.0f ms from \"add\" to the log line, bare enumeration %.2f ms, over it %.0f ms "
                    "(goal <= %.0f ms)\n",
                    attach_ms, bare_ms, attach_ms - bare_ms, kAttachGoalMs);
        // The goal compares the two medians. For example, a 350 ms attach against a 0.8 ms
        // enumeration is 349.2 ms over, which misses 300.
        met = met && attach_ms - bare_ms <= kAttachGoalMs;
    }
    std::cout << "goal: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    // Exits with 1 only when goals are enforced and one was missed. With --no-goal it always exits
    // with 0.
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, option, start, finish};
