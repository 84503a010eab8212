/*
 * Exercises HKShortcutView inside a shown Qt window by sending it mouse clicks and key events and
 * checking its title, hint glyph, stored value, announcements, alerts and log entries.
 * RecorderTest gives every test a view whose validator wraps FakeSystemHotKeys, so a test decides
 * which combinations the system holds by filling `system->taken`. Each test gets one user-defaults
 * key, cleared before and after it, and a static announcement hook that collects spoken text into
 * `announcements`. The helpers click the centre of the shortcut text or of the hint mark, and read
 * the stored value back through the keyed-unarchive transformer. Static state is reset in TearDown
 * so it does not reach later tests: the hook and the main menu.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include "hotkeys/HKShortcutValidator.h"
#include "hotkeys/HKShortcutView.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Menu.h"
#include "tests/support/FakeSystemHotKeys.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/ValueTransformer.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/hotkeys/ShortcutMasks.h"

using foundation::PlistValue;
using foundation::UserDefaults;

namespace {

// The shared defaults store keeps values between tests, so SetUp and TearDown both remove this key
// and every test starts with nothing stored.
constexpr const char* kKey = "TLHotkeyTestRecorder";
using hotkeytest::kShift;
using hotkeytest::kControl;
using hotkeytest::kCommand;

using testsupport::FakeSystemHotKeys;

// Builds the value in the same form the view writes to user defaults, so tests can compare it
// directly with `objectForKey`.
PlistValue archive(const HKShortcut& shortcut) {
    return PlistValue(*foundation::KeyedArchiver::archivedData(shortcut));
}

struct RecorderTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
    std::shared_ptr<FakeSystemHotKeys> system = std::make_shared<FakeSystemHotKeys>();
    QWidget window;
    HKShortcutView* view = nullptr;
    std::vector<std::string> announcements;

    void SetUp() override {
        defaults->removeObjectForKey(kKey);
        // The lambda captures `this`, so TearDown must remove the static hook before the fixture
        // is destroyed.
        HKShortcutView::setAnnouncementHook(
            [this](HKShortcutView&, const std::string& text) { announcements.push_back(text); });
        window.resize(320, 80);
        view = makeView();
        window.show();
        // Waits until the window is mapped so that later mouse clicks reach the view.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override {
        HKShortcutView::setAnnouncementHook(nullptr);
        // One test installs a main menu that the validator checks, so it is removed here and later
        // tests are not refused by it.
        desktop::Menu::setMainMenu(nullptr);
        defaults->removeObjectForKey(kKey);
    }
    // `y` places a second view at 40, below the 24-pixel-high first view at 10, so clicks on the
    // two views do not overlap.
    HKShortcutView* makeView(int y = 10) {
        auto* v = new HKShortcutView(&window);
        v->setGeometry(10, y, 220, 24);
        // The fake system hot keys make only the entries a test adds to `taken` count as held by
        // the system.
        v->setShortcutValidator(std::make_shared<HKShortcutValidator>(system));
        v->show();
        return v;
    }
    void clickText(HKShortcutView* v) { QTest::mouseClick(v, Qt::LeftButton, {}, v->shortcutRect().center()); }
    void clickHint(HKShortcutView* v) { QTest::mouseClick(v, Qt::LeftButton, {}, v->hintRect().center()); }
    // An empty transformer result becomes nullopt, so an absent key reads as no shortcut rather
    // than a failed cast.
    std::optional<HKShortcut> stored() {
        std::any value = foundation::ValueTransformer::valueTransformerForName(
                             foundation::ValueTransformer::kKeyedUnarchiveFromDataTransformerName)
                             ->transformedValue(defaults->objectForKey(kKey));
        if (!value.has_value()) return std::nullopt;
        return std::any_cast<HKShortcut>(value);
    }
};

// Modifiers held on their own only change the title: nothing is recorded or announced, and
// recording continues after they are released.
TEST_F(RecorderTest, ModifiersAloneShowAsThePlaceholderUntilReleased) {
    view->setAssociatedUserDefaultsKey(kKey);
    clickText(view);
    ASSERT_TRUE(view->isRecording());
    EXPECT_EQ(view->title(), "Type Shortcut");
    EXPECT_EQ(view->hintGlyph(), "\u238B");
    // One event each, with the modifiers held before it, as X reports them.
    auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers held) {
        QKeyEvent event(type, key, held);
        QApplication::sendEvent(view, &event);
    };
    // Meta is not yet in the held set when its own press arrives, so the view must take it from
    // the key itself to show "Super+".
    send(QEvent::KeyPress, Qt::Key_Meta, Qt::NoModifier);
    EXPECT_EQ(view->title(), "Super+");
    send(QEvent::KeyPress, Qt::Key_Shift, Qt::MetaModifier);
    EXPECT_EQ(view->title(), "Super+Shift+");
    // The release still reports Shift as held, yet the title drops it, so the released key is
    // taken out of the shown modifiers.
    send(QEvent::KeyRelease, Qt::Key_Shift, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(view->title(), "Super+");
    send(QEvent::KeyRelease, Qt::Key_Meta, Qt::MetaModifier);
    EXPECT_EQ(view->title(), "Type Shortcut");
    EXPECT_TRUE(view->isRecording());
    EXPECT_TRUE(announcements.empty());
}

// Shift+A is refused and Super+Shift+A is accepted; only the refusal beeps, and only the accepted
// one ends recording, is stored and is announced.
TEST_F(RecorderTest, AnInvalidCombinationBeepsAndAValidOneIsStored) {
    view->setAssociatedUserDefaultsKey(kKey);
    clickText(view);
    // The beep count is static and adds up across tests, so it is compared with a snapshot.
    int beeps = HKShortcutView::beepCount();
    QTest::keyClick(view, Qt::Key_A, Qt::ShiftModifier);
    EXPECT_EQ(HKShortcutView::beepCount(), beeps + 1);
    EXPECT_TRUE(view->isRecording());
    EXPECT_TRUE(defaults->objectForKey(kKey).isNull());

    QTest::keyClick(view, Qt::Key_A, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_FALSE(view->isRecording());
    EXPECT_EQ(defaults->objectForKey(kKey), archive(HKShortcut(0, 0x60000)));
    EXPECT_EQ(view->title(), "Super+Shift+A");
    // Once a value is stored, the hint shows the delete mark in place of the recording hint.
    EXPECT_EQ(view->hintGlyph(), "\u2715");
    EXPECT_EQ(announcements, std::vector<std::string>{"Shortcut set"});
    EXPECT_EQ(HKShortcutView::beepCount(), beeps + 1);
}

// A stored Ctrl-marked Shift combination (key code 8) loads into the view as soon as the key is
// associated.
TEST_F(RecorderTest, BackspaceClearsEscapeKeepsAndCtrlBackspaceIsACandidate) {
    defaults->setObject(archive(HKShortcut(8, kControl | kShift)), kKey);
    view->setAssociatedUserDefaultsKey(kKey);
    ASSERT_EQ(view->shortcutValue(), HKShortcut(8, kControl | kShift));

    clickText(view);
    // When a value is already set, the placeholder reads "Type New Shortcut" instead of "Type
    // Shortcut".
    EXPECT_EQ(view->title(), "Type New Shortcut");
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(view->isRecording());
    EXPECT_EQ(stored(), HKShortcut(8, kControl | kShift));

    clickText(view);
    // Ctrl+Backspace is recorded as key code 51 with the command mask, so Qt's Ctrl maps to that
    // mask.
    QTest::keyClick(view, Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(stored(), HKShortcut(51, kCommand));
    EXPECT_EQ(view->title(), "Ctrl+Backspace");

    clickText(view);
    QTest::keyClick(view, Qt::Key_Backspace);
    EXPECT_FALSE(view->isRecording());
    EXPECT_FALSE(view->shortcutValue());
    // Plain Backspace writes the cleared value instead of removing the key, so a default cannot
    // take its place.
    EXPECT_EQ(defaults->objectForKey(kKey), HKShortcut::clearedValue()) << "stored as cleared, not removed";
    EXPECT_EQ(view->title(), "Record Shortcut");
    EXPECT_EQ(announcements, (std::vector<std::string>{"Shortcut set", "Shortcut set", "Shortcut cleared"}));
}

// Ctrl+W ends recording without storing anything and still triggers the window's action; a
// combination the recorder accepts is kept from the window's action.
TEST_F(RecorderTest, CtrlWStopsRecordingAndStillReachesTheWindow) {
    int closes = 0;
    auto* close = new QAction(&window);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, [&] { ++closes; });
    window.addAction(close);
    // The window must be active for the QAction shortcut to fire.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->setAssociatedUserDefaultsKey(kKey);
    clickText(view);
    QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(view->isRecording());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(defaults->objectForKey(kKey).isNull());
    // While recording, the window's shortcut never takes a combination the recorder claims.
    close->setShortcut(QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_A));
    clickText(view);
    QTest::keyClick(view, Qt::Key_A, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(stored(), HKShortcut(0, kControl | kShift));
}

// With a value set and no recording running, the hint clears the value. During recording, hovering
// over the hint shows "Cancel" and clicking it stops recording. Only one view records at a time.
TEST_F(RecorderTest, ClicksOnTheMarksAndASecondView) {
    view->setShortcutValue(HKShortcut(8, kControl | kShift));
    clickHint(view);  // the delete mark
    EXPECT_FALSE(view->shortcutValue());
    EXPECT_FALSE(view->isRecording());

    clickText(view);
    ASSERT_TRUE(view->isRecording());
    QTest::mouseMove(view, view->hintRect().center());
    EXPECT_TRUE(view->isHinting());
    EXPECT_EQ(view->title(), "Cancel");
    clickHint(view);
    EXPECT_FALSE(view->isRecording());

    HKShortcutView* second = makeView(40);
    clickText(view);
    // Starting the second view stops the first, and the static `recordingView` follows it.
    clickText(second);
    EXPECT_FALSE(view->isRecording());
    EXPECT_TRUE(second->isRecording());
    EXPECT_EQ(HKShortcutView::recordingView(), second);
    QTest::keyClick(second, Qt::Key_Escape);
    EXPECT_FALSE(second->isRecording());
}

// Recording ends when another window becomes active or when the view is disabled.
TEST_F(RecorderTest, AnotherWindowBecomingActiveOrDisablingStopsRecording) {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    clickText(view);
    ASSERT_TRUE(view->isRecording());
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_FALSE(view->isRecording());

    clickText(view);
    ASSERT_TRUE(view->isRecording());
    view->setEnabled(false);
    EXPECT_FALSE(view->isRecording());
    view->setRecording(true);  // a disabled view cannot record, but is the one asked
    EXPECT_FALSE(view->isRecording());
    EXPECT_EQ(HKShortcutView::recordingView(), view);
}

// The menu item Quit takes Super+Shift+Q (the control mask stands for Super). The fake system
// takes key 0 with the command and option flags, which the alert calls Ctrl+Alt+A.
TEST_F(RecorderTest, ATakenCombinationIsExplainedAndRecordingGoesOn) {
    auto menu = std::make_shared<desktop::Menu>();
    auto quit = std::make_shared<desktop::MenuItem>("Quit", nullptr, "q");
    quit->setKeyEquivalentModifierMask(kControl | kShift);
    menu->addItem(quit);
    desktop::Menu::setMainMenu(menu);
    system->taken.insert({0, HKShortcut::kCmdKey | HKShortcut::kOptionKey});
    view->setAssociatedUserDefaultsKey(kKey);
    clickText(view);

    struct Shown {
        QString message, informative;
    };
    std::vector<Shown> shown;
    // `keyClick` blocks inside the modal alert's event loop, so the zero-delay timer runs inside
    // that loop. It records the alert's two labels and answers button 0 to close the alert. It
    // must be queued before each click.
    auto answerNextAlert = [&] {
        QTimer::singleShot(0, [&] {
            QWidget* alert = QApplication::activeModalWidget();
            if (!alert) return;
            shown.push_back({alert->findChild<QLabel*>("alertMessage")->text(),
                             alert->findChild<QLabel*>("alertInformative")->text()});
            desktop::Alert::answerShown(0);
        });
    };
    answerNextAlert();
    QTest::keyClick(view, Qt::Key_Q, Qt::MetaModifier | Qt::ShiftModifier);
    answerNextAlert();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "The key combination Super+Shift+Q cannot be used");
    EXPECT_EQ(shown[0].informative,
              "This shortcut cannot be used because it is already used by the menu item \u2018Quit\u2019.");
    EXPECT_EQ(shown[1].message, "The key combination Ctrl+Alt+A cannot be used");
    EXPECT_EQ(shown[1].informative, HKShortcutValidator::kSystemExplanation);
    // A refused combination shows an alert but keeps recording and stores nothing; the free
    // Super+Shift+A afterwards is stored.
    EXPECT_TRUE(view->isRecording());
    EXPECT_EQ(view->shortcutPlaceholder(), "");
    EXPECT_TRUE(defaults->objectForKey(kKey).isNull());
    QTest::keyClick(view, Qt::Key_A, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(stored(), HKShortcut(0, kControl | kShift));
}

// A view without a bound key writes nothing. A bound view loads the stored value once and follows
// later writes by others. Each faulty binding logs one entry and writes nothing.
TEST_F(RecorderTest, BindingsLoadOnceWriteOnlyWhenBoundAndLogTheirFaults) {
    testsupport::RecordingSystemLog::Scope log;
    view->setShortcutValue(HKShortcut(8, kCommand));  // unbound: keeps it to itself
    EXPECT_TRUE(defaults->objectForKey(kKey).isNull());
    EXPECT_TRUE(log->entries().empty());

    defaults->setObject(archive(HKShortcut(8, kControl | kShift)), kKey);
    HKShortcutView* bound = makeView(40);
    std::vector<std::optional<HKShortcut>> changes;
    // The change callback fires once when the key is associated and again for each outside write
    // to that key.
    bound->setShortcutValueChange([&](HKShortcutView& v) { changes.push_back(v.shortcutValue()); });
    bound->setAssociatedUserDefaultsKey(kKey);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], HKShortcut(8, kControl | kShift));
    EXPECT_EQ(bound->associatedUserDefaultsKey(), kKey);
    defaults->setObject(archive(HKShortcut(9, kControl)), kKey);  // another writer
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(bound->shortcutValue(), HKShortcut(9, kControl));

    // The bindings have, in turn, a null observed object, an empty key path and a transformer with
    // no reverse. This produces three log entries in that order, and the value stays the one the
    // other writer stored.
    bound->bind(nullptr, std::string("values.") + kKey, nullptr,
                foundation::ValueTransformer::kKeyedUnarchiveFromDataTransformerName);
    bound->setShortcutValue(HKShortcut(1, kCommand));
    bound->bind(defaults, "", nullptr, foundation::ValueTransformer::kKeyedUnarchiveFromDataTransformerName);
    bound->setShortcutValue(HKShortcut(2, kCommand));
    class OneWay : public foundation::ValueTransformer {
        std::any transformedValue(const std::any& v) const override { return v; }
    };
    bound->bind(defaults, std::string("values.") + kKey, std::make_shared<OneWay>(), "");
    bound->setShortcutValue(HKShortcut(3, kCommand));
    auto entries = log->entries();
    ASSERT_EQ(entries.size(), 3u);
    // `rfind` with position 0 checks that the message starts with the text, because each message
    // ends with text that varies.
    EXPECT_EQ(entries[0].message.rfind("ERROR: NSObservedObjectKey was nil for binding \"shortcutValue\" in ", 0), 0u);
    EXPECT_EQ(entries[1].message.rfind("ERROR: NSObservedKeyPathKey was nil for binding \"shortcutValue\" in ", 0), 0u);
    EXPECT_EQ(entries[2].message.rfind("WARNING: binding \"shortcutValue\" has value transformer, but it doesn't allow "
                                       "reverse transformations in ",
                                       0),
              0u);
    EXPECT_EQ(stored(), HKShortcut(9, kControl));  // none of these wrote
    // Unbinding removes the associated key, so it reads as empty.
    bound->unbind();
    EXPECT_FALSE(bound->associatedUserDefaultsKey());
}

// To assistive technologies the view is a button. Its name is the shortcut's title followed by
// "keyboard shortcut", or "Empty" followed by that text when no value is set. Its press action
// starts recording, and Escape stops it again before teardown.
TEST_F(RecorderTest, IsAButtonToAssistiveTechnologies) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Empty keyboard shortcut");
    view->setShortcutValue(HKShortcut(8, kControl | kShift));
    EXPECT_EQ(accessible->text(QAccessible::Name), "Super+Shift+C keyboard shortcut");
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(view->isRecording());
    QTest::keyClick(view, Qt::Key_Escape);
}

}  // namespace
