/*
 * Paints a lit LED into a square, transparent image of the given size: a soft glow, two legs, a
 * rim and a gradient-lit dome. Everything is laid out on a 32-unit grid that is scaled to the
 * size.
 */
#include "led_picture.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace lumivex {

QImage LedPicture(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // Transparent so the glow and the antialiased edges blend over whatever the picture is drawn
    // on.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 32 x 32 grid.
    p.scale(size / 32.0, size / 32.0);

    // Glow behind the lens.
    QRadialGradient glow(QPointF(16, 13), 16);
    glow.setColorAt(0.0, QColor(120, 220, 255, 150));
    glow.setColorAt(1.0, QColor(120, 220, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(16, 13), 16, 16);

    // Legs.
    p.setPen(QPen(QColor(110, 110, 120), 2));
    // The legs differ in length: 6 units and 5 units.
    p.drawLine(QPointF(12, 25), QPointF(12, 31));
    p.drawLine(QPointF(20, 25), QPointF(20, 30));

    // Rim and dome.
    p.setPen(QPen(QColor(20, 70, 120), 1));
    p.setBrush(QColor(40, 120, 190));
    p.drawRoundedRect(QRectF(7.5, 21.5, 17, 4), 1.5, 1.5);
    QPainterPath dome;
    dome.moveTo(9, 22);
    dome.lineTo(9, 12);
    // From 180 degrees sweeping -180 around centre (16,12) with radius 7, this draws the upper
    // half circle from (9,12) to (23,12).
    dome.arcTo(QRectF(9, 5, 14, 14), 180, -180);
    dome.lineTo(23, 22);
    dome.closeSubpath();
    // The white spot sits up and to the left of the dome's centre (16,12), fading to deep blue at
    // 12 units.
    QRadialGradient lens(QPointF(13.5, 10), 12);
    lens.setColorAt(0.0, QColor(255, 255, 255));
    lens.setColorAt(0.25, QColor(150, 230, 255));
    lens.setColorAt(1.0, QColor(20, 110, 200));
    p.setBrush(lens);
    p.drawPath(dome);
    return image;
}

}  // namespace lumivex
