/*
 * Builds the panel's selection menus on each request and carries out what is chosen from them.
 * templateMenu serves both Copy As and Paste As: it reads the copy templates from the settings and
 * drops each template whose {title}, {text} or {url} the one selected clipping cannot fill. Each
 * row stores its format together with the clipping, so a click needs no selection. listsMenu
 * checks lists against the selection's list IDs. addToList first renumbers the chosen list, then
 * moves the selection into it or out of it, and saves only when something changed.
 */
#include "TLClippingsSelectionMenus.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <any>

#include "TLClippingsListMenus.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/SharingServices.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"
#include "views/NSSharingServicePickerMenu.h"

namespace {

// True only for a value that is present and not empty; a missing value and "" both count as
// absent.
bool nonEmptyText(const std::optional<std::string>& s) { return s && !s->empty(); }

// One item per clipping, tried in the order image, link, text. A clipping with an image whose file
// cannot be read adds nothing and does not fall back to its link or its text.
std::vector<desktop::SharingItem> sharingItems(const std::vector<std::shared_ptr<Clipping>>& clippings) {
    std::vector<desktop::SharingItem> items;
    for (const auto& clipping : clippings) {
        if (auto image = clipping->image(); image && !image->empty()) {
            // Only the clipping's first image asset is shared.
            if (auto url = clipping->URLForImageAssetAtIndex(0)) {
                QImage picture(QString::fromStdString(url->filePath().string()));
                if (!picture.isNull()) items.push_back(desktop::SharingItem::withImage(picture));
            }
        } else if (auto url = clipping->url(); url && !url->empty()) {
            items.push_back(desktop::SharingItem::withURL(QString::fromStdString(*url)));
        } else if (auto text = clipping->text(); text && !text->empty()) {
            items.push_back(desktop::SharingItem::withText(QString::fromStdString(*text)));
        }
    }
    return items;
}

}  // namespace

TLClippingsSelectionMenus::TLClippingsSelectionMenus(Panel panel) : panel_(std::move(panel)) {}

std::shared_ptr<desktop::Menu> TLClippingsSelectionMenus::copyAsMenu(bool closesWindow) {
    return templateMenu(closesWindow, false);
}

std::shared_ptr<desktop::Menu> TLClippingsSelectionMenus::pasteAsMenu(bool closesWindow) {
    return templateMenu(closesWindow, true);
}

std::shared_ptr<desktop::Menu> TLClippingsSelectionMenus::templateMenu(bool closesWindow, bool paste) {
    const auto& selection = panel_.selection();
    // No selection and a selection of several clippings both give no menu.
    if (selection.size() != 1) return nullptr;
    const std::shared_ptr<Clipping>& clipping = selection.front();
    const bool hasTitle = nonEmptyText(clipping->urlName());
    const bool hasText = nonEmptyText(clipping->text());
    // Either a URL or a URL source lets a template use {url}.
    const bool hasURL = nonEmptyText(clipping->url()) || nonEmptyText(clipping->urlSource());
    const foundation::PlistValue stored = TLSettings()->objectForKey(TLUserDefaultsCopyTemplates);
    const auto* templates = stored.asArray();
    // A missing setting, or one that is not an array, gives no menu.
    if (!templates) return nullptr;
    std::shared_ptr<desktop::Menu> menu;
    for (const auto& entry : *templates) {
        const auto* format = entry.get(TLUserDefaultsTemplateFormat);
        const auto* name = entry.get(TLUserDefaultsTemplateName);
        if (!format || !format->asString()) continue;  // a damaged entry offers nothing
        const std::string& f = *format->asString();
        auto uses = [&](const char* token) { return f.find(token) != std::string::npos; };
        // For example, the format "{title}: {url}" is skipped for a clipping with a URL but no
        // urlName.
        if ((uses("{title}") && !hasTitle) || (uses("{text}") && !hasText) || (uses("{url}") && !hasURL)) continue;
        // The menu is made with the first template that fits, so the result stays null when none
        // fits.
        if (!menu) menu = std::make_shared<desktop::Menu>(paste ? "Paste As" : "Copy As");
        // The row is titled with the template's name, or with its format when the entry has no
        // name string.
        auto item = std::make_shared<desktop::MenuItem>(name && name->asString() ? *name->asString() : f,
                                                        [this, paste](desktop::MenuItem& sender) {
                                                            if (paste) pasteWithTemplate(sender);
                                                            else copyWithTemplate(sender);
                                                        });
        // The tag carries closesWindow to the row's action; both actions test it for 1.
        item->setTag(closesWindow ? 1 : 0);
        // A one-entry map from format to clipping; copyWithTemplate reads its first entry.
        item->setRepresentedObject(TemplateChoice{{f, clipping}});
        menu->addItem(item);
    }
    return menu;
}

void TLClippingsSelectionMenus::copyWithTemplate(desktop::MenuItem& sender) {
    // A row whose represented object is not a TemplateChoice copies nothing but still closes the
    // window when tagged 1.
    const auto* choice = std::any_cast<TemplateChoice>(&sender.representedObject());
    if (choice && !choice->empty())
        if (auto manager = panel_.pasteboardManager())
            manager->copyClippings({choice->begin()->second}, choice->begin()->first, manager->generalPasteboard(),
                                   false);
    if (sender.tag() == 1) panel_.closeWindow();
}

void TLClippingsSelectionMenus::pasteWithTemplate(desktop::MenuItem& sender) {
    const int64_t tag = sender.tag();
    sender.setTag(0);  // the window closes below, after the script check
    copyWithTemplate(sender);
    sender.setTag(tag);
    // When no paste can run, the copy stays on the clipboard and the window stays open.
    if (!panel_.ensurePasteHelper()) return;
    panel_.paste(tag == 1);
}

std::shared_ptr<desktop::Menu> TLClippingsSelectionMenus::listsMenu() {
    // The lists the selection is in, and whether some of it is in none.
    std::vector<std::string> collected;
    // Any unlisted clipping turns a list's mark from on to mixed.
    bool someUnlisted = false;
    for (const auto& clipping : panel_.selection()) {
        auto list = clipping->list();
        if (!list) {
            someUnlisted = true;
            continue;
        }
        // A list without an ID is collected as the empty string.
        std::string id = list->listID().value_or("");
        if (std::find(collected.begin(), collected.end(), id) == collected.end()) collected.push_back(id);
    }
    const auto lists = TLClippingsListMenus::fetchLists(panel_.context());
    if (lists.empty()) return nullptr;
    auto menu = std::make_shared<desktop::Menu>("Add to List");
    menu->setMinimumWidth(kListsMenuMinimumWidth);
    for (const auto& list : lists) {
        auto item = std::make_shared<desktop::MenuItem>(list->name().value_or(""),
                                                        [this](desktop::MenuItem& sender) { addToList(sender); });
        item->setRepresentedObject(list);
        const std::string id = list->listID().value_or("");
        // For example, two clippings both in list A mark A on; one in A and one unlisted mark A
        // mixed; one in A and one in B mark both mixed.
        if (std::find(collected.begin(), collected.end(), id) != collected.end())
            item->setState(collected.size() == 1 && !someUnlisted ? desktop::MenuItem::State::On
                                                                  : desktop::MenuItem::State::Mixed);
        menu->addItem(item);
    }
    return menu;
}

void TLClippingsSelectionMenus::addToList(desktop::MenuItem& sender) {
    const auto* chosen = std::any_cast<std::shared_ptr<List>>(&sender.representedObject());
    auto main = panel_.context();
    // A row without a list, or no context, changes nothing.
    if (!chosen || !*chosen || !main) return;
    const std::shared_ptr<List>& list = *chosen;
    // The list's clippings numbered 0, 1, ... first: the new ones go after them.
    store::FetchRequest request(Clipping::kEntityName);
    auto predicate = store::Predicate::withFormatArguments("list == %@", {store::Value(list)});
    if (predicate) request.predicate = predicate.value();
    request.sortDescriptors = {{"index", true}};
    auto found = main->fetch(request);
    // n ends as the number of clippings already in the list, which is the first free index for the
    // new ones.
    int64_t n = 0;
    if (found) {
        for (const auto& object : found.value()) {
            auto clipping = std::dynamic_pointer_cast<Clipping>(object);
            if (!clipping) continue;
            // Only clippings out of place are renumbered and marked for sync.
            if (clipping->index() != n) {
                clipping->setIndex(n);
                clipping->setSync(true);
                clipping->setModifiedDate(NSDateCloudKit::currentServerDate());
            }
            ++n;
        }
    }
    // Membership is judged by list ID, not by object identity.
    auto inList = [&](const Clipping& clipping) {
        auto current = clipping.list();
        return current && current->listID() == list->listID();
    };
    const auto& selection = panel_.selection();
    // For example, when every selected clipping is in the list, all of them leave it with index 0.
    // Otherwise only those not yet in it are appended at n, n+1 and so on, in selection order.
    const bool allIn =
        std::all_of(selection.begin(), selection.end(), [&](const std::shared_ptr<Clipping>& c) { return inList(*c); });
    for (const auto& clipping : selection) {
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
    // With nothing changed, no save runs.
    if (!main->hasChanges()) return;
    // The panel's own save is used when given; otherwise the context saves itself.
    auto saved = panel_.saveContext ? panel_.saveContext(*main) : main->save();
    // A failed save is only logged.
    if (!saved) TLLogError(TLLogContextGeneral, "%@", saved.error().description());
}

std::shared_ptr<desktop::Menu> TLClippingsSelectionMenus::sharingMenu() const {
    auto items = sharingItems(panel_.selection());
    if (items.empty()) return nullptr;
    return NSSharingServicePickerMenu::menuForSharingItems(
        items,
        [items](desktop::MenuItem& sender) {
            const auto* service = std::any_cast<std::shared_ptr<desktop::SharingService>>(&sender.representedObject());
            if (service && *service) (*service)->performWithItems(items);
        },
        sharingDelegate_);
}
