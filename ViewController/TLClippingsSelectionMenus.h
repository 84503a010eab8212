#pragma once
// The clippings panel's menus for the selection, made anew each time they
// open: Copy As and Paste As offer the copy templates that fit the one
// selected clipping; Add to List offers every list by name, on when the
// selection is wholly in it and mixed when partly, and moves the selection
// into the list chosen (or out of it, when it was wholly in it); Share
// offers the sharing services that take the selection's images, links or
// texts.
//
// Main queue only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

class Clipping;
class TLPasteboardManager;
namespace desktop {
class Menu;
class MenuItem;
class SharingServiceDelegate;
}  // namespace desktop
namespace store {
class Context;
}

class TLClippingsSelectionMenus {
public:
    static constexpr int kListsMenuMinimumWidth = 120;
    // What a Copy As or Paste As row represents: {format: clipping}.
    using TemplateChoice = std::map<std::string, std::shared_ptr<Clipping>>;

    // What the menus ask of the panel.
    struct Panel {
        // The selection in the order its rows were selected.
        std::function<const std::vector<std::shared_ptr<Clipping>>&()> selection;
        // The store's main context the lists come from and the selection is
        // saved in, and how it is saved (none: its own save).
        std::function<std::shared_ptr<store::Context>()> context;
        std::function<foundation::Result<void>(store::Context&)> saveContext;
        // Copies with a template onto the clipboard; null: nothing is copied.
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
        std::function<void()> closeWindow;
        // True when a paste can run.
        std::function<bool()> ensurePasteHelper;
        // Pastes into the window before ours, our window closed first or
        // kept in view.
        std::function<void(bool closesWindow)> paste;
    };

    explicit TLClippingsSelectionMenus(Panel panel);

    // The copy templates that fit the one selected clipping; null unless one
    // clipping is selected and some template fits. Items are tagged 1 when
    // the window closes after them.
    std::shared_ptr<desktop::Menu> copyAsMenu(bool closesWindow = false);
    std::shared_ptr<desktop::Menu> pasteAsMenu(bool closesWindow = false);
    void copyWithTemplate(desktop::MenuItem& sender);
    void pasteWithTemplate(desktop::MenuItem& sender);
    // Every list by name; null when there are no lists.
    std::shared_ptr<desktop::Menu> listsMenu();
    // The sender's list (its represented object) gains the selection at its
    // end, or loses it when the whole selection is in it already.
    void addToList(desktop::MenuItem& sender);
    // The sharing services for the selection; null when none can take it.
    std::shared_ptr<desktop::Menu> sharingMenu() const;

private:
    std::shared_ptr<desktop::Menu> templateMenu(bool closesWindow, bool paste);

    Panel panel_;
    std::shared_ptr<desktop::SharingServiceDelegate> sharingDelegate_;
};
