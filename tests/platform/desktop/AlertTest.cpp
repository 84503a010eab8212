/*
 * Checks desktop::Alert under Qt: sheets attached to a window, application-modal runModal,
 * keyboard defaults when buttons delete, and alerts shown inside an AlertHost's container.
 * Alert::answerShown(i) answers the alert on screen as if button i were pressed and returns false
 * when none is showing. The responses in these tests are 1000 plus the button index. Key presses
 * go through testsupport::pressKeyInAlert, which reports whether the alert closed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <optional>
#include <utility>
#include <vector>

#include "platform/desktop/Alert.h"
#include "tests/support/AlertKeys.h"

using desktop::Alert;

namespace {

// The sheet's top sits kSheetOffset below the window's top. Answering button 1 calls the callback
// with 1001 and detaches the sheet, so a second answer finds nothing showing.
TEST(AlertTest, ASheetSitsBelowItsWindowsTopAndAnswersByButton) {
    QWidget window;
    window.setGeometry(100, 120, 600, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    Alert alert;
    alert.setMessageText("Delete the list?");
    alert.setInformativeText("Its clippings stay in the history.");
    alert.addButtonWithTitle("Delete");
    alert.addButtonWithTitle("Cancel");
    int response = 0;
    // The callback writes the answer through a reference, so response holds it once the sheet is
    // answered.
    alert.beginSheetModalForWindow(&window, [&](int r) { response = r; });
    ASSERT_TRUE(alert.widget());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert.widget()));
    EXPECT_EQ(Alert::attachedSheet(&window), &alert);
    EXPECT_EQ(alert.widget()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert.widget()->geometry().y(), window.geometry().y() + Alert::kSheetOffset);
    EXPECT_TRUE(Alert::answerShown(1));
    EXPECT_EQ(response, 1001);
    EXPECT_EQ(Alert::attachedSheet(&window), nullptr);
    EXPECT_FALSE(alert.isShowing());
    EXPECT_FALSE(Alert::answerShown(0));
}

TEST(AlertTest, AnApplicationModalAlertBlocksOtherWindows) {
    QWidget other;
    other.setGeometry(0, 0, 200, 100);
    auto* button = new QPushButton("Press", &other);
    button->setGeometry(0, 0, 200, 100);
    int pressed = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    Alert alert;
    alert.setAlertStyle(Alert::Style::Critical);
    alert.setMessageText("The key combination Super+Shift+Q cannot be used");
    bool blocked = false;
    // A zero-delay timer fires inside runModal's loop. It records whether the alert is the active
    // modal widget, clicks the other window's button (the click must be swallowed), then answers
    // button 0.
    QTimer::singleShot(0, [&] {
        blocked = QApplication::activeModalWidget() == alert.widget();
        QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
        Alert::answerShown(0);
    });
    EXPECT_EQ(alert.runModal(), Alert::kFirstButtonReturn);
    EXPECT_TRUE(blocked);
    EXPECT_EQ(pressed, 0);
    QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(pressed, 1);  // the same click reaches it once the alert is gone
}

// A sheet asking before a deletion: Return and Space (a reflex press, or
// one meant for the window below) answer "Cancel", and so does a Return once
// Tab has moved; the deleting button answers Alt and its mnemonic. An
// ordinary alert's Return and Space answer its first button.
TEST(AlertTest, ReturnAndSpaceNeverPressAButtonThatDeletes) {
    QWidget window;
    window.setGeometry(100, 120, 600, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    struct Case {
        bool deletes;
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        int response;
    };
    // Buttons are Delete, Cancel and "Wipe & Go". With deleting buttons set, every Return or
    // Space, even after a Tab, gives 1001 (Cancel). Alt+D gives 1000 and Alt+W gives 1002. Without
    // them, Return and Space give 1000.
    const std::vector<Case> cases = {
        {true, {{Qt::Key_Return, {}}}, 1001},
        {true, {{Qt::Key_Enter, Qt::KeypadModifier}}, 1001},
        {true, {{Qt::Key_Space, {}}}, 1001},
        {true, {{Qt::Key_Tab, {}}, {Qt::Key_Return, {}}}, 1001},
        {true, {{Qt::Key_Tab, {}}, {Qt::Key_Space, {}}}, 1001},
        {true, {{Qt::Key_D, Qt::AltModifier}}, 1000},
        {true, {{Qt::Key_W, Qt::AltModifier}}, 1002},
        {false, {{Qt::Key_Return, {}}}, 1000},
        {false, {{Qt::Key_Space, {}}}, 1000},
    };
    for (const Case& c : cases) {
        Alert alert;
        alert.setMessageText("Delete Clippings");
        alert.addButtonWithTitle("Delete");
        alert.addButtonWithTitle(Alert::kCancelButtonTitle);
        alert.addButtonWithTitle("Wipe & Go");
        if (c.deletes) {
            // The mnemonic letter is matched regardless of case: 'd' underlines the D of "Delete".
            alert.setDestructiveButton(0, 'd');
            alert.setDestructiveButton(2, 'W');
        }
        int response = 0;
        alert.beginSheetModalForWindow(&window, [&](int r) { response = r; });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(alert.widget()));
        QWidget* dialog = alert.widget();
        auto* first = dialog->findChild<QPushButton*>(QStringLiteral("alertButton0"));
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("alertButton1"));
        auto* last = dialog->findChild<QPushButton*>(QStringLiteral("alertButton2"));
        ASSERT_TRUE(first && cancel && last);
        // Cancel (index 1) is the default and holds focus when buttons delete; otherwise the first
        // button does.
        EXPECT_EQ(alert.defaultButtonIndex(), std::optional<size_t>(c.deletes ? 1 : 0));
        EXPECT_EQ((c.deletes ? cancel : first)->isDefault(), true);
        EXPECT_EQ(dialog->focusWidget(), c.deletes ? cancel : first);
        if (c.deletes) {
            EXPECT_EQ(first->text(), QStringLiteral("&Delete")) << "the mnemonic underlined";
            // The literal ampersand is doubled to "&&" so Qt shows it rather than taking it as a
            // mnemonic mark.
            EXPECT_EQ(last->text(), QStringLiteral("&Wipe && Go"));
            // The deleting button takes no focus, so Tab cannot land on it.
            EXPECT_EQ(first->focusPolicy(), Qt::NoFocus);
        }
        for (size_t i = 0; i < c.keys.size(); ++i) {
            const bool last = i + 1 == c.keys.size();
            // Earlier keys wait 0 s and must not close the alert; only the last key may, and gets
            // up to 10 s to do it.
            const bool closed = testsupport::pressKeyInAlert(alert, c.keys[i].first, c.keys[i].second,
                                                             last ? std::chrono::seconds(10) : std::chrono::seconds(0));
            EXPECT_EQ(closed, last);
        }
        EXPECT_EQ(response, c.response) << c.deletes << " " << c.keys.back().first;
        EXPECT_FALSE(alert.isShowing());
    }
}

// Counts the show and close notifications, and offers content as the widget the alert is placed
// in.
class TestHost : public desktop::AlertHost {
public:
    QWidget content;
    int shown = 0, closed = 0;
    QWidget* alertContainer() override { return &content; }
    void alertDidShow(Alert&) override { ++shown; }
    void alertDidClose(Alert&) override { ++closed; }
};

// A hosted alert is a child of the content widget, not a window, and fills its rect. Showing and
// answering notify the host once each, and answering 0 gives 1000.
TEST(AlertTest, AnAlertInAHostCoversItsContent) {
    TestHost host;
    host.content.resize(320, 240);
    host.content.show();
    Alert alert;
    alert.setMessageText("Remove the rule?");
    alert.addButtonWithTitle("Remove");
    alert.addButtonWithTitle("Cancel");
    int response = 0;
    alert.beginInHost(host, [&](int r) { response = r; });
    ASSERT_TRUE(alert.widget());
    EXPECT_EQ(alert.widget()->parentWidget(), &host.content);
    EXPECT_FALSE(alert.widget()->isWindow());
    EXPECT_EQ(alert.widget()->geometry(), host.content.rect());
    EXPECT_TRUE(alert.widget()->isVisible());
    EXPECT_EQ(host.shown, 1);
    EXPECT_TRUE(Alert::answerShown(0));
    EXPECT_EQ(response, 1000);
    EXPECT_EQ(host.closed, 1);
}

}  // namespace
