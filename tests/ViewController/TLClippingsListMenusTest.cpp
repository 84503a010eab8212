// The panel's list menus on their own (no panel): the title's menu for the
// lists of a store, its keys and checks, the rows' lists and actions, and the
// right-click menu's rename and delete.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>

#include <memory>
#include <string>
#include <vector>

#include "ViewController/TLClippingsListMenus.h"
#include "platform/desktop/Menu.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "views/TLTitleView.h"

namespace {

using namespace panelTest;
using desktop::MenuItem;

// switchToList records "new" for the New List item, the list's name for a list item, and "history"
// for an item with no list.
class ListMenusTest : public ClippingsPanelTest {
protected:
    TLClippingsListMenus make() {
        TLClippingsListMenus::Actions actions{
            .switchToList =
                [this](MenuItem& sender) {
                    auto list = TLClippingsListMenus::listOf(sender);
                    chosen.push_back(TLClippingsListMenus::isNewList(sender) ? "new"
                                     : list                                  ? *list->name()
                                                                             : "history");
                },
            .renameList = [this] { chosen.push_back("rename"); },
            .deleteList = [this] { chosen.push_back("delete"); },
        };
        return TLClippingsListMenus(title_, std::move(actions));
    }
    static std::vector<std::string> rows(const desktop::Menu& menu) {
        std::vector<std::string> out;
        // Separators show as "-" so a menu's layout can be compared as one vector of strings.
        for (const auto& item : menu.items()) out.push_back(item->isSeparatorItem() ? "-" : item->title());
        return out;
    }

    TLTitleView title_;
    std::vector<std::string> chosen;
};

TEST_F(ListMenusTest, TheTitleMenuShowsTheHistoryTheListsByNameAndNewList) {
    auto work = makeList("Work");
    makeList("Archive");
    // fetchLists sorts by name, so Archive comes first though it was made second.
    auto lists = TLClippingsListMenus::fetchLists(context_);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(*lists[0]->name(), "Archive");
    // A null context yields no lists rather than failing.
    EXPECT_TRUE(TLClippingsListMenus::fetchLists(nullptr).empty());

    auto menus = make();
    auto menu = menus.makeTitleMenu(lists, work, 300);
    // The history comes first, then a separator, the lists by name, a second separator and New
    // List. The given width becomes the menu's minimum.
    EXPECT_EQ(rows(*menu), (std::vector<std::string>{"Tavlo", "-", "Archive", "Work", "-", "New List..."}));
    EXPECT_EQ(menu->minimumWidth(), 300);
    EXPECT_EQ(menu->items()[0]->state(), MenuItem::State::Off);
    EXPECT_EQ(menu->items()[3]->state(), MenuItem::State::On) << "the list on show";
    // The history takes key 0, and the lists are numbered from 1 in menu order.
    EXPECT_EQ(menu->items()[0]->keyEquivalent(), "0");
    EXPECT_EQ(menu->items()[2]->keyEquivalent(), "1");
    EXPECT_EQ(menu->items()[3]->keyEquivalent(), "2");

    // Items 0, 3 and 5 are the history, Work and New List, which the recorded choices confirm.
    for (int row : {0, 3, 5}) menu->items()[size_t(row)]->performAction();
    EXPECT_EQ(chosen, (std::vector<std::string>{"history", "Work", "new"}));

    // The main history on show, no lists: no second separator; a width never below 0.
    auto bare = menus.makeTitleMenu({}, nullptr, -20);
    EXPECT_EQ(rows(*bare), (std::vector<std::string>{"Tavlo", "-", "New List..."}));
    EXPECT_EQ(bare->items()[0]->state(), MenuItem::State::On);
    EXPECT_EQ(bare->minimumWidth(), 0);
}

TEST_F(ListMenusTest, OnlyTheFirstNineListsHaveKeys) {
    for (char c = 'a'; c <= 'k'; ++c) makeList(std::string(1, c));
    auto menus = make();
    auto menu = menus.makeTitleMenu(TLClippingsListMenus::fetchLists(context_), nullptr, 0);
    // Two leading items (the history and a separator), the 11 lists, and two trailing items (a
    // separator and New List).
    ASSERT_EQ(menu->numberOfItems(), 2 + 11 + 2);
    // The ninth list, at 2 + 8, gets key 9. The tenth gets none, since no digit is left.
    EXPECT_EQ(menu->items()[2 + 8]->keyEquivalent(), "9");
    EXPECT_EQ(menu->items()[2 + 9]->keyEquivalent(), "");
}

TEST_F(ListMenusTest, TheRightClickMenuRenamesAndDeletes) {
    auto menus = make();
    auto menu = menus.makeRightClickMenu();
    EXPECT_EQ(rows(*menu), (std::vector<std::string>{"Rename List", "Delete List"}));
    EXPECT_EQ(menu->minimumWidth(), TLClippingsListMenus::kRightClickMenuWidth);
    for (const auto& item : menu->items()) item->performAction();
    EXPECT_EQ(chosen, (std::vector<std::string>{"rename", "delete"}));

    // Shown, a menu is kept until the next one.
    EXPECT_FALSE(menus.menu());
    title_.show();
    menus.showRightClickMenu();
    ASSERT_TRUE(menus.menu());
    EXPECT_EQ(rows(*menus.menu()), (std::vector<std::string>{"Rename List", "Delete List"}));
    // Hidden so the popup does not stay open into the next show or test.
    menus.menu()->qMenu()->hide();
    menus.showTitleMenu({}, nullptr, 100);
    EXPECT_EQ(rows(*menus.menu()).front(), "Tavlo");
    menus.menu()->qMenu()->hide();
}

}  // namespace
