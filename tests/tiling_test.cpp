// The tiling's layout over stand-in channel windows: no window system. Each
// case sets the windows' frames, asks for one run and reads where every
// window stands afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tiling.h"

namespace {

using namespace lumivex;

// A channel window as the toolkit keeps one: TileTo moves the frame and sets
// the client height; the width stays.
struct Window final : TTileWindow {
    PLumivex device = nullptr;
    int32_t channel = 0;
    bool visible = true;
    int32_t left = 0, top = 0, width = 200, height = 300;
    int32_t savedLeft = 0, savedTop = 0;
    int moves = 0;

    bool TileVisible() const override { return visible; }
    int32_t TileFrameLeft() const override { return left; }
    int32_t TileFrameTop() const override { return top; }
    int32_t TileFrameWidth() const override { return width; }
    int32_t TileClientHeight() const override { return height; }
    int32_t TileSavedLeft() const override { return savedLeft; }
    int32_t TileSavedTop() const override { return savedTop; }
    void TileTo(PLumivex d, int32_t c, int32_t l, int32_t t, int32_t, int32_t h) override
    {
        if (d == device && c == channel) return;
        savedLeft = left = l;
        savedTop = top = t;
        height = h;
        ++moves;
    }
};

// A window's frame before the run: where it stands, where it was stored
// (the same unless the user just moved it), its height; hidden windows are
// left out of every row.
struct Frame {
    int32_t left, top, height;
    bool visible = true;
    int32_t savedLeft = INT32_MIN, savedTop = INT32_MIN;
};
struct Spot {
    int32_t left, top, height;
};
// The run asked for: controller index (-1: none), channel, offsets, height.
struct Ask {
    int controller = -1;
    int32_t channel = -1, dLeft = 0, dTop = 0, height = -1;
};

struct Case {
    std::string name;
    TTileMode mode;
    std::vector<std::vector<Frame>> rows;
    Ask ask;
    std::vector<std::vector<Spot>> expected;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Two controllers with two windows each, 200 wide, tiled from (x, y).
std::vector<std::vector<Spot>> TiledAt(int32_t x, int32_t y, int32_t h)
{
    return {{{x, y, h}, {x + 201, y, h}}, {{x + 402, y, h}, {x + 603, y, h}}};
}

const std::vector<Case> kCases = {
    {"TileAllLaysBothControllersInOneRowFromTheFirstWindow",
     TTileMode::All,
     {{{100, 50, 300}, {10, 400, 350}}, {{600, 20, 420}, {0, 0, 500}}},
     {},
     TiledAt(100, 50, 300)},
    {"TileAllDraggingTheThirdWindowMovesAllFour",
     TTileMode::All,
     {{{100, 50, 300}, {301, 50, 300}}, {{532, 60, 300, true, 502, 50}, {703, 50, 300}}},
     {1, 0, 30, 10, 300},
     TiledAt(130, 60, 300)},
    {"TileControllerDraggingTheThirdWindowMovesOnlyItsRow",
     TTileMode::Controller,
     {{{100, 50, 300}, {301, 50, 300}}, {{532, 60, 300, true, 502, 50}, {703, 50, 300}}},
     {1, 0, 30, 10, 300},
     {{{100, 50, 300}, {301, 50, 300}}, {{532, 60, 300}, {733, 60, 300}}}},
    {"TileAllAHeightChangeSpreadsToEveryWindow",
     TTileMode::All,
     {{{100, 50, 300}, {301, 50, 450}}, {{502, 50, 300}, {703, 50, 300}}},
     {0, 1, 0, 0, 450},
     TiledAt(100, 50, 450)},
    {"TileControllerAHeightChangeSpreadsInItsRow",
     TTileMode::Controller,
     {{{100, 50, 300}, {301, 50, 450}}, {{502, 50, 300}, {703, 50, 300}}},
     {0, 1, 0, 0, 450},
     {{{100, 50, 450}, {301, 50, 450}}, {{502, 50, 300}, {703, 50, 300}}}},
    {"TileControllerLaysEachRowWhereItStandsWithTheFirstHeight",
     TTileMode::Controller,
     {{{100, 50, 300}, {0, 0, 350}}, {{700, 400, 420}, {5, 5, 500}}},
     {},
     {{{100, 50, 300}, {301, 50, 300}}, {{700, 400, 300}, {901, 400, 300}}}},
    {"TileAllFromAFirstControllerShowingNothingStartsAtMinusOne",
     TTileMode::All,
     {{{100, 50, 300, false}, {301, 50, 300, false}}, {{600, 20, 420}, {0, 0, 500}}},
     {},
     {{{100, 50, 300}, {301, 50, 300}}, {{-1, -1, 420}, {200, -1, 420}}}},
    {"TileNoneMovesNothing",
     TTileMode::None,
     {{{100, 50, 300}, {10, 400, 350}}, {{600, 20, 420}, {0, 0, 500}}},
     {},
     {{{100, 50, 300}, {10, 400, 350}}, {{600, 20, 420}, {0, 0, 500}}}},
    {"TileNoneADraggedWindowMovesAlone",
     TTileMode::None,
     {{{130, 60, 300, true, 100, 50}, {301, 50, 300}}, {{502, 50, 300}, {703, 50, 300}}},
     {0, 0, 30, 10, 300},
     {{{130, 60, 300}, {301, 50, 300}}, {{502, 50, 300}, {703, 50, 300}}}},
    // A controller whose windows are all hidden takes no room: the next row
    // goes on behind the previous one, not from x = -1.
    {"TileAllSkipsAControllerShowingNothing",
     TTileMode::All,
     {{{100, 50, 300}, {10, 400, 350}}, {{0, 0, 300, false}}, {{600, 20, 420}, {0, 0, 500}}},
     {},
     {{{100, 50, 300}, {301, 50, 300}}, {{0, 0, 300}}, {{502, 50, 300}, {703, 50, 300}}}},
    // The row moves by the drag from the first window shown, whichever
    // controller shows it.
    {"TileAllDragWhenTheFirstControllerShowsNothingMovesTheRowByTheDrag",
     TTileMode::All,
     {{{0, 0, 300, false}}, {{300, 80, 300}, {501, 80, 300}}, {{732, 90, 300, true, 702, 80}, {903, 80, 300}}},
     {2, 0, 30, 10, 300},
     {{{0, 0, 300}}, {{330, 90, 300}, {531, 90, 300}}, {{732, 90, 300}, {933, 90, 300}}}},
    // The window that asked stays where the user put it, even where the row
    // would have it elsewhere.
    {"TheAskingWindowIsLeftWhereItStands",
     TTileMode::All,
     {{{100, 50, 300}, {301, 50, 300}}, {{540, 75, 300, true, 502, 50}, {703, 50, 300}}},
     {1, 0, 30, 10, 300},
     {{{130, 60, 300}, {331, 60, 300}}, {{540, 75, 300}, {733, 60, 300}}}},
    // A hand-edited settings file's corners: no overflow, X11's range.
    {"HugeStoredCornersAndOffsetsAreClampedToTheServersRange",
     TTileMode::All,
     {{{INT32_MAX, INT32_MAX, 300, true, INT32_MAX, INT32_MAX}, {0, 0, 300}}, {{0, 0, 300}}},
     {0, 0, INT32_MAX, INT32_MAX, 300},
     {{{INT32_MAX, INT32_MAX, 300}, {32767, 32767, 300}}, {{32767, 32767, 300}}}},
    {"HugeNegativeCornersAreClampedToTheServersRange",
     TTileMode::Controller,
     {{{INT32_MIN, INT32_MIN, 300, true, INT32_MIN, INT32_MIN}, {0, 0, 300}}},
     {0, 0, INT32_MIN, INT32_MIN, 300},
     {{{INT32_MIN, INT32_MIN, 300}, {-32768, -32768, 300}}}},
};

class Layout : public ::testing::TestWithParam<Case> {};

TEST_P(Layout, WindowsStandWhereTheRowPutsThem)
{
    const Case& c = GetParam();
    // One record per controller; only their addresses matter.
    std::vector<TLumivex*> records;
    for (size_t i = 0; i < c.rows.size(); ++i) records.push_back(reinterpret_cast<TLumivex*>(0x1000 * (i + 1)));
    std::vector<std::vector<Window>> windows(c.rows.size());
    std::vector<TTileRow> rows(c.rows.size());
    for (size_t r = 0; r < c.rows.size(); ++r) {
        windows[r].resize(c.rows[r].size());
        rows[r].Record = records[r];
        for (size_t i = 0; i < c.rows[r].size(); ++i) {
            const Frame& f = c.rows[r][i];
            Window& w = windows[r][i];
            w.device = records[r];
            w.channel = static_cast<int32_t>(i);
            w.visible = f.visible;
            w.left = f.left;
            w.top = f.top;
            w.height = f.height;
            w.savedLeft = f.savedLeft == INT32_MIN ? f.left : f.savedLeft;
            w.savedTop = f.savedTop == INT32_MIN ? f.top : f.savedTop;
            rows[r].Channels.push_back(&w);
        }
    }
    PLumivex record = c.ask.controller < 0 ? nullptr : records[static_cast<size_t>(c.ask.controller)];
    tiling::Retile(rows, c.mode, record, c.ask.channel, c.ask.dLeft, c.ask.dTop, c.ask.height);

    for (size_t r = 0; r < c.expected.size(); ++r)
        for (size_t i = 0; i < c.expected[r].size(); ++i) {
            const Window& w = windows[r][i];
            const Spot& e = c.expected[r][i];
            EXPECT_EQ(w.left, e.left) << "controller " << r << " window " << i;
            EXPECT_EQ(w.top, e.top) << "controller " << r << " window " << i;
            EXPECT_EQ(w.height, e.height) << "controller " << r << " window " << i;
        }
    if (record) {
        EXPECT_EQ(windows[static_cast<size_t>(c.ask.controller)][static_cast<size_t>(c.ask.channel)].moves, 0);
    }
    for (const auto& row : windows)
        for (const Window& w : row) EXPECT_TRUE(w.visible || w.moves == 0) << "a hidden window was moved";
}

INSTANTIATE_TEST_SUITE_P(Tiling, Layout, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The row's own measures, which the runs build on.
TEST(TilingRow, MeasuresCountOnlyVisibleWindows)
{
    Window a, b, c;
    a.visible = false;
    b.left = 40;
    b.top = 7;
    b.savedLeft = 30;
    b.savedTop = 5;
    b.width = 145;
    c.width = 90;
    TTileRow row{nullptr, {&a, nullptr, &b, &c}};
    EXPECT_EQ(tiling::FirstVisibleChannel(row), &b);
    EXPECT_EQ(tiling::TileLeft(row), 30);
    EXPECT_EQ(tiling::TileTop(row), 5);
    EXPECT_EQ(tiling::RowRight(row), 40 + 146 + 91);

    b.visible = c.visible = false;
    EXPECT_EQ(tiling::FirstVisibleChannel(row), nullptr);
    EXPECT_EQ(tiling::TileLeft(row), -1);
    EXPECT_EQ(tiling::TileTop(row), -1);
    EXPECT_EQ(tiling::RowRight(row), -1);
}

TEST(TilingRow, OriginIsTheFirstControllersSavedCornerOrTheScreensCorner)
{
    Window hidden, shown;
    hidden.visible = false;
    shown.savedLeft = 70;
    shown.savedTop = 90;
    const std::vector<TTileRow> rows{{nullptr, {&hidden}}, {nullptr, {&shown}}};
    EXPECT_EQ(tiling::TileOrigin({}, false).x, 0);
    EXPECT_EQ(tiling::TileOrigin({}, true).y, 0);
    EXPECT_EQ(tiling::TileOrigin(rows, false).x, -1);
    EXPECT_EQ(tiling::TileOrigin(rows, false).y, -1);
    EXPECT_EQ(tiling::TileOrigin(rows, true).x, 70);
    EXPECT_EQ(tiling::TileOrigin(rows, true).y, 90);
}

TEST(TilingMode, TileAllWinsOverTileController)
{
    EXPECT_EQ(TileModeOf(true, true), TTileMode::All);
    EXPECT_EQ(TileModeOf(true, false), TTileMode::All);
    EXPECT_EQ(TileModeOf(false, true), TTileMode::Controller);
    EXPECT_EQ(TileModeOf(false, false), TTileMode::None);
}

}  // namespace
