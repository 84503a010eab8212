/*
 * Draws one round title-bar button of a given kind, placed by frameForKind inside its parent.
 * Hovering any button makes every button that is a direct child of the same parent draw its sign,
 * and leaving clears them all. Pressing darkens the disc.
 */
#include "TLWindowButton.h"

#include <QPainter>
#include <QPainterPath>

namespace {

QColor discColor(TLWindowButton::Kind kind) {
    switch (kind) {
    case TLWindowButton::Kind::Close: return QColor(0xEE, 0x5A, 0x52);
    case TLWindowButton::Kind::Miniaturize: return QColor(0xF3, 0xB5, 0x3F);
    case TLWindowButton::Kind::Zoom: return QColor(0x5E, 0xBF, 0x4A);
    }
    // Reached only for a value outside the three cases; the disc then paints with an invalid
    // colour.
    return {};
}

// The three buttons show their signs together, as one group under the pointer.
void setGroupShowsSign(QWidget* parent, bool shows) {
    if (!parent) return;
    // Only direct children are searched, so buttons of the same kind nested deeper are not part of
    // the group.
    for (auto* button : parent->findChildren<TLWindowButton*>(QString(), Qt::FindDirectChildrenOnly))
        button->setShowsSign(shows);
}

}  // namespace

// The buttons sit 20 pixels apart from x = 7: a kind whose value is 2 gets x = 7 + 40 = 47, at y =
// 3.
QRect TLWindowButton::frameForKind(Kind kind) { return QRect(QPoint(7 + 20 * static_cast<int>(kind), 3), kSize); }

TLWindowButton::TLWindowButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    static const char* const names[] = {"closeButton", "miniaturizeButton", "zoomButton"};
    static const char* const tips[] = {"Close", "Minimize", "Zoom"};
    // Both tables are indexed by the kind's value, so their order must follow the enum's.
    setObjectName(QString::fromLatin1(names[static_cast<int>(kind)]));
    setToolTip(QString::fromLatin1(tips[static_cast<int>(kind)]));
    setAccessibleName(toolTip());
    // A click leaves keyboard focus where it was in the window.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setGeometry(frameForKind(kind));
}

void TLWindowButton::setShowsSign(bool shows) {
    // Every button in the group gets this call on each enter and leave, and an unchanged one skips
    // the repaint.
    if (showsSign_ == shows) return;
    showsSign_ = shows;
    update();
}

void TLWindowButton::enterEvent(QEnterEvent* event) {
    setGroupShowsSign(parentWidget(), true);
    QAbstractButton::enterEvent(event);
}

void TLWindowButton::leaveEvent(QEvent* event) {
    setGroupShowsSign(parentWidget(), false);
    QAbstractButton::leaveEvent(event);
}

void TLWindowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF disc = discInFrame(QRectF(rect()));
    QColor fill = discColor(kind_);
    // darker(125) divides the brightness by 1.25, leaving 80% of it.
    if (isDown()) fill = fill.darker(125);
    painter.setPen(QPen(fill.darker(115), 0.5));
    painter.setBrush(fill);
    // The 0.5-wide pen straddles the path by 0.25 on each side, so insetting by 0.25 keeps the
    // outline inside the disc.
    painter.drawEllipse(disc.adjusted(0.25, 0.25, -0.25, -0.25));
    if (!showsSign_) return;
    QPen sign(QColor(0, 0, 0, 150), 1.2, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(sign);
    QPointF c = disc.center();
    // Close draws two diagonals 5.6 wide; minus and plus use a half-length of 3.3, so each stroke
    // is 6.6 long.
    const double r = 2.8;
    switch (kind_) {
    case Kind::Close:
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        break;
    case Kind::Miniaturize: painter.drawLine(c + QPointF(-r - 0.5, 0), c + QPointF(r + 0.5, 0)); break;
    case Kind::Zoom:
        painter.drawLine(c + QPointF(-r - 0.5, 0), c + QPointF(r + 0.5, 0));
        painter.drawLine(c + QPointF(0, -r - 0.5), c + QPointF(0, r + 0.5));
        break;
    }
}
