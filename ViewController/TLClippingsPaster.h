#pragma once
// The clippings panel's paste into the window the user worked in before
// ours: it waits while Shift, Ctrl, Alt or Super is held (checking every
// 0.25 s), then 0.05 s more, and runs the paste script once the clipboard
// holds what was copied before. With retainKey the window stays in view while
// the script runs (TLPanelTemporarilyResignKey) and is told when it has
// finished (TLPanelRegainKeyWindow), whatever the script did; the keyboard
// stays in the window pasted into. The script presses the keys that window
// pastes with (a terminal's own, desktop::PasteKeystroke); where those paste
// the PRIMARY selection, the clipboard's content is lent there for this one
// paste: PRIMARY gets back what it held once the window has read it, or
// kPrimaryReadWait after the script has run, so no later middle click pastes
// it (a password, say). The paste helper comes with the program: the first
// paste that finds none installs it.
//
// Main queue only, except where an operation says otherwise.
#include <Qt>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/DesktopEntries.h"
#include "platform/desktop/PasteKeystroke.h"

class TLPasteboardManager;
namespace desktop {
class FrontApplication;
}

class TLClippingsPaster {
public:
    static constexpr double kModifierPollInterval = 0.25;
    static constexpr double kPasteDelay = 0.05;
    // How long after the paste keys went out PRIMARY stays lent to a window that has not read it.
    static constexpr std::chrono::milliseconds kPrimaryReadWait{3000};
    // The name the paste script's failure is logged under.
    static constexpr const char* kCompletionName = "-[TLClippingsViewController pasteInActiveApp:]_block_invoke";
    // Logged when the paste script has run without a fault.
    static constexpr const char* kScriptFinishedLine = "The paste script finished";
    static constexpr const char* kHelperInstalledTitle = "Paste Helper Installed";
    static constexpr const char* kHelperInstalledText =
        "Tavlo installed its paste helper and pastes with it from now on.";
    static constexpr const char* kHelperFailedTitle = "Paste Helper Not Installed";

    // What a paste asks of the panel.
    struct Panel {
        // The keys held now; none: the desktop's.
        std::function<Qt::KeyboardModifiers()> keyboardModifiers;
        // Tells the window a paste goes to; null: the paste goes to the window with the keyboard.
        std::function<std::shared_ptr<desktop::FrontApplication>()> frontApplication;
        // Whose pending copies the script waits for; null: none.
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
        // Runs the block after that many seconds, unless the panel went meanwhile.
        std::function<void(double seconds, std::function<void()> block)> later;
        // Tells the user in a desktop notification.
        std::function<void(const std::string& title, const std::string& text)> notifyUser;
        std::function<void()> beep;
    };

    explicit TLClippingsPaster(Panel panel);

    // Puts the paste keys into the window before ours, once no modifier is held.
    void pasteInActiveApp(bool retainKey);
    // Whether a paste script this program runs is installed. Any thread.
    static bool pasteScriptIsInstalled();
    // True when a paste can run. The first paste that finds no helper
    // installs it without asking and says so once in a notification; an
    // installation that fails is logged, beeps and says why in a
    // notification, and nothing is pasted.
    bool ensurePasteHelper();

    using Keys = desktop::PasteKeystroke::Keys;
    // The keys that paste into the window a paste goes to, by what it claims:
    // Ctrl+V when no window is known.
    static Keys pasteKeysFor(const std::optional<desktop::WindowClaims>& claims);

private:
    bool modifierKeysHeld() const;
    void runPasteScript(bool retainKey);

    Panel panel_;
};
