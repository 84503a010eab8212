/*
 * Tests HKShortcutValidator against a fake of the system's hot keys. It checks which shortcuts are
 * valid at all, which collide with a menu's key equivalents (submenus included), and that the
 * system's own shortcuts are consulted before the main menu. Menu items come from the item helper,
 * whose modifier mask defaults to kCommand.
 */
#include <gtest/gtest.h>

#include "hotkeys/HKShortcutValidator.h"
#include "platform/desktop/Menu.h"
#include "tests/support/FakeSystemHotKeys.h"
#include "tests/hotkeys/ShortcutMasks.h"

using desktop::Menu;
using desktop::MenuItem;

namespace {

using hotkeytest::kShift;
using hotkeytest::kControl;
using hotkeytest::kOption;
using hotkeytest::kCommand;
// Key codes of the keys used here; the menu test also uses 13, 9 and 31, the keys that collide
// with the w, v and o equivalents.
constexpr uint64_t kA = 0, kQ = 12, kN = 45, kSpace = 49, kEscape = 53, kF5 = 96, kF20 = 90;

using testsupport::FakeSystemHotKeys;

// The key equivalent is the string given; an empty one means the item has none.
std::shared_ptr<MenuItem> item(const std::string& title, const std::string& key, uint64_t mask = kCommand) {
    auto result = std::make_shared<MenuItem>(title, nullptr, key);
    result->setKeyEquivalentModifierMask(mask);
    return result;
}

TEST(HKShortcutValidatorTest, Validity) {
    struct Row {
        const char* name;
        HKShortcut shortcut;
        bool valid;
    };
    // Function keys are valid alone; a letter needs a modifier other than Shift; Alt, with or
    // without Shift, admits only Space and Esc.
    const Row rows[] = {
        {"F5 alone", HKShortcut(kF5, 0), true},
        {"F20 alone", HKShortcut(kF20, 0), true},
        {"A alone", HKShortcut(kA, 0), false},
        {"Shift+A", HKShortcut(kA, kShift), false},
        {"Super+A", HKShortcut(kA, kControl), true},
        {"Ctrl+A", HKShortcut(kA, kCommand), true},
        {"Alt+Space", HKShortcut(kSpace, kOption), true},
        {"Alt+Esc", HKShortcut(kEscape, kOption), true},
        {"Alt+Shift+Space", HKShortcut(kSpace, kOption | kShift), true},
        {"Alt+A", HKShortcut(kA, kOption), false},
        {"Alt+Shift+A", HKShortcut(kA, kOption | kShift), false},
    };
    HKShortcutValidator validator(std::make_shared<FakeSystemHotKeys>());
    // This reads the shared validator, not the local one: the option-modifier allowance starts off
    // there.
    EXPECT_FALSE(HKShortcutValidator::sharedValidator()->allowAnyShortcutWithOptionModifier());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(validator.isShortcutValid(row.shortcut), row.valid);
    }
    // Allowing any Option shortcut admits Alt+Shift+A but not Shift+A, which has no Option
    // modifier to allow.
    validator.setAllowAnyShortcutWithOptionModifier(true);
    EXPECT_TRUE(validator.isShortcutValid(HKShortcut(kA, kOption | kShift)));
    EXPECT_FALSE(validator.isShortcutValid(HKShortcut(kA, kShift)));
}

TEST(HKShortcutValidatorTest, MenuCollisions) {
    auto inner = std::make_shared<Menu>("Paste As");
    inner->addItem(item("Paste Plain", "v", kCommand | kOption));
    auto menu = std::make_shared<Menu>("Main");
    menu->addItem(item("Quit Tavlo", "Q"));  // upper case: Shift is implied
    menu->addItem(item("Close", "w"));
    menu->addItem(item("R&D notes", ""));  // no key equivalent
    auto nested = item("Paste", "");
    nested->setSubmenu(inner);
    menu->addItem(nested);
    menu->addItem(item("Open", "o", kCommand | kShift | 0x10000));  // extra bits are ignored

    struct Row {
        const char* name;
        HKShortcut shortcut;
        const char* takenBy;  // null: free
    };
    // Each taken row names the item whose title the explanation must quote between curly quotes.
    const Row rows[] = {
        {"upper-case Q takes Ctrl+Shift+Q", HKShortcut(kQ, kCommand | kShift), "Quit Tavlo"},
        {"upper-case Q leaves Ctrl+Q", HKShortcut(kQ, kCommand), nullptr},
        {"lower-case w takes Ctrl+W", HKShortcut(13, kCommand), "Close"},
        {"lower-case w leaves Ctrl+Shift+W", HKShortcut(13, kCommand | kShift), nullptr},
        {"a submenu's item is found", HKShortcut(9, kCommand | kOption), "Paste Plain"},
        {"the mask is limited to the four modifiers", HKShortcut(31, kCommand | kShift), "Open"},
        // F20 has no key equivalent; nor has the "R&D notes" item: no collision.
        {"no key equivalent never collides", HKShortcut(kF20, kCommand), nullptr},
        {"nor with no modifiers", HKShortcut(kF20, 0), nullptr},
        {"Super+N is free", HKShortcut(kN, kControl), nullptr},
    };
    HKShortcutValidator validator(std::make_shared<FakeSystemHotKeys>());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The sentinel shows that the explanation is written only when the shortcut is taken.
        std::string explanation = "untouched";
        bool taken = validator.isShortcut(row.shortcut, *menu, &explanation);
        EXPECT_EQ(taken, row.takenBy != nullptr);
        if (row.takenBy) {
            EXPECT_EQ(explanation, std::string("This shortcut cannot be used because it is already used by the menu "
                                               "item \u2018") +
                                       row.takenBy + "\u2019.");
        } else {
            EXPECT_EQ(explanation, "untouched");
        }
        // A null explanation pointer is accepted and gives the same answer.
        EXPECT_EQ(validator.isShortcut(row.shortcut, *menu, nullptr), taken);
    }
}

TEST(HKShortcutValidatorTest, SystemThenMainMenu) {
    auto system = std::make_shared<FakeSystemHotKeys>();
    // The fake stores a key code with HKShortcut's own flag constants, so kCmdKey plus kOptionKey
    // stands for the kCommand plus kOption shortcut checked below.
    system->taken.insert({kA, HKShortcut::kCmdKey | HKShortcut::kOptionKey});
    HKShortcutValidator validator(system);
    auto menu = std::make_shared<Menu>();
    menu->addItem(item("Select All", "a"));
    // The main menu is global state, so the test clears it again before it ends.
    Menu::setMainMenu(menu);

    std::string explanation;
    EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(HKShortcut(kA, kCommand | kOption), &explanation));
    EXPECT_EQ(explanation,
              "This combination cannot be used because it is already used by a system-wide keyboard shortcut.\n"
              "If you really want to use this key combination, most shortcuts can be changed in the desktop's "
              "keyboard settings.");
    // Not held by the system: the main menu decides.
    EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(HKShortcut(kA, kCommand), &explanation));
    EXPECT_EQ(explanation,
              "This shortcut cannot be used because it is already used by the menu item \u2018Select All\u2019.");
    // Super+A is free because the Select All item's mask is kCommand alone.
    EXPECT_FALSE(validator.isShortcutAlreadyTakenBySystem(HKShortcut(kA, kControl), nullptr));
    Menu::setMainMenu(nullptr);
    // With no main menu, only the system is consulted, so Ctrl+A is now free.
    EXPECT_FALSE(validator.isShortcutAlreadyTakenBySystem(HKShortcut(kA, kCommand), nullptr));
}

}  // namespace
