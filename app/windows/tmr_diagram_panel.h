// The panel a timer diagram is drawn on: it owns the diagram's record (the
// record dies with its panel), replays the record's paint plan and forwards
// its mouse and resize events to the diagram's procedures. The timer window
// sets the diagram up with InitTrigTimer(engine, panel->Timer(), panel, ...).
#pragma once

#include <QWidget>

#include "tmr_diagram_model.h"

namespace lumivex {

class TTrigTimerView : public QWidget, public TTrigTimerPanel {
    Q_OBJECT
public:
    explicit TTrigTimerView(QWidget* parent = nullptr);

    PTrigTimer Timer() { return &Record; }

    // The diagram's number in the timer window (its kind, as the frames'
    // tags: 0 and up).
    int Tag = 0;

    // TTrigTimerPanel.
    int ClientWidth() const override { return width(); }
    int ClientHeight() const override { return height(); }
    void Invalidate() override { update(); }
    void SetCursor(TTrigCursor cursor) override;
    TColour SystemColour(uint32_t n) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    TTrigTimer Record;
};

}  // namespace lumivex
