// Room for captions at the running font. The windows are laid out at their
// designed positions and sizes; a desktop's font may be wider than the one
// they were designed for, and then a control grows to its text (and what
// holds it follows) rather than cutting the text short.
#pragma once

class QLabel;
class QWidget;

namespace lumivex {

// The width `control` needs to show its caption whole: a push button its
// text with the style's margins (the style's minimum button width left
// out), any other control its size hint.
int CaptionWidth(const QWidget* control);

// Widens `control` to its caption when its width is too small for it,
// keeping its left edge, or its right edge for a control anchored on the
// right. Returns the control's right edge (x + width).
int GrowToCaption(QWidget* control);
void GrowLeftToCaption(QWidget* control);

// Keeps `follower` on `leader`'s row: at its present (designed) x, or past
// the leader's text with a space between their words when the leader's text
// reaches further. Both labels size themselves to their texts; call
// KeepRow(label) after changing either one's text.
void FollowOnRow(QLabel* follower, QLabel* leader);
void KeepRow(QLabel* label);

// The least width of a window whose title a window manager's bar shows
// whole, and a window made at least that wide (its layout may widen it
// further).
int TitleWidth(const QWidget* window);
void FitTitle(QWidget* window);

}  // namespace lumivex
