/*
 * Image helpers over QImage and QPainter: tinting an image's painted pixels with a colour, fading
 * it by an alpha, drawing it scaled down and centred in a rectangle, and converting it to
 * premultiplied ARGB32. The functions share no state and call none of one another. Each one
 * returns a new image or draws through the painter it is given, and none of them changes its input
 * image.
 */
#include "NSImageExtras.h"

namespace NSImageExtras {

// SourceAtop paints the colour only where the image already has alpha and keeps that alpha, so the
// shape stays and only its colour changes. An invalid colour or a null image gives back an
// untouched copy.
QImage colorizedImage(const QImage& image, const QColor& color) {
    if (!color.isValid() || image.isNull()) return image.copy();
    QImage copy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&copy);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(QRect(QPoint(0, 0), copy.size()), color);
    painter.end();
    return copy;
}

// The image is drawn at the given opacity onto a transparent canvas of the same size and pixel
// ratio, so alpha 0.5 halves every pixel's alpha. A null image gives a null result.
QImage imageByApplyingAlpha(const QImage& image, double alpha) {
    if (image.isNull()) return {};
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(image.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setOpacity(alpha);
    painter.drawImage(QPoint(0, 0), image);
    return result;
}

// The image is only ever scaled down, keeping its aspect ratio, and then centred: a 200 × 100
// image in a 100 × 100 rect becomes 100 × 50 at y offset 25. The fraction multiplies the painter's
// own opacity, and save and restore leave the painter as it was.
void drawCenteredInRect(const QImage& image, QPainter& painter, const QRectF& rect, QPainter::CompositionMode operation,
                        double fraction) {
    if (image.isNull() || rect.isEmpty()) return;
    QSizeF size = image.deviceIndependentSize();
    if (size.width() > rect.width()) size = QSizeF(rect.width(), size.height() * rect.width() / size.width());
    if (size.height() > rect.height()) size = QSizeF(size.width() * rect.height() / size.height(), rect.height());
    QRectF target(rect.x() + (rect.width() - size.width()) / 2, rect.y() + (rect.height() - size.height()) / 2,
                  size.width(), size.height());
    painter.save();
    painter.setCompositionMode(operation);
    painter.setOpacity(painter.opacity() * fraction);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

QImage CGImage(const QImage& image) {
    if (image.isNull()) return {};
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage pixelImageWithColor(const QColor&) { return {}; }

QImage croppedImage(const QImage&, const QRectF&) { return {}; }

}  // namespace NSImageExtras
