// Stored window bounds brought inside the desktop before a window shows, as
// a window system does with a window it places: a settings file may hold
// any numbers, and a window larger than the screen costs its whole size in
// memory while one far outside it can never be reached by a click.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QWidget;
class QWindow;

namespace qn::platform {
class IniFile;
}

namespace lumivex {

struct TBounds {
    int64_t Left = 0;
    int64_t Top = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    bool operator==(const TBounds&) const = default;
};

// `wanted` inside `area`: the size cut to the area's (never below
// `minimum`, nor below 1), then the window moved the least that puts it
// whole inside; one larger than the area (its minimum) sits at its top left.
TBounds FitBounds(const TBounds& wanted, const TBounds& area, int64_t minWidth, int64_t minHeight);

// The bounds a window is given for `wanted`: the available area of the
// screen under the wanted bounds' centre, else of the primary screen, less
// the frame the window had when last shown. Positions are the frame's, as
// QWidget::move takes them; sizes the client area's.
QRect FitToScreen(const QWidget* window, const QRect& wanted);
QRect FitToScreen(const QWidget* window, int64_t left, int64_t top, int64_t width, int64_t height);

// The window (its size now, or `size`) in the middle of the primary
// screen's available area; nowhere else without a screen.
void CentreOnScreen(QWidget* window);
void CentreOnScreen(QWidget* window, const QSize& size);

// A window's bounds as its settings keep them: "Left", "Top", "Width" and
// "Height" of its section; one whose width is its own keeps no "Width".
enum class TKeptBounds { All, NoWidth };

// The stored bounds of `section` brought onto the desktop (FitToScreen); a
// key that is missing or no number reads as the window's current value.
// Stored values the desktop could not hold are to be stored again as shown,
// so that the next start begins from there: `Restored`, key and value, in
// the order Left, Top, Width, Height.
struct TStoredBounds {
    QRect Fitted;
    std::vector<std::pair<const char*, int>> Restored;
};
TStoredBounds ReadStoredBounds(const QWidget* window, const qn::platform::IniFile& ini, const char* section,
                               TKeptBounds kept);

// Where a window stands as its settings keep it and a user sees it: the
// frame's outer corner (QWidget::pos) and the client's size, the same when
// stored and when given back. A corner given to a shown window before the
// window manager has framed it puts the client there instead, a title bar
// higher than it stood (the frame is not known yet); so a corner given
// until the window is exposed is given again then. Meanwhile the bounds the
// window reports are the manager's passing ones, never the user's. A hidden
// window's corner is the one it had when it went (the manager puts the
// client where the frame stood) or was given since.
class TWindowPlace : public QObject {
public:
    // `exposed` runs once the shown window is exposed and stands at the
    // corner it was given.
    explicit TWindowPlace(QWidget* window, std::function<void()> exposed = {});
    ~TWindowPlace() override;

    // From the window's own show (not a restore from the taskbar): before
    // it is given its bounds, and after; from every hide.
    void Showing();
    void Shown();
    void Hidden();
    // The frame's corner to `corner`, now and, while the frame is not known
    // yet, again at the exposure.
    void MoveTo(const QPoint& corner);
    // Shown and not exposed since.
    bool AwaitingExposure() const { return Awaiting; }
    QPoint Corner() const;
    const QWidget* Window() const { return Window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Exposed();

    QWidget* Window_;
    std::function<void()> OnExposed;
    QPointer<QWindow> Watched;
    bool Awaiting = false;
    std::optional<QPoint> Given;
    std::optional<QPoint> Kept;
};

// The window's bounds, key and value, in the order Left, Top, Width, Height.
std::vector<std::pair<const char*, int>> BoundsToStore(const TWindowPlace& place, TKeptBounds kept);

// Whether `key` of `section` holds a number. A missing key (or one that is no
// number) reads as the window's current value: its fit is a placement and
// changes nothing stored, while a stored value the desktop could not hold is
// stored again as shown.
bool HoldsNumber(const qn::platform::IniFile& ini, const char* section, const char* key);

}  // namespace lumivex
