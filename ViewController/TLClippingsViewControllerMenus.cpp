// The clippings panel's two menus: the rows' right-click menu and the
// application menu of the settings button, each brought up to date just
// before it opens, and the application menu's actions.
#include "TLClippingsViewController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>

#include "hotkeys/HKShortcutView.h"
#include "kit/Clipping.h"
#include "kit/TLPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TLSettings.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/Workspace.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "views/NSSharingServicePickerMenu.h"

namespace {

using desktop::Menu;
using desktop::MenuItem;


// True only for an engaged optional holding at least one character, so a clipping whose url() is
// "" is treated the same as one with no url at all.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Maps a bool onto the item's check mark. Every toggle row of the application menu goes through
// it, so each mark mirrors a value read when the menu opens.
MenuItem::State stateFor(bool on) { return on ? MenuItem::State::On : MenuItem::State::Off; }

// The link addresses the bundle's Info.plist carries; a missing or empty one
// leaves its row out.
constexpr const char* kSupportEmailKey = "TLSupportEmail";
constexpr const char* kAppStoreAddressKey = "TLAppStoreURL";
constexpr const char* kMobileAppStoreAddressKey = "TLMobileAppStoreURL";
constexpr const char* kWebsiteAddressKey = "TLWebsiteURL";
// Each name key only completes a row's title. Whether the row appears depends on the matching
// address key alone, so an empty name still shows the row, as "Visit " with nothing after it.
constexpr const char* kWebsiteNameKey = "TLWebsiteName";
constexpr const char* kSocialPageAddressKey = "TLSocialPageURL";
constexpr const char* kSocialPageNameKey = "TLSocialPageName";

// Any value that is not a string, including a missing key, comes back as an empty string. Every
// caller reads an empty string as "not configured".
std::string infoString(const char* key) {
    const auto& value = foundation::Bundle::main()->objectForInfoDictionaryKey(key);
    const std::string* text = value.asString();
    return text ? *text : std::string();
}

// Inserts the item at index unless the menu holds it; an index before the
// first row is the first row.
void insertIfAbsent(Menu& menu, const std::shared_ptr<MenuItem>& item, int index) {
    // Membership is tested by the item itself, so running the update on every opening never adds a
    // second copy of a row left from the last opening.
    if (menu.indexOfItem(*item) >= 0) return;
    // Clamping keeps the index within 0 to the item count. With Preview at row 0, previewIndex() -
    // 1 is -1 and becomes 0. An index past the end becomes an append.
    menu.insertItem(item, std::clamp(index, 0, menu.numberOfItems()));
}

void removeIfPresent(Menu& menu, const std::shared_ptr<MenuItem>& item) {
    // A null item is one never created yet, so callers can pass their lazily made rows before
    // first use.
    if (!item) return;
    if (int index = menu.indexOfItem(*item); index >= 0) menu.removeItemAtIndex(index);
}

}  // namespace

// --- The rows' menu

const std::shared_ptr<desktop::Menu>& TLClippingsViewController::contextMenu() {
    // The menu is built once and cached. Later calls return the same object, and only
    // updateContextMenu changes its optional rows.
    if (contextMenu_) return contextMenu_;
    contextMenu_ = std::make_shared<Menu>("Clipping");
    // Each handler captures this and calls the member function pointer on it, so a row acts on
    // this controller for as long as the item exists.
    auto make = [this](const char* title, void (TLClippingsViewController::*action)(), const char* key = "") {
        auto item = std::make_shared<MenuItem>(title, [this, action](MenuItem&) { (this->*action)(); }, key);
        contextMenu_->addItem(item);
        return item;
    };
    // cpItem_ and previewMenuItem_ are kept as anchors: the update places the optional rows by
    // their current indexes.
    cpItem_ = make("Copy", &TLClippingsViewController::copyClipping, "c");
    contextMenu_->addItem(MenuItem::separatorItem());
    previewMenuItem_ = make("Preview", &TLClippingsViewController::previewClipping, " ");
    // Clearing the mask lets the space bar alone trigger Preview, instead of the default
    // command-modified key.
    previewMenuItem_->setKeyEquivalentModifierMask(0);
    // This row has no action of its own. It only carries the lists submenu that is set on each
    // opening.
    addToListMenuItem_ = std::make_shared<MenuItem>("Add to List");
    contextMenu_->addItem(addToListMenuItem_);
    contextMenu_->addItem(MenuItem::separatorItem());
    make("Delete", &TLClippingsViewController::deleteClipping);
    // The hook runs before each showing, so the optional rows match the selection at that moment.
    contextMenu_->setAboutToShow([this](Menu& menu) { menuWillOpen(menu); });
    return contextMenu_;
}

// Both menus share this hook, which chooses by comparing identity with the cached menus. A menu
// that is neither one is ignored.
void TLClippingsViewController::menuWillOpen(desktop::Menu& menu) {
    if (contextMenu_ && &menu == contextMenu_.get()) updateContextMenu(menu);
    else if (appMenu_ && &menu == appMenu_.get()) updateAppMenu(menu);
}

// The indexes are recomputed on each call because every insertion or removal below shifts the
// anchors.
void TLClippingsViewController::updateContextMenu(desktop::Menu& menu) {
    auto previewIndex = [&] { return menu.indexOfItem(*previewMenuItem_); };
    auto copyIndex = [&] { return menu.indexOfItem(*cpItem_); };
    const auto& selection = selectedClippings_;
    // 1, 2: open the link of one clipping, or merge several.
    if (selection.size() == 1) {
        const auto& clipping = selection.front();
        // Either a URL or a URL source is enough to offer opening. The item is made once and then
        // reused.
        if (nonEmpty(clipping->url()) || nonEmpty(clipping->urlSource())) {
            if (!openURLMenuItem_)
                openURLMenuItem_ = std::make_shared<MenuItem>("Open in Browser", [this](MenuItem&) { openURL(); }, "o");
            // In the base layout (Copy 0, separator 1, Preview 2) the target is 1, which puts Open
            // in Browser between Copy and the separator.
            insertIfAbsent(menu, openURLMenuItem_, previewIndex() - 1);
        } else {
            removeIfPresent(menu, openURLMenuItem_);
        }
        // Preview is enabled only for exactly one selected clipping and disabled otherwise.
        previewMenuItem_->setEnabled(true);
        removeIfPresent(menu, mergeMenuItem_);
    } else {
        previewMenuItem_->setEnabled(false);
        // Several clippings can be merged only if each has non-empty text or a non-empty URL. A
        // single clipping with neither keeps the Merge row out.
        const bool mergeable = std::all_of(selection.begin(), selection.end(), [](const auto& clipping) {
            return nonEmpty(clipping->text()) || nonEmpty(clipping->url());
        });
        if (mergeable) {
            if (!mergeMenuItem_)
                mergeMenuItem_ = std::make_shared<MenuItem>(
                    "Merge Clippings", [this](MenuItem&) { mergeSelectedClippings(); }, "m");
            insertIfAbsent(menu, mergeMenuItem_, previewIndex() - 1);
        } else {
            removeIfPresent(menu, mergeMenuItem_);
        }
    }
    // 3: the sharing services, made anew.
    removeIfPresent(menu, shareMenuItem_);
    // Share is dropped and rebuilt on each opening because its submenu depends on the current
    // items. After the reset, a later removeIfPresent does nothing if no new row was built.
    shareMenuItem_.reset();
    auto items = sharingItemsForSelection();
    // Share is left out when there are no items to share or when the picker returns no menu.
    if (!items.empty())
        if (auto services = NSSharingServicePickerMenu::menuForSharingItems(
                items,
                [items](MenuItem& sender) {
                    // The chosen service travels as the item's represented object. any_cast on a
                    // pointer gives null for any other stored type, and the second test skips a
                    // stored null service.
                    const auto* service =
                        std::any_cast<std::shared_ptr<desktop::SharingService>>(&sender.representedObject());
                    if (service && *service) (*service)->performWithItems(items);
                },
                sharingDelegate_)) {
            shareMenuItem_ = std::make_shared<MenuItem>("Share");
            shareMenuItem_->setSubmenu(services);
            // Share sits right after Preview. The clamp keeps the index in range, as
            // insertIfAbsent does.
            menu.insertItem(shareMenuItem_, std::clamp(previewIndex() + 1, 0, menu.numberOfItems()));
        }
    // 4: the paste into the window the user worked in before ours.
    if (!directPasteItem_)
        directPasteItem_ = std::make_shared<MenuItem>("Paste in App", [this](MenuItem&) { pasteItems(); }, "v");
    auto front = frontApplication();
    // Without a front-application record, or without an earlier application other than this one,
    // the paste row is removed.
    auto foreign = front ? front->lastForeignApplication() : std::nullopt;
    if (!foreign) {
        removeIfPresent(menu, directPasteItem_);
    } else {
        // The bundle name is used, falling back to the bundle identifier when the name is empty.
        // An app with an empty name therefore shows as "Paste in " followed by its identifier.
        const std::string& name = foreign->bundleName.empty() ? foreign->bundleIdentifier : foreign->bundleName;
        directPasteItem_->setTitle("Paste in " + name);
        // The title is reset even when the row is already in the menu, so a change of target
        // renames the existing row.
        insertIfAbsent(menu, directPasteItem_, copyIndex() + 1);
    }
    // 5: Copy As, made anew, right below the copy item.
    removeIfPresent(menu, moreCopyOptionsMenuItem_);
    // Like Share, Copy As is rebuilt on each opening, and a null copyAsMenu() leaves it out.
    moreCopyOptionsMenuItem_.reset();
    if (auto copyAs = copyAsMenu()) {
        moreCopyOptionsMenuItem_ = std::make_shared<MenuItem>("Copy As ...");
        moreCopyOptionsMenuItem_->setSubmenu(copyAs);
        // Inserted right after Copy, after the paste row was placed. The order therefore ends up
        // Copy, Copy As, then Paste in.
        menu.insertItem(moreCopyOptionsMenuItem_, copyIndex() + 1);
    }
    // 6: the lists.
    auto lists = listsMenu();
    addToListMenuItem_->setSubmenu(lists);
    // A null lists menu disables Add to List instead of removing it.
    addToListMenuItem_->setEnabled(lists != nullptr);
}

// --- The application menu

const std::shared_ptr<desktop::Menu>& TLClippingsViewController::appMenu() {
    // Built once. The rows that follow the settings are kept in members so updateAppMenu can reach
    // them.
    if (appMenu_) return appMenu_;
    appMenu_ = std::make_shared<Menu>("Tavlo");
    // By default a row has an empty key equivalent and the Command modifier mask.
    auto add = [](Menu& menu, const std::string& title, std::function<void()> action, const char* key = "",
                  uint64_t mask = MenuItem::kCommandKeyMask) {
        auto item = std::make_shared<MenuItem>(title, [action](MenuItem&) { action(); }, key);
        item->setKeyEquivalentModifierMask(mask);
        menu.addItem(item);
        return item;
    };
    Menu& menu = *appMenu_;
    recordClipboardItem_ = add(menu, "Save Clipboard Automatically", [this] { captureClipboardHistory(); });
    saveClipboardItem_ = add(menu, "Save Current Clipboard", [this] { saveClipboard(); });
    clearClipboardMenuItem_ = add(menu, "Clear Clipboard", [this] { clearClipboard(); });
    plainTextMenuItem_ = add(menu, "Plain Text Mode", [this] { togglePlainTextMode(); });
    menu.addItem(MenuItem::separatorItem());
    add(menu, "New Text Clipping", [this] { newTextClipping(); }, "n");
    menu.addItem(MenuItem::separatorItem());
    // Attach and Float use different modifiers and different letters, so their shortcuts stay
    // apart.
    attachMenuItem_ = add(menu, "Attach to Tray Icon", [this] { toggleAttachToMenuBar(); }, "w",
                          MenuItem::kCommandKeyMask | MenuItem::kAlternateKeyMask);
    floatWindowMenuItem_ = add(menu, "Float Window", [this] { keepWindowAfloat(); }, "W",
                               MenuItem::kCommandKeyMask | MenuItem::kShiftKeyMask);
    add(menu, "Sync Now", [this] { syncWithiCloud(); }, "s");
    menu.addItem(MenuItem::separatorItem());
    add(menu, "Preferences...", [this] { showPreferencesWindow(); }, ",");
    add(menu, "About Tavlo", [this] { showAbout(); });
    auto help = std::make_shared<Menu>("Help");
    // The FAQ row appears only when the bundle carries README.md, and each link row only when its
    // address is set.
    if (foundation::Bundle::main()->pathForResource("README", "md")) add(*help, "Help/FAQ", [this] { showFAQ(); });
    if (!supportMailto().empty()) add(*help, "Contact Support", [this] { contactSupport(); });
    if (!infoString(kAppStoreAddressKey).empty()) add(*help, "Rate Tavlo", [this] { rateOnAppStore(); });
    if (!infoString(kMobileAppStoreAddressKey).empty())
        add(*help, "Get Tavlo for iOS", [this] { getTavloForiOS(); });
    if (!infoString(kWebsiteAddressKey).empty())
        add(*help, "Visit " + infoString(kWebsiteNameKey), [this] { visitTavloWebpage(); });
    if (!infoString(kSocialPageAddressKey).empty())
        add(*help, "Follow Tavlo on " + infoString(kSocialPageNameKey), [this] { followTavloSocial(); });
    // An empty Help submenu is never attached, so a bundle with no README and no addresses shows
    // no Help row.
    if (help->numberOfItems() > 0) {
        auto item = std::make_shared<MenuItem>("Help");
        item->setSubmenu(help);
        menu.addItem(item);
    }
    menu.addItem(MenuItem::separatorItem());
    add(menu, "Quit Tavlo", [this] { quitApplication(); }, "q");
    // The same hook as the rows' menu refreshes this menu before each showing.
    appMenu_->setAboutToShow([this](Menu& shown) { menuWillOpen(shown); });
    return appMenu_;
}

// State is read afresh from the settings and the pasteboard manager at every opening, so changes
// made elsewhere show up.
void TLClippingsViewController::updateAppMenu(desktop::Menu&) {
    auto suite = TLSettings();
    floatWindowMenuItem_->setState(stateFor(suite->boolForKey(TLUserDefaultsFloatWindow)));
    // The hotkeys stored for these items give their key equivalents.
    HKShortcutView::setKeyEquivalentOfMenuItem(*recordClipboardItem_, TLHotkeyToggleClipboardRecorder);
    HKShortcutView::setKeyEquivalentOfMenuItem(*saveClipboardItem_, TLHotkeySaveClipboard);
    HKShortcutView::setKeyEquivalentOfMenuItem(*clearClipboardMenuItem_, TLHotkeyClearClipboardKey);
    HKShortcutView::setKeyEquivalentOfMenuItem(*plainTextMenuItem_, TLHotkeyTogglePlainText);
    auto manager = pasteboardManager();
    // On means capture is running. A missing manager reads as off.
    recordClipboardItem_->setState(stateFor(manager && !manager->isPaused()));
    // Answered from the change count and the offered types: another
    // program's content is never read for these.
    ClipboardState clipboard;
    // An injected clipboardState_ callback takes precedence over asking the general pasteboard.
    if (clipboardState_) clipboard = clipboardState_();
    else if (auto pasteboard = manager ? manager->generalPasteboard() : nullptr)
        clipboard = {pasteboard->isSaved(), pasteboard->numberOfPasteboardItems()};
    // Save needs content that is present and not yet saved; Clear needs only content. For example,
    // saved true with 2 items disables Save and enables Clear.
    saveClipboardItem_->setEnabled(!clipboard.saved && clipboard.items > 0);
    clearClipboardMenuItem_->setEnabled(clipboard.items > 0);
    plainTextMenuItem_->setState(stateFor(suite->boolForKey(TLUserDefaultsPlainTextMode)));
    // Attaching needs the tray icon. Without it the row is unchecked and disabled; with it,
    // checked means the window is not detached.
    if (suite->boolForKey(TLUserDefaultsShowsMenuBarIcon)) {
        attachMenuItem_->setEnabled(true);
        attachMenuItem_->setState(stateFor(!suite->boolForKey(TLUserDefaultsWindowIsDetached)));
    } else {
        attachMenuItem_->setState(MenuItem::State::Off);
        attachMenuItem_->setEnabled(false);
    }
}

void TLClippingsViewController::showAppMenu() {
    auto& menu = appMenu();
    // The menu opens at the settings button's top-left corner in global coordinates, or at the
    // panel's corner if there is no button.
    QPoint at = settingsButton_ ? settingsButton_->mapToGlobal(QPoint(0, 0)) : mapToGlobal(QPoint(0, 0));
    menu->popUp(at);
}

// --- The application menu's actions

void TLClippingsViewController::captureClipboardHistory() {
    // Instead of toggling here, this posts the same notification name the hotkey uses, so one
    // observer serves both paths.
    foundation::NotificationCenter::defaultCenter().post(TLHotkeyToggleClipboardRecorder);
}

void TLClippingsViewController::saveClipboard() {
    auto manager = pasteboardManager();
    auto pasteboard = manager ? manager->generalPasteboard() : nullptr;
    // Beeps when there is no pasteboard or its content is already saved, the same case in which
    // the row is disabled.
    if (!pasteboard || pasteboard->isSaved()) {
        beep();
        return;
    }
    // The list on show, which is null for the main history, is passed along with the pasteboard.
    manager->saveContentsOfPasteboard(pasteboard, list_, true);
}

void TLClippingsViewController::clearClipboard() {
    auto manager = pasteboardManager();
    auto pasteboard = manager ? manager->generalPasteboard() : nullptr;
    if (!pasteboard) return;
    // The pasteboard is emptied by writing no items. The change count is read only after that
    // write, so it reflects the cleared state.
    pasteboard->copyPasteboardItems({});
    const int64_t count = pasteboard->changeCount();
    auto suite = TLSettings();
    // The new count and an empty array of clipping IDs are stored together and flushed by
    // synchronize.
    suite->setInteger(count, TLUserDefaultsPasteboardChangeCount);
    suite->setObject(foundation::PlistValue(foundation::PlistValue::Array{}), TLUserDefaultsPasteboardClippingIDs);
    suite->synchronize();
    // Capture must not take the emptied clipboard for new content.
    manager->setPasteboardChangeCount(count);
    // Order matters: the now-empty IDs are reread, the marks reapplied, and only then is the table
    // reloaded, so no row keeps a stale mark.
    readPasteboardClippingIDs();
    applyPasteboardMarks();
    reloadTable();
}

void TLClippingsViewController::togglePlainTextMode() {
    auto suite = TLSettings();
    // Writes the negation of the stored value and updates the mark at once, without waiting for
    // the next opening.
    const bool on = !suite->boolForKey(TLUserDefaultsPlainTextMode);
    suite->setBool(on, TLUserDefaultsPlainTextMode);
    suite->synchronize();
    if (plainTextMenuItem_) plainTextMenuItem_->setState(stateFor(on));
}

void TLClippingsViewController::toggleAttachToMenuBar() {
    auto suite = TLSettings();
    // Without the tray icon this action just beeps, matching the disabled row.
    if (!suite->boolForKey(TLUserDefaultsShowsMenuBarIcon)) {
        beep();
        return;
    }
    // The focused widget is remembered before the detach notification and refocused afterwards.
    QWidget* focus = QApplication::focusWidget();
    foundation::NotificationCenter::defaultCenter().post(TLDetachWindowNotification);
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    // The setting is read again after the post, so the mark follows whatever the notification's
    // handler stored.
    if (attachMenuItem_) attachMenuItem_->setState(stateFor(!TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached)));
}

void TLClippingsViewController::keepWindowAfloat() {
    // An injected action replaces the default, which is to flip the stored float setting.
    if (keepWindowAfloatAction_) {
        keepWindowAfloatAction_();
        return;
    }
    auto suite = TLSettings();
    suite->setBool(!suite->boolForKey(TLUserDefaultsFloatWindow), TLUserDefaultsFloatWindow);
    suite->synchronize();
}

void TLClippingsViewController::showAbout() { foundation::NotificationCenter::defaultCenter().post(TLShowAboutWindow); }

void TLClippingsViewController::quitApplication() { QCoreApplication::quit(); }

void TLClippingsViewController::showFAQ() {
    // The help page is the README the bundle carries.
    if (auto readme = foundation::Bundle::main()->pathForResource("README", "md"))
        desktop::Workspace::current()->openFile(*readme);
    else
        beep();
}

// Builds a mailto with empty subject and body, percent-encoding only spaces. A space in the
// configured address becomes %20, and an unset address gives "".
std::string TLClippingsViewController::supportMailto() {
    std::string address = infoString(kSupportEmailKey);
    if (address.empty()) return {};
    std::string mailto = "mailto:" + address + "?Subject=&body=";
    std::string escaped;
    for (char c : mailto) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    return escaped;
}

void TLClippingsViewController::contactSupport() {
    std::string mailto = supportMailto();
    // Beeps when no address is configured or the workspace fails to open the mailto.
    if (mailto.empty() || !desktop::Workspace::current()->openURL(mailto)) beep();
}

// Shared by the four link actions: opens the address stored under the key, beeping when it is
// missing or fails to open.
void TLClippingsViewController::openInfoAddress(const char* key) {
    std::string address = infoString(key);
    if (address.empty() || !desktop::Workspace::current()->openURL(address)) beep();
}

void TLClippingsViewController::rateOnAppStore() { openInfoAddress(kAppStoreAddressKey); }

void TLClippingsViewController::getTavloForiOS() { openInfoAddress(kMobileAppStoreAddressKey); }

void TLClippingsViewController::visitTavloWebpage() { openInfoAddress(kWebsiteAddressKey); }

void TLClippingsViewController::followTavloSocial() { openInfoAddress(kSocialPageAddressKey); }
