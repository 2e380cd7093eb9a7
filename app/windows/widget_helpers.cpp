/*
 * Builds the program's named controls, menu items and three-bar menu button, and reads a steady
 * clock; each control gets its object name at creation.
 */
#include "widget_helpers.h"

#include <QColor>
#include <QPainter>

#include <chrono>

namespace lumivex {

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y)
{
    QLabel* label = MakeNamed<QLabel>(name, caption, parent);
    label->move(x, y);
    // Sizes the label to its caption once; a later caption change does not widen it.
    label->adjustSize();
    return label;
}

QAction* AddNamedItem(QMenu* menu, const char* name, const QString& caption)
{
    QAction* item = menu->addAction(caption);
    item->setObjectName(QString::fromLatin1(name));
    return item;
}

QAction* AddNamedSeparator(QMenu* menu, const char* name)
{
    QAction* separator = menu->addSeparator();
    separator->setObjectName(QString::fromLatin1(name));
    return separator;
}

int64_t SteadyMs()
{
    using namespace std::chrono;
    // The steady clock never goes back, so only differences between two readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QPixmap MenuPicture()
{
    QPixmap picture(16, 16);
    // A new pixmap's contents are undefined, so it is cleared before the bars are painted.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    // Bars cover rows 3–4, 7–8 and 11–12 from x 2 to 13, leaving a 2-pixel margin.
    for (int y : {3, 7, 11}) p.fillRect(2, y, 12, 2, QColor(64, 64, 64));
    return picture;
}

QLabel* MakeMenuButton(QWidget* parent, QPoint at, const QString& hint, QObject* watcher)
{
    QLabel* button = MakeNamed<QLabel>("iMenuBtn", parent);
    button->setGeometry(at.x(), at.y(), 16, 16);
    button->setScaledContents(true);
    button->setPixmap(MenuPicture());
    if (!hint.isEmpty()) button->setToolTip(hint);
    button->installEventFilter(watcher);
    return button;
}

}  // namespace lumivex
