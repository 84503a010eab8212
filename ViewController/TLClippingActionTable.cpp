/*
 * Decides, holding no state, what the clippings panel does for each input. settingsKey picks the
 * settings key holding the action code for a click or a Return, and action turns that code into an
 * Operation with its closing, paste-script and delayed-delete flags. commandForKey maps a key and
 * the panel state to a KeyCommand, trying fixed keys first, then digits, then letter bindings with
 * exact modifiers, and finally typing into the search.
 */
#include "TLClippingActionTable.h"

#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/KeyEvent.h"

namespace {

using K = desktop::KeyEvent;
using Table = TLClippingActionTable;

// Short names for KeyEvent's modifier masks; the comparisons below are exact, so a binding for
// Ctrl does not match Ctrl+Shift.
constexpr uint64_t kCommand = K::kCommandKeyMask;
constexpr uint64_t kOption = K::kAlternateKeyMask;
constexpr uint64_t kControl = K::kControlKeyMask;
constexpr uint64_t kShift = K::kShiftKeyMask;

}  // namespace

// Clicks ignore modifiers. Return picks its key from exactly one of Super, Ctrl or Alt; no
// modifier, Shift alone, or any combination such as Ctrl+Alt falls back to the plain Return key.
const char* TLClippingActionTable::settingsKey(Input input, uint64_t modifierFlags) {
    switch (input) {
    case Input::DoubleClick: return TLUserDefaultsDoubleClickAction;
    case Input::OptionClick: return TLUserDefaultsOptionClickActionKey;
    case Input::Return: break;
    }
    switch (modifierFlags & K::kDeviceIndependentModifierFlagsMask) {
    case kControl: return TLUserDefaultsControlReturnActionKey;
    case kCommand: return TLUserDefaultsCommandReturnActionKey;
    case kOption: return TLUserDefaultsOptionReturnActionKey;
    default: return TLUserDefaultsReturnActionKey;
    }
}

// Example: code 3 with the setting on closes, code 6 with it on stays, and any code with it off
// stays.
bool TLClippingActionTable::closingRuleCloses(int64_t code, bool closesWindowSetting) {
    return closesWindowSetting && code != 1 && code != 6 && code != 7;
}

// Code 9 is mapped to 3 before the closing rule, so it closes as 3 does; for the other inputs 9 is
// an unknown code.
TLClippingActionTable::Action TLClippingActionTable::action(Input input, int64_t code, bool closesWindowSetting,
                                                            uint64_t modifierFlags) {
    // "Paste in App", which the General pane offers for double-click only.
    if (input == Input::DoubleClick && code == 9) code = 3;
    Action action;
    action.closesWindow = closingRuleCloses(code, closesWindowSetting);
    switch (code) {
    // On Return, code 1 passes the key on instead of previewing.
    case 1: action.operation = input == Input::Return ? Operation::PassOn : Operation::Preview; break;
    case 2: action.operation = Operation::Copy; break;
    case 3: action.operation = Operation::Paste; break;
    case 4: action.operation = Operation::CopyPlainText; break;
    case 5: action.operation = Operation::PastePlainText; break;
    case 6: action.operation = Operation::CopyAsMenu; break;
    case 7: action.operation = Operation::PasteAsMenu; break;
    case 8: action.operation = Operation::OpenURL; break;
    // Code 0 and unknown codes make clicks do nothing and pass Return on, while closesWindow may
    // still be set for them.
    default: action.operation = input == Input::Return ? Operation::PassOn : Operation::None; break;
    }
    // Only the paste variants, 3, 5 and 7, need the paste script.
    action.needsPasteScript = code == 3 || code == 5 || code == 7;
    // Only copy or paste from Return, with exactly the deleting modifiers. As that set is a
    // combination, settingsKey gives the plain Return key for it, so the plain Return's code is
    // the one tested here.
    action.deletesSelectionLater = input == Input::Return && (code == 2 || code == 3) &&
                                   (modifierFlags & K::kDeviceIndependentModifierFlagsMask) == kDeletingReturnModifiers;
    return action;
}

// --- Keys

TLClippingActionTable::KeyCommand TLClippingActionTable::moveCommandForKey(const desktop::KeyEvent& key) {
    // The whole word: a keypad arrow carries the numeric-pad bit and is no match.
    if (key.modifierFlags() != kCommand) return {Key::PassOn};
    // Only the Up and Down arrow characters with exactly Ctrl match; everything else passes on.
    if (key.character() == K::kUpArrowFunctionKey) return {Key::MoveUp};
    if (key.character() == K::kDownArrowFunctionKey) return {Key::MoveDown};
    return {Key::PassOn};
}

namespace {

// Typing in the table searches: the key's characters, unless Ctrl or Super
// is held, the key writes only blanks, or it is Left or Right.
Table::KeyCommand typeToSearch(const desktop::KeyEvent& key) {
    if (key.deviceIndependentModifierFlags() & (kCommand | kControl)) return {Table::Key::PassOn};
    if (key.characters().trimmed().isEmpty()) return {Table::Key::PassOn};
    if (key.keyCode() == K::kLeftArrowKeyCode || key.keyCode() == K::kRightArrowKeyCode) return {Table::Key::PassOn};
    const char16_t c = key.character();
    if (c < u' ' || c == 0x7F) return {Table::Key::PassOn};                       // control characters
    if (c >= K::kUpArrowFunctionKey && c <= 0xF8FF) return {Table::Key::PassOn};  // arrows and function keys
    return {Table::Key::TypeToSearch};
}

// Ctrl, Alt and Super with a digit copy rows at positions 0 to 9, 10 to 19 and 20 to 29, with 0 as
// the tenth. Example: Ctrl+3 gives CopyRow 2, Alt+0 gives 19 and Super+0 gives 29. Super+Alt
// chooses a list by the digit itself, so Super+Alt+0 gives 0.
Table::KeyCommand digitCommand(const desktop::KeyEvent& key, const Table::PanelState& state) {
    const int digit = key.character() - u'0';
    // The tenth row answers to 0.
    const int position = digit == 0 ? 9 : digit - 1;
    switch (key.deviceIndependentModifierFlags()) {
    case kCommand: return {Table::Key::CopyRow, position};
    case kOption: return {Table::Key::CopyRow, position + 10};
    case kControl: return {Table::Key::CopyRow, position + 20};
    case kControl | kOption: return {Table::Key::ChooseList, digit};
    default: break;
    }
    // A bare digit (a keypad digit is not bare) starts the search.
    if (key.modifierFlags() == 0 && !state.searching) return {Table::Key::StartSearch, digit};
    // A bare digit while searching is swallowed, as is a digit with Shift or any unbound set of
    // modifiers.
    return {Table::Key::None};
}

}  // namespace

// Backspace, Delete, Escape, Space and Return are taken whatever the modifiers, and digits never
// reach the search fallback. A letter whose binding does not match, such as Ctrl+C with nothing
// selected, falls through to typeToSearch, which passes it on because Ctrl is held.
TLClippingActionTable::KeyCommand TLClippingActionTable::commandForKey(const desktop::KeyEvent& key,
                                                                       const PanelState& state) {
    const char16_t c = key.character();
    const uint64_t flags = key.deviceIndependentModifierFlags();
    const bool selection = state.selectedCount > 0;
    auto is = [flags](uint64_t exactly) { return flags == exactly; };

    switch (c) {
    case K::kBackspaceCharacter:
    case K::kDeleteFunctionKey: return {selection ? Key::Delete : Key::PassOn};
    case K::kEscapeCharacter: return {Key::Escape};
    case u' ': return {selection ? Key::Space : Key::PassOn};
    case K::kReturnCharacter: return {Key::Return};
    default: break;
    }
    if (c >= u'0' && c <= u'9') return digitCommand(key, state);

    // Shifted bindings are listed under their capital letter, the character the key event carries
    // with Shift held.
    switch (c) {
    case u'a':
        if (is(kCommand)) return {Key::SelectAll};
        break;
    case u'c':
        if (is(kCommand) && selection) return {Key::Copy};
        break;
    case u'f':
        if (is(kCommand)) return {Key::Find};
        break;
    case u'h':
        if (is(kControl)) return {Key::NextRow};
        break;
    case u'n':
        if (is(kControl)) return {Key::NextRow};
        if (is(kCommand)) return {Key::NewTextClipping};
        break;
    case u'p':
    case u't':
        if (is(kControl)) return {Key::PreviousRow};
        break;
    case u'l':
        // While searching, Ctrl+L is swallowed; Alt+L also needs a list on show.
        if (is(kCommand)) return {state.searching ? Key::None : Key::ListsMenu};
        if (is(kOption)) return {!state.searching && state.listShown ? Key::ListMenu : Key::None};
        break;
    case u'm':
        if (is(kCommand)) return {Key::Merge};
        break;
    case u'o':
        if (is(kCommand)) return {selection ? Key::OpenURL : Key::Beep};
        break;
    case u's':
        if (is(kCommand)) return {Key::Sync};
        break;
    case u'v':
        if (is(kCommand) && selection) return {Key::Paste};
        break;
    case u'w':
        if (is(kCommand | kOption)) return {Key::ToggleAttach};
        break;
    case u'C':
        // Copy As needs exactly one selected row; with more, the key falls through and is passed
        // on.
        if (is(kCommand | kShift) && state.selectedCount == 1) return {Key::CopyAsMenu};
        break;
    case u'L':
        if (is(kCommand | kShift)) return {selection ? Key::AddToListMenu : Key::Beep};
        break;
    case u'N':
        if (is(kCommand | kShift)) return {Key::NewList};
        break;
    case u'S':
        if (is(kCommand | kShift)) return {Key::Share};
        break;
    default: break;
    }
    return typeToSearch(key);
}
