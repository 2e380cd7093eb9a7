#include "tmr_diagram_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace lumivex {

namespace {

// Positions and times stay far inside int32 whatever the panel, cycle or
// times, so sums and differences of them cannot overflow.
constexpr double kLimit = 1 << 30;

// Every rounding here is to the nearest integer, halves to even.
int32_t round_limited(double v)
{
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::clamp(std::nearbyint(v), -kLimit, kLimit));
}

bool usable(PTrigTimer t) { return t != nullptr && t->Panel != nullptr; }

void repaint(PTrigTimer t) { t->Panel->Invalidate(); }

void status(PTrigTimer t, const std::string& text)
{
    if (t->OnStatus) t->OnStatus(text);
}

TColour resolve(const TTrigTimerPanel& panel, TColour c)
{
    return (c & clSystemColour) != 0 ? panel.SystemColour(c - clSystemColour) & 0xFFFFFF : c & 0xFFFFFF;
}

double brightness(qn::p_qn engine, int64_t r, int64_t g, int64_t b)
{
    double out = 0;
    if (engine != nullptr && engine->sys.rgb_to_brightness != nullptr &&
        engine->sys.rgb_to_brightness(engine, static_cast<uint64_t>(r), static_cast<uint64_t>(g),
                                      static_cast<uint64_t>(b), &out) == qn::QN_OK)
        return out;
    // An engine without the service yet: its weights.
    return 0.299 * static_cast<double>(r) + 0.587 * static_cast<double>(g) + 0.114 * static_cast<double>(b);
}

int32_t edge_x(const TTrigTimer& t, double ms) { return round_limited(t.Left + ms * t.Scale); }

void set_pair(PTrigTimer t, bool& enabled, int32_t& on, int32_t& off, bool e, int32_t n, int32_t f)
{
    if (enabled == e && on == n && off == f) return;
    enabled = e;
    on = n;
    off = f;
    PlaceEdges(t);
    repaint(t);
}

// The pair's three fields to the owner, then the edges where its values
// now put them: the owner may have corrected them in place, which a later
// SetTrigTimerEvent with the same values would not notice.
void changed(PTrigTimer t, int32_t index)
{
    if (t->OnChange) {
        if (index == 0) t->OnChange(t, 0, t->Enabled1, t->On1, t->Off1);
        else t->OnChange(t, 1, t->Enabled2, t->On2, t->Off2);
    }
    PlaceEdges(t);
    repaint(t);
}

int64_t distance(int32_t edge, int32_t x) { return static_cast<int64_t>(edge) - x; }

TTrigPaintOp fill(TColour c, int32_t l, int32_t t, int32_t r, int32_t b)
{
    return {TTrigPaintOp::Kind::Fill, c, 0, {{l, t}, {r, b}}};
}

TTrigPaintOp line(TColour c, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    return {TTrigPaintOp::Kind::Line, c, 0, {{x1, y1}, {x2, y2}}};
}

void add_fill(TTrigPaintPlan& plan, TColour c, int32_t l, int32_t t, int32_t r, int32_t b)
{
    if (r > l && b > t) plan.push_back(fill(c, l, t, r, b));
}

// A pentagon filled with the face colour and outlined in the highlight, then
// its sides drawn again: `lit` of them in the highlight, the rest in the
// shadow, so that it stands out of the strip.
void add_marker(TTrigPaintPlan& plan, const std::array<TTrigPoint, 5>& p, size_t lit, TColour face, TColour light,
                TColour shadow)
{
    plan.push_back({TTrigPaintOp::Kind::Polygon, face, light, {p.begin(), p.end()}});
    for (size_t i = 0; i < p.size(); ++i) {
        const TTrigPoint& a = p[i];
        const TTrigPoint& b = p[(i + 1) % p.size()];
        plan.push_back(line(i < lit ? light : shadow, a.X, a.Y, b.X, b.Y));
    }
}

}  // namespace

void InitTrigTimer(qn::p_qn Engine, PTrigTimer Timer, TTrigTimerPanel* Panel, TTrigTimerPrptyChange OnChange,
                   TTrigTimerStatusUpdate OnStatus)
{
    if (Timer == nullptr) return;
    TTrigTimer& t = *Timer;
    t.Engine = Engine;
    t.HoverOn1 = t.HoverOff1 = t.DragOn1 = t.DragOff1 = false;
    t.HoverOn2 = t.HoverOff2 = t.DragOn2 = t.DragOff2 = false;
    t.PulseColour = clHighlight;
    t.CycleColour = clBtnShadow;
    t.Scale = 0;
    t.Cycle = 0;
    t.MaxCycle = 0;
    t.Margin = 5;
    t.OnChange = std::move(OnChange);
    t.OnStatus = std::move(OnStatus);
    t.Enabled1 = t.Enabled2 = false;
    t.On1 = t.Off1 = t.On2 = t.Off2 = 0;
    t.Panel = Panel;
    LayoutTrigTimer(Timer);
}

void SetTrigTimerName(PTrigTimer Timer, const std::string& Name)
{
    if (!usable(Timer)) return;
    Timer->Name = Name;
    repaint(Timer);
}

void SetTrigTimerCycle(PTrigTimer Timer, uint32_t Cycle, uint32_t MaxCycle)
{
    if (!usable(Timer) || (Timer->Cycle == Cycle && Timer->MaxCycle == MaxCycle)) return;
    Timer->Cycle = Cycle;
    Timer->MaxCycle = MaxCycle;
    LayoutTrigTimer(Timer);
    repaint(Timer);
}

TTrigColours TrigTimerColours(qn::p_qn Engine, TColour Colour, uint32_t Red, uint32_t Green, uint32_t Blue)
{
    int64_t c[3] = {Red & 0xFF, Green & 0xFF, Blue & 0xFF};
    double b = brightness(Engine, c[0], c[1], c[2]);
    if (b > 40) {
        auto shade = [](int64_t v) { return static_cast<uint8_t>(std::nearbyint(static_cast<double>(v) * 0.55)); };
        return {Colour, RGBToColour(shade(c[0]), shade(c[1]), shade(c[2]))};
    }
    for (int64_t& v : c) v = std::max<int64_t>(v, 1);
    // Once every component is past 255 a further round changes nothing that
    // is kept; this only bounds the loop for a brightness service that does
    // not grow with its components.
    while (b < 35 && std::min({c[0], c[1], c[2]}) <= 255) {
        for (int64_t& v : c) v += static_cast<int64_t>(std::nearbyint(static_cast<float>(v) * 1.5f));
        b = brightness(Engine, c[0], c[1], c[2]);
    }
    auto limit = [](int64_t v) { return static_cast<uint8_t>(std::min<int64_t>(v, 255)); };
    return {RGBToColour(limit(c[0]), limit(c[1]), limit(c[2])), Colour};
}

void SetTrigTimerColour(PTrigTimer Timer, TColour Colour)
{
    if (!usable(Timer) || Colour == Timer->PulseColour) return;
    const TColour rgb = resolve(*Timer->Panel, Colour);
    const TTrigColours c = TrigTimerColours(Timer->Engine, Colour, rgb & 0xFF, rgb >> 8 & 0xFF, rgb >> 16 & 0xFF);
    Timer->PulseColour = c.Pulse;
    Timer->CycleColour = c.Cycle;
    repaint(Timer);
}

void SetTrigTimerEvent1(PTrigTimer Timer, bool Enabled, int32_t On, int32_t Off)
{
    if (usable(Timer)) set_pair(Timer, Timer->Enabled1, Timer->On1, Timer->Off1, Enabled, On, Off);
}

void SetTrigTimerEvent2(PTrigTimer Timer, bool Enabled, int32_t On, int32_t Off)
{
    if (usable(Timer)) set_pair(Timer, Timer->Enabled2, Timer->On2, Timer->Off2, Enabled, On, Off);
}

void LayoutTrigTimer(PTrigTimer Timer)
{
    if (!usable(Timer)) return;
    TTrigTimer& t = *Timer;
    const int32_t inset = t.Margin + 1;
    const int32_t width = t.Panel->ClientWidth();
    const int32_t height = t.Panel->ClientHeight();
    // Below 2 x inset pixels the scale goes negative; the mouse procedures
    // then show and set no times.
    t.Scale = t.MaxCycle == 0 ? 0.0 : static_cast<double>(width - 2 * inset) / t.MaxCycle;
    t.Left = inset;
    t.Top = inset;
    t.Right = width - inset;
    t.Bottom = height - inset;
    t.Width = t.Right - t.Left;
    PlaceEdges(Timer);
}

void PlaceEdges(PTrigTimer Timer)
{
    if (Timer == nullptr) return;
    TTrigTimer& t = *Timer;
    t.XCycleEnd = edge_x(t, t.Cycle);
    t.XOn1 = edge_x(t, t.On1);
    t.XOff1 = edge_x(t, t.Off1);
    t.XOn2 = edge_x(t, t.On2);
    t.XOff2 = edge_x(t, t.Off2);
    SortProgram(Timer);
}

void SortProgram(PTrigTimer Timer)
{
    if (Timer == nullptr) return;
    TTrigTimer& t = *Timer;
    t.Prog = {TEvent{true, t.XOn1, t.Enabled1}, TEvent{false, t.XOff1, t.Enabled1}, TEvent{true, t.XOn2, t.Enabled2},
              TEvent{false, t.XOff2, t.Enabled2}};
    // Stable: equal positions keep the order above.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (size_t i = 0; i + 1 < t.Prog.size(); ++i)
            if (t.Prog[i + 1].X < t.Prog[i].X) {
                std::swap(t.Prog[i], t.Prog[i + 1]);
                swapped = true;
            }
    }
}

TTrigPaintPlan PaintTrigTimer(PTrigTimer Timer)
{
    TTrigPaintPlan plan;
    if (!usable(Timer)) return plan;
    const TTrigTimer& t = *Timer;
    const TTrigTimerPanel& panel = *t.Panel;
    const TColour face = resolve(panel, clBtnFace);
    const TColour light = resolve(panel, clBtnHighlight);
    const TColour shadow = resolve(panel, clBtnShadow);
    const int32_t l = t.Left, tp = t.Top, r = t.Right, b = t.Bottom, end = t.XCycleEnd;

    add_fill(plan, face, 0, 0, panel.ClientWidth(), panel.ClientHeight());
    // A sunken frame just outside the strip.
    plan.push_back(line(light, r + 1, tp - 1, r + 1, b + 1));
    plan.push_back(line(light, l - 1, b + 1, r + 1, b + 1));
    plan.push_back(line(shadow, l - 1, tp - 1, r + 1, tp - 1));
    plan.push_back(line(shadow, l - 1, tp - 1, l - 1, b + 1));

    add_fill(plan, resolve(panel, t.CycleColour), l, tp, end, b);

    // On from each on edge to the next off edge of either pair; nothing past
    // the cycle's end.
    const TColour pulse = resolve(panel, t.PulseColour);
    bool on = false;
    int32_t start = 0;
    for (const TEvent& e : t.Prog) {
        if (!e.Enabled) continue;
        if (e.IsOn && !on) {
            on = true;
            start = std::min(e.X, end);
        } else if (!e.IsOn && on) {
            add_fill(plan, pulse, start, tp, std::min(e.X, end), b);
            on = false;
        }
    }
    if (on) add_fill(plan, pulse, start, tp, end, b);

    auto on_marker = [&](int32_t x) {
        add_marker(plan, {{{x, tp + 2}, {x - 5, tp + 7}, {x - 5, b + 1}, {x + 5, b + 1}, {x + 5, tp + 7}}}, 2, face,
                   light, shadow);
    };
    auto off_marker = [&](int32_t x) {
        add_marker(plan, {{{x + 5, tp - 1}, {x - 5, tp - 1}, {x - 5, b - 7}, {x, b - 2}, {x + 5, b - 7}}}, 3, face,
                   light, shadow);
    };
    if (t.Enabled1) {
        on_marker(t.XOn1);
        off_marker(t.XOff1);
    }
    if (t.Enabled2) {
        on_marker(t.XOn2);
        off_marker(t.XOff2);
    }
    return plan;
}

void TrigTimerMouseMove(PTrigTimer Timer, int32_t X, int32_t Y)
{
    if (!usable(Timer)) return;
    TTrigTimer& t = *Timer;
    status(Timer, "");

    struct drag {
        bool& flag;
        int32_t& time;
        int32_t index;
    };
    const drag drags[] = {{t.DragOn1, t.On1, 0}, {t.DragOff1, t.Off1, 0}, {t.DragOn2, t.On2, 1}, {t.DragOff2, t.Off2, 1}};
    for (const drag& d : drags) {
        if (!d.flag) continue;
        // A strip of no width, or no cycle to scale to, gives time 0.
        double ms = 0;
        if (t.Width > 0) {
            const double v = std::max(0.0, (static_cast<double>(X) - t.Left) / t.Width);
            ms = std::min(std::nearbyint(v * t.MaxCycle), static_cast<double>(t.Cycle));
        }
        d.time = round_limited(ms);
        PlaceEdges(Timer);
        changed(Timer, d.index);
        return;
    }

    // Slide zones: within 3 pixels of an edge of an enabled pair. The hover
    // flags of an enabled pair follow the test up to its first hit.
    struct slide {
        bool enabled;
        int32_t x;
        bool& hover;
        const char* text;
    };
    const slide slides[] = {{t.Enabled1, t.XOn1, t.HoverOn1, " On Event 1 Slide."},
                            {t.Enabled1, t.XOff1, t.HoverOff1, " Off Event 1 Slide."},
                            {t.Enabled2, t.XOn2, t.HoverOn2, " On Event 2 Slide."},
                            {t.Enabled2, t.XOff2, t.HoverOff2, " Off Event 2 Slide."}};
    for (const slide& s : slides) {
        if (!s.enabled) continue;
        s.hover = std::abs(distance(s.x, X)) < 4;
        if (s.hover) {
            status(Timer, t.Name + s.text);
            t.Panel->SetCursor(TTrigCursor::HSplit);
            return;
        }
    }

    // Nudge zones: up to 9 pixels left of an edge decrements it, right of it
    // increments it.
    struct nudge {
        bool enabled;
        int32_t x;
        const char* text;
    };
    const nudge nudges[] = {{t.Enabled1, t.XOn1, " On Event 1 "}, {t.Enabled1, t.XOff1, " Off Event 1 "},
                            {t.Enabled2, t.XOn2, " On Event 2 "}, {t.Enabled2, t.XOff2, " Off Event 2 "}};
    for (const nudge& n : nudges) {
        if (!n.enabled) continue;
        const int64_t d = distance(n.x, X);
        const char* action = d > 0 && d < 10 ? "Decrement." : d > -10 && d < 1 ? "Increment." : nullptr;
        if (action != nullptr) {
            status(Timer, t.Name + n.text + action);
            t.Panel->SetCursor(TTrigCursor::Cross);
            return;
        }
    }

    // The time under the mouse, only where a pixel stands for a time: a
    // panel too narrow for the margins has no positive scale.
    if (t.MaxCycle != 0 && t.Scale > 0)
        status(Timer, t.Name + " " + std::to_string(round_limited((static_cast<double>(X) - t.Left) / t.Scale)) + "mSec.");
    t.Panel->SetCursor(TTrigCursor::Default);
}

void TrigTimerMouseDown(PTrigTimer Timer, TTrigMouseButton Button, int32_t X)
{
    if (!usable(Timer) || Button != TTrigMouseButton::Left) return;
    TTrigTimer& t = *Timer;
    struct edge {
        bool enabled;
        bool hover;
        bool& drag;
        int32_t x;
        int32_t& time;
        int32_t index;
    };
    const edge edges[] = {{t.Enabled1, t.HoverOn1, t.DragOn1, t.XOn1, t.On1, 0},
                          {t.Enabled1, t.HoverOff1, t.DragOff1, t.XOff1, t.Off1, 0},
                          {t.Enabled2, t.HoverOn2, t.DragOn2, t.XOn2, t.On2, 1},
                          {t.Enabled2, t.HoverOff2, t.DragOff2, t.XOff2, t.Off2, 1}};
    for (const edge& e : edges)
        if (e.enabled && e.hover) {
            e.drag = true;
            t.Panel->SetCursor(TTrigCursor::SizeWE);
            return;
        }
    // The owner limits a nudged time.
    for (const edge& e : edges) {
        if (!e.enabled) continue;
        const int64_t d = distance(e.x, X);
        int32_t step = d > 0 && d < 10 ? -1 : d > -10 && d < 0 ? 1 : 0;
        if (step == 0) continue;
        e.time = round_limited(static_cast<double>(e.time) + step);
        changed(Timer, e.index);
        return;
    }
}

void TrigTimerMouseUp(PTrigTimer Timer)
{
    if (!usable(Timer)) return;
    Timer->DragOn1 = Timer->DragOff1 = Timer->DragOn2 = Timer->DragOff2 = false;
}

void TrigTimerMouseLeave(PTrigTimer Timer)
{
    if (!usable(Timer)) return;
    status(Timer, "");
    Timer->Panel->SetCursor(TTrigCursor::Default);
}

}  // namespace lumivex
