/*
 * Builds and drives the panel's application menu. menu() creates it on the first call and keeps
 * it, wiring each item to an action here or to a callback in panel_. setAboutToShow makes update()
 * refresh check states, enabled flags and hotkey key equivalents each time the menu opens. Actions
 * mostly write settings through TLSettings and synchronize them, or post notifications to the
 * default center. update() dereferences the item pointers that menu() stores, so it assumes the
 * menu was built first.
 */
#include "TLClippingsAppMenu.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QWidget>

#include "hotkeys/HKShortcutView.h"
#include "kit/TLPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/Workspace.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using desktop::Menu;
using desktop::MenuItem;

// Turns a setting into the item's checkmark.
MenuItem::State stateFor(bool on) { return on ? MenuItem::State::On : MenuItem::State::Off; }

// The link addresses the bundle's Info.plist carries; a missing or empty one
// leaves its row out.
constexpr const char* kSupportEmailKey = "TLSupportEmail";
constexpr const char* kAppStoreAddressKey = "TLAppStoreURL";
constexpr const char* kMobileAppStoreAddressKey = "TLMobileAppStoreURL";
constexpr const char* kWebsiteAddressKey = "TLWebsiteURL";
constexpr const char* kWebsiteNameKey = "TLWebsiteName";
constexpr const char* kSocialPageAddressKey = "TLSocialPageURL";
constexpr const char* kSocialPageNameKey = "TLSocialPageName";

// A key that is missing, or whose value is not a string, gives an empty string.
std::string infoString(const char* key) {
    const auto& value = foundation::Bundle::main()->objectForInfoDictionaryKey(key);
    const std::string* text = value.asString();
    return text ? *text : std::string();
}

}  // namespace

TLClippingsAppMenu::TLClippingsAppMenu(Panel panel) : panel_(std::move(panel)) {}

TLClippingsAppMenu::~TLClippingsAppMenu() = default;

const std::shared_ptr<desktop::Menu>& TLClippingsAppMenu::menu() {
    if (menu_) return menu_;
    menu_ = std::make_shared<Menu>("Tavlo");
    // Items default to no key equivalent with the Command modifier; add returns the item so the
    // ones update() changes can be kept.
    auto add = [](Menu& menu, const std::string& title, std::function<void()> action, const char* key = "",
                  uint64_t mask = MenuItem::kCommandKeyMask) {
        auto item = std::make_shared<MenuItem>(
            title, [action](MenuItem&) { action(); }, key);
        item->setKeyEquivalentModifierMask(mask);
        menu.addItem(item);
        return item;
    };
    Menu& menu = *menu_;
    recordClipboardItem_ = add(menu, "Save Clipboard Automatically", [this] { captureClipboardHistory(); });
    saveClipboardItem_ = add(menu, "Save Current Clipboard", [this] { saveClipboard(); });
    clearClipboardMenuItem_ = add(menu, "Clear Clipboard", [this] { clearClipboard(); });
    plainTextMenuItem_ = add(menu, "Plain Text Mode", [this] { togglePlainTextMode(); });
    menu.addItem(MenuItem::separatorItem());
    add(
        menu, "New Text Clipping", [this] { panel_.newTextClipping(); }, "n");
    menu.addItem(MenuItem::separatorItem());
    attachMenuItem_ = add(
        menu, "Attach to Tray Icon", [this] { toggleAttachToMenuBar(); }, "w",
        MenuItem::kCommandKeyMask | MenuItem::kAlternateKeyMask);
    floatWindowMenuItem_ = add(
        menu, "Float Window", [this] { keepWindowAfloat(); }, "W", MenuItem::kCommandKeyMask | MenuItem::kShiftKeyMask);
    add(
        menu, "Sync Now", [this] { panel_.sync(); }, "s");
    menu.addItem(MenuItem::separatorItem());
    add(
        menu, "Preferences...", [this] { panel_.showPreferences(); }, ",");
    add(menu, "About Tavlo", [this] { showAbout(); });
    auto help = std::make_shared<Menu>("Help");
    // Help rows are decided once, when the menu is built, from the bundle and its Info.plist.
    if (foundation::Bundle::main()->pathForResource("README", "md")) add(*help, "Help/FAQ", [this] { showFAQ(); });
    if (!supportMailto().empty()) add(*help, "Contact Support", [this] { contactSupport(); });
    if (!infoString(kAppStoreAddressKey).empty()) add(*help, "Rate Tavlo", [this] { rateOnAppStore(); });
    if (!infoString(kMobileAppStoreAddressKey).empty()) add(*help, "Get Tavlo for iOS", [this] { getTavloForiOS(); });
    if (!infoString(kWebsiteAddressKey).empty())
        add(*help, "Visit " + infoString(kWebsiteNameKey), [this] { visitTavloWebpage(); });
    if (!infoString(kSocialPageAddressKey).empty())
        add(*help, "Follow Tavlo on " + infoString(kSocialPageNameKey), [this] { followTavloSocial(); });
    // An empty Help submenu is left out altogether.
    if (help->numberOfItems() > 0) {
        auto item = std::make_shared<MenuItem>("Help");
        item->setSubmenu(help);
        menu.addItem(item);
    }
    menu.addItem(MenuItem::separatorItem());
    add(
        menu, "Quit Tavlo", [this] { quitApplication(); }, "q");
    // The menu is rebuilt never, only refreshed on each opening.
    menu_->setAboutToShow([this](Menu&) { update(); });
    return menu_;
}

void TLClippingsAppMenu::update() {
    auto suite = TLSettings();
    floatWindowMenuItem_->setState(stateFor(suite->boolForKey(TLUserDefaultsFloatWindow)));
    // The hotkeys stored for these items give their key equivalents.
    HKShortcutView::setKeyEquivalentOfMenuItem(*recordClipboardItem_, TLHotkeyToggleClipboardRecorder);
    HKShortcutView::setKeyEquivalentOfMenuItem(*saveClipboardItem_, TLHotkeySaveClipboard);
    HKShortcutView::setKeyEquivalentOfMenuItem(*clearClipboardMenuItem_, TLHotkeyClearClipboardKey);
    HKShortcutView::setKeyEquivalentOfMenuItem(*plainTextMenuItem_, TLHotkeyTogglePlainText);
    auto manager = panel_.pasteboardManager();
    // Checked only when a manager exists and capture is not paused.
    recordClipboardItem_->setState(stateFor(manager && !manager->isPaused()));
    // Answered from the change count and the offered types: another
    // program's content is never read for these.
    ClipboardState clipboard;
    // An injected clipboardState_ takes precedence; without it, or without a manager or
    // pasteboard, the default ClipboardState is used.
    if (clipboardState_) clipboard = clipboardState_();
    else if (auto pasteboard = manager ? manager->generalPasteboard() : nullptr)
        clipboard = {pasteboard->isSaved(), pasteboard->numberOfPasteboardItems()};
    // Save needs unsaved content with at least one item; Clear needs any item.
    saveClipboardItem_->setEnabled(!clipboard.saved && clipboard.items > 0);
    clearClipboardMenuItem_->setEnabled(clipboard.items > 0);
    plainTextMenuItem_->setState(stateFor(suite->boolForKey(TLUserDefaultsPlainTextMode)));
    // Without the tray icon the item is unchecked and disabled; with it, it is checked while the
    // window is attached.
    if (suite->boolForKey(TLUserDefaultsShowsMenuBarIcon)) {
        attachMenuItem_->setEnabled(true);
        attachMenuItem_->setState(stateFor(!suite->boolForKey(TLUserDefaultsWindowIsDetached)));
    } else {
        attachMenuItem_->setState(MenuItem::State::Off);
        attachMenuItem_->setEnabled(false);
    }
}

void TLClippingsAppMenu::updateIfOpen() {
    // Nothing happens while the menu is unbuilt or hidden.
    if (menu_ && menu_->qMenu()->isVisible()) menu_->update();
}

// Builds the menu if needed and pops it up at the button's top-left corner in screen coordinates.
void TLClippingsAppMenu::show() { menu()->popUp(panel_.button.mapToGlobal(QPoint(0, 0))); }

// --- The application menu's actions

void TLClippingsAppMenu::captureClipboardHistory() {
    foundation::NotificationCenter::defaultCenter().post(TLHotkeyToggleClipboardRecorder);
}

void TLClippingsAppMenu::saveClipboard() {
    auto manager = panel_.pasteboardManager();
    auto pasteboard = manager ? manager->generalPasteboard() : nullptr;
    // Beeps in the cases where update() leaves Save disabled: no clipboard, or one already saved.
    if (!pasteboard || pasteboard->isSaved()) {
        panel_.beep();
        return;
    }
    // The clipboard is saved into the panel's current list.
    manager->saveContentsOfPasteboard(pasteboard, panel_.list(), true);
}

void TLClippingsAppMenu::clearClipboard() {
    auto manager = panel_.pasteboardManager();
    auto pasteboard = manager ? manager->generalPasteboard() : nullptr;
    if (!pasteboard) return;
    pasteboard->copyPasteboardItems({});
    // The change count is read after emptying, so it covers the clear itself.
    const int64_t count = pasteboard->changeCount();
    auto suite = TLSettings();
    // The stored count and the empty ID list go to settings, so the same state is known after a
    // restart.
    suite->setInteger(count, TLUserDefaultsPasteboardChangeCount);
    suite->setObject(foundation::PlistValue(foundation::PlistValue::Array{}), TLUserDefaultsPasteboardClippingIDs);
    suite->synchronize();
    // Capture must not take the emptied clipboard for new content.
    manager->setPasteboardChangeCount(count);
    panel_.clipboardCleared();
}

void TLClippingsAppMenu::togglePlainTextMode() {
    auto suite = TLSettings();
    // Flips the stored value and checks the item at once, since the menu may be open.
    const bool on = !suite->boolForKey(TLUserDefaultsPlainTextMode);
    suite->setBool(on, TLUserDefaultsPlainTextMode);
    suite->synchronize();
    if (plainTextMenuItem_) plainTextMenuItem_->setState(stateFor(on));
}

void TLClippingsAppMenu::toggleAttachToMenuBar() {
    auto suite = TLSettings();
    // Attaching means nothing without the tray icon, so this beeps.
    if (!suite->boolForKey(TLUserDefaultsShowsMenuBarIcon)) {
        panel_.beep();
        return;
    }
    // The focused widget is kept across the notification's observers and given focus again
    // afterwards.
    QWidget* focus = QApplication::focusWidget();
    foundation::NotificationCenter::defaultCenter().post(TLDetachWindowNotification);
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    // The setting is read again because the notification's observers may have changed it.
    if (attachMenuItem_) attachMenuItem_->setState(stateFor(!TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached)));
}

void TLClippingsAppMenu::keepWindowAfloat() {
    // An injected action replaces the default toggle of the stored setting.
    if (keepWindowAfloatAction_) {
        keepWindowAfloatAction_();
        return;
    }
    auto suite = TLSettings();
    suite->setBool(!suite->boolForKey(TLUserDefaultsFloatWindow), TLUserDefaultsFloatWindow);
    suite->synchronize();
}

void TLClippingsAppMenu::showAbout() { foundation::NotificationCenter::defaultCenter().post(TLShowAboutWindow); }

void TLClippingsAppMenu::quitApplication() { QCoreApplication::quit(); }

void TLClippingsAppMenu::showFAQ() {
    // The help page is the README the bundle carries.
    if (auto readme = foundation::Bundle::main()->pathForResource("README", "md"))
        desktop::Workspace::current()->openFile(*readme);
    else panel_.beep();
}

std::string TLClippingsAppMenu::supportMailto() {
    std::string address = infoString(kSupportEmailKey);
    if (address.empty()) return {};
    // Only spaces are escaped: "a b" becomes "mailto:a%20b?Subject=&body=".
    std::string mailto = "mailto:" + address + "?Subject=&body=";
    std::string escaped;
    for (char c : mailto) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    return escaped;
}

void TLClippingsAppMenu::contactSupport() {
    std::string mailto = supportMailto();
    // Beeps when there is no address or the mail link cannot be opened.
    if (mailto.empty() || !desktop::Workspace::current()->openURL(mailto)) panel_.beep();
}

void TLClippingsAppMenu::openInfoAddress(const char* key) {
    std::string address = infoString(key);
    // Beeps when the Info.plist value is missing or the address cannot be opened.
    if (address.empty() || !desktop::Workspace::current()->openURL(address)) panel_.beep();
}

void TLClippingsAppMenu::rateOnAppStore() { openInfoAddress(kAppStoreAddressKey); }

void TLClippingsAppMenu::getTavloForiOS() { openInfoAddress(kMobileAppStoreAddressKey); }

void TLClippingsAppMenu::visitTavloWebpage() { openInfoAddress(kWebsiteAddressKey); }

void TLClippingsAppMenu::followTavloSocial() { openInfoAddress(kSocialPageAddressKey); }
