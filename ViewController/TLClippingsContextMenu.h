#pragma once
// The clippings panel's rows' right-click menu: Copy, Preview, Add to List
// and Delete always, and, brought up to date just before it opens, the rows
// that follow the selection (Open in Browser for one clipping with a link,
// Merge Clippings for several with text or links, Share, Copy As) and the
// window a paste goes to. Its rows call the actions it was given.
//
// Main queue only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Clipping;
namespace desktop {
class Menu;
class MenuItem;
}  // namespace desktop

class TLClippingsContextMenu {
public:
    struct Panel {
        // The selection in the order its rows were selected.
        std::function<const std::vector<std::shared_ptr<Clipping>>&()> selection;
        std::function<void()> copy;
        std::function<void()> preview;
        std::function<void()> deleteSelection;
        std::function<void()> openURL;
        std::function<void()> merge;
        std::function<void()> paste;
        // The name of the application a paste goes to; none without a window
        // of another application before ours.
        std::function<std::optional<std::string>()> pasteTargetName;
        // The submenus for the selection, made anew at each opening; null: no row.
        std::function<std::shared_ptr<desktop::Menu>()> sharingMenu;
        std::function<std::shared_ptr<desktop::Menu>()> copyAsMenu;
        std::function<std::shared_ptr<desktop::Menu>()> listsMenu;
    };

    explicit TLClippingsContextMenu(Panel panel);

    // Made with its first use; brought up to date as it opens.
    const std::shared_ptr<desktop::Menu>& menu();
    // Whether this is the menu (once made).
    bool isMenu(const desktop::Menu& menu) const { return menu_ && &menu == menu_.get(); }
    // Its rows for the selection and the paste's window now.
    void update();

private:
    Panel panel_;
    std::shared_ptr<desktop::Menu> menu_;
    std::shared_ptr<desktop::MenuItem> previewItem_, copyItem_, addToListItem_, openURLItem_, mergeItem_, pasteItem_,
        shareItem_, copyAsItem_;
};
