/*
 * Converts between the program's packed colour values and Qt colours, resolving the three button
 * system colours through a palette, and darkens a colour by a percentage.
 */
#include "colours.h"

#include <cmath>

namespace lumivex {

QColor ToQColor(TColour colour, const QPalette& palette)
{
    switch (colour) {
    case clBtnFace: return palette.color(QPalette::Window);
    case clBtnShadow: return palette.color(QPalette::Dark);
    case clBtnHighlight: return palette.color(QPalette::Light);
    default: break;
    }
    if (colour & 0xFF000000) return QColor();
    return QColor(Red(colour), Green(colour), Blue(colour));
}

TColour FromQColor(const QColor& colour)
{
    // toRgb first turns any other colour spec into RGB, so red, green and blue read real channels;
    // alpha is dropped.
    QColor c = colour.toRgb();
    return RGBToColour(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

QColor DarkenColour(const QColor& colour, int percent)
{
    QColor in = colour.toRgb();
    auto darken = [percent](int c) {
        // With percent 50, a channel of 201 becomes 201 - round(100.5) = 201 - 101 = 100. A
        // percent above 100 goes below zero and is clamped to 0.
        double v = c - std::round(c * static_cast<double>(percent) / 100.0);
        return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
    };
    return QColor(darken(in.red()), darken(in.green()), darken(in.blue()), 255);
}

}  // namespace lumivex
