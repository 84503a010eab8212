// The clippings panel's lists: the title's menu that chooses the main history
// or a list and makes new lists, the right-click menu that renames or deletes
// the list on show, and the list sheet.
#include "TLClippingsViewController.h"

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLPasteboardManager.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Menu.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/store/Context.h"
#include "views/TLListWindowController.h"
#include "views/TLTitleView.h"

namespace {

QString titleOf(const List& list) { return QString::fromStdString(list.name().value_or("")); }

}  // namespace

std::vector<std::shared_ptr<List>> TLClippingsViewController::fetchLists() {
    return TLClippingsListMenus::fetchLists(context());
}

void TLClippingsViewController::showTitleMenu() { listMenus_->showTitleMenu(fetchLists(), list_, width() - 20); }

void TLClippingsViewController::switchToList(desktop::MenuItem& sender) {
    if (TLClippingsListMenus::isNewList(sender)) {
        createNewList();
        return;
    }
    selectList(TLClippingsListMenus::listOf(sender));
}

void TLClippingsViewController::selectList(std::shared_ptr<List> list) {
    if (isSearching()) cancelSearchWithAnimation(false);
    titleView_->setTitle(list ? titleOf(*list) : QStringLiteral("Tavlo"));
    showTitleIcon(bool(list));
    list_ = std::move(list);
    fetchClippings();
}

// A list's name goes with the list icon; the main history's title stands alone,
// so the icon never outlives the list it marked.
void TLClippingsViewController::showTitleIcon(bool list) {
    titleView_->setIcon(list ? panelImage(QStringLiteral("icon-list"), TLTitleView::kIconSize * 2) : QImage());
}

void TLClippingsViewController::createNewList() { beginListSheet(nullptr); }

void TLClippingsViewController::renameList() {
    if (list_) beginListSheet(list_);
}

void TLClippingsViewController::beginListSheet(std::shared_ptr<List> list) {
    if (listWindowController_) return;  // one sheet at a time
    const bool renaming = bool(list);
    listWindowController_ = std::make_shared<TLListWindowController>(context(), std::move(list), configuration_.saveContext);
    std::weak_ptr<TLClippingsViewController*> alive = self_;
    listWindowController_->beginSheetModalForWindow(this, [alive, renaming] {
        auto self = alive.lock();
        if (!self) return;
        TLClippingsViewController& panel = **self;
        panel.listWindowController_.reset();
        if (!renaming || !panel.list_) return;
        // A list deleted elsewhere while its sheet showed has left the store.
        if (panel.list_->isDeleted() || !panel.list_->managedObjectContext()) panel.showMainHistory();
        else panel.titleView_->setTitle(titleOf(*panel.list_));
    });
}

void TLClippingsViewController::showTitleRightClickMenu() {
    if (list_) listMenus_->showRightClickMenu();
}

void TLClippingsViewController::deleteList() {
    if (!list_ || deleteAlert_) return;
    std::shared_ptr<List> list = list_;
    // The clippings and the list go in one save; the trim follows it.
    auto remove = [this, list] {
        if (auto manager = pasteboardManager(); manager && manager->deleteClippings(list->clippings(), list))
            manager->trimClipboardHistory();
        showMainHistory();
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

void TLClippingsViewController::askBeforeDeleting(std::string message, std::string informative,
                                                  std::function<void()> remove) {
    if (deleteAlert_) return;
    deleteAlert_ = std::make_unique<desktop::Alert>();
    deleteAlert_->setMessageText(std::move(message));
    deleteAlert_->setInformativeText(std::move(informative));
    deleteAlert_->addButtonWithTitle("Delete");
    deleteAlert_->addButtonWithTitle("Cancel");
    std::weak_ptr<TLClippingsViewController*> alive = self_;
    deleteAlert_->beginSheetModalForWindow(this, [alive, remove = std::move(remove)](int response) {
        auto self = alive.lock();
        if (!self) return;
        // The alert is still in its own call: it goes once that returns.
        std::shared_ptr<desktop::Alert> done((*self)->deleteAlert_.release());
        dispatch::Queue::main()->async([done] {});
        if (response == desktop::Alert::kFirstButtonReturn) remove();
    });
}

void TLClippingsViewController::showMainHistory() {
    titleView_->setTitle(QStringLiteral("Tavlo"));
    showTitleIcon(false);
    list_.reset();
    fetchClippings();
}
