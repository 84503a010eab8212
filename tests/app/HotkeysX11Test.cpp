// Every default hotkey of a launched application on a private X
// server, pressed through XTest (xdotool): each runs its action once, also
// with Num Lock or Caps Lock on, while the main window has the focus and when
// held; a combination another client holds first stays that client's; a
// hotkey cleared in the Hotkeys pane is free at once and after a restart
// until Restore Defaults brings it back.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "ViewController/TLHotkeyPreferencesViewController.h"
#include "app/AppDelegate.h"
#include "hotkeys/HKShortcutBinder.h"
#include "hotkeys/HKShortcutView.h"
#include "kit/TLHotkeyTable.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/KeyboardLayout.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/FakeStatusItem.h"
#include "tests/support/OtherX11Client.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"
#include "views/TLTavloWindowController.h"

namespace {

using Events = std::vector<std::string>;

// Every press reaches the delegate's one seam for hotkey actions, where it is
// recorded (the kind of action and the row's key) instead of run.
class RecordingDelegate : public AppDelegate {
public:
    RecordingDelegate(Environment environment, Events& events) : AppDelegate(std::move(environment)), events_(events) {}
    void performHotkeyAction(const TLHotkeyRow& row) override { events_.push_back(pressOf(row)); }

    static std::string pressOf(const TLHotkeyRow& row) {
        return std::string(hotkeyActionName(row.action)) + " " + row.key;
    }

private:
    Events& events_;
};

// xdotool's names for the table's default combinations, in table order.
const char* const kKeys[] = {
    "super+shift+c",
    "super+shift+l",
    "super+shift+bracketright",
    "super+alt+shift+bracketright",
    "super+ctrl+alt+c",
    "super+shift+s",
    "super+shift+x",
    "super+shift+t",
    "super+shift+1",
    "super+shift+2",
    "super+shift+3",
    "super+shift+4",
    "super+shift+5",
    "super+shift+6",
    "super+shift+7",
    "super+shift+8",
    "super+shift+9",
    "super+shift+0",
    "super+alt+shift+1",
    "super+alt+shift+2",
    "super+alt+shift+3",
    "super+alt+shift+4",
    "super+alt+shift+5",
    "super+alt+shift+6",
    "super+alt+shift+7",
    "super+alt+shift+8",
    "super+alt+shift+9",
    "super+alt+shift+0",
};

static_assert(std::size(kKeys) == TLHotkeyTable.size(), "a combination for every row of the table");

// What the delegate records for a press of the row of `key`.
std::string pressOf(std::string_view key) {
    for (const TLHotkeyRow& row : TLHotkeyTable)
        if (row.key == key) return RecordingDelegate::pressOf(row);
    return "no row " + std::string(key);
}

// A press of every row in table order, but the row of the key `except`.
Events expectedEvents(std::string_view except = {}) {
    Events events;
    for (const TLHotkeyRow& row : TLHotkeyTable)
        if (row.key != except) events.push_back(RecordingDelegate::pressOf(row));
    return events;
}

class HotkeysX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "no X server");
        TAVLO_SKIP_WITHOUT_TOOLS("xdotool");
    }
    void TearDown() override {
        // The launch's grabs go with the binder: the next test's other client may take a combination.
        delegate_.reset();
        HKShortcutBinder::resetSharedBinderForTesting();
    }

    void launch() {
        AppDelegate::Environment environment;
        environment.makeStatusItem = [](double length) {
            return std::make_shared<testsupport::FakeStatusItem>(length);
        };
        environment.pasteboardManager = [] { return nullptr; };
        environment.addFileLoggers = [] {};
        delegate_ = std::make_unique<RecordingDelegate>(std::move(environment), events_);
        delegate_->applicationDidFinishLaunching();
    }

    // Runs the xdotool command, whose presses run `count` actions or more,
    // then presses Next List once more and answers the actions before that
    // one's. X delivers the presses in order, so once that press's action
    // ran, so did every action of the command, one that ran twice included.
    Events pressThenNextList(const std::string& command, size_t count) {
        events_.clear();
        EXPECT_EQ(std::system((command + " && xdotool key super+shift+l").c_str()), 0);
        const std::string last = pressOf(TLHotkeyNextList);
        EXPECT_TRUE(testsupport::waitUntil([&] { return events_.size() > count && events_.back() == last; }))
            << ::testing::PrintToString(events_);
        Events before = events_;
        if (!before.empty()) before.pop_back();
        return before;
    }

    // Types every combination of the table (prefix/suffix around each): the
    // actions of `count` of them.
    Events pressAll(size_t count, const std::string& around = {}) {
        std::string command = "xdotool";
        for (const char* keys : kKeys) command += std::string(" key ") + keys;
        if (!around.empty()) command = "xdotool key " + around + " && " + command + " && xdotool key " + around;
        return pressThenNextList(command, count);
    }

    testsupport::TempHome home_;
    Events events_;
    std::unique_ptr<RecordingDelegate> delegate_;
};

TEST_F(HotkeysX11Test, EachDefaultCombinationRunsItsActionOnce) {
    launch();
    EXPECT_EQ(pressAll(TLHotkeyTable.size()), expectedEvents());

    EXPECT_EQ(pressAll(TLHotkeyTable.size(), "Num_Lock"), expectedEvents()) << "Num Lock on";
    EXPECT_EQ(pressAll(TLHotkeyTable.size(), "Caps_Lock"), expectedEvents()) << "Caps Lock on";

    QWidget* window = delegate_->tavloWindowController()->window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(pressAll(TLHotkeyTable.size()), expectedEvents()) << "the main window focused";

    EXPECT_EQ(pressThenNextList("xdotool keydown super+shift+5 sleep 0.8 keyup 5 keyup shift keyup super", 1),
              Events{pressOf("TLHotkeyCopyClipping5")})
        << "held";
}

TEST_F(HotkeysX11Test, ACombinationAnotherClientHoldsStaysTheirsAndTheOthersWork) {
    testsupport::OtherX11Client other;
    auto layout = desktop::KeyboardLayout::fromServer();
    ASSERT_TRUE(layout);
    uint32_t keycodeS = layout->keycodeForKeyCode(1);
    other.grab(keycodeS, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4);
    launch();
    EXPECT_EQ(HKShortcutBinder::sharedBinder().valueForKey(TLHotkeySaveClipboard),
              HKShortcut(1, tlhotkeys::kControlShift));

    EXPECT_EQ(pressAll(TLHotkeyTable.size() - 1), expectedEvents(TLHotkeySaveClipboard));
    EXPECT_TRUE(other.hadPress());
}

TEST_F(HotkeysX11Test, AHotkeyClearedInThePaneIsFreeAtOnceAndAfterARestartUntilRestored) {
    auto layout = desktop::KeyboardLayout::fromServer();
    ASSERT_TRUE(layout);
    const uint32_t keycodeC = layout->keycodeForKeyCode(8);
    const uint16_t superShift = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
    auto showPresses = [&] {
        const Events events = pressThenNextList("xdotool key super+shift+c", 0);
        return std::count(events.begin(), events.end(), pressOf(TLHotkeyShowApplication));
    };
    launch();
    EXPECT_EQ(showPresses(), 1);
    {
        TLHotkeyPreferencesViewController pane;
        pane.resize(pane.sizeHint());
        HKShortcutView* show = pane.shortcutView(TLHotkeyShowApplication);
        QTest::mouseClick(show, Qt::LeftButton, {}, show->hintRect().center());  // the ✕
        ASSERT_EQ(show->shortcutValue(), std::nullopt);
    }
    EXPECT_EQ(showPresses(), 0) << "freed at once";
    {
        testsupport::OtherX11Client other;
        EXPECT_TRUE(other.grab(keycodeC, superShift)) << "no grab of ours left";
    }

    // The settings file holds it as cleared, and a restart reads it so.
    auto standard = foundation::UserDefaults::standard();
    ASSERT_TRUE(standard->synchronize());
    auto bytes = foundation::Data::contentsOfFile(standard->filePath());
    ASSERT_TRUE(bytes.ok());
    auto file = foundation::PropertyList::read(bytes.value().span());
    ASSERT_TRUE(file.ok());
    const auto* stored = file.value().asDictionary();
    ASSERT_TRUE(stored && stored->count(TLHotkeyShowApplication));
    EXPECT_EQ(stored->at(TLHotkeyShowApplication), HKShortcut::clearedValue());
    delegate_.reset();
    HKShortcutBinder::resetSharedBinderForTesting();
    launch();
    EXPECT_EQ(HKShortcutBinder::sharedBinder().valueForKey(TLHotkeyShowApplication), std::nullopt);
    EXPECT_EQ(showPresses(), 0) << "still free after the restart";

    TLHotkeyPreferencesViewController pane;
    EXPECT_EQ(pane.shortcutView(TLHotkeyShowApplication)->shortcutValue(), std::nullopt);
    pane.restoreButton()->click();
    EXPECT_EQ(showPresses(), 1) << "restored";
}

}  // namespace
