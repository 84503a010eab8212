/*
 * Keeps the table's rows as a vector of clippings and turns every change to it into Qt's begin/end
 * notices, so views keep the rows that stay. Batch::record folds one change batch into removals,
 * an insert flag, a move count and the updated clippings whose shown keys changed. reconcile
 * applies such a batch in order: removals by their old places, a fallback when those places
 * disagree with the rows, a merge walk that inserts what is missing, and a final trim to the rows
 * shown.
 */
#include "TLClippingsTableModel.h"

#include <QMimeData>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "kit/Clipping.h"
#include "platform/store/ManagedObject.h"
#include "views/TLClippingCellView.h"

void TLClippingsTableModel::Batch::record(const std::shared_ptr<store::ManagedObject>& object, uint64_t atIndex,
                                          FRFetchedResultsChangeType type, uint64_t newIndex) {
    // A move to its own place becomes an update, so it adds no removal and its row is never taken
    // out and put back.
    if (type == FRFetchedResultsChangeType::Move && atIndex == newIndex) type = FRFetchedResultsChangeType::Update;
    switch (type) {
    case FRFetchedResultsChangeType::Insert: inserted = true; break;
    // The raw pointer is only compared in reconcile, to check that the row at the old index still
    // holds this object.
    case FRFetchedResultsChangeType::Delete: removals.push_back({atIndex, object.get()}); break;
    // A move is recorded only by its old place; reconcile's merge walk finds the new one, as it
    // does for inserts.
    case FRFetchedResultsChangeType::Move:
        ++moves;
        removals.push_back({atIndex, object.get()});
        break;
    case FRFetchedResultsChangeType::Update: {
        static const char* const kShownKeys[] = {"text",  "url",  "urlName",   "urlSource",
                                                 "image", "list", "tavloDate", "assets"};
        auto keys = object->changedKeysForCurrentEvent();
        bool shown = std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
            return std::any_of(std::begin(kShownKeys), std::end(kShownKeys), [&](const char* k) { return key == k; });
        });
        // Only objects that cast to Clipping are kept, and only when a changed key is one of the
        // shown keys.
        if (shown)
            if (auto clipping = std::dynamic_pointer_cast<Clipping>(object)) updated.push_back(clipping);
        break;
    }
    }
}

TLClippingsTableModel::TLClippingsTableModel(DragWriter dragWriter, QObject* parent)
    : QAbstractTableModel(parent), dragWriter_(std::move(dragWriter)) {}

int TLClippingsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int TLClippingsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant TLClippingsTableModel::data(const QModelIndex& index, int role) const {
    // Rows past the end yield an empty variant, and a clipping without text reads as an empty
    // body.
    if (role != Qt::AccessibleTextRole || !index.isValid() || index.row() >= int(rows_.size())) return {};
    return TLClippingCellView::normalizedBody(std::string_view(rows_[size_t(index.row())]->text().value_or("")));
}

Qt::ItemFlags TLClippingsTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList TLClippingsTableModel::mimeTypes() const { return {QStringLiteral("text/plain")}; }

QMimeData* TLClippingsTableModel::mimeData(const QModelIndexList& indexes) const {
    std::vector<int> rowsDragged;
    for (const auto& index : indexes)
        if (index.row() >= 0 && index.row() < int(rows_.size())) rowsDragged.push_back(index.row());
    std::sort(rowsDragged.begin(), rowsDragged.end());
    // A selection may name a row more than once, so the rows are sorted and made unique before
    // they reach the writer.
    rowsDragged.erase(std::unique(rowsDragged.begin(), rowsDragged.end()), rowsDragged.end());
    // Qt takes ownership of the released data; a null result refuses the drag.
    return dragWriter_ ? dragWriter_(rowsDragged).release() : nullptr;
}

void TLClippingsTableModel::insert(int at, std::vector<std::shared_ptr<Clipping>> added) {
    if (added.empty()) return;
    // An empty run is skipped because Qt needs last >= first. For example, 3 clippings added at 2
    // are announced as rows 2 to 4.
    beginInsertRows({}, at, at + int(added.size()) - 1);
    rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    endInsertRows();
}

void TLClippingsTableModel::remove(int at, int count) {
    if (count <= 0) return;
    beginRemoveRows({}, at, at + count - 1);
    rows_.erase(rows_.begin() + at, rows_.begin() + at + count);
    endRemoveRows();
}

void TLClippingsTableModel::move(int from, int to) {
    if (from == to) return;
    // Qt's destination counts in the old numbering, so a move down passes to + 1: moving row 1 to
    // row 3 gives 4.
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    auto clipping = std::move(rows_[size_t(from)]);
    rows_.erase(rows_.begin() + from);
    rows_.insert(rows_.begin() + to, std::move(clipping));
    endMoveRows();
}

void TLClippingsTableModel::reset(std::vector<std::shared_ptr<Clipping>> fresh) {
    beginResetModel();
    rows_ = std::move(fresh);
    endResetModel();
}

void TLClippingsTableModel::reconcile(const FRFetchedResultsController::Objects& objects, size_t shown,
                                      const Batch* batch) {
    auto& rows = rows_;
    if (!batch) {
        // A new fetch: the rows are the fetch's.
        std::vector<std::shared_ptr<Clipping>> fresh;
        fresh.reserve(shown);
        for (size_t i = 0; i < shown; ++i) fresh.push_back(std::static_pointer_cast<Clipping>(objects[i]));
        reset(std::move(fresh));
        return;
    }
    // 1. The rows of deleted and moved clippings go, by their old places.
    std::vector<Batch::Removal> removals = batch->removals;
    // Removing from the highest index down leaves the lower indexes unshifted. With removals at 2
    // and 5, row 5 goes first, and 2 still names its row.
    std::sort(removals.begin(), removals.end(),
              [](const Batch::Removal& a, const Batch::Removal& b) { return a.index > b.index; });
    bool consistent = true;
    for (const auto& removal : removals) {
        if (removal.index >= rows.size()) continue;  // beyond the rows shown
        // If the row holds a different object, the reports are out of step with the rows. The
        // remaining removals are dropped, while those already done stand.
        if (rows[removal.index].get() != removal.object) {
            consistent = false;
            break;
        }
        remove(int(removal.index), 1);
    }
    if (!consistent) {
        // Rows out of step with the reports: every row whose clipping left goes.
        std::unordered_set<const store::ManagedObject*> kept;
        for (size_t i = 0; i < shown; ++i) kept.insert(objects[i].get());
        // Walking backwards keeps each removal from shifting the rows not yet visited.
        for (int row = int(rows.size()) - 1; row >= 0; --row)
            if (!kept.count(rows[size_t(row)].get())) remove(row, 1);
    }
    // 2. What stays keeps its order: walk the fetch's first rows, inserting
    // the new, moved and refilled ones where they stand.
    size_t i = 0, k = 0;
    while (i < shown) {
        if (k < rows.size() && rows[k].get() == objects[i].get()) {
            ++i, ++k;
            continue;
        }
        size_t j = i;
        std::vector<std::shared_ptr<Clipping>> run;
        // Collects the run of objects up to the first one that matches row k.
        while (j < shown && !(k < rows.size() && rows[k].get() == objects[j].get())) {
            run.push_back(std::static_pointer_cast<Clipping>(objects[j]));
            ++j;
        }
        // Example: rows [B] against objects [C, D] with shown = 2. The run C, D reaches the end
        // without meeting B, so B is removed and C, D go in at 0.
        if (k < rows.size() && j == shown) {
            // The row at k is no longer among the first rows: it and those
            // after it are pushed beyond the limit.
            remove(int(k), int(rows.size() - k));
        }
        insert(int(k), std::move(run));
        // Skips k past the rows just inserted.
        k += j - i;
        i = j;
    }
    // 3. Rows pushed beyond the limit go.
    if (rows.size() > shown) remove(int(shown), int(rows.size() - shown));
}
