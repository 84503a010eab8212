/*
 * Builds the clipping rows' right-click menu on the first call to menu(), with the fixed rows
 * Copy, a separator, Preview, Add to List, a separator and Delete, and has update() run before
 * each opening. update() then adds or removes the rows that depend on the selection and the
 * paste's window. It places each one relative to where Copy or Preview sits at that moment, since
 * every earlier insertion shifts the indices. Open in Browser, Merge and Paste items are made once
 * and kept, while Share and Copy As are rebuilt from the panel's fresh submenus on every opening.
 * Every row calls the Panel function given at construction.
 */
#include "TLClippingsContextMenu.h"

#include <algorithm>

#include "kit/Clipping.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"

namespace {

using desktop::Menu;
using desktop::MenuItem;

// An absent optional and an empty string both count as empty.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Inserts the item at index unless the menu holds it; an index before the
// first row is the first row.
void insertIfAbsent(Menu& menu, const std::shared_ptr<MenuItem>& item, int index) {
    // Kept items are put back on later openings, so this check keeps a row from appearing twice.
    if (menu.indexOfItem(*item) >= 0) return;
    // The upper clamp turns an index past the end into an append.
    menu.insertItem(item, std::clamp(index, 0, menu.numberOfItems()));
}

void removeIfPresent(Menu& menu, const std::shared_ptr<MenuItem>& item) {
    // A null item is a row that was never made, so there is nothing to remove.
    if (!item) return;
    if (int index = menu.indexOfItem(*item); index >= 0) menu.removeItemAtIndex(index);
}

}  // namespace

TLClippingsContextMenu::TLClippingsContextMenu(Panel panel) : panel_(std::move(panel)) {}

const std::shared_ptr<desktop::Menu>& TLClippingsContextMenu::menu() {
    // Later calls return the same menu.
    if (menu_) return menu_;
    menu_ = std::make_shared<Menu>("Clipping");
    // The action is a pointer to a Panel member, so a click calls whatever function panel_ holds
    // at that moment.
    auto make = [this](const char* title, std::function<void()> Panel::*action, const char* key = "") {
        auto item = std::make_shared<MenuItem>(
            title, [this, action](MenuItem&) { (panel_.*action)(); }, key);
        menu_->addItem(item);
        return item;
    };
    copyItem_ = make("Copy", &Panel::copy, "c");
    menu_->addItem(MenuItem::separatorItem());
    previewItem_ = make("Preview", &Panel::preview, " ");
    // A mask of 0 lets a bare Space act as Preview's key equivalent.
    previewItem_->setKeyEquivalentModifierMask(0);
    // This row has no action; update() gives it the lists submenu.
    addToListItem_ = std::make_shared<MenuItem>("Add to List");
    menu_->addItem(addToListItem_);
    menu_->addItem(MenuItem::separatorItem());
    make("Delete", &Panel::deleteSelection);
    menu_->setAboutToShow([this](Menu&) { update(); });
    return menu_;
}

void TLClippingsContextMenu::update() {
    if (!menu_) return;
    Menu& menu = *menu_;
    // These are lambdas so each use reads the index again after the insertions before it.
    auto previewIndex = [&] { return menu.indexOfItem(*previewItem_); };
    auto copyIndex = [&] { return menu.indexOfItem(*copyItem_); };
    const auto& selection = panel_.selection();
    // 1, 2: open the link of one clipping, or merge several.
    if (selection.size() == 1) {
        const auto& clipping = selection.front();
        // A link in either url or urlSource is enough.
        if (nonEmpty(clipping->url()) || nonEmpty(clipping->urlSource())) {
            if (!openURLItem_)
                openURLItem_ = std::make_shared<MenuItem>(
                    "Open in Browser", [this](MenuItem&) { panel_.openURL(); }, "o");
            // On a fresh menu Preview is at 2, so this inserts at 1, between Copy and the
            // separator.
            insertIfAbsent(menu, openURLItem_, previewIndex() - 1);
        } else {
            removeIfPresent(menu, openURLItem_);
        }
        // Preview is enabled only when exactly one clipping is selected.
        previewItem_->setEnabled(true);
        removeIfPresent(menu, mergeItem_);
    } else {
        previewItem_->setEnabled(false);
        // Every selected clipping needs text or a url for Merge to be offered.
        const bool mergeable = std::all_of(selection.begin(), selection.end(), [](const auto& clipping) {
            return nonEmpty(clipping->text()) || nonEmpty(clipping->url());
        });
        if (mergeable) {
            if (!mergeItem_)
                mergeItem_ = std::make_shared<MenuItem>(
                    "Merge Clippings", [this](MenuItem&) { panel_.merge(); }, "m");
            insertIfAbsent(menu, mergeItem_, previewIndex() - 1);
        } else {
            removeIfPresent(menu, mergeItem_);
        }
    }
    // 3: the sharing services, made anew.
    removeIfPresent(menu, shareItem_);
    // The old Share item is dropped so a new one is built each time.
    shareItem_.reset();
    if (auto services = panel_.sharingMenu()) {
        shareItem_ = std::make_shared<MenuItem>("Share");
        shareItem_->setSubmenu(services);
        // This places Share directly below Preview.
        menu.insertItem(shareItem_, std::clamp(previewIndex() + 1, 0, menu.numberOfItems()));
    }
    // 4: the paste into the window the user worked in before ours.
    if (!pasteItem_)
        pasteItem_ = std::make_shared<MenuItem>(
            "Paste in App", [this](MenuItem&) { panel_.paste(); }, "v");
    if (auto name = panel_.pasteTargetName()) {
        pasteItem_->setTitle("Paste in " + *name);
        insertIfAbsent(menu, pasteItem_, copyIndex() + 1);
    } else {
        removeIfPresent(menu, pasteItem_);
    }
    // 5: Copy As, made anew, right below the copy item.
    removeIfPresent(menu, copyAsItem_);
    copyAsItem_.reset();
    if (auto copyAs = panel_.copyAsMenu()) {
        copyAsItem_ = std::make_shared<MenuItem>("Copy As ...");
        copyAsItem_->setSubmenu(copyAs);
        // Copy As goes in at the same slot Paste just took, so the order becomes Copy, Copy As,
        // Paste.
        menu.insertItem(copyAsItem_, copyIndex() + 1);
    }
    // 6: the lists.
    auto lists = panel_.listsMenu();
    addToListItem_->setSubmenu(lists);
    // Without lists the row stays in the menu but is disabled and has no submenu.
    addToListItem_->setEnabled(lists != nullptr);
}
