/*
 * Draws and drives two owner-drawn controls kept as plain records: an LED indicator rendered into
 * a cached image, and a vertical level slider painted straight onto its panel. The indicator's
 * setters mark it Dirty and ask for a repaint; PaintLEDIndicator re-renders from the palette only
 * when it is dirty or its greyed state changed, then draws the bitmap. ResizeSlider, which
 * InitSlider calls, computes the slider's rows; PaintSlider turns the values into a thumb row and
 * a bar fill and records them in DrawnWrite and DrawnRead. The mouse handlers track hover, drive
 * dragging and report levels through OnChange.
 */
#include "slider.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QApplication>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPolygon>
#include <QWheelEvent>
#include <QWidget>

#include "ini_file.h"

namespace lumivex {
namespace {

// Without a panel, the application palette supplies the system colours.
QPalette PaletteOf(const QWidget* panel) { return panel ? panel->palette() : QApplication::palette(); }

// Rounds halves to even, within +-limit; the limit is taken in doubles so
// that no value, not even a NaN (which gives 0), reaches an integer
// conversion it does not fit.
int RoundToInt(double v, int limit = std::numeric_limits<int>::max())
{
    v = std::nearbyint(v);
    if (std::isnan(v)) return 0;
    // For example, with limit 1 << 20 a value of 3e9 comes back as 1048576.
    return static_cast<int>(std::clamp(v, -static_cast<double>(limit), static_cast<double>(limit)));
}

// Rows of levels far outside 0..100 lie far outside any panel; kept within
// this distance, the thumb's corners are computed without overflow.
constexpr int kFarRow = 1 << 20;

// ---------------------------------------------------------- indicator ---

// Gradients mix colour in linear light and alpha linearly. Their points are
// pixel centres, which here are the pixels' own coordinates.
double ToLinear(int c)
{
    double v = c / 255.0;
    // The sRGB decoding curve: a channel of 0..255 becomes linear light in 0..1.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

int FromLinear(double v)
{
    v = std::clamp(v, 0.0, 1.0);
    // The inverse sRGB curve; the clamps keep rounding error inside 0..255.
    double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return std::clamp(RoundToInt(s * 255), 0, 255);
}

QRgb Mix(const QColor& a, const QColor& b, double t)
{
    // A t outside 0..1 gives the end colour, so a radial layer stays `outer` beyond its radius.
    t = std::clamp(t, 0.0, 1.0);
    auto channel = [t](int x, int y) { return FromLinear(ToLinear(x) * (1 - t) + ToLinear(y) * t); };
    int alpha = std::clamp(RoundToInt(a.alpha() * (1 - t) + b.alpha() * t), 0, 255);
    // Premultiplied to match the ARGB32_Premultiplied layers that the pixel is written into.
    return qPremultiply(qRgba(channel(a.red(), b.red()), channel(a.green(), b.green()),
                              channel(a.blue(), b.blue()), alpha));
}

QImage NewLayer(int w, int h)
{
    QImage layer(w, h, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    return layer;
}

// From `inner` at (cx, cy) to `outer` at distance `radius` and beyond.
QImage RadialLayer(int w, int h, double cx, double cy, double radius, const QColor& inner, const QColor& outer)
{
    QImage layer = NewLayer(w, h);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(layer.scanLine(y));
        // t is distance over radius; for example, a pixel 5 from the centre with radius 10 gets
        // the halfway mix.
        for (int x = 0; x < w; ++x) line[x] = Mix(inner, outer, std::hypot(x - cx, y - cy) / radius);
    }
    return layer;
}

// From `a` at `from` to `b` at `to`, constant across the direction between.
QImage LinearLayer(int w, int h, QPointF from, QPointF to, const QColor& a, const QColor& b)
{
    QImage layer = NewLayer(w, h);
    const QPointF d = to - from;
    const double len2 = QPointF::dotProduct(d, d);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(layer.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // t is the pixel's projection onto from→to as a fraction of its length. Ends that
            // coincide give t = 0, so the whole layer is `a`.
            double t = len2 > 0 ? QPointF::dotProduct(QPointF(x, y) - from, d) / len2 : 0;
            line[x] = Mix(a, b, t);
        }
    }
    return layer;
}

// Keeps of `layer` what an antialiased ellipse around the pixel centre
// `centre` covers.
void MaskToEllipse(QImage& layer, QPointF centre, double rx, double ry)
{
    QImage mask = NewLayer(layer.width(), layer.height());
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // With antialiasing, pixel (x, y) has its centre at (x+0.5, y+0.5), so the half-pixel
        // shift puts the ellipse on the pixel centre that was given.
        p.drawEllipse(centre + QPointF(0.5, 0.5), rx, ry);
    }
    QPainter p(&layer);
    // DestinationIn keeps the layer only where the mask has alpha, scaled by the mask's coverage.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
}

QColor WithAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

// A panel whose window takes no input (its light source is not connected)
// draws its control in greys, as the window greys its other controls.
bool Greyed(const QWidget* panel) { return panel != nullptr && !panel->isEnabled(); }

// The grey a colour shows as while greyed: its lightness, kept pale, so that
// the greyed text reads on it as on the blank track.
QColor GreyOf(const QColor& c)
{
    // For example, pure red has qGray (255*11)/32 = 87, which is clamped up to 185.
    const int v = std::clamp(qGray(c.rgb()), 185, 215);
    return QColor(v, v, v);
}

// --------------------------------------------------------------- slider ---

// A line without its end point; Qt's aliased lines include both. Only
// horizontal, vertical and 45-degree lines are drawn, where one pixel back
// along each axis is the pixel before the end.
void Line(QPainter& p, int x0, int y0, int x1, int y1)
{
    // dx and dy are the signs of the direction, each -1, 0 or 1.
    const int dx = (x1 > x0) - (x1 < x0), dy = (y1 > y0) - (y1 < y0);
    if (dx == 0 && dy == 0) return;
    x1 -= dx, y1 -= dy;
    // A line one pixel long after the end is dropped is drawn as a point; for example, (3,3)-(4,3)
    // draws only (3,3).
    if (x0 == x1 && y0 == y1) p.drawPoint(x0, y0);
    else p.drawLine(x0, y0, x1, y1);
}

QPen PenOf(const QColor& c)
{
    QPen pen(c);
    pen.setWidth(1);
    // A cosmetic width-1 pen stays one device pixel wide under the painter's transform.
    pen.setCosmetic(true);
    return pen;
}

void SetPanelCursor(TSlider& s, Qt::CursorShape shape)
{
    if (s.Panel) s.Panel->setCursor(shape);
}

void DefaultPanelCursor(TSlider& s)
{
    if (s.Panel) s.Panel->unsetCursor();
}

QString Percent(double v) { return QString::number(v, 'f', 1) + QLatin1Char('%'); }

}  // namespace

// ------------------------------------------------------------- indicator ---

QImage RenderLEDIndicator(QSize size, const QColor& colour, bool lit, const QColor& face)
{
    // Negative sizes count as 0. The image covers the whole size, but only the square is drawn.
    QImage image = NewLayer(std::max(size.width(), 0), std::max(size.height(), 0));
    const int S = std::min(size.width(), size.height());
    if (S <= 0) return image;
    // e is the body's inset from the square's edge; for example, S = 30 gives e = 5 + 3 = 8.
    const int e = S / 6 + 3;
    QPainter p(&image);
    p.fillRect(QRect(0, 0, S, S), face);

    if (lit) {
        const double c = S / 2.0;
        // Lit: a glow from nearly opaque colour at the centre to nearly transparent at half the
        // side.
        p.drawImage(0, 0, RadialLayer(S, S, c, c, c, WithAlpha(colour, 240), WithAlpha(colour, 1)));
        const int D = S - 2 * e;
        if (D > 0) {
            // The gradient's centre sits slightly below the body's middle, and its radius reaches
            // 1.5 D diagonally. For D = 14 that radius is about 19.5 while the corners lie about
            // 10.2 away, so even they get only about half-way to black.
            const double cx = D / 2.0, cy = 8.0 * D / 15.0;
            QImage body = RadialLayer(D, D, cx, cy, std::hypot(1.5 * D - cx, 1.5 * D - cy), WithAlpha(colour, 255),
                                      QColor(0, 0, 0, 255));
            // The body is clipped to a circle of diameter D around its middle pixel centre.
            MaskToEllipse(body, QPointF((D - 1) / 2.0, (D - 1) / 2.0), D / 2.0, D / 2.0);
            p.drawImage(e, e, body);
        }
    } else if (S / 2.0 - e > 0) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(DarkenColour(colour, 50));
        // (S-1)/2 + 0.5 equals S/2, the middle of the square in painter coordinates.
        const double c = (S - 1) / 2.0 + 0.5;
        p.drawEllipse(QPointF(c, c), S / 2.0 - e, S / 2.0 - e);
        p.setRenderHint(QPainter::Antialiasing, false);
    }

    // For S = 30 and e = 8: w = 13 and h = 14*5/8 = 8.
    const int w = S - 1 - 2 * e, h = (S - 2 * e) * 5 / 8;
    if (w > 0 && h > 0) {
        // Half-opaque white at the top fades to nearly clear at 60% of the height and stays so
        // below.
        QImage highlight = LinearLayer(w, h, QPointF(w / 2.0, 0), QPointF(w / 2.0, 0.6 * h), QColor(255, 255, 255, 128),
                                       QColor(255, 255, 255, 1));
        MaskToEllipse(highlight, QPointF(w / 2.0, h / 2.0), 0.4 * w, 0.45 * h);
        p.drawImage(e, e, highlight);
    }
    return image;
}

void InitLEDIndicator(TLEDIndicator& indicator, QWidget* panel)
{
    // The indicator starts dirty so the first paint renders it; HasBitmap lets ResizeLEDIndicator
    // allocate the image.
    indicator.Dirty = true;
    indicator.Lit = true;
    indicator.Bitmap = QImage();
    indicator.HasBitmap = true;
    indicator.Colour = clRed;
    indicator.Panel = panel;
    indicator.SavedCursor = Qt::ArrowCursor;
    if (panel) panel->setMouseTracking(true);
}

void SetLEDIndicatorLit(TLEDIndicator& indicator, bool lit)
{
    // An unchanged value returns early, with no re-render and no repaint.
    if (indicator.Lit == lit) return;
    indicator.Lit = lit;
    indicator.Dirty = true;
    if (indicator.Panel) indicator.Panel->update();
}

void SetLEDIndicatorColour(TLEDIndicator& indicator, TColour colour)
{
    if (indicator.Colour == colour) return;
    indicator.Colour = colour;
    indicator.Dirty = true;
    if (indicator.Panel) indicator.Panel->update();
}

void ResizeLEDIndicator(TLEDIndicator& indicator)
{
    // After FreeLEDIndicator this does nothing. The bitmap's size set here is what
    // PaintLEDIndicator renders into.
    if (!indicator.HasBitmap || !indicator.Panel) return;
    indicator.Width = indicator.Panel->width();
    indicator.Height = indicator.Panel->height();
    indicator.Bitmap = NewLayer(std::max(indicator.Width, 0), std::max(indicator.Height, 0));
    indicator.Dirty = true;
}

void PaintLEDIndicator(TLEDIndicator& indicator, QPainter& painter)
{
    if (!indicator.HasBitmap) return;
    const bool greyed = Greyed(indicator.Panel);
    // A flip of the panel's enabled state also re-renders, even though nothing marked the
    // indicator dirty.
    if (indicator.Dirty || greyed != indicator.DrawnGreyed) {
        const QPalette palette = PaletteOf(indicator.Panel);
        const QColor colour = ToQColor(indicator.Colour, palette);
        // The bitmap keeps the panel's size from the last resize; the LED
        // takes the square of its smaller side, which the fields then hold.
        // Greyed, it is dark whatever the light source's LED does.
        indicator.Bitmap = RenderLEDIndicator(indicator.Bitmap.size(), greyed ? GreyOf(colour) : colour,
                                              indicator.Lit && !greyed, ToQColor(clBtnFace, palette));
        indicator.DrawnGreyed = greyed;
        indicator.Width = indicator.Height = std::max(std::min(indicator.Width, indicator.Height), 0);
        indicator.Dirty = false;
    }
    // One bitmap pixel to one panel pixel: never scaled.
    painter.drawImage(QPoint(0, 0), indicator.Bitmap);
}

void LEDIndicatorMouseEnter(TLEDIndicator& indicator)
{
    if (!indicator.Panel) return;
    // The current cursor is saved so that leaving restores whatever cursor was set before.
    indicator.SavedCursor = indicator.Panel->cursor().shape();
    indicator.Panel->setCursor(Qt::PointingHandCursor);
}

void LEDIndicatorMouseLeave(TLEDIndicator& indicator)
{
    if (indicator.Panel) indicator.Panel->setCursor(indicator.SavedCursor);
}

void FreeLEDIndicator(TLEDIndicator& indicator)
{
    indicator.Bitmap = QImage();
    // Painting and resizing then do nothing; in this code, only InitLEDIndicator sets HasBitmap
    // again.
    indicator.HasBitmap = false;
}

// ---------------------------------------------------------------- slider ---

QString SliderText(const QString& name, bool enabled, bool showRead, bool showWrite, double write, double read)
{
    const QString gap = QStringLiteral("  ");
    QString text = name;
    // For example, enabled with neither setting gives "Name  42.0%" with the written level, and
    // disabled shows the read level instead.
    if (enabled || showWrite) text += gap + Percent(write);
    if (!enabled || showRead) text += gap + Percent(read);
    return text;
}

void InitSlider(TSlider& slider, QWidget* panel, TSliderChange onChange, const qn::platform::IniFile& settings)
{
    slider.Name = QStringLiteral("Unnamed");
    slider.Text = slider.Name;
    slider.Colour = clNoColourYet;
    slider.HighlightColour = clBtnHighlight;
    slider.ShadowColour = clBtnShadow;
    slider.FaceColour = clBtnFace;
    slider.Panel = panel;
    slider.ThumbHalf = 5;
    // No panel has this width, so with a panel the ResizeSlider call below always computes the
    // rows.
    slider.Width = -999999;
    slider.OverTrack = slider.OverThumb = slider.Dragging = false;
    // These placeholder values lie far outside 0..100, so the first real values differ by more
    // than 0.01 and cause a repaint.
    slider.DrawnRead = slider.DrawnWrite = slider.WriteValue = slider.ReadValue = -999.0;
    slider.ShowReadPercent = settings.ReadBool("Setup", "ShowReadPercent", false);
    slider.ShowWritePercent = settings.ReadBool("Setup", "ShowWritePercent", false);
    const QColor face = ToQColor(clBtnFace, PaletteOf(panel));
    int v = std::min(face.red(), face.green());
    if (v < face.blue()) v = face.blue();
    // For example, a face of (240,240,240) gives v = 240, which is clamped to 150.
    v = std::clamp(v, 100, 150);
    slider.EmptyColour = RGBToColour(v, v, v);
    slider.OnChange = std::move(onChange);
    // The slider starts disabled, so no thumb is drawn until SetSliderEnabled turns it on.
    slider.Enabled = false;
    if (panel) panel->setMouseTracking(true);
    ResizeSlider(slider);
}

void SetSliderValues(TSlider& slider, double write, double read)
{
    bool changed = false;
    // A change of 0.01 or less is ignored and causes no repaint.
    if (std::fabs(read - slider.ReadValue) > 0.01) {
        slider.ReadValue = read;
        changed = true;
    }
    if (std::fabs(write - slider.WriteValue) > 0.01) {
        slider.WriteValue = write;
        changed = true;
    }
    if (changed) InvalidateSlider(slider);
}

void SetSliderColour(TSlider& slider, TColour colour, qn::p_qn engine)
{
    if (colour == slider.Colour) return;
    slider.Colour = colour;
    // The bar's bottom colour: each channel times 0.55, rounded; for example, 200 gives 110.
    auto dark = [](uint8_t c) { return static_cast<uint8_t>(RoundToInt(c * 0.55)); };
    slider.DarkColour = RGBToColour(dark(Red(colour)), dark(Green(colour)), dark(Blue(colour)));
    double b = 0;
    // Text is white on a dark colour with brightness below 88, otherwise black. If the call is
    // missing or fails, the earlier TextColour stays.
    if (engine && engine->sys.rgb_to_brightness &&
        engine->sys.rgb_to_brightness(engine, Red(slider.DarkColour), Green(slider.DarkColour),
                                      Blue(slider.DarkColour), &b) == qn::QN_OK)
        slider.TextColour = b < 88 ? clWhite : clBlack;
    InvalidateSlider(slider);
}

void SetSliderName(TSlider& slider, const QString& name)
{
    // An empty name falls back to the same "Unnamed" that InitSlider sets.
    const QString n = name.isEmpty() ? QStringLiteral("Unnamed") : name;
    if (n == slider.Name) return;
    slider.Name = n;
    slider.Text = n;
    InvalidateSlider(slider);
}

void SetSliderEnabled(TSlider& slider, bool enabled)
{
    // Without a panel the slider stays disabled.
    if (!slider.Panel || slider.Enabled == enabled) return;
    slider.Enabled = enabled;
    InvalidateSlider(slider);
}

void InvalidateSlider(TSlider& slider)
{
    if (slider.Panel) slider.Panel->update();
}

void ResizeSlider(TSlider& s)
{
    if (!s.Panel) return;
    const int cw = s.Panel->width(), ch = s.Panel->height();
    // An unchanged size returns early and keeps the computed rows.
    if (cw == s.Width && ch == s.Height) return;
    s.Width = cw;
    s.Height = ch;
    // For example, width 60 gives m = 6 and a track from x 7 to 53. The top and bottom margins are
    // at least ThumbHalf, so the thumb fits.
    const int m = std::max(s.Width / 10, 4);
    s.MarginLeft = s.MarginRight = m;
    s.MarginTop = std::max(m, s.ThumbHalf);
    s.MarginBottom = s.MarginTop;
    s.TrackLeft = s.MarginLeft + 1;
    s.TrackRight = s.Width - s.MarginRight - 1;
    s.TrackTop = s.MarginTop + 1;
    s.TrackBottom = s.Height - s.MarginBottom - 1;
    s.TrackWidth = s.TrackRight - s.TrackLeft;
    s.TrackHeight = s.TrackBottom - s.TrackTop;
    s.TrackRect = {s.TrackLeft, s.TrackTop, s.TrackRight, s.TrackBottom};
    // Level 0 is the track's bottom row and 100 its top row.
    s.ZeroY = s.TrackBottom;
    s.FullY = s.TrackTop;
    const QFontMetrics metrics(s.Panel->font());
    // The text is drawn rotated, so its box height becomes its width across the track, and TextX
    // centres it there; an empty name is measured as "p0".
    const int t = metrics.size(0, s.Name.isEmpty() ? QStringLiteral("p0") : s.Name).height();
    s.TextX = s.TrackLeft + std::max((s.TrackWidth - t) / 2, 0);
    // Forces PaintSlider to recompute the thumb row and bar fill for the new rows.
    s.DrawnWrite = s.DrawnRead = 99999.0;
    InvalidateSlider(s);
}

double SliderPercentAt(const TSlider& s, int y)
{
    // A panel too low for a track has no level but the bottom's.
    if (s.ZeroY == s.FullY) return 0.0;
    // For example, with ZeroY 200 and FullY 100, row 150 gives 50.0; rows above FullY give more
    // than 100.
    return std::nearbyint(static_cast<double>(s.ZeroY - y) / (s.ZeroY - s.FullY) * 1000) / 10;
}

void PaintSlider(TSlider& s, QPainter& p)
{
    const QPalette palette = PaletteOf(s.Panel);
    const bool greyed = Greyed(s.Panel);
    const QColor shadow = ToQColor(s.ShadowColour, palette), highlight = ToQColor(s.HighlightColour, palette);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    if (s.Panel) p.setFont(s.Panel->font());

    // A sunken frame one pixel outside the track: shadow on top and left, highlight on bottom and
    // right.
    p.setPen(PenOf(shadow));
    Line(p, s.TrackLeft - 1, s.TrackTop - 1, s.TrackRight + 1, s.TrackTop - 1);
    Line(p, s.TrackLeft - 1, s.TrackTop - 1, s.TrackLeft - 1, s.TrackBottom + 1);
    p.setPen(PenOf(highlight));
    Line(p, s.TrackLeft - 1, s.TrackBottom + 1, s.TrackRight + 1, s.TrackBottom + 1);
    Line(p, s.TrackRight + 1, s.TrackTop - 1, s.TrackRight + 1, s.TrackBottom + 1);

    if (s.TrackWidth > 0 && s.TrackHeight > 0)
        p.fillRect(QRect(s.TrackLeft, s.TrackTop, s.TrackWidth, s.TrackHeight),
                   ToQColor(greyed ? s.FaceColour : s.EmptyColour, palette));

    double w = s.DrawnWrite;
    // Recomputed only when the value moved more than 0.01 from the drawn one; for example,
    // TrackTop 7, TrackHeight 100 and 25% give row 7 + 75 = 82.
    if (std::fabs(s.DrawnWrite - s.WriteValue) > 0.01) {
        w = s.WriteValue;
        s.WriteY = RoundToInt(s.TrackTop + std::nearbyint((100 - w) / 100 * s.TrackHeight), kFarRow);
    }

    double r = s.DrawnRead;
    // Rounding the difference first means the fill is recomputed only once it moves by more than
    // 0.5.
    if (std::nearbyint(std::fabs(s.DrawnRead - s.ReadValue)) > 0.15) {
        r = std::min(s.ReadValue, 100.0);
        // A read below 0 gives a fill past the track's bottom, so no bar is drawn.
        s.ReadFill = RoundToInt((100 - r) / 100 * (s.TrackBottom - s.TrackTop), kFarRow);
    }

    // Until a colour arrives there is no bar to draw.
    const int barTop = s.TrackTop + s.ReadFill;
    if (s.Colour != clNoColourYet && s.TrackWidth > 0 && barTop < s.TrackBottom) {
        QLinearGradient gradient(0, barTop, 0, s.TrackBottom);
        const QColor top = ToQColor(s.Colour, palette);
        gradient.setColorAt(0, greyed ? GreyOf(top) : top);
        gradient.setColorAt(1, greyed ? GreyOf(top).darker(115) : ToQColor(s.DarkColour, palette));
        p.fillRect(QRect(s.TrackLeft, barTop, s.TrackWidth, s.TrackBottom - barTop), gradient);
    }
    // DrawnRead records the level just shown, which is the previous one when nothing was
    // recomputed.
    s.DrawnRead = r;

    s.Text = SliderText(s.Name, s.Enabled, s.ShowReadPercent, s.ShowWritePercent, w, r);
    p.save();
    // Greyed text, dark enough to read on the pale bar too.
    p.setPen(greyed ? palette.color(QPalette::Disabled, QPalette::WindowText).darker(160)
                    : ToQColor(s.TextColour, palette));
    // The text starts 10 pixels above the track's bottom and, rotated, reads from bottom to top.
    p.translate(s.TextX, s.TrackBottom - 10);
    p.rotate(-90);
    // A 32767-pixel rectangle leaves room for any text, placed at its top-left corner.
    p.drawText(QRect(0, 0, 32767, 32767), Qt::AlignTop | Qt::AlignLeft, s.Text);
    p.restore();

    if (s.Enabled && !greyed) {
        // The thumb is 2*ThumbHalf tall around WriteY. ThumbRect is stored only here, and
        // SliderMouseMove uses it to hit-test.
        const int T = s.WriteY - s.ThumbHalf, B = T + 2 * s.ThumbHalf;
        const int L = s.TrackLeft - 2, R = s.TrackRight - 4;
        s.ThumbRect = {L, T, R, B};
        p.setPen(PenOf(highlight));
        p.setBrush(ToQColor(s.FaceColour, palette));
        p.drawPolygon(QPolygon({QPoint(L, T), QPoint(R - 5, T), QPoint(R, T + 5), QPoint(R - 5, B), QPoint(L, B)}));
        p.setBrush(Qt::NoBrush);
        // Updated only when the thumb is drawn, so a disabled slider recomputes WriteY at each
        // paint.
        s.DrawnWrite = w;
        Line(p, L, T, R - 5, T);
        Line(p, R - 5, T, R + 1, T + 6);
        Line(p, L, T, L, B);
        // Highlight lines at L+3, L+6 and L+9 next to shadow lines at L+2, L+5 and L+8 make three
        // grooves.
        for (int x : {L + 3, L + 6, L + 9}) Line(p, x, T + 2, x, B - 2);
        p.setPen(PenOf(shadow));
        Line(p, L, B, R - 5, B);
        Line(p, R - 5, B, R, T + 5);
        // A second shadow line thickens the lower right edge.
        Line(p, R - 4, B, R + 1, T + 5);
        for (int x : {L + 2, L + 5, L + 8}) Line(p, x, T + 2, x, B - 2);
    }
    p.restore();
}

void SliderMouseDown(TSlider& s, Qt::MouseButton button, int x, int y)
{
    // Only the left button acts.
    if (button != Qt::LeftButton) return;
    if (!s.Enabled) {
        s.Dragging = false;
    } else if (s.OverThumb) {
        s.Dragging = true;
        SetPanelCursor(s, Qt::SizeVerCursor);
    } else if (s.OverTrack) {
        // A click on the track nudges the written level 0.1 toward the clicked row; for example,
        // write 40.0 and a click at 60% send 40.1.
        const double v = SliderPercentAt(s, y) > s.WriteValue ? s.WriteValue + 0.1 : s.WriteValue - 0.1;
        // Forces the bar's fill to be recomputed at the next paint.
        s.DrawnRead = 99999.0;
        if (s.OnChange) s.OnChange(s, v);
    }
}

void SliderMouseMove(TSlider& s, int x, int y)
{
    if (!s.Enabled) {
        s.Dragging = false;
    } else if (s.Dragging) {
        // A pressed button holds the mouse, so no leave comes while dragging:
        // leaving the panel shows as a move outside it.
        if (!TRectI{0, 0, s.Width, s.Height}.Contains(x, y)) {
            SliderMouseLeave(s);
            return;
        }
        s.DrawnRead = 99999.0;
        // The unclamped level under the pointer goes to OnChange; the stored values are not set
        // here.
        if (s.OnChange) s.OnChange(s, SliderPercentAt(s, y));
    } else if (s.ThumbRect.Contains(x, y)) {
        SetPanelCursor(s, Qt::SplitVCursor);
        s.OverThumb = true;
        s.OverTrack = false;
    } else {
        s.OverThumb = false;
        if (s.TrackRect.Contains(x, y)) {
            SetPanelCursor(s, Qt::CrossCursor);
            s.OverTrack = true;
        } else {
            s.OverTrack = false;
            DefaultPanelCursor(s);
        }
    }
}

void SliderMouseUp(TSlider& s)
{
    if (!s.Dragging) return;
    s.Dragging = false;
    // After a drag the pointer is still over the thumb, so the hover cursor returns.
    SetPanelCursor(s, Qt::SplitVCursor);
}

// The hover state comes from moves alone.
void SliderMouseEnter(TSlider&) {}

void SliderMouseLeave(TSlider& s)
{
    s.Dragging = s.OverThumb = s.OverTrack = false;
    DefaultPanelCursor(s);
}

int SliderWheelStep(QWheelEvent* event)
{
    // For example, a delta of +120 gives +1, and a delta of 0 gives 0.
    const int y = event->angleDelta().y();
    event->ignore();
    return (y > 0) - (y < 0);
}

}  // namespace lumivex
