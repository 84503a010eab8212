// The clippings panel's lists: the title's menu that chooses the main history
// or a list and makes new lists, and the right-click menu that renames or
// deletes the list on show (their sheets: TLClippingsSheets).
#include "TLClippingsViewController.h"

#include "kit/List.h"
#include "platform/desktop/Menu.h"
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
    titleView_->setIcon(list ? TLClippingsPanelImages::image(QStringLiteral("icon-list"), TLTitleView::kIconSize * 2)
                             : QImage());
}

void TLClippingsViewController::createNewList() { sheets_->beginListSheet(nullptr); }

void TLClippingsViewController::renameList() {
    if (list_) sheets_->beginListSheet(list_);
}

void TLClippingsViewController::showTitleRightClickMenu() {
    if (list_) listMenus_->showRightClickMenu();
}

void TLClippingsViewController::deleteList() { sheets_->deleteList(); }

void TLClippingsViewController::showMainHistory() {
    titleView_->setTitle(QStringLiteral("Tavlo"));
    showTitleIcon(false);
    list_.reset();
    fetchClippings();
}
