// The clippings panel's copy and paste: the selection onto the clipboard and
// to the top of the history, and into the window the user worked in before
// ours (the paste itself: TLClippingsPaster).
#include "TLClippingsViewController.h"


#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TLSettings.h"
#include "logging/TLLog.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/Workspace.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

namespace {


// True only for a value that is present and holds at least one character; templateMenu uses it to
// tell whether a template's token can be filled.
bool nonEmptyText(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// The configuration's front application wins; otherwise the pasteboard manager's is used, and with
// no manager the result is null, which pasteItemsRetainingKey treats as nothing to paste into.
std::shared_ptr<desktop::FrontApplication> TLClippingsViewController::frontApplication() const {
    if (configuration_.frontApplication) return configuration_.frontApplication;
    auto manager = pasteboardManager();
    return manager ? manager->frontApplication() : nullptr;
}

// --- Copying

void TLClippingsViewController::closeWindow() {
    // An injected close action takes over entirely; otherwise the top-level window is closed only
    // when it is another widget, so a panel that is its own window stays open.
    if (closeWindowAction_) closeWindowAction_();
    else if (QWidget* top = window(); top && top != this) top->close();
}

void TLClippingsViewController::copyClipping() {
    // A local copy of the selection, so the row moves and the selection change below work from a
    // fixed list.
    const std::vector<std::shared_ptr<Clipping>> copied = selectedClippings_;
    // nextClippingIndex_ starts as the row after the selected one; below, moves to the top replace
    // it.
    nextClippingIndex_ = tableView_->selectedRow() + 1;
    ++cursorSettings_;
    auto manager = pasteboardManager();
    // Inside a list, the clipping only goes to the clipboard and no row moves.
    if (list_) {
        if (manager) manager->copyClippingsToGeneralPasteboard(copied);
    } else {
        // Held true while the manager copies and the rows are moved by hand, and cleared once both
        // are done.
        manualUpdate_ = true;
        // Where each row stands once the ones copied before it went to the top.
        std::vector<int> positions;
        for (const auto& clipping : copied) {
            auto at = std::find(shownRows().begin(), shownRows().end(), clipping);
            // A copied clipping that is not among the shown rows gets no position and is not
            // moved.
            if (at != shownRows().end()) positions.push_back(int(at - shownRows().begin()));
        }
        // Each earlier move to the top pushes a row above its source down by one. Example: copied
        // rows 5 then 2 give [5, 2]; 2 < 5 makes it [5, 3], so moveRow(5, 0) then moveRow(3, 1)
        // puts both at the top.
        for (size_t i = 0; i < positions.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (positions[i] < positions[j]) positions[i] += 1;
        if (manager) manager->copyClippingsToGeneralPasteboard(copied);
        // Rows move only when sorting by add date is off; the moved rows then stand at 0, 1, ...
        // in copy order and become the selection.
        if (!TLSettings()->boolForKey(TLUserDefaultsSortByAddDate) && !positions.empty()) {
            for (size_t k = 0; k < positions.size(); ++k) moveRow(positions[k], int(k));
            nextClippingIndex_ = positions.back() + 1;
            std::vector<int> top(positions.size());
            for (size_t k = 0; k < top.size(); ++k) top[k] = int(k);
            selectRows(top);
        }
        manualUpdate_ = false;
    }
    // The shortcut marks go with the keys that showed them.
    flags_ = 0;
    // Reloads whether or not rows moved, so the cleared flags_ reach every row.
    reloadTable();
}

void TLClippingsViewController::pasteItems() {
    // The paste helper is checked before anything is copied, so a failed check leaves the
    // clipboard and history as they were.
    if (!ensurePasteHelper()) return;
    pasteItemsRetainingKey(true);
}

void TLClippingsViewController::pasteItemsRetainingKey(bool retainKey) {
    // Our own window is active while the panel is used: without a window of
    // another application before it there is nothing to paste into.
    auto front = frontApplication();
    if (!front || !front->lastForeignApplication()) {
        beep();
        return;
    }
    // The selection reaches the clipboard and the top of the history before the paste is sent, so
    // the paste carries it.
    copyClipping();
    pasteInActiveApp(retainKey);
}

// Each selected clipping is tried with its url, or else its urlSource; empty ones are skipped, and
// an address without scheme and host is only logged. One beep follows when none opened, an empty
// selection included.
void TLClippingsViewController::openURL() {
    bool opened = false;
    for (const auto& clipping : selectedClippings_) {
        std::string address = clipping->url().value_or("");
        if (address.empty()) address = clipping->urlSource().value_or("");
        if (address.empty()) continue;
        if (!foundation::URL::isWebAddress(address)) {
            TLLogWarning(TLLogContextGeneral, "Not opened, no scheme and host: %@", address);
            continue;
        }
        if (desktop::Workspace::current()->openURL(address)) opened = true;
    }
    if (!opened) beep();
}

void TLClippingsViewController::addToList(desktop::MenuItem& sender) {
    // Toggles the selection's membership in the list that listsMenu stored on the item; without a
    // list or a context nothing happens.
    const auto* chosen = std::any_cast<std::shared_ptr<List>>(&sender.representedObject());
    auto main = context();
    if (!chosen || !*chosen || !main) return;
    const std::shared_ptr<List>& list = *chosen;
    // The list's clippings numbered 0, 1, ... first: the new ones go after them.
    store::FetchRequest request(Clipping::kEntityName);
    auto predicate = store::Predicate::withFormatArguments("list == %@", {store::Value(list)});
    if (predicate) request.predicate = predicate.value();
    request.sortDescriptors = {{"index", true}};
    auto found = main->fetch(request);
    // Renumbering closes gaps: indexes 0, 3, 7 become 0, 1, 2, and only clippings whose index
    // changed are marked for sync. n ends as the first free index.
    int64_t n = 0;
    if (found) {
        for (const auto& object : found.value()) {
            auto clipping = std::dynamic_pointer_cast<Clipping>(object);
            if (!clipping) continue;
            if (clipping->index() != n) {
                clipping->setIndex(n);
                clipping->setSync(true);
                clipping->setModifiedDate(NSDateCloudKit::currentServerDate());
            }
            ++n;
        }
    }
    auto inList = [&](const Clipping& clipping) {
        auto current = clipping.list();
        return current && current->listID() == list->listID();
    };
    // When every selected clipping is already in the list, the choice removes them all; otherwise
    // only those outside it are appended at n, n+1, ..., and those inside keep their place.
    const bool allIn = std::all_of(selectedClippings_.begin(), selectedClippings_.end(),
                                   [&](const std::shared_ptr<Clipping>& c) { return inList(*c); });
    for (const auto& clipping : selectedClippings_) {
        if (allIn) {
            clipping->setList(nullptr);
            clipping->setIndex(0);
        } else if (!inList(*clipping)) {
            clipping->setList(list);
            clipping->setIndex(n++);
        } else {
            continue;
        }
        clipping->setSync(true);
        clipping->setModifiedDate(NSDateCloudKit::currentServerDate());
    }
    // A configured saveContext replaces the context's own save; a failed save is only logged.
    if (!main->hasChanges()) return;
    auto saved = configuration_.saveContext ? configuration_.saveContext(*main) : main->save();
    if (!saved) TLLogError(TLLogContextGeneral, "%@", saved.error().description());
}

// --- Copy As, Paste As and the lists

std::shared_ptr<desktop::Menu> TLClippingsViewController::copyAsMenu(bool closesWindow) {
    return templateMenu(closesWindow, false);
}

std::shared_ptr<desktop::Menu> TLClippingsViewController::pasteAsMenu(bool closesWindow) {
    return templateMenu(closesWindow, true);
}

// Null unless exactly one clipping is selected, the templates setting is an array and at least one
// template fits, since the menu is created only for the first fitting entry.
std::shared_ptr<desktop::Menu> TLClippingsViewController::templateMenu(bool closesWindow, bool paste) {
    if (selectedClippings_.size() != 1) return nullptr;
    const std::shared_ptr<Clipping>& clipping = selectedClippings_.front();
    const bool hasTitle = nonEmptyText(clipping->urlName());
    const bool hasText = nonEmptyText(clipping->text());
    const bool hasURL = nonEmptyText(clipping->url()) || nonEmptyText(clipping->urlSource());
    const foundation::PlistValue stored = TLSettings()->objectForKey(TLUserDefaultsCopyTemplates);
    const auto* templates = stored.asArray();
    if (!templates) return nullptr;
    std::shared_ptr<desktop::Menu> menu;
    for (const auto& entry : *templates) {
        const auto* format = entry.get(TLUserDefaultsTemplateFormat);
        const auto* name = entry.get(TLUserDefaultsTemplateName);
        if (!format || !format->asString()) continue;  // a damaged entry offers nothing
        const std::string& f = *format->asString();
        auto uses = [&](const char* token) { return f.find(token) != std::string::npos; };
        // A template is offered only if the clipping can fill every token it uses. Example:
        // "{title}: {url}" is skipped for a clipping with a URL but no urlName.
        if ((uses("{title}") && !hasTitle) || (uses("{text}") && !hasText) || (uses("{url}") && !hasURL)) continue;
        if (!menu) menu = std::make_shared<desktop::Menu>(paste ? "Paste As" : "Copy As");
        auto item = std::make_shared<desktop::MenuItem>(name && name->asString() ? *name->asString() : f,
                                                        [this, paste](desktop::MenuItem& sender) {
                                                            if (paste) pasteWithTemplate(sender);
                                                            else copyWithTemplate(sender);
                                                        });
        // Tag 1 tells the item's action to close the window; format and clipping travel with the
        // item, so the action needs no selection.
        item->setTag(closesWindow ? 1 : 0);
        item->setRepresentedObject(TemplateChoice{{f, clipping}});
        menu->addItem(item);
    }
    return menu;
}

void TLClippingsViewController::copyWithTemplate(desktop::MenuItem& sender) {
    // With no manager nothing is copied, but a tag of 1 still closes the window.
    const auto* choice = std::any_cast<TemplateChoice>(&sender.representedObject());
    if (choice && !choice->empty())
        if (auto manager = pasteboardManager())
            manager->copyClippings({choice->begin()->second}, choice->begin()->first, manager->generalPasteboard(),
                                   false);
    if (sender.tag() == 1) closeWindow();
}

void TLClippingsViewController::pasteWithTemplate(desktop::MenuItem& sender) {
    const int64_t tag = sender.tag();
    sender.setTag(0);  // the window closes below, after the script check
    copyWithTemplate(sender);
    // Put back so the item keeps its tag; the branch below reads the saved copy.
    sender.setTag(tag);
    // If the helper check fails, the formatted text stays on the clipboard and the window stays
    // open.
    if (!ensurePasteHelper()) return;
    // Tag 1 closes first and pastes without keeping our window key; otherwise the window stays and
    // keeps key.
    if (tag == 1) {
        closeWindow();
        pasteInActiveApp(false);
    } else {
        pasteInActiveApp(true);
    }
}

std::shared_ptr<desktop::Menu> TLClippingsViewController::listsMenu() {
    // The lists the selection is in, and whether some of it is in none.
    std::vector<std::string> collected;
    bool someUnlisted = false;
    for (const auto& clipping : selectedClippings_) {
        auto list = clipping->list();
        if (!list) {
            someUnlisted = true;
            continue;
        }
        std::string id = list->listID().value_or("");
        if (std::find(collected.begin(), collected.end(), id) == collected.end()) collected.push_back(id);
    }
    const auto lists = fetchLists();
    // Null when no lists exist, even if the selection is in some.
    if (lists.empty()) return nullptr;
    auto menu = std::make_shared<desktop::Menu>("Add to List");
    menu->setMinimumWidth(kListsMenuMinimumWidth);
    for (const auto& list : lists) {
        auto item = std::make_shared<desktop::MenuItem>(list->name().value_or(""),
                                                        [this](desktop::MenuItem& sender) { addToList(sender); });
        item->setRepresentedObject(list);
        const std::string id = list->listID().value_or("");
        // On only when the whole selection is in this one list; Mixed when it also touches other
        // lists or unlisted clippings. Example: one clipping in A and one in none mark A Mixed.
        if (std::find(collected.begin(), collected.end(), id) != collected.end())
            item->setState(collected.size() == 1 && !someUnlisted ? desktop::MenuItem::State::On
                                                                  : desktop::MenuItem::State::Mixed);
        menu->addItem(item);
    }
    return menu;
}
