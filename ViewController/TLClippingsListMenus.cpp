/*
 * Builds and pops up the panel's list menus. fetchLists reads the lists from a store context
 * sorted by name, and makeTitleMenu turns them into rows whose tag and represented object let
 * listOf and isNewList tell which row was chosen. makeRightClickMenu offers rename and delete.
 * Each row runs a copy of its action taken when the menu is built, doing nothing when that action
 * is empty. popUp holds the last menu in menu_ so it lives while it shows, and showing another
 * releases the previous one.
 */
#include "TLClippingsListMenus.h"

#include <QIcon>
#include <QPixmap>

#include <algorithm>
#include <any>
#include <string>

#include "kit/List.h"
#include "platform/desktop/Menu.h"
#include "platform/store/Context.h"
#include "platform/store/FetchRequest.h"
#include "views/TLTitleView.h"

namespace {

using desktop::MenuItem;

constexpr QPoint kMenuOrigin{10, 5};  // where the menu's first row comes, in the title

// A blank picture of one pixel's width: it gives each row its height.
QIcon blankImage(int height) {
    // The pixmap's height sets the row height (24 for the title's menu, 20 for the right-click
    // one), and its transparent fill keeps it invisible.
    QPixmap blank(1, height);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

}  // namespace

TLClippingsListMenus::TLClippingsListMenus(TLTitleView& title, Actions actions)
    : title_(title), actions_(std::move(actions)) {}

std::vector<std::shared_ptr<List>> TLClippingsListMenus::fetchLists(const std::shared_ptr<store::Context>& context) {
    std::vector<std::shared_ptr<List>> lists;
    if (!context) return lists;
    store::FetchRequest request(List::kEntityName);
    request.sortDescriptors = {{"name", true}};
    auto found = context->fetch(request);
    // A failed fetch gives an empty vector, the same as no context; fetched objects that are not
    // List are skipped.
    if (!found) return lists;
    lists.reserve(found.value().size());
    for (auto& object : found.value())
        if (auto list = std::dynamic_pointer_cast<List>(object)) lists.push_back(std::move(list));
    return lists;
}

std::shared_ptr<List> TLClippingsListMenus::listOf(const desktop::MenuItem& item) {
    // The pointer form of any_cast yields null instead of throwing when the row holds no list, as
    // with the main history and New List rows.
    const auto* list = std::any_cast<std::shared_ptr<List>>(&item.representedObject());
    return list ? *list : nullptr;
}

bool TLClippingsListMenus::isNewList(const desktop::MenuItem& item) { return item.tag() == kNewListTag; }

std::shared_ptr<desktop::Menu> TLClippingsListMenus::makeTitleMenu(const std::vector<std::shared_ptr<List>>& lists,
                                                                   const std::shared_ptr<List>& shown,
                                                                   int minimumWidth) const {
    auto menu = std::make_shared<desktop::Menu>("Lists");
    // A negative width is clamped to 0.
    menu->setMinimumWidth(std::max(0, minimumWidth));
    const QIcon blank = blankImage(24);
    auto action = [switchToList = actions_.switchToList](MenuItem& sender) {
        if (switchToList) switchToList(sender);
    };
    // Ctrl+Alt goes with the digit keys of the main history and the lists; the New List row is not
    // given this mask.
    constexpr uint64_t keyMask = MenuItem::kControlKeyMask | MenuItem::kAlternateKeyMask;

    auto history = std::make_shared<MenuItem>("Tavlo", action, "0");
    history->setKeyEquivalentModifierMask(keyMask);
    history->setTag(kMainHistoryTag);
    history->setImage(blank);
    // The main history is checked exactly when no list is shown.
    history->setState(shown ? MenuItem::State::Off : MenuItem::State::On);
    menu->addItem(history);
    menu->addItem(MenuItem::separatorItem());

    for (size_t i = 0; i < lists.size(); ++i) {
        const auto& list = lists[i];
        auto item = std::make_shared<MenuItem>(list->name().value_or(""), action,
                                               i < kKeyedLists ? std::to_string(i + 1) : std::string());
        item->setKeyEquivalentModifierMask(keyMask);
        item->setTag(int64_t(i));
        item->setRepresentedObject(list);
        item->setImage(blank);
        item->setState(list == shown ? MenuItem::State::On : MenuItem::State::Off);
        menu->addItem(item);
    }
    // The second separator is added only when there are list rows above New List.
    if (!lists.empty()) menu->addItem(MenuItem::separatorItem());
    auto newList = std::make_shared<MenuItem>("New List...", action, "N");
    newList->setTag(kNewListTag);
    newList->setImage(blank);
    menu->addItem(newList);
    return menu;
}

std::shared_ptr<desktop::Menu> TLClippingsListMenus::makeRightClickMenu() const {
    auto menu = std::make_shared<desktop::Menu>("Lists");
    menu->setMinimumWidth(kRightClickMenuWidth);
    const QIcon blank = blankImage(20);
    auto rename = std::make_shared<MenuItem>("Rename List", [renameList = actions_.renameList](MenuItem&) {
        if (renameList) renameList();
    });
    auto remove = std::make_shared<MenuItem>("Delete List", [deleteList = actions_.deleteList](MenuItem&) {
        if (deleteList) deleteList();
    });
    for (const auto& item : {rename, remove}) {
        item->setImage(blank);
        menu->addItem(item);
    }
    return menu;
}

void TLClippingsListMenus::showTitleMenu(const std::vector<std::shared_ptr<List>>& lists,
                                         const std::shared_ptr<List>& shown, int minimumWidth) {
    popUp(makeTitleMenu(lists, shown, minimumWidth));
}

void TLClippingsListMenus::showRightClickMenu() { popUp(makeRightClickMenu()); }

void TLClippingsListMenus::popUp(std::shared_ptr<desktop::Menu> menu) {
    menu_ = std::move(menu);  // kept while it shows
    menu_->popUp(title_.mapToGlobal(kMenuOrigin));
}
