#pragma once
// The thumbnails of the clippings panel's image rows. They decode one at a
// time off the main thread, scaled while decoding and within a 64 MiB
// allocation limit, into a cache of at most 64 MiB; a PDF shows its first
// page. A thumbnail that lands goes to its clipping's cell when that row is
// near the viewport; a page's height is its own, so its row is measured anew.
//
// Main queue only, except where an operation says otherwise.
#include <QCache>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

class Clipping;
class TLClippingRowHeights;
class TLClippingsTableView;
namespace dispatch {
class Queue;
}

class TLClippingThumbnails {
public:
    static constexpr qsizetype kImageCacheBytes = qsizetype(64) << 20;
    static constexpr int kDecodeLimitMiB = 64;

    // The table whose cells take the thumbnails, the heights their rows are
    // found and measured by, and the panel's width the thumbnails fit.
    TLClippingThumbnails(TLClippingsTableView& table, TLClippingRowHeights& heights, std::function<double()> width);
    ~TLClippingThumbnails();
    TLClippingThumbnails(const TLClippingThumbnails&) = delete;
    TLClippingThumbnails& operator=(const TLClippingThumbnails&) = delete;

    // Queues the decoding of the clipping's picture, unless it is queued already.
    void loadThumbnailForClipping(const std::shared_ptr<Clipping>& clipping);
    // The cached thumbnail of a clipping; null when none.
    QImage cachedThumbnail(const std::string& clippingID) const;
    // Decodings queued and not yet landed.
    size_t pendingThumbnails() const { return pendingThumbnails_.size(); }
    const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

    // The thumbnail of an image file for a panel of that width: decoded
    // scaled, within the allocation limit; a PDF's first page; null when
    // the file cannot be read. Any thread.
    static QImage thumbnailForFile(const QString& path, double panelWidth);
    // The pixel size of an image file (a PDF's first page in points); empty
    // when it cannot be read. Any thread.
    static QSizeF imageSizeOfFile(const QString& path);
    // Whether the file holds a PDF, by its first bytes. Any thread.
    static bool isPDF(const QString& path);
    // Where a clipping's picture of that type is kept; empty without either.
    static QString assetPath(const std::optional<std::string>& clippingID, const std::optional<std::string>& type);

private:
    TLClippingsTableView& table_;
    TLClippingRowHeights& heights_;
    std::function<double()> width_;
    std::shared_ptr<dispatch::Queue> queue_;
    QCache<QString, QImage> imageCache_;
    std::unordered_set<std::string> pendingThumbnails_;
    // Work queued elsewhere holds this weakly; it ends with the thumbnails.
    std::shared_ptr<TLClippingThumbnails*> self_;
};
