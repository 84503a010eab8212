#include "TLClippingsSheets.h"

#include <QString>

#include <algorithm>
#include <utility>

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLPasteboardManager.h"
#include "platform/desktop/Alert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/store/Context.h"
#include "views/TLListWindowController.h"
#include "views/TLTitleView.h"

TLClippingsSheets::TLClippingsSheets(Panel panel)
    : panel_(std::move(panel)), self_(std::make_shared<TLClippingsSheets*>(this)) {}

TLClippingsSheets::~TLClippingsSheets() {
    self_.reset();  // a sheet that ends now finds the sheets gone
    listWindowController_.reset();
    deleteAlert_.reset();
}

// --- The list sheet

void TLClippingsSheets::beginListSheet(std::shared_ptr<List> list) {
    if (listWindowController_) return;  // one sheet at a time
    const bool renaming = bool(list);
    listWindowController_ =
        std::make_shared<TLListWindowController>(panel_.context(), std::move(list), panel_.saveContext);
    std::weak_ptr<TLClippingsSheets*> alive = self_;
    listWindowController_->beginSheetModalForWindow(&panel_.window, [alive, renaming] {
        auto self = alive.lock();
        if (!self) return;
        TLClippingsSheets& sheets = **self;
        sheets.listWindowController_.reset();
        if (!renaming) return;
        std::shared_ptr<List> shown = sheets.panel_.list();
        if (!shown) return;
        // A list deleted elsewhere while its sheet showed has left the store.
        if (shown->isDeleted() || !shown->managedObjectContext()) sheets.panel_.showMainHistory();
        else sheets.panel_.title.setTitle(QString::fromStdString(shown->name().value_or("")));
    });
}

// --- Deleting

void TLClippingsSheets::deleteList() {
    std::shared_ptr<List> list = panel_.list();
    if (!list || deleteAlert_) return;
    // The clippings and the list go in one save; the trim follows it.
    auto remove = [this, list] {
        if (auto manager = panel_.pasteboardManager(); manager && manager->deleteClippings(list->clippings(), list))
            manager->trimClipboardHistory();
        panel_.showMainHistory();
    };
    const size_t count = list->clippings().size();
    if (count == 0) {
        remove();
        return;
    }
    askBeforeDeleting("Delete List",
                      foundation::format("%@ clipping%@ stored in %@ will also be deleted.", int64_t(count),
                                         count > 1 ? "s" : "", list->name().value_or("")),
                      std::move(remove));
}

void TLClippingsSheets::deleteSelection(std::vector<std::shared_ptr<Clipping>> clippings) {
    if (clippings.size() <= 1) {
        deleteAndReselect(std::move(clippings));
        return;
    }
    // A key held on from a search, or a whole history selected, must not
    // take more than one clipping without a word.
    askBeforeDeleting("Delete Clippings",
                      foundation::format("%@ clippings will be deleted.", int64_t(clippings.size())),
                      [this, clippings] { deleteAndReselect(clippings); });
}

void TLClippingsSheets::askBeforeDeleting(std::string message, std::string informative, std::function<void()> remove) {
    if (deleteAlert_) return;
    deleteAlert_ = std::make_unique<desktop::Alert>();
    deleteAlert_->setMessageText(std::move(message));
    deleteAlert_->setInformativeText(std::move(informative));
    deleteAlert_->addButtonWithTitle("Delete");
    deleteAlert_->addButtonWithTitle(desktop::Alert::kCancelButtonTitle);
    // A reflex Return or Space must not delete: Alt+D or a click does.
    deleteAlert_->setDestructiveButton(0, 'd');
    std::weak_ptr<TLClippingsSheets*> alive = self_;
    deleteAlert_->beginSheetModalForWindow(&panel_.window, [alive, remove = std::move(remove)](int response) {
        auto self = alive.lock();
        if (!self) return;
        // The alert is still in its own call: it goes once that returns.
        std::shared_ptr<desktop::Alert> done((*self)->deleteAlert_.release());
        dispatch::Queue::main()->async([done] {});
        if (response == desktop::Alert::kFirstButtonReturn) remove();
    });
}

void TLClippingsSheets::deleteAndReselect(std::vector<std::shared_ptr<Clipping>> clippings) {
    // Any that went meanwhile (a sync, another deletion) are gone already.
    std::erase_if(clippings,
                  [](const auto& clipping) { return clipping->isDeleted() || !clipping->managedObjectContext(); });
    const auto& rows = panel_.shownRows();
    int first = -1;
    for (const auto& clipping : clippings)
        if (auto at = std::find(rows.begin(), rows.end(), clipping); at != rows.end())
            first = first < 0 ? int(at - rows.begin()) : std::min(first, int(at - rows.begin()));
    deleteClippings(clippings);
    if (first < 0) return;
    std::weak_ptr<TLClippingsSheets*> alive = self_;
    panel_.later(kReselectAfterDeleteDelay, [alive, first] {
        auto self = alive.lock();
        if (!self) return;
        if (first < int((*self)->panel_.shownRows().size())) (*self)->panel_.selectRow(first);
    });
}

void TLClippingsSheets::deleteClippings(const std::vector<std::shared_ptr<Clipping>>& clippings) {
    auto manager = panel_.pasteboardManager();
    if (clippings.empty() || !manager) return;
    foundation::Error failure;
    if (manager->deleteClippings(clippings, nullptr, &failure)) return;
    if (failure.domain.empty()) return;  // nothing of them was stored
    // The clippings are back in the store: their rows come back too.
    panel_.fetchClippings();
    panel_.beep();
    if (deleteErrorAlert_) return;
    deleteErrorAlert_ = std::make_unique<desktop::Alert>();
    deleteErrorAlert_->setMessageText(failure.localizedDescription());
    deleteErrorAlert_->addButtonWithTitle("OK");
    std::weak_ptr<TLClippingsSheets*> alive = self_;
    deleteErrorAlert_->beginSheetModalForWindow(&panel_.window, [alive](int) {
        auto self = alive.lock();
        if (!self) return;
        std::shared_ptr<desktop::Alert> done((*self)->deleteErrorAlert_.release());
        dispatch::Queue::main()->async([done] {});
    });
}
