// The real program against light sources and settings that go wrong: a
// device that never answers, answers garbage, answers short or slowly, or is
// pulled out in the middle of the connect; a settings folder it may not
// write. Each row runs the program offscreen under umockdev-wrapper with the
// simulator on the emulated device's side, and afterwards asks the same of
// every row: it did not crash and no sanitizer spoke, the port of the device
// that went is closed, a second start still ends with 183, the next light
// source plugged in is still attached and connected, and "Lumivex.ini" is
// either untouched or whole.
#include "umockdev_bed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumisim.h"
#include "qn_test_paths.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;
using lumisim::Fault;
using lumisim::FaultKind;

constexpr int64_t kWaitMs = 60000;
// Exchanges of a whole connect with the simulator's default light source.
constexpr uint64_t kConnectExchanges = 53;

std::vector<std::string> sentences(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = text.substr(at, end - at);
        size_t dash = line.find(" - ");
        out.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
        at = end + 1;
    }
    return out;
}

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
    Lamp(Testbed& bed, Usb usb, const lumisim::Options& options = {}, const std::vector<Fault>& faults = {})
        : bed_(bed), usb_(std::move(usb))
    {
        bed_.plug(usb_);
        int side = bed_.device_side(usb_);
        node_ = node_of(side);
        sim_ = std::make_unique<lumisim::Simulator>(side, true, lumisim::State{}, options);
        for (const Fault& f : faults) sim_->add_fault(f);
        sim_->set_log_sink([this](const lumisim::LogEntry& e) {
            std::lock_guard<std::mutex> g(lock_);
            if (e.kind == lumisim::LogEntry::Kind::hang_up) hung_ = true;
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

private:
    Testbed& bed_;
    Usb usb_;
    dev_t node_ = 0;
    bool plugged_ = true;
    std::unique_ptr<lumisim::Simulator> sim_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool hung_ = false;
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
    replugged_20,  // the first pulled out and plugged in again 20 times
};

struct Row {
    const char* name;
    lumisim::Options options;
    std::vector<Fault> faults;
    // The device hangs up (its last fault) and is then pulled out.
    bool pulled_by_fault = false;
    Outcome outcome = Outcome::connects;
    Settings settings = Settings::writable;
    Plugs plugs = Plugs::one;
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

const Row kRows[] = {
    {"never_answers", {}, {always(FaultKind::no_reply)}, false, Outcome::fails},
    {"answers_garbage", {}, {always(FaultKind::garbage)}, false, Outcome::fails},
    {"answers_one_byte_short", {}, {always(FaultKind::short_reply)}, false, Outcome::fails},
    // Every reply at 115200 baud after 40 ms of processing.
    {"slow", paced(), {always(FaultKind::delay, 40)}, false, Outcome::connects},
    {"pulled_after_first_exchange", {}, {gone_after(1)}, true, Outcome::fails},
    {"pulled_after_20th_exchange", {}, {gone_after(20)}, true, Outcome::fails},
    {"pulled_after_last_exchange", {}, {gone_after(kConnectExchanges)}, true, Outcome::connects},
    {"settings_folder_read_only", {}, {}, false, Outcome::connects, Settings::folder_read_only},
    {"ini_is_a_folder", {}, {}, false, Outcome::connects, Settings::ini_is_folder},
    {"two_at_once", {}, {}, false, Outcome::connects, Settings::writable, Plugs::two_at_once},
    {"replugged_20_times", {}, {}, false, Outcome::connects, Settings::writable, Plugs::replugged_20},
    {"file_size_limit", {}, {}, false, Outcome::connects, Settings::size_limited},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ProgramFaults : public ::testing::TestWithParam<Row> {};

TEST_P(ProgramFaults, SurvivesAndAnswersAfterwards)
{
    const Row& row = GetParam();
    Testbed bed;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    TempDir scratch;
    const fs::path runtime = scratch / "run";
    const fs::path config = scratch / "config" / "lumivex";
    const fs::path ini = config / "Lumivex.ini";
    const fs::path log = config / "LumiLog.txt";
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    fs::create_directories(config);
    const std::string before = "[Setup]\r\nWriteLog=1\r\nAutoOpenCntrls=1\r\n";
    if (row.settings == Settings::ini_is_folder) fs::create_directory(ini);
    else std::ofstream(ini, std::ios::binary) << before;
    // Without a log the simulators tell what the program did.
    const bool logged = row.settings != Settings::ini_is_folder && row.settings != Settings::size_limited;

    EnvChanges env{{"QT_QPA_PLATFORM", "offscreen"},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"XDG_CONFIG_HOME", (scratch / "config").string()}};
    std::string program = LUMIVEX_PROGRAM;
    std::vector<std::string> args;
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
    struct Restore {
        fs::path folder;
        ~Restore() { chmod(folder.c_str(), 0700); }
    } restore{config};

    std::vector<std::unique_ptr<Lamp>> lamps;
    lamps.push_back(std::make_unique<Lamp>(bed, Usb{"1", "ttyACM0"}, row.options, row.faults));
    if (row.plugs == Plugs::two_at_once) {
        Usb other{"3", "ttyACM2"};
        other.serial = "34567";
        lamps.push_back(std::make_unique<Lamp>(bed, other));
    }
    Child first(program, args, env);
    ASSERT_TRUE(first.started());
    auto log_holds = [&](const std::function<bool(const std::vector<std::string>&)>& done) {
        return wait_for_file(
            log, [&](const std::optional<std::string>& text) { return text && done(sentences(*text)); }, kWaitMs,
            &first);
    };
    auto count = [](const std::vector<std::string>& lines, const std::string& prefix) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& s) {
            return s.rfind(prefix, 0) == 0;
        }));
    };
    auto what_happened = [&] { return first.err() + "\n" + file_text(log); };
    const std::regex attached("^Lumivex attached as (COM[0-9]+)$");
    auto coms_of = [&](const std::vector<std::string>& lines) {
        std::vector<std::string> coms;
        for (const std::string& s : lines) {
            std::smatch m;
            if (std::regex_match(s, m, attached)) coms.push_back(m[1]);
        }
        return coms;
    };
    const char* settled =
        row.outcome == Outcome::connects ? "Connected Lumivex [" : "Lumivex Connection error reported.";

    // Attached, and connected or given up on.
    std::vector<std::string> coms;
    if (logged) {
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
            coms = coms_of(lines);
            return coms.size() == lamps.size() && (row.pulled_by_fault || count(lines, settled) == lamps.size());
        })) << what_happened();
        std::vector<std::string> distinct = coms;
        std::sort(distinct.begin(), distinct.end());
        EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << what_happened();
    } else {
        for (auto& lamp : lamps) ASSERT_TRUE(lamp->wait_replies(kConnectExchanges, kWaitMs)) << first.err();
    }
    if (row.pulled_by_fault) {
        ASSERT_TRUE(lamps[0]->wait_hung_up(kWaitMs)) << what_happened();
        lamps[0]->unplug();
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) { return count(lines, settled) == 1; }))
            << what_happened();
    }
    if (row.outcome == Outcome::connects && !row.pulled_by_fault)
        for (auto& lamp : lamps) EXPECT_TRUE(holds(first.pid(), lamp->node()));

    if (row.plugs == Plugs::replugged_20) {
        // Each time the same light source, so the same number; one attach
        // and one removal each time.
        for (int i = 1; i <= 20; ++i) {
            lamps[0]->unplug();
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                return count(lines, "Lumivex removed from ") == static_cast<size_t>(i);
            })) << what_happened();
            EXPECT_FALSE(holds(first.pid(), lamps[0]->node()));
            lamps[0] = std::make_unique<Lamp>(bed, Usb{"1", "ttyACM" + std::to_string(10 + i)});
            ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
                return count(lines, settled) == static_cast<size_t>(i + 1);
            })) << what_happened();
        }
        std::vector<std::string> lines = sentences(file_text(log));
        EXPECT_EQ(coms_of(lines), std::vector<std::string>(21, coms.at(0)));
        EXPECT_EQ(count(lines, "Lumivex removed from " + coms[0]), 20u);
        EXPECT_TRUE(holds(first.pid(), lamps[0]->node()));
    }

    // Gone: removed from the program's list and its port closed.
    std::vector<dev_t> gone;
    for (auto& lamp : lamps) {
        lamp->unplug();
        gone.push_back(lamp->node());
    }
    if (logged) {
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
            for (const std::string& com : coms)
                if (count(lines, "Lumivex removed from " + com) != (row.plugs == Plugs::replugged_20 ? 21u : 1u))
                    return false;
            return true;
        })) << what_happened();
        for (dev_t node : gone) EXPECT_FALSE(holds(first.pid(), node)) << what_happened();
    }

    // Still the one instance.
    ASSERT_FALSE(first.wait(0)) << "ended with " << first.wait(0).value_or(-1) << "\n" << what_happened();
    {
        Child second(program, args, env);
        EXPECT_EQ(second.wait(kWaitMs), 183) << second.err();
        EXPECT_FALSE(sanitizer_spoke(second.err())) << second.err();
    }

    // The next light source is attached and connected as ever (and, without
    // a log, the removals before it are done).
    const size_t attaches = coms_of(sentences(file_text(log))).size();
    Usb next{"2", "ttyACM1"};
    next.serial = "23456";
    auto good = std::make_unique<Lamp>(bed, next);
    if (logged) {
        ASSERT_TRUE(log_holds([&](const std::vector<std::string>& lines) {
            return coms_of(lines).size() == attaches + 1 && count(lines, "Connected Lumivex [23456]") == 1;
        })) << what_happened();
    } else {
        ASSERT_TRUE(good->wait_replies(kConnectExchanges, kWaitMs)) << first.err();
        for (dev_t node : gone) EXPECT_FALSE(holds(first.pid(), node));
    }
    EXPECT_TRUE(holds(first.pid(), good->node()));
    // Their device sides stayed open until now: the removal alone closed
    // the ports.
    lamps.clear();

    // Ended by a session's end, not by a fault of its own.
    EXPECT_EQ(first.terminate(kWaitMs), 128 + SIGTERM) << first.err();
    EXPECT_FALSE(sanitizer_spoke(first.err())) << first.err();
    good.reset();

    // Untouched, or the whole of what the program wrote: every line it read
    // is still there, and the last line is complete.
    if (row.settings == Settings::ini_is_folder) {
        EXPECT_TRUE(fs::is_directory(ini));
    } else {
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
        if (row.settings == Settings::folder_read_only) EXPECT_EQ(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
