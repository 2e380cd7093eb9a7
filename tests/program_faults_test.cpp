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
constexpr uint64_t kConnectExchanges = 0;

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

size_t count_of(const std::optional<std::string>& text, const std::string& prefix)
{
    if (!text) return 0;
    size_t n = 0;
    for (const std::string& s : sentences(*text))
        if (s.rfind(prefix, 0) == 0) ++n;
    return n;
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

enum class Settings { writable, folder_read_only, ini_is_folder };
enum class Outcome { connects, fails };

struct Row {
    const char* name;
    lumisim::Options options;
    std::vector<Fault> faults;
    // The device hangs up (its last fault) and is then pulled out.
    bool pulled_by_fault = false;
    Outcome outcome = Outcome::connects;
    Settings settings = Settings::writable;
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
    {"slow", paced(), {always(FaultKind::delay, 40)}, false, Outcome::connects},
    {"pulled_after_first_exchange", {}, {gone_after(1)}, true, Outcome::fails},
    {"pulled_after_20th_exchange", {}, {gone_after(20)}, true, Outcome::fails},
    {"pulled_after_last_exchange", {}, {gone_after(kConnectExchanges)}, true, Outcome::connects},
    {"settings_folder_read_only", {}, {}, false, Outcome::connects, Settings::folder_read_only},
};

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
    std::ofstream(ini, std::ios::binary) << before;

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
    struct Restore {
        fs::path folder;
        ~Restore() { chmod(folder.c_str(), 0700); }
    } restore{config};

    auto lamp = std::make_unique<Lamp>(bed, Usb{"1", "ttyACM0"}, row.options, row.faults);
    Child first(program, args, env);
    ASSERT_TRUE(first.started());
    auto log_holds = [&](const std::function<bool(const std::optional<std::string>&)>& done) {
        return wait_for_file(log, done, kWaitMs, &first);
    };

    std::string com;
    const std::regex attached("Lumivex attached as (COM[0-9]+)");
    ASSERT_TRUE(log_holds([&](const std::optional<std::string>& text) {
        std::smatch m;
        if (!text || !std::regex_search(*text, m, attached)) return false;
        com = m[1];
        return true;
    })) << first.err() << "\n" << file_text(log);

    if (row.pulled_by_fault) {
        ASSERT_TRUE(lamp->wait_hung_up(kWaitMs)) << first.err() << "\n" << file_text(log);
        lamp->unplug();
    }
    const char* settled = row.outcome == Outcome::connects ? "Connected Lumivex [12345]" : "Lumivex Connection error reported.";
    ASSERT_TRUE(log_holds([&](const std::optional<std::string>& text) { return count_of(text, settled) == 1; }))
        << first.err() << "\n" << file_text(log);
    if (row.outcome == Outcome::connects && !row.pulled_by_fault) EXPECT_TRUE(holds(first.pid(), lamp->node()));
    std::fprintf(stderr, "replies at settle: %llu\n", (unsigned long long)lamp->replies());

    // Gone: removed from the program's list and its port closed.
    lamp->unplug();
    ASSERT_TRUE(log_holds([&](const std::optional<std::string>& text) {
        return count_of(text, "Lumivex removed from " + com) == 1;
    })) << first.err() << "\n" << file_text(log);
    EXPECT_FALSE(holds(first.pid(), lamp->node()));
    lamp.reset();

    // Still the one instance.
    {
        Child second(program, args, env);
        EXPECT_EQ(second.wait(kWaitMs), 183) << second.err();
        EXPECT_FALSE(sanitizer_spoke(second.err())) << second.err();
    }

    // The next light source is attached and connected as ever.
    Usb next{"2", "ttyACM1"};
    next.serial = "23456";
    auto good = std::make_unique<Lamp>(bed, next);
    ASSERT_TRUE(log_holds([&](const std::optional<std::string>& text) {
        return count_of(text, "Lumivex attached as ") == 2 && count_of(text, "Connected Lumivex [23456]") == 1;
    })) << first.err() << "\n" << file_text(log);
    EXPECT_TRUE(holds(first.pid(), good->node()));
    EXPECT_TRUE(first.running());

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
            for (const char* line : {"[Setup]\r\n", "WriteLog=1\r\n", "AutoOpenCntrls=1\r\n"})
                EXPECT_NE(after.find(line), std::string::npos) << after;
        }
        if (row.settings == Settings::folder_read_only) {
            EXPECT_EQ(after, before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
