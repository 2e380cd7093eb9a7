/*
 * Provides the one main() every benchmark program shares, plus the reporter that keeps each run's
 * figures. main() removes --no-goal and the program's own options, then adds the program's default
 * options unless the command line already names the same option. It then calls start(), runs the
 * benchmarks through the reporter, and calls finish(). The reporter stores each case's "min"
 * aggregate time, its last iteration time and every iteration's counters before the console prints
 * them. time_of, counter_of and twin_cases::judge read those figures back.
 */
#include "bench_main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace qn::bench {

reporter::reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void reporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& r : runs) {
        // An errored run sets the failure flag and stores nothing, so time_of returns null for it
        // unless another run of that name succeeded.
        if (r.error_occurred) {
            failed_ = true;
            continue;
        }
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        // The "min" aggregate is the one twin_cases asks for, and time_of prefers it over the last
        // iteration's time.
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
            fastest_[name] = r.GetAdjustedRealTime();
        } else if (r.run_type == Run::RT_Iteration) {
            // Times are overwritten so only the last one stays, while counters are appended so
            // counter_of keeps every run in order.
            last_[name] = r.GetAdjustedRealTime();
            counters_[name].push_back(r.counters);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

const double* reporter::time_of(const std::string& name) const
{
    auto f = fastest_.find(name);
    if (f != fastest_.end()) return &f->second;
    auto l = last_.find(name);
    return l != last_.end() ? &l->second : nullptr;
}

std::vector<double> reporter::counter_of(const std::string& name, const std::string& counter) const
{
    std::vector<double> values;
    auto runs = counters_.find(name);
    if (runs == counters_.end()) return values;
    for (const benchmark::UserCounters& counters : runs->second) {
        auto c = counters.find(counter);
        if (c != counters.end()) values.push_back(c->second.value);
    }
    return values;
}

double twin_cases::fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

int twin_cases::judge(const reporter& runs, bool goal) const
{
    bool met = true;
    size_t judged = 0;
    for (const pair& p : cases_) {
        const double* ours = runs.time_of(p.name + "/engine");
        const double* theirs = runs.time_of(p.name + "/" + twin_);
        if (ours == nullptr || theirs == nullptr) continue;
        const double ratio = *ours / *theirs;
        ++judged;
        // A goal of 0 passes every pair and only prints the ratio. Engine 3.0 and bare 1.2 give
        // 2.50, missed against a goal of 2.0.
        const bool ok = p.goal == 0.0 || ratio <= p.goal;
        char line[160];
        if (p.goal == 0.0) std::snprintf(line, sizeof line, "%-34s %6.2f x %s", p.name.c_str(), ratio, twin_.c_str());
        else std::snprintf(line, sizeof line, "%-34s %6.2f x %s (goal %.0f x)%s", p.name.c_str(), ratio, twin_.c_str(),
                           p.goal, ok ? "" : " MISSED");
        std::cout << line << '\n';
        if (!ok) met = false;
    }
    // Exits 0 when no pair ran, even when the goal is enforced.
    if (judged == 0) {
        std::cout << "goals not judged: no case ran with its twin" << std::endl;
        return 0;
    }
    std::cout << "goals: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace qn::bench

int main(int argc, char** argv)
{
    const qn::bench::program& p = qn::bench::this_program;
    bool goal = true;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-goal") == 0) goal = false;
        else if (p.option == nullptr || !p.option(argv[i])) args.push_back(argv[i]);
    }
    std::vector<std::string> defaults;
    for (const char* option : p.defaults) {
        // The prefix runs through the '='. For "--benchmark_min_time=0.2" that is 21 characters,
        // so any given "--benchmark_min_time=" value suppresses the default.
        const size_t key = std::strcspn(option, "=") + 1;
        bool given = false;
        for (const char* arg : args) given = given || std::strncmp(arg, option, key) == 0;
        if (!given) defaults.emplace_back(option);
    }
    // The default strings are pushed only after `defaults` is complete, so their data() pointers
    // cannot move when the vector reallocates.
    for (std::string& option : defaults) args.push_back(option.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    if (const int code = p.start()) return code;
    qn::bench::reporter runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    benchmark::Shutdown();
    const int code = p.finish(runs, goal);
    // A run that reported an error exits 1, whatever finish() returned.
    return runs.failed() ? 1 : code;
}
