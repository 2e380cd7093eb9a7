// The program's colour values: 0x00BBGGRR (red in the lowest byte), or
// 0x80000000 + n for the system colour with index n, which the palette of the
// widget that draws supplies.
#pragma once

#include <cstdint>

#include <QColor>
#include <QPalette>

namespace lumivex {

using TColour = uint32_t;

inline constexpr TColour clBlack = 0x000000;
inline constexpr TColour clWhite = 0xFFFFFF;
inline constexpr TColour clRed = 0x0000FF;
inline constexpr TColour clBtnFace = 0x8000000F;
inline constexpr TColour clBtnShadow = 0x80000010;
inline constexpr TColour clBtnHighlight = 0x80000014;
// A value no colour has: "no colour yet". It is compared, never mapped.
inline constexpr TColour clNoColourYet = 0x8FFFFFFF;

inline constexpr TColour RGBToColour(uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<TColour>(r) | static_cast<TColour>(g) << 8 | static_cast<TColour>(b) << 16;
}
inline constexpr uint8_t Red(TColour c) { return c & 0xFF; }
inline constexpr uint8_t Green(TColour c) { return c >> 8 & 0xFF; }
inline constexpr uint8_t Blue(TColour c) { return c >> 16 & 0xFF; }

// Opaque. Button face, shadow and highlight are the palette's Window, Dark
// and Light (Window is what a panel's background is filled with, so a square
// in button face blends in). Any other value with the top bit set, among them
// clNoColourYet, gives an invalid QColor.
QColor ToQColor(TColour colour, const QPalette& palette);
TColour FromQColor(const QColor& colour);

// Each of red, green and blue less `percent` of itself, halves rounded away
// from zero; alpha 255.
QColor DarkenColour(const QColor& colour, int percent);

}  // namespace lumivex
