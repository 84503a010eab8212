// The browser window on one 1920 × 1080 screen: attached under the tray icon
// and following it, detached with its frame remembered, the mask of each
// mode, key status, the window's keys, hiding while clippings are dragged
// out, and floating while pasting. Delays and fades run on the virtual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>

#include <memory>

#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/Popover.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/FrameString.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/FakeStatusItem.h"
#include "tests/support/TempHome.h"
#include "views/TLPreferencesWindowController.h"
#include "views/TLTavloWindowController.h"
#include "views/TLWindowButton.h"

namespace {

using Controller = TLTavloWindowController;

// Every test drives the controller through this default center, posting by name only.
void post(const char* name) { foundation::NotificationCenter::defaultCenter().post(name); }

// Counts the geometry the window is given.
class GeometryCounter : public QObject {
public:
    explicit GeometryCounter(QWidget* window) { window->installEventFilter(this); }
    // Returns false so moves and resizes still reach the window. One placement can bring both a
    // Move and a Resize, so the tests compare the count only with zero.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize) ++changes;
        return false;
    }
    int changes = 0;
};

class TavloWindowControllerTest : public ::testing::Test {
protected:
    // The clock turns virtual first, so every delay the controller schedules waits for advance().
    // The settings are written before the controller exists.
    void SetUp() override {
        dispatch::Clock::useVirtualTime(100);
        auto suite = TLSettings();
        suite->setBool(true, TLUserDefaultsShowsMenuBarIcon);
        suite->setObject(foundation::PlistValue(std::string("{{20, 20}, {360, 600}}")), TLUserDefaultsWindowFrame);
        item_ = std::make_shared<testsupport::FakeStatusItem>(26);
        // A 24 px icon at x 1700 on the top edge. Attached, its centre at 1712 puts the window's
        // left edge at 1712 − 180 = 1532.
        item_->iconGeometry = {1700, 0, 24, 24};
        controller_ = std::make_unique<Controller>();
        controller_->setStatusItem(item_);
    }
    // The controller is destroyed while the virtual clock is still in use, and only then does real
    // time come back.
    void TearDown() override {
        controller_.reset();
        dispatch::Clock::useRealTime();
    }

    // Writes the mode and frame that the next show reads. The frame is text of the form "{{x, y},
    // {w, h}}", so any string can go in to test the parsing.
    void store(bool detached, const std::string& frame = "{{20, 20}, {360, 600}}") {
        TLSettings()->setBool(detached, TLUserDefaultsWindowIsDetached);
        TLSettings()->setObject(foundation::PlistValue(frame), TLUserDefaultsWindowFrame);
    }
    QWidget& window() { return *controller_->window(); }
    QRect frame() { return window().geometry(); }
    // Gives an empty string when nothing is stored, so a comparison fails instead of throwing.
    std::string storedFrame() { return TLSettings()->stringForKey(TLUserDefaultsWindowFrame).value_or(""); }
    bool onTop() { return window().windowFlags().testFlag(Qt::WindowStaysOnTopHint); }
    void advance(double seconds) { dispatch::Clock::advance(seconds); }
    // True when the window accepted the key. False means the window ignored the press and it went
    // on to the contents.
    bool key(int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(&window(), &event);
        return event.isAccepted();
    }
    // Another window takes the keyboard, as another application's would.
    std::unique_ptr<QWidget> focusElsewhere() {
        // Returned as the owner: the label stays while the caller holds it, and reassigning the
        // pointer destroys the previous label.
        auto other = std::make_unique<QLabel>(QStringLiteral("elsewhere"));
        other->show();
        other->activateWindow();
        QApplication::processEvents();
        return other;
    }

    // Declared first, so it is built before the status item and controller and destroyed after
    // them.
    testsupport::TempHome home_;
    std::shared_ptr<testsupport::FakeStatusItem> item_;
    std::unique_ptr<Controller> controller_;
};

TEST_F(TavloWindowControllerTest, AttachedHangsUnderTheIconAndIsPushedInAtTheScreensRightEdge) {
    store(false);
    controller_->showApplicationWindow();
    // Icon centre 1712 minus half the 360 width gives x 1532. The y is the icon's 0 + 24 plus 1.
    EXPECT_EQ(frame(), QRect(1532, 25, 360, 600));
    EXPECT_TRUE(onTop());
    EXPECT_EQ(window().windowFlags() & Qt::WindowType_Mask, Qt::Tool);

    // A centre of 1912 − 180 = 1732 would end at 2092, so the window is pushed left until its
    // right edge meets 1920, at x 1560. The move comes only with the tick and the 0.25 s advance.
    item_->iconGeometry = {1900, 0, 24, 24};
    post(TLTimerTickNotification);
    advance(0.25);
    EXPECT_EQ(frame().x() + frame().width(), 1920);
    EXPECT_EQ(frame().y(), 25);

    // The pure rule, a tray at the bottom included: the window stands on it.
    struct Row {
        QRect anchor;
        QRect expected;
    } rows[] = {
        {{1700, 0, 24, 24}, {1532, 25, 360, 600}}, {{1900, 0, 24, 24}, {1560, 25, 360, 600}},
        {{0, 0, 24, 24}, {0, 25, 360, 600}},       {{1700, 1056, 24, 24}, {1532, 455, 360, 600}},
        {{800, 300, 0, 0}, {620, 301, 360, 600}},
    };
    // Row by row: centre 12 − 180 = −168 is pushed to 0. A tray at y 1056 puts the window's bottom
    // 1 px above it, at 1056 − 600 − 1 = 455. An empty anchor at (800, 300) acts as a point,
    // giving x 620 and y 300 + 0 + 1 = 301.
    for (const Row& row : rows)
        EXPECT_EQ(Controller::attachedFrame({0, 0, 360, 600}, row.anchor, {0, 0, 1920, 1080}), row.expected)
            << row.anchor.x() << "," << row.anchor.y();
}

TEST_F(TavloWindowControllerTest, TheTickFollowsAMovedIconAndLeavesAStillOneAlone) {
    store(false);
    controller_->showApplicationWindow();
    // Counting starts after the show, so the first placement is not counted. Four ticks with the
    // icon still must set no geometry.
    GeometryCounter counter(&window());
    for (int i = 0; i < 4; ++i) {
        post(TLTimerTickNotification);
        advance(0.25);
    }
    EXPECT_EQ(counter.changes, 0);

    // Icon moved to 1500: its centre 1512 − 180 gives x 1332.
    item_->iconGeometry = {1500, 0, 24, 24};
    post(TLTimerTickNotification);
    advance(0.25);
    EXPECT_EQ(frame().topLeft(), QPoint(1332, 25));

    // Detached or hidden, the tick places nothing.
    controller_->close();
    item_->iconGeometry = {1000, 0, 24, 24};
    // Reset after the close, so only changes made after it are counted.
    counter.changes = 0;
    post(TLTimerTickNotification);
    advance(0.25);
    EXPECT_EQ(counter.changes, 0);
}

TEST_F(TavloWindowControllerTest, StoredFramesShowOnScreenWhateverTheyHold) {
    struct Row {
        const char* stored;
        QRect expected;
    } rows[] = {
        {"{{20, 20}, {360, 600}}", {20, 20, 360, 600}},       {"{{20, 20}, {360, 100}}", {20, 20, 360, 150}},
        {"{{1800, 900}, {360, 600}}", {1560, 480, 360, 600}}, {"garbage", {20, 20, 360, 600}},
        {"{{-5000, -5000}, {360, 600}}", {20, 20, 360, 600}}, {"{{20, 20}, {0, 600}}", {20, 20, 360, 600}},
        {"{{nan, nan}, {nan, nan}}", {20, 20, 360, 600}},     {"{{20, 20}, {1e9, 600}}", {0, 20, 1920, 600}},
        {"{{20, 20}, {360, 1e9}}", {20, 0, 360, 1080}},
    };
    // Each row is stored as detached text and shown. A height of 100 grows to 150. A frame past
    // the corner is pushed back to 1920 − 360 = 1560 and 1080 − 600 = 480. Unreadable, far
    // off-screen, zero-width and nan frames fall back to (20, 20, 360, 600). A size of 1e9 shrinks
    // to the screen's 1920 or 1080, with that axis's origin at 0.
    for (const Row& row : rows) {
        store(true, row.stored);
        controller_->showApplicationWindow();
        EXPECT_EQ(frame(), row.expected) << row.stored;
        EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(frame())) << row.stored;
        controller_->close();
    }
}

TEST_F(TavloWindowControllerTest, WithoutAnAnchorAnAttachedShowComesUpDetachedOnScreen) {
    // Stored far off-screen and attached, so the show must both switch to detached and bring the
    // frame back on screen.
    store(false, "{{-3000, 40}, {360, 600}}");
    // An empty weak pointer leaves the controller with no status item to hang under.
    controller_->setStatusItem(std::weak_ptr<desktop::StatusItem>());
    controller_->showApplicationWindow();
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached));
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(frame()));
    EXPECT_EQ(window().windowFlags() & Qt::WindowType_Mask, Qt::Window);

    // A tray that gives no place: the press on the icon is the anchor.
    item_->iconGeometry = {};
    controller_->setStatusItem(item_);
    // No press has happened, so attachWindow finds no anchor and the mode stays detached.
    controller_->attachWindow();
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached)) << "nothing to attach to";
}

TEST_F(TavloWindowControllerTest, DetachTogglesAndTheWidthNeverChangesByResizing) {
    store(false);
    controller_->showApplicationWindow();
    // The first post detaches: the window keeps its x, drops from y 25 to 65 and becomes an
    // ordinary window.
    post(TLDetachWindowNotification);
    advance(0.2);
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached));
    EXPECT_EQ(frame(), QRect(1532, 65, 360, 600)) << "dropped 40 px";
    EXPECT_EQ(window().windowFlags() & Qt::WindowType_Mask, Qt::Window);
    EXPECT_TRUE(window().isVisible());

    post(TLDetachWindowNotification);  // while detached: attaches
    advance(0.2);
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached));
    EXPECT_EQ(frame(), QRect(1532, 25, 360, 600));

    // Whatever width is asked, the answer is 360; the height follows the request, here 420.
    EXPECT_EQ(controller_->windowWillResize({360, 420}), QSize(360, 420));
    EXPECT_EQ(controller_->windowWillResize({500, 420}), QSize(360, 420));
    // A direct resize goes through the same rule: the width goes back to 360 and the height of 700
    // is kept.
    window().resize(500, 700);
    EXPECT_EQ(frame().width(), 360);
    EXPECT_EQ(frame().height(), 700);
}

TEST_F(TavloWindowControllerTest, MasksHaveAnArrowAttachedAndButtonHolesDetached) {
    // Attached mask: the arrow at the top centre (180, 3) is filled, while the top-left corner and
    // the point (150, 5) beside the arrow are cut out.
    QPainterPath attached = Controller::maskPath(false, {360, 600});
    QRegion region = Controller::regionForPath(attached, {360, 600});
    EXPECT_TRUE(region.contains(QPoint(180, 3)));
    EXPECT_FALSE(region.contains(QPoint(1, 1)));
    EXPECT_FALSE(region.contains(QPoint(150, 5)));
    EXPECT_TRUE(region.contains(QPoint(180, 300)));

    // Detached mask: rounded corners cut away the outermost pixels but keep (1, 1) and (5, 0).
    QRegion detached = Controller::regionForPath(Controller::maskPath(true, {360, 600}), {360, 600});
    for (QPoint corner : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1), QPoint(359, 599), QPoint(358, 0)})
        EXPECT_FALSE(detached.contains(corner)) << corner.x() << "," << corner.y();
    for (QPoint inside : {QPoint(1, 1), QPoint(2, 2), QPoint(5, 0), QPoint(357, 597), QPoint(180, 300)})
        EXPECT_TRUE(detached.contains(inside)) << inside.x() << "," << inside.y();
    // The close button's disc centre must be a hole. It is taken from the button's own frame and
    // disc, so the test follows their layout.
    QPoint closeCentre = TLWindowButton::discInFrame(QRectF(TLWindowButton::frameForKind(TLWindowButton::Kind::Close)))
                             .center()
                             .toPoint();
    EXPECT_FALSE(detached.contains(closeCentre));

    // The shown window carries its mode's mask, the arrow at the icon.
    store(false);
    controller_->showApplicationWindow();
    EXPECT_TRUE(controller_->windowMask().contains(QPoint(180, 3)));
    EXPECT_FALSE(controller_->windowMask().contains(QPoint(1, 1)));
    item_->iconGeometry = {1900, 0, 24, 24};
    post(TLTimerTickNotification);
    advance(0.25);
    // The arrow follows the icon as far as the rounded corner lets it.
    EXPECT_EQ(1912 - frame().x(), 352);
    // The icon's centre lies 352 px into the window, yet the filled arrow is checked at x 342 and
    // is gone from the centre at 180.
    EXPECT_TRUE(controller_->windowMask().contains(QPoint(342, 3)));
    EXPECT_FALSE(controller_->windowMask().contains(QPoint(180, 3)));
}

TEST_F(TavloWindowControllerTest, LosingKeyStatus) {
    // Fades really animate here, stepping with the virtual clock, so the opacity can be caught
    // mid-fade.
    desktop::Animator::setInstant(false);
    // Floating: never hides.
    store(false);
    TLSettings()->setBool(true, TLUserDefaultsFloatWindow);
    controller_->showApplicationWindow();
    QApplication::processEvents();
    ASSERT_TRUE(controller_->isKeyWindow());
    auto other = focusElsewhere();
    EXPECT_FALSE(controller_->isKeyWindow());
    advance(1);
    EXPECT_TRUE(window().isVisible());

    // Attached, not floating: fades over 0.15 s, closes, opacity back to 1.
    TLSettings()->setBool(false, TLUserDefaultsFloatWindow);
    controller_->showApplicationWindow();
    QApplication::processEvents();
    ASSERT_TRUE(controller_->isKeyWindow());
    other = focusElsewhere();
    // At 0.1 s into the 0.15 s fade the window is partly transparent. By 0.2 s it is hidden and
    // its opacity is back to 1 for the next show.
    advance(0.1);
    EXPECT_TRUE(window().isVisible());
    EXPECT_LT(window().windowOpacity(), 1.0);
    EXPECT_GT(window().windowOpacity(), 0.0);
    advance(0.1);
    EXPECT_FALSE(window().isVisible());
    EXPECT_DOUBLE_EQ(window().windowOpacity(), 1.0);

    // Detached: by the close-on-resign setting.
    for (bool closes : {false, true}) {
        store(true);
        TLSettings()->setBool(closes, TLUserDefaultsCloseDetachedWindowOnResignKey);
        controller_->showApplicationWindow();
        QApplication::processEvents();
        ASSERT_TRUE(controller_->isKeyWindow());
        other = focusElsewhere();
        // 0.3 s leaves room for the fade when the setting closes the window.
        advance(0.3);
        EXPECT_EQ(window().isVisible(), !closes) << closes;
    }
}

TEST_F(TavloWindowControllerTest, OurOwnPopoverSheetAndMenuKeepKeyStatus) {
    store(false);
    controller_->showApplicationWindow();
    QApplication::processEvents();
    ASSERT_TRUE(controller_->isKeyWindow());

    // A popover shown from the content view and a dialog parented to the window both take focus,
    // yet both belong to the window, so key status and visibility stay.
    desktop::Popover popover;
    popover.setContentView(new QLabel(QStringLiteral("detail")));
    popover.showRelativeToRect(QRect(10, 60, 20, 20), controller_->contentView(), desktop::Popover::Edge::MaxX);
    QApplication::processEvents();
    advance(0.3);
    EXPECT_TRUE(controller_->isKeyWindow());
    EXPECT_TRUE(window().isVisible());
    popover.close();

    QDialog sheet(&window());
    sheet.show();
    sheet.activateWindow();
    QApplication::processEvents();
    advance(0.3);
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(controller_->isKeyWindow());
    sheet.hide();

    // The preferences are another window: the attached browser hides.
    controller_->showApplicationWindow();
    QApplication::processEvents();
    post(TLShowPreferencesWindow);
    QApplication::processEvents();
    advance(0.3);
    EXPECT_FALSE(window().isVisible());
}

TEST_F(TavloWindowControllerTest, WindowKeys) {
    store(true);
    controller_->showApplicationWindow();
    // Toggling float must neither move nor resize the window, so the frame is saved first.
    QRect before = frame();
    // Ctrl+Shift+W: the setting and stays-on-top flip at once, in place.
    EXPECT_FALSE(onTop());
    EXPECT_TRUE(key(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("W")));
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsFloatWindow));
    EXPECT_TRUE(onTop());
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(frame(), before);
    EXPECT_TRUE(key(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("W")));
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsFloatWindow));
    EXPECT_FALSE(onTop());

    // Keys the window does not take go on to its contents.
    EXPECT_FALSE(key(Qt::Key_W, Qt::ControlModifier | Qt::AltModifier, QStringLiteral("w")));
    EXPECT_FALSE(key(Qt::Key_Comma, Qt::NoModifier, QStringLiteral(",")));
    EXPECT_TRUE(window().isVisible());

    // Ctrl+comma is taken and opens preferences. ASSERT stops the test before the window of a
    // controller that does not exist is asked for.
    EXPECT_TRUE(key(Qt::Key_Comma, Qt::ControlModifier, QStringLiteral(",")));
    ASSERT_TRUE(controller_->hasPreferencesWindowController());
    EXPECT_TRUE(controller_->preferencesWindowController().window()->isVisible());

    controller_->showApplicationWindow();
    // Shift+Escape and Ctrl+W each hide the window, each after a fresh show.
    EXPECT_TRUE(key(Qt::Key_Escape, Qt::ShiftModifier));
    EXPECT_FALSE(window().isVisible());
    controller_->showApplicationWindow();
    EXPECT_TRUE(key(Qt::Key_W, Qt::ControlModifier, QStringLiteral("w")));
    EXPECT_FALSE(window().isVisible());
    // The close button only hides the window too; nothing changes in the settings.
    controller_->showApplicationWindow();
    window().findChild<TLWindowButton*>(QStringLiteral("closeButton"))->click();
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached));
}

TEST_F(TavloWindowControllerTest, DraggingOutHidesTheWindowAndDragActionTwoBringsItBack) {
    // Detached at (100, 100), so the cursor at (200, 200) starts inside the window and (1000, 200)
    // lies outside it.
    store(true, "{{100, 100}, {360, 600}}");
    // Action 2 hides the window and brings it back, 1 and 7 hide it for good, and 0 never hides
    // it.
    for (int action : {2, 1, 7, 0}) {
        TLSettings()->setInteger(action, TLUserDefaultsDragAction);
        controller_->showApplicationWindow();
        QCursor::setPos(200, 200);
        post(TLClippingTableViewBeginDraggingNotification);
        advance(0.25);
        EXPECT_TRUE(window().isVisible()) << action;
        QCursor::setPos(1000, 200);
        // Once the cursor has left, 0.45 s covers the hide, and by then the drag timer has stopped
        // for every action.
        advance(0.25 + 0.2);
        EXPECT_EQ(window().isVisible(), action == 0) << action;
        EXPECT_FALSE(controller_->isDragTimerRunning()) << action;
        // After the drag ends, action 2 shows the window again between 0.05 s and 0.15 s later.
        post(TLClippingTableViewEndDraggingNotification);
        advance(0.05);
        EXPECT_EQ(window().isVisible(), action == 0) << action;
        advance(0.1);
        EXPECT_EQ(window().isVisible(), action == 2 || action == 0) << action;
        controller_->close();
    }
}

TEST_F(TavloWindowControllerTest, PastesFloatTheWindowWithoutTouchingTheSetting) {
    store(true);
    TLSettings()->setBool(false, TLUserDefaultsFloatWindow);
    controller_->showApplicationWindow();
    ASSERT_FALSE(onTop());
    // Two pastes begin: the window floats at once, with no advance, and the count stands at 2.
    post(TLPanelTemporarilyResignKey);
    post(TLPanelTemporarilyResignKey);
    EXPECT_TRUE(onTop());
    EXPECT_EQ(controller_->pastesUnderWay(), 2);
    // The float ends only when the count is back at 0.
    post(TLPanelRegainKeyWindow);
    advance(0.01);
    EXPECT_TRUE(onTop()) << "one paste is still under way";
    post(TLPanelRegainKeyWindow);
    advance(0.01);
    EXPECT_FALSE(onTop());
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsFloatWindow));
    EXPECT_FALSE(TLSettings()->objectForKey(TLUserDefaultsFloatWindow).isNull()) << "the stored NO stays";

    // A paste whose regain never comes: the window floats, the setting stays NO.
    auto other = focusElsewhere();
    controller_->showApplicationWindow();
    post(TLPanelTemporarilyResignKey);
    // Key status leaves while the paste is counted, and no regain comes, yet 2 s later the window
    // is still shown.
    other = focusElsewhere();
    advance(2);
    EXPECT_TRUE(window().isVisible());
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsFloatWindow));
}

// The keyboard stays in the window pasted into once a paste is over: ours
// is then left as a click into that window leaves it (detached it stays,
// attached it goes).
TEST_F(TavloWindowControllerTest, AfterAPasteTheKeyboardStaysInTheWindowPastedInto) {
    // Float is off in both rounds, so only the paste can keep the window when key status leaves.
    TLSettings()->setBool(false, TLUserDefaultsFloatWindow);
    for (bool detached : {true, false}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        store(detached);
        controller_->showApplicationWindow();
        QApplication::processEvents();
        ASSERT_TRUE(controller_->isKeyWindow());
        // The paste begins, then another window takes key, as the window pasted into would.
        post(TLPanelTemporarilyResignKey);
        auto pastedInto = focusElsewhere();
        advance(0.5);
        EXPECT_TRUE(window().isVisible()) << "a paste under way keeps the window";
        // The regain ends the paste without pulling key status back, and the count returns to 0.
        post(TLPanelRegainKeyWindow);
        advance(0.5);
        QApplication::processEvents();
        EXPECT_TRUE(pastedInto->isActiveWindow());
        EXPECT_FALSE(controller_->isKeyWindow());
        EXPECT_EQ(window().isVisible(), detached);
        EXPECT_EQ(controller_->pastesUnderWay(), 0);
        controller_->close();
    }
}

TEST_F(TavloWindowControllerTest, FramesAreStoredAndAppliedWhenTheSettingChanges) {
    store(true);
    controller_->showApplicationWindow();
    // Moving the detached window writes the frame text at once.
    window().move(300, 200);
    EXPECT_EQ(storedFrame(), "{{300, 200}, {360, 600}}");
    advance(0.6);
    // What the settings file holds: a fresh suite over the same file reads it.
    TLSettings()->setObject(foundation::PlistValue(std::string("{{50, 60}, {400, 500}}")), TLUserDefaultsWindowFrame);
    // Posting the key's name makes the controller read the stored frame and apply it, size
    // included, so the window is 400 wide here, not 360.
    post(TLUserDefaultsWindowFrame);
    EXPECT_EQ(frame(), QRect(50, 60, 400, 500));

    // The show hotkey toggles: detached and key, it closes.
    QApplication::processEvents();
    ASSERT_TRUE(controller_->isKeyWindow());
    // The hotkey closes the window because it is detached and key. The second press shows it again
    // with the frame just applied.
    post(TLHotkeyShowApplication);
    advance(0.2);
    EXPECT_FALSE(window().isVisible());
    post(TLHotkeyShowApplication);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(frame(), QRect(50, 60, 400, 500));
}

}  // namespace
