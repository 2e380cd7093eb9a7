// The running program with one light source that umockdev emulates and the
// simulator plays, connected and polled, which from its fourth status poll
// on sends bytes without end and answers nothing: how long until the program
// logs the communications failure (goal: within 5 s), and the processor time
// the program takes afterwards, while the bytes still come (goal: below 3 %
// of one core). Only the program is measured. Prints the figures and exits
// with 1 when a goal is missed; --no-goal only prints. --seconds=N sets the
// measure after the failure (10), --paced sends the bytes at 115200 baud
// instead of as fast as the line takes them, --program=PATH runs another
// copy of the program (one built from an earlier commit, say). Runs under
// umockdev-wrapper, whose preload the program inherits.
#include "program_stage.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_main.h"
#include "process_figures.h"
#include "qn_test_paths.h"

namespace {

constexpr double kCpuGoalPercent = 3.0;
constexpr double kFailureGoalS = 5.0;
constexpr int64_t kStartMs = 60000;
// How long the failure is waited for before the processor time is measured
// anyway (a program that never fails the line babbles on meanwhile).
constexpr int64_t kFailureWaitMs = 20000;
constexpr int kBabbleFromPoll = 4;  // the connect's status read is the first

qn::test::ProgramStage* g_stage = nullptr;
int g_seconds = 10;
bool g_paced = false;
std::string g_program = LUMIVEX_PROGRAM;

double g_failure_s = -1;  // -1: not logged
double g_cpu_percent = -1;
bool g_failed = false;

double monotonic_s()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool logged_failure(const std::optional<std::string>& text)
{
    return text && text->find(" - Communications failure on COM") != std::string::npos;
}

// From the fourth status poll, which the bytes answer, to the log line.
void until_failed(benchmark::State& state)
{
    for (auto _ : state) {
        const double start = monotonic_s();
        const bool logged = qn::test::wait_for_file(g_stage->config() / "LumiLog.txt", logged_failure,
                                                    kFailureWaitMs, &g_stage->program());
        const double elapsed = monotonic_s() - start;
        state.SetIterationTime(elapsed);
        if (logged) g_failure_s = elapsed;
        state.counters["logged"] = logged ? 1 : 0;
    }
}

void cpu_after(benchmark::State& state)
{
    qn::test::Child& program = g_stage->program();
    for (auto _ : state) {
        const long long before = cpu_ticks(program.pid());
        const double start = monotonic_s();
        if (program.wait(g_seconds * 1000LL)) {
            g_failed = true;
            state.SkipWithError("the program ended");
            return;
        }
        const double elapsed = monotonic_s() - start;
        const long long after = cpu_ticks(program.pid());
        state.SetIterationTime(elapsed);
        g_cpu_percent =
            100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
        state.counters["cpu_percent"] = g_cpu_percent;
    }
}

bool option(const char* a)
{
    if (std::strncmp(a, "--seconds=", 10) == 0) {
        g_seconds = std::max(1, std::atoi(a + 10));
        return true;
    }
    if (std::strcmp(a, "--paced") == 0) {
        g_paced = true;
        return true;
    }
    if (std::strncmp(a, "--program=", 10) == 0) {
        g_program = a + 10;
        return true;
    }
    return false;
}

std::unique_ptr<qn::test::TempDir> g_seed;
std::unique_ptr<qn::test::ProgramStage> g_owned_stage;

int start()
{
    g_seed = std::make_unique<qn::test::TempDir>();
    const std::string ini = (g_seed->path() / "Lumivex.ini").string();
    std::ofstream(ini) << "[Setup]\nWriteLog=1\n";
    g_owned_stage = std::make_unique<qn::test::ProgramStage>();
    qn::test::ProgramStage& stage = *g_owned_stage;
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    lumisim::CommandLine device;
    device.options.pace = g_paced;
    device.faults = {{lumisim::FaultKind::endless_bytes, 0x0148, static_cast<uint64_t>(kBabbleFromPoll)}};
    std::string error;
    if (!stage.start(g_program, ini, "", device, {{"QT_QPA_PLATFORM", "offscreen"}}, error)) {
        std::cerr << error << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    // The poll that the bytes answer has gone out.
    if (stage.wait_polls(kBabbleFromPoll, qn::test::now_ms() + kStartMs) != qn::test::ProgramStage::Wait::done) {
        std::cerr << "the program did not poll the light source: " << stage.program().err() << std::endl;
        g_owned_stage.reset();
        return 2;
    }
    g_stage = &stage;

    benchmark::RegisterBenchmark("program_babbling/until_failed", until_failed)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("program_babbling/cpu_after", cpu_after)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    return 0;
}

int finish(const qn::bench::reporter&, bool goal)
{
    const bool ended = g_stage->program().terminate().has_value();
    g_stage = nullptr;
    g_owned_stage.reset();
    g_seed.reset();

    bool met = ended && !g_failed;
    if (!ended) std::cerr << "the program did not end on SIGTERM" << std::endl;
    if (g_failure_s >= 0) {
        std::printf("babbling%s: the communications failure logged %.2f s after the bytes began (goal < %.0f s)\n",
                    g_paced ? " at 115200 baud" : "", g_failure_s, kFailureGoalS);
        met = met && g_failure_s < kFailureGoalS;
    } else {
        std::printf("babbling%s: no communications failure logged within %.0f s\n", g_paced ? " at 115200 baud" : "",
                    kFailureWaitMs / 1000.0);
        met = false;
    }
    if (g_cpu_percent >= 0) {
        std::printf("then: %.3f %% of a core over %d s (goal < %.1f %%)\n", g_cpu_percent, g_seconds,
                    kCpuGoalPercent);
        met = met && g_cpu_percent < kCpuGoalPercent;
    }
    std::cout << "goal: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, option, start, finish};
