// f_qn_table_sort of 100,000 unsigned rows in four arrangements. Goal: none
// takes more than 3 times the shuffled rows. Prints each arrangement's ratio
// to the shuffled one and exits with 1 when the goal is missed; --no-goal
// only prints.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qn_internal.h"

#include "bench_main.h"

namespace {

using namespace qn;

constexpr int64_t kRows = 100000;
// Limit on each arrangement's time divided by the shuffled time.
constexpr double kGoal = 3.0;

// A populated caller-owned engine, as a program would have.
class bench_engine {
public:
    // The record is zeroed, then given its version and name, before POPULATE fills its slots
    // through module_control.
    bench_engine() : record_(std::make_unique<_s_qn_ctrl_set_1_1>())
    {
        std::memset(static_cast<void*>(record_.get()), 0, sizeof(_s_qn_ctrl_set_1_1));
        record_->version = QN_CTRL_SET_VERSION;
        record_->name = "bench";
        module_control(record_.get(), nullptr, QN_MOD_CMD_POPULATE, nullptr, 0, 0);
    }
    // Releases the engine through its own mem.term slot; record_ itself goes afterwards with the
    // unique_ptr.
    ~bench_engine() { record_->mem.term(record_.get()); }
    p_qn get() const { return record_.get(); }

private:
    std::unique_ptr<_s_qn_ctrl_set_1_1> record_;
};

// The keys are multiples of 3 from 0, so "ordered" is simply the untouched ascending list. Any
// name that is not shuffled, reversed or equal also stays ascending.
std::vector<uint64_t> arrangement(const std::string& name)
{
    std::vector<uint64_t> keys(kRows);
    for (int64_t i = 0; i < kRows; ++i) keys[i] = static_cast<uint64_t>(i) * 3;
    // A fixed seed of 42 gives the same shuffled order in every run.
    if (name == "shuffled") std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
    if (name == "reversed") std::reverse(keys.begin(), keys.end());
    // All keys become 7, so every row compares equal.
    if (name == "equal") std::fill(keys.begin(), keys.end(), 7);
    return keys;
}

void table_sort(benchmark::State& state, const std::string& name)
{
    bench_engine engine;
    p_qn e = engine.get();
    auto& tab = e->list.table;
    const std::vector<uint64_t> keys = arrangement(name);

    // Builds a one-column unsigned table with one entry per key, reusing a single one-element row
    // array for every append.
    void* table = tab.create(e, "bench");
    tab.column_add(e, table, qn_datum_with_type(0, QN_TYPE_UINT), "key");
    void* row = e->datum.array_create(e, 1);
    for (uint64_t k : keys) {
        e->datum.array_clear(e, row);
        _s_qn_typed_datum d{qn_datum_with_type(QN_DATUM_SET, QN_TYPE_UINT), {}};
        d.value.uint = k;
        e->datum.array_append(e, row, &d);
        tab.entry_add(e, table, row, 1);
    }
    e->datum.array_destroy(e, row);

    // A sorted table ignores a second sort of its column: each round starts
    // from the arrangement again, unsorted.
    auto* t = static_cast<s_qn_table*>(table);
    for (auto _ : state) {
        state.PauseTiming();
        // Writes the arrangement straight back into the column's values, one uint64_t per row,
        // outside the timing.
        std::memcpy(static_cast<void*>(t->columns[0].values), keys.data(), keys.size() * sizeof(uint64_t));
        t->sorted_column = QN_INVALID_AS_INDEX;
        state.ResumeTiming();
        benchmark::DoNotOptimize(tab.sort(e, table, 0));
    }
    // Checks only the order left by the last round.
    if (!std::is_sorted(t->columns[0].values, t->columns[0].values + kRows,
                        [](t_qn_datum a, t_qn_datum b) { return a.uint < b.uint; }))
        state.SkipWithError("rows not in order");
    tab.destroy(e, table);
}

// Shuffled comes first, and finish uses it as the baseline.
const std::string kNames[] = {"shuffled", "ordered", "reversed", "equal"};

int start()
{
    for (const std::string& name : kNames)
        benchmark::RegisterBenchmark(("table_sort/" + name).c_str(), table_sort, name)->Unit(benchmark::kMillisecond);
    return 0;
}

int finish(const qn::bench::reporter& reporter, bool goal)
{
    // Judges only when every arrangement has a time. Otherwise it prints that the goal was not
    // judged and returns 0, even when goals are enforced.
    const double* shuffled = reporter.time_of("table_sort/shuffled");
    for (const std::string& name : kNames) {
        if (shuffled == nullptr || reporter.time_of("table_sort/" + name) == nullptr) {
            std::cout << "goal not judged: not every arrangement ran" << std::endl;
            return 0;
        }
    }
    bool met = true;
    for (const std::string& name : kNames) {
        // For example, reversed at 12 ms against shuffled at 6 ms gives 2.00, which is met; 20 ms
        // would give 3.33, which is missed.
        double ratio = *reporter.time_of("table_sort/" + name) / *shuffled;
        char line[64];
        std::snprintf(line, sizeof line, "%-9s %.2f x shuffled", name.c_str(), ratio);
        std::cout << line << '\n';
        if (ratio > kGoal) met = false;
    }
    std::cout << "goal: none over " << kGoal << " x shuffled: " << (met ? "met" : "missed")
              << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, nullptr, start, finish};
