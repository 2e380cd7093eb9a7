// IPC channels of an engine that lib_init set up with its system module: a
// message of 64 or 4072 bytes to a target on this thread, on another thread
// and in another process, answered without reply data or with reply data as
// long as the message. Each case has a bare twin: a SOCK_SEQPACKET pair with
// an echo on the same side, moving the same bytes in as many round trips (one
// without reply data; two with it, as the reply goes to the sender's own
// window before the result comes back). Prints engine / bare time ratios.
// Goal: every case within 2 x of its twin. Exits with 1 when a goal is
// missed; --no-goal only prints.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qn_api.h"

#include "bench_main.h"

namespace {

using namespace qn;

constexpr uint8_t IPC = 2;
constexpr uint64_t kPlain = 5000;  // answered without reply data
constexpr uint64_t kEcho = 5001;   // answered with the message as reply data
constexpr size_t kFrame = 48;      // a record's header
constexpr size_t kBlockHead = 24;  // the message's own header words

enum class where { here, thread, process };
const char* where_name(where w) { return w == where::here ? "this_thread" : w == where::thread ? "other_thread" : "other_process"; }

p_qn g_engine = nullptr;

int64_t echo_target(p_qn, p_qn_msg_size size, pp_qn_msg_pkt, uint64_t msg, uint64_t)
{
    if (msg == kPlain && size != nullptr) *size = 0;
    return QN_OK;
}

std::string hex(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string engine_prefix(p_qn e)
{
    return hex(e->local.machine_id) + ":" + hex(static_cast<uint64_t>(e->index)) + ":" +
           hex(reinterpret_cast<uintptr_t>(e->session_uid)) + ":";
}

// Pumps the calling thread's windows until `stop` is readable.
void pump_until(int stop)
{
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {qn_platform_msg_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) qn_platform_msg_pump();
        if (fds[0].revents & (POLLIN | POLLHUP)) return;
    }
}

// ------------------------------------------------------------ the echoes ---

// The other process's engine: its target's name prefixed as another engine
// names it goes up the pipe; it runs until the pipe down closes.
pid_t start_engine_process(int* down, std::string* name)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        p_qn e = nullptr;
        if (lib_init(&e) != QN_OK || e->msg.trgt_create(e, "echo-process", IPC, 0, echo_target) == nullptr) _exit(2);
        const std::string full = engine_prefix(e) + "echo-process\n";
        if (write(from_child[1], full.data(), full.size()) != static_cast<ssize_t>(full.size())) _exit(3);
        pump_until(to_child[0]);
        _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    char line[256] = {};
    ssize_t n = read(from_child[0], line, sizeof line - 1);
    close(from_child[0]);
    if (n <= 1) return -1;
    *name = std::string(line, static_cast<size_t>(n) - 1);
    *down = to_child[1];
    return pid;
}

// The bare echo: a request's first byte says whether it is answered with a
// reply of its own length that the sender acknowledges before the result.
void bare_echo(int fd)
{
    std::vector<char> buffer(kFrame + 4096);
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        if (buffer[0] != 0) {
            send(fd, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
            if (recv(fd, buffer.data(), kFrame, 0) != static_cast<ssize_t>(kFrame)) return;
        }
        send(fd, buffer.data(), kFrame, MSG_NOSIGNAL);
    }
}

struct bare_pair {
    int near = -1, far = -1;
};

bare_pair make_pair_fds()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {fds[0], fds[1]};
}

// One round trip or two, as the engine's send does; on this thread the far
// side answers between the writes.
bool bare_round(const bare_pair& p, char* buffer, size_t message, bool reply, bool same_thread)
{
    buffer[0] = reply ? 1 : 0;
    if (send(p.near, buffer, message, MSG_NOSIGNAL) != static_cast<ssize_t>(message)) return false;
    if (same_thread) {
        std::vector<char> far(message);
        if (recv(p.far, far.data(), far.size(), 0) != static_cast<ssize_t>(message)) return false;
        if (reply) {
            send(p.far, far.data(), message, MSG_NOSIGNAL);
            if (recv(p.near, buffer, message, 0) != static_cast<ssize_t>(message)) return false;
            send(p.near, buffer, kFrame, MSG_NOSIGNAL);
            recv(p.far, far.data(), kFrame, 0);
        }
        send(p.far, far.data(), kFrame, MSG_NOSIGNAL);
        return recv(p.near, buffer, kFrame, 0) == static_cast<ssize_t>(kFrame);
    }
    if (reply) {
        if (recv(p.near, buffer, message, 0) != static_cast<ssize_t>(message)) return false;
        send(p.near, buffer, kFrame, MSG_NOSIGNAL);
    }
    return recv(p.near, buffer, kFrame, 0) == static_cast<ssize_t>(kFrame);
}

// ------------------------------------------------------------ the world ---

struct world {
    void* channel[3] = {};
    bare_pair bare[3];
    std::thread engine_thread, bare_thread;
    int stop = -1;  // eventfd: the engine thread ends
    int process_down = -1;
    pid_t engine_process = -1, bare_process = -1;
};

world g_world;

// The processes are forked before lib_init or any thread.
bool start_processes()
{
    std::string name;
    g_world.engine_process = start_engine_process(&g_world.process_down, &name);
    if (g_world.engine_process < 0) return false;
    g_world.bare[2] = make_pair_fds();
    g_world.bare_process = fork();
    if (g_world.bare_process == 0) {
        close(g_world.process_down);
        close(g_world.bare[2].near);
        bare_echo(g_world.bare[2].far);
        _exit(0);
    }
    close(g_world.bare[2].far);
    g_world.bare[2].far = -1;
    if (lib_init(&g_engine) != QN_OK) return false;
    g_world.channel[2] = g_engine->msg.chan_open(g_engine, name.c_str(), "bench", IPC, 0);
    return g_world.channel[2] != nullptr;
}

bool start_here_and_thread()
{
    if (g_engine->msg.trgt_create(g_engine, "echo-here", IPC, 0, echo_target) == nullptr) return false;
    g_world.channel[0] = g_engine->msg.chan_open(g_engine, "echo-here", "bench", IPC, 0);
    g_world.bare[0] = make_pair_fds();

    g_world.stop = eventfd(0, EFD_CLOEXEC);
    std::promise<bool> made;
    auto ready = made.get_future();
    g_world.engine_thread = std::thread([&made] {
        void* target = g_engine->msg.trgt_create(g_engine, "echo-thread", IPC, 0, echo_target);
        made.set_value(target != nullptr);
        pump_until(g_world.stop);
        if (target != nullptr) g_engine->msg.trgt_destroy(g_engine, target);
    });
    if (!ready.get()) return false;
    g_world.channel[1] = g_engine->msg.chan_open(g_engine, "echo-thread", "bench", IPC, 0);
    g_world.bare[1] = make_pair_fds();
    const int far = g_world.bare[1].far;
    g_world.bare_thread = std::thread([far] { bare_echo(far); });
    return g_world.channel[0] != nullptr && g_world.channel[1] != nullptr;
}

void stop_all()
{
    for (void* c : g_world.channel)
        if (c != nullptr) g_engine->msg.chan_close(g_engine, c);
    if (g_world.stop >= 0) {
        uint64_t one = 1;
        if (write(g_world.stop, &one, sizeof one) != sizeof one) std::abort();
    }
    if (g_world.engine_thread.joinable()) g_world.engine_thread.join();
    for (bare_pair& p : g_world.bare) {
        if (p.near >= 0) shutdown(p.near, SHUT_RDWR);
    }
    if (g_world.bare_thread.joinable()) g_world.bare_thread.join();
    if (g_world.process_down >= 0) close(g_world.process_down);
    for (pid_t pid : {g_world.engine_process, g_world.bare_process})
        if (pid > 0) waitpid(pid, nullptr, 0);
}

// ------------------------------------------------------------- cases ---

void engine_case(benchmark::State& state, where w, size_t size, bool reply)
{
    void* channel = g_world.channel[static_cast<int>(w)];
    std::vector<char> message(size, 'm');
    for (auto _ : state) {
        uint64_t n = size;
        void* packet = message.data();
        int64_t r = g_engine->msg.chan_send(g_engine, &n, &packet, reply ? kEcho : kPlain, channel);
        if (r != QN_OK || n != (reply ? size : 0)) {
            state.SkipWithError(("send gave " + std::to_string(r) + ", reply " + std::to_string(n)).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply ? 2 * size : size));
}

void bare_case(benchmark::State& state, where w, size_t size, bool reply)
{
    const bare_pair& p = g_world.bare[static_cast<int>(w)];
    const size_t message = kFrame + kBlockHead + size;
    std::vector<char> buffer(message);
    for (auto _ : state) {
        if (!bare_round(p, buffer.data(), message, reply, w == where::here)) {
            state.SkipWithError("bare round trip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply ? 2 * size : size));
}

// ------------------------------------------------------------- runner ---

qn::bench::twin_cases g_pairs("bare");

void register_pair(where w, size_t size, bool reply)
{
    const std::string name = std::string("ipc/") + where_name(w) + "/" + std::to_string(size) + (reply ? "/reply" : "/plain");
    g_pairs.add(name, 2.0, true, engine_case, bare_case, w, size, reply);
}

// The windows' sockets go to a runtime folder of the run's own, away from
// any engine that the user is running; removed when the program ends.
struct run_folder {
    char path[32] = "/tmp/bench_ipc.XXXXXX";
    bool made = false;
    ~run_folder()
    {
        std::error_code ignored;
        if (made) std::filesystem::remove_all(path, ignored);
    }
} g_folder;

int start()
{
    g_folder.made = mkdtemp(g_folder.path) != nullptr;
    if (!g_folder.made || setenv("XDG_RUNTIME_DIR", g_folder.path, 1) != 0) return 1;
    for (where w : {where::here, where::thread, where::process})
        for (size_t size : {size_t{64}, size_t{4072}})
            for (bool reply : {false, true}) register_pair(w, size, reply);
    if (!start_processes() || !start_here_and_thread()) {
        std::cerr << "no engine with its system module, or an echo did not start" << std::endl;
        stop_all();
        return 1;
    }
    return 0;
}

int finish(const qn::bench::reporter& reporter, bool goal)
{
    stop_all();
    return g_pairs.judge(reporter, goal);
}

}  // namespace

const qn::bench::program qn::bench::this_program{{"--benchmark_min_time=0.2"}, nullptr, start, finish};
