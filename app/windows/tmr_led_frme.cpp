/*
 * Builds the timer window's output frame at fixed designed coordinates and moves edits between its
 * six controls and the two consecutive timer records at FirstTimer. The output's name goes in the
 * first column, and FitName shifts the rest of the row right when the name is wider. A change to
 * any control reaches seChange, which copies all controls into the records, sends them with
 * ApplyTimers, shows the values read back with RefreshControls and asks the host to redraw the
 * diagram. Updating turns seChange away while RefreshControls sets the controls, so those updates
 * cause no traffic.
 */
#include "tmr_led_frme.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "colours.h"
#include "dialogs.h"
#include "fit_caption.h"
#include "widget_helpers.h"

namespace lumivex {

namespace {

// The designed frame, its name column and where the row after it starts.
constexpr int kFrameWidth = 620;
constexpr int kNameWidth = 90;
constexpr int kRowStart = 96;

// The designed places are those of the controls' text baselines.
QLabel* label(QWidget* parent, const char* name, const char* caption, int x, int y)
{
    return MakeLabel(parent, name, caption, x, y - 3);
}

QSpinBox* spin(QWidget* parent, const char* name, const char* hint, int x, int y)
{
    auto* s = MakeNamed<QSpinBox>(name, parent);
    // The upper bound keeps every value within the uint16_t that seChange casts it to.
    s->setRange(0, 9999);
    s->setToolTip(hint);
    s->setGeometry(x, y - 4, 55, 23);
    return s;
}

QCheckBox* check(QWidget* parent, const char* name, const char* hint, int x, int y)
{
    auto* c = MakeNamed<QCheckBox>(name, "Enabled", parent);
    c->setToolTip(hint);
    c->move(x, y - 4);
    c->adjustSize();
    return c;
}

bool differs(const TLxTmr& a, const TLxTmr& b)
{
    // Only these three fields count as a difference between what was sent and what was read back.
    return a.Enabled != b.Enabled || a.OffTime != b.OffTime || a.OnTime != b.OnTime;
}

// Bytes 0 to 32 and DEL count as blank; the unsigned cast keeps bytes above 127 from reading as
// negative and being trimmed.
bool blank_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

}  // namespace

std::string TrimmedChannelName(const TLED& LED)
{
    // strnlen stops at the first NUL or after kLEDNameChars, so a name that fills every character
    // without a terminator is still read within bounds.
    std::string name(LED.Name, strnlen(LED.Name, kLEDNameChars));
    size_t first = 0;
    while (first < name.size() && blank_or_control(name[first])) ++first;
    size_t last = name.size();
    while (last > first && blank_or_control(name[last - 1])) --last;
    return name.substr(first, last - first);
}

TTimerLEDFrame::TTimerLEDFrame(QWidget* parent) : QFrame(parent)
{
    resize(kFrameWidth, 32);
    setAutoFillBackground(true);
    lNme = label(this, "lNme", "Unnamed.", 4, 12);
    lNme->setToolTip("Channel name.");
    lNme->resize(kNameWidth, lNme->height());
    Label1 = label(this, "Label1", "On 1", 96, 12);
    seOn1 = spin(this, "seOn1", "Timer 1st on time (mSec).", 128, 8);
    Label2 = label(this, "Label2", "Off 1", 184, 12);
    seOff1 = spin(this, "seOff1", "Timer 1st off time (mSec).", 216, 8);
    cbEnab1 = check(this, "cbEnab1", "Use timer's 1st on/off pair. ", 280, 12);
    Label4 = label(this, "Label4", "On 2", 360, 12);
    seOn2 = spin(this, "seOn2", "Timer 2nd on time (mSec).", 392, 8);
    Label3 = label(this, "Label3", "Off 2", 456, 12);
    seOff2 = spin(this, "seOff2", "Timer 2nd off time (mSec).", 488, 8);
    cbEnab2 = check(this, "cbEnab2", "Use timer's 2nd on/off pair. ", 552, 12);

    // Run once the whole row exists, because FitName moves Label1 and every control after it.
    FitName();

    for (QSpinBox* s : {seOn1, seOff1, seOn2, seOff2})
        connect(s, &QSpinBox::valueChanged, this, GuardedSlot(this, &TTimerLEDFrame::seChange));
    for (QCheckBox* c : {cbEnab1, cbEnab2}) connect(c, &QCheckBox::toggled, this, GuardedSlot(this, &TTimerLEDFrame::seChange));
}

void TTimerLEDFrame::UpdateCaption()
{
    std::string caption;
    // An LED takes precedence over AuxOut; for example, a name "  Red  " with wavelength 625 gives
    // "Red(625)".
    if (LED != nullptr) caption = TrimmedChannelName(*LED) + "(" + std::to_string(LED->Wavelength) + ")";
    else if (AuxOut != nullptr) caption = "TTL Out " + std::to_string(AuxOut->Index + 1);
    else caption = "Unnamed";
    lNme->setText(QString::fromStdString(caption));
    FitName();
}

void TTimerLEDFrame::FitName()
{
    const int text = CaptionWidth(lNme);
    lNme->resize(std::max(kNameWidth, text), lNme->height());
    const int space = fontMetrics().horizontalAdvance(QLatin1Char(' '));
    // Example: lNme at x 4 with a 120-pixel caption and a 4-pixel space gives start 128, a shift
    // of 32 from Label1's designed 96; a 60-pixel caption gives max(96, 68) = 96, which moves the
    // row back.
    const int start = std::max(kRowStart, lNme->x() + text + space);
    if (const int shift = start - Label1->x(); shift != 0)
        for (QWidget* w : std::initializer_list<QWidget*>{Label1, seOn1, Label2, seOff1, cbEnab1, Label4, seOn2,
                                                          Label3, seOff2, cbEnab2})
            w->move(w->x() + shift, w->y());
    // The least width grows by how far the row sits past its designed start, for example 620 + 32
    // = 652.
    setMinimumWidth(kFrameWidth + Label1->x() - kRowStart);
}

void TTimerLEDFrame::RefreshControls()
{
    if (FirstTimer == nullptr) return;
    Updating = true;
    struct pair {
        QCheckBox* enab;
        QSpinBox* on;
        QSpinBox* off;
        const TLxTmr& t;
    };
    for (const pair& p : {pair{cbEnab1, seOn1, seOff1, FirstTimer[0]}, pair{cbEnab2, seOn2, seOff2, FirstTimer[1]}}) {
        // Only the value 1 counts as enabled; a disabled pair shows zeros and greyed spin edits,
        // while its record keeps its times.
        const bool enabled = p.t.Enabled == 1;
        p.enab->setChecked(enabled);
        p.on->setEnabled(enabled);
        p.off->setEnabled(enabled);
        p.on->setValue(enabled ? p.t.OnTime : 0);
        p.off->setValue(enabled ? p.t.OffTime : 0);
    }
    Updating = false;
}

void TTimerLEDFrame::ApplyTimers()
{
    if (FirstTimer == nullptr) return;
    // Kept as what was sent, to compare with FirstTimer after the reads below.
    Sent1 = FirstTimer[0];
    Sent2 = FirstTimer[1];
    // A null LED means a TTL output; each pair is written when its box is checked and cleared
    // otherwise.
    if (LED == nullptr) {
        if (cbEnab1->isChecked()) WriteAuxTimer1(AuxOut);
        else ClearAuxTimer1(AuxOut);
        if (cbEnab2->isChecked()) WriteAuxTimer2(AuxOut);
        else ClearAuxTimer2(AuxOut);
        ReadAuxTimer1(AuxOut);
        ReadAuxTimer2(AuxOut);
    } else {
        if (cbEnab1->isChecked()) WriteLEDTimer1(LED);
        else ClearLEDTimer1(LED);
        if (cbEnab2->isChecked()) WriteLEDTimer2(LED);
        else ClearLEDTimer2(LED);
        ReadLEDTimer1(LED);
        ReadLEDTimer2(LED);
    }
    if (differs(FirstTimer[0], Sent1) || differs(FirstTimer[1], Sent2)) {
        // Nothing sets it back: the frame stays red until it is rebuilt.
        Red = true;
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(255, 0, 0));
        setPalette(p);
    }
}

void TTimerLEDFrame::seChange()
{
    if (Updating || FirstTimer == nullptr) return;
    FirstTimer[0].Enabled = cbEnab1->isChecked() ? 1 : 0;
    FirstTimer[1].Enabled = cbEnab2->isChecked() ? 1 : 0;
    // The casts cannot overflow, because the spin edits stop at 9999.
    FirstTimer[0].OnTime = static_cast<uint16_t>(seOn1->value());
    FirstTimer[0].OffTime = static_cast<uint16_t>(seOff1->value());
    FirstTimer[1].OnTime = static_cast<uint16_t>(seOn2->value());
    FirstTimer[1].OffTime = static_cast<uint16_t>(seOff2->value());
    ApplyTimers();
    // Refreshing after the send shows the values the device answered, not the ones typed.
    RefreshControls();
    if (Host != nullptr) Host->RefreshDiagram(FirstTimer);
}

}  // namespace lumivex
