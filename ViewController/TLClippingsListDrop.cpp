/*
 * Carries out a drop of rows within a list shown whole. validateDrop admits only drops from the
 * panel's own table at a row. acceptDrop rebuilds the row order with the selection moved as one
 * block, replays that order on the shown rows one move at a time, renumbers the clippings whose
 * index changed and saves the main context. Manual update stays on for the whole drop, so the
 * table's rows are moved only by the drop itself.
 */
#include "TLClippingsListDrop.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kit/Clipping.h"
#include "kit/NSDateCloudKit.h"
#include "logging/TLLog.h"
#include "platform/store/Context.h"

TLClippingsListDrop::TLClippingsListDrop(Panel panel) : panel_(std::move(panel)) {}

bool TLClippingsListDrop::validateDrop(const QObject* source, int row) const {
    return source == &panel_.table && panel_.showsWholeList() && row >= 0;
}

bool TLClippingsListDrop::acceptDrop(int row) {
    const auto& selection = panel_.selection();
    if (!panel_.showsWholeList() || selection.empty()) return false;
    panel_.setManualUpdate(true);
    std::vector<std::shared_ptr<Clipping>> order = panel_.shownRows();
    std::vector<std::shared_ptr<Clipping>> current = order;
    std::unordered_set<const Clipping*> moving;
    for (const auto& clipping : selection) moving.insert(clipping.get());
    // The selection goes, as one block, before the first row at or after the
    // drop that stays; with none, to the end.
    std::shared_ptr<Clipping> anchor;
    // Example: rows A B C D, selection [D, B], drop at 1. B is moving, so the anchor is C. With
    // the movers removed the order is A C, and the block goes before C, giving A D B C.
    for (size_t i = size_t(std::max(row, 0)); i < order.size() && !anchor; ++i)
        if (!moving.count(order[i].get())) anchor = order[i];
    std::erase_if(order, [&](const std::shared_ptr<Clipping>& c) { return moving.count(c.get()) > 0; });
    auto at = anchor ? std::find(order.begin(), order.end(), anchor) : order.end();
    std::vector<std::shared_ptr<Clipping>> block;
    for (const auto& clipping : selection)
        if (std::find(current.begin(), current.end(), clipping) != current.end()) block.push_back(clipping);
    order.insert(at, block.begin(), block.end());

    const foundation::Date now = NSDateCloudKit::currentServerDate();
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& clipping = order[i];
        auto from = std::find(current.begin(), current.end(), clipping);
        // Each step moves the clipping wanted at i from where current has it, and current is
        // changed the same way so later positions match the table; in the example D moves from 3
        // to 1.
        if (from != current.end() && size_t(from - current.begin()) != i) {
            const int fromRow = int(from - current.begin());
            panel_.moveRow(fromRow, int(i));
            auto moved = *from;
            current.erase(from);
            current.insert(current.begin() + int(i), moved);
        }
        // Only clippings whose index changed are marked for sync and stamped with the server date.
        if (clipping->index() != int64_t(i)) {
            clipping->setIndex(int64_t(i));
            clipping->setSync(true);
            clipping->setModifiedDate(now);
        }
    }
    if (auto main = panel_.context()) {
        main->performBlockAndWait([&] {
            // Saves only when there are changes; saveContext, when set, is used instead of the
            // context's own save.
            if (!main->hasChanges()) return;
            auto saved = panel_.saveContext ? panel_.saveContext(*main) : main->save();
            if (saved) return;
            panel_.beep();
            TLLogError(TLLogContextGeneral, "%@", saved.error().description());
        });
    }
    panel_.setManualUpdate(false);
    return true;
}
