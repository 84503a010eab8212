#pragma once
// What rows dropped between the rows of the clippings panel's table do: a
// drop is taken only from the panel's own table, into a list shown whole
// (not while searching; the matches of a search are not the whole list, so
// numbering them would scramble it), between rows. The selection then goes,
// as one block in the order it was selected, before the first row at or
// after the drop that stays, the rows shown move to match, and the list is
// numbered 0, 1, ... and saved; a failed save beeps and is logged, and the
// rows keep their new order.
//
// Main queue only.
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/Result.h"

class Clipping;
class QObject;
namespace store {
class Context;
}

class TLClippingsListDrop {
public:
    // What a drop asks of the panel.
    struct Panel {
        // The table whose rows alone are taken.
        const QObject& table;
        // Whether the rows shown are a whole list: a list on show and no search.
        std::function<bool()> showsWholeList;
        // The selection in the order its rows were selected.
        std::function<const std::vector<std::shared_ptr<Clipping>>&()> selection;
        // The clippings of the rows shown, in row order.
        std::function<const std::vector<std::shared_ptr<Clipping>>&()> shownRows;
        // Moves a shown row.
        std::function<void(int from, int to)> moveRow;
        // Whether the fetch's change reports leave the rows alone (the drop moves them itself).
        std::function<void(bool manual)> setManualUpdate;
        // The store's main context and how it is saved (none: its own save).
        std::function<std::shared_ptr<store::Context>()> context;
        std::function<foundation::Result<void>(store::Context&)> saveContext;
        std::function<void()> beep;
    };

    explicit TLClippingsListDrop(Panel panel);

    // Whether a drop from source before row is taken.
    bool validateDrop(const QObject* source, int row) const;
    // Moves the selection before row r (to the end past the last row);
    // false when nothing could be dropped.
    bool acceptDrop(int row);

private:
    Panel panel_;
};
