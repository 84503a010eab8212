/*
 * Checks KeyboardLayout built either from layout names or from keymap text. displayText gives the
 * upper-cased text a key position writes under the layout, and an empty string when the position
 * writes nothing printable or has no key. The tests also convert between the key codes used in the
 * rows and X keycodes in both directions, map modifier flags to X modifier masks, and check that
 * key names and key codes invert each other.
 */
#include <gtest/gtest.h>

#include "platform/desktop/KeyboardLayout.h"
#include "tests/support/KeymapText.h"

using desktop::KeyboardLayout;

namespace {

struct LayoutRow {
    const char* name;
    const char* layout;
    uint64_t keyCode;
    const char* text;
};

// Empty text covers positions that write no Latin text: ru alone, a control character, a modifier,
// a keysym that is not text, a code with no key, and code 200 beyond the table. With "ru,us" the
// second group supplies the Latin text.
const LayoutRow kLayoutRows[] = {
    {"us letter, upper-cased", "us", 0, "A"},
    {"us C", "us", 8, "C"},
    {"us right bracket", "us", 30, "]"},
    {"us digit", "us", 18, "1"},
    {"fr: the Q position writes a", "fr", 12, "A"},
    {"fr: the 1 position writes &", "fr", 18, "&"},
    {"fr: a dead circumflex shows as its accent", "fr", 33, "^"},
    {"de: a dead acute shows as its accent", "de", 24, "\u00B4"},
    {"ru,us: letters read Latin", "ru,us", 0, "A"},
    {"ru,us: the ] position", "ru,us", 30, "]"},
    {"ru alone writes no Latin", "ru", 30, ""},
    {"ru alone, letters", "ru", 0, ""},
    {"Return writes a control character", "us", 36, ""},
    {"a modifier key writes nothing", "us", 56, ""},
    {"F20 carries a media keysym on evdev", "us", 90, ""},
    {"a code with no key", "us", 52, ""},
    {"beyond the table", "us", 200, ""},
};

TEST(KeyboardLayoutTest, DisplayTextFollowsTheLayout) {
    for (const LayoutRow& row : kLayoutRows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<KeyboardLayout> layout = KeyboardLayout::fromNames(row.layout);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->displayText(row.keyCode), row.text);
    }
}

TEST(KeyboardLayoutTest, KeymapsWithoutAKeyOrWithControlCharacters) {
    auto lettersOnly = KeyboardLayout::fromKeymapText(testsupport::lettersOnlyKeymap());
    ASSERT_TRUE(lettersOnly);
    EXPECT_EQ(lettersOnly->displayText(8), "C");
    EXPECT_EQ(lettersOnly->displayText(30), "");  // no <AD12> key at all
    // A position with no key in the keymap gives keycode 0.
    EXPECT_EQ(lettersOnly->keycodeForKeyCode(30), 0u);

    // Binding the AB03 key (the code 8 position, which gives "C" above) to Tab makes it write a
    // control character, so its text is empty.
    auto tabOnC = KeyboardLayout::fromKeymapText(testsupport::lettersOnlyKeymap({{"AB03", "Tab"}}));
    ASSERT_TRUE(tabOnC);
    EXPECT_EQ(tabOnC->displayText(8), "");
    // Keymap text that does not compile gives no layout.
    EXPECT_FALSE(KeyboardLayout::fromKeymapText("xkb_keymap { nonsense"));
}

TEST(KeyboardLayoutTest, KeyPositionsAndModifierMasks) {
    auto us = KeyboardLayout::fromNames("us");
    ASSERT_TRUE(us);
    // evdev numbers keys as the kernel's codes plus 8: C is 46 + 8.
    EXPECT_EQ(us->keycodeForKeyCode(8), 54u);
    EXPECT_EQ(us->keyCodeForKeycode(54), 8u);
    EXPECT_EQ(us->keyCodeForKeycode(us->keycodeForKeyCode(122)), 122u);  // F1
    EXPECT_EQ(us->keyCodeForKeycode(133), 59u);                          // the Super key is Control's
    EXPECT_EQ(us->keyCodeForKeycode(37), 55u);                           // Ctrl is Command's
    // Command is Ctrl, Option Alt (Mod1), Control Super (Mod4), Shift Shift.
    EXPECT_EQ(us->modifierMaskForCarbonFlags(0x100), 0x04);
    EXPECT_EQ(us->modifierMaskForCarbonFlags(0x800), 0x08);
    EXPECT_EQ(us->modifierMaskForCarbonFlags(0x1000), 0x40);
    // Flags combine bit by bit: 0x1000 alone gives 0x40, so 0x200 must contribute 0x01.
    EXPECT_EQ(us->modifierMaskForCarbonFlags(0x1000 | 0x200), 0x41);
    // Every code below 128 that has a name must come back from that name; codes without a name are
    // skipped.
    for (uint64_t code = 0; code < 128; ++code) {
        std::string_view name = KeyboardLayout::keyNameForKeyCode(code);
        if (!name.empty()) {
            EXPECT_EQ(KeyboardLayout::keyCodeForKeyName(name), code) << name;
        }
    }
}

}  // namespace
