// The window tiling and the windows' stored places as a person sees them:
// the real program on an X server with a reparenting window manager (frames
// with title bars), two light sources that umockdev emulates, the windows
// read, dragged and resized with the X tools. Run by scripts/tiling_check, which starts the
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
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    // A place left of or above the screen reads "+-50".
    const std::string line = "^\\s*(0x[0-9a-f]+) .* ([0-9]+)x([0-9]+)\\+-?[0-9]+\\+-?[0-9]+ +\\+(-?[0-9]+)\\+(-?[0-9]+)$";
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
// `done`, when given, is what the step promises: a busy machine may leave the
// windows where the window manager put them for a while before the program
// moves them, so they are at rest only once they stand so too (or the step's
// time is out, and the caller's check shows where they stand).
Frames Settled(const std::vector<std::string>& ids, const std::function<bool(const Frames&)>& done = nullptr)
{
    Frames previous = ReadAll(ids);
    const int64_t deadline = now_ms() + kStepMs;
    while (now_ms() < deadline) {
        usleep(200 * 1000);
        Frames now = ReadAll(ids);
        if (now == previous && (!done || done(now))) return now;
        previous = now;
    }
    if (!done) ADD_FAILURE() << "the windows did not come to rest within 10 s";
    return previous;
}

// Settled once they stand as `expected`.
Frames SettledAs(const std::vector<std::string>& ids, const Frames& expected)
{
    return Settled(ids, [&](const Frames& now) { return now == expected; });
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

// The root window's events, to wait on between looks at the windows: a
// window managed (the window manager updates its client list on the root),
// a frame or a menu mapped, a window gone. Selected before the first look so
// that nothing done while a look runs is missed.
class RootEvents {
public:
    RootEvents()
    {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Checked: the selection is in force once this returns.
        xcb_generic_error_t* error =
            xcb_request_check(c_, xcb_change_window_attributes_checked(c_, screen->root, XCB_CW_EVENT_MASK, &mask));
        ok_ = error == nullptr;
        std::free(error);
    }
    ~RootEvents() { xcb_disconnect(c_); }
    RootEvents(const RootEvents&) = delete;
    RootEvents& operator=(const RootEvents&) = delete;

    bool ok() const { return ok_ && !xcb_connection_has_error(c_); }

    // Forgets what came so far; true when anything had.
    bool Drain()
    {
        bool any = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            std::free(e);
            any = true;
        }
        return any;
    }

    // Returns once an event has come since the last Drain(), at once when
    // one is queued, or at `deadline`.
    void WaitUntil(int64_t deadline)
    {
        while (!Drain() && ok()) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) return;
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

private:
    xcb_connection_t* c_ = nullptr;
    bool ok_ = false;
};

class TilingX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        ASSERT_TRUE(root.ok()) << "cannot watch the X server's root window";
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
        for (const auto& row : kWaves)
            for (int wave : row) {
                ids.push_back(Find("^" + std::to_string(wave) + "$"));
                ASSERT_FALSE(ids.back().empty());
            }
        Log("started");
    }
    // The id of the visible window whose caption matches `title` (a
    // regex); "" (and a failure) when none shows within 10 s. Searched again
    // until found: a search fails when a window it meets goes while it looks.
    std::string Find(const std::string& title)
    {
        std::string found;
        const int64_t deadline = now_ms() + kStepMs;
        while (found.empty() && now_ms() < deadline && program->running()) {
            root.Drain();
            found = Tool({"xdotool", "search", "--onlyvisible", "--name", title}, nullptr, true);
            if (found.empty()) root.WaitUntil(deadline);
        }
        EXPECT_FALSE(found.empty()) << "no window " << title << "\n" << program->err();
        return found.substr(0, found.find('\n'));
    }
    // The ids of the screen's visible top-level windows, menus included.
    std::string Mapped()
    {
        return Tool({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--class", ""}, nullptr, true);
    }
    // Picks item `item` (1 the first) of the channel window's menu, whose
    // button sits at the client's top left, with the keyboard.
    void ChannelMenu(size_t i, int item)
    {
        const Frame f = Read(ids[i]);
        const Extents e = ExtentsOf(ids[i]);
        const std::string before = Mapped();
        Tool({"xdotool", "mousemove", "--sync", std::to_string(f.x + e.left + 14), std::to_string(f.y + f.title + 12),
              "click", "1"});
        const int64_t deadline = now_ms() + kStepMs;
        for (;;) {
            root.Drain();
            if (Mapped() != before || now_ms() >= deadline) break;
            root.WaitUntil(deadline);
        }
        ASSERT_NE(Mapped(), before) << "no menu opened";
        std::vector<std::string> keys{"xdotool", "key"};
        for (int k = 0; k < item; ++k) keys.push_back("Down");
        keys.push_back("Return");
        Tool(keys);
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
    void Drag(size_t i, int dx, int dy) { DragWindow(ids[i], dx, dy); }
    void DragWindow(const std::string& id, int dx, int dy)
    {
        const Frame f = Read(id);
        const int x = f.x + f.width / 2, y = f.y + std::max(f.title / 2, 1);
        Tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
        Tool({"xdotool", "mousedown", "1"});
        constexpr int kSteps = 6;
        for (int s = 1; s <= kSteps; ++s)
            Tool({"xdotool", "mousemove", "--sync", std::to_string(x + dx * s / kSteps),
                  std::to_string(y + dy * s / kSteps)});
        Tool({"xdotool", "mouseup", "1"});
    }
    void Resize(size_t i, int width, int height) { ResizeWindow(ids[i], width, height); }
    // The client to width x height.
    void ResizeWindow(const std::string& id, int width, int height)
    {
        Tool({"xdotool", "windowsize", id, std::to_string(width), std::to_string(height)});
    }
    void WriteSettings(const std::string& text) { std::ofstream(config / "Lumivex.ini", std::ios::binary) << text; }
    std::string Settings() const { return file_text(config / "Lumivex.ini"); }
    // The value of `key` in [section] of the settings file, "" without one.
    std::string Stored(const std::string& section, const std::string& key) const
    {
        std::istringstream in(Settings());
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() == '[') inside = line == "[" + section + "]";
            else if (inside && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        return "";
    }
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
        const Frames after = SettledAs(ids, before);
        Picture("restarted");
        EXPECT_EQ(after, before) << "after a restart";
    }

    RootEvents root;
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
constexpr int kScattered[8][2] = {{60, 30}, {200, 60}, {330, 40}, {480, 70},
                                  {700, 300}, {850, 340}, {980, 310}, {1120, 350}};
// Side by side at the screen's left, a pixel apart, above the log window.
constexpr int kAside[8][2] = {{0, 100}, {31, 100}, {62, 100}, {93, 100}, {124, 100}, {155, 100}, {186, 100}, {217, 100}};

std::string Scattered(const int (&corners)[8][2] = kScattered)
{
    std::string text;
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
    Frames f = Settled(ids, [](const Frames& now) { return now == Row(now, 100, 60, 360); });
    Picture("1-start");
    ASSERT_EQ(f, Row(f, 100, 60, 360)) << "one row from the first window's corner";

    Drag(2, 30, 10);
    Frames dragged = SettledAs(ids, Row(f, 130, 70, 360));
    Picture("2-dragged");
    EXPECT_EQ(dragged, Row(f, 130, 70, 360)) << "the whole row moves by the drag";

    Resize(1, dragged[1].width - 2, 420);
    f = Settled(ids, [](const Frames& now) { return now == Row(now, 130, 70, 420); });
    Picture("3-resized");
    EXPECT_EQ(f, Row(f, 130, 70, 420)) << "the row takes the new height";

    ASSERT_NO_FATAL_FAILURE(RestartKeepsEveryFrame(f));

    // Past the right edge: the window manager keeps windows on screen; its
    // answer must not start a run of its own.
    Drag(0, 1180 - f[0].x, 0);
    Frames first = Settled(ids, [](const Frames& now) { return now[0].x == 1180; });
    const Stamp stamp = SettingsStamp();
    const std::string text = Settings();
    usleep(1000 * 1000);
    Frames second = ReadAll(ids);
    Picture("4-past-the-edge");
    EXPECT_EQ(second, first) << "the frames keep moving";
    EXPECT_TRUE(SettingsStamp() == stamp && Settings() == text) << "the settings file is still being written";
    EXPECT_EQ(first[0].x, 1180) << "the dragged window stands where it was dropped";
}

// "Tile All Channels" in the second light source's controller window, with
// the one row elsewhere: the row, both light sources' windows, starts at
// (10, 10) and stays on the screen.
TEST_F(TilingX11, TileAllChannelsInTheSecondControllerWindow)
{
    mode = "all-channels";
    WriteSettings("[Setup]\nTileAll=1\nTileByCntrlr=0\n" + kLogWindow +
                  "[Lumivex:1111:0]\nLeft=300\nTop=60\nHeight=360\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    Frames f = Settled(ids, [](const Frames& now) { return now == Row(now, 300, 60, 360); });
    Picture("1-start");
    ASSERT_EQ(f, Row(f, 300, 60, 360));

    // "Controller..." from the first window of the second light source;
    // the window opens with "Disconnect" in focus, six tabs before "Tile
    // All Channels".
    ASSERT_NO_FATAL_FAILURE(ChannelMenu(4, 5));
    ASSERT_FALSE(Find("\\[S/N:2222\\]$").empty());
    Tool({"xdotool", "key", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    const Frames tiled = SettledAs(ids, Row(f, 10, 10, 360));
    Picture("2-tiled");
    EXPECT_EQ(tiled, Row(f, 10, 10, 360)) << "the one row from (10, 10)";
    for (size_t i = 0; i < tiled.size(); ++i) {
        EXPECT_GE(tiled[i].x, 0) << "window " << i << " off the screen";
        EXPECT_LE(tiled[i].x + tiled[i].width, 1280) << "window " << i << " off the screen";
    }
    for (size_t i = 0; i < 8; ++i) {
        const std::string section = "Lumivex:" + std::string(i < 4 ? "1111" : "2222") + ":" + std::to_string(i % 4);
        EXPECT_EQ(Stored(section, "Left"), std::to_string(tiled[i].x)) << section;
        EXPECT_EQ(Stored(section, "Top"), "10") << section;
    }
}

TEST_F(TilingX11, TileController)
{
    mode = "controller";
    WriteSettings("[Setup]\nTileAll=0\nTileByCntrlr=1\n" + kLogWindow + Scattered());
    ASSERT_NO_FATAL_FAILURE(Start());
    // Frames where they were stored, not the clients.
    const Frames stored = {{60, 30}, {200, 60}, {330, 40}, {480, 70}, {700, 300}, {850, 340}, {980, 310}, {1120, 350}};
    Frames f = Settled(ids, [&](const Frames& now) {
        for (size_t i = 0; i < stored.size() && i < now.size(); ++i)
            if (now[i].x != stored[i].x || now[i].y != stored[i].y) return false;
        return true;
    });
    Picture("1-start");
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(f[i].x, stored[i].x) << "window " << i << " " << Show(f);
        EXPECT_EQ(f[i].y, stored[i].y) << "window " << i << " " << Show(f);
    }

    // A nudge of each row's first window lays that row out.
    Drag(0, 10, 0);
    Drag(4, 10, 0);
    f = Settled(ids, [](const Frames& now) {
        return Slice(now, 0, 4) == Row(Slice(now, 0, 4), 70, 30, now[0].height) &&
               Slice(now, 4, 4) == Row(Slice(now, 4, 4), 710, 300, now[4].height);
    });
    Picture("2-rows");
    const int h0 = f[0].height, h1 = f[4].height;
    EXPECT_EQ(Slice(f, 0, 4), Row(Slice(f, 0, 4), 70, 30, h0));
    EXPECT_EQ(Slice(f, 4, 4), Row(Slice(f, 4, 4), 710, 300, h1));

    Drag(2, 30, 10);
    Frames dragged = SettledAs(ids, Moved(f, {0, 1, 2, 3}, 30, 10));
    Picture("3-dragged");
    EXPECT_EQ(dragged, Moved(f, {0, 1, 2, 3}, 30, 10)) << "only the dragged window's row moves";

    Resize(5, dragged[5].width - 2, h1 + 50);
    f = Settled(ids, [&](const Frames& now) {
        return Slice(now, 4, 4) == Row(Slice(now, 4, 4), 710, 300, h1 + 50) && Slice(now, 0, 4) == Slice(dragged, 0, 4);
    });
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
    Frames dragged = SettledAs(ids, Moved(f, {2}, 30, 10));
    Picture("2-dragged");
    EXPECT_EQ(dragged, Moved(f, {2}, 30, 10)) << "only the dragged window moves";
    ASSERT_NO_FATAL_FAILURE(RestartKeepsEveryFrame(dragged));
}

// Every window that stores its bounds, resized and moved by its user, shows
// at each of three later starts where and as large as it stood: its frame
// at the same corner, its client as large. At each end the settings hold
// just that.
struct KeptCase {
    const char* name;
    const char* title;     // its caption, a regex
    const char* section;   // of its bounds; a channel window keeps no width
    const char* settings;  // shows it, with the log window shown and no tiling
    bool aside;            // the channel windows out of its way
    int dWidth, dHeight;   // the user's resize
    int dx, dy;            // and move
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptBoundsX11 : public TilingX11, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptBoundsX11, ShowsWhereAndAsLargeAsItStoodOverThreeStarts)
{
    const KeptCase& c = GetParam();
    mode = std::string("kept-") + c.name;
    WriteSettings("[Setup]\nTileAll=0\nTileByCntrlr=0\n" + kLogWindow + Scattered(c.aside ? kAside : kScattered) +
                  c.settings);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string id = Find(c.title);
    ASSERT_FALSE(id.empty());
    const Frame shown = Settled({id}).front();
    if (c.dWidth != 0 || c.dHeight != 0) {
        const Extents e = ExtentsOf(id);
        ResizeWindow(id, shown.width - e.left - e.right + c.dWidth, shown.height + c.dHeight);
    }
    DragWindow(id, c.dx, c.dy);
    const Frame moved{shown.x + c.dx, shown.y + c.dy, shown.width + c.dWidth, shown.height + c.dHeight};
    const Frame stood = SettledAs({id}, {moved}).front();
    Picture("1-moved");
    ASSERT_EQ(stood, (Frame{shown.x + c.dx, shown.y + c.dy, shown.width + c.dWidth, shown.height + c.dHeight}))
        << "the user's resize and move";
    const Extents e = ExtentsOf(id);
    const std::vector<std::pair<std::string, int>> keys = {
        {"Left", stood.x}, {"Top", stood.y}, {"Width", stood.width - e.left - e.right}, {"Height", stood.height}};
    for (int start = 1; start <= 3; ++start) {
        ASSERT_NO_FATAL_FAILURE(Stop());
        for (const auto& [key, value] : keys) {
            if (key != "Width" || std::string(c.section) != "Lumivex:1111:0") {
                EXPECT_EQ(Stored(c.section, key), std::to_string(value)) << "[" << c.section << "] " << key;
            }
        }
        ASSERT_NO_FATAL_FAILURE(Start());
        id = Find(c.title);
        ASSERT_FALSE(id.empty());
        const Frame now = SettledAs({id}, {stood}).front();
        Picture(std::to_string(start + 1) + "-start-" + std::to_string(start));
        EXPECT_EQ(now, stood) << "start " << start << "\n" << Settings();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, KeptBoundsX11,
    ::testing::Values(KeptCase{"log-window", "^Tarnwell Devices Log\\.$", "LogWindow", "", true, 50, -40, 40, -40},
                      KeptCase{"timer-editor", "^Lumivex Timers$", "TimerWindow", "[TimerWindow]\nVisible=1\nLeft=300\nTop=20\n", true, 60, 0,
                               40, 30},
                      KeptCase{"channel-window", "^405$", "Lumivex:1111:0", "", false, 0, 30, 40, 30}),
    [](const ::testing::TestParamInfo<KeptCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            if (*p != '-') name += *p;
        return name;
    });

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
