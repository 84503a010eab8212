// The Hotkeys pane: loading delivers the named hotkeys' stored values and
// posts "TLRegisterHotkeys" once per recorder; the ✕ mark stores a hotkey as
// cleared, which a binding and the pane opened again read as no shortcut
// although a default is registered; Restore Defaults writes their defaults
// and leaves the numbered hotkeys alone.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "ViewController/TLHotkeyPreferencesViewController.h"
#include "hotkeys/HKShortcut.h"
#include "hotkeys/HKShortcutBinder.h"
#include "hotkeys/HKShortcutView.h"
#include "kit/TLHotkeyTable.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/ValueTransformer.h"
#include "tests/support/TempHome.h"

namespace {

using foundation::PlistValue;

// Control plus Shift; the pane's titles show the Control flag as "Super", as the expected
// "Super+Alt+Shift+S" in the first test shows.
constexpr uint64_t kSuperShift = HKShortcut::kControlKeyMask | HKShortcut::kShiftKeyMask;

class TLHotkeyPreferencesViewControllerTest : public ::testing::Test {
protected:
    // Counts every TLRegisterHotkeys post from any sender, so the tests can compare the count with
    // the number of recorders that wrote.
    TLHotkeyPreferencesViewControllerTest() {
        observer_ = foundation::NotificationCenter::defaultCenter().addObserver(
            TLRegisterHotkeys, nullptr, [this](const foundation::Notification&) { ++posts_; });
    }
    // The observer's block captures this, so it is removed here; otherwise a later post would run
    // against a destroyed fixture.
    ~TLHotkeyPreferencesViewControllerTest() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
    }
    // Runs the keyed-unarchive transformer in reverse to get the plist form the defaults hold; the
    // any_cast throws if the transformer returns anything but a PlistValue.
    static PlistValue archive(const HKShortcut& shortcut) {
        auto transformer = foundation::ValueTransformer::valueTransformerForName(
            foundation::ValueTransformer::kKeyedUnarchiveFromDataTransformerName);
        return std::any_cast<PlistValue>(transformer->reverseTransformedValue(shortcut));
    }
    static std::shared_ptr<foundation::UserDefaults> standard() { return foundation::UserDefaults::standard(); }

    testsupport::TempHome home_;
    foundation::NotificationCenter::Token observer_;
    // Reset to zero by a test just before the action whose posts it measures.
    int posts_ = 0;
};

TEST_F(TLHotkeyPreferencesViewControllerTest, LoadingShowsTheStoredValuesAndPostsOncePerRecorder) {
    const HKShortcut stored(1, kSuperShift | HKShortcut::kAlternateKeyMask);
    standard()->setObject(archive(stored), TLHotkeySaveClipboard);
    TLHotkeyPreferencesViewController pane;
    // One post per named row: the pane posts once for each recorder it loads.
    EXPECT_EQ(posts_, tlhotkeys::kNamedRows);
    EXPECT_EQ(pane.shortcutView(TLHotkeySaveClipboard)->shortcutValue(), stored);
    // No value is stored and no default is registered in this test, so the recorder shows no
    // shortcut.
    EXPECT_EQ(pane.shortcutView(TLHotkeyShowApplication)->shortcutValue(), std::nullopt);
    EXPECT_EQ(pane.shortcutView(TLHotkeyTogglePlainText)->associatedUserDefaultsKey(),
              std::string(TLHotkeyTogglePlainText));
    EXPECT_EQ(pane.shortcutView(TLHotkeySaveClipboard)->title().toStdString(), "Super+Alt+Shift+S");
    // Only named rows get a recorder; a numbered key has none, so the lookup returns nullptr.
    EXPECT_EQ(pane.shortcutView("TLHotkeyCopyClipping1"), nullptr) << "the numbered hotkeys have no editor";
}

TEST_F(TLHotkeyPreferencesViewControllerTest, RestoreWritesTheNamedDefaultsAndLeavesTheNumberedKeys) {
    const HKShortcut numbered(18, HKShortcut::kCommandKeyMask);
    standard()->setObject(archive(numbered), "TLHotkeyCopyClipping1");
    // A value other than the table's default, so Restore has to overwrite it.
    standard()->setObject(archive(HKShortcut(37, HKShortcut::kCommandKeyMask)), TLHotkeyNextList);
    TLHotkeyPreferencesViewController pane;
    // Clearing stores the cleared marker instead of removing the key, so a registered default
    // cannot come back through the fallback.
    pane.shortcutView(TLHotkeyShowApplication)->setShortcutValue(std::nullopt);  // cleared, as the ✕ mark does
    EXPECT_EQ(standard()->objectForKey(TLHotkeyShowApplication), HKShortcut::clearedValue());
    posts_ = 0;

    pane.restoreButton()->click();
    EXPECT_EQ(posts_, tlhotkeys::kNamedRows);
    auto transformer = foundation::ValueTransformer::valueTransformerForName(
        foundation::ValueTransformer::kKeyedUnarchiveFromDataTransformerName);
    // Decodes a stored value back to a shortcut; a value that does not decode to an HKShortcut
    // gives nullopt.
    auto storedAt = [&](const char* key) -> std::optional<HKShortcut> {
        std::any value = transformer->transformedValue(standard()->objectForKey(key));
        const HKShortcut* shortcut = std::any_cast<HKShortcut>(&value);
        return shortcut ? std::optional<HKShortcut>(*shortcut) : std::nullopt;
    };
    // The cleared hotkey comes back as its default: key code 8 with Control+Shift.
    EXPECT_EQ(storedAt(TLHotkeyShowApplication), HKShortcut(8, kSuperShift));
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        if (!row.numbered()) {
            EXPECT_EQ(storedAt(row.key), HKShortcut(row.keyCode, row.modifierFlags)) << row.key;
        }
    }
    // The numbered key written before Restore keeps its value, and the one never written stays
    // absent.
    EXPECT_EQ(storedAt("TLHotkeyCopyClipping1"), numbered);
    EXPECT_TRUE(standard()->objectForKey("TLHotkeyCopyClipping2").isNull());
}

TEST_F(TLHotkeyPreferencesViewControllerTest, TheDeleteMarkStoresTheHotkeyAsClearedAndRestoreBringsItBack) {
    // As a launch does: the defaults registered, every named key bound.
    HKShortcutBinder binder(nullptr, standard());
    // Registering and binding each row as a launch does lets the test see whether a clear reaches
    // a live binding.
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        binder.registerDefaultShortcuts({{row.key, HKShortcut(row.keyCode, row.modifierFlags)}});
        binder.bindShortcutWithDefaultsKey(row.key, [] {});
    }
    const HKShortcut showDefault(8, kSuperShift);
    {
        TLHotkeyPreferencesViewController pane;
        HKShortcutView* show = pane.shortcutView(TLHotkeyShowApplication);
        // Asserted because the click below is only meaningful if the recorder starts at its
        // default.
        ASSERT_EQ(show->shortcutValue(), showDefault);
        // Laying the pane out at its size hint gives the recorder a geometry, so the centre of
        // hintRect lands on the ✕.
        pane.resize(pane.sizeHint());
        posts_ = 0;
        QTest::mouseClick(show, Qt::LeftButton, {}, show->hintRect().center());  // the ✕
        EXPECT_EQ(show->shortcutValue(), std::nullopt);
        // Exactly one post, since only one recorder changed.
        EXPECT_EQ(posts_, 1);
        EXPECT_EQ(standard()->objectForKey(TLHotkeyShowApplication), HKShortcut::clearedValue());
        // The binder reads the cleared marker as no shortcut and does not fall back to the
        // registered default.
        EXPECT_EQ(binder.valueForKey(TLHotkeyShowApplication), std::nullopt) << "unbound, not back to its default";
        EXPECT_EQ(binder.valueForKey(TLHotkeyNextList), HKShortcut(37, kSuperShift)) << "the others keep theirs";
    }
    {
        TLHotkeyPreferencesViewController pane;  // opened again
        EXPECT_EQ(pane.shortcutView(TLHotkeyShowApplication)->shortcutValue(), std::nullopt);
        // A recorder with no shortcut shows the prompt title instead of a key combination.
        EXPECT_EQ(pane.shortcutView(TLHotkeyShowApplication)->title().toStdString(), "Record Shortcut");
        pane.restoreButton()->click();
        EXPECT_EQ(pane.shortcutView(TLHotkeyShowApplication)->shortcutValue(), showDefault);
    }
    // Restore wrote the default into the defaults the binder reads, so the binding still holds
    // after the pane is destroyed.
    EXPECT_EQ(binder.valueForKey(TLHotkeyShowApplication), showDefault);
}

}  // namespace
