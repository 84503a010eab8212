#pragma once
// The clippings panel's list menus: the title's menu (the main history, the
// lists by name with Ctrl+Alt+0 to 9, "New List...") and its right-click
// menu (rename or delete the list on show). Each pops up under the title and
// is kept while it shows; its rows call the actions it was given.
//
// Main queue only.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class List;
class TLTitleView;
namespace desktop {
class Menu;
class MenuItem;
}  // namespace desktop
namespace store {
class Context;
}

class TLClippingsListMenus {
public:
    static constexpr int64_t kMainHistoryTag = -1;
    static constexpr int64_t kNewListTag = -2;
    static constexpr int kKeyedLists = 9;
    static constexpr int kRightClickMenuWidth = 240;

    struct Actions {
        // A row of the title's menu was chosen (the main history, a list or New List).
        std::function<void(desktop::MenuItem& sender)> switchToList;
        std::function<void()> renameList;
        std::function<void()> deleteList;
    };

    TLClippingsListMenus(TLTitleView& title, Actions actions);

    // Every list of the context, by name; none without a context.
    static std::vector<std::shared_ptr<List>> fetchLists(const std::shared_ptr<store::Context>& context);
    // The list a row of the title's menu stands for; null for the main
    // history and New List.
    static std::shared_ptr<List> listOf(const desktop::MenuItem& item);
    static bool isNewList(const desktop::MenuItem& item);

    // The title's menu for these lists, the one shown checked (null: the
    // main history), at least this wide.
    std::shared_ptr<desktop::Menu> makeTitleMenu(const std::vector<std::shared_ptr<List>>& lists,
                                                 const std::shared_ptr<List>& shown, int minimumWidth) const;
    std::shared_ptr<desktop::Menu> makeRightClickMenu() const;
    void showTitleMenu(const std::vector<std::shared_ptr<List>>& lists, const std::shared_ptr<List>& shown,
                       int minimumWidth);
    void showRightClickMenu();
    // The menu shown last (kept while it shows).
    const std::shared_ptr<desktop::Menu>& menu() const { return menu_; }

private:
    void popUp(std::shared_ptr<desktop::Menu> menu);

    TLTitleView& title_;
    Actions actions_;
    std::shared_ptr<desktop::Menu> menu_;
};
