// The clippings panel's drag and drop: rows dragged out to other programs
// carry the clippings as a copy would, and rows dropped between the rows of a
// list move there.
#include "TLClippingsViewController.h"

#include <QMimeData>

#include <algorithm>
#include <unordered_set>

#include "kit/Clipping.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/desktop/DragPasteboard.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Context.h"

std::unique_ptr<QMimeData> TLClippingsViewController::writeRowsForDrag(const std::vector<int>& rows) {
    flags_ = 0;
    if (rows.empty()) return nullptr;
    if (rows.size() > size_t(kMostDraggedRows)) {
        beep();
        return nullptr;
    }
    // A drag of rows outside the selection drags those rows alone.
    std::vector<int> selected;
    for (const auto& index : tableView_->selectionModel()->selectedRows()) selected.push_back(index.row());
    const bool holdsSelection = !selected.empty() && std::all_of(selected.begin(), selected.end(), [&](int row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    });
    if (!holdsSelection) selectRows(rows);
    auto drag = std::make_shared<desktop::DragPasteboard>();
    auto pasteboard = std::make_shared<TLMacPasteboard>();
    pasteboard->setPasteboard(drag);
    // Remotely: a drag elsewhere is no copy of the user's, nothing moves.
    if (auto manager = pasteboardManager()) manager->copyClippings(selectedClippings_, std::nullopt, pasteboard, true);
    foundation::NotificationCenter::defaultCenter().post(TLClippingTableViewBeginDraggingNotification);
    return drag->makeMimeData();
}

bool TLClippingsViewController::validateDrop(const QObject* source, int row) const {
    // Only a list has an order of the user's; the matches of a search are not
    // the whole list, so numbering them would scramble it.
    return source == tableView_ && list_ && !isSearching() && !searchString() && row >= 0;
}

bool TLClippingsViewController::acceptDrop(int row) {
    if (!list_ || isSearching() || searchString() || selectedClippings_.empty()) return false;
    manualUpdate_ = true;
    std::vector<std::shared_ptr<Clipping>> order = shownRows();
    std::vector<std::shared_ptr<Clipping>> current = order;
    std::unordered_set<const Clipping*> moving;
    for (const auto& clipping : selectedClippings_) moving.insert(clipping.get());
    // The selection goes, as one block, before the first row at or after the
    // drop that stays; with none, to the end.
    std::shared_ptr<Clipping> anchor;
    for (size_t i = size_t(std::max(row, 0)); i < order.size() && !anchor; ++i)
        if (!moving.count(order[i].get())) anchor = order[i];
    std::erase_if(order, [&](const std::shared_ptr<Clipping>& c) { return moving.count(c.get()) > 0; });
    auto at = anchor ? std::find(order.begin(), order.end(), anchor) : order.end();
    std::vector<std::shared_ptr<Clipping>> block;
    for (const auto& clipping : selectedClippings_)
        if (std::find(current.begin(), current.end(), clipping) != current.end()) block.push_back(clipping);
    order.insert(at, block.begin(), block.end());

    const foundation::Date now = NSDateCloudKit::currentServerDate();
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& clipping = order[i];
        auto from = std::find(current.begin(), current.end(), clipping);
        if (from != current.end() && size_t(from - current.begin()) != i) {
            const int fromRow = int(from - current.begin());
            moveRow(fromRow, int(i));
            auto moved = *from;
            current.erase(from);
            current.insert(current.begin() + int(i), moved);
        }
        if (clipping->index() != int64_t(i)) {
            clipping->setIndex(int64_t(i));
            clipping->setSync(true);
            clipping->setModifiedDate(now);
        }
    }
    if (auto main = context()) {
        main->performBlockAndWait([&] {
            if (!main->hasChanges()) return;
            auto saved = configuration_.saveContext ? configuration_.saveContext(*main) : main->save();
            if (saved) return;
            beep();
            TLLogError(TLLogContextGeneral, "%@", saved.error().description());
        });
    }
    manualUpdate_ = false;
    return true;
}
