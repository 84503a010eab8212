/*
 * Paints a flat push button by hand as a header chooser: a small triangle near the right edge and
 * a 1 px separator on the right border, then the icon at the left, then the elided title after it.
 * The two fixed styles differ in the title's top offset, the triangle's direction and their
 * colours. The plain constructor takes the first style and TLAltTitleBarButtonCell the second.
 * paintEvent paints the bezel first, so the icon and title draw over it.
 */
#include "TLTitleBarButtonCell.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr double kImageOffsetX = 8;
constexpr double kImageOffsetY = 1;
constexpr double kButtonTitleX = 15;
// The title box is the frame's width less this. For example, a 200 px button with a 16 px icon
// gets a box at x 31 that is 144 px wide.
constexpr double kButtonTitleInset = 40;
constexpr double kTitleHeight = 23;
constexpr double kTriangleFromRight = 20;
constexpr double kTriangleWidth = 10;
constexpr double kTriangleHeight = 6;

const TLTitleBarButtonCell::Style kStyle{9, QColor::fromRgbF(0.75f, 0.75f, 0.75f, 1), false,
                                         QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1)};
const TLTitleBarButtonCell::Style kAltStyle{10, QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1), true,
                                            QColor::fromRgbF(0.85f, 0.85f, 0.85f, 1)};

}  // namespace

TLTitleBarButtonCell::TLTitleBarButtonCell(QWidget* parent) : TLTitleBarButtonCell(kStyle, parent) {}

TLTitleBarButtonCell::TLTitleBarButtonCell(const Style& style, QWidget* parent) : QPushButton(parent), style_(style) {
    setFlat(true);
}

TLAltTitleBarButtonCell::TLAltTitleBarButtonCell(QWidget* parent) : TLTitleBarButtonCell(kAltStyle, parent) {}

void TLTitleBarButtonCell::drawImage(QPainter& painter, const QRectF& frame) const {
    if (icon().isNull()) return;
    QRectF target = frame.translated(kImageOffsetX, kImageOffsetY);
    icon().paint(&painter, target.toRect());
}

QRectF TLTitleBarButtonCell::drawTitle(QPainter& painter, const QRectF& frame) const {
    // The width is clamped at zero, so a frame narrower than 40 px gives an empty box instead of a
    // negative one. The top is the style's fixed y rather than centred.
    QRectF box(frame.x() + kButtonTitleX, style_.titleY, std::max(0.0, frame.width() - kButtonTitleInset),
               kTitleHeight);
    QFontMetricsF metrics(font());
    painter.setFont(font());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     metrics.elidedText(text(), Qt::ElideRight, box.width()));
    return box;
}

void TLTitleBarButtonCell::drawBezel(QPainter& painter, const QRectF& frame) const {
    // The triangle's left corner sits 20 px from the right edge, and the triangle is 10 wide and 6
    // tall, starting 2 px above the middle. In a 30 px tall button it spans y 13 to 19, with its
    // base on top when it points down.
    const double x0 = frame.x() + frame.width() - kTriangleFromRight;
    const double ym = frame.y() + frame.height() / 2 - 2;
    QPainterPath triangle;
    if (style_.triangleUp) {
        triangle.moveTo(x0, ym + kTriangleHeight);
        triangle.lineTo(x0 + kTriangleWidth, ym + kTriangleHeight);
        triangle.lineTo(x0 + kTriangleWidth / 2, ym);
    } else {
        triangle.moveTo(x0, ym);
        triangle.lineTo(x0 + kTriangleWidth, ym);
        triangle.lineTo(x0 + kTriangleWidth / 2, ym + kTriangleHeight);
    }
    triangle.closeSubpath();
    // Saving and restoring keeps antialiasing to the triangle, so the 1 px separator is filled
    // without it.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(triangle, style_.triangleColor);
    painter.restore();
    const double right = frame.x() + frame.width();
    painter.fillRect(QRectF(right - 1, frame.y(), 1, frame.height()), style_.separatorColor);
}

void TLTitleBarButtonCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRectF frame = rect();
    drawBezel(painter, frame);
    // The image sits at the left, centred in height; the title starts after it.
    QSizeF imageSize = icon().isNull() ? QSizeF() : QSizeF(iconSize());
    drawImage(painter, QRectF(frame.x(), frame.y() + (frame.height() - imageSize.height()) / 2, imageSize.width(),
                              imageSize.height()));
    drawTitle(painter, frame.adjusted(imageSize.width(), 0, 0, 0));
}
