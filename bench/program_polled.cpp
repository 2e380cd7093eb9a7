// The running program with one light source that umockdev emulates and the
// simulator plays, connected and polled by its controller window at the
// default interval: the processor time the program takes (goal: below 3 % of
// one core over 30 s) and its resident memory afterwards (goal: peak below
// 60 MB). Only the program is measured, not the simulator or this process.
// Prints the figures and exits with 1 when a goal is missed; --no-goal only
// prints. --seconds=N shortens the measure. --logging measures the program
// with its controller window shown wide and "USB Logging" ticked, the traffic
// log taking every frame (the same goals). Runs under umockdev-wrapper, whose
// preload the program inherits.
#include "program_stage.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "process_figures.h"

namespace {

constexpr double kCpuGoalPercent = 3.0;
constexpr double kMemoryGoalMb = 60.0;
constexpr int64_t kStartMs = 60000;

qn::test::ProgramStage* g_stage = nullptr;
int g_seconds = 30;
bool g_logging = false;
// What lumivex_logging says once the traffic log is on.
constexpr const char* kLoggingMarker = "lumivex_logging: the wide controller window logs the traffic";

double g_cpu_percent = -1;
double g_polls_per_second = -1;
double g_rss_mb = -1;
double g_hwm_mb = -1;
bool g_failed = false;

void fail(benchmark::State& state, const char* why)
{
    g_failed = true;
    state.SkipWithError(why);
}

double monotonic_s()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void polled_cpu(benchmark::State& state)
{
    qn::test::Child& program = g_stage->program();
    for (auto _ : state) {
        const long long before = cpu_ticks(program.pid());
        const int polls_before = g_stage->polls();
        const double start = monotonic_s();
        // The program's end would cut the wait short.
        if (program.wait(g_seconds * 1000LL)) {
            fail(state, "the program ended");
            return;
        }
        const double elapsed = monotonic_s() - start;
        const long long after = cpu_ticks(program.pid());
        const int polls = g_stage->polls() - polls_before;
        state.SetIterationTime(elapsed);
        // A program that stopped polling would take less, not more.
        if (polls == 0) {
            fail(state, "no status poll reached the light source");
            return;
        }
        g_cpu_percent =
            100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
        g_polls_per_second = polls / elapsed;
        state.counters["cpu_percent"] = g_cpu_percent;
        state.counters["polls_per_s"] = g_polls_per_second;
    }
}

void memory(benchmark::State& state)
{
    const pid_t pid = g_stage->program().pid();
    for (auto _ : state) {
        const long long rss = status_kb(pid, "VmRSS");
        const long long hwm = status_kb(pid, "VmHWM");
        if (rss < 0 || hwm < 0) {
            fail(state, "no memory figures");
            return;
        }
        g_rss_mb = static_cast<double>(rss) / 1024.0;
        g_hwm_mb = static_cast<double>(hwm) / 1024.0;
        state.counters["rss_mb"] = g_rss_mb;
        state.counters["hwm_mb"] = g_hwm_mb;
    }
}

bool option(const char* a)
{
    if (std::strcmp(a, "--logging") == 0) {
        g_logging = true;
        return true;
    }
    if (std::strncmp(a, "--seconds=", 10) != 0) return false;
    g_seconds = std::max(1, std::atoi(a + 10));
    return true;
}

// Until the program has said `marker` on standard error, or ended, or
// `deadline` passed.
bool wait_said(qn::test::Child& program, const char* marker, int64_t deadline)
{
    for (;;) {
        if (program.err().find(marker) != std::string::npos) return true;
        const int64_t left = deadline - qn::test::now_ms();
        if (!program.running() || left <= 0) return false;
        pollfd p{program.err_fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

std::unique_ptr<qn::test::ProgramStage> g_owned_stage;

int start()
{
    g_owned_stage = std::make_unique<qn::test::ProgramStage>();
    qn::test::ProgramStage& stage = *g_owned_stage;
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    std::string error;
    const char* program = g_logging ? LUMIVEX_LOGGING_PROGRAM : LUMIVEX_PROGRAM;
    if (!stage.start(program, "", "", lumisim::CommandLine{}, {{"QT_QPA_PLATFORM", "offscreen"}}, error)) {
        std::cerr << error << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    // Connected, its controller window polling.
    if (stage.wait_polls(3, qn::test::now_ms() + kStartMs) != qn::test::ProgramStage::Wait::done) {
        std::cerr << "the program did not poll the light source: " << stage.program().err() << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    if (g_logging && !wait_said(stage.program(), kLoggingMarker, qn::test::now_ms() + kStartMs)) {
        std::cerr << "the traffic log was not turned on: " << stage.program().err() << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    g_stage = &stage;

    benchmark::RegisterBenchmark("program_polled/cpu", polled_cpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("program_polled/memory", memory)->Iterations(1);
    return 0;
}

int finish(const qn::bench::reporter&, bool goal)
{
    const bool ended = g_stage->program().terminate().has_value();
    g_stage = nullptr;
    g_owned_stage.reset();

    bool met = ended && !g_failed;
    if (!ended) std::cerr << "the program did not end on SIGTERM" << std::endl;
    if (g_cpu_percent >= 0) {
        std::printf("polled%s: %.3f %% of a core over %d s, %.1f status polls a second (goal < %.1f %%)\n",
                    g_logging ? ", traffic log on" : "", g_cpu_percent, g_seconds, g_polls_per_second,
                    kCpuGoalPercent);
        met = met && g_cpu_percent < kCpuGoalPercent;
    }
    if (g_hwm_mb >= 0) {
        std::printf("memory: resident %.1f MB, at its peak %.1f MB (goal < %.0f MB)\n", g_rss_mb, g_hwm_mb,
                    kMemoryGoalMb);
        met = met && g_hwm_mb < kMemoryGoalMb;
    }
    std::cout << "goal: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, option, start, finish};
