// The ini-file reader and writer with files at the size bound, in shapes a
// hand-edited or hostile file may take: blank lines, comments, keys (each
// new, or one repeated), sections, one long line. For each: the time to read
// it and the heap its object holds, as a multiple of the file's size; and
// the time of a save that changes one value. Goals: blank and comment lines
// held in at most 3 x their size; no shape over 64 x (64 MB at 1 MB); every
// read and every save within 250 ms. Exits with 1 when a goal is missed;
// --no-goal only prints.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ini_file.h"

#include "bench_main.h"

namespace {

using qn::platform::IniFile;
namespace fs = std::filesystem;

constexpr double kBlankGoal = 3.0;
constexpr double kAnyGoal = 64.0;
constexpr double kTimeGoalMs = 250.0;

struct shape {
    const char* name;
    // Lines repeated up to the bound; "#" takes the line's number.
    std::string line;
    bool cheap;  // held in kBlankGoal
};

const shape kShapes[] = {
    {"blank_lines", "", true},
    {"comments", "; a comment", true},
    {"new_keys", "Key#=1", false},
    {"one_key_repeated", "Key=1", false},
    {"new_sections", "[S#]", false},
    {"one_long_line", "long", false},
};

fs::path g_folder;

// "[LogWindow]" and "Visible=1", then the shape's lines to exactly the bound.
std::string file_of(const shape& s)
{
    std::string text = "[LogWindow]\nVisible=1\n";
    if (std::string(s.name) == "one_long_line") {
        text += "Long=" + std::string(IniFile::kMaxBytes - text.size() - 6, 'x') + "\n";
        return text;
    }
    for (size_t n = 0; text.size() < IniFile::kMaxBytes; ++n) {
        std::string line = s.line;
        if (size_t at = line.find('#'); at != std::string::npos) line.replace(at, 1, std::to_string(n));
        text += line + "\n";
    }
    text.resize(IniFile::kMaxBytes);
    text.back() = '\n';
    return text;
}

size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void read_file(benchmark::State& state, const shape& s)
{
    const fs::path path = g_folder / (std::string(s.name) + ".ini");
    std::ofstream(path) << file_of(s);
    double factor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const size_t before = heap_in_use();
        state.ResumeTiming();
        auto ini = std::make_unique<IniFile>(path.string());
        state.PauseTiming();
        factor = static_cast<double>(heap_in_use() - before) / static_cast<double>(IniFile::kMaxBytes);
        if (!ini->readable() || !ini->ReadBool("LogWindow", "Visible", false)) state.SkipWithError("not read");
        ini.reset();
        state.ResumeTiming();
    }
    state.counters["heap_x"] = factor;
}

// A save that changes one value and keeps the size.
void save_file(benchmark::State& state, const shape& s)
{
    const fs::path path = g_folder / (std::string(s.name) + "_save.ini");
    std::ofstream(path) << file_of(s);
    IniFile ini(path.string());
    bool on = true;
    for (auto _ : state) {
        on = !on;
        if (!ini.WriteBool("LogWindow", "Visible", on)) state.SkipWithError(ini.last_error().c_str());
    }
}

int start()
{
    char folder[] = "/tmp/qn_bench_ini_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    g_folder = folder;
    for (const shape& s : kShapes) {
        benchmark::RegisterBenchmark((std::string("read/") + s.name).c_str(), read_file, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("save/") + s.name).c_str(), save_file, s)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}

int finish(const qn::bench::reporter& runs, bool goal)
{
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
    bool met = true, judged = false;
    for (const shape& s : kShapes) {
        const std::string read = std::string("read/") + s.name, save = std::string("save/") + s.name;
        const double* read_ms = runs.time_of(read);
        const double* save_ms = runs.time_of(save);
        const std::vector<double> heap = runs.counter_of(read, "heap_x");
        if (read_ms == nullptr || save_ms == nullptr || heap.empty()) continue;
        judged = true;
        const double held = heap.back();
        const double limit = s.cheap ? kBlankGoal : kAnyGoal;
        const bool ok = held <= limit && *read_ms <= kTimeGoalMs && *save_ms <= kTimeGoalMs;
        char line[160];
        std::snprintf(line, sizeof line, "%-18s read %7.1f ms, held %5.1f x its size (goal %2.0f x), save %7.1f ms%s",
                      s.name, *read_ms, held, limit, *save_ms, ok ? "" : " MISSED");
        std::cout << line << '\n';
        met = met && ok;
    }
    if (!judged) {
        std::cout << "goals not judged: no shape ran" << std::endl;
        return 0;
    }
    std::cout << "goals (" << IniFile::kMaxBytes << "-byte files, each read and save within " << kTimeGoalMs
              << " ms): " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, nullptr, start, finish};
