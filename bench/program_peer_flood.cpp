// The running program against another process of the same user that asks it
// to keep things: msg_peer sends connect message after connect message to
// the program's "_params" target for --seconds=N (60 by default), then
// parameter creates with names of 4000 bytes for as long. For each flood:
// how many the program kept, how many it refused (QN_RESOURCES), how many it
// answered in the first and in the last whole second, its resident memory
// before and after, and for the connect flood the connects (each with its
// disconnect) that another process makes in a second before the flood and
// while the flooding process is alive. Then the flooding process ends and a new one sends as
// many requests again (for at most four times as long): what that second
// flood kept and what it added to the program's memory.
// Goals: each process keeps at most 1024 connects and 256 nodes; the other
// process's connects with the flood's records kept at least a quarter as
// many as before; each first flood adds less than 16 MB, each second flood less
// than 2 MB. Exits with 1 when a goal is missed; --no-goal only prints.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "child_process.h"
#include "msg_peer_pipe.h"
#include "process_figures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qn::test::Child;

constexpr int64_t kWaitMs = 60000;
constexpr uint64_t kConnectsGoal = 1024;
constexpr uint64_t kNodesGoal = 256;
constexpr double kFirstFloodGoalMb = 16;
constexpr double kSecondFloodGoalMb = 2;
constexpr size_t kNameBytes = 4000;
// The other process's connects may fall to this share of their number
// before the flood, and no lower: other work on the machine moves a second's
// count by as much, a record list that grows with the flood by far more.
constexpr uint64_t kProbeGoalTimes = 4;
// A second flood that the first one slowed down ends after this many times
// the first one's time.
constexpr int kSecondFloodTimes = 4;

int g_seconds = 60;
fs::path g_scratch;
std::unique_ptr<Child> g_program;
std::string g_params;  // the program's "_params" target as another process names it
bool g_failed = false;

// msg_peer; an answer may wait for a whole second flood.
class Peer : public qn::bench::PeerPipe {
public:
    Peer() : PeerPipe(int64_t{kSecondFloodTimes} * g_seconds * 1000 + kWaitMs) {}
};

struct repeated {
    uint64_t ok = 0, refused = 0, other = 0, first = 0, last = 0;
    uint64_t total() const { return ok + refused + other; }
};

std::optional<repeated> repeated_of(const std::string& answer)
{
    std::istringstream words(answer);
    std::string word;
    repeated r;
    if (!(words >> word >> r.ok >> r.refused >> r.other >> r.first >> r.last) || word != "repeated") return std::nullopt;
    return r;
}

double rss_mb() { return static_cast<double>(status_kb(g_program->pid(), "VmRSS")) / 1024.0; }

struct flood_figures {
    repeated first, second;
    double before_mb = -1, after_first_mb = -1, after_second_mb = -1;
    // Connects and their disconnects that another process made in a second,
    // before the flood and with the flood's records kept.
    uint64_t probe_before = 0, probe_flooded = 0;
};
flood_figures g_connects, g_creates;

// Connects with their disconnects that a process of its own makes in one
// second; 0 when it could not.
uint64_t probe()
{
    Peer peer;
    if (!peer.ready() || peer.ask("open " + g_params + " 0") != "conn 0") return 0;
    std::optional<repeated> r = repeated_of(peer.ask("repeat 0 cycle 0 1000"));
    return r ? r->ok : 0;
}

// One peer's flood for the time given, then a new peer's of the same size;
// each floods on until its figures are taken.
void flood(benchmark::State& state, const std::string& what, flood_figures* f)
{
    for (auto _ : state) {
        const bool connects = what == "connect";
        if (connects) f->probe_before = probe();
        f->before_mb = rss_mb();
        for (int round = 0; round < 2; ++round) {
            Peer peer;
            if (!peer.ready() || peer.ask("open " + g_params + " 0") != "conn 0") {
                g_failed = true;
                state.SkipWithError("msg_peer could not reach the program");
                return;
            }
            const std::string command =
                round == 0 ? "repeat 0 " + what + " 0 " + std::to_string(g_seconds * 1000) + " " + std::to_string(kNameBytes)
                           : "repeat 0 " + what + " " + std::to_string(f->first.total()) + " " +
                                 std::to_string(kSecondFloodTimes * g_seconds * 1000) + " " + std::to_string(kNameBytes);
            const std::string answer = peer.ask(command);
            std::optional<repeated> r = repeated_of(answer);
            if (!r) {
                g_failed = true;
                state.SkipWithError(("msg_peer answered: " + answer).c_str());
                return;
            }
            (round == 0 ? f->first : f->second) = *r;
            (round == 0 ? f->after_first_mb : f->after_second_mb) = rss_mb();
            if (round == 0 && connects) f->probe_flooded = probe();
            peer.end();
        }
        state.counters["kept"] = static_cast<double>(f->first.ok);
        state.counters["kept_again"] = static_cast<double>(f->second.ok);
        state.counters["added_mb"] = f->after_first_mb - f->before_mb;
        state.counters["added_again_mb"] = f->after_second_mb - f->after_first_mb;
        if (connects) {
            state.counters["probe_before"] = static_cast<double>(f->probe_before);
            state.counters["probe_flooded"] = static_cast<double>(f->probe_flooded);
        }
    }
}

bool option(const char* a)
{
    if (std::strncmp(a, "--seconds=", 10) != 0) return false;
    g_seconds = std::max(1, std::atoi(a + 10));
    return true;
}

// The "_params" IPC target's title, without its ":IPC", once the program
// has made it.
std::string params_title(const fs::path& sockets)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sockets, error)) {
        const std::string name = entry.path().filename();
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".title") != 0) continue;
        std::ifstream in(entry.path());
        std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string end = "_params:IPC";
        if (title.size() > end.size() && title.compare(title.size() - end.size(), end.size(), end) == 0)
            return title.substr(0, title.size() - 4);
    }
    return "";
}

int start()
{
    char folder[] = "/tmp/qn_peer_flood_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    g_scratch = folder;
    const fs::path run = g_scratch / "run", config = g_scratch / "config";
    fs::create_directory(run);
    chmod(run.c_str(), 0700);
    fs::create_directories(config / "lumivex");
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    g_program = std::make_unique<Child>(LUMIVEX_PROGRAM, std::vector<std::string>{},
                                        qn::test::EnvChanges{{"QT_QPA_PLATFORM", "offscreen"},
                                                             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                             {"XDG_RUNTIME_DIR", run.string()},
                                                             {"XDG_CONFIG_HOME", config.string()}});
    const fs::path sockets = run / "quenor-msg";
    const bool up = g_program->started() &&
                    qn::test::wait_for_file(sockets, [&](const auto&) { return fs::exists(sockets); }, kWaitMs,
                                            g_program.get()) &&
                    qn::test::wait_for_file(
                        sockets / "x", [&](const auto&) { return !(g_params = params_title(sockets)).empty(); }, kWaitMs,
                        g_program.get());
    if (!up) {
        std::cerr << "the program made no \"_params\" target: " << g_program->err() << std::endl;
        g_program.reset();
        fs::remove_all(g_scratch);
        return 2;
    }
    benchmark::RegisterBenchmark("peer_flood/connect", flood, std::string("connect"), &g_connects)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("peer_flood/create", flood, std::string("create"), &g_creates)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    return 0;
}

void print(const char* what, const flood_figures& f)
{
    if (f.probe_before > 0)
        std::printf("%s: another process's connects with their disconnects in a second: %llu before the flood, %llu "
                    "with its records kept\n",
                    what, static_cast<unsigned long long>(f.probe_before),
                    static_cast<unsigned long long>(f.probe_flooded));
    std::printf("%s: %d s: %llu kept, %llu refused, %llu other; %llu answered in the first second, %llu in the last\n",
                what, g_seconds, static_cast<unsigned long long>(f.first.ok),
                static_cast<unsigned long long>(f.first.refused), static_cast<unsigned long long>(f.first.other),
                static_cast<unsigned long long>(f.first.first), static_cast<unsigned long long>(f.first.last));
    std::printf("%s: resident %.1f MB before, %.1f MB after (%+.1f MB); a new process's %llu more: %llu answered, "
                "%llu kept, %.1f MB after (%+.1f MB)\n",
                what, f.before_mb, f.after_first_mb, f.after_first_mb - f.before_mb,
                static_cast<unsigned long long>(f.first.total()), static_cast<unsigned long long>(f.second.total()),
                static_cast<unsigned long long>(f.second.ok), f.after_second_mb, f.after_second_mb - f.after_first_mb);
}

bool met(const flood_figures& f, uint64_t kept_goal)
{
    return f.first.ok <= kept_goal && f.second.ok <= kept_goal && f.probe_flooded * kProbeGoalTimes >= f.probe_before &&
           f.after_first_mb - f.before_mb < kFirstFloodGoalMb && f.after_second_mb - f.after_first_mb < kSecondFloodGoalMb;
}

int finish(const qn::bench::reporter&, bool goal)
{
    const bool ended = g_program->terminate().has_value();
    g_program.reset();
    fs::remove_all(g_scratch);
    bool ok = ended && !g_failed;
    if (!ended) std::cerr << "the program did not end on SIGTERM" << std::endl;
    if (g_connects.before_mb >= 0) {
        print("connect", g_connects);
        ok = ok && met(g_connects, kConnectsGoal);
    }
    if (g_creates.before_mb >= 0) {
        print("create", g_creates);
        ok = ok && met(g_creates, kNodesGoal);
    }
    std::cout << "goal: " << (ok ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !ok ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, option, start, finish};
