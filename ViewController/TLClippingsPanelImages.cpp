/*
 * Draws the panel's small line icons at run time into square, transparent images. image picks a
 * figure by name and strokes it in white, every coordinate a fraction of the side, so one drawing
 * serves any size. tintColor gives the color for a dark or light appearance.
 */
#include "TLClippingsPanelImages.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

QImage TLClippingsPanelImages::image(const QString& name, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // Stroke width grows with the size but never goes under 1.5: size 24 gives 2, size 12 gives
    // 1.5.
    QPen pen(Qt::white, std::max(1.5, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // Names starting with icon-search or icon-list match by prefix, the others exactly; any name
    // matched by no branch gets the clipboard drawn in the last branch.
    if (name.startsWith(QLatin1String("icon-search"))) {
        painter.drawEllipse(QRectF(s * 0.15, s * 0.15, s * 0.5, s * 0.5));
        painter.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s * 0.85, s * 0.85));
    } else if (name == QLatin1String("icon-settings")) {
        QPointF c(s / 2, s / 2);
        // Eight spokes, 45 degrees apart, run from 0.28 to 0.42 of the side out from the center,
        // around the ring and hub drawn next.
        for (int i = 0; i < 8; ++i) {
            double a = i * M_PI / 4;
            painter.drawLine(c + QPointF(std::cos(a), std::sin(a)) * s * 0.28,
                             c + QPointF(std::cos(a), std::sin(a)) * s * 0.42);
        }
        painter.drawEllipse(c, s * 0.25, s * 0.25);
        painter.drawEllipse(c, s * 0.09, s * 0.09);
    } else if (name == QLatin1String("icon-sync") || name == QLatin1String("icon-nosync")) {
        QRectF r(s * 0.18, s * 0.18, s * 0.64, s * 0.64);
        // Qt arc angles are in sixteenths of a degree: two 150-degree arcs starting at 30 and 210
        // degrees leave gaps at 0 to 30 and 180 to 210 degrees, and the next four lines draw two
        // hooks.
        painter.drawArc(r, 30 * 16, 150 * 16);
        painter.drawArc(r, 210 * 16, 150 * 16);
        painter.drawLine(QPointF(s * 0.78, s * 0.22), QPointF(s * 0.80, s * 0.36));
        painter.drawLine(QPointF(s * 0.80, s * 0.36), QPointF(s * 0.66, s * 0.36));
        painter.drawLine(QPointF(s * 0.22, s * 0.78), QPointF(s * 0.20, s * 0.64));
        painter.drawLine(QPointF(s * 0.20, s * 0.64), QPointF(s * 0.34, s * 0.64));
        // The no-sync figure is the same drawing with a slash from lower left to upper right.
        if (name == QLatin1String("icon-nosync"))
            painter.drawLine(QPointF(s * 0.15, s * 0.85), QPointF(s * 0.85, s * 0.15));
    } else if (name == QLatin1String("icon-cancel")) {  // a ring with a cross
        painter.drawEllipse(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64));
        painter.drawLine(QPointF(s * 0.38, s * 0.38), QPointF(s * 0.62, s * 0.62));
        painter.drawLine(QPointF(s * 0.62, s * 0.38), QPointF(s * 0.38, s * 0.62));
    } else if (name.startsWith(QLatin1String("icon-list"))) {
        for (int i = 0; i < 3; ++i) {
            // Three rows at 0.3, 0.5 and 0.7 of the side, each a small dot followed by a line.
            double y = s * (0.3 + 0.2 * i);
            painter.drawEllipse(QPointF(s * 0.22, y), s * 0.03, s * 0.03);
            painter.drawLine(QPointF(s * 0.34, y), QPointF(s * 0.8, y));
        }
    } else {  // icon-tavlo-large: a clipboard
        painter.drawRoundedRect(QRectF(s * 0.2, s * 0.16, s * 0.6, s * 0.72), s * 0.06, s * 0.06);
        painter.drawRoundedRect(QRectF(s * 0.36, s * 0.1, s * 0.28, s * 0.12), s * 0.03, s * 0.03);
        for (int i = 0; i < 3; ++i)
            painter.drawLine(QPointF(s * 0.32, s * (0.42 + 0.14 * i)), QPointF(s * 0.68, s * (0.42 + 0.14 * i)));
    }
    return image;
}

QColor TLClippingsPanelImages::tintColor(bool dark) {
    // White on dark, and on light a dark gray with each channel at 0.25.
    return dark ? QColor(Qt::white) : QColor::fromRgbF(0.25, 0.25, 0.25, 1);
}
