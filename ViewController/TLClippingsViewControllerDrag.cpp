// The clippings panel's drag: rows dragged out to other programs carry the
// clippings as a copy would (rows dropped between the rows of a list:
// TLClippingsListDrop).
#include "TLClippingsViewController.h"

#include <QMimeData>

#include <algorithm>

#include "kit/Clipping.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/DragPasteboard.h"
#include "platform/foundation/NotificationCenter.h"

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
