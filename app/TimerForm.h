// The timer editor: the one window of the program in which the controllers'
// hardware timers are edited, run and stopped. Made by the first controller
// window, freed by the main window at the end.
//
// So far the window only exists and takes the controller list's notices;
// its frames and diagrams come later.
#pragma once

#include <QWidget>

#include "comport_ctrl.h"
#include "qn_api.h"

namespace lumivex {

class TfTimers : public QWidget {
    Q_OBJECT
public:
    // Parentless: the main window frees it at the end (a Qt parent would tie
    // it to the hidden main window on X11). `owner` is kept for the frames.
    TfTimers(QWidget* owner, qn::p_qn engine);
    ~TfTimers() override;

    // After a controller was connected / disconnected: the frames are built
    // again from the main window's list, whatever controller is given.
    void AddLumivex(PLumivex controller);
    void RelistLumivex(PLumivex controller);

    // Set by the main window just before it frees this window.
    bool FQuitting = false;
    qn::p_qn FEngine = nullptr;
    QWidget* Owner = nullptr;
    // Rebuilds so far (AddLumivex and RelistLumivex alike).
    int Rebuilds = 0;
};

// The program's one timer window, nullptr until the first controller window.
extern TfTimers* fTimers;

}  // namespace lumivex
