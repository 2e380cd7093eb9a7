// The running program on an X server of its own (Xvfb, no window manager)
// with light sources that umockdev emulates and the simulator plays slow,
// each run with folders of its own; its window is pinged over X every 100 ms
// and every late answer is time its GUI thread was held (x_hold.h):
//   connect:  one light source plugged in that answers every command 650 ms
//             late, each channel off and under USB control with high gain,
//             scale and boost on, so that a hand-back has everything to hand
//             back. Goals: "Error connecting" logged within 10.5 s of the
//             "add" event (the connect's bound; the hand-back runs on a
//             thread of its own), no hold over 10.5 s.
//   together: six such light sources plugged in at once. Goal: no hold over
//             10.5 s.
//   connect_all: six such light sources listed with auto-connect off, then
//             the tray menu's "Connect All" (reached by keyboard through
//             xdotool from the window's "Menu" button: the server has no
//             tray). Goal: no hold over 10.5 s.
//   polled:   one light source whose status polls are answered 550 ms late,
//             connected and polled for 30 s. Goal: held at most 15 % of the
//             time.
//   quit:     SIGTERM while the second of those plugged together connects.
//             Goal: the program ends with 0 within 12 s: the connect under
//             way stops, and the light source is handed back (one close
//             bound) before the end.
//   end_sigterm/N, end_quit/N: N light sources (1, 3, 6) connected at speed,
//             each channel under USB control with high gain, scale and boost
//             on, then every reply 550 ms late; once a status poll was slow,
//             SIGTERM or the log window's "Quit Application" (clicked by the
//             probe). Figures: the time to the program's end, and how many
//             were handed back whole. Goals: ended with 0 within 12 s, every
//             one handed back.
//   polled_n/N: N light sources whose status polls are answered 550 ms
//             late, polled for --seconds. Goal: held at most 15 % of the
//             time together.
//   connect_late/MS: one light source answering every reply MS ms late
//             (200, 210, 220, 230): "Connected" or "Error connecting", and
//             the channels left under USB control.
//   failing_connect/MS/LOCKED: one light source answering every reply MS ms
//             late (210, 400, 650), fresh or found locked (as "connect"
//             plugs it): the GUI thread's longest hold in one piece from the
//             "add" until it was handed back. Goal: one connect's bound
//             (10.5 s).
//   read_again/RELOAD: one light source connected at speed, then every
//             command 650 ms late, and "Refresh Channel Displays" (0) or
//             "Reload Power-Up Defaults" (1, its box answered "Yes"): the
//             longest hold from the click until it was handed back, what it
//             is left with, and the controller window's first button. Goals
//             as above, and no channel left under USB control.
//   end_state/K: what each light source is left with (channels under USB
//             control, settings unrestored) after SIGTERM 1 s into a
//             "Disconnect" (0) or "Disconnect All" over three (1), two
//             SIGTERMs 1 s apart with three (2), each 550 ms a reply;
//             "Reload" then SIGTERM (3) at 300 ms a reply (the reload
//             switches every channel off: twenty-one commands to hand back,
//             which at 550 ms would not fit one bound); and "Quit" after one
//             status poll answered 900 ms late (4). Goal: ended with 0 within
//             12 s, nothing left.
//   polled_n/8 and /3 also count each light source's status polls and the
//             longest it went without one.
//   intervals: two light sources whose status polls are answered 550 ms
//             late, one polled every 1000 ms ("HWReportInterval" of its
//             section), the other every 25 ms: the polls of each.
//   connect_12: twelve such light sources plugged in one after another,
//             each as soon as the one before is listed: the time from the
//             plug to each one's first status poll, their polls and the
//             longest any went without one.
//   prompt_loaded: one prompt light source with eight busy processes
//             beside the program: status polls a second, and whether the
//             log says its polls are slow.
//   dribbled: one light source whose status replies leave a byte every
//             100 ms (3.5 s a reply): the GUI thread's longest hold, its
//             share, and the time between polls.
//   Goals of these: each polled, none going 15 s without a poll, the GUI
//             thread held at most 15 % of the time; the prompt one not
//             logged slow; the dribbled one held no longer than 2 s.
// Prints the figures and exits with 1 when a goal is missed; --no-goal only
// prints. --lamps=N plugs N together (6), --seconds=N measures the polling that
// long, --program=PATH runs another copy of the program (one built from an
// earlier commit, say). Runs under umockdev-wrapper, whose preload the
// program inherits.
#include "umockdev_bed.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"
#include "child_process.h"
#include "lumisim.h"
#include "lumisim_states.h"
#include "qn_test_paths.h"
#include "x_hold.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using qn::test::Child;
using qn::test::all_to_hand_back;
using qn::test::now_ms;

// A failed connect's bound; its hand-back runs on a thread of its own.
constexpr int64_t kConnectGoalMs = 10500;
constexpr int64_t kHoldGoalMs = 10500;
constexpr double kPolledGoalPercent = 15.0;
constexpr int64_t kQuitGoalMs = 12000;
constexpr int kLateMs = 650;
constexpr int kPollLateMs = 550;
constexpr int kReadStatusBundle = 0x0148;
constexpr int64_t kStartMs = 60000;
// A connect past every bound, and its hand-back, still end well within this.
constexpr int64_t kConnectWaitMs = 120000;
// Pinged on after the last line the scenario waits for: the hold that
// wrote it ends after it.
constexpr int64_t kAfterMs = 1000;

int g_lamps = 6;
int g_seconds = 30;
std::string g_program = LUMIVEX_PROGRAM;

struct Figures {
    bool ran = false;
    int64_t attach_to_failure_ms = -1;  // connect: the "add" to "Error connecting"; together: to the last one
    qn::bench::XHold hold;
    int64_t measured_ms = 0;
    // Status polls of each light source while measured, and the longest
    // each went without one.
    std::vector<size_t> polls;
    std::vector<int64_t> unpolled_ms;
};
Figures g_connect, g_together, g_connect_all, g_polled;
int64_t g_quit_ms = -1;
int g_quit_code = -1;
bool g_failed = false;

void fail(benchmark::State& state, const std::string& why)
{
    g_failed = true;
    state.SkipWithError(why.c_str());
}

// An X server of the bench's own: Xvfb takes a free display and tells its
// number on its standard error. It does not run under the emulation.
class XServer {
public:
    XServer()
        : server_("/usr/bin/Xvfb", {"-displayfd", "2", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                  {{"LD_PRELOAD", std::nullopt}, {"UMOCKDEV_DIR", std::nullopt}})
    {
        const int64_t deadline = now_ms() + kStartMs;
        while (display_.empty() && server_.running() && now_ms() < deadline) {
            pollfd p{server_.err_fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0)));
            for (const std::string& line : qn::test::complete_lines(server_.err()))
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
        }
    }
    ~XServer() { server_.terminate(kStartMs); }
    const std::string& display() const { return display_; }
    std::string why() { return "Xvfb (Debian package xvfb) did not start: " + server_.err(); }

private:
    Child server_;
    std::string display_;
};

std::unique_ptr<XServer> g_x;
std::unique_ptr<qn::test::Testbed> g_bed;
int g_plugged = 0;  // light sources so far, for names of their own

// A light source on the emulated bus, served by the simulator.
class Lamp {
public:
    Lamp(const lumisim::State& state, const std::vector<lumisim::Fault>& faults)
    {
        plug(state, faults);
    }
    Lamp(const lumisim::State& state, const std::vector<lumisim::Fault>& faults, bool watch_line) : watch_(watch_line)
    {
        plug(state, faults);
    }
    void slow_down(int ms) { sim_->add_fault({lumisim::FaultKind::delay, -1, 1, true, ms}); }
    void add_fault(const lumisim::Fault& f) { sim_->add_fault(f); }
    lumisim::State state() const { return sim_->state(); }
    bool line_down() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return line_down_;
    }
    // Frames of `code` the device has taken in (watched lamps only), and a
    // wait for the line going down or for the `nth` such frame.
    int frames(int code) const
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = frames_.find(code);
        return it == frames_.end() ? 0 : it->second;
    }
    bool wait_line_down(int64_t ms) const
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return line_down_; });
    }
    bool wait_frames(int code, int nth, int64_t ms) const
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            auto it = frames_.find(code);
            return it != frames_.end() && it->second >= nth;
        });
    }
    // Its status polls (every lamp): when each reached it (CLOCK_MONOTONIC
    // ms, as now_ms reads it), and when it was plugged in.
    std::vector<int64_t> polls() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return polls_;
    }
    int64_t plugged_ms() const { return plugged_ms_; }

private:
    void plug(const lumisim::State& state, const std::vector<lumisim::Fault>& faults)
    {
        const int n = g_plugged++;
        usb_.port = std::to_string(n + 1);
        usb_.tty = "ttyACM" + std::to_string(n);
        usb_.serial = std::to_string(20000 + n);
        g_bed->plug(usb_);
        plugged_ms_ = now_ms();
        sim_ = std::make_unique<lumisim::Simulator>(g_bed->device_side(usb_), false, state, lumisim::Options{});
        for (const lumisim::Fault& f : faults) sim_->add_fault(f);
        sim_->set_log_sink([this](const lumisim::LogEntry& e) {
            std::lock_guard<std::mutex> g(lock_);
            const bool frame = e.kind == lumisim::LogEntry::Kind::frame && e.bytes.size() >= 2;
            if (frame && e.bytes[0] == (kReadStatusBundle >> 8) && e.bytes[1] == (kReadStatusBundle & 0xFF))
                polls_.push_back(e.ns / 1'000'000);
            if (!watch_) return;
            if (e.kind == lumisim::LogEntry::Kind::line_down) line_down_ = true;
            if (frame) ++frames_[e.bytes[0] << 8 | e.bytes[1]];
            changed_.notify_all();
        });
        sim_->start();
    }

public:
    ~Lamp()
    {
        sim_->stop();
        g_bed->unplug(usb_);
    }
    Lamp(const Lamp&) = delete;
    Lamp& operator=(const Lamp&) = delete;

private:
    qn::test::Usb usb_;
    std::unique_ptr<lumisim::Simulator> sim_;
    bool watch_ = false;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool line_down_ = false;
    std::map<int, int> frames_;
    std::vector<int64_t> polls_;
    int64_t plugged_ms_ = 0;
};

// Channels under USB control; with `all`, also those off or with high gain,
// scale or boost on.
int held(const lumisim::State& s, bool all)
{
    int n = 0;
    for (const lumisim::Channel& c : s.channels)
        n += c.usb_control || (all && (!c.on || c.high_gain || c.scale || c.boost));
    return n;
}

// `n` light sources that answer every command kLateMs late, with everything
// to hand back, plugged in together.
std::vector<std::unique_ptr<Lamp>> plug_slow(int n)
{
    std::vector<std::unique_ptr<Lamp>> plugged;
    for (int i = 0; i < n; ++i)
        plugged.push_back(std::make_unique<Lamp>(
            all_to_hand_back(), std::vector<lumisim::Fault>{{lumisim::FaultKind::delay, -1, 1, true, kLateMs}}));
    return plugged;
}

size_t count_lines(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The program with settings, log and runtime folders of its own, on the
// bench's X server.
class Session {
public:
    explicit Session(bool auto_connect = true, bool probed = false, const std::string& more_ini = "")
    {
        fs::create_directory(scratch_ / "run");
        fs::permissions(scratch_ / "run", fs::perms::owner_all);
        fs::create_directories(scratch_ / "config" / "lumivex");
        std::ofstream(scratch_ / "config" / "lumivex" / "Lumivex.ini")
            << "[Setup]\nWriteLog=1\nAutoOpenCntrls=" << (auto_connect ? 1 : 0) << "\n"
            << more_ini;
        qn::test::EnvChanges env{{"QT_QPA_PLATFORM", "xcb"},
                                 {"DISPLAY", g_x->display()},
                                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                 {"XDG_RUNTIME_DIR", (scratch_ / "run").string()},
                                 {"XDG_CONFIG_HOME", (scratch_ / "config").string()}};
#ifdef QN_PROGRAM_PROBE
        // Clicks of a person, and the controller window's first button.
        if (probed) {
            const char* preloaded = std::getenv("LD_PRELOAD");
            env["LD_PRELOAD"] = std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") + QN_PROGRAM_PROBE;
            env["QN_PROBE_FILE"] = (scratch_ / "probe").string();
            env["QN_PROBE_CLICK"] = (scratch_ / "click").string();
            env["QN_PROBE_CAPTIONS"] = (scratch_ / "captions").string();
        }
#endif
        program_ = std::make_unique<Child>(g_program, std::vector<std::string>{}, env);
    }
    void click(const char* button) { std::ofstream(scratch_ / "click") << button; }
    std::string captions() const { return qn::test::file_text(scratch_ / "captions"); }
    ~Session() { program_->terminate(); }

    Child& program() { return *program_; }
    // The tick of the `nth` (1-based) log line containing `part`; -1 when it
    // did not come within `ms`.
    int64_t wait_line(const std::string& part, size_t nth, int64_t ms)
    {
        int64_t tick = -1;
        qn::test::wait_for_file(
            log(),
            [&](const std::optional<std::string>& text) {
                if (!text || count_lines(*text, part) < nth) return false;
                size_t at = std::string::npos;
                for (size_t i = 0; i < nth; ++i) at = text->find(part, at == std::string::npos ? 0 : at + 1);
                const size_t line = text->rfind('\n', at);
                tick = std::stoll(text->substr(line == std::string::npos ? 0 : line + 1));
                return true;
            },
            ms, program_.get());
        return tick;
    }
    std::string why() { return program_->err() + "\n" + qn::test::file_text(log()); }
    std::string log_text() { return qn::test::file_text(log()); }

private:
    fs::path log() const { return scratch_ / "config" / "lumivex" / "LumiLog.txt"; }

    qn::test::TempDir scratch_;
    std::unique_ptr<Child> program_;
};

// The program has started: its window takes pings.
bool started(Session& session, qn::bench::XHoldProbe& probe, benchmark::State& state)
{
    if (!probe.started(static_cast<int>(kStartMs))) {
        const std::string why = probe.problem();
        fail(state, "no window to ping: " + (why.empty() ? session.why() : why));
        return false;
    }
    return true;
}

// The figures from `t0` once every one of `lamps` connects has failed, and
// a little after.
Figures all_failed(benchmark::State& state, Session& session, qn::bench::XHoldProbe& probe, int64_t t0, int lamps)
{
    Figures f;
    const int64_t last = session.wait_line("Error connecting to Lumivex on COM", static_cast<size_t>(lamps),
                                           kConnectWaitMs * lamps);
    if (last < 0) {
        fail(state, "not every connect failed: " + session.why());
        return f;
    }
    session.program().wait(kAfterMs);
    f.hold = probe.stop();
    f.measured_ms = now_ms() - t0;
    f.attach_to_failure_ms = last - t0;
    f.ran = true;
    return f;
}

// `lamps` light sources that answer every command late, plugged in together
// once the program runs: from the first "add" to the last "Error
// connecting" and the holds meanwhile.
Figures plugged_slow(benchmark::State& state, int lamps)
{
    Figures f;
    Session session;
    qn::bench::XHoldProbe probe(session.program().pid());
    if (!started(session, probe, state)) return f;
    const int64_t t0 = now_ms();
    const std::vector<std::unique_ptr<Lamp>> plugged = plug_slow(lamps);
    return all_failed(state, session, probe, t0, lamps);
}

// xdotool with `args` on the bench's X server, outside the emulation; true
// when it ended with 0 within `ms`.
bool xdotool(const std::vector<std::string>& args, int64_t ms, std::string& why)
{
    Child tool("/usr/bin/xdotool", args,
               {{"DISPLAY", g_x->display()}, {"LD_PRELOAD", std::nullopt}, {"UMOCKDEV_DIR", std::nullopt}});
    const std::optional<int> code = tool.wait(ms);
    if (code == 0) return true;
    if (!code) tool.terminate(kStartMs);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    why = "xdotool (Debian package xdotool)" + line + ": " + (code ? "exit " + std::to_string(*code) : "no end") +
          " " + tool.err();
    return false;
}

// Watches the bench's X server for a menu coming up: an override-redirect
// window mapped on the root.
class MenuWatch {
public:
    MenuWatch() : c_(xcb_connect(g_x->display().c_str(), nullptr))
    {
        if (xcb_connection_has_error(c_) != 0) return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_generic_error_t* e =
            xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root, XCB_CW_EVENT_MASK, &mask));
        ok_ = e == nullptr;
        std::free(e);
    }
    ~MenuWatch() { xcb_disconnect(c_); }
    MenuWatch(const MenuWatch&) = delete;
    MenuWatch& operator=(const MenuWatch&) = delete;

    // true once one came up within `ms`.
    bool shown(int64_t ms)
    {
        const int64_t deadline = now_ms() + ms;
        while (ok_) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                const bool menu = (e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                  reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect != 0;
                std::free(e);
                if (menu) return true;
            }
            const int64_t left = deadline - now_ms();
            if (left <= 0 || xcb_connection_has_error(c_) != 0) return false;
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
        return false;
    }

private:
    xcb_connection_t* c_;
    bool ok_ = false;
};

// The tray menu's "Connect All" clicked by keyboard: the log window's
// "Menu" button, next after the log in the focus chain, opens the menu;
// with nothing connected "Setup", "Controllers" and "Connect All" are its
// first enabled items.
bool click_connect_all(std::string& why)
{
    constexpr int64_t kToolMs = 30000;
    MenuWatch menu;
    if (!xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tarnwell Devices Log\\.$", "windowfocus", "--sync",
                  "key", "--delay", "100", "Tab", "space"},
                 kToolMs, why))
        return false;
    if (!menu.shown(kToolMs)) {
        why = "the \"Menu\" button opened no menu";
        return false;
    }
    return xdotool({"key", "--delay", "100", "Down", "Down", "Down", "Return"}, kToolMs, why);
}

// `lamps` light sources that answer every command late, listed with
// auto-connect off, then "Connect All": from the click to the last "Error
// connecting" and the holds meanwhile.
Figures connect_all_slow(benchmark::State& state, int lamps)
{
    Figures f;
    Session session(false);
    {
        qn::bench::XHoldProbe up(session.program().pid());
        if (!started(session, up, state)) return f;
    }
    const std::vector<std::unique_ptr<Lamp>> plugged = plug_slow(lamps);
    if (session.wait_line("creating menu items.", static_cast<size_t>(lamps), kConnectWaitMs) < 0) {
        fail(state, "not every light source listed: " + session.why());
        return f;
    }
    qn::bench::XHoldProbe probe(session.program().pid());
    if (!probe.started(static_cast<int>(kStartMs))) {
        fail(state, "no window to ping: " + probe.problem());
        return f;
    }
    const int64_t t0 = now_ms();
    std::string why;
    if (!click_connect_all(why)) {
        fail(state, why);
        return f;
    }
    if (session.wait_line("Error connecting to Lumivex on COM", 1, kConnectWaitMs) < 0) {
        fail(state, "\"Connect All\" not reached or no connect failed: " + session.why());
        return f;
    }
    return all_failed(state, session, probe, t0, lamps);
}

// Each run's figures kept in `into`; a run's time is from the first event
// to the last connect's failure.
template <typename Run>
void slow_connects(benchmark::State& state, Figures& into, Run run)
{
    for (auto _ : state) {
        into = run();
        if (into.ran) state.SetIterationTime(static_cast<double>(into.attach_to_failure_ms) / 1e3);
        state.counters["longest_ms"] = static_cast<double>(into.hold.longest_ms);
        state.counters["total_ms"] = static_cast<double>(into.hold.total_ms);
    }
}

void connect(benchmark::State& state)
{
    slow_connects(state, g_connect, [&] { return plugged_slow(state, 1); });
}

void together(benchmark::State& state)
{
    slow_connects(state, g_together, [&] { return plugged_slow(state, g_lamps); });
}

void connect_all(benchmark::State& state)
{
    slow_connects(state, g_connect_all, [&] { return connect_all_slow(state, g_lamps); });
}

// Each lamp's polls from `t0` (now_ms) to `t1`, and the longest each went
// without one.
void count_polls(const std::vector<std::unique_ptr<Lamp>>& lamps, int64_t t0, int64_t t1, Figures& into)
{
    into.polls.clear();
    into.unpolled_ms.clear();
    // The simulator stamps CLOCK_MONOTONIC, as now_ms reads it.
    for (const auto& lamp : lamps) {
        size_t n = 0;
        int64_t last = t0, longest = 0;
        for (int64_t t : lamp->polls()) {
            if (t < t0 || t > t1) continue;
            ++n;
            longest = std::max(longest, t - last);
            last = t;
        }
        into.polls.push_back(n);
        into.unpolled_ms.push_back(std::max(longest, t1 - last));
    }
}

// The lamps connected, the GUI thread pinged for the run's seconds: its
// holds and each lamp's polls, into `into`.
bool measure_polls(benchmark::State& state, Session& session, const std::vector<std::unique_ptr<Lamp>>& lamps,
                   Figures& into)
{
    qn::bench::XHoldProbe probe(session.program().pid());
    if (!probe.started(static_cast<int>(kStartMs))) {
        fail(state, "no window to ping: " + probe.problem());
        return false;
    }
    const int64_t t0 = now_ms();
    if (session.program().wait(g_seconds * 1000LL)) {
        fail(state, "the program ended: " + session.why());
        return false;
    }
    into.hold = probe.stop();
    const int64_t t1 = now_ms();
    into.measured_ms = t1 - t0;
    count_polls(lamps, t0, t1, into);
    into.ran = true;
    return true;
}

// `n` light sources whose status polls are answered `late_ms` late (or with
// the faults given).
std::vector<std::unique_ptr<Lamp>> plug_polled_late(int n, const std::vector<lumisim::Fault>& faults)
{
    std::vector<std::unique_ptr<Lamp>> lamps;
    for (int i = 0; i < n; ++i) lamps.push_back(std::make_unique<Lamp>(lumisim::State{}, faults));
    return lamps;
}

const std::vector<lumisim::Fault> kPollsLate{{lumisim::FaultKind::delay, kReadStatusBundle, 1, true, kPollLateMs}};

// N light sources whose status polls come late, from the first poll on for
// the run's seconds: how long polling holds the GUI thread, into `into`.
void polled_lamps(benchmark::State& state, int n, Figures& into, const std::string& more_ini = "",
                  const std::vector<lumisim::Fault>& faults = kPollsLate)
{
    for (auto _ : state) {
        Session session(true, false, more_ini);
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        const std::vector<std::unique_ptr<Lamp>> lamps = plug_polled_late(n, faults);
        if (session.wait_line("Connected Lumivex [", static_cast<size_t>(n), kConnectWaitMs) < 0) {
            fail(state, "not connected: " + session.why());
            return;
        }
        if (!measure_polls(state, session, lamps, into)) return;
        state.SetIterationTime(static_cast<double>(into.measured_ms) / 1e3);
        state.counters["longest_ms"] = static_cast<double>(into.hold.longest_ms);
        state.counters["total_ms"] = static_cast<double>(into.hold.total_ms);
    }
}

void polled(benchmark::State& state) { polled_lamps(state, 1, g_polled); }
void quit(benchmark::State& state)
{
    for (auto _ : state) {
        Session session;
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        const std::vector<std::unique_ptr<Lamp>> plugged = plug_slow(g_lamps);
        // The second is attached, and so connecting, once the first failed.
        const size_t second = std::min(2, g_lamps);
        if (session.wait_line("Lumivex attached as COM", second, kConnectWaitMs * 2) < 0) {
            fail(state, "not attached: " + session.why());
            return;
        }
        const int64_t t0 = now_ms();
        const std::optional<int> code = session.program().terminate(kConnectWaitMs);
        g_quit_ms = now_ms() - t0;
        g_quit_code = code.value_or(-1);
        state.SetIterationTime(static_cast<double>(g_quit_ms) / 1e3);
    }
}

struct EndFigures {
    int64_t ms = -1;
    int code = -1;
    int handed_back = 0;
};
std::map<std::string, EndFigures> g_ends;
std::map<int, Figures> g_polled_n;
Figures g_intervals, g_dribbled;
struct LateConnect {
    std::string outcome;
    int64_t ms = -1;
    int usb_held = -1;
};
std::map<int, LateConnect> g_late;
constexpr int kEndSlowMs = 550;
constexpr int64_t kEndGoalMs = 12000;

// `n` light sources connected at speed, with everything to hand back, then
// every reply `late_ms` late; once a status poll was slow.
bool connected_then_slow(benchmark::State& state, Session& session, std::vector<std::unique_ptr<Lamp>>& lamps, int n,
                         int late_ms, const char* wait_for)
{
    for (int i = 0; i < n; ++i) lamps.push_back(std::make_unique<Lamp>(all_to_hand_back(), std::vector<lumisim::Fault>{}, true));
    if (session.wait_line("Connected Lumivex [", static_cast<size_t>(n), kConnectWaitMs) < 0) {
        fail(state, "not connected: " + session.why());
        return false;
    }
    for (auto& lamp : lamps) lamp->slow_down(late_ms);
    if (wait_for && session.wait_line(wait_for, 1, kConnectWaitMs) < 0) {
        fail(state, std::string("no \"") + wait_for + "\": " + session.why());
        return false;
    }
    return true;
}

template <bool Sigterm>
void end_run(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Session session(true, !Sigterm);
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        std::vector<std::unique_ptr<Lamp>> lamps;
        if (!connected_then_slow(state, session, lamps, n, kEndSlowMs, "Status polls of Lumivex on COM")) return;
        const int64_t t0 = now_ms();
        std::optional<int> code;
        if (Sigterm) {
            code = session.program().terminate(kConnectWaitMs);
        } else {
            session.click("bQuit");
            code = session.program().wait(kConnectWaitMs);
        }
        EndFigures f;
        f.ms = now_ms() - t0;
        f.code = code.value_or(-1);
        for (auto& lamp : lamps) f.handed_back += held(lamp->state(), true) == 0;
        g_ends[std::string(Sigterm ? "SIGTERM" : "\"Quit\"") + " with " + std::to_string(n)] = f;
        state.SetIterationTime(static_cast<double>(f.ms) / 1e3);
        state.counters["handed_back"] = f.handed_back;
    }
}

void polled_n(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    polled_lamps(state, n, g_polled_n[n]);
}

void connect_late(benchmark::State& state)
{
    const int late = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Session session;
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        const int64_t t0 = now_ms();
        Lamp lamp(lumisim::State{}, {{lumisim::FaultKind::delay, -1, 1, true, late}}, true);
        LateConnect& f = g_late[late];
        const int64_t deadline = now_ms() + kConnectWaitMs;
        while (now_ms() < deadline) {
            const std::string log = session.log_text();
            if (log.find("Connected Lumivex [") != std::string::npos) {
                f.outcome = "\"Connected\"";
                break;
            }
            if (log.find("Error connecting to Lumivex") != std::string::npos) {
                f.outcome = "\"Error connecting\"";
                break;
            }
            session.program().wait(50);
        }
        f.ms = now_ms() - t0;
        // A failed one's close, or the connected one's polls.
        session.program().wait(f.outcome == "\"Connected\"" ? 2000 : 12000);
        f.usb_held = held(lamp.state(), false);
        state.SetIterationTime(static_cast<double>(f.ms) / 1e3);
    }
}

// ------------------------------------------- holds, and what is left ---

// What a light source still has of the program's: channels under USB
// control, and settings not as its front panel wants them (a channel off,
// high gain, scale or boost on).
struct Left {
    int usb = -1;
    int unrestored = -1;
};
Left left_of(const lumisim::State& s)
{
    Left l{0, 0};
    for (const lumisim::Channel& c : s.channels) {
        l.usb += c.usb_control;
        l.unrestored += !c.on + c.high_gain + c.scale + c.boost;
    }
    return l;
}

struct HoldFigures {
    std::string outcome;
    int64_t longest_ms = -1;
    Left left;
    std::string captions;
};
std::map<std::string, HoldFigures> g_holds;
constexpr int64_t kOneBoundGoalMs = 10500;

// The connect's outcome as the log says it, once it says it.
std::string connect_outcome(Session& session, int64_t ms)
{
    const int64_t deadline = now_ms() + ms;
    while (now_ms() < deadline) {
        const std::string log = session.log_text();
        if (log.find("Connected Lumivex [") != std::string::npos) return "\"Connected\"";
        if (log.find("Error connecting to Lumivex") != std::string::npos) return "\"Error connecting\"";
        if (session.program().wait(50)) break;
    }
    return "";
}

// A light source that answers every reply MS late plugged in, fresh or found
// locked (each channel off, under USB control with high gain, scale and
// boost on): the connect fails; the GUI thread's longest hold from the "add"
// until the light source has been handed back (its port let go of).
void failing_connect(benchmark::State& state)
{
    const int late = static_cast<int>(state.range(0));
    const bool locked = state.range(1) != 0;
    for (auto _ : state) {
        Session session;
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        qn::bench::XHoldProbe probe(session.program().pid());
        if (!probe.started(static_cast<int>(kStartMs))) {
            fail(state, "no window to ping: " + probe.problem());
            return;
        }
        const int64_t t0 = now_ms();
        Lamp lamp(locked ? all_to_hand_back() : lumisim::State{}, {{lumisim::FaultKind::delay, -1, 1, true, late}},
                  true);
        HoldFigures& f = g_holds[std::string("failing connect, ") + (locked ? "locked" : "fresh") + " source, " +
                                 std::to_string(late) + " ms a reply"];
        f.outcome = connect_outcome(session, kConnectWaitMs);
        if (f.outcome == "\"Error connecting\"") lamp.wait_line_down(kConnectWaitMs);
        session.program().wait(kAfterMs);
        f.longest_ms = probe.stop().longest_ms;
        f.left = left_of(lamp.state());
        state.SetIterationTime(static_cast<double>(now_ms() - t0) / 1e3);
        state.counters["longest_ms"] = static_cast<double>(f.longest_ms);
    }
}

constexpr int kRevert = 0x014C;
constexpr int kReloadSlowMs = 300;

// Clicks "Reload Power-Up Defaults" and answers its box "Yes" (asked again
// until the light source has the command: the box may not be up yet).
bool reload(Session& session, Lamp& lamp, benchmark::State& state)
{
    session.click("bRevert");
    const int64_t deadline = now_ms() + kConnectWaitMs;
    while (!lamp.wait_frames(kRevert, 1, 200)) {
        if (now_ms() > deadline) {
            fail(state, "the reload never reached the light source: " + session.why());
            return false;
        }
        session.click("box:Yes");
    }
    return true;
}

// One light source connected at speed, everything to hand back, then every
// command 650 ms late: "Refresh Channel Displays" (range 0) or "Reload
// Power-Up Defaults" (1) runs into the connect's bound; the longest hold
// from the click until the light source has been handed back.
void read_again(benchmark::State& state)
{
    const bool reloading = state.range(0) != 0;
    for (auto _ : state) {
        Session session(true, true);
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        std::vector<std::unique_ptr<Lamp>> lamps;
        if (!connected_then_slow(state, session, lamps, 1, kLateMs, nullptr)) return;
        qn::bench::XHoldProbe probe(session.program().pid());
        if (!probe.started(static_cast<int>(kStartMs))) {
            fail(state, "no window to ping: " + probe.problem());
            return;
        }
        const int64_t t0 = now_ms();
        if (reloading) {
            if (!reload(session, *lamps[0], state)) return;
        } else {
            session.click("bRefresh");
        }
        lamps[0]->wait_line_down(kConnectWaitMs);
        session.program().wait(kAfterMs);
        HoldFigures& f = g_holds[std::string(reloading ? "\"Reload Power-Up Defaults\"" : "\"Refresh\"") + ", " +
                                 std::to_string(kLateMs) + " ms a reply"];
        f.outcome = lamps[0]->line_down() ? "handed back" : "port still open";
        f.longest_ms = probe.stop().longest_ms;
        f.left = left_of(lamps[0]->state());
        f.captions = session.captions();
        state.SetIterationTime(static_cast<double>(now_ms() - t0) / 1e3);
        state.counters["longest_ms"] = static_cast<double>(f.longest_ms);
    }
}

struct EndState {
    int code = -1;
    int64_t ms = -1;
    std::vector<Left> left;
    size_t failures = 0;  // "Communications failure" logged
};
std::map<std::string, EndState> g_end_states;

// The program's end at the moments a user meets, and what each light
// source is left with:
//   0: SIGTERM 1 s into the "Disconnect" of one light source 550 ms late;
//   1: SIGTERM 1 s into "Disconnect All" over three;
//   2: two SIGTERMs 1 s apart, three light sources 550 ms late;
//   3: "Reload Power-Up Defaults" of one 550 ms late, then SIGTERM 1 s on;
//   4: one status poll answered 900 ms late, the light source prompt
//      otherwise, then "Quit".
void end_state(benchmark::State& state)
{
    static const char* const kNames[] = {"SIGTERM during a \"Disconnect\"", "SIGTERM during \"Disconnect All\" (3)",
                                         "two SIGTERMs 1 s apart (3)", "\"Reload\" then SIGTERM (300 ms a reply)",
                                         "one poll 900 ms late, then \"Quit\""};
    const int which = static_cast<int>(state.range(0));
    const int n = which == 1 || which == 2 ? 3 : 1;
    for (auto _ : state) {
        Session session(true, true);
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        std::vector<std::unique_ptr<Lamp>> lamps;
        if (which == 4) {
            lamps.push_back(std::make_unique<Lamp>(all_to_hand_back(), std::vector<lumisim::Fault>{}, true));
            if (session.wait_line("Connected Lumivex [", 1, kConnectWaitMs) < 0) {
                fail(state, "not connected: " + session.why());
                return;
            }
            const int polled = lamps[0]->frames(kReadStatusBundle);
            lamps[0]->add_fault({lumisim::FaultKind::delay, kReadStatusBundle, 1, false, 900});
            // The late one, and a few after it.
            lamps[0]->wait_frames(kReadStatusBundle, polled + 4, kConnectWaitMs);
        } else if (!connected_then_slow(state, session, lamps, n, which == 3 ? kReloadSlowMs : kEndSlowMs, nullptr)) {
            return;
        }
        const int64_t t0 = now_ms();
        std::optional<int> code;
        switch (which) {
        case 0: session.click("dDisconnect"); break;
        case 1: session.click("miDisConnAll"); break;
        case 3:
            if (!reload(session, *lamps[0], state)) return;
            break;
        default: break;
        }
        if (which == 4) {
            session.click("bQuit");
            code = session.program().wait(kConnectWaitMs);
        } else {
            if (which != 2) session.program().wait(1000);
            ::kill(session.program().pid(), SIGTERM);
            if (which == 2) {
                session.program().wait(1000);
                ::kill(session.program().pid(), SIGTERM);
            }
            code = session.program().wait(kConnectWaitMs);
        }
        EndState& f = g_end_states[kNames[which]];
        f.ms = now_ms() - t0;
        f.code = code.value_or(-1);
        for (auto& lamp : lamps) f.left.push_back(left_of(lamp->state()));
        f.failures = count_lines(session.log_text(), "Communications failure on COM");
        state.SetIterationTime(static_cast<double>(f.ms) / 1e3);
    }
}

// The first of the lamps plugged next is polled every 1000 ms, by its
// section; the lamps' serial numbers count from 20000.
void intervals(benchmark::State& state)
{
    polled_lamps(state, 2, g_intervals,
                 "[Lumivex:" + std::to_string(20000 + g_plugged) + "]\nHWReportInterval=1000\n");
}

struct ConnectFigures {
    bool ran = false;
    std::vector<int64_t> first_poll_ms;  // from each one's plug
    Figures polled;
} g_connect_12;

void connect_12(benchmark::State& state)
{
    constexpr int kLamps = 12;
    for (auto _ : state) {
        Session session;
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        // Each plugged once the one before is listed: umockdev's add events
        // for twelve at once overrun its socket.
        std::vector<std::unique_ptr<Lamp>> lamps;
        for (int i = 0; i < kLamps; ++i) {
            lamps.push_back(std::make_unique<Lamp>(lumisim::State{}, kPollsLate));
            if (session.wait_line("Lumivex attached as COM", static_cast<size_t>(i + 1), kConnectWaitMs) < 0) {
                fail(state, "not attached: " + session.why());
                return;
            }
        }
        if (!measure_polls(state, session, lamps, g_connect_12.polled)) return;
        g_connect_12.first_poll_ms.clear();
        for (const auto& lamp : lamps) {
            const std::vector<int64_t> polls = lamp->polls();
            g_connect_12.first_poll_ms.push_back(polls.empty() ? -1 : polls.front() - lamp->plugged_ms());
        }
        g_connect_12.ran = true;
        state.SetIterationTime(static_cast<double>(g_connect_12.polled.measured_ms) / 1e3);
    }
}

struct PromptFigures {
    bool ran = false;
    double polls_per_s = 0;
    bool logged_slow = false;
} g_prompt_loaded;

void prompt_loaded(benchmark::State& state)
{
    constexpr int kBusy = 8;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Child>> busy;
        for (int i = 0; i < kBusy; ++i)
            busy.push_back(std::make_unique<Child>(
                "/bin/sh", std::vector<std::string>{"-c", "while :; do :; done"},
                qn::test::EnvChanges{{"LD_PRELOAD", std::nullopt}, {"UMOCKDEV_DIR", std::nullopt}}));
        Session session;
        {
            qn::bench::XHoldProbe up(session.program().pid());
            if (!started(session, up, state)) return;
        }
        const std::vector<std::unique_ptr<Lamp>> lamps = plug_polled_late(1, {});
        if (session.wait_line("Connected Lumivex [", 1, kConnectWaitMs) < 0) {
            fail(state, "not connected: " + session.why());
            return;
        }
        Figures f;
        if (!measure_polls(state, session, lamps, f)) return;
        for (auto& b : busy) b->terminate(kStartMs);
        g_prompt_loaded.polls_per_s = static_cast<double>(f.polls[0]) * 1000.0 / static_cast<double>(f.measured_ms);
        g_prompt_loaded.logged_slow = session.log_text().find("are slow") != std::string::npos;
        g_prompt_loaded.ran = true;
        state.SetIterationTime(static_cast<double>(f.measured_ms) / 1e3);
    }
}

void dribbled(benchmark::State& state)
{
    polled_lamps(state, 1, g_dribbled, "", {{lumisim::FaultKind::dribble, kReadStatusBundle, 1, true, 100}});
}

bool option(const char* a)
{
    if (std::strncmp(a, "--lamps=", 8) == 0) g_lamps = std::max(1, std::atoi(a + 8));
    else if (std::strncmp(a, "--seconds=", 10) == 0) g_seconds = std::max(1, std::atoi(a + 10));
    else if (std::strncmp(a, "--program=", 10) == 0) g_program = a + 10;
    else return false;
    return true;
}

int start()
{
    g_bed = std::make_unique<qn::test::Testbed>();
    if (!umockdev_in_mock_environment()) {
        std::cerr << "run under umockdev-wrapper" << std::endl;
        return 2;
    }
    g_x = std::make_unique<XServer>();
    if (g_x->display().empty()) {
        std::cerr << g_x->why() << std::endl;
        return 2;
    }
    // The probe pings there.
    setenv("DISPLAY", g_x->display().c_str(), 1);
    using run = void (*)(benchmark::State&);
    const std::pair<const char*, run> runs[] = {
        {"slow_device/connect", connect},
        {"slow_device/together", together},
        {"slow_device/connect_all", connect_all},
        {"slow_device/polled", polled},
        {"slow_device/quit", quit}};
    for (const auto& [name, body] : runs)
        benchmark::RegisterBenchmark(name, body)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    const std::pair<const char*, run> counted[] = {{"slow_device/end_sigterm", end_run<true>},
                                                   {"slow_device/end_quit", end_run<false>},
                                                   {"slow_device/polled_n", polled_n}};
    for (const auto& [name, body] : counted)
        benchmark::RegisterBenchmark(name, body)->Arg(1)->Arg(3)->Arg(6)->Iterations(1)->UseManualTime()->Unit(
            benchmark::kSecond);
    benchmark::RegisterBenchmark("slow_device/polled_n", polled_n)->Arg(8)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
    const std::pair<const char*, run> turns[] = {{"slow_device/intervals", intervals},
                                                 {"slow_device/connect_12", connect_12},
                                                 {"slow_device/prompt_loaded", prompt_loaded},
                                                 {"slow_device/dribbled", dribbled}};
    for (const auto& [name, body] : turns)
        benchmark::RegisterBenchmark(name, body)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("slow_device/connect_late", connect_late)
        ->Arg(200)->Arg(210)->Arg(220)->Arg(230)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("slow_device/failing_connect", failing_connect)
        ->ArgsProduct({{210, 400, 650}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("slow_device/read_again", read_again)
        ->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("slow_device/end_state", end_state)
        ->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    return 0;
}

double percent(const Figures& f)
{
    return f.measured_ms > 0 ? 100.0 * static_cast<double>(f.hold.total_ms) / static_cast<double>(f.measured_ms) : 0;
}

// "polls per light source a, b, ...; longest without one x, y, ... ms".
std::string poll_counts(const Figures& f)
{
    std::string polls, gaps;
    for (size_t n : f.polls) polls += (polls.empty() ? "" : ", ") + std::to_string(n);
    for (int64_t ms : f.unpolled_ms) gaps += (gaps.empty() ? "" : ", ") + std::to_string(ms);
    return "polls per light source " + polls + "; longest without one " + gaps + " ms";
}

// None went 15 s without a poll.
bool polled_often(const Figures& f)
{
    return std::all_of(f.unpolled_ms.begin(), f.unpolled_ms.end(), [](int64_t ms) { return ms <= 15000; });
}

int finish(const qn::bench::reporter&, bool goal)
{
    g_x.reset();
    g_bed.reset();
    bool met = !g_failed;
    if (g_connect.ran) {
        std::printf("connect, every command %d ms late: \"Error connecting\" %lld ms after the \"add\" (goal <= %lld); "
                    "held longest %lld ms, in all %lld ms (goal <= %lld)\n",
                    kLateMs, static_cast<long long>(g_connect.attach_to_failure_ms),
                    static_cast<long long>(kConnectGoalMs), static_cast<long long>(g_connect.hold.longest_ms),
                    static_cast<long long>(g_connect.hold.total_ms), static_cast<long long>(kHoldGoalMs));
        met = met && g_connect.attach_to_failure_ms <= kConnectGoalMs && g_connect.hold.longest_ms <= kHoldGoalMs;
    }
    if (g_together.ran) {
        std::printf("%d plugged together: the last \"Error connecting\" %lld ms after the first \"add\"; held longest "
                    "%lld ms (goal <= %lld), in all %lld ms\n",
                    g_lamps, static_cast<long long>(g_together.attach_to_failure_ms),
                    static_cast<long long>(g_together.hold.longest_ms), static_cast<long long>(kHoldGoalMs),
                    static_cast<long long>(g_together.hold.total_ms));
        met = met && g_together.hold.longest_ms <= kHoldGoalMs;
    }
    if (g_connect_all.ran) {
        std::printf("\"Connect All\" over %d listed: the last \"Error connecting\" %lld ms after the click; held "
                    "longest %lld ms (goal <= %lld), in all %lld ms\n",
                    g_lamps, static_cast<long long>(g_connect_all.attach_to_failure_ms),
                    static_cast<long long>(g_connect_all.hold.longest_ms), static_cast<long long>(kHoldGoalMs),
                    static_cast<long long>(g_connect_all.hold.total_ms));
        met = met && g_connect_all.hold.longest_ms <= kHoldGoalMs;
    }
    if (g_polled.ran) {
        std::printf("polled, each status poll %d ms late: held %lld ms of %lld (%.1f %%, goal <= %.0f %%), longest "
                    "%lld ms\n",
                    kPollLateMs, static_cast<long long>(g_polled.hold.total_ms),
                    static_cast<long long>(g_polled.measured_ms), percent(g_polled), kPolledGoalPercent,
                    static_cast<long long>(g_polled.hold.longest_ms));
        met = met && percent(g_polled) <= kPolledGoalPercent;
    }
    if (g_quit_ms >= 0) {
        std::printf("SIGTERM while the second of %d connects: ended with %d after %lld ms (goal 0 within %lld ms)\n",
                    g_lamps, g_quit_code, static_cast<long long>(g_quit_ms), static_cast<long long>(kQuitGoalMs));
        met = met && g_quit_code == 0 && g_quit_ms <= kQuitGoalMs;
    }
    for (const auto& [name, f] : g_ends) {
        std::printf("%s slow (every reply %d ms late): ended with %d after %lld ms (goal 0 within %lld ms); handed back "
                    "%d\n",
                    name.c_str(), kEndSlowMs, f.code, static_cast<long long>(f.ms), static_cast<long long>(kEndGoalMs),
                    f.handed_back);
        const int n = std::atoi(name.substr(name.rfind(' ') + 1).c_str());
        met = met && f.code == 0 && f.ms <= kEndGoalMs && f.handed_back == n;
    }
    for (const auto& [n, f] : g_polled_n) {
        std::printf("%d polled, each status poll %d ms late: held %lld ms of %lld (%.1f %%, goal <= %.0f %%), longest "
                    "%lld ms; %s\n",
                    n, kPollLateMs, static_cast<long long>(f.hold.total_ms), static_cast<long long>(f.measured_ms),
                    percent(f), kPolledGoalPercent, static_cast<long long>(f.hold.longest_ms),
                    poll_counts(f).c_str());
        met = met && percent(f) <= kPolledGoalPercent && polled_often(f);
    }
    if (g_intervals.ran) {
        std::printf("two polled every 1000 ms and every 25 ms, each status poll %d ms late: held %.1f %%; %s\n",
                    kPollLateMs, percent(g_intervals), poll_counts(g_intervals).c_str());
        met = met && percent(g_intervals) <= kPolledGoalPercent && polled_often(g_intervals);
    }
    if (g_connect_12.ran) {
        std::string firsts;
        for (int64_t ms : g_connect_12.first_poll_ms) firsts += (firsts.empty() ? "" : ", ") + std::to_string(ms);
        std::printf("12 plugged one after another, each status poll %d ms late: first polls %s ms after each plug; then held "
                    "%.1f %%; %s\n",
                    kPollLateMs, firsts.c_str(), percent(g_connect_12.polled), poll_counts(g_connect_12.polled).c_str());
        met = met && percent(g_connect_12.polled) <= kPolledGoalPercent && polled_often(g_connect_12.polled);
    }
    if (g_prompt_loaded.ran) {
        std::printf("a prompt one with 8 busy processes beside: %.1f status polls a second; logged slow: %s (goal: "
                    "no)\n",
                    g_prompt_loaded.polls_per_s, g_prompt_loaded.logged_slow ? "yes" : "no");
        met = met && !g_prompt_loaded.logged_slow;
    }
    if (g_dribbled.ran) {
        const size_t n = g_dribbled.polls.empty() ? 0 : g_dribbled.polls[0];
        std::printf("status replies dribbled at 100 ms a byte: held longest %lld ms (goal <= 2000), %.1f %% in all; "
                    "%zu polls in %lld ms, one every %lld ms\n",
                    static_cast<long long>(g_dribbled.hold.longest_ms), percent(g_dribbled), n,
                    static_cast<long long>(g_dribbled.measured_ms),
                    static_cast<long long>(n ? g_dribbled.measured_ms / static_cast<int64_t>(n) : -1));
        met = met && g_dribbled.hold.longest_ms <= 2000;
    }
    for (const auto& [late, f] : g_late)
        std::printf("connect, every reply %d ms late: %s after %lld ms; %d channels under USB control afterwards\n",
                    late, f.outcome.empty() ? "(nothing)" : f.outcome.c_str(), static_cast<long long>(f.ms), f.usb_held);
    for (const auto& [name, f] : g_holds) {
        std::printf("%s: %s; held longest %lld ms in one piece (goal <= %lld); left with %d channels under USB "
                    "control, %d settings unrestored%s%s\n",
                    name.c_str(), f.outcome.empty() ? "(nothing)" : f.outcome.c_str(),
                    static_cast<long long>(f.longest_ms), static_cast<long long>(kOneBoundGoalMs), f.left.usb,
                    f.left.unrestored, f.captions.empty() ? "" : "; windows: ", f.captions.c_str());
        met = met && f.longest_ms <= kOneBoundGoalMs && f.left.usb == 0;
    }
    for (const auto& [name, f] : g_end_states) {
        std::printf("%s: ended with %d after %lld ms; \"Communications failure\" logged %zu times; left with", name.c_str(),
                    f.code, static_cast<long long>(f.ms), f.failures);
        bool all_back = f.code == 0;
        for (size_t i = 0; i < f.left.size(); ++i) {
            std::printf("%s %d/%d", i ? "," : "", f.left[i].usb, f.left[i].unrestored);
            all_back = all_back && f.left[i].usb == 0 && f.left[i].unrestored == 0;
        }
        std::printf(" (channels under USB control/settings unrestored; goal 0/0 each)\n");
        met = met && all_back && f.ms <= kEndGoalMs;
    }
    std::cout << "goal: " << (met ? "met" : "missed") << (goal ? "" : " (not enforced)") << std::endl;
    return goal && !met ? 1 : 0;
}

}  // namespace

const qn::bench::program qn::bench::this_program{{}, option, start, finish};
