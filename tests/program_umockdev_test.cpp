// The real program with light sources that umockdev emulates: plugged in
// before it starts, pulled out and plugged in again, each step in its log
// file. The test drives the device side only; it reads "LumiLog.txt".
// Runs under umockdev-wrapper, whose preload the program inherits.
#include "umockdev_bed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "child_process.h"
#include "lumisim.h"
#include "qn_test_paths.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;

constexpr int64_t kWaitMs = 60000;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The text after " - " of every complete line.
std::vector<std::string> sentences(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text)) {
        size_t dash = line.find(" - ");
        out.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line, size_t times = 1)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
}

TEST(ProgramHotPlug, EveryLightSourcePluggedInOrRemovedIsLogged)
{
    Testbed bed;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    TempDir scratch;
    fs::path runtime = scratch / "run";
    fs::path config = scratch / "config" / "lumivex";
    fs::path log = config / "LumiLog.txt";
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    fs::create_directories(config);
    std::ofstream(config / "Lumivex.ini", std::ios::binary) << "[Setup]\r\nWriteLog=1\r\nAutoOpenCntrls=0\r\n";

    const Usb lamp{"1", "ttyACM0"};
    bed.plug(lamp);
    auto sim = std::make_unique<lumisim::Simulator>(bed.device_side(lamp), false);
    sim->start();

    Child program(LUMIVEX_PROGRAM, {},
                  {{"QT_QPA_PLATFORM", "offscreen"},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"XDG_CONFIG_HOME", (scratch / "config").string()}});

    // The light source present at start.
    std::string com;
    const std::regex attached("Lumivex attached as (COM[0-9]+)");
    ASSERT_TRUE(wait_for_file(
        log,
        [&](const std::optional<std::string>& text) {
            std::smatch m;
            if (!text || !std::regex_search(*text, m, attached)) return false;
            com = m[1];
            return true;
        },
        kWaitMs, &program))
        << program.err() << "\n" << file_text(log);

    // Pulled out.
    sim->stop();
    sim.reset();
    bed.unplug(lamp);
    ASSERT_TRUE(wait_for_file(
        log,
        [&](const std::optional<std::string>& text) {
            return text && has(sentences(*text), "Lumivex removed from " + com);
        },
        kWaitMs, &program))
        << program.err() << "\n" << file_text(log);

    // Plugged in again (umockdev keeps the old node's name taken): the same
    // light source, the same number.
    const Usb again{"1", "ttyACM1"};
    bed.plug(again);
    sim = std::make_unique<lumisim::Simulator>(bed.device_side(again), false);
    sim->start();
    ASSERT_TRUE(wait_for_file(
        log,
        [&](const std::optional<std::string>& text) {
            return text && has(sentences(*text), "Lumivex attached as " + com, 2);
        },
        kWaitMs, &program))
        << program.err() << "\n" << file_text(log);
    EXPECT_TRUE(program.running());

    std::string text = file_text(log);
    const std::vector<std::string> listed{"Lumivex attached as " + com, com + " clearing Lumivex record.",
                                          com + " populating serial number data.", com + " creating menu items."};
    std::vector<std::string> expected = listed;
    for (const char* line : {"Lumivex detached from ", "Remove Lumivex called on "}) expected.push_back(line + com);
    for (const char* line : {"Closing comm connection to Lumivex [12345]", "Retiling all forms as required.",
                             "Finished Lumivex disconnect.", "Removing Lumivex from device list GUI."})
        expected.push_back(line);
    expected.push_back("Unlinking " + com + " Lumivex device record from list.");
    for (const char* line : {"Removing device menu item from tray icon.", "Freeing Lumivex user record.",
                             "Freeing Lumivex device record."})
        expected.push_back(line);
    expected.push_back("Lumivex removed from " + com);
    expected.insert(expected.end(), listed.begin(), listed.end());
    // The last attach's sentences may still be on their way.
    ASSERT_TRUE(wait_for_file(
        log, [&](const std::optional<std::string>& t) { return t && sentences(*t).size() >= expected.size(); },
        kWaitMs, &program));
    text = file_text(log);
    EXPECT_EQ(sentences(text), expected) << text;
    const std::regex line_form("^[0-9]+ - \\S.*$");
    uint64_t previous = 0;
    for (const std::string& line : lines_of(text)) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        uint64_t tick = std::stoull(line);
        EXPECT_GE(tick, previous) << line;
        previous = tick;
    }
    program.terminate();
    sim->stop();
}

}  // namespace
