// What the program's windows build their controls with: controls named by
// their component names (the names tests find them by), the three-bar menu
// picture, handlers that let no exception into Qt, and the busy cursor.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "dialogs.h"

namespace lumivex {

// A slot that runs `handler` of `object` guarded (dialogs.h).
template <class T>
auto GuardedSlot(T* object, void (T::*handler)())
{
    return [object, handler] { Guarded([object, handler] { (object->*handler)(); }); };
}

// A control of kind W made from `args` (its caption, its parent), named
// `name`. A label shows its text as plain text: a caption may come from a
// device.
template <class W, class... Args>
W* MakeNamed(const char* name, Args&&... args)
{
    auto* control = new W(std::forward<Args>(args)...);
    control->setObjectName(QString::fromLatin1(name));
    if constexpr (std::is_base_of_v<QLabel, W>) control->setTextFormat(Qt::PlainText);
    return control;
}

// A push button named `name` whose click runs `handler` of `object`, guarded.
template <class T>
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, T* object, void (T::*handler)())
{
    auto* button = MakeNamed<QPushButton>(name, caption, parent);
    QObject::connect(button, &QPushButton::clicked, object, GuardedSlot(object, handler));
    return button;
}

// A label at (x, y), as wide as its text.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y);

// An item appended to `menu`, named `name`; with a handler, the item runs
// it guarded when triggered.
QAction* AddNamedItem(QMenu* menu, const char* name, const QString& caption);
template <class T>
QAction* AddNamedItem(QMenu* menu, const char* name, const QString& caption, T* object, void (T::*handler)())
{
    QAction* item = AddNamedItem(menu, name, caption);
    QObject::connect(item, &QAction::triggered, object, GuardedSlot(object, handler));
    return item;
}
// A separator appended to `menu`, named `name`.
QAction* AddNamedSeparator(QMenu* menu, const char* name);

// The 16 x 16 picture of a menu button: three dark bars.
QPixmap MenuPicture();
// A menu button "iMenuBtn": the picture at `at` on `parent` with the tool
// tip `hint` (none when empty). `watcher` filters its events (a press pops
// the menu up) once the button is made.
QLabel* MakeMenuButton(QWidget* parent, QPoint at, const QString& hint, QObject* watcher);

// Milliseconds on the steady clock, for the windows' own timings.
int64_t SteadyMs();

// The busy cursor for a scope, restored however the scope ends.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace lumivex
