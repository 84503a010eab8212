/*
 * Checks the action table that turns clicks, Return and key presses in the clippings panel into
 * operations and key commands. kCodes writes out, for each settings code, what a click, a
 * double-click and Return do, whether the paste script is needed, and whether the window may
 * close. The first test crosses that table with every input, single modifier and closing setting.
 * Later tests check which settings key Return reads for each exact set of modifiers and the
 * delete-afterwards step of Super+Ctrl+Alt+Return. They also check the numbered row and list
 * shortcuts, the key bindings with their panel-state conditions, and the Ctrl-arrow moves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ViewController/TLClippingActionTable.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/KeyEvent.h"

namespace {

using Table = TLClippingActionTable;
using Input = Table::Input;
using Op = Table::Operation;
using Key = Table::Key;
using K = desktop::KeyEvent;

constexpr uint64_t kNone = 0;
// The test names do not follow the mask names: kCtrl is the command mask and kSuper the control
// mask, and every case below is written with the test names.
constexpr uint64_t kCtrl = K::kCommandKeyMask;
constexpr uint64_t kAlt = K::kAlternateKeyMask;
constexpr uint64_t kSuper = K::kControlKeyMask;
constexpr uint64_t kShift = K::kShiftKeyMask;
constexpr uint64_t kPad = K::kNumericPadKeyMask;

// What each code does after a click and after Return, written out once.
struct CodeRow {
    int code;
    Op click;
    Op doubleClick;
    Op returnKey;
    bool script;
    bool closesWhenSet;
};

// Code 0 does nothing on a click and passes Return on. Code 1 previews and never closes the
// window. In the rows themselves, only codes 3, 5 and 7 need the paste script.
const CodeRow kCodes[] = {
    {0, Op::None, Op::None, Op::PassOn, false, true},
    {1, Op::Preview, Op::Preview, Op::PassOn, false, false},
    {2, Op::Copy, Op::Copy, Op::Copy, false, true},
    {3, Op::Paste, Op::Paste, Op::Paste, true, true},
    {4, Op::CopyPlainText, Op::CopyPlainText, Op::CopyPlainText, false, true},
    {5, Op::PastePlainText, Op::PastePlainText, Op::PastePlainText, true, true},
    {6, Op::CopyAsMenu, Op::CopyAsMenu, Op::CopyAsMenu, false, false},
    {7, Op::PasteAsMenu, Op::PasteAsMenu, Op::PasteAsMenu, true, false},
    {8, Op::OpenURL, Op::OpenURL, Op::OpenURL, false, true},
    // "Paste in App": a paste on double-click; unknown elsewhere.
    {9, Op::None, Op::Paste, Op::PassOn, false, true},
};

TEST(TLClippingActionTable, EveryInputModifierCodeAndClosingSetting) {
    const Input inputs[] = {Input::DoubleClick, Input::OptionClick, Input::Return};
    const uint64_t modifiers[] = {kNone, kSuper, kCtrl, kAlt};
    int checked = 0;
    for (Input input : inputs)
        for (uint64_t held : modifiers)
            for (const CodeRow& row : kCodes)
                for (bool closing : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "input " << int(input) << " modifiers " << std::hex << held
                                                      << std::dec << " code " << row.code << " closing " << closing);
                    // A modifier is held in most cases, yet the expected operation comes from the
                    // row alone, so a single held modifier never changes what a code does.
                    Table::Action action = Table::action(input, row.code, closing, held);
                    const bool doubleClickPaste = input == Input::DoubleClick && row.code == 9;
                    // Option-click reads the click column.
                    Op expected = input == Input::Return        ? row.returnKey
                                  : input == Input::DoubleClick ? row.doubleClick
                                                                : row.click;
                    EXPECT_EQ(action.operation, expected);
                    // Code 9 on a double-click needs the paste script although its row says no,
                    // since a double-click is where it pastes.
                    EXPECT_EQ(action.needsPasteScript, row.script || doubleClickPaste);
                    // closesWindow needs both the setting and the row, so codes 1, 6 and 7 never
                    // close the window.
                    EXPECT_EQ(action.closesWindow, closing && row.closesWhenSet);
                    EXPECT_FALSE(action.deletesSelectionLater);  // never with a single modifier
                    ++checked;
                }
    // 3 inputs × 4 modifier sets × 10 codes × 2 settings = 240, which shows every loop ran to the
    // end.
    EXPECT_EQ(checked, 3 * 4 * 10 * 2);
}

// Only the plain, Super, Ctrl and Alt sets get their own key. Shift, Ctrl+Shift, or Super, Ctrl
// and Alt held together all fall back to the plain Return key. A double-click reads one key
// whatever is held, and option-click is asked with no modifiers.
TEST(TLClippingActionTable, ReturnReadsTheCodeOfItsExactModifiers) {
    struct Case {
        uint64_t held;
        const char* key;
    };
    const Case cases[] = {
        {kNone, TLUserDefaultsReturnActionKey},
        {kSuper, TLUserDefaultsControlReturnActionKey},
        {kCtrl, TLUserDefaultsCommandReturnActionKey},
        {kAlt, TLUserDefaultsOptionReturnActionKey},
        {kShift, TLUserDefaultsReturnActionKey},
        {kCtrl | kShift, TLUserDefaultsReturnActionKey},
        {kSuper | kCtrl | kAlt, TLUserDefaultsReturnActionKey},
    };
    for (const Case& c : cases) EXPECT_STREQ(Table::settingsKey(Input::Return, c.held), c.key) << std::hex << c.held;
    EXPECT_STREQ(Table::settingsKey(Input::DoubleClick, kCtrl), TLUserDefaultsDoubleClickAction);
    EXPECT_STREQ(Table::settingsKey(Input::OptionClick), TLUserDefaultsOptionClickActionKey);
}

// With Super, Ctrl and Alt all held, Return deletes the selection afterwards only for code 2
// (Copy) and code 3 (Paste). Option-click never does, and adding Shift cancels it.
TEST(TLClippingActionTable, SuperCtrlAltReturnDeletesAfterCopyOrPasteOnly) {
    const uint64_t all = kSuper | kCtrl | kAlt;
    for (int code = 0; code <= 9; ++code) {
        Table::Action action = Table::action(Input::Return, code, false, all);
        EXPECT_EQ(action.deletesSelectionLater, code == 2 || code == 3) << code;
        EXPECT_FALSE(Table::action(Input::OptionClick, code, false, all).deletesSelectionLater) << code;
    }
    EXPECT_FALSE(Table::action(Input::Return, 2, false, all | kShift).deletesSelectionLater);
}

// Builds a key event whose two strings are both the given text; the key code defaults to unknown.
K key(const char* text, uint64_t flags, uint16_t code = K::kUnknownKeyCode) {
    QString s = QString::fromUtf8(text);
    return K(s, s, code, flags);
}
// The same for a single UTF-16 unit, used for the named control and function keys.
K named(char16_t c, uint64_t flags, uint16_t code = K::kUnknownKeyCode) {
    return K(QString(QChar(c)), QString(QChar(c)), code, flags);
}

TEST(TLClippingActionTable, NumberedRowsListsAndDigits) {
    struct Case {
        const char* text;
        uint64_t flags;
        bool searching;
        Table::KeyCommand expected;
    };
    // Ctrl+1 to Ctrl+0 give rows 0 to 9, Alt digits give rows 10 to 19 even while searching, and
    // Super digits start at row 20, so Super+3 is row 22 and Alt+0 is row 19. Super+Alt takes the
    // digit itself as the list number. A keypad flag or Shift yields nothing. A bare digit starts
    // a search carrying that digit, unless a search is already running.
    const Case cases[] = {
        {"1", kCtrl, false, {Key::CopyRow, 0}},
        {"0", kCtrl, false, {Key::CopyRow, 9}},
        {"3", kSuper, false, {Key::CopyRow, 22}},
        {"0", kAlt, false, {Key::CopyRow, 19}},
        {"1", kAlt, true, {Key::CopyRow, 10}},
        {"0", kSuper | kAlt, false, {Key::ChooseList, 0}},
        {"4", kSuper | kAlt, false, {Key::ChooseList, 4}},
        {"1", kCtrl | kPad, false, {Key::None}},  // a keypad digit
        {"1", kPad, false, {Key::None}},
        {"1", kCtrl | kShift, false, {Key::None}},
        {"7", kNone, false, {Key::StartSearch, 7}},
        {"7", kNone, true, {Key::None}},
    };
    for (const Case& c : cases) {
        Table::PanelState state;
        state.searching = c.searching;
        EXPECT_EQ(Table::commandForKey(key(c.text, c.flags), state), c.expected)
            << c.text << " " << std::hex << c.flags;
    }
}

TEST(TLClippingActionTable, BindingsWithTheirConditions) {
    struct Case {
        K key;
        Table::PanelState state;
        Key expected;
    };
    // These three states differ only in the second field (0, 1 or 2). Ctrl+C copies under one and
    // passes on under none, Ctrl+O beeps under none, and Ctrl+M merges under two.
    const Table::PanelState none{false, 0, false}, one{false, 1, false}, two{false, 2, false};
    // Both states set the third field, and searching also sets the first. Ctrl+L opens the lists
    // menu only when not searching, and Alt+L opens the list menu only with the third field set.
    const Table::PanelState searching{true, 1, true}, list{false, 1, true};
    const std::vector<Case> cases = {
        {key("a", kCtrl), none, Key::SelectAll},
        {key("c", kCtrl), one, Key::Copy},
        {key("c", kCtrl), none, Key::PassOn},  // nothing to copy: Qt's own copy stays off too
        {key("f", kCtrl), none, Key::Find},
        {key("h", kSuper), one, Key::NextRow},
        {key("n", kSuper), one, Key::NextRow},
        {key("p", kSuper), one, Key::PreviousRow},
        {key("t", kSuper), one, Key::PreviousRow},
        {key("n", kCtrl), none, Key::NewTextClipping},
        {key("l", kCtrl), none, Key::ListsMenu},
        {key("l", kCtrl), searching, Key::None},
        {key("l", kAlt), list, Key::ListMenu},
        {key("l", kAlt), one, Key::None},
        {key("m", kCtrl), two, Key::Merge},
        {key("o", kCtrl), one, Key::OpenURL},
        {key("o", kCtrl), none, Key::Beep},
        {key("s", kCtrl), none, Key::Sync},
        {key("v", kCtrl), one, Key::Paste},
        {key("v", kCtrl), none, Key::PassOn},
        {key("w", kCtrl | kAlt), none, Key::ToggleAttach},
        {key("C", kCtrl | kShift), one, Key::CopyAsMenu},
        {key("C", kCtrl | kShift), two, Key::PassOn},
        {key("L", kCtrl | kShift), one, Key::AddToListMenu},
        {key("L", kCtrl | kShift), none, Key::Beep},
        {key("N", kCtrl | kShift), none, Key::NewList},
        {key("S", kCtrl | kShift), one, Key::Share},
        {named(K::kBackspaceCharacter, kNone), one, Key::Delete},
        {named(K::kDeleteFunctionKey, kShift), one, Key::Delete},
        {named(K::kDeleteFunctionKey, kNone), none, Key::PassOn},
        {named(K::kEscapeCharacter, kCtrl), none, Key::Escape},
        {named(u' ', kNone), one, Key::Space},
        {named(u' ', kNone), none, Key::PassOn},
        {named(K::kReturnCharacter, kAlt), one, Key::Return},
        // The default path: typing searches unless Ctrl or Super is held.
        {key("a", kNone), none, Key::TypeToSearch},
        {key("A", kShift), none, Key::TypeToSearch},
        {key("x", kAlt), searching, Key::TypeToSearch},
        {key("x", kSuper), none, Key::PassOn},
        {key("c", kCtrl | kShift), one, Key::PassOn},
        {named(K::kLeftArrowFunctionKey, kNone, K::kLeftArrowKeyCode), none, Key::PassOn},
        {named(K::kTabCharacter, kNone), none, Key::PassOn},
        {named(K::kEnterCharacter, kNone), none, Key::PassOn},
        {named(0xF704, kNone), none, Key::PassOn},  // F1
    };
    // Only the key is compared here; the command's second field goes unchecked.
    for (const Case& c : cases)
        EXPECT_EQ(Table::commandForKey(c.key, c.state).key, c.expected)
            << c.key.charactersIgnoringModifiers().toStdString() << " " << std::hex << c.key.modifierFlags();
}

// Only Ctrl with the up or down arrow moves. The keypad flag, an added Shift, no modifier, Super,
// or a letter instead of an arrow all pass on.
TEST(TLClippingActionTable, MovesAnswerToCtrlArrowsAlone) {
    struct Case {
        char16_t c;
        uint64_t flags;
        Key expected;
    };
    const Case cases[] = {
        {K::kUpArrowFunctionKey, kCtrl, Key::MoveUp},          {K::kDownArrowFunctionKey, kCtrl, Key::MoveDown},
        {K::kUpArrowFunctionKey, kCtrl | kPad, Key::PassOn},  // keypad arrow
        {K::kUpArrowFunctionKey, kCtrl | kShift, Key::PassOn}, {K::kUpArrowFunctionKey, kNone, Key::PassOn},
        {K::kDownArrowFunctionKey, kSuper, Key::PassOn},       {u'k', kCtrl, Key::PassOn},
    };
    for (const Case& c : cases) EXPECT_EQ(Table::moveCommandForKey(named(c.c, c.flags)).key, c.expected);
}

}  // namespace
