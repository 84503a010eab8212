// The preferences and About windows: tabs made on first use, the window keys
// (Ctrl alone with W or Q, Escape with anything), the version text and the log
// folder; and the main window controller that makes and shows them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <set>

#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "logging/TLLogFiles.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/RecordingWorkspace.h"
#include "tests/support/TempHome.h"
#include "views/TLAboutWindowController.h"
#include "views/TLPreferencesWindowController.h"
#include "views/TLTavloWindowController.h"
#include "views/TLTitleView.h"

namespace {

using Tab = TLPreferencesWindowController::Tab;

// The X server's Lock bit, as a key event from a real keyboard carries it.
constexpr quint32 kCapsLock = 0x2;

// Builds the press with both Qt's modifier flags and the raw native modifier bits, because the
// rows below show that a Lock bit in the native bits alone changes whether Ctrl+W closes.
// QApplication::sendEvent delivers synchronously, so the window has already reacted when this
// returns.
void press(QWidget& window, int key, Qt::KeyboardModifiers modifiers, quint32 nativeModifiers = 0) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, 0, 0, nativeModifiers);
    QApplication::sendEvent(&window, &event);
}

// Finds the toolbar action by its object name. An action that does not exist reads as unchecked
// rather than failing, so a false result covers both "absent" and "not selected".
bool checked(TLPreferencesWindowController& controller, const char* identifier) {
    auto* action = controller.window()->findChild<QAction*>(QString::fromLatin1(identifier));
    return action && action->isChecked();
}

TEST(PreferencesWindowTest, OpensOnGeneralAndMakesOtherPanesOnlyWhenChosen) {
    int made = 0;
    TLPreferencesWindowController::registerPane(Tab::Rules, [&] {
        ++made;
        return std::make_unique<QLabel>(QStringLiteral("rules"));
    });
    TLPreferencesWindowController controller;
    EXPECT_EQ(controller.selectedTab(), Tab::General);
    EXPECT_TRUE(checked(controller, "General"));
    EXPECT_NE(controller.generalPreferencesViewController(), nullptr);
    EXPECT_EQ(controller.rulesPreferencesViewController(), nullptr);
    EXPECT_EQ(controller.syncPreferencesViewController(), nullptr);
    // Only the General pane exists after construction; the Rules factory has not run at all.
    EXPECT_EQ(made, 0);

    controller.selectRulesTab();
    QWidget* rules = controller.rulesPreferencesViewController();
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(rules)->text(), QStringLiteral("rules"));
    // Leaving the Rules tab and coming back must reuse the pane made the first time, so the
    // factory count stays at 1.
    controller.selectGeneralTab();
    controller.selectRulesTab();
    EXPECT_EQ(controller.rulesPreferencesViewController(), rules) << "kept, not made again";
    EXPECT_EQ(made, 1);

    controller.selectSyncTab();
    EXPECT_TRUE(checked(controller, "Sync"));
    EXPECT_FALSE(checked(controller, "Rules"));
    // Passing nullptr as the factory removes the registration made at the top of this test.
    TLPreferencesWindowController::registerPane(Tab::Rules, nullptr);
}

// Ctrl+W closes only when Ctrl is the only modifier, and the native bits count too, so Caps Lock
// stops it. Escape closes under any modifiers. Both windows are checked against the same rows.
TEST(PreferencesWindowTest, TheWindowKeys) {
    struct Row {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 native;
        bool closes;
    };
    const Row rows[] = {
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, 0, true},
        {"Ctrl+Shift+W", Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, 0, false},
        {"Ctrl+W with Caps Lock", Qt::Key_W, Qt::ControlModifier, kCapsLock, false},
        {"Ctrl+Alt+W", Qt::Key_W, Qt::ControlModifier | Qt::AltModifier, 0, false},
        {"W", Qt::Key_W, Qt::NoModifier, 0, false},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, 0, true},
        {"Shift+Ctrl+Escape with Caps Lock", Qt::Key_Escape, Qt::ShiftModifier | Qt::ControlModifier, kCapsLock, true},
        {"Ctrl+E", Qt::Key_E, Qt::ControlModifier, 0, false},
    };
    TLPreferencesWindowController preferences;
    TLAboutWindowController about;
    for (QWidget* window : {preferences.window(), about.window()}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Each row shows the window again first, so every key is tried on a visible window
            // whatever the row before it did.
            window->show();
            press(*window, row.key, row.modifiers, row.native);
            // A window that is no longer visible counts as closed.
            EXPECT_EQ(!window->isVisible(), row.closes);
        }
    }
}

// Ctrl+Q quits the application only without further modifiers. This needs a running event loop, so
// the presses are queued and run from inside QApplication::exec.
TEST(PreferencesWindowTest, CtrlQQuitsButNotWithAnotherModifier) {
    TLAboutWindowController about;
    about.showWindow();
    bool plainCtrlQSent = false;
    // A zero-delay timer fires only once exec has started the loop, so the presses land in a live
    // loop.
    QTimer::singleShot(0, [&] {
        press(*about.window(), Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
        press(*about.window(), Qt::Key_Q, Qt::ControlModifier, kCapsLock);
        // Still running 50 ms later: neither of those quit.
        QTimer::singleShot(50, [&] {
            plainCtrlQSent = true;
            press(*about.window(), Qt::Key_Q, Qt::ControlModifier);
        });
        // The loop must end through the key, not this guard.
        QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    });
    // exec returns 0 when a key quits. The guard exits with 7, so a result of 7 means that no
    // press quit within five seconds.
    EXPECT_EQ(QApplication::exec(), 0);
    // The flag is set only by the 50 ms timer, which can fire only while the loop is still
    // running. So the two modified presses did not end the loop, and the plain Ctrl+Q that follows
    // did.
    EXPECT_TRUE(plainCtrlQSent);
}

// The preferences and About windows take the theme's colours, the controls
// in them too, and follow a change of the theme; the toolbar's labels share
// one line whatever the size of the style's icons.
TEST(PreferencesWindowTest, TheWindowsFollowTheThemeAndTheToolbarLabelsLineUp) {
    // TempHome gives this test its own settings, so the appearance value written below starts from
    // nothing.
    testsupport::TempHome home;
    auto settings = foundation::UserDefaults::applicationGroup();
    settings->setInteger(2, TLUserDefaultsWindowAppearance);  // dark
    TLPreferencesWindowController preferences;
    TLAboutWindowController about;
    auto lightness = [](QWidget* widget, QPalette::ColorRole role) {
        return widget->palette().color(role).lightnessF();
    };
    // An alert, a menu or the list a combo box pops up is a window of its
    // own, parented or not, and takes the application's palette.
    QWidget parent;
    // The alert and the menu belong to neither controller. They show that the colours come from
    // the application palette, not only from the two windows.
    QWidget alert(&parent, Qt::Dialog);
    QMenu menu;
    for (QWidget* window : {preferences.window(), about.window(), &alert, static_cast<QWidget*>(&menu)}) {
        // A dark theme means a window background below 0.3 lightness, with window text and button
        // text above 0.8.
        EXPECT_LT(lightness(window, QPalette::Window), 0.3) << window->metaObject()->className();
        EXPECT_GT(lightness(window, QPalette::WindowText), 0.8) << window->metaObject()->className();
        EXPECT_GT(lightness(window, QPalette::ButtonText), 0.8) << window->metaObject()->className();
    }
    settings->setInteger(1, TLUserDefaultsWindowAppearance);  // light
    // Posting the appearance key tells the windows to reapply the theme. The two processEvents
    // calls below let the resulting palette change reach the other widgets.
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsWindowAppearance);
    // The windows' turn, then the application's palette change reaching the others.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    for (QWidget* window : {preferences.window(), about.window(), &alert, static_cast<QWidget*>(&menu)}) {
        EXPECT_GT(lightness(window, QPalette::Window), 0.9) << window->metaObject()->className();
        EXPECT_LT(lightness(window, QPalette::WindowText), 0.3) << window->metaObject()->className();
    }
    // The light window background is an exact grey of 0.925 on each channel.
    EXPECT_EQ(preferences.window()->palette().color(QPalette::Window), QColor::fromRgbF(0.925f, 0.925f, 0.925f));

    // A set of distinct sizes: if any tab's icon reports a size different from the others at the
    // 24 by 24 request, the set grows past one entry.
    std::set<std::pair<int, int>> iconSizes;
    for (const char* identifier : {"General", "Appearance", "Sync", "Rules", "Hotkeys", "Templates"}) {
        auto* action = preferences.window()->findChild<QAction*>(QString::fromLatin1(identifier));
        ASSERT_TRUE(action);
        const QSize size = action->icon().actualSize(QSize(24, 24));
        iconSizes.insert({size.width(), size.height()});
    }
    EXPECT_EQ(iconSizes.size(), 1u) << "one size for every tab's icon";
    // Removes the appearance value written above.
    settings->removeObjectForKey(TLUserDefaultsWindowAppearance);
}

TEST(AboutWindowTest, ShowsTheVersionAndOpensTheLogFolder) {
    testsupport::TempHome home;
    // The workspace scope collects the paths the window asks to open into files, so the button can
    // be checked without opening a folder.
    testsupport::RecordingWorkspace::Scope workspace;
    TLAboutWindowController about;
    // The version label joins the version and the build number as "Version 1.0 (1)".
    EXPECT_EQ(about.versionLabel()->text(), QStringLiteral("Version 1.0 (1)"));
    EXPECT_EQ(about.titleLabel()->text(), QStringLiteral("Tavlo"));
    // The shipped Info.plist carries no privacy or licence address.
    EXPECT_EQ(about.window()->findChild<QPushButton*>(QStringLiteral("privacyButton")), nullptr);
    EXPECT_EQ(about.window()->findChild<QPushButton*>(QStringLiteral("licensesButton")), nullptr);

    auto* logs = about.window()->findChild<QPushButton*>(QStringLiteral("logsButton"));
    ASSERT_NE(logs, nullptr);
    logs->click();
    ASSERT_EQ(workspace->files.size(), 1u);
    // The logs button opens the app's folder under Logs in the temporary data home.
    EXPECT_EQ(workspace->files[0], home.dataHome() / "Logs/Tavlo");
    // That folder is also the parent of the sync context's log directory, so the button opens the
    // folder that holds the per-context log directories.
    EXPECT_EQ(std::filesystem::path(TLLogFiles::logsDirectoryForContext(TLLogContextSync)).parent_path(),
              workspace->files[0]);
}

// The main controller shows its other windows when notifications are posted. Each post is
// delivered synchronously, because visibility is checked right after it.
TEST(TavloWindowControllerShowTest, ShowsTheWindowsItIsAskedFor) {
    TLTavloWindowController controller;
    EXPECT_EQ(controller.window()->windowTitle(), QStringLiteral("Tavlo"));
    ASSERT_NE(controller.titleView(), nullptr);
    EXPECT_EQ(controller.titleView()->title(), QStringLiteral("Tavlo"));
    auto& center = foundation::NotificationCenter::defaultCenter();

    center.post(TLShowAboutWindow);
    EXPECT_TRUE(controller.aboutWindowController().window()->isVisible());

    center.post(TLShowPreferencesWindow);
    // The preferences controller exists only once a show has been posted. The has-check comes
    // before taking the reference.
    ASSERT_TRUE(controller.hasPreferencesWindowController());
    auto& preferences = controller.preferencesWindowController();
    EXPECT_TRUE(preferences.window()->isVisible());
    EXPECT_EQ(preferences.selectedTab(), Tab::General);
    // Moving away from General lets the next post prove that its "sync" argument picks the tab.
    preferences.selectRulesTab();

    // The notification's string object names the tab. Posting it again to an open window switches
    // the tab of the existing controller instead of making a new one.
    foundation::Notification toSync{TLShowPreferencesWindow, nullptr, std::string("sync"), {}};
    center.post(toSync);
    EXPECT_EQ(&controller.preferencesWindowController(), &preferences) << "made once";
    EXPECT_EQ(preferences.selectedTab(), Tab::Sync);
    EXPECT_TRUE(checked(preferences, "Sync"));

    // After the main window is closed, the show-application hotkey notification brings it back.
    controller.close();
    center.post(TLHotkeyShowApplication);
    EXPECT_TRUE(controller.window()->isVisible());
}

// A show at alpha 0 counts as shown while the window stays unmapped. A later plain show maps it at
// full opacity, not at the zero it was given.
TEST(TavloWindowControllerShowTest, AWindowShownAtAlphaZeroIsNeverMapped) {
    TLTavloWindowController controller;
    controller.showApplicationWindowWithAlpha(0.0);
    EXPECT_TRUE(controller.isWindowShown());
    EXPECT_FALSE(controller.window()->isVisible());
    controller.close();
    EXPECT_FALSE(controller.isWindowShown());
    controller.showApplicationWindow();
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_DOUBLE_EQ(controller.window()->windowOpacity(), 1.0);
}

}  // namespace

namespace {

// Uses a virtual clock starting at 10 so the 0.15 s fade advances only under advance(). At 0.1 s
// in, the window is still visible but partly transparent.
TEST(TavloWindowControllerShowTest, AFadeClosesTheWindowAtItsEndUnlessAShowEndsItFirst) {
    dispatch::Clock::useVirtualTime(10);
    TLTavloWindowController controller;
    controller.showApplicationWindow();
    controller.fadeOutAndClose(0.15);
    dispatch::Clock::advance(0.1);
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_LT(controller.window()->windowOpacity(), 1.0);
    // A show during the fade cancels it. Advancing a full second afterwards must neither close the
    // window nor leave its opacity below 1.
    controller.showApplicationWindow();  // ends the fade
    dispatch::Clock::advance(1);
    EXPECT_TRUE(controller.isWindowShown());
    EXPECT_DOUBLE_EQ(controller.window()->windowOpacity(), 1.0);

    // This time the fade runs past its end at 0.15 s. The window closes, and its opacity is put
    // back to 1 so that the next show does not start transparent.
    controller.fadeOutAndClose(0.15);
    dispatch::Clock::advance(0.2);
    EXPECT_FALSE(controller.isWindowShown());
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_DOUBLE_EQ(controller.window()->windowOpacity(), 1.0);
    // Goes back to real time so that timers in later tests run on the real clock.
    dispatch::Clock::useRealTime();
}

}  // namespace
