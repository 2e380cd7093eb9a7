// The real program connected to one light source that umockdev emulates and
// the simulator plays: the light source (serial number "12345") plugged in
// before the program starts, configuration and runtime folders of the
// program's own, and the controller window's status polls counted as they
// reach the device; each reply of the device is signalled too. For programs that run under umockdev-wrapper, whose
// preload the program inherits. Include it before any Qt header.
#pragma once

#include "umockdev_bed.h"

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumisim.h"

namespace qn::test {

class ProgramStage {
public:
    static constexpr const char* kSerial = "12345";

    ProgramStage() = default;
    ~ProgramStage()
    {
        program_.reset();
        if (sim_) sim_->stop();
        if (polled_ >= 0) ::close(polled_);
        if (replied_ >= 0) ::close(replied_);
        std::error_code ignored;
        if (!made_.empty()) std::filesystem::remove_all(made_, ignored);
    }
    ProgramStage(const ProgramStage&) = delete;
    ProgramStage& operator=(const ProgramStage&) = delete;

    // The testbed is made with the stage, before the caller's first
    // umockdev_in_mock_environment(); it starts threads, which take the
    // caller's signal mask.
    Testbed& bed() { return bed_; }

    // Folders under `folder` (a new temporary folder, removed with the
    // stage, when empty), the settings file copied from `ini` when given, the
    // light source in the state `device` sets, then the program with `env`
    // added to the environment. Threads started here take the caller's
    // signal mask. false with `error` set.
    bool start(const std::string& program, const std::string& ini, const std::string& folder,
               const lumisim::CommandLine& device, const EnvChanges& env, std::string& error)
    {
        namespace fs = std::filesystem;
        fs::path scratch = folder;
        if (scratch.empty()) {
            std::string pattern = (fs::temp_directory_path() / "lumivex_stage_XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                error = std::string("mkdtemp: ") + std::strerror(errno);
                return false;
            }
            scratch = made_ = pattern;
        }
        config_ = scratch / "config" / stem_of(program);
        const fs::path runtime = scratch / "run";
        std::error_code ec;
        fs::create_directories(config_, ec);
        fs::create_directories(runtime, ec);
        chmod(runtime.c_str(), 0700);
        if (!ini.empty()) {
            fs::copy_file(ini, config_ / "Lumivex.ini", fs::copy_options::overwrite_existing, ec);
            if (ec) {
                error = ini + ": " + ec.message();
                return false;
            }
        }

        const Usb lamp{"1", "ttyACM0", std::string(kSerial)};
        GError* gerror = nullptr;
        if (!umockdev_testbed_add_from_string(bed_.bed, usb_record(lamp).c_str(), &gerror)) {
            error = std::string("umockdev: ") + (gerror ? gerror->message : "?");
            return false;
        }
        polled_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        replied_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sim_ = std::make_unique<lumisim::Simulator>(bed_.device_side(lamp), false, device.state, device.options);
        for (const lumisim::Fault& f : device.faults) sim_->add_fault(f);
        sim_->set_log_sink([this](const lumisim::LogEntry& e) {
            const uint64_t one = 1;
            if (e.kind == lumisim::LogEntry::Kind::reply) (void)!::write(replied_, &one, sizeof one);
            if (e.kind != lumisim::LogEntry::Kind::frame || e.bytes.size() < 2 || e.bytes[0] != 0x01 ||
                e.bytes[1] != 0x48)
                return;
            ++polls_;
            (void)!::write(polled_, &one, sizeof one);
        });
        sim_->start();

        EnvChanges all{{"XDG_CONFIG_HOME", (scratch / "config").string()},
                       {"XDG_RUNTIME_DIR", runtime.string()},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
        for (const auto& [name, value] : env) all[name] = value;
        program_ = std::make_unique<Child>(program, std::vector<std::string>{}, all);
        if (!program_->started()) {
            error = "cannot start " + program;
            return false;
        }
        return true;
    }

    enum class Wait { done, ended, timeout, stopped };

    // Waits until the device has seen `polls` status polls since the start,
    // or the program ends, or `deadline` (now_ms) passes, or `stop` (when not
    // -1) becomes readable, which the caller then reads.
    Wait wait_polls(int polls, int64_t deadline, int stop = -1)
    {
        while (polls_.load() < polls) {
            if (!program_->running()) return Wait::ended;
            const int64_t left = deadline - now_ms();
            if (left <= 0) return Wait::timeout;
            pollfd p[4] = {{program_->pidfd(), POLLIN, 0},
                           {program_->err_fd(), POLLIN, 0},
                           {stop, POLLIN, 0},
                           {polled_, POLLIN, 0}};
            ::poll(p, 4, static_cast<int>(left));
            if (p[1].revents) program_->err();
            if (p[0].revents & POLLIN) program_->wait(0);
            if (p[2].revents & POLLIN) return Wait::stopped;
            uint64_t count = 0;
            while (::read(polled_, &count, sizeof count) > 0) {
            }
        }
        return Wait::done;
    }

    int polls() const { return polls_.load(); }
    // Readable once the device has replied since the caller last read it
    // (an eventfd).
    int replied() const { return replied_; }
    // The device's state as the simulator holds it now.
    lumisim::State device() const { return sim_->state(); }
    Child& program() { return *program_; }
    // The program's configuration folder (settings, log).
    const std::filesystem::path& config() const { return config_; }

private:
    // The program's file name without extension, as the engine names its
    // configuration folder.
    static std::string stem_of(const std::string& program)
    {
        std::string name = std::filesystem::path(program).filename().string();
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.erase(dot);
        return name;
    }

    Testbed bed_;
    std::filesystem::path made_;
    std::filesystem::path config_;
    std::atomic<int> polls_{0};
    int polled_ = -1;
    int replied_ = -1;
    std::unique_ptr<lumisim::Simulator> sim_;
    std::unique_ptr<Child> program_;
};

}  // namespace qn::test
