// The program's colour values, free of any window toolkit: 0x00BBGGRR (red
// in the lowest byte), or 0x80000000 + n for the system colour with index n,
// which the palette of the widget that draws supplies.
#pragma once

#include <cstdint>

namespace lumivex {

using TColour = uint32_t;

inline constexpr TColour clBlack = 0x000000;
inline constexpr TColour clWhite = 0xFFFFFF;
inline constexpr TColour clRed = 0x0000FF;
inline constexpr TColour clSystemColour = 0x80000000;
inline constexpr TColour clHighlight = 0x8000000D;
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

}  // namespace lumivex
