// The notification-area icon behind a small interface: the program's is a
// QSystemTrayIcon, tests put a recording one in its place.
#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QString>

class QMenu;

namespace lumivex {

class TTray {
public:
    virtual ~TTray() = default;
    // Whether the desktop has a notification area now.
    virtual bool Available() = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool Visible() const = 0;
    virtual void SetIcon(const QIcon& icon) = 0;
    virtual void SetHint(const QString& hint) = 0;
    virtual void SetMenu(QMenu* menu) = 0;
    // A balloon with the information icon, for the toolkit's default time.
    virtual void ShowBalloon(const QString& title, const QString& text) = 0;

    // Set by the owner: a click on the icon.
    std::function<void()> OnClick;
};

using TTrayMaker = std::function<std::unique_ptr<TTray>()>;

// A new icon from the current maker (the program's unless replaced).
std::unique_ptr<TTray> MakeTray();
// nullptr: the program's own. Returns the maker it replaced.
TTrayMaker SetTrayMaker(TTrayMaker maker);

}  // namespace lumivex
