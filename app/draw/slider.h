// The channel window's two owner-drawn controls: the round LED indicator and
// the vertical level slider. Both are plain records kept inside the window;
// the window forwards its panels' paint, resize and mouse events to them, and
// they ask their panel to repaint only when a value they show has changed.
//
// Coordinates are the panel's pixels. A rectangle (left, top, right, bottom)
// holds (x, y) when left <= x < right and top <= y < bottom.
#pragma once

#include <functional>

#include <QImage>
#include <QString>

#include "colours.h"
#include "qn_api.h"

class QPainter;
class QWheelEvent;
class QWidget;

namespace qn::platform {
class IniFile;
}

namespace lumivex {

struct TRectI {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool Contains(int x, int y) const { return Left <= x && x < Right && Top <= y && y < Bottom; }
};

// ------------------------------------------------------------- indicator ---

struct TLEDIndicator {
    QImage Bitmap;
    bool HasBitmap = false;
    TColour Colour = clRed;
    bool Lit = true;
    QWidget* Panel = nullptr;
    int Width = 0, Height = 0;
    bool Dirty = true;
    Qt::CursorShape SavedCursor = Qt::ArrowCursor;
    // The bitmap was rendered greyed: its panel took no input.
    bool DrawnGreyed = false;
};

void InitLEDIndicator(TLEDIndicator& indicator, QWidget* panel);
void SetLEDIndicatorLit(TLEDIndicator& indicator, bool lit);
void SetLEDIndicatorColour(TLEDIndicator& indicator, TColour colour);
void ResizeLEDIndicator(TLEDIndicator& indicator);
// Renders first when dirty; then draws the bitmap over the panel's client
// rectangle, blending by its alpha. While the panel takes no input (its
// window's light source is not connected) the LED is dark and grey.
void PaintLEDIndicator(TLEDIndicator& indicator, QPainter& painter);
void LEDIndicatorMouseEnter(TLEDIndicator& indicator);
void LEDIndicatorMouseLeave(TLEDIndicator& indicator);
void FreeLEDIndicator(TLEDIndicator& indicator);

// The indicator's picture in an image of `size`: the LED in the top-left
// square of the smaller side, the rest transparent. `face` is the button-face
// colour behind it.
QImage RenderLEDIndicator(QSize size, const QColor& colour, bool lit, const QColor& face);

// ---------------------------------------------------------------- slider ---

struct TSlider;
using TSliderChange = std::function<void(TSlider& slider, double value)>;

struct TSlider {
    TSliderChange OnChange;
    QString Name;
    QString Text;
    int Width = -999999, Height = 0;
    int MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;
    int TrackLeft = 0, TrackRight = 0, TrackTop = 0, TrackBottom = 0;
    int TrackWidth = 0, TrackHeight = 0;
    QWidget* Panel = nullptr;
    bool Enabled = false;
    TColour DarkColour = clBlack;
    TColour Colour = clNoColourYet;
    TColour TextColour = clBlack;
    TColour HighlightColour = clBtnHighlight, ShadowColour = clBtnShadow, FaceColour = clBtnFace;
    TColour EmptyColour = clBlack;
    double DrawnWrite = -999.0, DrawnRead = -999.0;
    int ReadFill = 0;
    int ThumbHalf = 5;
    int TextX = 0;
    int WriteY = 0;
    double WriteValue = -999.0, ReadValue = -999.0;
    bool ShowReadPercent = false, ShowWritePercent = false;
    bool OverTrack = false, OverThumb = false, Dragging = false;
    int ZeroY = 0, FullY = 0;
    TRectI TrackRect, ThumbRect;
};

// Reads "ShowReadPercent" and "ShowWritePercent" of [Setup] from `settings`.
// Turns on mouse tracking on the panel: the hover state needs moves without a
// pressed button.
void InitSlider(TSlider& slider, QWidget* panel, TSliderChange onChange, const qn::platform::IniFile& settings);
void SetSliderValues(TSlider& slider, double write, double read);
// The text colour comes from the brightness service of `engine` (the
// program's engine); without one it stays as it is.
void SetSliderColour(TSlider& slider, TColour colour, qn::p_qn engine);
void SetSliderName(TSlider& slider, const QString& name);
void SetSliderEnabled(TSlider& slider, bool enabled);
void InvalidateSlider(TSlider& slider);
void ResizeSlider(TSlider& slider);
// While the panel takes no input (its window's light source is not
// connected) the track is blank, the bar grey, the text greyed and the thumb
// not drawn.
void PaintSlider(TSlider& slider, QPainter& painter);

// The level at row y in percent with one decimal, not limited to 0..100.
double SliderPercentAt(const TSlider& slider, int y);

void SliderMouseDown(TSlider& slider, Qt::MouseButton button, int x, int y);
void SliderMouseMove(TSlider& slider, int x, int y);
void SliderMouseUp(TSlider& slider);
void SliderMouseEnter(TSlider& slider);
void SliderMouseLeave(TSlider& slider);

// The slider's text: the name, then the written and the read level as shown
// for the enabled state and the settings, parted by two blanks.
QString SliderText(const QString& name, bool enabled, bool showRead, bool showWrite, double write, double read);

// One step per wheel event, up +1 and down -1 by the sign of the vertical
// angle; the event is left unhandled, so it travels on.
int SliderWheelStep(QWheelEvent* event);

}  // namespace lumivex
