#include "TLClippingsPaster.h"

#include <QGuiApplication>

#include <optional>
#include <utility>

#include "kit/TLPasteScript.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"

TLClippingsPaster::TLClippingsPaster(Panel panel) : panel_(std::move(panel)) {}

bool TLClippingsPaster::modifierKeysHeld() const {
    Qt::KeyboardModifiers held =
        panel_.keyboardModifiers ? panel_.keyboardModifiers() : QGuiApplication::queryKeyboardModifiers();
    // Caps Lock and Num Lock stay on for hours: they never hold a paste back.
    return held & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

bool TLClippingsPaster::pasteScriptIsInstalled() { return TLPasteScript::installedScript().has_value(); }

bool TLClippingsPaster::ensurePasteHelper() {
    if (pasteScriptIsInstalled()) return true;
    auto folder = foundation::Paths::applicationScripts();
    (void)foundation::Paths::createDirectory(folder);
    auto installed = TLPasteScript::installPasteScript(folder);
    if (!installed) {
        TLLogError(TLLogContextGeneral, "%@", installed.error().description());
        panel_.beep();
        panel_.notifyUser(kHelperFailedTitle, installed.error().localizedDescription());
        return false;
    }
    TLLogInfo(TLLogContextGeneral, "Paste helper installed at %@", TLPasteScript::scriptPath().string());
    panel_.notifyUser(kHelperInstalledTitle, kHelperInstalledText);
    return true;
}

void TLClippingsPaster::pasteInActiveApp(bool retainKey) {
    if (modifierKeysHeld()) {
        // The paste keys would mix with the keys still held.
        panel_.later(kModifierPollInterval, [this, retainKey] { pasteInActiveApp(retainKey); });
        return;
    }
    panel_.later(kPasteDelay, [this, retainKey] { runPasteScript(retainKey); });
}

void TLClippingsPaster::runPasteScript(bool retainKey) {
    auto script = TLPasteScript::installedScript();
    if (!script) return;
    auto front = panel_.frontApplication();
    auto manager = panel_.pasteboardManager();
    auto run = [front, manager, script = *script, retainKey] {
        auto& center = foundation::NotificationCenter::defaultCenter();
        if (retainKey) center.post(TLPanelTemporarilyResignKey);
        // Our window has the keyboard: the keys go to the window before it.
        if (front && !front->activateLastForeignWindow())
            TLLogWarning(TLLogContextGeneral, "The window to paste into did not become active");
        const auto claims = front ? front->lastForeignWindowClaims() : std::nullopt;
        const Keys keys = pasteKeysFor(claims);
        // Keys that paste PRIMARY find the clipboard's content there, for the
        // window pasted into to read once.
        std::weak_ptr<desktop::Pasteboard> lent;
        if (desktop::PasteKeystroke::pastesPrimarySelection(keys) && manager && manager->generalPasteboard())
            if (auto& pasteboard = manager->generalPasteboard()->pasteboard())
                if (pasteboard->lendToPrimarySelection(claims ? claims->window : 0)) lent = pasteboard;
        TLPasteScript::run(script, keys, [retainKey, lent](std::optional<foundation::Error> error) {
            // The keys went out: a window that was to read PRIMARY has had its chance.
            if (auto pasteboard = lent.lock()) pasteboard->endPrimaryLoanAfter(kPrimaryReadWait);
            if (error)
                TLLogError(TLLogContextGeneral, "%s AppleScript task error = %@", kCompletionName,
                           error->description());
            else TLLogInfo(TLLogContextGeneral, kScriptFinishedLine);
            if (retainKey) foundation::NotificationCenter::defaultCenter().post(TLPanelRegainKeyWindow);
        });
    };
    // The keys paste what the clipboard holds: the copies asked for first
    // are written before the script runs.
    if (manager) manager->afterPendingCopies(std::move(run));
    else run();
}

TLClippingsPaster::Keys TLClippingsPaster::pasteKeysFor(const std::optional<desktop::WindowClaims>& claims) {
    if (!claims) return Keys::ControlV;
    return desktop::PasteKeystroke::forWindow(claims->wmClass, claims->wmInstance, claims->applicationID);
}
