/*
 * Loads image thumbnails for the clippings panel. loadThumbnailForClipping finds a clipping's
 * asset file, marks the clipping as pending and decodes the file on a serial queue through
 * thumbnailForFile. It then hands the image to the main queue, which clears the pending mark,
 * caches the image by clipping identifier and gives it to the row's cell when that row is near the
 * viewport. A PDF also has its cached height dropped and its row measured anew. Queued work holds
 * self_ only weakly, so work that lands after destruction does nothing.
 */
#include "TLClippingThumbnails.h"

#include <QFile>
#include <QImageReader>
#include <QPdfDocument>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "TLClippingRowHeights.h"
#include "kit/Clipping.h"
#include "kit/NSFileManagerExtras.h"
#include "platform/dispatch/Queue.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingCellView.h"
#include "views/TLClippingsTableView.h"

TLClippingThumbnails::TLClippingThumbnails(TLClippingsTableView& table, TLClippingRowHeights& heights,
                                           std::function<double()> width)
    : table_(table), heights_(heights), width_(std::move(width)), self_(std::make_shared<TLClippingThumbnails*>(this)) {
    // Each cache entry is charged its byte size when inserted, so the limit is a byte count.
    imageCache_.setMaxCost(kImageCacheBytes);
    // The allocation limit is a static QImageReader setting, so it governs every reader in the
    // process.
    QImageReader::setAllocationLimit(kDecodeLimitMiB);
    queue_ = dispatch::Queue::createSerial("com.tavlo.panel.thumbnails");
}

// Resetting first expires the weak pointers held by queued work, so a later landing returns at
// once.
TLClippingThumbnails::~TLClippingThumbnails() { self_.reset(); }

QString TLClippingThumbnails::assetPath(const std::optional<std::string>& clippingID,
                                        const std::optional<std::string>& type) {
    auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(clippingID);
    // The picture is the file "0.<type>" in the clipping's assets folder, for example "0.png".
    if (!folder || !type) return {};
    return QString::fromStdString((folder->filePath() / ("0." + *type)).string());
}

bool TLClippingThumbnails::isPDF(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // A file shorter than five bytes, or one that cannot be opened, is not a PDF.
    return file.read(5) == "%PDF-";
}

QImage TLClippingThumbnails::cachedThumbnail(const std::string& clippingID) const {
    const QImage* image = imageCache_.object(QString::fromStdString(clippingID));
    return image ? *image : QImage();
}

QSizeF TLClippingThumbnails::imageSizeOfFile(const QString& path) {
    if (isPDF(path)) {
        QPdfDocument document;
        if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1) return {};
        return document.pagePointSize(0);
    }
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    QSize size = reader.size();
    if (!size.isValid()) return {};
    return QSizeF(size);
}

QImage TLClippingThumbnails::thumbnailForFile(const QString& path, double panelWidth) {
    const double width = panelWidth - 4.0;
    // Example: a panel 304 wide gives width 300, third 100 and target max(450, 150) = 450; a panel
    // 4 or less wide gives a target under 1 and a null image.
    const double third = std::round(float(width / 3));
    const double target = std::max(width * 1.5, third * 1.5);
    if (target < 1) return {};
    if (isPDF(path)) {
        QPdfDocument document;
        if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1) return {};
        QSizeF page = document.pagePointSize(0);
        if (page.width() <= 0 || page.height() <= 0) return {};
        // The page fits a target by 4·target box, keeping its aspect: with target 450, a 612×792
        // page renders at 450×582.
        QSize size = page.scaled(QSizeF(target, target * 4), Qt::KeepAspectRatio).toSize().expandedTo(QSize(1, 1));
        QImage image = document.render(0, size);
        return image;
    }
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return {};
    // Orientation turns the picture: the limits apply to what is shown.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    int32_t w = size.width(), h = size.height();
    // 64-bit products keep h·t from overflowing: a 4000×3000 photo with target 450 becomes
    // 450×337.
    if (w > target) {
        int32_t t = int32_t(target);
        h = int32_t(int64_t(h) * t / w);
        w = t;
    }
    // A tall picture is bounded too: its height never decodes beyond four widths.
    int32_t tallest = int32_t(target * 4);
    // Example: 1000×10000 with target 450 is 450×4500 after the width step, then 180×1800.
    if (h > tallest) {
        w = std::max<int32_t>(1, int32_t(int64_t(w) * tallest / h));
        h = tallest;
    }
    QSize scaled(std::max(1, w), std::max(1, h));
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) scaled.transpose();
    // When the limits leave the size unchanged, the reader decodes at full size.
    if (scaled != reader.size()) reader.setScaledSize(scaled);
    QImage image = reader.read();
    return image;
}

void TLClippingThumbnails::loadThumbnailForClipping(const std::shared_ptr<Clipping>& clipping) {
    auto id = clipping ? clipping->clippingID() : std::nullopt;
    // A clipping with no identifier is skipped, and so is one already queued.
    if (!id || pendingThumbnails_.count(*id)) return;
    QString path = assetPath(id, clipping->image());
    if (path.isEmpty()) return;
    pendingThumbnails_.insert(*id);
    // The width is read here on the main queue and captured for the worker.
    const double panelWidth = width_();
    std::weak_ptr<TLClippingThumbnails*> alive = self_;
    queue_->async([alive, id = *id, path, panelWidth] {
        QImage image = std::filesystem::exists(path.toStdString()) ? thumbnailForFile(path, panelWidth) : QImage();
        // The PDF check runs on the worker, in this capture's initializer, not on the main queue.
        dispatch::Queue::main()->async([alive, id, image, pdf = !image.isNull() && isPDF(path)] {
            auto self = alive.lock();
            if (!self) return;
            TLClippingThumbnails& thumbnails = **self;
            thumbnails.pendingThumbnails_.erase(id);
            if (image.isNull()) return;  // the row keeps its plate
            QString key = QString::fromStdString(id);
            thumbnails.imageCache_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes()));
            // The cached height is dropped before setRowHeight below, so the row is measured again
            // with the page.
            if (pdf) TLCellHeightCache::deleteCellHeightForClipping(id);  // a page's height is its own
            // Rows far from the viewport answer -1 and get the image from the cache later.
            int row = thumbnails.heights_.rowOfClippingNearViewport(id);
            if (row < 0) return;
            if (TLClippingCellView* cell = thumbnails.table_.viewAtRow(row, false)) cell->setClippingImage(image);
            if (pdf) thumbnails.heights_.setRowHeight(row);
        });
    });
}
