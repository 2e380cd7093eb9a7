// The window tiling with the program's windows on the offscreen platform:
// two simulated light sources listed as the hot-plug watch lists them, their
// channel windows laid out, dragged and resized, and the tray's modes. The
// offscreen platform gives each window a frame of its own, so the expected
// lefts come from the windows' frame widths.
#include <gtest/gtest.h>

#include <QActionGroup>
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "fLumivex.h"
#include "fled.h"
#include "gui_support.h"
#include "ini_file.h"
#include "lumisim_host.h"
#include "main_form_test.h"
#include "trayiconform.h"

namespace {

using namespace lumivex;
using namespace lumivex::test;
using qn::platform::IniFile;

constexpr int kWaitMs = 20000;

// Two channels each (1 and 3 are not fitted).
lumisim::State TwoChannels()
{
    lumisim::State s;
    s.channels[1].fitted = false;
    s.channels[3].fitted = false;
    return s;
}

struct Bounds {
    QPoint pos;
    int height;
    bool operator==(const Bounds&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Bounds& b)
{
    return os << "(" << b.pos.x() << ", " << b.pos.y() << ") h " << b.height;
}

class Tiling : public MainFormTest {
protected:
    void TearDown() override
    {
        MainFormTest::TearDown();
        ports.clear();
    }

    void start(const std::string& ini)
    {
        home.write_ini(ini);
        for (int i = 0; i < 2; ++i) {
            ports.push_back(std::make_unique<lumisim::SimulatedPort>(TwoChannels()));
            ports.back()->hold_line();
        }
        // Light source 0 comes first in COM order (numbers depend on the
        // terminals the process used before).
        if (com(0) > com(1)) std::swap(ports[0], ports[1]);
        start_form();
    }
    int32_t com(int k) const { return ports[static_cast<size_t>(k)]->com(); }
    static std::string serial(int k) { return k == 0 ? "1111" : "2222"; }
    // Lists light source k as the watch would.
    void attach(int k) { MainFormTest::attach(com(k), serial(k)); }
    TfLumivexCtrl* controller(int k) const { return window(com(k)); }
    // Controller k's channel windows.
    std::vector<TfLEDCtrl*> row(int k) const
    {
        std::vector<TfLEDCtrl*> out;
        if (TfLumivexCtrl* c = controller(k))
            for (TfLEDCtrl* w : c->Channels)
                if (w) out.push_back(w);
        return out;
    }
    std::vector<TfLEDCtrl*> all() const
    {
        std::vector<TfLEDCtrl*> out = row(0);
        for (TfLEDCtrl* w : row(1)) out.push_back(w);
        return out;
    }
    bool exposed(const std::vector<TfLEDCtrl*>& ws) const
    {
        for (TfLEDCtrl* w : ws)
            if (!QTest::qWaitForWindowExposed(w, kWaitMs)) return false;
        return true;
    }
    // Whether the windows stand in one row from `start`: one top, one height,
    // each frame one pixel behind the previous one.
    static bool in_row(const std::vector<TfLEDCtrl*>& ws, QPoint start, int height)
    {
        return ws == std::vector<TfLEDCtrl*>{} || expected(ws, start, height) == bounds(ws);
    }
    static std::vector<Bounds> expected(const std::vector<TfLEDCtrl*>& ws, QPoint start, int height)
    {
        std::vector<Bounds> out;
        QPoint at = start;
        for (TfLEDCtrl* w : ws) {
            // The offscreen platform keeps a client left of the screen's
            // edge inside it by its frame's margin.
            const int margin = w->geometry().x() - w->frameGeometry().x();
            out.push_back({at.x() < 0 ? at + QPoint(margin, 0) : at, height});
            at.rx() += w->frameGeometry().width() + 1;
        }
        return out;
    }
    static std::vector<Bounds> bounds(const std::vector<TfLEDCtrl*>& ws)
    {
        std::vector<Bounds> out;
        for (TfLEDCtrl* w : ws) out.push_back({w->pos(), w->height()});
        return out;
    }
    // Window-system events the moves queued are delivered.
    static void deliver()
    {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Counts the channel windows' tiling requests (a run's own moves make
    // none).
    void count_runs()
    {
        for (TfLEDCtrl* w : all())
            w->TileRequest = [this](PLumivex d, int32_t c, int32_t l, int32_t t, int32_t h) {
                ++runs;
                form->RetileRequest(d, c, l, t, h);
            };
    }
    std::string section(int k, int channel) const { return "Lumivex:" + serial(k) + ":" + std::to_string(channel); }
    IniFile file() const { return IniFile(home.ini().string()); }

    std::vector<std::unique_ptr<lumisim::SimulatedPort>> ports;
    int runs = 0;
};

constexpr const char* kFirstAt100x50 = "[Lumivex:1111:0]\nLeft=100\nTop=50\nHeight=400\n";

// With auto-connect and "Tile All", each attach's windows join the one row
// as soon as the window system has shown them.
TEST_F(Tiling, TileAllNewWindowsJoinTheRowOnceExposed)
{
    start(kFirstAt100x50);
    attach(0);
    ASSERT_TRUE(exposed(row(0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_row(row(0), {100, 50}, 400); }, kWaitMs))
        << ::testing::PrintToString(bounds(row(0)));
    attach(1);
    ASSERT_EQ(all().size(), 4u);
    ASSERT_TRUE(exposed(all()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_row(all(), {100, 50}, 400); }, kWaitMs))
        << ::testing::PrintToString(bounds(all())) << " expected "
        << ::testing::PrintToString(expected(all(), {100, 50}, 400));
    // Each stored where it stands.
    for (int k = 0; k < 2; ++k)
        for (size_t i = 0; i < row(k).size(); ++i) {
            TfLEDCtrl* w = row(k)[i];
            EXPECT_EQ(file().ReadInteger(w->Section, "Left", -1), w->x()) << w->Section;
            EXPECT_EQ(file().ReadInteger(w->Section, "Top", -1), 50) << w->Section;
        }
}

// A drag of one window, in each mode: who follows, and that the run's own
// moves start no run of their own.
struct DragCase {
    const char* name;
    const char* mode;          // [Setup] keys
    std::vector<int> followers;  // indexes into all() that move with the third
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class TilingDrag : public Tiling, public ::testing::WithParamInterface<DragCase> {};

TEST_P(TilingDrag, TheThirdWindowDraggedTakesItsFollowersAlong)
{
    const DragCase& c = GetParam();
    // Every window on screen, where no run has put it.
    start(std::string(kFirstAt100x50) + c.mode +
          "[Lumivex:1111:2]\nLeft=300\nTop=60\nHeight=400\n[Lumivex:2222:0]\nLeft=400\nTop=300\nHeight=400\n"
          "[Lumivex:2222:2]\nLeft=600\nTop=320\nHeight=400\n");
    attach(0);
    attach(1);
    ASSERT_EQ(all().size(), 4u);
    ASSERT_TRUE(exposed(all()));
    // Everything laid out afresh, as a change of mode does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->RetilePending && !form->RetilePosted; }, kWaitMs));
    form->Retile(nullptr, -1, 0, 0, -1);
    deliver();
    const std::vector<Bounds> before = bounds(all());
    count_runs();

    TfLEDCtrl* third = all()[2];
    third->move(third->pos() + QPoint(30, 10));
    deliver();
    EXPECT_EQ(runs, 1);
    std::vector<Bounds> want = before;
    want[2].pos += QPoint(30, 10);
    for (int i : c.followers) want[static_cast<size_t>(i)].pos += QPoint(30, 10);
    EXPECT_EQ(bounds(all()), want);

    // A new height spreads in the same way; the window keeps its corner.
    runs = 0;
    third->resize(third->width(), third->height() + 25);
    deliver();
    EXPECT_EQ(runs, 1);
    for (int i : c.followers) want[static_cast<size_t>(i)].height += 25;
    want[2].height += 25;
    EXPECT_EQ(bounds(all()), want);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(file().ReadInteger(all()[i]->Section, "Left", -1), want[i].pos.x()) << i;
        EXPECT_EQ(file().ReadInteger(all()[i]->Section, "Height", -1), want[i].height) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TilingDrag,
                         ::testing::Values(DragCase{"TileAll", "", {0, 1, 3}},
                                           DragCase{"TileController", "[Setup]\nTileAll=0\nTileByCntrlr=1\n", {3}},
                                           DragCase{"TileNone", "[Setup]\nTileAll=0\nTileByCntrlr=0\n", {}}),
                         [](const ::testing::TestParamInfo<DragCase>& info) { return info.param.name; });

// "Tile All Channels" in one of two controller windows, in each mode, with
// that controller's windows shown or hidden before: its windows show in a
// row, frames a pixel apart, and are stored where they stand. In "Tile All"
// the one row, which holds them, starts at (10, 10) whichever controller's
// button it was; otherwise that controller's row starts there and the other
// controller's windows stay where they are. No window leaves the screen.
struct FindAllCase {
    const char* name;
    const char* mode;  // [Setup] keys
    bool oneRow;       // "Tile All"
};

void PrintTo(const FindAllCase& c, std::ostream* os) { *os << c.name; }

class TilingFindAll : public Tiling,
                      public ::testing::WithParamInterface<std::tuple<FindAllCase, int, bool>> {};

TEST_P(TilingFindAll, TheRowStartsAtTenTenAndIsStored)
{
    const auto& [c, k, hidden] = GetParam();
    start(std::string(kFirstAt100x50) + c.mode +
          "[Lumivex:1111:2]\nLeft=300\nTop=60\nHeight=400\n[Lumivex:2222:0]\nLeft=400\nTop=300\nHeight=400\n"
          "[Lumivex:2222:2]\nLeft=600\nTop=320\nHeight=400\n");
    attach(0);
    attach(1);
    ASSERT_EQ(all().size(), 4u);
    ASSERT_TRUE(exposed(all()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->RetilePending && !form->RetilePosted; }, kWaitMs));
    form->Retile(nullptr, -1, 0, 0, -1);
    deliver();
    TfLumivexCtrl* pressed = controller(k);
    const std::vector<TfLEDCtrl*> other = row(1 - k);
    const std::vector<Bounds> otherBefore = bounds(other);
    if (hidden) {
        pressed->bHideAll->click();
        deliver();
        for (TfLEDCtrl* w : row(k)) ASSERT_FALSE(w->isVisible());
    }

    pressed->dFindAll->click();
    ASSERT_TRUE(exposed(row(k)));
    const QPoint from(10, 10);
    const int height = row(k)[0]->height();
    auto laid_out = [&] {
        if (c.oneRow) return in_row(all(), from, height);
        return in_row(row(k), from, height) && bounds(other) == otherBefore;
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            deliver();
            return !form->RetilePending && !form->RetilePosted && laid_out();
        },
        kWaitMs))
        << ::testing::PrintToString(bounds(all())) << " expected "
        << ::testing::PrintToString(c.oneRow ? expected(all(), from, height) : expected(row(k), from, height));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (TfLEDCtrl* w : all()) {
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(screen.contains(w->frameGeometry())) << w->Section << " off the screen";
        EXPECT_EQ(file().ReadInteger(w->Section, "Left", -1), w->x()) << w->Section;
        EXPECT_EQ(file().ReadInteger(w->Section, "Top", -1), w->y()) << w->Section;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TilingFindAll,
    ::testing::Combine(::testing::Values(FindAllCase{"TileAll", "", true},
                                         FindAllCase{"TileController", "[Setup]\nTileAll=0\nTileByCntrlr=1\n", false},
                                         FindAllCase{"TileNone", "[Setup]\nTileAll=0\nTileByCntrlr=0\n", false}),
                       ::testing::Values(0, 1), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == 0 ? "FromTheFirst" : "FromTheSecond") +
               (std::get<2>(info.param) ? "Hidden" : "Shown");
    });

// "Tile All" with the first controller's windows all hidden: the one row is
// the second controller's, and "Tile All Channels" there starts it at
// (10, 10) also once the windows it showed are exposed (a run over every
// row would start it at the first controller's corner, (-1, -1)).
TEST_F(Tiling, TileAllChannelsWhileTheFirstControllerShowsNoWindow)
{
    start(kFirstAt100x50);
    attach(0);
    attach(1);
    ASSERT_TRUE(exposed(all()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->RetilePending && !form->RetilePosted; }, kWaitMs));
    controller(0)->bHideAll->click();
    controller(1)->bHideAll->click();
    deliver();

    controller(1)->dFindAll->click();
    ASSERT_TRUE(exposed(row(1)));
    const int height = row(1)[0]->height();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            deliver();
            return !form->RetilePending && !form->RetilePosted && in_row(row(1), {10, 10}, height);
        },
        kWaitMs))
        << ::testing::PrintToString(bounds(row(1)));
    for (TfLEDCtrl* w : row(0)) EXPECT_FALSE(w->isVisible());
}

// The main window lays out a controller's row only through the controller
// list: a record the list does not hold is never looked into, even one whose
// user record names a controller window.
TEST_F(Tiling, TileControllerReachesOnlyAListedControllersWindow)
{
    start("[Setup]\nTileAll=0\nTileByCntrlr=0\n" + std::string(kFirstAt100x50));
    attach(0);
    ASSERT_TRUE(exposed(row(0)));
    deliver();
    const PLumivex listed = controller(0)->Device;
    TLumivexUser strayUser = *UserOf(listed);
    TLumivex stray;
    stray.ControllerRecord = &strayUser;
    struct Case {
        const char* what;
        PLumivex record;
        QPoint to;
        bool laidOut;
    };
    for (const Case& c : {Case{"not listed", &stray, {300, 200}, false}, Case{"listed", listed, {200, 100}, true}}) {
        int32_t height = -1;
        form->TileController(c.record, {}, c.to.x(), c.to.y(), height);
        deliver();
        EXPECT_EQ(in_row(row(0), c.to, row(0)[0]->height()), c.laidOut)
            << c.what << ": " << ::testing::PrintToString(bounds(row(0)));
    }
}

// Between a show and its exposure the window manager reports passing
// positions: no tiling, nothing written; exposed, the window stands where it
// was given.
TEST_F(Tiling, ABoundsChangeBeforeExposureAsksForNothing)
{
    start(kFirstAt100x50);
    attach(0);
    ASSERT_TRUE(exposed(row(0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_row(row(0), {100, 50}, 400); }, kWaitMs));
    TfLEDCtrl* w = row(0)[0];
    w->SetShown(false);
    deliver();
    count_runs();
    const std::string text = read_file(home.ini());

    w->SetShown(true);
    ASSERT_TRUE(w->AwaitingExposure());
    w->move(0, -20);
    w->resize(w->width(), 500);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(read_file(home.ini()), text);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, kWaitMs));
    deliver();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(w->pos(), QPoint(100, 50));
    EXPECT_EQ(read_file(home.ini()), text);
    // From now on a move is the user's.
    w->move(110, 50);
    deliver();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(file().ReadInteger(section(0, 0), "Left", -1), 110);
}

// A move the window manager makes right after a run placed the window (it
// keeps windows on screen) is stored and starts no run; a later one of the
// user's does.
TEST_F(Tiling, TheWindowManagersAnswerToARunIsStoredWithoutARun)
{
    start(kFirstAt100x50);
    attach(0);
    ASSERT_TRUE(exposed(row(0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_row(row(0), {100, 50}, 400); }, kWaitMs));
    count_runs();
    TfLEDCtrl* first = row(0)[0];
    TfLEDCtrl* second = row(0)[1];
    first->move(first->pos() + QPoint(5, 0));
    ASSERT_EQ(runs, 1);
    // At once, the window system moves the second window on its own.
    runs = 0;
    second->windowHandle()->setFramePosition(QPoint(40, 60));
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->pos() == QPoint(40, 60); }, kWaitMs));
    deliver();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(first->pos(), QPoint(105, 50));
    EXPECT_EQ(file().ReadInteger(section(0, 2), "Left", -1), 40);
    EXPECT_EQ(file().ReadInteger(section(0, 2), "Top", -1), 60);
}

// The same move with no run before it is the user's.
TEST_F(Tiling, AWindowSystemMoveWithoutARunBeforeItIsTheUsers)
{
    start("[Setup]\nTileAll=0\nTileByCntrlr=1\n" + std::string(kFirstAt100x50));
    attach(0);
    ASSERT_TRUE(exposed(row(0)));
    deliver();
    count_runs();
    TfLEDCtrl* second = row(0)[1];
    const QPoint to = second->pos() + QPoint(20, 30);
    second->windowHandle()->setFramePosition(to);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->pos() == to; }, kWaitMs));
    deliver();
    EXPECT_EQ(runs, 1);
    // Its row followed by the same offset.
    EXPECT_EQ(row(0)[0]->pos(), QPoint(120, 80));
}

// During a connection nothing is tiled: a controller connected from the
// menu opens its windows where they were last placed; the next run takes
// them in.
TEST_F(Tiling, NothingIsTiledDuringAConnection)
{
    start(std::string(kFirstAt100x50) +
          "[Setup]\nAutoOpenCntrls=0\n[Lumivex:2222:0]\nLeft=300\nTop=400\n[Lumivex:2222:2]\nLeft=600\nTop=420\n");
    attach(0);
    attach(1);
    UserOf(form->Slot(com(0)))->ConnectItem->trigger();
    ASSERT_TRUE(exposed(row(0)));
    deliver();
    form->Retile(nullptr, -1, 0, 0, -1);
    ASSERT_TRUE(in_row(row(0), {100, 50}, 400));

    UserOf(form->Slot(com(1)))->ConnectItem->trigger();
    ASSERT_TRUE(exposed(row(1)));
    deliver();
    EXPECT_EQ(row(1)[0]->pos(), QPoint(300, 400));
    EXPECT_EQ(row(1)[1]->pos(), QPoint(600, 420));
    EXPECT_TRUE(in_row(row(0), {100, 50}, 400));

    count_runs();
    TfLEDCtrl* first = row(0)[0];
    first->move(first->pos() + QPoint(0, 5));
    deliver();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(in_row(all(), {100, 55}, 400)) << ::testing::PrintToString(bounds(all()));
}

// A controller disconnected while a run waits for its windows: the run
// sees what is left.
TEST_F(Tiling, AControllerGoneBeforeTheWaitingRunIsLeftOut)
{
    start(kFirstAt100x50);
    attach(0);
    ASSERT_TRUE(exposed(row(0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_row(row(0), {100, 50}, 400); }, kWaitMs));
    row(0)[0]->move(200, 60);
    deliver();
    ASSERT_TRUE(in_row(row(0), {200, 60}, 400));

    attach(1);
    ASSERT_TRUE(form->RetilePending);
    form->DisconnectController(com(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->RetilePending; }, kWaitMs));
    deliver();
    EXPECT_TRUE(in_row(row(0), {200, 60}, 400));
    EXPECT_EQ(controller(1), nullptr);
}

// The "Tiling" menu: one check mark, the mode in both keys; the item of the
// mode in force changes and writes nothing.
struct ModeCase {
    const char* name;
    const char* ini;
    const char* item;
    bool all, byController;
    bool writes;
};

class TilingModes : public Tiling, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TilingModes, AnItemSwitchesTheModeAndStoresIt)
{
    const ModeCase& c = GetParam();
    start(c.ini);
    QAction* item = form->findChild<QAction*>(c.item);
    ASSERT_NE(item, nullptr);
    struct stat before {};
    ASSERT_EQ(stat(home.ini().c_str(), &before), 0);
    const std::string text = read_file(home.ini());

    item->trigger();
    EXPECT_EQ(form->TileAll, c.all);
    EXPECT_EQ(form->TileByCntrlr, c.byController);
    for (QAction* a : {form->miTileAll, form->miTileCtrllr, form->miTileNone})
        EXPECT_EQ(a->isChecked(), a == item) << a->objectName().toStdString();
    if (c.writes) {
        EXPECT_EQ(file().ReadString("Setup", "TileAll", "?"), c.all ? "1" : "0");
        EXPECT_EQ(file().ReadString("Setup", "TileByCntrlr", "?"), c.byController ? "1" : "0");
    } else {
        struct stat after {};
        ASSERT_EQ(stat(home.ini().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(read_file(home.ini()), text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Menu, TilingModes,
    ::testing::Values(ModeCase{"AllToController", "[Setup]\n", "miTileCtrllr", false, true, true},
                      ModeCase{"AllToNone", "[Setup]\n", "miTileNone", false, false, true},
                      ModeCase{"NoneToAll", "[Setup]\nTileAll=0\nTileByCntrlr=0\n", "miTileAll", true, false, true},
                      ModeCase{"ControllerToAll", "[Setup]\nTileAll=0\n", "miTileAll", true, false, true},
                      // Both keys true is "Tile All" already.
                      ModeCase{"AllAgain", "[Setup]\n", "miTileAll", true, true, false},
                      ModeCase{"ControllerAgain", "[Setup]\nTileAll=0\n", "miTileCtrllr", false, true, false},
                      ModeCase{"NoneAgain", "[Setup]\nTileAll=0\nTileByCntrlr=0\n", "miTileNone", false, false,
                               false}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

long FailingWrite(int, const void*, size_t)
{
    errno = ENOSPC;
    return -1;
}

// A mode whose save fails holds for this run; the file keeps the old one
// and the failure is logged.
TEST_F(Tiling, AModeThatCannotBeSavedStillHoldsAndIsLogged)
{
    start("[Setup]\n");
    const std::string text = read_file(home.ini());
    IniFile::set_write_seam(FailingWrite);
    form->miTileNone->trigger();
    IniFile::set_write_seam(nullptr);
    EXPECT_FALSE(form->TileAll);
    EXPECT_FALSE(form->TileByCntrlr);
    EXPECT_TRUE(form->miTileNone->isChecked());
    EXPECT_EQ(read_file(home.ini()), text);
    ASSERT_FALSE(form->Ini->last_error().empty());
    const auto lines = memo_lines(form->Memo1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), form->Ini->last_error()), lines.end());
}

}  // namespace
