#pragma once
// The rows the clippings panel's table shows, exactly: they change only
// through insert, remove, move and reset, and through reconcile, which makes
// them the first rows of a fetch again after a change batch, with as few
// insertions and removals as the batch allows (rows that stay keep their
// place, their height and their selection).
//
// Main queue only.
#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/FRFetchedResultsController.h"

class Clipping;
class QMimeData;
namespace store {
class ManagedObject;
}

class TLClippingsTableModel : public QAbstractTableModel {
public:
    // What one change batch reported.
    struct Batch {
        struct Removal {
            uint64_t index;
            const store::ManagedObject* object;
        };
        std::vector<Removal> removals;  // deletes and the moves' old places
        std::vector<std::shared_ptr<Clipping>> updated;
        bool inserted = false;
        int moves = 0;

        // Adds one reported change. A clipping that stays in its place (the
        // top one copied again) is an update: its row stays, and with it the
        // selection. An update counts only when a key a row shows changed.
        void record(const std::shared_ptr<store::ManagedObject>& object, uint64_t atIndex,
                    FRFetchedResultsChangeType type, uint64_t newIndex);
    };

    // The data of a drag of rows (sorted, each once); null refuses the drag.
    using DragWriter = std::function<std::unique_ptr<QMimeData>(const std::vector<int>& rows)>;

    explicit TLClippingsTableModel(DragWriter dragWriter, QObject* parent = nullptr);

    // The clippings shown, in row order (the same vector for the model's life).
    const std::vector<std::shared_ptr<Clipping>>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    // The row's text, for accessibility.
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;

    void insert(int at, std::vector<std::shared_ptr<Clipping>> added);
    void remove(int at, int count);
    void move(int from, int to);
    void reset(std::vector<std::shared_ptr<Clipping>> fresh);

    // Makes the rows the first `shown` of the fetched objects: all anew
    // without a batch (a new fetch), else by the batch's removals and then
    // the insertions the fetch's order asks for.
    void reconcile(const FRFetchedResultsController::Objects& objects, size_t shown, const Batch* batch);

private:
    DragWriter dragWriter_;
    std::vector<std::shared_ptr<Clipping>> rows_;
};
