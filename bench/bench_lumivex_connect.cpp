// A full LumivexConnect from a closed record against the simulator paced at
// 115200 baud, four channels and outputs fitted, no traffic log; only the
// connect is timed. The wire time is the bytes both ways in the simulator's
// log times 10 / 115200 s. Goal: the median connect / wire at most 1.3 (the
// median of 25 connects after one untimed warm-up connect, so that neither
// other work on the machine nor a first connect's cold start decides it);
// below 1.0 the pacing is broken. Exits with 1 when either is missed; --no-goal only
// prints.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"

#include "bench_main.h"

namespace {

using namespace lumivex;

constexpr double kGoal = 1.3;
constexpr int kSamples = 25;

double g_wire_ms = 0.0;
double g_measured_ms = 0.0;
bool g_failed = false;

void connect(benchmark::State& state)
{
    qn::p_qn e = nullptr;
    if (lib_init(&e) != qn::QN_OK) {
        state.SkipWithError("no engine");
        return;
    }
    lumivex::BindProtocol(e);
    lumisim::Options paced;
    paced.pace = true;
    lumisim::SimulatedPort port(lumisim::State{}, paced);
    port.hold_line();

    TLumivex L;
    // The first connect pays for what later ones find ready (pages, the
    // simulator's threads, lazily made tables).
    if (LumivexConnect(e, nullptr, port.com(), &L) != qn::QN_OK) {
        state.SkipWithError("warm-up connect failed");
        g_failed = true;
    }
    int64_t wire_bytes = 0;
    std::vector<double> times_ms;
    for (auto _ : state) {
        if (g_failed) break;
        state.PauseTiming();
        if (L.CommHandle) e->sys.comm_close(e, &L.CommHandle);
        ClearLumivex(&L);
        port.sim().clear_log();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        int64_t result = LumivexConnect(e, nullptr, port.com(), &L);
        times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (result != qn::QN_OK) {
            state.SkipWithError("connect failed");
            g_failed = true;
            break;
        }
        state.PauseTiming();
        wire_bytes = 0;
        for (const lumisim::LogEntry& entry : port.sim().log())
            if (entry.kind == lumisim::LogEntry::Kind::frame || entry.kind == lumisim::LogEntry::Kind::reply)
                wire_bytes += static_cast<int64_t>(entry.bytes.size());
        state.ResumeTiming();
    }
    if (L.CommHandle) e->sys.comm_close(e, &L.CommHandle);
    while (e->error_pop(e, nullptr, nullptr, nullptr) == qn::QN_OK) {
    }
    g_wire_ms = wire_bytes * 10.0 / 115200.0 * 1000.0;
    std::sort(times_ms.begin(), times_ms.end());
    g_measured_ms = times_ms.empty() ? 0.0 : times_ms[times_ms.size() / 2];
    state.counters["wire_bytes"] = static_cast<double>(wire_bytes);
    state.counters["wire_ms"] = g_wire_ms;
    state.counters["median_ms"] = g_measured_ms;
}

int start()
{
    benchmark::RegisterBenchmark("lumivex_connect/paced_115200", connect)
        ->Iterations(kSamples)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return 0;
}

int finish(const qn::bench::reporter&, bool goal)
{
    if (g_failed) return 1;
    if (g_wire_ms <= 0.0 || g_measured_ms <= 0.0) {
        std::cout << "goal not judged: the connect did not run" << std::endl;
        return 0;
    }
    double ratio = g_measured_ms / g_wire_ms;
    char line[128];
    std::snprintf(line, sizeof line, "wire %.2f ms, median connect %.2f ms, median/wire %.3f", g_wire_ms,
                  g_measured_ms, ratio);
    std::cout << line << '\n';
    bool met = ratio >= 1.0 && ratio <= kGoal;
    std::cout << "goal: median/wire from 1.0 to " << kGoal << ": " << (met ? "met" : "missed")
              << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, nullptr, start, finish};
