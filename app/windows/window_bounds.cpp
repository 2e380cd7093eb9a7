#include "window_bounds.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <limits>

#include "ini_file.h"

namespace lumivex {

TBounds FitBounds(const TBounds& wanted, const TBounds& area, int64_t minWidth, int64_t minHeight)
{
    auto fit = [](int64_t at, int64_t size, int64_t from, int64_t room, int64_t minimum, int64_t& outAt,
                  int64_t& outSize) {
        const int64_t least = std::max<int64_t>(minimum, 1);
        outSize = std::clamp(size, least, std::max(room, least));
        // Larger than the room: its top left shows, as a placed window's does.
        outAt = outSize >= room ? from : std::clamp(at, from, from + room - outSize);
    };
    TBounds out;
    fit(wanted.Left, wanted.Width, area.Left, area.Width, minWidth, out.Left, out.Width);
    fit(wanted.Top, wanted.Height, area.Top, area.Height, minHeight, out.Top, out.Height);
    return out;
}

QRect FitToScreen(const QWidget* window, int64_t left, int64_t top, int64_t width, int64_t height)
{
    // Outside int the centre below would overflow; such numbers fit anyway.
    auto to_int = [](int64_t v) {
        return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min() / 4,
                                                    std::numeric_limits<int>::max() / 4));
    };
    const QPoint centre(to_int(left + width / 2), to_int(top + height / 2));
    QScreen* screen = QGuiApplication::screenAt(centre);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return QRect(to_int(left), to_int(top), to_int(width), to_int(height));
    const QRect area = screen->availableGeometry();
    // The frame is known once the window has been shown with one (before,
    // the frame geometry is the window's own).
    const QSize frame = window->frameGeometry().size() - window->size();
    const TBounds fitted =
        FitBounds({left, top, width, height},
                  {area.left(), area.top(), std::max(0, area.width() - frame.width()),
                   std::max(0, area.height() - frame.height())},
                  window->minimumWidth(), window->minimumHeight());
    return QRect(static_cast<int>(fitted.Left), static_cast<int>(fitted.Top), static_cast<int>(fitted.Width),
                 static_cast<int>(fitted.Height));
}

QRect FitToScreen(const QWidget* window, const QRect& wanted)
{
    return FitToScreen(window, wanted.x(), wanted.y(), wanted.width(), wanted.height());
}

void CentreOnScreen(QWidget* window) { CentreOnScreen(window, window->size()); }

void CentreOnScreen(QWidget* window, const QSize& size)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    window->move(screen->availableGeometry().center() - QPoint(size.width() / 2, size.height() / 2));
}

TStoredBounds ReadStoredBounds(const QWidget* window, const qn::platform::IniFile& ini, const char* section,
                               TKeptBounds kept)
{
    const bool keepsWidth = kept == TKeptBounds::All;
    const int left = ini.ReadInteger(section, "Left", window->x());
    const int top = ini.ReadInteger(section, "Top", window->y());
    const int width = keepsWidth ? ini.ReadInteger(section, "Width", window->width()) : window->width();
    const int height = ini.ReadInteger(section, "Height", window->height());
    TStoredBounds out;
    out.Fitted = FitToScreen(window, left, top, width, height);
    auto restore = [&](const char* key, int was, int now) {
        if (now != was && HoldsNumber(ini, section, key)) out.Restored.emplace_back(key, now);
    };
    restore("Left", left, out.Fitted.x());
    restore("Top", top, out.Fitted.y());
    if (keepsWidth) restore("Width", width, out.Fitted.width());
    restore("Height", height, out.Fitted.height());
    return out;
}

std::vector<std::pair<const char*, int>> BoundsToStore(const TWindowPlace& place, TKeptBounds kept)
{
    const QPoint corner = place.Corner();
    const QWidget* window = place.Window();
    std::vector<std::pair<const char*, int>> out{{"Left", corner.x()}, {"Top", corner.y()}};
    if (kept == TKeptBounds::All) out.emplace_back("Width", window->width());
    out.emplace_back("Height", window->height());
    return out;
}

TWindowPlace::TWindowPlace(QWidget* window, std::function<void()> exposed)
    : Window_(window), OnExposed(std::move(exposed))
{
}

TWindowPlace::~TWindowPlace()
{
    if (Watched) Watched->removeEventFilter(this);
}

void TWindowPlace::Showing()
{
    // The native window may have been made anew since the last show.
    QWindow* window = Window_->windowHandle();
    if (window != Watched) {
        if (Watched) Watched->removeEventFilter(this);
        if (window) window->installEventFilter(this);
        Watched = window;
    }
    Awaiting = true;
    Given.reset();
}

void TWindowPlace::Shown()
{
    if (Awaiting && Watched && Watched->isExposed()) Exposed();
}

void TWindowPlace::Hidden()
{
    // Taken out of its frame, the client is put where the frame stood: from
    // now on the window's own corner is that much off.
    Kept = Awaiting && Given ? *Given : Window_->pos();
    Awaiting = false;
    Given.reset();
}

void TWindowPlace::MoveTo(const QPoint& corner)
{
    // Never a corner Qt keeps for the frame's: a window mapped with one
    // holds it as its client's until the manager answers, and a resize
    // meanwhile sends it back as the client's, a title bar higher. Before
    // the native window exists the client goes there; the exposure puts
    // the frame there.
    if (Window_->testAttribute(Qt::WA_WState_Created)) Window_->move(corner);
    else Window_->setGeometry(QRect(corner, Window_->size()));
    if (Awaiting) Given = corner;
    Kept = corner;
}

QPoint TWindowPlace::Corner() const
{
    if (Window_->isVisible() || !Kept) return Window_->pos();
    return *Kept;
}

bool TWindowPlace::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Watched && event->type() == QEvent::Expose && Awaiting && Watched->isExposed()) Exposed();
    return QObject::eventFilter(watched, event);
}

void TWindowPlace::Exposed()
{
    // Where the frame stands as the window system tells it (the widget may
    // not have heard of the frame yet). Still awaiting while it moves: the
    // move is no user's.
    if (Given && Watched) {
        const QMargins m = Watched->frameMargins();
        const QPoint strut(m.left(), m.top());
        if (Watched->geometry().topLeft() - strut != *Given)
            Window_->setGeometry(QRect(*Given + strut, Window_->size()));
    }
    Given.reset();
    Awaiting = false;
    if (OnExposed) OnExposed();
}

bool HoldsNumber(const qn::platform::IniFile& ini, const char* section, const char* key)
{
    return ini.ReadInt64(section, key, 0) == ini.ReadInt64(section, key, 1);
}

}  // namespace lumivex
