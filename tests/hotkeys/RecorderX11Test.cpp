// The recorder on a real X server, fed by the keyboard through XTest
// (xdotool): key events carry X keycodes, read back to key positions through
// the server's keymap.

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <cstdlib>

#include "hotkeys/HKShortcutValidator.h"
#include "hotkeys/HKShortcutView.h"
#include "platform/desktop/KeyboardLayout.h"
#include "tests/support/FakeSystemHotKeys.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "tests/support/RequireDisplay.h"

namespace {

// The test is skipped when no X server or xdotool is available. TempHome isolates stored values.
// The server's keymap replaces the current layout, so the X keycodes that xdotool produces map
// back to key positions. The previous layout is put back at the end.
TEST(RecorderX11Test, CombinationsTypedOnTheKeyboardAreRecorded) {
    TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "no X server");
    TAVLO_SKIP_WITHOUT_TOOLS("xdotool");
    testsupport::TempHome home;
    auto previous = desktop::KeyboardLayout::current();
    desktop::KeyboardLayout::setCurrent(desktop::KeyboardLayout::fromServer());
    QWidget window;
    window.resize(260, 50);
    auto* view = new HKShortcutView(&window);
    view->setGeometry(10, 10, 220, 24);
    view->setShortcutValidator(
        std::make_shared<HKShortcutValidator>(std::make_shared<testsupport::FakeSystemHotKeys>()));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct Row {
        const char* keys;
        HKShortcut shortcut;
        const char* label;
    };
    // Each row gives xdotool key names, the expected shortcut and its title. Super maps to the
    // control mask, and Ctrl maps to the command mask.
    const Row rows[] = {
        {"super+shift+a", HKShortcut(0, HKShortcut::kControlKeyMask | HKShortcut::kShiftKeyMask), "Super+Shift+A"},
        {"ctrl+BackSpace", HKShortcut(51, HKShortcut::kCommandKeyMask), "Ctrl+Backspace"},
        {"ctrl+alt+bracketright", HKShortcut(30, HKShortcut::kCommandKeyMask | HKShortcut::kAlternateKeyMask),
         "Ctrl+Alt+]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keys);
        // Recording is started directly for each row, because the previous row ended it.
        view->setRecording(true);
        ASSERT_EQ(std::system((std::string("xdotool key ") + row.keys).c_str()), 0);
        // Key events come back from the server asynchronously, so the test waits up to five
        // seconds for recording to end before it checks the value.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isRecording(); }, 5000));
        EXPECT_EQ(view->shortcutValue(), row.shortcut);
        EXPECT_EQ(view->title().toStdString(), row.label);
    }
    desktop::KeyboardLayout::setCurrent(previous);
}

}  // namespace
