/*
 * Keeps a pasteboard's items, change count and a separate primary selection under one mutex, so
 * every method may run from any thread. ownsContent_ decides whether writeItems appends to this
 * process's own write or starts a new change over another program's content. lentOver_ remembers
 * what PRIMARY held while a loan is active.
 */
#include "platform/desktop/MemoryPasteboard.h"

namespace desktop {

MemoryPasteboard::MemoryPasteboard() : changeCount_(seedChangeCount()) {}

MemoryPasteboard::MemoryPasteboard(int64_t changeCount, std::vector<PasteboardItem> items)
    : changeCount_(changeCount), items_(std::move(items)) {}

std::shared_ptr<MemoryPasteboard> MemoryPasteboard::snapshotOf(Pasteboard& source) {
    // The count before the items: should the content change between the two
    // reads, the snapshot carries the older count, and the next look at the
    // source takes the change as new instead of as already seen.
    int64_t before = source.changeCount();
    std::vector<PasteboardItem> items = source.items();
    return std::make_shared<MemoryPasteboard>(before, std::move(items));
}

void MemoryPasteboard::externalWrite(std::vector<PasteboardItem> items) {
    std::lock_guard lock(mutex_);
    // Another program's write is one change and ends this process's ownership, so the next
    // writeItems clears the content first.
    ++changeCount_;
    items_ = std::move(items);
    ownsContent_ = false;
}

int64_t MemoryPasteboard::changeCount() {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

std::vector<PasteboardItem> MemoryPasteboard::items() {
    std::lock_guard lock(mutex_);
    return items_;
}

int64_t MemoryPasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    items_.clear();
    ownsContent_ = true;
    return ++changeCount_;
}

foundation::Result<void> MemoryPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    std::lock_guard lock(mutex_);
    // Content written by another program is replaced: it is cleared and counted as one new change,
    // as clearContents would do.
    if (!ownsContent_) {
        items_.clear();
        ownsContent_ = true;
        ++changeCount_;
    }
    items_.insert(items_.end(), items.begin(), items.end());
    return {};
}

bool MemoryPasteboard::lendToPrimarySelection(uint32_t) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    // Only the first of overlapping loans saves the old PRIMARY, so a second loan still restores
    // what came before the first. Private content is saved as empty, so it never comes back.
    if (!lentOver_) lentOver_ = isMarkedPrivate(primary_) ? std::vector<PasteboardItem>{} : primary_;
    primary_ = items_;
    return true;
}

void MemoryPasteboard::endPrimaryLoanAfter(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    if (!lentOver_) return;
    primary_ = std::move(*lentOver_);
    lentOver_.reset();
}

void MemoryPasteboard::setPrimarySelection(std::vector<PasteboardItem> items) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(items);
    lentOver_.reset();
}

bool MemoryPasteboard::primaryLoanActive() {
    std::lock_guard lock(mutex_);
    return lentOver_.has_value();
}

std::vector<PasteboardItem> MemoryPasteboard::primarySelection() {
    std::lock_guard lock(mutex_);
    return primary_;
}

}  // namespace desktop
