#pragma once
// The clippings panel's sheets and the deletions behind them: the list sheet
// that names a new list or renames the one on show; the question before a
// deletion of more than one clipping, or of a list that holds clippings; and
// the error of a deletion the store could not save. Each is window-modal on
// the panel, one of a kind at a time; an answer that comes after this object
// went does nothing.
//
// Main queue only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

class Clipping;
class List;
class QWidget;
class TLListWindowController;
class TLPasteboardManager;
class TLTitleView;
namespace desktop {
class Alert;
}
namespace store {
class Context;
}

class TLClippingsSheets {
public:
    static constexpr double kReselectAfterDeleteDelay = 0.01;

    // The panel's parts the sheets work with and what they ask of the panel.
    struct Panel {
        // The sheets are modal on it.
        QWidget& window;
        // Shows a renamed list's name.
        TLTitleView& title;
        // The store's main context the list sheet edits, and how it is saved
        // (none: its own save).
        std::function<std::shared_ptr<store::Context>()> context;
        std::function<foundation::Result<void>(store::Context&)> saveContext;
        // Deletes clippings and trims the history.
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
        // The list on show; null in the main history.
        std::function<std::shared_ptr<List>()> list;
        // The clippings of the rows shown, in row order.
        std::function<const std::vector<std::shared_ptr<Clipping>>&()> shownRows;
        std::function<void(int row)> selectRow;
        // Runs the block after that many seconds, unless the panel went meanwhile.
        std::function<void(double seconds, std::function<void()> block)> later;
        // Fetches the rows anew and shows them.
        std::function<void()> fetchClippings;
        // Back to the main history after the list on show went.
        std::function<void()> showMainHistory;
        std::function<void()> beep;
    };

    explicit TLClippingsSheets(Panel panel);
    ~TLClippingsSheets();
    TLClippingsSheets(const TLClippingsSheets&) = delete;
    TLClippingsSheets& operator=(const TLClippingsSheets&) = delete;

    // The list sheet for a new list (null) or for renaming the list given;
    // nothing while one shows. When a rename ends, the title shows the name
    // of the list on show, or the main history comes back if that list went
    // meanwhile.
    void beginListSheet(std::shared_ptr<List> list);
    // The list sheet on show; null when none.
    TLListWindowController* listWindowController() const { return listWindowController_.get(); }
    // Deletes the list on show with its clippings in one save, asking first
    // when it holds any, and trims the history; then the main history shows.
    void deleteList();
    // Deletes the clippings and selects the row that took the first one's
    // place; more than one clipping is deleted only once the user agrees.
    void deleteSelection(std::vector<std::shared_ptr<Clipping>> clippings);
    // Deletes the clippings in one save; a failed save fetches the rows
    // again, beeps and shows its error in a sheet, and nothing is lost.
    void deleteClippings(const std::vector<std::shared_ptr<Clipping>>& clippings);
    // The question on show, and the deletion's error on show; null when none.
    desktop::Alert* deleteAlert() const { return deleteAlert_.get(); }
    desktop::Alert* deleteErrorAlert() const { return deleteErrorAlert_.get(); }

private:
    // Asks with a sheet whether to delete; remove runs when the user agrees.
    void askBeforeDeleting(std::string message, std::string informative, std::function<void()> remove);
    void deleteAndReselect(std::vector<std::shared_ptr<Clipping>> clippings);

    Panel panel_;
    std::shared_ptr<TLListWindowController> listWindowController_;
    std::unique_ptr<desktop::Alert> deleteAlert_;
    std::unique_ptr<desktop::Alert> deleteErrorAlert_;
    // The sheets' answers hold this weakly; it ends with the sheets.
    std::shared_ptr<TLClippingsSheets*> self_;
};
