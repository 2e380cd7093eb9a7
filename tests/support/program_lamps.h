// The real program with light sources that umockdev emulates and the
// simulator plays, for program-level tests: each light source a Lamp that
// tells the frames it took in and when its line went down, what a light
// source still has of the program's, and the fixture that starts the program
// offscreen with folders of its own, the probe preloaded for its clicks and
// its heartbeat. For programs that run under umockdev-wrapper; include it
// before any Qt header.
#pragma once

#include "umockdev_bed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "lumisim.h"
#include "lumisim_states.h"
#include "qn_test_paths.h"
#include "text_match.h"

namespace qn::test {

namespace fs = std::filesystem;

// Long enough for anything a case waits for, on a loaded machine.
inline constexpr int64_t kWaitMs = 120000;

// A light source on the emulated bus, served by the simulator.
class Lamp {
public:
    Lamp(Testbed& bed, int n, const lumisim::State& state, const std::vector<lumisim::Fault>& faults = {})
        : bed_(bed)
    {
        usb_.port = std::to_string(n + 1);
        usb_.tty = "ttyACM" + std::to_string(n);
        usb_.serial = std::to_string(20000 + n);
        bed_.plug(usb_);
        sim_ = std::make_unique<lumisim::Simulator>(bed_.device_side(usb_), false, state, lumisim::Options{});
        for (const lumisim::Fault& f : faults) sim_->add_fault(f);
        sim_->set_log_sink([this](const lumisim::LogEntry& e) {
            std::lock_guard<std::mutex> g(lock_);
            if (e.kind == lumisim::LogEntry::Kind::line_down) line_down_ = true;
            if (e.kind == lumisim::LogEntry::Kind::frame && e.bytes.size() >= 2) {
                ++frames_[e.bytes[0] << 8 | e.bytes[1]];
                marked_.push_back({e.bytes[0] << 8 | e.bytes[1], e.ns});
            }
            if (e.kind == lumisim::LogEntry::Kind::reply) ++replies_[e.bytes.size()];
            changed_.notify_all();
        });
        sim_->start();
    }
    ~Lamp()
    {
        sim_->stop();
        bed_.unplug(usb_);
    }
    Lamp(const Lamp&) = delete;
    Lamp& operator=(const Lamp&) = delete;

    void slow_down(int ms) { sim_->add_fault({lumisim::FaultKind::delay, -1, 1, true, ms}); }
    void add_fault(const lumisim::Fault& f) { sim_->add_fault(f); }
    bool wait_line_down(int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return line_down_; });
    }
    // Frames of `code` taken in so far, and a wait for the `nth` of them.
    int frames(int code)
    {
        std::lock_guard<std::mutex> g(lock_);
        return frames_[code];
    }
    bool wait_frames(int code, int nth, int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames_[code] >= nth; });
    }
    // Replies sent so far of `bytes` bytes (a reply's pieces count apart),
    // and a wait for the `nth` of them.
    int replies(size_t bytes)
    {
        std::lock_guard<std::mutex> g(lock_);
        return replies_[bytes];
    }
    bool wait_replies(size_t bytes, int nth, int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return replies_[bytes] >= nth; });
    }
    // The frames taken in since mark(), each as its code and when it came
    // (CLOCK_MONOTONIC ns), in order.
    void mark()
    {
        std::lock_guard<std::mutex> g(lock_);
        marked_.clear();
    }
    std::vector<std::pair<int, int64_t>> since_mark()
    {
        std::lock_guard<std::mutex> g(lock_);
        return marked_;
    }
    lumisim::State state() const { return sim_->state(); }
    const std::string& serial() const { return *usb_.serial; }

private:
    Testbed& bed_;
    qn::test::Usb usb_;
    std::unique_ptr<lumisim::Simulator> sim_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool line_down_ = false;
    std::map<int, int> frames_;
    std::map<size_t, int> replies_;
    std::vector<std::pair<int, int64_t>> marked_;
};

// Channels still under the program's control, as "1:usb" and the like:
// USB control, and, with `all`, also off, high gain, scale or boost.
inline std::vector<std::string> held(const lumisim::State& s, bool all)
{
    std::vector<std::string> out;
    for (int i = 0; i < lumisim::kChannels; ++i) {
        const lumisim::Channel& c = s.channels[i];
        const std::string ch = std::to_string(i + 1) + ":";
        if (c.usb_control) out.push_back(ch + "usb");
        if (!all) continue;
        if (!c.on) out.push_back(ch + "off");
        if (c.high_gain) out.push_back(ch + "gain");
        if (c.scale) out.push_back(ch + "scale");
        if (c.boost) out.push_back(ch + "boost");
    }
    return out;
}

inline size_t count(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// The program with folders of its own, the probe preloaded.
class ProgramWithLamps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        fs::create_directory(scratch / "run");
        chmod((scratch / "run").c_str(), 0700);
        fs::create_directories(config);
        std::ofstream(config / "Lumivex.ini") << "[Setup]\nWriteLog=1\nAutoOpenCntrls=1\n";
    }
    void TearDown() override
    {
        if (program && !program->wait(0)) program->terminate(kWaitMs);
        lamps.clear();
    }

    // Each start with a log and probe of its own.
    void start()
    {
        std::error_code ec;
        fs::remove(config / "LumiLog.txt", ec);
        fs::remove(scratch / "probe", ec);
        fs::remove(scratch / "click", ec);
        const char* preloaded = std::getenv("LD_PRELOAD");
        EnvChanges env{{"QT_QPA_PLATFORM", "offscreen"},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                       {"XDG_RUNTIME_DIR", (scratch / "run").string()},
                       {"XDG_CONFIG_HOME", (scratch / "config").string()},
                       {"LD_PRELOAD", std::string(preloaded ? preloaded : "") + (preloaded ? ":" : "") +
                                          QN_PROGRAM_PROBE},
                       {"QN_PROBE_FILE", (scratch / "probe").string()},
                       {"QN_PROBE_CLICK", (scratch / "click").string()}};
        program = std::make_unique<Child>(LUMIVEX_PROGRAM, std::vector<std::string>{}, env);
        ASSERT_TRUE(program->started());
        // Its event loop turns.
        ASSERT_TRUE(wait_for_file(
            scratch / "probe", [](const std::optional<std::string>& t) { return t && !t->empty(); }, kWaitMs,
            program.get()));
    }
    void plug(int n, const lumisim::State& state, const std::vector<lumisim::Fault>& faults = {})
    {
        for (int i = 0; i < n; ++i)
            lamps.push_back(std::make_unique<Lamp>(bed, plugged++, state, faults));
    }
    bool log_holds(const std::function<bool(const std::vector<std::string>&)>& done)
    {
        return wait_for_file(
            config / "LumiLog.txt",
            [&](const std::optional<std::string>& text) { return text && done(sentences(*text)); }, kWaitMs,
            program.get());
    }
    bool logged(const std::string& prefix, size_t times = 1)
    {
        return log_holds([&](const std::vector<std::string>& lines) { return count(lines, prefix) >= times; });
    }
    std::vector<std::string> lines() { return sentences(file_text(config / "LumiLog.txt")); }
    void click(const char* button) { std::ofstream(scratch / "click") << button; }
    // The longest the program's main thread was held in one piece so far, as
    // its probe measured it (ms).
    int64_t longest_hold_ms() { return std::atoll(file_text(scratch / "probe").c_str()) / 1000; }
    std::string why() { return program->err() + "\n" + file_text(config / "LumiLog.txt"); }
    // Ended, and no sanitizer spoke.
    void check_clean()
    {
        const std::string& err = program->err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }

    Testbed bed;
    TempDir scratch;
    const fs::path config = scratch / "config" / "lumivex";
    std::unique_ptr<Child> program;
    std::vector<std::unique_ptr<Lamp>> lamps;
    // Light sources so far, for names of their own.
    int plugged = 0;
};

}  // namespace qn::test
