// The program's one picture: a lit LED, 32 x 32, drawn once, used by the
// tray icon, the splash window and the about window; the installed icons are
// the same drawing at other sizes.
#pragma once

#include <QImage>

namespace lumivex {

QImage LedPicture(int size = 32);

}  // namespace lumivex
