// The window tiling as a person sees it: the real program on an X server
// with a reparenting window manager (frames with title bars), two light
// sources that umockdev emulates, the channel windows read, dragged and
// resized with the X tools. Run by scripts/tiling_check, which starts the
// server and the window manager; under umockdev-wrapper, whose preload the
// program inherits.
//
// Arguments: the program, the folder for the pictures.
#include "umockdev_bed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumisim.h"
#include "qn_test_paths.h"
#include "text_match.h"
#include "umockdev_tsan.h"

namespace {

using namespace qn::test;
namespace fs = std::filesystem;

std::string g_program;
fs::path g_pictures;

constexpr int64_t kStepMs = 10000;

// A tool's standard output; "" when it failed or took longer than 10 s.
std::string Tool(const std::vector<std::string>& args, bool* ok = nullptr, bool quiet = false)
{
    if (ok) *ok = false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot run " << args[0];
        return "";
    }
    std::string text;
    const int64_t deadline = now_ms() + kStepMs;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int64_t left = deadline - now_ms();
        if (left <= 0) break;
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (now_ms() >= deadline) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << args[0] << " " << (args.size() > 1 ? args[1] : "") << " took longer than 10 s";
    }
    ::waitpid(pid, &status, 0);
    if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

// A channel window as the X server shows it: its frame's outer corner and
// width, its client's height, and the title bar's height.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0, title = 0;
    bool operator==(const Frame& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};
std::ostream& operator<<(std::ostream& os, const Frame& f)
{
    return os << "(" << f.x << ", " << f.y << ") w " << f.width << " h " << f.height;
}
using Frames = std::vector<Frame>;

// The frame's extents (left, right, top), read once per window: the window
// manager does not change them.
struct Extents {
    int left = 0, right = 0, top = 0;
};
std::map<std::string, Extents> g_extents;

Extents ExtentsOf(const std::string& id)
{
    auto known = g_extents.find(id);
    if (known != g_extents.end()) return known->second;
    const std::string text = Tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
    const auto m = search(text, "= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)");
    if (!m) {
        ADD_FAILURE() << "no frame extents on " << id << ": " << text;
        return {};
    }
    return g_extents[id] = {std::stoi((*m)[1]), std::stoi((*m)[2]), std::stoi((*m)[3])};
}

// Every window's client size and corner from one listing of the server's
// windows, by id.
Frames ReadAll(const std::vector<std::string>& ids)
{
    const std::string tree = Tool({"xwininfo", "-root", "-tree"});
    const std::string line = "^\\s*(0x[0-9a-f]+) .* ([0-9]+)x([0-9]+)[-+][0-9]+[-+][0-9]+ +([-+][0-9]+)([-+][0-9]+)$";
    std::map<unsigned long, Frame> clients;
    std::istringstream in(tree);
    for (std::string text; std::getline(in, text);) {
        const auto m = match_whole(text, line);
        if (!m) continue;
        Frame f;
        f.width = std::stoi((*m)[2]);
        f.height = std::stoi((*m)[3]);
        f.x = std::stoi((*m)[4]);
        f.y = std::stoi((*m)[5]);
        clients[std::stoul((*m)[1], nullptr, 16)] = f;
    }
    Frames out;
    for (const std::string& id : ids) {
        const Extents e = ExtentsOf(id);
        auto c = clients.find(std::stoul(id));
        if (c == clients.end()) {
            ADD_FAILURE() << "window " << id << " is not listed";
            out.push_back({});
            continue;
        }
        Frame f = c->second;
        f.x -= e.left;
        f.y -= e.top;
        f.width += e.left + e.right;
        f.title = e.top;
        out.push_back(f);
    }
    return out;
}

Frame Read(const std::string& id) { return ReadAll({id}).front(); }

// The frames once two reads 200 ms apart agree (at most 10 s).
Frames Settled(const std::vector<std::string>& ids)
{
    Frames previous = ReadAll(ids);
    const int64_t deadline = now_ms() + kStepMs;
    while (now_ms() < deadline) {
        usleep(200 * 1000);
        Frames now = ReadAll(ids);
        if (now == previous) return now;
        previous = now;
    }
    ADD_FAILURE() << "the windows did not come to rest within 10 s";
    return previous;
}

// One row from `start`: one top, one height, each frame one pixel behind
// the previous one's right edge.
Frames Row(const Frames& read, int x, int y, int height)
{
    Frames out;
    for (const Frame& f : read) {
        out.push_back({x, y, f.width, height});
        x += f.width + 1;
    }
    return out;
}

Frames Moved(Frames frames, const std::vector<size_t>& which, int dx, int dy)
{
    for (size_t i : which) {
        frames[i].x += dx;
        frames[i].y += dy;
    }
    return frames;
}

Frames Slice(const Frames& f, size_t from, size_t count)
{
    return Frames(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(from + count));
}

std::string Show(const Frames& frames) { return ::testing::PrintToString(frames); }

// Eight wavelengths: every channel window's caption is its own.
const int kWaves[2][4] = {{405, 450, 470, 505}, {530, 590, 625, 660}};

lumisim::State Lamp(int k)
{
    lumisim::State s;
    for (int c = 0; c < 4; ++c) lumisim::at_wavelength(s.channels[c], static_cast<uint16_t>(kWaves[k][c]));
    return s;
}

class TilingX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        fs::create_directory(scratch / "run");
        chmod((scratch / "run").c_str(), 0700);
        fs::create_directories(config);
        for (int k = 0; k < 2; ++k) {
            bed.plug(lamps[k]);
            // Held open: the device side keeps its line between the
            // program's runs.
            held[k] = ::open(("/dev/" + lamps[k].tty).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            sims[k] = std::make_unique<lumisim::Simulator>(bed.device_side(lamps[k]), false, Lamp(k));
            sims[k]->start();
        }
    }
    void TearDown() override
    {
        program.reset();
        for (int k = 0; k < 2; ++k) {
            if (sims[k]) sims[k]->stop();
            if (held[k] >= 0) ::close(held[k]);
        }
    }

    void Start()
    {
        program = std::make_unique<Child>(g_program, std::vector<std::string>{},
                                          EnvChanges{{"QT_QPA_PLATFORM", "xcb"},
                                                     {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                     {"XDG_RUNTIME_DIR", (scratch / "run").string()},
                                                     {"XDG_CONFIG_HOME", (scratch / "config").string()}});
        ASSERT_TRUE(program->started());
        ids.clear();
        // Searched again until found: a search fails when a window it meets
        // goes while it looks.
        for (const auto& row : kWaves)
            for (int wave : row) {
                std::string found;
                const int64_t deadline = now_ms() + kStepMs;
                while (found.empty() && now_ms() < deadline && program->running()) {
                    found = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + std::to_string(wave) + "$"},
                                 nullptr, true);
                    if (found.empty()) usleep(100 * 1000);
                }
                ASSERT_FALSE(found.empty()) << "no window " << wave << "\n" << program->err();
                ids.push_back(found.substr(0, found.find('\n')));
            }
        Log("started");
    }
    void Log(const std::string& what)
    {
        std::printf("%6.1f s  %s %s\n", static_cast<double>(now_ms() - began) / 1000.0, mode.c_str(), what.c_str());
        std::fflush(stdout);
    }
    void Stop()
    {
        ASSERT_TRUE(program->terminate(kStepMs)) << "the program did not end on SIGTERM";
        program.reset();
    }
    void Picture(const std::string& name)
    {
        fs::create_directories(g_pictures);
        Tool({"import", "-window", "root", (g_pictures / (mode + "-" + name + ".png")).string()});
        Log(name);
    }
    // Presses on the window's title bar and moves the pointer by (dx, dy)
    // in steps, then lets go.
    void Drag(size_t i, int dx, int dy)
    {
        const Frame f = Read(ids[i]);
        const int x = f.x + f.width / 2, y = f.y + std::max(f.title / 2, 1);
        Tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
        Tool({"xdotool", "mousedown", "1"});
        constexpr int kSteps = 6;
        for (int s = 1; s <= kSteps; ++s)
            Tool({"xdotool", "mousemove", "--sync", std::to_string(x + dx * s / kSteps),
                  std::to_string(y + dy * s / kSteps)});
        Tool({"xdotool", "mouseup", "1"});
    }
    void Resize(size_t i, int width, int height)
    {
        Tool({"xdotool", "windowsize", ids[i], std::to_string(width), std::to_string(height)});
    }
    void WriteSettings(const std::string& text) { std::ofstream(config / "Lumivex.ini", std::ios::binary) << text; }
    std::string Settings() const { return file_text(config / "Lumivex.ini"); }
    struct Stamp {
        ino_t inode = 0;
        int64_t modified = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp SettingsStamp() const
    {
        struct stat st {};
        stat((config / "Lumivex.ini").c_str(), &st);
        return {st.st_ino, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
    }

    // Stopped and started again, every frame stands where it stood.
    void RestartKeepsEveryFrame(const Frames& before)
    {
        Stop();
        Start();
        const Frames after = Settled(ids);
        Picture("restarted");
        EXPECT_EQ(after, before) << "after a restart";
    }

    std::string mode;
    int64_t began = now_ms();
    TempDir scratch;
    fs::path config = scratch / "config" / "lumivex";
    Testbed bed;
    Usb lamps[2] = {{"1", "ttyACM0", std::string("1111")}, {"2", "ttyACM1", std::string("2222")}};
    int held[2] = {-1, -1};
    std::unique_ptr<lumisim::Simulator> sims[2];
    std::unique_ptr<Child> program;
    std::vector<std::string> ids;
};

// The log window out of the rows' way.
const std::string kLogWindow = "[LogWindow]\nVisible=1\nLeft=0\nTop=560\nWidth=600\nHeight=200\n";

// Stored corners for every channel window, no two in a row.
std::string Scattered()
{
    std::string text;
    const int corners[8][2] = {{60, 30}, {200, 60}, {330, 40}, {480, 70},
                               {700, 300}, {850, 340}, {980, 310}, {1120, 350}};
    for (int i = 0; i < 8; ++i)
        text += "[Lumivex:" + std::string(i < 4 ? "1111" : "2222") + ":" + std::to_string(i % 4) + "]\nLeft=" +
                std::to_string(corners[i][0]) + "\nTop=" + std::to_string(corners[i][1]) + "\n";
    return text;
}

TEST_F(TilingX11, TileAll)
{
    mode = "all";
    WriteSettings("[Setup]\nTileAll=1\nTileByCntrlr=0\n" + kLogWindow +
                  "[Lumivex:1111:0]\nLeft=100\nTop=60\nHeight=360\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    Frames f = Settled(ids);
    Picture("1-start");
    ASSERT_EQ(f, Row(f, 100, 60, 360)) << "one row from the first window's corner";

    Drag(2, 30, 10);
    Frames dragged = Settled(ids);
    Picture("2-dragged");
    EXPECT_EQ(dragged, Row(f, 130, 70, 360)) << "the whole row moves by the drag";

    Resize(1, dragged[1].width - 2, 420);
    f = Settled(ids);
    Picture("3-resized");
    EXPECT_EQ(f, Row(f, 130, 70, 420)) << "the row takes the new height";

    ASSERT_NO_FATAL_FAILURE(RestartKeepsEveryFrame(f));

    // Past the right edge: the window manager keeps windows on screen; its
    // answer must not start a run of its own.
    Drag(0, 1180 - f[0].x, 0);
    Frames first = Settled(ids);
    const Stamp stamp = SettingsStamp();
    const std::string text = Settings();
    usleep(1000 * 1000);
    Frames second = ReadAll(ids);
    Picture("4-past-the-edge");
    EXPECT_EQ(second, first) << "the frames keep moving";
    EXPECT_TRUE(SettingsStamp() == stamp && Settings() == text) << "the settings file is still being written";
    EXPECT_EQ(first[0].x, 1180) << "the dragged window stands where it was dropped";
}

TEST_F(TilingX11, TileController)
{
    mode = "controller";
    WriteSettings("[Setup]\nTileAll=0\nTileByCntrlr=1\n" + kLogWindow + Scattered());
    ASSERT_NO_FATAL_FAILURE(Start());
    Frames f = Settled(ids);
    Picture("1-start");
    // Frames where they were stored, not the clients.
    const Frames stored = {{60, 30}, {200, 60}, {330, 40}, {480, 70}, {700, 300}, {850, 340}, {980, 310}, {1120, 350}};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(f[i].x, stored[i].x) << "window " << i << " " << Show(f);
        EXPECT_EQ(f[i].y, stored[i].y) << "window " << i << " " << Show(f);
    }

    // A nudge of each row's first window lays that row out.
    Drag(0, 10, 0);
    Drag(4, 10, 0);
    f = Settled(ids);
    Picture("2-rows");
    const int h0 = f[0].height, h1 = f[4].height;
    EXPECT_EQ(Slice(f, 0, 4), Row(Slice(f, 0, 4), 70, 30, h0));
    EXPECT_EQ(Slice(f, 4, 4), Row(Slice(f, 4, 4), 710, 300, h1));

    Drag(2, 30, 10);
    Frames dragged = Settled(ids);
    Picture("3-dragged");
    EXPECT_EQ(dragged, Moved(f, {0, 1, 2, 3}, 30, 10)) << "only the dragged window's row moves";

    Resize(5, dragged[5].width - 2, h1 + 50);
    f = Settled(ids);
    Picture("4-resized");
    EXPECT_EQ(Slice(f, 4, 4), Row(Slice(f, 4, 4), 710, 300, h1 + 50)) << "its row takes the new height";
    EXPECT_EQ(Slice(f, 0, 4), Slice(dragged, 0, 4)) << "the other row stays";

    ASSERT_NO_FATAL_FAILURE(RestartKeepsEveryFrame(f));
}

TEST_F(TilingX11, TileNone)
{
    mode = "none";
    WriteSettings("[Setup]\nTileAll=0\nTileByCntrlr=0\n" + kLogWindow + Scattered());
    ASSERT_NO_FATAL_FAILURE(Start());
    Frames f = Settled(ids);
    Picture("1-start");
    Drag(2, 30, 10);
    Frames dragged = Settled(ids);
    Picture("2-dragged");
    EXPECT_EQ(dragged, Moved(f, {2}, 30, 10)) << "only the dragged window moves";
    ASSERT_NO_FATAL_FAILURE(RestartKeepsEveryFrame(dragged));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PROGRAM PICTURE_FOLDER\n", argv[0]);
        return 2;
    }
    g_program = argv[1];
    g_pictures = argv[2];
    return RUN_ALL_TESTS();
}
