// The timer diagram's model: geometry, the sorted edges, the paint plan, the
// mouse's hover, drag and nudge, and the colours.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_engine.h"
#include "timer_change.h"
#include "tmr_diagram_model.h"

namespace {

using namespace lumivex;

// System colours unlike any colour a test sets.
constexpr TColour kFace = 0x00E0D0C0;
constexpr TColour kShadow = 0x00807060;
constexpr TColour kLight = 0x00FFFEFD;
constexpr TColour kHighlight = 0x00D77800;

// A panel that records repaint requests and the last cursor set, and answers four system colour
// numbers with the constants above and any other with 0.
class FakePanel : public TTrigTimerPanel {
public:
    int width = 512;
    int height = 28;
    int invalidated = 0;
    TTrigCursor cursor = TTrigCursor::Default;

    int ClientWidth() const override { return width; }
    int ClientHeight() const override { return height; }
    void Invalidate() override { ++invalidated; }
    void SetCursor(TTrigCursor c) override { cursor = c; }
    TColour SystemColour(uint32_t n) const override
    {
        switch (n) {
        case 13: return kHighlight;
        case 15: return kFace;
        case 16: return kShadow;
        case 20: return kLight;
        default: return 0;
        }
    }
};

// Brightness as 0.299 r + 0.587 g + 0.114 b; pure blue gives 0.114 × 255 = 29.07.
int64_t luma(qn::p_qn, uint64_t r, uint64_t g, uint64_t b, qn::p_qn_real out)
{
    *out = 0.299 * static_cast<double>(r) + 0.587 * static_cast<double>(g) + 0.114 * static_cast<double>(b);
    return qn::QN_OK;
}

// A control set whose only service is the brightness.
struct BrightnessEngine {
    BrightnessEngine() : set(std::make_unique<qn::_s_qn_ctrl_set_1_1>())
    {
        // Every other service pointer in the set is zero, so the diagram can use the brightness
        // service and nothing else.
        std::memset(static_cast<void*>(set.get()), 0, sizeof(qn::_s_qn_ctrl_set_1_1));
        set->sys.rgb_to_brightness = luma;
    }
    std::unique_ptr<qn::_s_qn_ctrl_set_1_1> set;
};

using Change = qn::test::TimerChange;

// A diagram on a 512 x 28 panel as the timer window sets one up, recording
// what it hands its owner.
struct Diagram {
    BrightnessEngine engine;
    FakePanel panel;
    TTrigTimer t;
    std::vector<std::string> statuses;
    std::vector<Change> changes;
    // What the owner does with a change before the diagram goes on.
    std::function<void(PTrigTimer, int32_t, bool&, int32_t&, int32_t&)> owner;

    explicit Diagram(int width = 512, uint32_t cycle = 1000, uint32_t max_cycle = 1000)
    {
        panel.width = width;
        // The change callback records index, enabled flag and both times before the owner sees
        // them; the status callback records every text in order.
        InitTrigTimer(
            engine.set.get(), &t, &panel,
            [this](PTrigTimer d, int32_t i, bool& e, int32_t& on, int32_t& off) {
                changes.push_back({i, e, on, off});
                if (owner) owner(d, i, e, on, off);
            },
            [this](const std::string& s) { statuses.push_back(s); });
        // The name starts every status text, e.g. "Blue On Event 1 Slide.".
        SetTrigTimerName(&t, "Blue");
        SetTrigTimerCycle(&t, cycle, max_cycle);
    }

    std::string last_status() const { return statuses.empty() ? "<none>" : statuses.back(); }

    std::string move(int32_t x)
    {
        statuses.clear();
        // The height 14 lies inside the strip from Top 6 to Bottom 22 on the default panel.
        TrigTimerMouseMove(&t, x, 14);
        EXPECT_FALSE(statuses.empty());
        if (!statuses.empty()) {
            EXPECT_EQ(statuses.front(), "") << "every move clears the status first";
        }
        return last_status();
    }

    // The on blocks as left and right columns (right excluded).
    std::vector<std::pair<int32_t, int32_t>> blocks()
    {
        std::vector<std::pair<int32_t, int32_t>> out;
        // A pulse colour with clSystemColour set is resolved through the panel, as painting does,
        // so the fill colour compared below is the one actually painted.
        const TColour pulse = t.PulseColour & clSystemColour ? panel.SystemColour(t.PulseColour - clSystemColour)
                                                             : t.PulseColour;
        for (const TTrigPaintOp& op : PaintTrigTimer(&t))
            if (op.Op == TTrigPaintOp::Kind::Fill && op.Colour == pulse) out.emplace_back(op.Points[0].X, op.Points[1].X);
        return out;
    }

    std::vector<TTrigPaintOp> polygons()
    {
        std::vector<TTrigPaintOp> out;
        for (const TTrigPaintOp& op : PaintTrigTimer(&t))
            if (op.Op == TTrigPaintOp::Kind::Polygon) out.push_back(op);
        return out;
    }
};

// ---------------------------------------------------------------- geometry

TEST(TrigTimerGeometry, StripScaleAndEdgesRoundHalvesToEven)
{
    Diagram d(512, 1000, 1000);
    // A margin of 6 pixels on each side: 512 wide gives 6 to 506, 28 high gives 6 to 22.
    EXPECT_EQ(d.t.Left, 6);
    EXPECT_EQ(d.t.Top, 6);
    EXPECT_EQ(d.t.Right, 506);
    EXPECT_EQ(d.t.Bottom, 22);
    EXPECT_EQ(d.t.Width, 500);
    // The scale is the strip width over the largest cycle: 500 / 1000.
    EXPECT_DOUBLE_EQ(d.t.Scale, 0.5);
    EXPECT_EQ(d.t.XCycleEnd, 506);

    struct {
        int32_t on;
        int32_t x;
    } cases[] = {{0, 6}, {5, 8}, {7, 10}, {9, 10}, {1000, 506}, {1001, 506}, {1003, 508}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on);
        SetTrigTimerEvent1(&d.t, true, c.on, 0);
        EXPECT_EQ(d.t.XOn1, c.x);
    }

    // A cycle of 250 under a largest cycle of 1000 covers the left quarter.
    SetTrigTimerCycle(&d.t, 250, 1000);
    // 6 + 250 × 0.5 = 131.
    EXPECT_EQ(d.t.XCycleEnd, 131);

    // No cycle anywhere: every edge at the strip's left.
    SetTrigTimerEvent2(&d.t, true, 300, 700);
    // A largest cycle of 0 gives a scale of 0 instead of a division by zero.
    SetTrigTimerCycle(&d.t, 0, 0);
    EXPECT_EQ(d.t.Scale, 0.0);
    for (int32_t x : {d.t.XCycleEnd, d.t.XOn1, d.t.XOff1, d.t.XOn2, d.t.XOff2}) EXPECT_EQ(x, 6);

    // A resize lays the strip out again.
    SetTrigTimerCycle(&d.t, 1000, 1000);
    d.panel.width = 1012;
    d.panel.height = 40;
    // 1012 wide gives a strip of 1000 and a scale of 1, so on 2 at 300 moves to 306; 40 high puts
    // the bottom at 34.
    LayoutTrigTimer(&d.t);
    EXPECT_EQ(d.t.Width, 1000);
    EXPECT_EQ(d.t.Bottom, 34);
    EXPECT_EQ(d.t.XOn2, 306);
}

TEST(TrigTimerGeometry, SettersRepaintOnlyWhatChanged)
{
    Diagram d;
    const int before = d.panel.invalidated;
    // Setting the same cycle and the same disabled pairs again asks for no repaint.
    SetTrigTimerCycle(&d.t, 1000, 1000);
    SetTrigTimerEvent1(&d.t, false, 0, 0);
    SetTrigTimerEvent2(&d.t, false, 0, 0);
    EXPECT_EQ(d.panel.invalidated, before);
    // A changed time counts even for a disabled pair.
    SetTrigTimerEvent1(&d.t, false, 0, 1);
    EXPECT_EQ(d.panel.invalidated, before + 1);
    SetTrigTimerCycle(&d.t, 999, 1000);
    EXPECT_EQ(d.panel.invalidated, before + 2);
}

TEST(TrigTimerGeometry, WithoutAPanelEveryCallIsIgnored)
{
    TTrigTimer t;
    // Without a panel the timer stays as initialised and a null timer is tolerated too.
    InitTrigTimer(nullptr, &t, nullptr, nullptr, nullptr);
    SetTrigTimerCycle(&t, 500, 1000);
    SetTrigTimerEvent1(&t, true, 1, 2);
    TrigTimerMouseMove(&t, 10, 10);
    TrigTimerMouseDown(&t, TTrigMouseButton::Left, 10);
    EXPECT_EQ(t.Cycle, 0u);
    EXPECT_FALSE(t.Enabled1);
    EXPECT_TRUE(PaintTrigTimer(&t).empty());
    InitTrigTimer(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(TrigTimerGeometry, EdgesSortByPositionKeepingTheOrderOfEqualOnes)
{
    Diagram d(512, 500, 1000);
    SetTrigTimerEvent1(&d.t, true, 100, 300);
    SetTrigTimerEvent2(&d.t, true, 200, 400);
    // Each event holds whether it is an on edge, its x and whether its pair is enabled: on 1 at
    // 100 → 56, on 2 at 200 → 106, off 1 at 300 → 156, off 2 at 400 → 206.
    EXPECT_EQ(d.t.Prog, (TProg{TEvent{true, 56, true}, TEvent{true, 106, true}, TEvent{false, 156, true},
                               TEvent{false, 206, true}}));

    SetTrigTimerEvent1(&d.t, true, 300, 300);
    SetTrigTimerEvent2(&d.t, false, 300, 100);
    // Disabled pair 2 still has its edges sorted in; the three edges at 156 keep the order on 1,
    // off 1, on 2, so the sort is stable.
    EXPECT_EQ(d.t.Prog, (TProg{TEvent{false, 56, false}, TEvent{true, 156, true}, TEvent{false, 156, true},
                               TEvent{true, 156, false}}));
}

// ---------------------------------------------------------------- painting

TEST(TrigTimerPaint, PlanOfFrameBandBlockAndMarkers)
{
    Diagram d(512, 500, 1000);
    SetTrigTimerColour(&d.t, RGBToColour(0x20, 0x80, 0xE0));
    SetTrigTimerEvent1(&d.t, true, 100, 300);
    // RGBToColour keeps red in the lowest byte, so (0x20, 0x80, 0xE0) becomes 0x00E08020; the band
    // colour comes from SetTrigTimerColour.
    const TColour pulse = 0x00E08020, band = 0x007B4612;
    using K = TTrigPaintOp::Kind;
    // The face fills the whole panel; the frame lies one pixel outside the strip, light on the
    // right and bottom, shadow on the top and left; the band reaches 6 + 500 × 0.5 = 256; the
    // block runs from on 1 at 56 to off 1 at 156.
    const TTrigPaintPlan expected = {
        {K::Fill, kFace, 0, {{0, 0}, {512, 28}}},
        {K::Line, kLight, 0, {{507, 5}, {507, 23}}},
        {K::Line, kLight, 0, {{5, 23}, {507, 23}}},
        {K::Line, kShadow, 0, {{5, 5}, {507, 5}}},
        {K::Line, kShadow, 0, {{5, 5}, {5, 23}}},
        {K::Fill, band, 0, {{6, 6}, {256, 22}}},
        {K::Fill, pulse, 0, {{56, 6}, {156, 22}}},
        // The on marker points up...
        {K::Polygon, kFace, kLight, {{56, 8}, {51, 13}, {51, 23}, {61, 23}, {61, 13}}},
        {K::Line, kLight, 0, {{56, 8}, {51, 13}}},
        {K::Line, kLight, 0, {{51, 13}, {51, 23}}},
        {K::Line, kShadow, 0, {{51, 23}, {61, 23}}},
        {K::Line, kShadow, 0, {{61, 23}, {61, 13}}},
        {K::Line, kShadow, 0, {{61, 13}, {56, 8}}},
        // ... the off marker down.
        {K::Polygon, kFace, kLight, {{161, 5}, {151, 5}, {151, 15}, {156, 20}, {161, 15}}},
        {K::Line, kLight, 0, {{161, 5}, {151, 5}}},
        {K::Line, kLight, 0, {{151, 5}, {151, 15}}},
        {K::Line, kLight, 0, {{151, 15}, {156, 20}}},
        {K::Line, kShadow, 0, {{156, 20}, {161, 15}}},
        {K::Line, kShadow, 0, {{161, 15}, {161, 5}}},
    };
    EXPECT_EQ(PaintTrigTimer(&d.t), expected);
}

TEST(TrigTimerPaint, OnBlocksRunFromAnOnEdgeToTheNextOffEdgeWithinTheCycle)
{
    struct pair {
        bool enabled;
        int32_t on, off;
    };
    struct {
        const char* what;
        uint32_t cycle;
        pair p1, p2;
        std::vector<std::pair<int32_t, int32_t>> blocks;  // x: 6 + ms / 2
        size_t markers;
    } cases[] = {
        {"overlapping pairs draw one block to the first off edge", 500, {true, 100, 300}, {true, 200, 400}, {{56, 156}}, 4},
        {"an off edge before its on edge: on to the cycle end", 500, {true, 300, 100}, {false, 50, 450}, {{156, 256}}, 2},
        {"... or to the other pair's off edge", 500, {true, 300, 100}, {true, 50, 450}, {{31, 56}, {156, 231}}, 4},
        {"an on edge past the cycle draws nothing", 500, {true, 700, 800}, {false, 0, 0}, {}, 2},
        {"an off edge past the cycle stops at its end", 500, {true, 400, 800}, {false, 0, 0}, {{206, 256}}, 2},
        {"disabled pairs draw neither blocks nor markers", 500, {false, 100, 300}, {false, 200, 400}, {}, 0},
        {"on and off at the same time draw nothing", 500, {true, 200, 200}, {false, 0, 0}, {}, 2},
        {"two separate blocks", 1000, {true, 0, 100}, {true, 500, 1000}, {{6, 56}, {256, 506}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Diagram d(512, c.cycle, 1000);
        SetTrigTimerEvent1(&d.t, c.p1.enabled, c.p1.on, c.p1.off);
        SetTrigTimerEvent2(&d.t, c.p2.enabled, c.p2.on, c.p2.off);
        EXPECT_EQ(d.blocks(), c.blocks);
        EXPECT_EQ(d.polygons().size(), c.markers);
    }
}

TEST(TrigTimerPaint, TheBandCoversTheCycleShareOfTheLargestCycle)
{
    Diagram d(512, 250, 1000);
    SetTrigTimerColour(&d.t, RGBToColour(0xC0, 0xDC, 0xC0));
    const TTrigPaintPlan plan = PaintTrigTimer(&d.t);
    ASSERT_GT(plan.size(), 5u);
    // The band for a cycle of 250 under 1000 ends at 131, in the shade of the light green.
    EXPECT_EQ(plan[5], (TTrigPaintOp{TTrigPaintOp::Kind::Fill, 0x006A796A, 0, {{6, 6}, {131, 22}}}));

    // No cycle: no band at all, only the panel and its frame.
    SetTrigTimerCycle(&d.t, 0, 1000);
    // The face fill and four frame lines only.
    EXPECT_EQ(PaintTrigTimer(&d.t).size(), 5u);
}

// ---------------------------------------------------------------- colours

TEST(TrigTimerColour, LightColoursShadeTheBandDarkOnesLightenTheBlocks)
{
    struct {
        const char* what;
        uint8_t r, g, b;
        TColour pulse, band;
    } cases[] = {
        // Brightness 29.07: one round gives (3, 3, 637), blue limited to 255.
        {"pure blue", 0, 0, 255, RGBToColour(3, 3, 255), RGBToColour(0, 0, 255)},
        {"light green of the outputs", 0xC0, 0xDC, 0xC0, RGBToColour(0xC0, 0xDC, 0xC0), RGBToColour(106, 121, 106)},
        // 1 -> 3 -> 7 -> 17 -> 43: halves go to even.
        {"black", 0, 0, 0, RGBToColour(43, 43, 43), RGBToColour(0, 0, 0)},
        // Unequal components: a swap of red and blue shows.
        {"light, unequal", 0x20, 0x80, 0xE0, RGBToColour(0x20, 0x80, 0xE0), RGBToColour(18, 70, 123)},
        {"dark, unequal", 100, 0, 0, RGBToColour(250, 3, 3), RGBToColour(100, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Diagram d;
        SetTrigTimerColour(&d.t, RGBToColour(c.r, c.g, c.b));
        EXPECT_EQ(d.t.PulseColour, c.pulse);
        EXPECT_EQ(d.t.CycleColour, c.band);
        // What the panel is given to paint.
        SetTrigTimerEvent1(&d.t, true, 0, 1000);
        const TTrigPaintPlan plan = PaintTrigTimer(&d.t);
        ASSERT_GT(plan.size(), 6u);
        // With pair 1 on from 0 to 1000, the band is the sixth operation and the block the
        // seventh.
        EXPECT_EQ(plan[5].Colour, c.band);
        EXPECT_EQ(plan[6].Colour, c.pulse);
    }
}

TEST(TrigTimerColour, SystemColoursResolveThroughThePanelAndTheSameColourChangesNothing)
{
    Diagram d;
    // The defaults are system colours, resolved only at paint time through the panel.
    EXPECT_EQ(d.t.PulseColour, clHighlight);
    EXPECT_EQ(d.t.CycleColour, clBtnShadow);
    SetTrigTimerEvent1(&d.t, true, 0, 1000);
    EXPECT_EQ(PaintTrigTimer(&d.t)[5].Colour, kShadow);
    EXPECT_EQ(PaintTrigTimer(&d.t)[6].Colour, kHighlight);

    const int before = d.panel.invalidated;
    // The same colour again neither repaints nor recomputes the band.
    SetTrigTimerColour(&d.t, clHighlight);
    EXPECT_EQ(d.panel.invalidated, before);
    EXPECT_EQ(d.t.CycleColour, clBtnShadow);

    // The face colour is light: the band gets its shade.
    SetTrigTimerColour(&d.t, clBtnFace);
    EXPECT_EQ(d.t.PulseColour, clBtnFace);
    // clBtnFace resolves to kFace, which is light, so the band is its darker shade and the pulse
    // stays the system colour.
    EXPECT_EQ(d.t.CycleColour, RGBToColour(106, 114, 123));
    EXPECT_EQ(d.panel.invalidated, before + 1);
}

// Reports every colour as black, so a loop that lightens until bright enough would never stop on
// brightness alone.
int64_t never_bright(qn::p_qn, uint64_t, uint64_t, uint64_t, qn::p_qn_real out)
{
    *out = 0;
    return qn::QN_OK;
}

TEST(TrigTimerColour, TheBrightnessComesFromTheEngineAndTheLoopEndsWhateverItSays)
{
    // No engine: the same weights.
    EXPECT_EQ(TrigTimerColours(nullptr, 0xFF0000, 0, 0, 255).Pulse, RGBToColour(3, 3, 255));
    BrightnessEngine e;
    e.set->sys.rgb_to_brightness = never_bright;
    const TTrigColours c = TrigTimerColours(e.set.get(), 0x00C0C0C0, 0xC0, 0xC0, 0xC0);
    // Grey C0 ends as white, the components' limit, rather than looping for ever.
    EXPECT_EQ(c.Pulse, 0x00FFFFFFu);
    EXPECT_EQ(c.Cycle, 0x00C0C0C0u);
}

TEST(TrigTimerColour, TheCoresBrightnessServiceGivesTheSameColours)
{
    // The real engine's brightness service must agree with luma on these three colours.
    qn::test::TestEngine engine;
    ASSERT_EQ(engine.populate_result(), qn::QN_OK);
    ASSERT_NE(engine->sys.rgb_to_brightness, nullptr);
    EXPECT_EQ(TrigTimerColours(engine.get(), 0xFF0000, 0, 0, 255).Pulse, RGBToColour(3, 3, 255));
    EXPECT_EQ(TrigTimerColours(engine.get(), 0x000064, 100, 0, 0).Pulse, RGBToColour(250, 3, 3));
    EXPECT_EQ(TrigTimerColours(engine.get(), 0xC0DCC0, 0xC0, 0xDC, 0xC0).Cycle, RGBToColour(106, 121, 106));
}

// ---------------------------------------------------------------- hover

TEST(TrigTimerHover, SlideNudgeAndTimeZonesAroundEveryEdge)
{
    // Scale 0.5: edges on 1 at 56, off 1 at 156, on 2 at 256, off 2 at 356.
    struct {
        const char* edge;
        int32_t x;
    } edges[] = {{"On Event 1", 56}, {"Off Event 1", 156}, {"On Event 2", 256}, {"Off Event 2", 356}};
    for (const auto& e : edges) {
        Diagram d;
        SetTrigTimerEvent1(&d.t, true, 100, 300);
        SetTrigTimerEvent2(&d.t, true, 500, 700);
        for (int32_t offset = -12; offset <= 12; ++offset) {
            SCOPED_TRACE(std::string(e.edge) + " " + std::to_string(offset));
            const int32_t x = e.x + offset;
            std::string text;
            TTrigCursor cursor = TTrigCursor::Cross;
            // Within 3 pixels of an edge: slide with the split cursor; 4 to 9 pixels left:
            // decrement, right: increment, both with the cross.
            if (offset >= -3 && offset <= 3) {
                text = std::string("Blue ") + e.edge + " Slide.";
                cursor = TTrigCursor::HSplit;
            } else if (offset >= -9 && offset <= -4) {
                text = std::string("Blue ") + e.edge + " Decrement.";
            } else if (offset >= 4 && offset <= 9) {
                text = std::string("Blue ") + e.edge + " Increment.";
            } else {
                // Elsewhere the time under the mouse: (x - 6) × 2 ms, e.g. 66 gives "Blue
                // 120mSec.".
                text = "Blue " + std::to_string((x - 6) * 2) + "mSec.";
                cursor = TTrigCursor::Default;
            }
            EXPECT_EQ(d.move(x), text);
            EXPECT_EQ(d.panel.cursor, cursor);
        }
    }
}

TEST(TrigTimerHover, HoverFlagsFollowEnabledPairsOnly)
{
    Diagram d;
    SetTrigTimerEvent1(&d.t, true, 100, 300);
    SetTrigTimerEvent2(&d.t, true, 500, 700);
    d.move(256);
    EXPECT_TRUE(d.t.HoverOn2);
    // 157 lies within 3 of off 1 at 156; on 2's flag is left from the move before because the
    // search stops at the first edge hit.
    d.move(157);
    EXPECT_TRUE(d.t.HoverOff1);
    EXPECT_FALSE(d.t.HoverOn1);
    EXPECT_TRUE(d.t.HoverOn2) << "the test stops at the first hit";
    // 400 is 44 pixels past off 2 at 356, away from every edge, and every flag is cleared.
    d.move(400);
    EXPECT_FALSE(d.t.HoverOff1);
    EXPECT_FALSE(d.t.HoverOn2);

    // A disabled pair's edges are neither hit nor tested.
    d.move(56);
    EXPECT_TRUE(d.t.HoverOn1);
    SetTrigTimerEvent1(&d.t, false, 100, 300);
    // (56 - 6) × 2 = 100 ms: pair 1's edges are skipped, and its old hover flag stays set because
    // it is not tested.
    EXPECT_EQ(d.move(56), "Blue 100mSec.");
    EXPECT_TRUE(d.t.HoverOn1);
    // ... nor can one be dragged.
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, 56);
    EXPECT_FALSE(d.t.DragOn1);
    EXPECT_TRUE(d.changes.empty());
}

TEST(TrigTimerHover, LeavingClearsTheStatusAndTheCursor)
{
    Diagram d;
    SetTrigTimerEvent1(&d.t, true, 100, 300);
    d.move(56);
    d.statuses.clear();
    TrigTimerMouseLeave(&d.t);
    // Leaving sends exactly one empty status.
    EXPECT_EQ(d.statuses, std::vector<std::string>{""});
    EXPECT_EQ(d.panel.cursor, TTrigCursor::Default);
}

// ---------------------------------------------------------------- drag

TEST(TrigTimerDrag, AnEdgeFollowsTheMouseClampedToZeroAndTheCycle)
{
    Diagram d(512, 500, 1000);
    SetTrigTimerEvent1(&d.t, true, 100, 300);
    SetTrigTimerEvent2(&d.t, true, 200, 400);
    d.move(157);
    // The press hits off 1 and starts a drag with the resize cursor; no change is reported until
    // the mouse moves.
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, 157);
    EXPECT_TRUE(d.t.DragOff1);
    EXPECT_EQ(d.panel.cursor, TTrigCursor::SizeWE);
    EXPECT_TRUE(d.changes.empty()) << "a press only starts the drag";

    struct {
        int32_t x;
        int32_t off;
    } moves[] = {{107, 202}, {-40, 0}, {6, 0}, {7, 2}, {255, 498}, {256, 500}, {900, 500}};
    for (const auto& m : moves) {
        SCOPED_TRACE(m.x);
        const int before = d.panel.invalidated;
        d.changes.clear();
        EXPECT_EQ(d.move(m.x), "") << "no status text while dragging";
        // Each move reports pair index 0 with the enabled flag and the on time kept.
        EXPECT_EQ(d.changes, (std::vector<Change>{{0, true, 100, m.off}}));
        // For these even times the edge lands at 6 + off / 2.
        EXPECT_EQ(d.t.XOff1, 6 + (m.off + 1) / 2);
        EXPECT_GT(d.panel.invalidated, before);
    }

    // Leaving does not end the drag; any release does.
    TrigTimerMouseLeave(&d.t);
    d.changes.clear();
    d.move(106);
    EXPECT_EQ(d.changes, (std::vector<Change>{{0, true, 100, 200}}));
    TrigTimerMouseUp(&d.t);
    d.changes.clear();
    d.move(300);
    EXPECT_TRUE(d.changes.empty());
    EXPECT_FALSE(d.t.DragOff1);
}

TEST(TrigTimerDrag, OnlyTheLeftButtonStartsADragAndPair2DragsToo)
{
    Diagram d(512, 1000, 1000);
    SetTrigTimerEvent2(&d.t, true, 500, 700);
    d.move(256);
    // A right press on an edge neither drags nor nudges.
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Right, 256);
    EXPECT_FALSE(d.t.DragOn2);
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, 256);
    EXPECT_TRUE(d.t.DragOn2);
    d.move(56);
    // Pair 2 is reported as index 1; x 56 gives (56 - 6) × 2 = 100 ms.
    EXPECT_EQ(d.changes, (std::vector<Change>{{1, true, 100, 700}}));
}

TEST(TrigTimerDrag, TheEdgesFollowWhatTheOwnerMadeOfTheValues)
{
    Diagram d(512, 500, 1000);
    SetTrigTimerEvent1(&d.t, true, 100, 900);
    // The owner limits both times to the cycle and sets the pair again.
    d.owner = [](PTrigTimer t, int32_t, bool& e, int32_t& on, int32_t& off) {
        on = std::min<int32_t>(on, 500);
        off = std::min<int32_t>(off, 500);
        SetTrigTimerEvent1(t, e, on, off);
    };
    d.move(56);
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, 56);
    // 66 gives (66 - 6) × 2 = 120 for on 1; off was 900 and the owner cut it to 500, so off 1 is
    // drawn at 6 + 250 = 256.
    d.move(66);
    EXPECT_EQ(d.t.On1, 120);
    EXPECT_EQ(d.t.Off1, 500);
    EXPECT_EQ(d.t.XOff1, 256);
}

// ---------------------------------------------------------------- nudge

TEST(TrigTimerNudge, APressBesideAnEdgeMovesItByOneWithItsMarker)
{
    // Scale 1: a millisecond is a pixel. On 1 starts at 506.
    struct {
        int32_t x;
        int32_t on;
        bool nudged;
    } presses[] = {{500, 499, true}, {512, 500, true}, {512, 501, true}, {520, 501, false}, {499, 500, true}};
    Diagram d(1012, 1000, 1000);
    SetTrigTimerEvent1(&d.t, true, 500, 900);
    // The owner writes, reads back what it wrote and sets the pair again:
    // no change for the diagram to see.
    d.owner = [](PTrigTimer t, int32_t, bool& e, int32_t& on, int32_t& off) { SetTrigTimerEvent1(t, e, on, off); };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.x);
        // Moving first sets the hover that decides what the press does.
        d.move(p.x);
        const int before = d.panel.invalidated;
        TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, p.x);
        EXPECT_FALSE(d.t.DragOn1);
        EXPECT_EQ(d.t.On1, p.on);
        EXPECT_EQ(d.t.XOn1, 6 + p.on);
        // A nudge repaints even though the owner's set call changes nothing; a press outside the
        // zones does not.
        EXPECT_EQ(d.panel.invalidated > before, p.nudged);
        // The marker is drawn where the edge now is, and the mouse finds it there.
        EXPECT_EQ(d.polygons().front().Points.front(), (TTrigPoint{6 + p.on, 8}));
        // Hovering 2 right of the new position slides and 4 left decrements, so the hit zones
        // moved with the edge.
        EXPECT_EQ(d.move(6 + p.on + 2), "Blue On Event 1 Slide.");
        EXPECT_EQ(d.move(6 + p.on - 4), "Blue On Event 1 Decrement.");
    }
    EXPECT_EQ(d.changes, (std::vector<Change>{{0, true, 499, 900},
                                              {0, true, 500, 900},
                                              {0, true, 501, 900},
                                              {0, true, 500, 900}}));
}

TEST(TrigTimerNudge, PastTheCycleTheOwnerLimitsAndTheEdgeFollows)
{
    Diagram d(1012, 600, 1000);
    SetTrigTimerEvent1(&d.t, true, 100, 600);
    d.owner = [](PTrigTimer t, int32_t, bool& e, int32_t& on, int32_t& off) {
        off = std::min<int32_t>(off, static_cast<int32_t>(t->Cycle));
        SetTrigTimerEvent1(t, e, on, off);
    };
    // 612 is 6 right of off 1 at 606: 601 is reported, past the cycle of 600, and the owner's
    // limit puts the edge back at 606.
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, 612);
    EXPECT_EQ(d.changes, (std::vector<Change>{{0, true, 100, 601}}));
    EXPECT_EQ(d.t.Off1, 600);
    EXPECT_EQ(d.t.XOff1, 606);

    // Below 0 likewise.
    d.owner = [](PTrigTimer t, int32_t, bool& e, int32_t& on, int32_t& off) {
        on = std::max<int32_t>(on, 0);
        SetTrigTimerEvent1(t, e, on, off);
    };
    SetTrigTimerEvent1(&d.t, true, 0, 600);
    // 1 is 5 left of on 1 at 6: the diagram reports -1, and the owner raises it to 0.
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, 1);
    EXPECT_EQ(d.changes.back(), (Change{0, true, -1, 600}));
    EXPECT_EQ(d.t.On1, 0);
    EXPECT_EQ(d.t.XOn1, 6);
}

// ---------------------------------------------------------------- narrow panels

TEST(TrigTimerNarrow, NoTimeWithoutAPositiveScaleAndADragOnNoWidthGivesZero)
{
    // Each of these widths leaves no strip after the two 6-pixel margins, 12 - 12 = 0 at most.
    for (int width : {12, 11, 5, 0}) {
        SCOPED_TRACE(width);
        Diagram d(width, 500, 1000);
        EXPECT_LE(d.t.Scale, 0.0);
        EXPECT_LE(d.t.Width, 0);
        for (int32_t x : {-5, 0, 3, 40, 2000}) {
            d.move(x);
            // With no positive scale a move only clears the status, showing neither a time nor an
            // edge.
            EXPECT_EQ(d.statuses, std::vector<std::string>{""}) << x;
            EXPECT_EQ(d.panel.cursor, TTrigCursor::Default);
        }

        SetTrigTimerEvent1(&d.t, true, 250, 400);
        const int32_t at = d.t.XOn1;
        d.move(at);
        // Pressing at the edge's own x still starts a drag although there is no strip.
        TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, at);
        ASSERT_TRUE(d.t.DragOn1);
        for (int32_t x : {-100, 0, 100, 1 << 20}) {
            d.changes.clear();
            d.move(x);
            // Every drag position gives on 0, whatever x is, and the off time is kept.
            EXPECT_EQ(d.changes, (std::vector<Change>{{0, true, 0, 400}})) << x;
        }
        TrigTimerMouseUp(&d.t);
    }
}

TEST(TrigTimerNarrow, FarAwayPositionsAndHugeTimesStayInRange)
{
    // A largest cycle of 1 gives a scale of 500, so huge times would overflow 32-bit positions
    // without a limit.
    Diagram d(512, 1000, 1);
    SetTrigTimerEvent1(&d.t, true, INT32_MAX, INT32_MIN);
    // Positions are limited to ±2^30.
    EXPECT_EQ(d.t.XOn1, 1 << 30);
    EXPECT_EQ(d.t.XOff1, -(1 << 30));
    d.move(INT32_MIN);
    d.move(INT32_MAX);
    // A press that far from every edge nudges nothing and reports no change.
    TrigTimerMouseDown(&d.t, TTrigMouseButton::Left, INT32_MAX);
    EXPECT_TRUE(d.changes.empty());
}

}  // namespace
