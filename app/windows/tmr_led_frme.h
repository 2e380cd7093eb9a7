// The output frame of the timer window: above the timer diagram of one LED
// channel or TTL output, the output's two on/off event pairs as check boxes
// and spin edits. Every change is written to the light source at once and
// read back; the frame turns red for good when the device holds something
// else than what was sent. Main thread only.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QSpinBox>

#include "comport_ctrl.h"
#include "timer_frame_host.h"
#include "tmr_diagram_model.h"

namespace lumivex {

class TTimerLEDFrame : public QFrame {
    Q_OBJECT
public:
    explicit TTimerLEDFrame(QWidget* parent = nullptr);

    // The caption of lNme: the channel's name and wavelength, "TTL Out n",
    // or "Unnamed" without either.
    void UpdateCaption();
    // The two timer records in the controls, without any traffic.
    void RefreshControls();
    // Both pairs to the device (write or clear by their boxes), both read
    // back; red when the device answers other values than were sent.
    void ApplyTimers();
    // The change event of all six controls.
    void seChange();

    // Whether the frame is red (the device once held other values than sent).
    bool IsRed() const { return Red; }

    QLabel* lNme;
    QLabel* Label1;
    QSpinBox* seOn1;
    QLabel* Label2;
    QSpinBox* seOff1;
    QCheckBox* cbEnab1;
    QLabel* Label4;
    QSpinBox* seOn2;
    QLabel* Label3;
    QSpinBox* seOff2;
    QCheckBox* cbEnab2;

    // The diagram's number (0 and up).
    int Tag = 0;
    bool Updating = false;
    PLED LED = nullptr;      // nil for a TTL output
    PAux AuxOut = nullptr;   // nil for an LED channel
    PLumivex Controller = nullptr;
    PLxTmr FirstTimer = nullptr;  // the second follows it
    TLxTmr Sent1, Sent2;
    PTrigTimer TrigTimer = nullptr;
    TTimerFrameHost* Host = nullptr;

private:
    // lNme as wide as its caption, the row after it moved right as far as
    // that needs (and back); the frame's least width follows.
    void FitName();

    bool Red = false;
};

// A channel's 8-character name up to its first NUL, without blanks and
// control characters at either end.
std::string TrimmedChannelName(const TLED& LED);

}  // namespace lumivex
