// What the benchmark programs here share: one main() and one reporter.
// Besides Google Benchmark's own options main() takes --no-goal, which
// prints the figures without judging them (ctest runs the programs so), and
// the program's own; it then calls the program's steps in this order:
// start(), the runs, finish(). A run that reports an error makes the exit
// code 1, whatever the goal.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qn::bench {

// Keeps each case's times and counters while the console shows the runs.
// A case is named as registered, with its arguments: "name" or "name/arg".
class reporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that logs stay plain text.
    reporter();
    void ReportRuns(const std::vector<Run>& runs) override;

    // The case's fastest repetition's real time where its repetitions gave
    // a "min", else its last run's; null when it did not run.
    const double* time_of(const std::string& name) const;
    // A counter's value in each run of the case that had it, in order.
    std::vector<double> counter_of(const std::string& name, const std::string& counter) const;
    bool failed() const { return failed_; }

private:
    std::map<std::string, double> fastest_, last_;
    std::map<std::string, std::vector<benchmark::UserCounters>> counters_;
    bool failed_ = false;
};

// Cases that each have a twin, the same work done without the engine
// ("name/engine" and "name/<twin>"), printed and judged as the ratio of
// their times. Each runs a few times and is judged on its fastest: other
// work on the machine only ever adds time, and would otherwise decide a
// ratio.
class twin_cases {
public:
    explicit twin_cases(std::string twin) : twin_(std::move(twin)) {}

    // goal: the most the ratio may be; 0 prints it only.
    template <class Ours, class Twin, class... Args>
    void add(const std::string& name, double goal, bool real_time, Ours ours, Twin twin, Args... args)
    {
        for (auto* b : {benchmark::RegisterBenchmark((name + "/engine").c_str(), ours, args...),
                        benchmark::RegisterBenchmark((name + "/" + twin_).c_str(), twin, args...)}) {
            b->Repetitions(kRepetitions)->ComputeStatistics("min", fastest)->DisplayAggregatesOnly(true);
            if (real_time) b->UseRealTime();
        }
        cases_.push_back({name, goal});
    }
    // Prints each pair that ran; the exit code (1 for a goal missed, when
    // `goal`).
    int judge(const reporter& runs, bool goal) const;

private:
    static constexpr int kRepetitions = 5;
    static double fastest(const std::vector<double>& times);
    struct pair {
        std::string name;
        double goal;
    };
    std::string twin_;
    std::vector<pair> cases_;
};

// A program's part of main().
struct program {
    // Google Benchmark options that hold unless the command line gives the
    // same option ("--benchmark_min_time=0.2").
    std::vector<const char*> defaults;
    // Takes one of the program's own options; false for any other.
    bool (*option)(const char* arg) = nullptr;
    // Registers the benchmarks and makes what they run against. Not 0: the
    // exit code, with nothing left behind.
    int (*start)() = nullptr;
    // After the runs: takes down what start() made, prints the figures and
    // judges them when `goal`; the exit code.
    int (*finish)(const reporter& runs, bool goal) = nullptr;
};

// Each program defines its own.
extern const program this_program;

}  // namespace qn::bench
