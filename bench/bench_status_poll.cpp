// The controller window's status poll and a light source's way from its
// "add" event to the connected controller, in the running main window (the
// offscreen platform), against the simulator paced at 115200 baud, with
// channels 1 and 3 fitted and no traffic log. Runs under umockdev-wrapper.
//
// status_poll: one HWReportsTimer against the wire time of its 37 bytes
// (2 out, 35 back). Goal: median / wire at most 1.3 (below 1.0 the pacing is
// broken); then polling every 25 ms holds the GUI thread under 17 %.
// plug_to_connected: from the "add" uevent to the "Connected Lumivex ["
// sentence. Goal: median at most 0.3 s. Exits with 1 when a goal is missed;
// --no-goal only prints.
#include "umockdev_bed.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "fLumivex.h"
#include "gui_mailbox.h"
#include "lumisim_host.h"
#include "lumivex.h"
#include "qt_tsan.h"
#include "trayiconform.h"

// ThreadSanitizer's runtime looks this hook up by name when it starts, so it needs default
// visibility; it returns the Qt suppression text from qt_tsan.h.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return qn::test::kQtTsanSuppressions;
}

namespace {

using namespace lumivex;
using clock_type = std::chrono::steady_clock;

// Upper bound for median poll time over wire time; finish also requires the ratio to be at least
// 1.0.
constexpr double kPollGoal = 1.3;
constexpr double kPlugGoalMs = 300.0;
// One poll's wire time at 10 bits a byte on the line: 37 × 10 = 370 bits, and 370 / 115200 s is
// about 3.21 ms.
constexpr double kPollWireMs = 37 * 10.0 / 115200.0 * 1000.0;

// Set by start before any case runs. It points into g_world, which owns the testbed and the form;
// both cases reach them through these pointers.
qn::test::Testbed* g_bed = nullptr;
TMainForm* g_form = nullptr;
// The two cases leave their medians here for finish. A value of 0 means the case recorded nothing,
// and finish then skips its goal.
double g_poll_ms = 0.0;
double g_plug_ms = 0.0;
// Set by any case that stops on an error. finish then returns 1 even under --no-goal.
bool g_failed = false;

// Marks entries 1 and 3 of channels as not fitted and keeps every other field of the default
// state.
lumisim::State TwoChannels()
{
    lumisim::State s;
    s.channels[1].fitted = false;
    s.channels[3].fitted = false;
    return s;
}

// Takes its copy by value, so sorting leaves the caller's samples alone. It returns 0 for no
// samples and the upper middle for an even count; for example, 4 samples give the third smallest.
double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The memo keeps every earlier line, so callers compare this count before and after an event to
// detect one new sentence.
int count_lines(const char* prefix)
{
    int n = 0;
    const QStringList lines = g_form->Memo1->toPlainText().split('\n');
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String(prefix))) ++n;
    return n;
}

// Runs the event loop until `done` or 10 s.
template <class F>
bool run_until(F done)
{
    // The deadline is fixed before the first check, so the 10 s covers the whole wait, not each
    // pass.
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        // Handles pending events for up to 5 ms, then checks done again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void status_poll(benchmark::State& state)
{
    lumisim::Options paced;
    paced.pace = true;
    lumisim::SimulatedPort port(TwoChannels(), paced);
    port.hold_line();
    tCPDataRec record;
    // The record names the simulated port, so AddLumivex opens the simulator.
    record.PortNumber = static_cast<int16_t>(port.com());
    record.PortSerialText = "4242";
    g_form->Controllers->AddLumivex(&record);
    TLumivexUser* user = UserOf(g_form->Slot(port.com()));
    // This check runs as soon as AddLumivex returns, with no event loop in between, so the case
    // counts on the connection being made inside that call.
    if (user == nullptr || user->CtrlForm == nullptr) {
        state.SkipWithError("not connected");
        g_failed = true;
        return;
    }
    TfLumivexCtrl* w = user->CtrlForm;
    // Polled here, not by its timer.
    w->cbReports->setChecked(false);
    std::vector<double> times;
    for (auto _ : state) {
        // A snapshot taken so the check below can demand exactly one new poll per round.
        uint64_t polls = w->Polls;
        // Only the HWReportsTimer call is inside the timed span.
        auto t0 = clock_type::now();
        w->HWReportsTimer();
        times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        // A round counts only when Polls grew by one and BusyCommFailed is clear in the user's
        // Busy flags. Otherwise the case stops and marks the run failed.
        if (w->Polls != polls + 1 || (user->Busy & BusyCommFailed) != 0) {
            state.SkipWithError("poll failed");
            g_failed = true;
            break;
        }
    }
    // finish divides this median by kPollWireMs.
    g_poll_ms = median(times);
    state.counters["wire_ms"] = kPollWireMs;
    state.counters["median_ms"] = g_poll_ms;
    // Removes the controller before port goes out of scope at the end of the function.
    g_form->Controllers->RemoveLumivex(port.com());
}

void plug_to_connected(benchmark::State& state)
{
    // Static, so every plug gets a new number even if the function is entered again.
    static int plugs = 0;
    std::vector<double> times;
    for (auto _ : state) {
        ++plugs;
        // For the third plug this gives "3", "ttyACM3" and "77".
        const qn::test::Usb lamp{std::to_string(plugs), "ttyACM" + std::to_string(plugs), std::string("77")};
        // Both counts are taken before the plug, because the waits below look for one line more
        // than these.
        const int connected = count_lines("Connected Lumivex [");
        const int removed = count_lines("Lumivex removed from ");
        // The timed span starts before the plug and the simulator start, so both count toward the
        // 0.3 s goal.
        auto t0 = clock_type::now();
        g_bed->plug(lamp);
        lumisim::Options paced;
        paced.pace = true;
        auto sim = std::make_unique<lumisim::Simulator>(g_bed->device_side(lamp), true, TwoChannels(), paced);
        sim->start();
        if (!run_until([&] { return count_lines("Connected Lumivex [") > connected; })) {
            state.SkipWithError("no connection within 10 s");
            g_failed = true;
            break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        // The teardown and the wait for removal run outside the timing.
        state.PauseTiming();
        // The simulator is taken down before its device is unplugged.
        sim.reset();
        g_bed->unplug(lamp);
        // Waiting for the removal sentence means the next plug starts with no controller left
        // connected.
        if (!run_until([&] { return count_lines("Lumivex removed from ") > removed; })) {
            state.SkipWithError("no removal within 10 s");
            g_failed = true;
            break;
        }
        state.ResumeTiming();
    }
    g_plug_ms = median(times);
    state.counters["median_ms"] = g_plug_ms;
}

// What start() makes for the runs, taken down in the reverse order.
struct world {
    // A testbed before the first question to umockdev.
    qn::test::Testbed bed;
    std::string scratch;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<TMainForm> form;
    // Widgets must go before their QApplication, so the form is reset first; the scratch directory
    // goes last.
    ~world()
    {
        form.reset();
        app.reset();
        if (!scratch.empty()) std::filesystem::remove_all(scratch);
    }
};
// Reset by finish, or by start on failure, which runs the world destructor.
std::unique_ptr<world> g_world;

int start()
{
    // The world, and with it the testbed, exists before umockdev is asked whether it is mocking.
    g_world = std::make_unique<world>();
    g_bed = &g_world->bed;
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        g_world.reset();
        return 2;
    }
    // mkdtemp overwrites the XXXXXX in place, so this array then holds the created directory's
    // name.
    char scratch[] = "/tmp/qn_bench_XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        g_world.reset();
        return 2;
    }
    g_world->scratch = scratch;
    // These variables are set before QApplication is made, since it reads them then. Settings go
    // to the scratch directory, which the world removes later.
    setenv("XDG_CONFIG_HOME", scratch, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    UseUnixEventDispatcher();
    // Static, because QApplication keeps references to argc and argv for as long as it lives.
    static int qt_argc = 1;
    static char name[] = "bench_status_poll";
    static char* qt_argv[] = {name, nullptr};
    g_world->app = std::make_unique<QApplication>(qt_argc, qt_argv);
    // Keeps the event loop usable when windows close, since the cases drive it themselves through
    // processEvents.
    QApplication::setQuitOnLastWindowClosed(false);
    GuiMailboxStart();
    g_world->form = std::make_unique<TMainForm>();
    g_form = g_world->form.get();
    // On failure the whole world is torn down here, and the program gets 1.
    if (!g_form->FormCreate()) {
        g_world.reset();
        return 1;
    }

    // Real time, because a poll spends most of its time waiting for paced bytes, which CPU time
    // would not show.
    benchmark::RegisterBenchmark("status_poll/paced_115200", status_poll)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("plug_to_connected/paced_115200", plug_to_connected)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    return 0;
}

int finish(const qn::bench::reporter&, bool goal)
{
    // Tears down the form, the application and the scratch directory before any judging.
    g_world.reset();
    if (g_failed) return 1;
    bool met = true;
    if (g_poll_ms > 0.0) {
        // For example, a 3.8 ms median over 3.21 ms gives 1.18, which is met; 2.9 ms gives 0.90,
        // which is missed because it is under 1.0.
        double ratio = g_poll_ms / kPollWireMs;
        bool ok = ratio >= 1.0 && ratio <= kPollGoal;
        std::printf("status poll: wire %.2f ms, median %.2f ms, median/wire %.3f; goal 1.0 to %.1f: %s\n", kPollWireMs,
                    g_poll_ms, ratio, kPollGoal, ok ? "met" : "missed");
        met = met && ok;
    }
    if (g_plug_ms > 0.0) {
        bool ok = g_plug_ms <= kPlugGoalMs;
        std::printf("plug to connected: median %.1f ms; goal at most %.0f ms: %s\n", g_plug_ms, kPlugGoalMs,
                    ok ? "met" : "missed");
        met = met && ok;
    }
    if (!goal) std::printf("goals not enforced\n");
    std::fflush(stdout);
    // Returns 1 only when goals are enforced and one was missed; --no-goal always yields 0 here.
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, nullptr, start, finish};
