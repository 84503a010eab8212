/*
 * Computes table row heights for a panel of clippings. heightOfRow adds fixed space for a list
 * name, link name or source to a cached content height. When no height is cached, it queues a
 * measurement and answers with the least height meanwhile. Measurements run one at a time on a
 * dedicated thread, which reads an image file's size or lays out the start of the text, stores the
 * result in TLCellHeightCache and records the clipping in Landings. The main queue is told once
 * per batch and re-sets only landed rows near the viewport. pendingMeasurements_ keeps a clipping
 * from being queued twice, and self_ lets queued blocks see that their owner is gone.
 */
#include "TLClippingRowHeights.h"

#include <QHeaderView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "TLClippingThumbnails.h"
#include "kit/Clipping.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/FetchRequest.h"
#include "views/NSStringGeometrics.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingCellView.h"
#include "views/TLClippingsTableView.h"

// The one-at-a-time queue: a thread of the heights' own, ended and joined
// with them. Qt keeps a font cache per thread, and a pool thread outliving
// the application would leave that cache behind.
class TLClippingRowHeights::MeasuringThread : public QThread {
public:
    // run returns only once the queue is empty, so blocks still queued run before the join
    // completes.
    ~MeasuringThread() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        wait();
    }
    void async(std::function<void()> block) {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        wake_.notify_one();
        // The thread starts lazily with the first block, then waits for more until stopped.
        if (!isRunning()) start();
    }
    void waitUntilIdle() {
        std::unique_lock lock(mutex_);
        // busy_ covers the gap between taking a block and finishing it, so an empty queue alone
        // does not count as idle.
        idle_.wait(lock, [this] { return blocks_.empty() && !busy_; });
    }

protected:
    void run() override {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty()) return;  // stopping
            auto block = std::move(blocks_.front());
            blocks_.pop_front();
            busy_ = true;
            // The lock is released while the block runs, so async can keep adding work.
            lock.unlock();
            block();
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> blocks_;
    bool busy_ = false;
    bool stopping_ = false;
};

// Clippings measured on the measuring thread and not yet seen on the main one.
class TLClippingRowHeights::Landings {
public:
    // True when the main queue has to be told (nothing was waiting).
    bool add(std::string clippingID) {
        std::lock_guard lock(mutex_);
        ids_.push_back(std::move(clippingID));
        // True only when the list goes from empty to one id. The single main-queue call that
        // follows takes every id added before it runs.
        return ids_.size() == 1;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Emptying the list makes the next add report true again.
        return std::exchange(ids_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ids_;
};

// Updates are turned off only if they were on, so a nested QuietHeader leaves the outer one's
// restore in charge.
TLClippingRowHeights::QuietHeader::QuietHeader(QHeaderView& header) : header_(header), was_(header.updatesEnabled()) {
    if (was_) header_.setUpdatesEnabled(false);
}

TLClippingRowHeights::QuietHeader::~QuietHeader() {
    if (was_) header_.setUpdatesEnabled(true);
}

// self_ holds a pointer to this object; queued blocks keep only a weak reference to it.
TLClippingRowHeights::TLClippingRowHeights(Panel panel)
    : panel_(std::move(panel)), landings_(std::make_shared<Landings>()),
      self_(std::make_shared<TLClippingRowHeights*>(this)) {}

TLClippingRowHeights::~TLClippingRowHeights() {
    // Reset before the join, so blocks that finish while the thread drains store their heights but
    // reach no destroyed owner.
    self_.reset();
    queue_.reset();  // joins the measuring thread
}

// With a 13-point content font this gives 32, and the placeholder row ceil(32 + 20) = 52.
double TLClippingRowHeights::minimumContentHeight() { return 2 * (kContentFontSize + 3); }

int TLClippingRowHeights::placeholderRowHeight() { return int(std::ceil(minimumContentHeight() + 10 + 10)); }

QString TLClippingRowHeights::measuredText(const Clipping& clipping) {
    std::shared_ptr<const std::string> text;
    // A non-empty link is measured in place of the text.
    if (auto url = clipping.url(); url && !url->empty()) text = std::make_shared<const std::string>(std::move(*url));
    else text = clipping.sharedText();
    if (!text) return {};
    size_t start = 0;
    while (start < text->size() && std::isspace(static_cast<unsigned char>((*text)[start]))) ++start;
    // At most 4 bytes per UTF-8 character, so this byte window holds kMeasuredCharacters
    // characters after the skipped leading whitespace.
    size_t end = std::min(text->size(), start + 4 * size_t(kMeasuredCharacters) + 64);
    while (end < text->size() && end > start && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
    return QString::fromUtf8(text->data() + start, qsizetype(end - start));
}

QString TLClippingRowHeights::trimmedForMeasuring(QString s) {
    static const QRegularExpression leading(QStringLiteral("^\\s*"));
    static const QRegularExpression trailing(QStringLiteral("\\s*$"));
    s.remove(leading);
    int limit = kMeasuredCharacters;
    // The cut is one unit shorter when it would keep a high surrogate without its pair.
    if (s.size() > limit) s.truncate(s.at(limit - 1).isHighSurrogate() ? limit - 1 : limit);
    s.remove(trailing);
    return s;
}

// Only the identifiers that have heights are looked up, through the
// identifier's index: the store's queue is held for milliseconds, not for as
// long as reading every identifier of a long history would take, which rows
// scrolled into view would wait for.
void TLClippingRowHeights::pruneHeights(store::Context& context) {
    // Identifiers are looked up 500 per IN query.
    constexpr size_t kLookup = 500;
    const std::vector<std::string> cached = TLCellHeightCache::clippingIDs();
    std::vector<std::string> gone;
    for (size_t start = 0; start < cached.size(); start += kLookup) {
        const size_t end = std::min(cached.size(), start + kLookup);
        std::vector<store::Value> some;
        some.reserve(end - start);
        for (size_t i = start; i < end; ++i) some.emplace_back(cached[i]);
        store::FetchRequest held(Clipping::kEntityName);
        held.propertiesToFetch = {"clippingID"};
        held.returnsDistinctResults = true;
        auto predicate = store::Predicate::withFormatArguments("clippingID IN %@", {store::Value(std::move(some))});
        // A failing predicate or fetch returns with nothing deleted, even ids found gone in
        // earlier batches.
        if (!predicate) return;
        held.predicate = predicate.value();
        auto rows = context.fetchDictionaries(held);
        if (!rows) return;
        std::unordered_set<std::string> found;
        for (const auto& row : rows.value())
            if (auto it = row.find("clippingID"); it != row.end() && it->second.kind() == store::Value::Kind::String)
                found.insert(it->second.string());
        // Cached ids the store no longer returns are deleted together after the last batch.
        for (size_t i = start; i < end; ++i)
            if (!found.count(cached[i])) gone.push_back(cached[i]);
    }
    TLCellHeightCache::deleteCellHeightsForClippings(gone);
}

int TLClippingRowHeights::heightOfRow(int row) {
    // An out-of-range row gives 0, which setRowHeight leaves unapplied.
    if (row < 0 || row >= int(panel_.rows.size())) return 0;
    const auto& clipping = panel_.rows[size_t(row)];
    const double panelWidth = panel_.width();
    const double textWidth = panelWidth - kTextInset;
    const double p = kContentFontSize, q = kLineFontSize;
    // Computed on the first call and kept. The line count comes from settings (kDefaultRowLines
    // when unset) and is capped at kMostRowLines. Three lines measure the sample "hg\n1hg\n2hg" at
    // the text width.
    if (maxHeight_ <= 0) {
        int64_t lines = TLSettings()->objectForKey(TLUserDefaultsRowHeightKey).isNull()
                            ? kDefaultRowLines
                            : TLSettings()->integerForKey(TLUserDefaultsRowHeightKey);
        lines = std::min(lines, kMostRowLines);
        QString sample = QStringLiteral("hg");
        for (int64_t i = 1; i < lines; ++i) sample += QStringLiteral("\n%1hg").arg(i);
        QFont font = TLClippingCellView::systemFont(p);
        maxHeight_ =
            std::ceil(NSStringGeometrics::sizeForWidth(sample, float(textWidth), float(kMeasureBox), &font).height());
    }
    const double minimum = minimumContentHeight();
    double h = 0;
    if (auto id = clipping->clippingID()) h = TLCellHeightCache::cellHeightForClipping(*id, panelWidth);
    // Also catches a cached NaN. The row shows the least height until the measurement lands.
    if (!(h > 0)) {
        queueMeasurement(*clipping);
        h = minimum;
    }
    if (h > maxHeight_) h = maxHeight_;
    else if (h < minimum) h = minimum;
    // Padding is added after the clamp, so the cap and floor apply only to content.
    h += 10;
    // When the panel does not show lists, a line is added for the clipping's list name.
    if (!panel_.showsList() && clipping->list()) h += std::ceil(q) + 12;
    double f = 10;
    const bool image = clipping->image().has_value();
    const bool url = TLNonEmpty(clipping->url());
    const auto text = clipping->sharedText();  // no copy of a long text
    const bool hasText = text && !text->empty();
    // The footer is chosen in order: a link's name without an image takes p + 15, then text with a
    // source takes q + 15, then plain text takes 10, then a link with an image takes q + 15.
    if (!image && url && TLNonEmpty(clipping->urlName())) f = p + 15;
    else if (hasText && TLNonEmpty(clipping->urlSource())) f = q + 15;
    else if (hasText) f = 10;
    else if (url && image) f = q + 15;
    return int(std::ceil(h + f));
}

void TLClippingRowHeights::queueMeasurement(const Clipping& clipping) {
    auto id = clipping.clippingID();
    if (!id || pendingMeasurements_.count(*id)) return;
    // What the measurement reads is taken here, on the main thread.
    QString path, text;
    if (clipping.image()) {
        path = TLClippingThumbnails::assetPath(id, clipping.image());
    } else if (TLNonEmpty(clipping.url()) || TLNonEmpty(clipping.text())) {
        text = measuredText(clipping);
    } else {
        // With nothing to measure no height is cached, so each later call comes back here and
        // returns again.
        return;
    }
    if (!queue_) {
        queue_ = std::make_unique<MeasuringThread>();
        queue_->setObjectName(QStringLiteral("com.tavlo.panel.heights"));
    }
    // Marked pending before queueing, so later requests for the row skip it until the landing
    // clears it.
    pendingMeasurements_.insert(*id);
    const double panelWidth = panel_.width();
    const double textWidth = panelWidth - kTextInset;
    const bool image = bool(clipping.image());
    // Only a weak reference goes to the thread, so a destroyed owner is detected when the
    // main-queue call runs.
    std::weak_ptr<TLClippingRowHeights*> alive = self_;
    queue_->async([alive, landings = landings_, id = *id, path, text, image, panelWidth, textWidth,
                   observer = measurementObserver_] {
        if (observer) observer();
        double height = 0;
        if (image) {
            if (!path.isEmpty()) {
                QSizeF size = TLClippingThumbnails::imageSizeOfFile(path);
                if (size.width() > 0 && size.height() > 0) {
                    height = size.height();
                    // An image wider than the text is scaled to it: 800 × 600 at a text width of
                    // 400 gives 300.
                    if (textWidth < size.width()) height = std::floor(textWidth / size.width() * size.height());
                }
            }
        } else {
            QFont font = TLClippingCellView::systemFont(kContentFontSize);
            height =
                NSStringGeometrics::sizeForWidth(trimmedForMeasuring(text), float(textWidth), float(kMeasureBox), &font)
                    .height();
        }
        // A clipping that cannot be measured keeps the least height, and is
        // not measured again at every request.
        TLCellHeightCache::setCellHeight(height > 0 ? height : minimumContentHeight(), id, panelWidth);
        // The main queue is told once for every measurement landed since it
        // last looked, so that a screenful of them is one pass over the rows.
        if (landings->add(id))
            dispatch::Queue::main()->async([alive] {
                if (auto self = alive.lock()) (*self)->measurementsLanded();
            });
    });
}

void TLClippingRowHeights::measurementsLanded() {
    std::vector<std::string> ids = landings_->take();
    // Every landed id stops being pending, even for rows far from the viewport; those rows read
    // the cache when they come near it.
    for (const auto& id : ids) pendingMeasurements_.erase(id);
    std::unordered_set<std::string> landed(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    auto [from, to] = rowsNearViewport();
    QuietHeader quiet(*panel_.table.verticalHeader());
    // The scan stops as soon as every landed id has found its row.
    for (int row = from; row <= to && !landed.empty(); ++row)
        if (auto id = panel_.rows[size_t(row)]->clippingID(); id && landed.erase(*id)) setRowHeight(row);
}

std::pair<int, int> TLClippingRowHeights::rowsNearViewport() const {
    // A measurement lands on the row its clipping is on now, which rows added
    // or removed since it was queued may have moved; rows far from the
    // viewport take their height when they come near it.
    const int count = int(panel_.rows.size());
    if (count == 0) return {0, -1};
    const TLClippingsTableView& table = panel_.table;
    // rowAt gives −1 where no row lies, so the range falls back to the first and last rows.
    int first = table.rowAt(0), last = table.rowAt(table.viewport()->height() - 1);
    if (first < 0) first = 0;
    if (last < 0) last = count - 1;
    int span = last - first + 1;
    // With rows 40 to 59 visible the span is 20, giving rows 0 to 127, clamped to the row count.
    return {std::max(0, first - 3 * span - 8), std::min(count - 1, last + 3 * span + 8)};
}

int TLClippingRowHeights::rowOfClippingNearViewport(const std::string& clippingID) const {
    auto [from, to] = rowsNearViewport();
    for (int row = from; row <= to; ++row)
        if (panel_.rows[size_t(row)]->clippingID() == clippingID) return row;
    return -1;
}

void TLClippingRowHeights::setRowHeight(int row) {
    int height = heightOfRow(row);
    // Set only when it changes, which spares the header a relayout.
    if (height > 0 && panel_.table.rowHeight(row) != height) panel_.table.setRowHeight(row, height);
}

void TLClippingRowHeights::updateVisibleRowHeights() {
    // Guards against a nested call while heights are being set.
    if (updatingHeights_) return;
    const int count = int(panel_.rows.size());
    if (count == 0) return;
    updatingHeights_ = true;
    TLClippingsTableView& table = panel_.table;
    // Rows within two screens of the viewport, above and below.
    const int screen = std::max(1, table.viewport()->height());
    const int offset = table.verticalScrollBar()->value();
    QHeaderView* header = table.verticalHeader();
    // Two screens above the top, converted to viewport coordinates. When no row is found there, 0
    // is used if that point is at or above the content start, otherwise the last row.
    int first = header->logicalIndexAt(std::max(0, offset - 2 * screen) - offset);
    if (first < 0) first = offset - 2 * screen <= 0 ? 0 : count - 1;
    // Positions are added up here: the header would lay out every row after
    // each resized one to answer a position.
    const int bottom = offset + 3 * screen;
    int position = header->sectionPosition(first);
    QuietHeader quiet(*header);
    for (int row = first; row < count && position < bottom; ++row) {
        setRowHeight(row);
        // The position is advanced by the height just set.
        position += header->sectionSize(row);
    }
    updatingHeights_ = false;
}

void TLClippingRowHeights::updateRows(int first, int last) {
    QuietHeader quiet(*panel_.table.verticalHeader());
    // An inclusive range of rows. heightOfRow answers 0 for rows outside the panel, so they are
    // left unchanged.
    for (int row = first; row <= last; ++row) setRowHeight(row);
}

void TLClippingRowHeights::clippingsChanged(const std::vector<std::shared_ptr<Clipping>>& updated) {
    QuietHeader quiet(*panel_.table.verticalHeader());
    for (const auto& clipping : updated) {
        // Dropping the cached height makes the next setRowHeight queue a fresh measurement.
        TLCellHeightCache::deleteCellHeightForClipping(clipping->clippingID());
        // A pending clipping is skipped, since its row is set when its measurement lands.
        if (auto id = clipping->clippingID(); id && !pendingMeasurements_.count(*id))
            if (int row = rowOfClippingNearViewport(*id); row >= 0) setRowHeight(row);
    }
}

void TLClippingRowHeights::waitForMeasurements() {
    // Waits until the thread is drained. Main-queue calls to measurementsLanded may still be
    // waiting when this returns.
    if (queue_) queue_->waitUntilIdle();
}
