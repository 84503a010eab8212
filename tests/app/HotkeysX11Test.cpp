// The twenty-eight default hotkeys of a launched application on a private X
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
#include <filesystem>
#include <fstream>

#include "ViewController/TLHotkeyPreferencesViewController.h"
#include "app/AppDelegate.h"
#include "hotkeys/HKShortcutBinder.h"
#include "hotkeys/HKShortcutView.h"
#include "kit/TLHotkeyTable.h"
#include "kit/TLPasteScript.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/KeyboardLayout.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/FakeStatusItem.h"
#include "tests/support/OtherX11Client.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "views/TLTavloWindowController.h"

namespace {

using Events = std::vector<std::string>;

// The delegate's own actions, counted instead of run.
class RecordingDelegate : public AppDelegate {
public:
    RecordingDelegate(Environment environment, Events& events) : AppDelegate(std::move(environment)), events_(events) {}
    void toggleAutoSave() override { events_.push_back("toggleAutoSave"); }
    void saveCurrentClipboard() override { events_.push_back("saveCurrentClipboard"); }
    void clearClipboard() override { events_.push_back("clearClipboard"); }
    void togglePlainText() override { events_.push_back("togglePlainText"); }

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

Events expectedEvents(const std::string& except = {}) {
    Events events;
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        std::string key = row.key;
        const bool paste = row.action == TLHotkeyAction::PasteClippingAt;
        std::string event = row.numbered() ? std::string(paste ? "Paste:" : "Copy:") + std::to_string(row.digit)
                            : key == TLHotkeyToggleClipboardRecorder ? "toggleAutoSave"
                            : key == TLHotkeySaveClipboard           ? "saveCurrentClipboard"
                            : key == TLHotkeyClearClipboardKey       ? "clearClipboard"
                            : key == TLHotkeyTogglePlainText         ? "togglePlainText"
                                                                     : key;
        if (event != except) events.push_back(event);
    }
    return events;
}

class HotkeysX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "no X server");
        TAVLO_SKIP_WITHOUT_TOOLS("xdotool");
        auto& center = foundation::NotificationCenter::defaultCenter();
        observer_ = center.addObserver({}, nullptr, [this](const foundation::Notification& n) {
            if (n.name == TLCopyClippingAtIndexNotification || n.name == TLPasteClippingAtIndexNotification) {
                const int64_t* digit = n.valueAs<int64_t>();
                events_.push_back(std::string(n.name == TLCopyClippingAtIndexNotification ? "Copy:" : "Paste:") +
                                  (digit ? std::to_string(*digit) : "?"));
            } else if (n.name.rfind("TLHotkey", 0) == 0) {
                events_.push_back(n.name);
            }
        });
    }
    void TearDown() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
        // The launch's grabs go with the binder: the next test's other client may take a combination.
        delegate_.reset();
        HKShortcutBinder::resetSharedBinderForTesting();
    }

    void launch() {
        // The panel acts on the keys too: with a paste script in place, its
        // paste-next pastes (nothing) instead of asking for one.
        const std::filesystem::path script = home_.root() / "paste-nothing";
        const bool installed = std::filesystem::exists(script);
        std::ofstream(script) << "#!/bin/sh\nexit 0\n";
        std::filesystem::create_directories(foundation::Paths::applicationScripts());
        // A launch after the first finds it in place.
        if (!installed) {
            ASSERT_TRUE(TLPasteScript::installPasteScript(foundation::Paths::applicationScripts(), script).ok());
        }
        AppDelegate::Environment environment;
        environment.makeStatusItem = [](double length) {
            return std::make_shared<testsupport::FakeStatusItem>(length);
        };
        environment.pasteboardManager = [] { return nullptr; };
        environment.addFileLoggers = [] {};
        delegate_ = std::make_unique<RecordingDelegate>(std::move(environment), events_);
        delegate_->applicationDidFinishLaunching();
    }

    // Types every combination of the table (prefix/suffix around each) and
    // waits until `count` actions ran, then a moment for any that ran twice.
    Events pressAll(size_t count, const std::string& around = {}) {
        events_.clear();
        std::string command = "xdotool";
        for (const char* keys : kKeys) command += std::string(" key ") + keys;
        if (!around.empty()) command = "xdotool key " + around + " && " + command + " && xdotool key " + around;
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return events_.size() >= count; }, 5000)) << events_.size();
        QTest::qWait(200);
        return events_;
    }

    testsupport::TempHome home_;
    Events events_;
    foundation::NotificationCenter::Token observer_ = 0;
    std::unique_ptr<RecordingDelegate> delegate_;
};

TEST_F(HotkeysX11Test, EachDefaultCombinationRunsItsActionOnce) {
    launch();
    testsupport::RecordingSystemLog::Scope log;
    EXPECT_EQ(pressAll(28), expectedEvents());
    Events lines;
    for (const auto& entry : log->entries()) lines.push_back(entry.message);
    Events expectedLines;
    for (const char* verb : {"Copy ", "Paste "})
        for (int n = 1; n <= 10; ++n) expectedLines.push_back(verb + std::to_string(n));
    EXPECT_EQ(lines, expectedLines);

    EXPECT_EQ(pressAll(28, "Num_Lock"), expectedEvents()) << "Num Lock on";
    EXPECT_EQ(pressAll(28, "Caps_Lock"), expectedEvents()) << "Caps Lock on";

    QWidget* window = delegate_->tavloWindowController()->window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(pressAll(28), expectedEvents()) << "the main window focused";

    events_.clear();
    ASSERT_EQ(std::system("xdotool keydown super+shift+5 sleep 0.8 keyup 5 keyup shift keyup super"), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !events_.empty(); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(events_, Events{"Copy:5"}) << "held";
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

    testsupport::RecordingSystemLog::Scope log;
    EXPECT_EQ(pressAll(27), expectedEvents("saveCurrentClipboard"));
    EXPECT_TRUE(other.hadPress());
    EXPECT_EQ(log->entries().size(), 20u) << "only the numbered keys' lines";
}

TEST_F(HotkeysX11Test, AHotkeyClearedInThePaneIsFreeAtOnceAndAfterARestartUntilRestored) {
    auto layout = desktop::KeyboardLayout::fromServer();
    ASSERT_TRUE(layout);
    const uint32_t keycodeC = layout->keycodeForKeyCode(8);
    const uint16_t superShift = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
    auto showPresses = [&] {
        events_.clear();
        EXPECT_EQ(std::system("xdotool key super+shift+c key super+shift+l"), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !events_.empty() && events_.back() == TLHotkeyNextList; }, 5000));
        return std::count(events_.begin(), events_.end(), TLHotkeyShowApplication);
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
