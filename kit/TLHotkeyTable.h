#pragma once
// The application's global hotkeys, one row each: its defaults key, its
// default shortcut (a US virtual key code and modifier flags: Shift 0x20000,
// Control 0x40000, Option 0x80000, Command 0x100000), what it does and how a
// launch registers its default. Everything else derives from the rows: the
// Hotkeys pane shows a recorder for each named row, in table order; a launch
// registers the defaults and binds every row to its action; the README's
// table lists them in this order. hotkeys/README.md says how to add one.

#include <array>
#include <cstdint>
#include <string_view>

#include "TLUserDefaultsKeys.h"

// What a hotkey does when pressed.
enum class TLHotkeyAction {
    // Posts its defaults key as a notification, object nil; the panel acts on it.
    PostItsKey,
    // The application delegate's actions of the same names, with no sender.
    ToggleAutoSave,
    SaveCurrentClipboard,
    ClearClipboard,
    TogglePlainText,
    // Logs "Copy n" / "Paste n" (the 0 key counts as the tenth) and posts
    // TLCopyClippingAtIndexNotification / TLPasteClippingAtIndexNotification
    // with the row's digit.
    CopyClippingAt,
    PasteClippingAt,
};

// Errors, not warnings, in every build: a value of TLHotkeyAction without its
// case here does not compile, so a new kind of action gets its name with it.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
// The kind of action as the enumerator is spelled. The test delegates record
// a press under it, so their dispatch checks need no case per kind.
constexpr const char* hotkeyActionName(TLHotkeyAction action) {
    switch (action) {
    case TLHotkeyAction::PostItsKey: return "PostItsKey";
    case TLHotkeyAction::ToggleAutoSave: return "ToggleAutoSave";
    case TLHotkeyAction::SaveCurrentClipboard: return "SaveCurrentClipboard";
    case TLHotkeyAction::ClearClipboard: return "ClearClipboard";
    case TLHotkeyAction::TogglePlainText: return "TogglePlainText";
    case TLHotkeyAction::CopyClippingAt: return "CopyClippingAt";
    case TLHotkeyAction::PasteClippingAt: return "PasteClippingAt";
    }
    return "";
}
#pragma GCC diagnostic pop

struct TLHotkeyRow {
    const char* key;
    uint64_t keyCode;
    uint64_t modifierFlags;
    // What it does in a word or three: the Hotkeys pane's label (before its
    // colon) and the README table's second column.
    const char* label;
    TLHotkeyAction action;
    // The position the numbered rows copy or paste at; -1 for the named rows.
    int digit = -1;
    // Defaults are never stored, so every launch registers them anew. The
    // first-run list is registered together while the flag
    // TLUserDefaultsHotkeysRegistered reads NO from the settings suite (it is
    // written to the standard defaults only, so in practice at every launch).
    bool inFirstRunList = false;
    // A named hotkey that came after the first-run list: its default is also
    // registered on its own whenever the user holds no value for it, so people
    // who ran Tavlo before it existed get it too. Every new named row sets it.
    bool afterFirstRunList = false;

    // The numbered rows have no editor; their defaults are registered together
    // whenever the user holds no value for tlhotkeys::kNumberedDefaultsGuard.
    constexpr bool numbered() const {
        return action == TLHotkeyAction::CopyClippingAt || action == TLHotkeyAction::PasteClippingAt;
    }
};

namespace tlhotkeys {
inline constexpr uint64_t kControlShift = 0x60000;
inline constexpr uint64_t kControlOptionShift = 0xE0000;
inline constexpr uint64_t kControlOptionCommand = 0x1C0000;
inline constexpr const char* kNumberedDefaultsGuard = "TLHotkeyCopyClipping0";
}  // namespace tlhotkeys

inline constexpr std::array TLHotkeyTable = {
    TLHotkeyRow{.key = TLHotkeyShowApplication,
                .keyCode = 8,
                .modifierFlags = tlhotkeys::kControlShift,
                .label = "Show Tavlo",
                .action = TLHotkeyAction::PostItsKey,
                .inFirstRunList = true},
    TLHotkeyRow{.key = TLHotkeyNextList,
                .keyCode = 37,
                .modifierFlags = tlhotkeys::kControlShift,
                .label = "Next list",
                .action = TLHotkeyAction::PostItsKey,
                .inFirstRunList = true},
    TLHotkeyRow{.key = TLHotkeyCopyNextClipping,
                .keyCode = 30,
                .modifierFlags = tlhotkeys::kControlShift,
                .label = "Copy next clipping",
                .action = TLHotkeyAction::PostItsKey,
                .inFirstRunList = true},
    TLHotkeyRow{.key = TLHotkeyPasteNextClippingKey,
                .keyCode = 30,
                .modifierFlags = tlhotkeys::kControlOptionShift,
                .label = "Paste next clipping",
                .action = TLHotkeyAction::PostItsKey,
                .afterFirstRunList = true},
    TLHotkeyRow{.key = TLHotkeyToggleClipboardRecorder,
                .keyCode = 8,
                .modifierFlags = tlhotkeys::kControlOptionCommand,
                .label = "Save clipboard automatically on/off",
                .action = TLHotkeyAction::ToggleAutoSave,
                .inFirstRunList = true},
    TLHotkeyRow{.key = TLHotkeySaveClipboard,
                .keyCode = 1,
                .modifierFlags = tlhotkeys::kControlShift,
                .label = "Save current clipboard",
                .action = TLHotkeyAction::SaveCurrentClipboard,
                .inFirstRunList = true},
    TLHotkeyRow{.key = TLHotkeyClearClipboardKey,
                .keyCode = 7,
                .modifierFlags = tlhotkeys::kControlShift,
                .label = "Clear clipboard",
                .action = TLHotkeyAction::ClearClipboard,
                .inFirstRunList = true},
    // Came after the first-run list and joined it too.
    TLHotkeyRow{.key = TLHotkeyTogglePlainText,
                .keyCode = 17,
                .modifierFlags = tlhotkeys::kControlShift,
                .label = "Plain text mode on/off",
                .action = TLHotkeyAction::TogglePlainText,
                .inFirstRunList = true,
                .afterFirstRunList = true},
    // Digits 1 to 9 are key codes 18, 19, 20, 21, 23, 22, 26, 28, 25; 0 is 29.
    TLHotkeyRow{"TLHotkeyCopyClipping1", 18, tlhotkeys::kControlShift, "Copy clipping 1",
                TLHotkeyAction::CopyClippingAt, 1},
    TLHotkeyRow{"TLHotkeyCopyClipping2", 19, tlhotkeys::kControlShift, "Copy clipping 2",
                TLHotkeyAction::CopyClippingAt, 2},
    TLHotkeyRow{"TLHotkeyCopyClipping3", 20, tlhotkeys::kControlShift, "Copy clipping 3",
                TLHotkeyAction::CopyClippingAt, 3},
    TLHotkeyRow{"TLHotkeyCopyClipping4", 21, tlhotkeys::kControlShift, "Copy clipping 4",
                TLHotkeyAction::CopyClippingAt, 4},
    TLHotkeyRow{"TLHotkeyCopyClipping5", 23, tlhotkeys::kControlShift, "Copy clipping 5",
                TLHotkeyAction::CopyClippingAt, 5},
    TLHotkeyRow{"TLHotkeyCopyClipping6", 22, tlhotkeys::kControlShift, "Copy clipping 6",
                TLHotkeyAction::CopyClippingAt, 6},
    TLHotkeyRow{"TLHotkeyCopyClipping7", 26, tlhotkeys::kControlShift, "Copy clipping 7",
                TLHotkeyAction::CopyClippingAt, 7},
    TLHotkeyRow{"TLHotkeyCopyClipping8", 28, tlhotkeys::kControlShift, "Copy clipping 8",
                TLHotkeyAction::CopyClippingAt, 8},
    TLHotkeyRow{"TLHotkeyCopyClipping9", 25, tlhotkeys::kControlShift, "Copy clipping 9",
                TLHotkeyAction::CopyClippingAt, 9},
    TLHotkeyRow{"TLHotkeyCopyClipping0", 29, tlhotkeys::kControlShift, "Copy clipping 10",
                TLHotkeyAction::CopyClippingAt, 0},
    TLHotkeyRow{"TLHotkeyPasteClipping1", 18, tlhotkeys::kControlOptionShift, "Paste clipping 1",
                TLHotkeyAction::PasteClippingAt, 1},
    TLHotkeyRow{"TLHotkeyPasteClipping2", 19, tlhotkeys::kControlOptionShift, "Paste clipping 2",
                TLHotkeyAction::PasteClippingAt, 2},
    TLHotkeyRow{"TLHotkeyPasteClipping3", 20, tlhotkeys::kControlOptionShift, "Paste clipping 3",
                TLHotkeyAction::PasteClippingAt, 3},
    TLHotkeyRow{"TLHotkeyPasteClipping4", 21, tlhotkeys::kControlOptionShift, "Paste clipping 4",
                TLHotkeyAction::PasteClippingAt, 4},
    TLHotkeyRow{"TLHotkeyPasteClipping5", 23, tlhotkeys::kControlOptionShift, "Paste clipping 5",
                TLHotkeyAction::PasteClippingAt, 5},
    TLHotkeyRow{"TLHotkeyPasteClipping6", 22, tlhotkeys::kControlOptionShift, "Paste clipping 6",
                TLHotkeyAction::PasteClippingAt, 6},
    TLHotkeyRow{"TLHotkeyPasteClipping7", 26, tlhotkeys::kControlOptionShift, "Paste clipping 7",
                TLHotkeyAction::PasteClippingAt, 7},
    TLHotkeyRow{"TLHotkeyPasteClipping8", 28, tlhotkeys::kControlOptionShift, "Paste clipping 8",
                TLHotkeyAction::PasteClippingAt, 8},
    TLHotkeyRow{"TLHotkeyPasteClipping9", 25, tlhotkeys::kControlOptionShift, "Paste clipping 9",
                TLHotkeyAction::PasteClippingAt, 9},
    TLHotkeyRow{"TLHotkeyPasteClipping0", 29, tlhotkeys::kControlOptionShift, "Paste clipping 10",
                TLHotkeyAction::PasteClippingAt, 0},
};

namespace tlhotkeys {

// The named rows (those the Hotkeys pane edits).
inline constexpr int kNamedRows = [] {
    int named = 0;
    for (const TLHotkeyRow& row : TLHotkeyTable) named += row.numbered() ? 0 : 1;
    return named;
}();

// A numbered row without its digit, a row a launch would never give a
// default, a key twice or a guard that is no numbered row does not build.
constexpr bool everyRowIsWellFormed() {
    bool guardIsNumbered = false;
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        if (row.numbered() != (row.digit >= 0 && row.digit <= 9)) return false;
        if (row.numbered() == (row.inFirstRunList || row.afterFirstRunList)) return false;
        int sameKey = 0;
        for (const TLHotkeyRow& other : TLHotkeyTable) sameKey += std::string_view(other.key) == row.key ? 1 : 0;
        if (sameKey != 1) return false;
        if (std::string_view(row.key) == kNumberedDefaultsGuard) guardIsNumbered = row.numbered();
    }
    return guardIsNumbered;
}
static_assert(everyRowIsWellFormed());

}  // namespace tlhotkeys
