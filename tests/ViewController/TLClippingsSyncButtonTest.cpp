// The panel's sync button on its own: the Sync preferences while syncing is
// off, a sync and the turning while it is on, a status from any thread, and
// its picture following the setting and the appearance.
#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ViewController/TLClippingsPanelImages.h"
#include "ViewController/TLClippingsSyncButton.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/ViewController/ClippingsPanelFixture.h"

namespace {

using namespace panelTest;

using SyncButtonTest = ClippingsPanelTest;

// With syncing off in the settings, a click posts TLShowPreferencesWindow carrying "sync", and it
// neither calls the sync action nor starts the turning.
TEST_F(SyncButtonTest, OffItAsksForTheSyncPreferencesAndDoesNotTurn) {
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    QToolButton button;
    TLClippingsSyncButton sync(button, [] { return false; });
    int runs = 0;
    sync.setSyncAction([&](std::function<void()>) { ++runs; });
    std::optional<std::string> tab;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // A value that is not a string is recorded as an empty string, and tab stays unset when
    // nothing is posted, so the check tells the three cases apart.
    auto token = center.addObserver(TLShowPreferencesWindow, nullptr, [&](const foundation::Notification& n) {
        const std::string* value = n.valueAs<std::string>();
        tab = value ? *value : std::string();
    });
    sync.clicked();
    // Removed straight after the click, before the captured locals go out of scope.
    center.removeObserver(token);
    EXPECT_EQ(tab, "sync");
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(sync.isAnimating());
    EXPECT_FALSE(sync.syncing());
}

// A click runs the action once and turns the button, and clicks while it turns run nothing more. A
// status from another thread takes effect only once the main queue runs, and calling the kept
// completion ends the sync.
TEST_F(SyncButtonTest, OnAClickSyncsOnceAndTurnsUntilTheSyncIsOver) {
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    QToolButton button;
    TLClippingsSyncButton sync(button, [] { return true; });
    int runs = 0;
    std::function<void()> completion;
    // The completion is kept, not called, so the test decides when the sync is over.
    sync.setSyncAction([&](std::function<void()> done) {
        ++runs;
        completion = std::move(done);
    });
    sync.clicked();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sync.isAnimating());
    sync.clicked();  // turning already: no second sync
    EXPECT_EQ(runs, 1);

    // The engine's status arrives from its own thread.
    std::thread engine([&] { sync.showStatus(std::string("Syncing")); });
    engine.join();
    // The thread has finished, yet syncing stays false until the main queue runs what showStatus
    // queued.
    EXPECT_FALSE(sync.syncing()) << "set on the main queue";
    dispatch::MainQueue::runUntilIdle();
    EXPECT_TRUE(sync.syncing());
    ASSERT_TRUE(completion);
    completion();
    EXPECT_FALSE(sync.syncing());

    // The picture follows the setting.
    EXPECT_TRUE(button.icon().isNull()) << "drawn by the turn's frames, none run yet";
    sync.updateImage();
    // Copied to an image before the setting changes, so the comparison below is against the
    // picture drawn while syncing was on.
    const QImage on = button.icon().pixmap(QSize(36, 36)).toImage();
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    sync.updateImage();
    EXPECT_FALSE(on.isNull());
    EXPECT_NE(button.icon().pixmap(QSize(36, 36)).toImage(), on);
}

// With no sync action set, sync() ends the syncing at once, and a status sent from the main thread
// applies without running the queue.
TEST_F(SyncButtonTest, WithoutASyncActionTheSyncIsOverAtOnce) {
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    QToolButton button;
    TLClippingsSyncButton sync(button, [] { return false; });
    sync.showStatus(std::string("Syncing"));  // on the main queue: at once
    EXPECT_TRUE(sync.syncing());
    EXPECT_TRUE(sync.isAnimating());
    sync.sync();
    EXPECT_FALSE(sync.syncing());
    // After syncDisabled the button carries an icon.
    sync.syncDisabled();
    EXPECT_FALSE(button.icon().isNull());
}

TEST_F(SyncButtonTest, ThePanelsPicturesAreWhiteOutlinesTintedWhenShown) {
    // Each named picture at 36 pixels is checked pixel by pixel: at least one drawn pixel, every
    // drawn one with equal red, green and blue, and a transparent top-left corner.
    for (const char* name : {"icon-search", "icon-search-selected", "icon-settings", "icon-sync", "icon-nosync",
                             "icon-cancel", "icon-list", "icon-list-large", "icon-tavlo-large"}) {
        QImage image = TLClippingsPanelImages::image(QString::fromLatin1(name), 36);
        ASSERT_EQ(image.size(), QSize(36, 36)) << name;
        int drawn = 0, other = 0;
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 36; ++x) {
                QColor c = image.pixelColor(x, y);
                if (c.alpha() == 0) continue;
                ++drawn;
                // A pixel of (255, 255, 255) passes and one of (255, 0, 0) counts as other; fully
                // transparent pixels were skipped above.
                if (c.red() != c.green() || c.green() != c.blue()) ++other;
            }
        EXPECT_GT(drawn, 0) << name;
        EXPECT_EQ(other, 0) << name << " is drawn in white alone";
        EXPECT_TRUE(image.pixelColor(0, 0).alpha() == 0) << name << " leaves its corner clear";
    }
    EXPECT_NE(TLClippingsPanelImages::image(QStringLiteral("icon-sync"), 36),
              TLClippingsPanelImages::image(QStringLiteral("icon-nosync"), 36));
    // The tint for true is white, and for false a grey at a quarter of full intensity in each
    // channel.
    EXPECT_EQ(TLClippingsPanelImages::tintColor(true), QColor(Qt::white));
    EXPECT_EQ(TLClippingsPanelImages::tintColor(false), QColor::fromRgbF(0.25, 0.25, 0.25, 1));
}

}  // namespace
