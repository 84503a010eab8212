/*
 * Paints the background of one clippings-table row behind its cell. It fills the dirty area in a
 * light or dark colour by darkMode_, a different grey when the row is selected, and draws a
 * one-pixel separator along the bottom. The row's selection is passed to its cell, which draws no
 * selection of its own.
 */
#include "TLClippingRowView.h"

#include <QPainter>

#include "TLClippingCellView.h"
#include "kit/NSColorTavloColors.h"

namespace {
QColor grey(double level) { return QColor::fromRgbF(level, level, level, 1.0); }
}

// The cell may not be attached yet; the next paint attaches one and sets its selection again.
void TLClippingRowView::setSelected(bool selected) {
    selected_ = selected;
    if (cellView_) cellView_->setSelected(selected);
}

void TLClippingRowView::draw(QPainter& painter, const QRectF& dirtyRect) {
    if (selected_) drawSelectionInRect(painter, dirtyRect);
    else drawBackgroundInRect(painter, dirtyRect);
}

void TLClippingRowView::drawBackgroundInRect(QPainter& painter, const QRectF& dirtyRect) {
    painter.fillRect(dirtyRect, darkMode_ ? NSColorTavloColors::darkClippingsViewBackgroundColor()
                                          : NSColorTavloColors::lightClippingsViewBackgroundColor());
    drawSeparator(painter, darkMode_ ? grey(0.25) : grey(0.85));
}

void TLClippingRowView::drawSelectionInRect(QPainter& painter, const QRectF& dirtyRect) {
    painter.fillRect(dirtyRect, darkMode_ ? QColor::fromRgbF(0.3, 0.3, 0.3, 1.0) : grey(0.925));
    drawSeparator(painter, darkMode_ ? grey(0.2) : grey(0.85));
}

void TLClippingRowView::drawSeparator(QPainter& painter, const QColor& color) {
    // A one-pixel line along the row's last pixel row (its centre half a pixel
    // above the bottom edge).
    QRectF b = bounds();
    painter.save();
    // With antialiasing off, the fill lands on whole pixels, so it stays a single sharp pixel row
    // even at a fractional row height.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRectF(0, b.height() - 1, b.width(), 1), color);
    painter.restore();
}
