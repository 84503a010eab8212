#pragma once
// The clippings panel's application menu, opened by the settings button:
// saving the clipboard automatically or once, clearing it, plain-text mode,
// a new text clipping, attaching the window to the tray icon, floating it,
// Sync Now, the preferences, About, the help rows the bundle has addresses
// for, and Quit. Its states are brought up to date just before it opens.
//
// Main queue only.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class List;
class QWidget;
class TLPasteboardManager;
namespace desktop {
class Menu;
class MenuItem;
}  // namespace desktop

class TLClippingsAppMenu {
public:
    // The saved check and item count the menu's states come from.
    struct ClipboardState {
        bool saved = true;
        size_t items = 0;
    };

    // The panel's parts the menu works with and what it asks of the panel.
    struct Panel {
        // The menu opens at it.
        QWidget& button;
        // Whose clipboard the clipboard rows act on; null: none.
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
        // The list a saved clipboard goes to; null: the main history.
        std::function<std::shared_ptr<List>()> list;
        // The clipboard was emptied: the rows' clipboard marks are read again.
        std::function<void()> clipboardCleared;
        std::function<void()> newTextClipping;
        std::function<void()> sync;
        std::function<void()> showPreferences;
        std::function<void()> beep;
    };

    explicit TLClippingsAppMenu(Panel panel);
    ~TLClippingsAppMenu();
    TLClippingsAppMenu(const TLClippingsAppMenu&) = delete;
    TLClippingsAppMenu& operator=(const TLClippingsAppMenu&) = delete;

    // Made with its first use; brought up to date as it opens.
    const std::shared_ptr<desktop::Menu>& menu();
    bool isMenu(const desktop::Menu& menu) const { return menu_ && &menu == menu_.get(); }
    // Its states from the settings, the hotkeys and the clipboard now.
    void update();
    // An open menu may show states from before the clipboard's owner
    // answered: it is brought up to date.
    void updateIfOpen();
    // Opens it at the settings button.
    void show();
    // Where the menu's clipboard states come from; none: the pasteboard manager's clipboard.
    void setClipboardState(std::function<ClipboardState()> state) { clipboardState_ = std::move(state); }
    // How the window floats (the window's controller says); none: the setting alone flips.
    void setKeepWindowAfloatAction(std::function<void()> action) { keepWindowAfloatAction_ = std::move(action); }

    // The menu's actions.
    void captureClipboardHistory();
    void saveClipboard();
    void clearClipboard();
    void togglePlainTextMode();
    void toggleAttachToMenuBar();
    void keepWindowAfloat();
    void showAbout();
    void quitApplication();
    void showFAQ();
    void contactSupport();
    void rateOnAppStore();
    void getTavloForiOS();
    void visitTavloWebpage();
    void followTavloSocial();
    // The support mail address built from the bundle's support address; empty without one.
    static std::string supportMailto();

private:
    void openInfoAddress(const char* key);

    Panel panel_;
    std::shared_ptr<desktop::Menu> menu_;
    std::shared_ptr<desktop::MenuItem> floatWindowMenuItem_, recordClipboardItem_, saveClipboardItem_,
        clearClipboardMenuItem_, plainTextMenuItem_, attachMenuItem_;
    std::function<ClipboardState()> clipboardState_;
    std::function<void()> keepWindowAfloatAction_;
};
