// The program's one picture: a lit LED, 32 x 32, drawn once, used by the
// tray icon, the splash window and the about window.
#pragma once

#include <QImage>

namespace lumivex {

QImage LedPicture();

}  // namespace lumivex
