/*
 * Shows one trigger-timer record as a widget by handing each Qt event to the matching record
 * function, each inside Guarded. Painting asks PaintTrigTimer for a plan and replays its fill,
 * line and polygon steps in order; resizing lets LayoutTrigTimer lay the record out again, and the
 * mouse functions get the button, position or leave.
 */
#include "tmr_diagram_panel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include "colours.h"
#include "dialogs.h"

namespace lumivex {

namespace {

// Only the colour's red, green and blue parts reach the painter.
QColor plain(TColour c) { return QColor(Red(c), Green(c), Blue(c)); }

}  // namespace

TTrigTimerView::TTrigTimerView(QWidget* parent) : QWidget(parent)
{
    // Hover texts and cursors need moves without a pressed button.
    setMouseTracking(true);
}

void TTrigTimerView::SetCursor(TTrigCursor cursor)
{
    switch (cursor) {
    case TTrigCursor::Default: unsetCursor(); break;
    case TTrigCursor::HSplit: setCursor(Qt::SplitHCursor); break;
    case TTrigCursor::Cross: setCursor(Qt::CrossCursor); break;
    case TTrigCursor::SizeWE: setCursor(Qt::SizeHorCursor); break;
    }
}

TColour TTrigTimerView::SystemColour(uint32_t n) const
{
    // The highlight comes straight from the widget's palette; any other system colour that
    // ToQColor cannot turn into a valid colour draws as black.
    if (clSystemColour + n == clHighlight) return FromQColor(palette().color(QPalette::Highlight));
    const QColor c = ToQColor(clSystemColour + n, palette());
    return c.isValid() ? FromQColor(c) : clBlack;
}

void TTrigTimerView::paintEvent(QPaintEvent*)
{
    Guarded([this] {
        const TTrigPaintPlan plan = PaintTrigTimer(&Record);
        QPainter p(this);
        // Edges land on whole pixels, as the plan's coordinates give them.
        p.setRenderHint(QPainter::Antialiasing, false);
        for (const TTrigPaintOp& op : plan) {
            const std::vector<TTrigPoint>& pts = op.Points;
            switch (op.Op) {
            case TTrigPaintOp::Kind::Fill:
                // The right column and the bottom row are left out.
                p.fillRect(QRect(pts[0].X, pts[0].Y, pts[1].X - pts[0].X, pts[1].Y - pts[0].Y), plain(op.Colour));
                break;
            case TTrigPaintOp::Kind::Line:
                // Width 0 is Qt's cosmetic pen: one pixel wide at any scale.
                p.setPen(QPen(plain(op.Colour), 0));
                p.drawLine(pts[0].X, pts[0].Y, pts[1].X, pts[1].Y);
                break;
            case TTrigPaintOp::Kind::Polygon: {
                QPolygon polygon;
                for (const TTrigPoint& pt : pts) polygon << QPoint(pt.X, pt.Y);
                p.setPen(QPen(plain(op.Outline), 0));
                p.setBrush(plain(op.Colour));
                p.drawPolygon(polygon);
                // Clears the brush so that no fill carries over past the polygon.
                p.setBrush(Qt::NoBrush);
                break;
            }
            }
        }
    });
}

void TTrigTimerView::resizeEvent(QResizeEvent*)
{
    Guarded([this] { LayoutTrigTimer(&Record); });
}

void TTrigTimerView::mousePressEvent(QMouseEvent* event)
{
    const Qt::MouseButton b = event->button();
    // Any button other than left or right, such as a side button, counts as Middle.
    const TTrigMouseButton button = b == Qt::LeftButton    ? TTrigMouseButton::Left
                                    : b == Qt::RightButton ? TTrigMouseButton::Right
                                                           : TTrigMouseButton::Middle;
    // A press passes only x; the record's press handling gets no y.
    const int x = event->position().toPoint().x();
    Guarded([this, button, x] { TrigTimerMouseDown(&Record, button, x); });
}

void TTrigTimerView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    Guarded([this, pos] { TrigTimerMouseMove(&Record, pos.x(), pos.y()); });
}

void TTrigTimerView::mouseReleaseEvent(QMouseEvent*)
{
    Guarded([this] { TrigTimerMouseUp(&Record); });
}

void TTrigTimerView::leaveEvent(QEvent*)
{
    Guarded([this] { TrigTimerMouseLeave(&Record); });
}

}  // namespace lumivex
