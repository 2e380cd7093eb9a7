// The program's colour values (colour_values.h) as Qt colours.
#pragma once

#include "colour_values.h"

#include <QColor>
#include <QPalette>

namespace lumivex {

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
