// The timer diagram of one output (an LED channel or a TTL output): the
// controller's cycle as a band, the intervals in which the output is on as
// blocks in it and a marker at every on and off edge. Edges are dragged along
// the time axis or nudged by one millisecond with the mouse; every edit goes
// to the owner through the change callback, every hint through the status
// callback. All diagrams share one time scale (MaxCycle across the strip).
//
// Free of any window toolkit: the panel that shows a diagram implements
// TTrigTimerPanel, forwards its mouse, paint and resize events to the
// procedures below and replays the plan PaintTrigTimer returns. Main thread
// only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "colour_values.h"
#include "comport_ctrl.h"

namespace lumivex {

enum class TTrigCursor { Default, HSplit, Cross, SizeWE };
enum class TTrigMouseButton { Left, Right, Middle };

// What a diagram needs of the panel it is drawn on.
class TTrigTimerPanel {
public:
    virtual int ClientWidth() const = 0;
    virtual int ClientHeight() const = 0;
    // Paint again soon (the panel then calls PaintTrigTimer).
    virtual void Invalidate() = 0;
    virtual void SetCursor(TTrigCursor cursor) = 0;
    // System colour n as 0x00BBGGRR: 13 highlight, 15 button face, 16 button
    // shadow, 20 button highlight.
    virtual TColour SystemColour(uint32_t n) const = 0;

protected:
    ~TTrigTimerPanel() = default;
};

struct TTrigPoint {
    int32_t X = 0;
    int32_t Y = 0;
    bool operator==(const TTrigPoint&) const = default;
};

// One drawing step; colours are resolved (0x00BBGGRR, never a system colour).
struct TTrigPaintOp {
    enum class Kind { Fill, Line, Polygon };
    Kind Op = Kind::Fill;
    // Fill: the brush. Line: the pen. Polygon: the brush.
    TColour Colour = 0;
    // Polygon: the pen of its outline.
    TColour Outline = 0;
    // Fill: top left and bottom right, the right column and bottom row left
    // out (QRect(l, t, r - l, b - t)); never empty. Line: its two ends, both
    // drawn, one pixel wide. Polygon: its corners, filled and outlined.
    std::vector<TTrigPoint> Points;
    bool operator==(const TTrigPaintOp&) const = default;
};
using TTrigPaintPlan = std::vector<TTrigPaintOp>;

struct TEvent {
    bool IsOn = false;  // an on edge, else an off edge
    int32_t X = 0;
    bool Enabled = false;  // the edge's pair is enabled
    bool operator==(const TEvent&) const = default;
};
using TProg = std::array<TEvent, 4>;

struct TTrigTimer;
using PTrigTimer = TTrigTimer*;

// Index 0 for pair 1, 1 for pair 2. The values are the diagram's own fields:
// the receiver may correct them in place.
using TTrigTimerPrptyChange =
    std::function<void(PTrigTimer Timer, int32_t Index, bool& Enabled, int32_t& On, int32_t& Off)>;
// A line for the status bar; empty clears it.
using TTrigTimerStatusUpdate = std::function<void(const std::string& Status)>;

struct TTrigTimer {
    qn::p_qn Engine = nullptr;  // for the brightness service
    TTrigTimerPanel* Panel = nullptr;  // every procedure does nothing without it
    std::string Name;  // every status text starts with it
    TColour PulseColour = clHighlight;
    TColour CycleColour = clBtnShadow;
    uint32_t Cycle = 0;  // ms
    uint32_t MaxCycle = 0;  // ms at the strip's right edge
    int32_t Margin = 5;
    int32_t Width = 0;
    int32_t Left = 0, Right = 0, Top = 0, Bottom = 0;
    bool Enabled1 = false;
    int32_t On1 = 0, Off1 = 0;
    bool Enabled2 = false;
    int32_t On2 = 0, Off2 = 0;
    bool HoverOn1 = false, HoverOff1 = false, DragOn1 = false, DragOff1 = false;
    bool HoverOn2 = false, HoverOff2 = false, DragOn2 = false, DragOff2 = false;
    int32_t XOn1 = 0, XOff1 = 0, XOn2 = 0, XOff2 = 0;
    int32_t XCycleEnd = 0;
    double Scale = 0.0;  // pixels per ms
    // The owner's links: the output record (TLED or TAux), its first timer
    // (the second follows it), the output frame and the controller frame.
    void* Output = nullptr;
    PLxTmr FirstTimer = nullptr;
    void* OutputFrame = nullptr;
    void* CtrlFrame = nullptr;
    TProg Prog{};  // the four edges sorted by position
    TTrigTimerPrptyChange OnChange;
    TTrigTimerStatusUpdate OnStatus;
};

void InitTrigTimer(qn::p_qn Engine, PTrigTimer Timer, TTrigTimerPanel* Panel, TTrigTimerPrptyChange OnChange,
                   TTrigTimerStatusUpdate OnStatus);
void SetTrigTimerName(PTrigTimer Timer, const std::string& Name);
void SetTrigTimerCycle(PTrigTimer Timer, uint32_t Cycle, uint32_t MaxCycle);
void SetTrigTimerColour(PTrigTimer Timer, TColour Colour);
void SetTrigTimerEvent1(PTrigTimer Timer, bool Enabled, int32_t On, int32_t Off);
void SetTrigTimerEvent2(PTrigTimer Timer, bool Enabled, int32_t On, int32_t Off);
// Geometry from the panel's client size, then PlaceEdges; no repaint (it runs
// when the panel was resized).
void LayoutTrigTimer(PTrigTimer Timer);
void PlaceEdges(PTrigTimer Timer);
void SortProgram(PTrigTimer Timer);
// Empty without a panel.
TTrigPaintPlan PaintTrigTimer(PTrigTimer Timer);
void TrigTimerMouseMove(PTrigTimer Timer, int32_t X, int32_t Y);
void TrigTimerMouseDown(PTrigTimer Timer, TTrigMouseButton Button, int32_t X);
void TrigTimerMouseUp(PTrigTimer Timer);
void TrigTimerMouseLeave(PTrigTimer Timer);

// The two fills SetTrigTimerColour derives from red, green and blue 0..255
// with the engine's brightness service.
struct TTrigColours {
    TColour Pulse = 0;  // the lighter: the on blocks
    TColour Cycle = 0;  // the darker: the cycle band
};
TTrigColours TrigTimerColours(qn::p_qn Engine, TColour Colour, uint32_t Red, uint32_t Green, uint32_t Blue);

}  // namespace lumivex
