// A borderless one-line notice above every window while a controller is
// being connected. The connection keeps the GUI thread busy without
// returning to the event loop, so the text is painted before SetText returns.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace lumivex {

class TSplash : public QWidget {
    Q_OBJECT
public:
    // Parentless: X11 misplaces a window made transient for a hidden one.
    TSplash();

    // Shows the window on top with `text` and paints it at once. Runs no
    // timer, socket notifier or user input meanwhile (posted calls do run).
    void SetText(const QString& text);

    QFrame* pMain;
    QFrame* Panel2;
    QLabel* Image1;
    QLabel* Panel1;
};

// Made at start and kept until the end.
extern TSplash* Splash;

}  // namespace lumivex
