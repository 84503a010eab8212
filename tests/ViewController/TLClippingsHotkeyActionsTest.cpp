// The hotkeys' way to the panel on its own (no panel): presses from any
// thread run on the main thread in order, each in a turn of its own; a
// numbered action keeps only the latest position while one waits; nothing
// runs once the actions are gone; and the notification that tells the user.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ViewController/TLClippingsHotkeyActions.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/support/FakeUserNotificationCenter.h"

namespace {

// Each action in the target appends a label to ran, so one vector shows both which actions ran and
// in what order.
class HotkeyActionsOnlyTest : public ::testing::Test {
protected:
    // Anything left on the main queue by an earlier test is drained first so it cannot appear in
    // ran.
    void SetUp() override { dispatch::MainQueue::runUntilIdle(); }

    std::unique_ptr<TLClippingsHotkeyActions> make() {
        return std::make_unique<TLClippingsHotkeyActions>(TLClippingsHotkeyActions::Target{
            .nextList = [this] { ran.push_back("list"); },
            .copyNext = [this] { ran.push_back("copy"); },
            .pasteNext = [this] { ran.push_back("paste"); },
            .copyAtIndex =
                [this](int64_t position) {
                    ran.push_back("copy " + std::to_string(position));
                    return true;
                },
            .pasteAtIndex = [this](int64_t position) { ran.push_back("paste " + std::to_string(position)); },
            .pasteboardManager = {},
        });
    }
    static void post(const char* name, std::optional<int64_t> position = std::nullopt) {
        foundation::Notification notification{name, nullptr, {}, {}};
        if (position) notification.value = *position;
        foundation::NotificationCenter::defaultCenter().post(notification);
    }

    std::vector<std::string> ran;
};

TEST_F(HotkeyActionsOnlyTest, PressesFromAnyThreadRunInOrderOnTheMainThread) {
    auto actions = make();
    // Posting from another thread: the handlers may only queue work, since the actions must run on
    // the main thread.
    std::thread keys([] {
        post(TLHotkeyCopyNextClipping);
        post(TLHotkeyNextList);
        post(TLHotkeyPasteNextClippingKey);
        post(TLHotkeyCopyNextClipping);
    });
    keys.join();
    EXPECT_TRUE(ran.empty()) << "nothing runs on the posting thread";
    // All four presses are counted as waiting before the main queue gets a turn.
    EXPECT_EQ(actions->waitingPresses(), 4u);
    dispatch::MainQueue::runUntilIdle();
    // The queued presses run in the order posted, each as a separate entry, and none is merged
    // away.
    EXPECT_EQ(ran, (std::vector<std::string>{"copy", "list", "paste", "copy"}));
    EXPECT_EQ(actions->waitingPresses(), 0u);
    // A later press gets a turn of its own again.
    post(TLHotkeyNextList);
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(ran.back(), "list");
}

TEST_F(HotkeyActionsOnlyTest, ANumberedActionKeepsOnlyTheLatestPositionWhileOneWaits) {
    auto actions = make();
    post(TLCopyClippingAtIndexNotification, 3);
    post(TLCopyClippingAtIndexNotification, 5);
    post(TLPasteClippingAtIndexNotification, 7);
    // Three numbered posts leave one pending entry. Each new post replaces the waiting position
    // and action even when copy turns into paste, so only paste 7 runs.
    EXPECT_EQ(actions->pendingNumberedActions(), 1u);
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"paste 7"}));
    EXPECT_EQ(actions->pendingNumberedActions(), 0u);
    post(TLCopyClippingAtIndexNotification);  // no position: 0
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(ran.back(), "copy 0");
}

TEST_F(HotkeyActionsOnlyTest, NothingRunsOnceTheActionsAreGone) {
    auto actions = make();
    post(TLHotkeyCopyNextClipping);
    post(TLCopyClippingAtIndexNotification, 2);
    // The actions are destroyed with work still queued. That queued work must then do nothing, and
    // the later post finds no observer.
    actions.reset();
    post(TLHotkeyNextList);  // no longer observed
    dispatch::MainQueue::runUntilIdle();
    EXPECT_TRUE(ran.empty());
}

TEST_F(HotkeyActionsOnlyTest, TheUserIsToldOneNotificationAtATime) {
    auto actions = make();
    auto center = std::make_shared<testsupport::FakeUserNotificationCenter>();
    int made = 0;
    // The factory is counted to show it is called lazily, at the first notification, and its
    // center is then reused.
    actions->setUserNotificationCenter([&] {
        ++made;
        return center;
    });
    actions->notifyUser("Tavlo", "first");
    actions->notifyUser("List Selected", "Work (2 clippings)", "/tmp/picture.png");
    EXPECT_EQ(made, 1) << "asked once, when the first is shown";
    // Every notifyUser removes all earlier notifications before delivering, so at most one is on
    // show. The image path, when given, is the third field.
    EXPECT_EQ(center->events,
              (std::vector<std::string>{"remove all", "deliver Tavlo | first", "remove all",
                                        "deliver List Selected | Work (2 clippings) | /tmp/picture.png"}));
}

TEST_F(HotkeyActionsOnlyTest, ANotificationsTextIsCutBetweenCharacters) {
    // The limit counts characters, not bytes; a shorter or empty text is returned whole.
    EXPECT_EQ(TLClippingsHotkeyActions::notificationText("abcdef", 3), "abc");
    EXPECT_EQ(TLClippingsHotkeyActions::notificationText("ab", 3), "ab");
    EXPECT_EQ(TLClippingsHotkeyActions::notificationText("", 3), "");
    // Two-byte and four-byte characters count as one each.
    EXPECT_EQ(TLClippingsHotkeyActions::notificationText("\xC3\xA9\xF0\x9F\x94\x97xyz", 2), "\xC3\xA9\xF0\x9F\x94\x97");
    EXPECT_EQ(TLClippingsHotkeyActions::notificationText("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
}

}  // namespace
