// The real program against light sources and files that go wrong: a device
// that never answers, answers garbage, answers short or slowly, or is pulled
// out in the middle of the connect, of a status poll or of a timer file's
// load; a settings folder it may not write; a timer file of noise, and one
// whose name leads out of its folder. Each row runs the program offscreen
// under umockdev-wrapper with the simulator on the emulated device's side
// and a probe of ours preloaded into it (its heartbeat, and the clicks of a
// person where a row needs them), and afterwards asks the same of every row:
// it did not crash and no sanitizer spoke, the port of the device that went
// is closed, a second start still ends with 183, the next light source
// plugged in is still attached and connected, "Lumivex.ini" is either
// untouched or whole, every timer file is untouched, and the main thread was
// never held longer than the row's device and time-outs explain.
#include "umockdev_bed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumisim.h"
#include "lumisim_states.h"
#include "lumivex_ctrl.h"
#include "qn_test_paths.h"
#include "text_match.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;
using lumisim::Fault;
using lumisim::FaultKind;
using qn::test::all_to_hand_back;

constexpr int64_t kWaitMs = 60000;
// Exchanges of a whole connect with the simulator's default light source.
constexpr uint64_t kConnectExchanges = 53;

// The character device behind the device side's tty, as the program holds it.
dev_t node_of(int device_side)
{
    const char* name = ptsname(device_side);
    struct stat st {};
    if (name == nullptr || ::stat(name, &st) != 0) return 0;
    return st.st_rdev;
}

bool holds(pid_t pid, dev_t node)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == node) return true;
    }
    return false;
}

bool sanitizer_spoke(const std::string& err)
{
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// A light source on the emulated bus, served by the simulator, which owns
// the device side so that its hang-ups close it as a pulled cable does.
class Lamp {
public:
    Lamp(Testbed& bed, Usb usb, const lumisim::Options& options = {}, const std::vector<Fault>& faults = {},
         const lumisim::State& state = {})
        : bed_(bed), usb_(std::move(usb))
    {
        bed_.plug(usb_);
        int side = bed_.device_side(usb_);
        node_ = node_of(side);
        sim_ = std::make_unique<lumisim::Simulator>(side, true, state, options);
        for (const Fault& f : faults) sim_->add_fault(f);
        sim_->set_log_sink([this](const lumisim::LogEntry& e) {
            std::lock_guard<std::mutex> g(lock_);
            if (e.kind == lumisim::LogEntry::Kind::hang_up) hung_ = true;
            if (e.kind == lumisim::LogEntry::Kind::line_down) line_down_ = true;
            if (e.kind == lumisim::LogEntry::Kind::reply) ++replies_;
            changed_.notify_all();
        });
        sim_->start();
    }
    ~Lamp() { sim_->stop(); }
    Lamp(const Lamp&) = delete;
    Lamp& operator=(const Lamp&) = delete;

    bool wait_hung_up(int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return hung_; });
    }
    // The program let go of the line: its port is closed.
    bool wait_line_down(int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return line_down_; });
    }
    bool wait_replies(uint64_t n, int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return replies_ >= n; });
    }
    uint64_t replies() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return replies_;
    }
    void unplug()
    {
        if (plugged_) bed_.unplug(usb_);
        plugged_ = false;
    }
    dev_t node() const { return node_; }
    lumisim::State state() const { return sim_->state(); }

private:
    Testbed& bed_;
    Usb usb_;
    dev_t node_ = 0;
    bool plugged_ = true;
    std::unique_ptr<lumisim::Simulator> sim_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool hung_ = false;
    bool line_down_ = false;
    uint64_t replies_ = 0;
};

enum class Settings {
    writable,
    folder_read_only,
    ini_is_folder,  // and so no log either
    size_limited,   // files cut at a few bytes: the log is soon cut short
};
enum class Outcome { connects, fails };
enum class Plugs {
    one,
    two_at_once,   // a second light source plugged in with the first
    two_alike,     // a second one like the first (its state and faults) plugged in with it
    replugged_20,  // the first pulled out and plugged in again 20 times
};

// Timer configurations in the folder "Timers" before the program starts.
enum class TimerFiles {
    none,
    one,    // "run": both event pairs of every channel and output in use
    noise,  // "noise": 10 MB of random bytes
};
// What a person does once the timer window shows the controller.
enum class Drive {
    nothing,
    load,     // loads the listed configuration `drive_name`
    foreign,  // loads, then deletes, an entry whose file is `drive_name`
};

// The longest the program's main thread may go without turning its event
// loop. Every light-source command holds it until the reply is read or the
// port's time-outs run out, and a connect holds it for its whole sequence,
// the hand-back of the channels when it fails, and the building of the
// controller's windows when it succeeds. So a row's bound is the device time
// of its longest such handler, as the row's device and the port's time-outs
// make it, plus the program's own work in that handler.
//
// Port time-outs: a reply header that never comes ends its read after
// 700 ms; a payload one byte short, after 500 + 100 ms. A bad reply is
// followed by a flush, which may flush once more, and each flush first waits
// for the line to be quiet 20 ms (after a short reply nothing follows) or
// 500 ms at most (garbage may keep coming).
constexpr int64_t kHeaderTimeoutMs = 700;
constexpr int64_t kShortPayloadMs = 500 + 100;
constexpr int64_t kQuietMs = 20;
constexpr int64_t kDrainMs = 500;
constexpr int64_t kTransactionsPerFailure = 3;  // the command, its flush and the flush's flush
// 40 ms of processing and the bytes of a frame and its reply (at most 8 + 35)
// at 115200 baud, 86.8 us each.
constexpr int64_t kSlowExchangeMs = 40 + 4;
// The connect's exchanges and the channel windows' two commands each.
constexpr int64_t kConnectHeld = kConnectExchanges + 2 * lumisim::kChannels;
// A connect that fails at its first command (the flush, which flushes once
// more) and then hands the channels back, one command each.
constexpr int64_t kFailedConnectTransactions = 2 + kTransactionsPerFailure * lumisim::kChannels;
// The emulated line does not pass a hang-up on: the program hears silence,
// which its header read ends after the header's time-out (a removal, which
// it hears at once, closes the port).
constexpr int64_t kHungUpMs = kHeaderTimeoutMs;
// Building the controller, channel and timer windows and loading a timer
// file, which no time-out bounds. The most was reading 10 MB of noise: a
// plain build took up to about 500 ms of it with every core busy; a
// sanitizer build takes its own factor of that (ThreadSanitizer about 1 s
// alone, 6 s with every core busy).
constexpr int64_t kOwnWorkPlainMs = 1500;
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kOwnWorkMs = kOwnWorkPlainMs * 3;
#elif defined(__SANITIZE_THREAD__)
constexpr int64_t kOwnWorkMs = kOwnWorkPlainMs * 8;
#else
constexpr int64_t kOwnWorkMs = kOwnWorkPlainMs;
#endif

struct Row {
    const char* name = "";
    lumisim::Options options{};
    lumisim::State state{};
    std::vector<Fault> faults{};
    // The device hangs up (its last fault) and is then pulled out.
    bool pulled_by_fault = false;
    Outcome outcome = Outcome::connects;
    Settings settings = Settings::writable;
    Plugs plugs = Plugs::one;
    TimerFiles timer_files = TimerFiles::none;
    Drive drive = Drive::nothing;
    const char* drive_name = "";
    // Logged once the fault has struck, before the device is pulled out.
    const char* logged_after_fault = nullptr;
    // How often by the removal, when counted.
    std::optional<size_t> times_logged{};
    // The device time of the longest handler (see kOwnWorkMs).
    int64_t device_ms = 0;
};

lumisim::Options paced()
{
    lumisim::Options o;
    o.pace = true;
    return o;
}

Fault always(FaultKind kind, int value = 0) { return Fault{kind, -1, 1, true, value}; }

// The device sends its n-th reply whole, then hangs up.
Fault gone_after(uint64_t n) { return Fault{FaultKind::hang_up_in_reply, -1, n, false, 255}; }

// The device hangs up in the middle of the reply to the nth frame of `code`.
Fault gone_in_reply_to(int code, uint64_t n) { return Fault{FaultKind::hang_up_in_reply, code, n, false, 1}; }
constexpr int kReadStatusBundle = 0x0148;
constexpr int kWriteLEDTimer1 = 0x00D0;

const Row kRows[] = {
    {.name = "never_answers",
     .faults = {always(FaultKind::no_reply)},
     .outcome = Outcome::fails,
     .device_ms = kHeaderTimeoutMs},
    {.name = "answers_garbage",
     .faults = {always(FaultKind::garbage)},
     .outcome = Outcome::fails,
     .device_ms = kFailedConnectTransactions * kDrainMs},
    {.name = "answers_one_byte_short",
     .faults = {always(FaultKind::short_reply)},
     .outcome = Outcome::fails,
     .device_ms = kFailedConnectTransactions * (kShortPayloadMs + kQuietMs)},
    // Every reply at 115200 baud after 40 ms of processing.
    {.name = "slow",
     .options = paced(),
     .faults = {always(FaultKind::delay, 40)},
     .device_ms = kConnectHeld * kSlowExchangeMs},
    // Every command answered 650 ms late, within the port's time-outs, with
    // everything to hand back: each connect ends at its bound, its close
    // hands back under a bound of its own, and the second light source is
    // connected only after the event loop has turned.
    {.name = "answers_every_command_650ms_late_two_at_once",
     .state = all_to_hand_back(),
     .faults = {always(FaultKind::delay, 650)},
     .outcome = Outcome::fails,
     .plugs = Plugs::two_alike,
     .device_ms = lumivex::kLumivexConnectBoundMs + lumivex::kLumivexCloseBoundMs},
    {.name = "pulled_after_first_exchange",
     .faults = {gone_after(1)},
     .pulled_by_fault = true,
     .outcome = Outcome::fails,
     .device_ms = kHungUpMs},
    {.name = "pulled_after_20th_exchange",
     .faults = {gone_after(20)},
     .pulled_by_fault = true,
     .outcome = Outcome::fails,
     .device_ms = kHungUpMs},
    {.name = "pulled_after_last_exchange",
     .faults = {gone_after(kConnectExchanges)},
     .pulled_by_fault = true,
     .device_ms = kHungUpMs},
    // The connect's status read is the first; the channel windows are up
    // and the controller window polls before the fourth. The failure is
    // reported once, whatever follows it on the dead line; then polling
    // stops.
    {.name = "pulled_while_a_channel_window_polls",
     .faults = {gone_in_reply_to(kReadStatusBundle, 4)},
     .pulled_by_fault = true,
     .logged_after_fault = "Communications failure on COM",
     .times_logged = 1,
     .device_ms = kHungUpMs},
    // The second timer write of the load.
    {.name = "pulled_while_a_timer_file_is_written_to_it",
     .faults = {gone_in_reply_to(kWriteLEDTimer1, 2)},
     .pulled_by_fault = true,
     .timer_files = TimerFiles::one,
     .drive = Drive::load,
     .drive_name = "run",
     .logged_after_fault = "Communications failure on COM",
     .device_ms = kHungUpMs},
    // From the fourth status poll on, bytes without end and no reply: the
    // flush's wait for quiet ends at its bound with more than any reply
    // accounts for, and the line fails once, its port closed while the
    // device is still plugged in.
    {.name = "babbles_without_end",
     .faults = {Fault{FaultKind::endless_bytes, kReadStatusBundle, 4}},
     .logged_after_fault = "Communications failure on COM",
     .times_logged = 1,
     .device_ms = kDrainMs},
    {.name = "settings_folder_read_only", .settings = Settings::folder_read_only},
    {.name = "ini_is_a_folder", .settings = Settings::ini_is_folder},
    {.name = "file_size_limit", .settings = Settings::size_limited},
    {.name = "timer_file_of_10MB_random_bytes",
     .timer_files = TimerFiles::noise,
     .drive = Drive::load,
     .drive_name = "noise"},
    // No listing gives such a name: the entry is made for it. Load and
    // delete would reach the settings file beside the folder.
    {.name = "timer_file_name_with_dot_dot", .drive = Drive::foreign, .drive_name = "../Lumivex.ini"},
    {.name = "two_at_once", .plugs = Plugs::two_at_once},
    {.name = "replugged_20_times", .plugs = Plugs::replugged_20},
};

// A timer configuration for the light source "12345": its cycle, and both
// event pairs of every LED channel and TTL output in use.
std::string run_config()
{
    std::string text = "[LUMIVEX:12345]\r\nCYCLE_TIME=900\r\nUSE_AUX=1\r\nRUN_INCLUDE=1\r\nD0_CYCLE=1\r\n";
    for (char kind : {'L', 'A'})
        for (int i = 0; i < 4; ++i) {
            const std::string k = std::string(1, kind) + std::to_string(i) + ":";
            text += k + "ENAB1=1\r\n" + k + "ENAB2=1\r\n" + k + "ON1=10\r\n" + k + "ON2=300\r\n" + k +
                    "OFF1=100\r\n" + k + "OFF2=400\r\n";
        }
    return text;
}

// splitmix64: cheap enough for 10 MB in a sanitizer build without
// optimisation.
std::string noise(size_t size)
{
    std::string text(size, '\0');
    uint64_t state = 19;
    for (size_t at = 0; at < size; at += 8) {
        uint64_t word = (state += 0x9E3779B97F4A7C15u);
        word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9u;
        word = (word ^ (word >> 27)) * 0x94D049BB133111EBu;
        word ^= word >> 31;
        std::memcpy(&text[at], &word, std::min<size_t>(8, size - at));
    }
    return text;
}

std::map<std::string, std::string> files_of(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out[e.path().filename().string()] = file_text(e.path());
    return out;
}

// The probe's line: the longest gap between two heartbeats (us), the
// heartbeats, the actions done, and the longest gap the program held (less
// what the machine kept the thread waiting for a processor).
struct ProbeLine {
    long long longest_us = -1;
    long long ticks = 0;
    int done = 0;
    long long longest_held_us = -1;
};
std::optional<ProbeLine> probe_line(const std::optional<std::string>& text)
{
    ProbeLine p;
    if (!text ||
        std::sscanf(text->c_str(), "%lld %lld %d %lld", &p.longest_us, &p.ticks, &p.done, &p.longest_held_us) != 4)
        return std::nullopt;
    return p;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

size_t count(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// The numbers the log attached light sources as, in order.
std::vector<std::string> coms_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> coms;
    for (const std::string& s : lines)
        if (auto m = match_whole(s, "^Lumivex attached as (COM[0-9]+)$")) coms.push_back((*m)[1]);
    return coms;
}

// A row's run, in the order of the test: its folders and files, the program
// and how it is started, the light sources, then what each kind of row does
// and checks. Its members go in the reverse order of their making, the
// program before the light sources and those before the folders.
class ProgramFaults : public ::testing::TestWithParam<Row> {
protected:
    // ------------------------------------------------------------ arrange

    void make_files()
    {
        fs::create_directory(runtime);
        chmod(runtime.c_str(), 0700);
        fs::create_directories(config);
        if (row.settings == Settings::ini_is_folder) fs::create_directory(ini);
        else std::ofstream(ini, std::ios::binary) << before;
        if (row.timer_files != TimerFiles::none) {
            fs::create_directory(timers);
            chmod(timers.c_str(), 0700);
            if (row.timer_files == TimerFiles::one) std::ofstream(timers / "run.ini", std::ios::binary) << run_config();
            else std::ofstream(timers / "noise.ini", std::ios::binary) << noise(10 << 20);
        }
        timers_before = files_of(timers);
    }

    // The program, under a wrapper where the row's settings folder asks for one.
    void choose_program()
    {
        if (row.settings == Settings::folder_read_only) {
            // The log is there to be written; nothing new can be made.
            std::ofstream(log, std::ios::binary).flush();
            chmod(config.c_str(), 0555);
            // Root writes anywhere: the program runs without that right.
            if (geteuid() == 0) {
                args = {"--bounding-set=-dac_override,-dac_read_search,-fowner", "--", program};
                program = "/usr/bin/setpriv";
            }
        }
        if (row.settings == Settings::size_limited) {
            args = {"--fsize=200", "--", program};
            program = "/usr/bin/prlimit";
        }
    }

    void plug_lamps()
    {
        lamps.push_back(std::make_unique<Lamp>(bed, Usb{"1", "ttyACM0"}, row.options, row.faults, row.state));
        if (row.plugs == Plugs::two_at_once || row.plugs == Plugs::two_alike) {
            Usb other{"3", "ttyACM2"};
            other.serial = "34567";
            if (row.plugs == Plugs::two_at_once) lamps.push_back(std::make_unique<Lamp>(bed, other));
            else lamps.push_back(std::make_unique<Lamp>(bed, other, row.options, row.faults, row.state));
        }
    }

    // The first program carries the probe.
    void start_program()
    {
        EnvChanges probed = env;
        const char* preloaded = std::getenv("LD_PRELOAD");
        probed["LD_PRELOAD"] = std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") + QN_PROGRAM_PROBE;
        probed["QN_PROBE_FILE"] = probe.string();
        if (row.drive == Drive::load) probed["QN_PROBE_LOAD"] = row.drive_name;
        if (row.drive == Drive::foreign) probed["QN_PROBE_FOREIGN"] = row.drive_name;
        first = std::make_unique<Child>(program, args, probed);
        ASSERT_TRUE(first->started());
    }

    // ---------------------------------------------------------------- act

    // Attached, and connected or given up on.
    void wait_settled()
    {
        if (logged) {
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                coms = coms_of(lines);
                return coms.size() == lamps.size() && (row.pulled_by_fault || count(lines, settled) == lamps.size());
            })) << what_happened();
            std::vector<std::string> distinct = coms;
            std::sort(distinct.begin(), distinct.end());
            EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << what_happened();
        } else {
            for (auto& lamp : lamps) ASSERT_TRUE(lamp->wait_replies(kConnectExchanges, kWaitMs)) << first->err();
        }
    }

    // Rows whose person loads or deletes a timer configuration.
    void drive()
    {
        // The person's clicks have returned.
        auto acted = [](const std::optional<std::string>& text) {
            return probe_line(text).value_or(ProbeLine{}).done > 0;
        };
        ASSERT_TRUE(wait_for_file(probe, acted, kWaitMs, first.get())) << what_happened();
        if (row.drive == Drive::load && row.timer_files == TimerFiles::one) {
            // The first channel's pairs went out from the file before the
            // device went.
            const lumisim::Timer(&pairs)[2] = lamps[0]->state().channels[0].timers;
            EXPECT_TRUE(pairs[0].set && pairs[0].on == 10 && pairs[0].off == 100) << what_happened();
            EXPECT_TRUE(pairs[1].set && pairs[1].on == 300 && pairs[1].off == 400) << what_happened();
        }
        if (row.drive == Drive::foreign) {
            // Neither found nor deleted.
            EXPECT_NE(first->err().find("Unable to locate timer configuration file"), std::string::npos)
                << what_happened();
            EXPECT_TRUE(fs::exists(ini));
        }
    }

    // Rows whose fault fails the line of a device that stays plugged in.
    void failed_while_plugged()
    {
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
            return count(lines, row.logged_after_fault) > 0;
        })) << what_happened();
        // The port is closed after the line is logged.
        ASSERT_TRUE(lamps[0]->wait_line_down(kWaitMs)) << what_happened();
        EXPECT_FALSE(holds(first->pid(), lamps[0]->node())) << what_happened();
    }

    // Rows whose device hangs up: then it is pulled out.
    void pull_after_fault()
    {
        ASSERT_TRUE(lamps[0]->wait_hung_up(kWaitMs)) << what_happened();
        if (row.logged_after_fault) {
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                return count(lines, row.logged_after_fault) > 0;
            })) << what_happened();
        }
        lamps[0]->unplug();
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) { return count(lines, settled) == 1; }))
            << what_happened();
    }

    // Each time the same light source, so the same number; one attach and
    // one removal each time.
    void replug_20_times()
    {
        for (int i = 1; i <= 20; ++i) {
            lamps[0]->unplug();
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                return count(lines, "Lumivex removed from ") == static_cast<size_t>(i);
            })) << what_happened();
            EXPECT_FALSE(holds(first->pid(), lamps[0]->node()));
            lamps[0] = std::make_unique<Lamp>(bed, Usb{"1", "ttyACM" + std::to_string(10 + i)});
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                return count(lines, settled) == static_cast<size_t>(i + 1);
            })) << what_happened();
        }
        std::vector<std::string> lines = sentences(file_text(log));
        EXPECT_EQ(coms_of(lines), std::vector<std::string>(21, coms.at(0)));
        EXPECT_EQ(count(lines, "Lumivex removed from " + coms[0]), 20u);
        EXPECT_TRUE(holds(first->pid(), lamps[0]->node()));
    }

    // Gone: removed from the program's list and its port closed.
    void unplug_all()
    {
        for (auto& lamp : lamps) {
            lamp->unplug();
            gone.push_back(lamp->node());
        }
        if (!logged) return;
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
            for (const std::string& com : coms)
                if (count(lines, "Lumivex removed from " + com) != (row.plugs == Plugs::replugged_20 ? 21u : 1u))
                    return false;
            return true;
        })) << what_happened();
        for (dev_t node : gone) EXPECT_FALSE(holds(first->pid(), node)) << what_happened();
        if (row.times_logged) {
            EXPECT_EQ(count(sentences(file_text(log)), row.logged_after_fault), *row.times_logged) << what_happened();
        }
    }

    // -------------------------------------------------------------- check

    void check_still_one_instance()
    {
        ASSERT_FALSE(first->wait(0)) << "ended with " << first->wait(0).value_or(-1) << "\n" << what_happened();
        Child second(program, args, env);
        EXPECT_EQ(second.wait(kWaitMs), 183) << second.err();
        EXPECT_FALSE(sanitizer_spoke(second.err())) << second.err();
    }

    // The next light source is attached and connected as ever (and, without
    // a log, the removals before it are done).
    void check_next_connects()
    {
        const size_t attaches = coms_of(sentences(file_text(log))).size();
        Usb next{"2", "ttyACM1"};
        next.serial = "23456";
        good = std::make_unique<Lamp>(bed, next);
        if (logged) {
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                return coms_of(lines).size() == attaches + 1 && count(lines, "Connected Lumivex [23456]") == 1;
            })) << what_happened();
        } else {
            ASSERT_TRUE(good->wait_replies(kConnectExchanges, kWaitMs)) << first->err();
            for (dev_t node : gone) EXPECT_FALSE(holds(first->pid(), node));
        }
        EXPECT_TRUE(holds(first->pid(), good->node()));
    }

    // A session's end ends it as "Quit" does.
    void check_session_end()
    {
        EXPECT_EQ(first->terminate(kWaitMs), 0) << first->err();
        EXPECT_FALSE(sanitizer_spoke(first->err())) << first->err();
    }

    // The main thread's longest hold: a gap between heartbeats less the
    // time a busy machine kept the thread from a processor, which the
    // program does not hold.
    void check_heartbeat()
    {
        const std::optional<ProbeLine> beat = probe_line(file_text(probe));
        ASSERT_TRUE(beat && beat->ticks > 1) << "no heartbeat\n" << file_text(probe);
        const int64_t longest_ms = (beat->longest_us + 999) / 1000;
        const int64_t held_ms = (beat->longest_held_us + 999) / 1000;
        const int64_t bound_ms = row.device_ms + kOwnWorkMs;
        std::printf("[ heartbeat] %s: longest hold %lld ms, longest gap %lld ms (bound %lld ms) over %lld beats of 50 "
                    "ms\n",
                    row.name, static_cast<long long>(held_ms), static_cast<long long>(longest_ms),
                    static_cast<long long>(bound_ms), beat->ticks);
        RecordProperty("longest_gap_ms", std::to_string(longest_ms));
        RecordProperty("longest_hold_ms", std::to_string(held_ms));
        EXPECT_LE(held_ms, bound_ms);
    }

    // Untouched, or the whole of what the program wrote: every line it read
    // is still there, and the last line is complete.
    void check_settings_file()
    {
        if (row.settings == Settings::ini_is_folder) {
            EXPECT_TRUE(fs::is_directory(ini));
            return;
        }
        ASSERT_TRUE(fs::is_regular_file(ini));
        std::string after = file_text(ini);
        if (after != before) {
            EXPECT_EQ(after.back(), '\n') << after;
            std::vector<std::string> lines;
            std::istringstream in(after);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
            }
            for (const char* line : {"[Setup]", "WriteLog=1", "AutoOpenCntrls=1"})
                EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << after;
        }
        if (row.settings == Settings::folder_read_only) {
            EXPECT_EQ(after, before);
        }
    }

    // ------------------------------------------------------------ helpers

    bool log_holds(const std::function<bool(const std::vector<std::string>&)>& done)
    {
        return wait_for_file(
            log, [&](const std::optional<std::string>& text) { return text && done(sentences(*text)); }, kWaitMs,
            first.get());
    }
    std::string what_happened() { return first->err() + "\n" + file_text(log); }

    const Row& row = GetParam();
    Testbed bed;
    TempDir scratch;
    const fs::path runtime = scratch / "run";
    const fs::path config = scratch / "config" / "lumivex";
    const fs::path ini = config / "Lumivex.ini";
    const fs::path log = config / "LumiLog.txt";
    const fs::path timers = config / "Timers";
    const fs::path probe = scratch / "probe";
    const std::string before = "[Setup]\r\nWriteLog=1\r\nAutoOpenCntrls=1\r\n";
    std::map<std::string, std::string> timers_before;
    // Without a log the simulators tell what the program did.
    const bool logged = row.settings != Settings::ini_is_folder && row.settings != Settings::size_limited;
    const char* const settled =
        row.outcome == Outcome::connects ? "Connected Lumivex [" : "Lumivex Connection error reported.";
    const EnvChanges env{{"QT_QPA_PLATFORM", "offscreen"},
                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                         {"XDG_RUNTIME_DIR", runtime.string()},
                         {"XDG_CONFIG_HOME", (scratch / "config").string()}};
    std::string program = LUMIVEX_PROGRAM;
    std::vector<std::string> args;
    struct Restore {
        fs::path folder;
        ~Restore() { chmod(folder.c_str(), 0700); }
    } restore{config};
    std::vector<std::unique_ptr<Lamp>> lamps;
    std::unique_ptr<Child> first;
    std::vector<std::string> coms;
    std::vector<dev_t> gone;
    std::unique_ptr<Lamp> good;
};

TEST_P(ProgramFaults, SurvivesAndAnswersAfterwards)
{
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    make_files();
    choose_program();
    plug_lamps();
    ASSERT_NO_FATAL_FAILURE(start_program());

    ASSERT_NO_FATAL_FAILURE(wait_settled());
    if (row.drive != Drive::nothing) {
        ASSERT_NO_FATAL_FAILURE(drive());
    }
    if (row.pulled_by_fault) {
        ASSERT_NO_FATAL_FAILURE(pull_after_fault());
    } else if (row.logged_after_fault) {
        ASSERT_NO_FATAL_FAILURE(failed_while_plugged());
    } else if (row.outcome == Outcome::connects) {
        for (auto& lamp : lamps) EXPECT_TRUE(holds(first->pid(), lamp->node()));
    }
    if (row.plugs == Plugs::replugged_20) {
        ASSERT_NO_FATAL_FAILURE(replug_20_times());
    }
    ASSERT_NO_FATAL_FAILURE(unplug_all());

    ASSERT_NO_FATAL_FAILURE(check_still_one_instance());
    ASSERT_NO_FATAL_FAILURE(check_next_connects());
    // Their device sides stayed open until now: the removal alone closed
    // the ports.
    lamps.clear();
    check_session_end();
    good.reset();
    ASSERT_NO_FATAL_FAILURE(check_heartbeat());
    EXPECT_TRUE(files_of(timers) == timers_before) << "the timer files changed";
    check_settings_file();
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
