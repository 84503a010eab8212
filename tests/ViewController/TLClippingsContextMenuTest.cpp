// The rows' right-click menu on its own (no panel): the rows it always has,
// the ones that follow the selection and the window a paste goes to, and the
// actions its rows call.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ViewController/TLClippingsContextMenu.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "tests/ViewController/ClippingsPanelFixture.h"

namespace {

using namespace panelTest;

class ContextMenuTest : public ClippingsPanelTest {
protected:
    std::unique_ptr<TLClippingsContextMenu> make() {
        // Each action only appends its name to called_, so a test checks which rows ran and in
        // what order.
        auto record = [this](const char* name) { return [this, name] { called_.push_back(name); }; };
        // Every callback reads the fixture's fields when the menu asks, so changing selection_,
        // pasteTarget_ or the flags takes effect on the next update. The submenus exist only while
        // their flag is set, and are nullptr otherwise.
        return std::make_unique<TLClippingsContextMenu>(TLClippingsContextMenu::Panel{
            .selection = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return selection_; },
            .copy = record("copy"),
            .preview = record("preview"),
            .deleteSelection = record("delete"),
            .openURL = record("open"),
            .merge = record("merge"),
            .paste = record("paste"),
            .pasteTargetName = [this] { return pasteTarget_; },
            .sharingMenu = [this] { return sharing_ ? std::make_shared<desktop::Menu>("SharingMenu") : nullptr; },
            .copyAsMenu = [this] { return copyAs_ ? std::make_shared<desktop::Menu>("Copy As") : nullptr; },
            .listsMenu = [this] { return lists_ ? std::make_shared<desktop::Menu>("Add to List") : nullptr; },
        });
    }
    // Separators are left out, so the lists compare only the titled rows.
    static std::vector<std::string> titles(const desktop::Menu& menu) {
        std::vector<std::string> out;
        for (const auto& item : menu.items())
            if (!item->isSeparatorItem()) out.push_back(item->title());
        return out;
    }
    // Returns nullptr when no row has the title, which is how a missing row is checked.
    static std::shared_ptr<desktop::MenuItem> itemTitled(const desktop::Menu& menu, const std::string& title) {
        for (const auto& item : menu.items())
            if (item->title() == title) return item;
        return nullptr;
    }

    std::vector<std::shared_ptr<Clipping>> selection_;
    std::optional<std::string> pasteTarget_;
    bool sharing_ = false, copyAs_ = false, lists_ = false;
    std::vector<std::string> called_;
};

TEST_F(ContextMenuTest, ItsFixedRowsCallTheirActions) {
    auto menu = make();
    const auto& shown = menu->menu();
    // With nothing selected and no submenus there are four rows; Add to List is there even without
    // a lists menu.
    EXPECT_EQ(titles(*shown), (std::vector<std::string>{"Copy", "Preview", "Add to List", "Delete"}));
    // isMenu recognises its own menu, and not just any menu.
    EXPECT_TRUE(menu->isMenu(*shown));
    EXPECT_FALSE(menu->isMenu(desktop::Menu("Other")));
    for (const char* title : {"Copy", "Preview", "Delete"}) itemTitled(*shown, title)->performAction();
    EXPECT_EQ(called_, (std::vector<std::string>{"copy", "preview", "delete"}));
}

TEST_F(ContextMenuTest, OneClippingWithALinkOpensItAndSeveralWithTextMerge) {
    // A link with empty text, so the single-selection case turns on the link alone.
    auto link = add("", 1, nullptr, false);
    link->setUrl("https://example.com/");
    auto text = add("some text", 2, nullptr, false);
    auto image = addImage("png", 3);
    auto menu = make();
    const auto& shown = menu->menu();
    selection_ = {link};
    // The menu reads the selection only on update(): one clipping with a link adds Open in
    // Browser, and Preview stays enabled.
    menu->update();
    EXPECT_EQ(titles(*shown),
              (std::vector<std::string>{"Copy", "Open in Browser", "Preview", "Add to List", "Delete"}));
    EXPECT_TRUE(itemTitled(*shown, "Preview")->isEnabled());
    itemTitled(*shown, "Open in Browser")->performAction();

    selection_ = {link, text};
    menu->update();
    EXPECT_EQ(titles(*shown), (std::vector<std::string>{"Copy", "Open in Browser", "Merge Clippings", "Preview",
                                                        "Add to List", "Delete"}))
        << "the link row stays from before: only one clipping takes or drops it";
    // With two clippings selected, Preview is disabled but its row stays in the menu.
    EXPECT_FALSE(itemTitled(*shown, "Preview")->isEnabled());
    itemTitled(*shown, "Merge Clippings")->performAction();

    selection_ = {text, image};
    menu->update();
    // With an image in the selection there is no Merge row.
    EXPECT_FALSE(itemTitled(*shown, "Merge Clippings")) << "an image has nothing to merge";
    selection_ = {text};
    menu->update();
    // A single clipping without a link takes the link row away again.
    EXPECT_EQ(titles(*shown), (std::vector<std::string>{"Copy", "Preview", "Add to List", "Delete"}));
    EXPECT_EQ(called_, (std::vector<std::string>{"open", "merge"}));
}

TEST_F(ContextMenuTest, TheSubmenusAndThePasteFollowWhatThePanelOffers) {
    selection_ = {add("some text", 1)};
    auto menu = make();
    const auto& shown = menu->menu();
    pasteTarget_ = "XTerm";
    sharing_ = copyAs_ = lists_ = true;
    // Updating the shown menu as it opens picks up the new offers, as menu->update() does; the
    // paste row is named after the target window.
    shown->update();  // as it opens
    EXPECT_EQ(titles(*shown), (std::vector<std::string>{"Copy", "Copy As ...", "Paste in XTerm", "Preview", "Share",
                                                        "Add to List", "Delete"}));
    EXPECT_TRUE(itemTitled(*shown, "Add to List")->isEnabled());
    EXPECT_TRUE(itemTitled(*shown, "Copy As ...")->hasSubmenu());
    itemTitled(*shown, "Paste in XTerm")->performAction();
    EXPECT_EQ(called_, std::vector<std::string>{"paste"});

    // With the offers gone the menu is back to its fixed rows, and Add to List is disabled because
    // there is no lists menu.
    pasteTarget_.reset();
    sharing_ = copyAs_ = lists_ = false;
    menu->update();
    EXPECT_EQ(titles(*shown), (std::vector<std::string>{"Copy", "Preview", "Add to List", "Delete"}));
    EXPECT_FALSE(itemTitled(*shown, "Add to List")->isEnabled());
}

}  // namespace
