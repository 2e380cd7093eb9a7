// The about window: the program's title and version. One at a time; closing
// it frees it, so the next "About" makes a fresh one.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace lumivex {

class TfAbout : public QWidget {
    Q_OBJECT
public:
    // Parentless (X11 misplaces a window made transient for a hidden one);
    // the main window frees it when it goes.
    TfAbout();

    void bCloseClick();

    QLabel* Image1;
    QLabel* Label1;
    QPushButton* bClose;

protected:
    void closeEvent(QCloseEvent* event) override;         // FormClose
    void mouseDoubleClickEvent(QMouseEvent* event) override;  // FormDblClick
};

// The open about window; empty while there is none.
extern QPointer<TfAbout> fAbout;

}  // namespace lumivex
