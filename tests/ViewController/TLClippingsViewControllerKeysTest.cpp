// The panel's keys, clicks and menus, on the offscreen platform with a
// clipboard in memory, a scripted front application and keyboard.
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <fstream>
#include <mutex>
#include <QTest>

#include "hotkeys/HKShortcut.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/LKLog.h"
#include "logging/TLLog.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/SystemPasteboard.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TypeIdentifier.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "ViewController/TLClippingsAppMenu.h"
#include "ViewController/TLClippingsKeys.h"
#include "ViewController/TLClippingsPaster.h"
#include "ViewController/TLClippingsPreview.h"
#include "ViewController/TLClippingsSearch.h"
#include "tests/logging/RecordingLogger.h"
#include "tests/support/AlertKeys.h"
#include "tests/support/FakeFrontApplication.h"
#include "tests/support/RecordingWorkspace.h"
#include "views/TLClippingCellView.h"

namespace {

using namespace panelTest;
using desktop::MenuItem;

// Fixture for the panel's key, click and menu tests. Each helper that sends input drains the main
// queue afterwards, so deferred work has run before a test asserts. Closing the window only
// increments closes_, so tests count closings without losing the panel.
class ClippingsPanelKeysTest : public ClippingsPanelTest {
protected:
    // Instant animations make shows and hides finish inside a drain. A clipboard size of 100 keeps
    // all 30 rows that the numbered-shortcut test adds.
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        desktop::Animator::setInstant(true);
        TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
        // Copied rows keep their places, so each case finds its row where it was.
        TLSettings()->setBool(true, TLUserDefaultsSortByAddDate);
        // front_ is handed to the memory clipboard here, so the context-menu test can set the
        // remembered application on the same object the panel consults.
        useMemoryClipboard(front_);
        // The lambda reads modifiers_ at each call, not at setup, so a test changes what the panel
        // sees as held just by assigning modifiers_ between events.
        panelConfiguration_.keyboardModifiers = [this] { return modifiers_; };
    }
    // Order matters. Open sheets are answered and queued work drained while the panel still
    // exists, and the panel is released before its configuration and the manager. The base
    // teardown runs next, and animations are restored last so later suites animate again.
    void TearDown() override {
        while (desktop::Alert::answerShown(1)) dispatch::MainQueue::runUntilIdle();
        if (panel_) drain();
        panel_.reset();
        panelConfiguration_ = {};
        manager_.reset();
        ClippingsPanelTest::TearDown();
        desktop::Animator::setInstant(false);
    }

    // Whether the last notification said the paste helper could not be installed.
    bool helperRefused() const {
        // Only the newest event counts, and an empty list gives false. The rfind(prefix, 0) == 0
        // test is a starts-with check, so the notification may carry more text after the title.
        const auto& events = notifications_->events;
        return !events.empty() &&
               events.back().rfind(std::string("deliver ") + TLClippingsPaster::kHelperFailedTitle, 0) == 0;
    }
    // Row i gets the text "row i" and the number i. As the cases below show, "row 0" comes out at
    // the top, so a test can name a row by its text.
    Panel& panelWithRows(int count) {
        for (int i = 0; i < count; ++i) add("row " + std::to_string(i), i);
        Panel& panel = makePanel();
        panel.setCloseWindowAction([this] { ++closes_; });
        return panel;
    }
    // keyClick goes to the table itself. The drain after it runs whatever the key queued before
    // the caller checks the clipboard or the rows.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
        QTest::keyClick(panel_->tableView(), Qt::Key(key), modifiers);
        (void)text;
        drain();
    }
    void typeIn(const char* text) {
        QTest::keyClicks(panel_->tableView(), QString::fromLatin1(text));
        drain();
    }
    // A clipboard without plain text gives "", so a cleared clipboard compares unequal to any row
    // text.
    std::string clipboardText() { return general_->stringForDataType("public.utf8-plain-text").value_or(""); }
    // ClearAndSelect with Rows replaces the whole selection by full rows, so an empty vector
    // clears it. Indices from column 0 are enough because the Rows flag widens them.
    void select(std::vector<int> rows) {
        QItemSelection selection;
        for (int row : rows) {
            auto index = panel_->tableView()->model()->index(row, 0);
            selection.select(index, index);
        }
        panel_->tableView()->selectionModel()->select(selection,
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Separators are skipped, so expected title lists do not depend on where separators fall.
    std::vector<std::string> menuTitles(desktop::Menu& menu) {
        std::vector<std::string> titles;
        for (const auto& item : menu.items())
            if (!item->isSeparatorItem()) titles.push_back(item->title());
        return titles;
    }
    // One copy template, "Quoted", that uses the text.
    static void useQuotedTemplate() {
        TLSettings()->setObject(
            foundation::PlistValue(
                foundation::PlistValue::Array{foundation::PlistValue(foundation::PlistValue::Dictionary{
                    {TLUserDefaultsTemplateName, foundation::PlistValue(std::string("Quoted"))},
                    {TLUserDefaultsTemplateFormat, foundation::PlistValue(std::string("\"{text}\""))}})}),
            TLUserDefaultsCopyTemplates);
    }
    // Returns the first item whose title matches exactly, or nullptr. Callers that dereference the
    // result assume the row is present.
    std::shared_ptr<MenuItem> itemTitled(desktop::Menu& menu, const std::string& title) {
        for (const auto& item : menu.items())
            if (item->title() == title) return item;
        return nullptr;
    }

    // Shared with the memory clipboard in SetUp; the context-menu test sets its remembered
    // application per case.
    std::shared_ptr<testsupport::FakeFrontApplication> front_ = std::make_shared<testsupport::FakeFrontApplication>();
    // The modifiers the panel reads as held, through the configuration lambda set in SetUp.
    Qt::KeyboardModifiers modifiers_ = Qt::NoModifier;
    // The number of times the panel asked to close its window.
    int closes_ = 0;
};

// The cases show each modifier picking a block of ten rows, with digit 1 first and 0 last. Ctrl
// gives rows 0 to 9, Alt rows 10 to 19 and Super rows 20 to 29: Super+3 is 20 + 2 = 22, and Alt+0
// is 10 + 9 = 19. Keypad digits copy nothing and start no search.
TEST_F(ClippingsPanelKeysTest, NumberedShortcutsCopyTheirRowAndKeypadDigitsNothing) {
    panelWithRows(30);
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        int row;  // -1: nothing copied
    };
    const Case cases[] = {
        {Qt::Key_0, Qt::ControlModifier, 9},
        {Qt::Key_3, Qt::MetaModifier, 22},
        {Qt::Key_0, Qt::AltModifier, 19},
        {Qt::Key_1, Qt::ControlModifier, 0},
        {Qt::Key_5, Qt::ControlModifier | Qt::KeypadModifier, -1},
        {Qt::Key_5, Qt::KeypadModifier, -1},
    };
    for (const Case& c : cases) {
        // Clearing the clipboard before each case means a row copied by an earlier case cannot
        // satisfy a later one. For the keypad cases, the change count must then stay put.
        memory_->clearContents();
        const int64_t before = general_->changeCount();
        press(c.key, c.modifiers);
        if (c.row < 0) {
            EXPECT_EQ(general_->changeCount(), before) << c.key;
            EXPECT_FALSE(panel_->isSearching());
        } else {
            EXPECT_EQ(clipboardText(), "row " + std::to_string(c.row)) << c.key;
        }
    }
    EXPECT_EQ(closes_, 0);  // without the paste setting the window stays
}

// Lists are chosen in name order, not creation order. Super+Alt+2 picks beta, second of alpha,
// beta and gamma, though beta was made first. Super+Alt+4 lies past the three lists, so it beeps
// and keeps the history. Super+Alt+0 returns to the history.
TEST_F(ClippingsPanelKeysTest, SuperAltDigitChoosesAListAndBeepsPastTheLast) {
    auto beta = makeList("beta");
    makeList("alpha");
    makeList("gamma");
    // The only clipping in beta, so choosing beta shows exactly one row.
    add("in beta", 1, beta);
    panelWithRows(2);
    const int beeps = Panel::beepCount();
    press(Qt::Key_4, Qt::MetaModifier | Qt::AltModifier);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(panel_->list(), nullptr);
    press(Qt::Key_2, Qt::MetaModifier | Qt::AltModifier);
    ASSERT_NE(panel_->list(), nullptr);
    EXPECT_EQ(panel_->list()->name(), "beta");
    EXPECT_EQ(shown().size(), 1u);
    press(Qt::Key_0, Qt::MetaModifier | Qt::AltModifier);
    EXPECT_EQ(panel_->list(), nullptr);
}

// The search matches anywhere in the text. "a" keeps all three rows, beta included, while "ab"
// keeps only abacus.
TEST_F(ClippingsPanelKeysTest, TypingStartsTheSearchAndTypingOnNarrowsIt) {
    add("alpha", 3);
    add("abacus", 2);
    add("beta", 1);
    makePanel();
    // With focus on the table, the first typed letter reaches the table, which must start the
    // search itself.
    panel_->tableView()->setFocus();
    typeIn("a");
    ASSERT_TRUE(panel_->isSearching());
    EXPECT_EQ(panel_->searchField()->text(), "a");
    EXPECT_EQ(shown().size(), 3u);
    // Back in the table, typing goes on in the field and the results follow it.
    typeIn("b");
    EXPECT_EQ(panel_->searchField()->text(), "ab");
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(panel_->clippingAtRow(0)->text(), "abacus");
}

// Ctrl+Up gathers the selected rows into one block one place above the first of them. With rows 2
// and 5 selected, the block lands at row 1, giving 0, 2, 5, 1, 3, 4. Every index is rewritten to
// match its row, and the selection follows the block to rows 1 and 2.
TEST_F(ClippingsPanelKeysTest, CtrlUpMovesTheSelectedBlockWithinTheListAndRenumbers) {
    auto list = makeList("work");
    std::vector<std::shared_ptr<Clipping>> clippings;
    for (int i = 0; i < 6; ++i) {
        auto clipping = add("item " + std::to_string(i), i, list, false);
        // The starting indices equal the rows, so the renumbering checked below is visible.
        clipping->setIndex(i);
        clippings.push_back(clipping);
    }
    // Saved first, so hasChanges at the end reflects only what the moves left behind.
    ASSERT_TRUE(context_->save().ok());
    makePanel();
    // Moving works only inside a list; in the history it beeps, as the next test shows.
    panel_->selectList(list);
    drain();
    select({2, 5});
    press(Qt::Key_Up, Qt::ControlModifier);
    std::vector<std::string> order;
    for (int row = 0; row < 6; ++row) order.push_back(panel_->clippingAtRow(row)->text().value_or(""));
    EXPECT_EQ(order, (std::vector<std::string>{"item 0", "item 2", "item 5", "item 1", "item 3", "item 4"}));
    for (int row = 0; row < 6; ++row) EXPECT_EQ(panel_->clippingAtRow(row)->index(), row);
    std::vector<int> selected;
    for (const auto& index : panel_->tableView()->selectionModel()->selectedRows()) selected.push_back(index.row());
    // selectedRows gives no set order, hence the sort before comparing.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<int>{1, 2}));
    // The first row up stays first and the list is still numbered.
    select({0});
    // Row 0 cannot move up. The text stays first and no unsaved change remains.
    press(Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(panel_->clippingAtRow(0)->text(), "item 0");
    EXPECT_FALSE(context_->hasChanges());
}

// The history is ordered by the clippings themselves, so Ctrl+Up there beeps and row 1 stays where
// it was.
TEST_F(ClippingsPanelKeysTest, CtrlUpInTheMainHistoryBeeps) {
    panelWithRows(3);
    select({1});
    const int beeps = Panel::beepCount();
    press(Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(panel_->clippingAtRow(1)->text(), "row 1");
}

// A failed save after a move must beep, log exactly one error in the general context carrying the
// error's text, and reload, so all three rows are still shown.
TEST_F(ClippingsPanelKeysTest, AFailedSaveWhileMovingBeepsLogsAndReloads) {
    auto logger = std::make_shared<RecordingLogger>();
    std::vector<std::string> errors;
    std::mutex mutex;
    // The callback locks the mutex because messages are delivered through the logger, which may
    // call it off the test's thread. flushLog is called before the vector is read.
    logger->onMessage = [&](const LKLogMessage& message) {
        std::lock_guard lock(mutex);
        if (message.flag() == LKLogFlagError && message.context() == TLLogContextGeneral)
            errors.push_back(message.message());
    };
    LKLog::addLogger(logger);
    auto list = makeList("work");
    for (int i = 0; i < 3; ++i) add("item " + std::to_string(i), i, list, false)->setIndex(i);
    ASSERT_TRUE(context_->save().ok());
    // The failing save is installed only after the real save above, so the three clippings are
    // stored and only the move's save fails.
    saveContext_ = [](store::Context&) -> foundation::Result<void> {
        return foundation::Error("TestDomain", 7, "the disk is full");
    };
    makePanel();
    panel_->selectList(list);
    drain();
    select({2});
    const int beeps = Panel::beepCount();
    press(Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    // Makes queued log messages reach the recording logger before the count is checked.
    LKLog::flushLog();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("the disk is full"), std::string::npos);
    }
    EXPECT_EQ(shown().size(), 3u);
    // Removed at the end so later tests do not record into this vector.
    LKLog::removeLogger(logger);
}

// With no row selected Ctrl+C leaves the change count alone. With row 1 selected it copies that
// row.
TEST_F(ClippingsPanelKeysTest, CtrlCWithNothingSelectedWritesNothing) {
    panelWithRows(3);
    panel_->tableView()->clearSelection();
    const int64_t before = general_->changeCount();
    press(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(general_->changeCount(), before);
    select({1});
    press(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboardText(), "row 1");
}

// Each input reads its own setting. Return code 2 copies and, with closing on, closes. Ctrl+Return
// code 1 keeps the window. Double-click code 9 raises the helper notification and stays. Alt-click
// code 4 copies and closes, so closes_ reaches 2.
TEST_F(ClippingsPanelKeysTest, ReturnAndClicksCarryOutTheirCodes) {
    panelWithRows(3);
    auto suite = TLSettings();
    suite->setBool(true, TLUserDefaultsCopyPasteClosesWindow);
    suite->setInteger(2, TLUserDefaultsReturnActionKey);
    select({1});
    press(Qt::Key_Return);
    EXPECT_EQ(clipboardText(), "row 1");
    EXPECT_EQ(closes_, 1);
    // Ctrl+Return reads its own code: 1 passes the key on and keeps the window.
    suite->setInteger(1, TLUserDefaultsCommandReturnActionKey);
    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(closes_, 1);
    // "Paste in App" on double-click needs the paste script: with none to
    // install a notification says so and the window stays.
    suite->setInteger(9, TLUserDefaultsDoubleClickAction);
    // Called directly on the key handler, not through a mouse event; the next test does the real
    // clicks.
    panel_->keys().rowDoubleClicked(2);
    drain();
    EXPECT_TRUE(helperRefused());
    EXPECT_EQ(closes_, 1);
    // Alt-click with code 4 copies the clicked row as plain text and closes.
    suite->setInteger(4, TLUserDefaultsOptionClickActionKey);
    panel_->keys().optionClickedRow(0);
    drain();
    EXPECT_EQ(clipboardText(), "row 0");
    EXPECT_EQ(closes_, 2);
}

// Every code under double-click, Alt-click and Return with each of its
// modifier sets, with closing on and off, carried out on the panel by real
// clicks and keys, without the paste script. Only the setting of the input
// used holds the code; the others hold 0, so reading the wrong one shows.
TEST_F(ClippingsPanelKeysTest, EveryInputCodeAndClosingSettingCarriedOutOnThePanel) {
    // The recorder collects the URLs the panel opens, so code 8 can be checked without a browser.
    testsupport::RecordingWorkspace::Scope workspace;
    // Number 1 puts the link row at row 0, the row every click or Return acts on.
    auto link = add("the link row", 1, nullptr, false);
    link->setUrl("https://example.com/one");
    add("another row", 2);
    useQuotedTemplate();
    makePanel();
    panel_->setCloseWindowAction([this] { ++closes_; });
    auto suite = TLSettings();
    enum class Input { DoubleClick, AltClick, Return };
    struct InputCase {
        const char* name;
        Input input;
        Qt::KeyboardModifiers modifiers;
        const char* key;
    };
    const InputCase inputs[] = {
        {"double-click", Input::DoubleClick, Qt::NoModifier, TLUserDefaultsDoubleClickAction},
        {"Alt-click", Input::AltClick, Qt::AltModifier, TLUserDefaultsOptionClickActionKey},
        {"Return", Input::Return, Qt::NoModifier, TLUserDefaultsReturnActionKey},
        {"Super+Return", Input::Return, Qt::MetaModifier, TLUserDefaultsControlReturnActionKey},
        {"Ctrl+Return", Input::Return, Qt::ControlModifier, TLUserDefaultsCommandReturnActionKey},
        {"Alt+Return", Input::Return, Qt::AltModifier, TLUserDefaultsOptionReturnActionKey},
    };
    enum class Outcome { Nothing, Preview, Clipboard, Menu, OpenedLink, ScriptSheet };
    // Double-click code 9 behaves as code 3. Codes 3, 5 and 7 need the paste script, so without it
    // they end in the helper notification. Code 1 previews on clicks but does nothing on Return.
    // Codes 2 and 4 copy, 6 pops a menu and 8 opens the link. 0 and anything else do nothing.
    auto outcomeOf = [](Input input, int code) {
        if (input == Input::DoubleClick && code == 9) code = 3;  // "Paste in App"
        switch (code) {
        case 1: return input == Input::Return ? Outcome::Nothing : Outcome::Preview;
        case 2:
        case 4: return Outcome::Clipboard;
        case 3:
        case 5:
        case 7: return Outcome::ScriptSheet;
        case 6: return Outcome::Menu;
        case 8: return Outcome::OpenedLink;
        default: return Outcome::Nothing;
        }
    };
    TLClippingsTableView& table = *panel_->tableView();
    // The centre of row 0 in viewport coordinates, used for the real clicks.
    const QPoint row0 = table.visualRect(table.model()->index(0, 0)).center();
    int checked = 0;
    for (const InputCase& in : inputs)
        for (int code = 0; code <= 9; ++code)
            for (bool closing : {false, true}) {
                SCOPED_TRACE(::testing::Message() << in.name << " code " << code << " closing " << closing);
                // Every input's setting is zeroed first, so if the panel read another input's key
                // it would see 0 and the outcome would show the mistake.
                for (const InputCase& other : inputs) suite->setInteger(0, other.key);
                suite->setInteger(code, in.key);
                suite->setBool(closing, TLUserDefaultsCopyPasteClosesWindow);
                memory_->clearContents();
                workspace->urls.clear();
                notifications_->events.clear();
                closes_ = 0;
                // The popped menu is compared by pointer: only a newly popped menu differs from
                // the one before.
                const auto menuBefore = panel_->keys().poppedUpMenu();
                const int64_t changes = general_->changeCount();
                // Row 1 is selected first, so a click on row 0 must move the selection, proving
                // the action took the clicked row.
                select({1});
                switch (in.input) {
                case Input::DoubleClick: QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, row0); break;
                case Input::AltClick: QTest::mouseClick(table.viewport(), Qt::LeftButton, in.modifiers, row0); break;
                case Input::Return:
                    // Return acts on the selection, so row 0 is chosen before the key.
                    select({0});
                    QTest::keyClick(&table, Qt::Key_Return, in.modifiers);
                    break;
                }
                drain();
                advance(0.2);  // a preview opens 0.1 s later
                drain();
                const Outcome expected = outcomeOf(in.input, code);
                EXPECT_EQ(panel_->preview().popover() != nullptr, expected == Outcome::Preview);
                EXPECT_EQ(helperRefused(), expected == Outcome::ScriptSheet);
                // Only copying outcomes may write. Every other outcome must leave the change count
                // where it was.
                if (expected == Outcome::Clipboard) {
                    EXPECT_EQ(clipboardText(), "the link row");
                } else {
                    EXPECT_EQ(general_->changeCount(), changes) << "nothing written";
                }
                EXPECT_EQ(panel_->keys().poppedUpMenu() != menuBefore, expected == Outcome::Menu);
                EXPECT_EQ(workspace->urls, expected == Outcome::OpenedLink
                                               ? std::vector<std::string>{"https://example.com/one"}
                                               : std::vector<std::string>{});
                // Closing follows the folded code. With closing on, every code closes except 1, 6,
                // 7 and those ending in the helper notification. Return code 8 both opens the link
                // and closes, while double-click code 9 folds to 3 and stays.
                const int effective = in.input == Input::DoubleClick && code == 9 ? 3 : code;
                const bool closes =
                    closing && expected != Outcome::ScriptSheet && effective != 1 && effective != 6 && effective != 7;
                EXPECT_EQ(closes_ > 0, closes);
                // The selection the action took.
                ASSERT_EQ(panel_->selectedClippings().size(), 1u);
                EXPECT_EQ(panel_->selectedClippings()[0], link);
                // Back to rest for the next case.
                if (panel_->preview().popover()) panel_->preview().dismiss();
                while (desktop::Alert::answerShown(1)) dispatch::MainQueue::runUntilIdle();
                if (panel_->keys().poppedUpMenu()) panel_->keys().poppedUpMenu()->qMenu()->hide();
                drain();
                ++checked;
            }
    // 6 inputs times 10 codes times 2 closing settings gives 120 cases.
    EXPECT_EQ(checked, 6 * 10 * 2);
}

// With Super, Ctrl and Alt held, Return's copy is followed a second later by
// the deletion of the selection; with fewer modifiers nothing is deleted.
TEST_F(ClippingsPanelKeysTest, SuperCtrlAltReturnDeletesTheSelectionASecondAfterTheCopy) {
    // Both Return settings hold code 2, so every press copies. Ctrl+Return alone deletes nothing
    // even 1.5 s later; only Super+Ctrl+Alt adds the deletion.
    panelWithRows(3);
    auto suite = TLSettings();
    suite->setInteger(2, TLUserDefaultsReturnActionKey);
    suite->setInteger(2, TLUserDefaultsCommandReturnActionKey);
    select({1});
    press(Qt::Key_Return, Qt::ControlModifier);
    advance(1.5);
    drain();
    EXPECT_EQ(shown().size(), 3u);
    select({1});
    press(Qt::Key_Return, Qt::MetaModifier | Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(clipboardText(), "row 1");
    // At 0.5 s the row is still there; by 1.1 s row 1 is gone and rows 0 and 2 close up.
    advance(0.5);
    EXPECT_EQ(shown().size(), 3u) << "not yet";
    advance(0.6);
    drain();
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_EQ(panel_->clippingAtRow(0)->text(), "row 0");
    EXPECT_EQ(panel_->clippingAtRow(1)->text(), "row 2");
}

// A key held in the search field past its last character (Backspace) or
// Escape ends the search and the table takes the keyboard: that press, its
// repeats and its release never reach the table (Backspace would delete the
// selected clipping, Escape close the window); a new press after the release
// is the table's. X repeats a held key as presses alone, or as a release and
// a press at one time, which Qt does not always mark as repeats.
TEST_F(ClippingsPanelKeysTest, TheKeyThatEndsASearchAndItsRepeatsStayOutOfTheTable) {
    panelWithRows(3);
    // Timestamps rise by 40 ms per event, as a held key's autorepeat would. The last argument of
    // send sets the event's autorepeat mark.
    ulong time = 1000;
    auto send = [&](QEvent::Type type, Qt::Key key, const char* text, bool marked) {
        QKeyEvent event(type, key, Qt::NoModifier, QString::fromLatin1(text), marked);
        event.setTimestamp(time);
        QApplication::sendEvent(panel_->tableView(), &event);
    };
    struct Case {
        Qt::Key key;
        const char* text;
    };
    // For Backspace, the click below removes "o" and the held press removes "r", emptying the
    // field and ending the search. For Escape, the held press ends the search with "ro" still
    // typed.
    for (const Case& c : {Case{Qt::Key_Backspace, "\b"}, Case{Qt::Key_Escape, "\x1b"}}) {
        select({0});
        typeIn("ro");
        ASSERT_TRUE(panel_->isSearching());
        QLineEdit* field = panel_->searchField();
        if (c.key == Qt::Key_Backspace) QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyPress(field, c.key);  // ends the search, held
        drain();
        ASSERT_FALSE(panel_->isSearching()) << c.text;
        // A row is selected so a Backspace that leaked to the table would have a clipping to
        // delete, and the row count would show it.
        select({0});
        // Five unmarked presses come first, then five release-and-press pairs marked only on even
        // i. A repeat is thus caught both with and without Qt's mark.
        for (int i = 0; i < 5; ++i, time += 40) send(QEvent::KeyPress, c.key, c.text, false);  // presses alone
        for (int i = 0; i < 5; ++i, time += 40)
            for (QEvent::Type type : {QEvent::KeyRelease, QEvent::KeyPress}) send(type, c.key, c.text, i % 2 == 0);
        time += 40;
        // The real release ends the hold; after it the next press belongs to the table.
        send(QEvent::KeyRelease, c.key, c.text, false);
        advance(1);
        drain();
        EXPECT_EQ(shown().size(), 3u) << c.text;
        EXPECT_EQ(closes_, 0) << c.text;
    }
    // Pressed again after the release, a row chosen: the table's key.
    press(Qt::Key_Home);
    time += 300;
    send(QEvent::KeyPress, Qt::Key_Backspace, "\b", false);
    advance(1);
    drain();
    EXPECT_EQ(shown().size(), 2u);
    press(Qt::Key_Escape);
    EXPECT_EQ(closes_, 1);
}

// Backspace pressed again and again, each a press of its own, to empty the
// search field: the presses after the search ended delete nothing and beep,
// as does Delete, until the hold ends: the person chooses a row (an arrow
// key, a click, a number key), the selection moves by any other means (a new
// clipping selected, a selection made by the program) or the window closes.
// Then the delete keys work as ever.
TEST_F(ClippingsPanelKeysTest, AfterASearchTheDeleteKeysBeepUntilTheHoldEnds) {
    // With this setting on, showing the window again selects its first row, which the last ending
    // relies on.
    TLSettings()->setBool(true, TLUserDefaultsScrollToTopOnActivation);
    panelWithRows(6);
    // The texts of the shown rows in order, for comparing before and after.
    auto texts = [&] {
        std::vector<std::string> all;
        for (int row = 0; row < int(shown().size()); ++row) all.push_back(*panel_->clippingAtRow(row)->text());
        return all;
    };
    struct Ending {
        const char* name;
        std::function<void()> end;
        const char* deleted;  // the clipping the next Backspace deletes
    };
    // The endings run in sequence over one shrinking list: 0 to 5, then 0 2 3 4 5 after row 1,
    // then 0 2 4 5 after row 3, then 2 4 5, 2 5, and back to 2 5 once "new 1" comes and goes.
    const std::vector<Ending> endings = {
        // The table keeps its current row at the top: Down takes the second.
        {"Down", [&] { press(Qt::Key_Down); }, "row 1"},
        {"click",
         [&] {
             QTableView* table = panel_->tableView();
             QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                               table->visualRect(table->model()->index(2, 0)).center());
             drain();
         },
         "row 3"},
        {"Ctrl+1", [&] { press(Qt::Key_1, Qt::ControlModifier); }, "row 0"},
        {"a selection made by the program", [&] { select({1}); }, "row 4"},
        {"a new clipping selected",
         [&] {
             // Number -1 puts the new clipping above the rest. It is selected only after the
             // panel's delay, hence the advance past it.
             add("new 1", -1);  // copied a second after the rest
             drain();
             advance(Panel::kSelectNewRowDelay + 0.1);
             drain();
         },
         "new 1"},
        {"the window closed and shown again",
         [&] {
             panel_->hide();
             drain();
             // Hiding alone ends the hold, checked before the window is shown again.
             EXPECT_FALSE(panel_->search().holdsDeleteKeys()) << "closed";
             panel_->show();
             // Shown again, the window selects its first row.
             foundation::NotificationCenter::defaultCenter().post(TLTavloWindowActivatedNotification);
             drain();
         },
         "row 2"},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        press(Qt::Key_Home);
        typeIn("ro");
        ASSERT_TRUE(panel_->isSearching());
        // Two Backspaces remove "o" and "r"; the second empties the field and ends the search.
        for (int i = 0; i < 2; ++i) QTest::keyClick(panel_->searchField(), Qt::Key_Backspace);
        drain();
        ASSERT_FALSE(panel_->isSearching());
        EXPECT_TRUE(panel_->selectedClippings().empty()) << "no row shows selected after the search";
        ASSERT_TRUE(panel_->search().holdsDeleteKeys());
        const std::vector<std::string> before = texts();
        const int beeps = Panel::beepCount();
        // Three Backspaces, one Delete and the Backspace after Left give five beeps. Left neither
        // beeps nor ends the hold.
        for (int i = 0; i < 3; ++i) press(Qt::Key_Backspace);
        press(Qt::Key_Delete);
        press(Qt::Key_Left);  // chooses no other row
        press(Qt::Key_Backspace);
        advance(1);
        drain();
        EXPECT_EQ(texts(), before) << "nothing deleted during the hold";
        EXPECT_EQ(Panel::beepCount(), beeps + 5) << "each delete key beeps";

        ending.end();
        EXPECT_FALSE(panel_->search().holdsDeleteKeys());
        ASSERT_EQ(panel_->selectedClippings().size(), 1u);
        EXPECT_EQ(panel_->selectedClippings().front()->text(), ending.deleted);
        const int beepsAfter = Panel::beepCount();
        press(Qt::Key_Backspace);
        advance(1);
        drain();
        std::vector<std::string> left = texts();
        // For "new 1" the before list lacks the new clipping, which came in during the ending.
        // Adding it and deleting it leaves as many rows as before, so the check adds one to the
        // right-hand side. For the other endings, exactly one row is gone.
        EXPECT_EQ(left.size() + 1, before.size() + (ending.deleted[0] == 'n' ? 1 : 0));
        EXPECT_EQ(std::count(left.begin(), left.end(), std::string(ending.deleted)), 0);
        EXPECT_EQ(Panel::beepCount(), beepsAfter);
    }
}

// Deleting more than one clipping by key or by the context menu asks first,
// as deleting a list does; one clipping goes at once.
TEST_F(ClippingsPanelKeysTest, DeletingSeveralClippingsAsksFirstAndOneGoesAtOnce) {
    panelWithRows(5);
    // Checks that the sheet offers Delete then Cancel, answers with the given index (0 deletes, 1
    // cancels), and lets a second pass before returning the sheet's texts.
    auto answer = [&](int button) {
        desktop::Alert* alert = desktop::Alert::attachedSheet(panel_->window());
        EXPECT_TRUE(alert);
        if (!alert) return std::string();
        std::string text = alert->messageText() + " / " + alert->informativeText();
        EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Delete", "Cancel"}));
        EXPECT_TRUE(desktop::Alert::answerShown(button));
        advance(1);
        drain();
        return text;
    };
    // Ctrl+A selects all five rows, so Backspace must ask about five.
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_Backspace);
    EXPECT_EQ(shown().size(), 5u) << "nothing yet";
    EXPECT_EQ(answer(1), "Delete Clippings / 5 clippings will be deleted.");
    EXPECT_EQ(shown().size(), 5u) << "cancelled";

    select({1, 3});
    // Called so the menu's items reflect the current selection, as a real opening would, before
    // Delete is chosen.
    panel_->menuWillOpen(*panel_->contextMenu());
    itemTitled(*panel_->contextMenu(), "Delete")->performAction();
    EXPECT_EQ(answer(0), "Delete Clippings / 2 clippings will be deleted.");
    std::vector<std::string> left;
    for (int row = 0; row < int(shown().size()); ++row) left.push_back(*panel_->clippingAtRow(row)->text());
    EXPECT_EQ(left, (std::vector<std::string>{"row 0", "row 2", "row 4"}));

    // A single row is deleted without a sheet; row 2 goes and rows 0 and 4 remain.
    select({1});
    press(Qt::Key_Delete);
    advance(1);
    drain();
    EXPECT_FALSE(desktop::Alert::attachedSheet(panel_->window()));
    EXPECT_EQ(shown().size(), 2u);
}

// The question before deleting several clippings (the whole history after
// Ctrl+A among them) takes a reflex Return or Space, or Escape, as Cancel:
// only a click or Alt+D deletes.
TEST_F(ClippingsPanelKeysTest, TheQuestionBeforeDeletingCancelsOnReturnAndSpace) {
    // Return, keypad Enter, Space and Escape each cancel the sheet and leave all four rows.
    // Cancel, button 1, is the default button. Alt+D alone deletes every row.
    panelWithRows(4);
    auto ask = [&] {
        press(Qt::Key_A, Qt::ControlModifier);
        press(Qt::Key_Backspace);
        return desktop::Alert::attachedSheet(panel_->window());
    };
    for (auto [key, modifiers] :
         {std::pair{Qt::Key_Return, Qt::KeyboardModifiers()},
          std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)},
          std::pair{Qt::Key_Space, Qt::KeyboardModifiers()}, std::pair{Qt::Key_Escape, Qt::KeyboardModifiers()}}) {
        desktop::Alert* alert = ask();
        ASSERT_TRUE(alert) << key;
        EXPECT_EQ(alert->informativeText(), "4 clippings will be deleted.");
        EXPECT_EQ(alert->defaultButtonIndex(), std::optional<size_t>(1)) << "Cancel";
        ASSERT_TRUE(testsupport::pressKeyInAlert(*alert, key, modifiers)) << key;
        advance(1);
        drain();
        EXPECT_EQ(shown().size(), 4u) << key;
    }
    desktop::Alert* alert = ask();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(testsupport::pressKeyInAlert(*alert, Qt::Key_D, Qt::AltModifier));
    advance(1);
    drain();
    EXPECT_TRUE(shown().empty());
}

// Ctrl+Shift+S offers the sharing services at the selected row; a selection
// with nothing to share (here an image whose file is gone) beeps instead.
TEST_F(ClippingsPanelKeysTest, CtrlShiftSSharesAtTheRowOrBeepsWithNothingToShare) {
    // Number 1 puts the image at row 0, so row 1 is the text. Sharing it opens a visible menu with
    // items and no beep; sharing the image beeps.
    add("words to share", 2);
    addImage("png", 1);
    makePanel();
    ASSERT_EQ(shown().size(), 2u);
    select({1});
    ASSERT_EQ(panel_->selectedClippings().size(), 1u);
    const int beeps = Panel::beepCount();
    press(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_NE(panel_->keys().sharingMenu(), nullptr);
    EXPECT_GT(panel_->keys().sharingMenu()->numberOfItems(), 0);
    EXPECT_TRUE(panel_->keys().sharingMenu()->qMenu()->isVisible());
    EXPECT_EQ(Panel::beepCount(), beeps);
    panel_->keys().sharingMenu()->qMenu()->hide();
    select({0});
    press(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
}

// As X11 reports a modifier key: its event carries the state from before it,
// and the keyboard's state read at that moment is as late.
TEST_F(ClippingsPanelKeysTest, AModifierKeysOwnEventSaysWhatIsHeldAfterIt) {
    // Without the lambda the panel must work from the event itself. Each value below is the flag
    // for what is held after the key, not the modifier state the event carries.
    panelConfiguration_.keyboardModifiers = nullptr;
    panelWithRows(3);
    auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers before) {
        QKeyEvent event(type, key, before);
        QApplication::sendEvent(panel_->tableView(), &event);
        // Returns the handler's flags after each event, and row 0's cell is checked to carry the
        // same value.
        return panel_->keys().flags();
    };
    EXPECT_EQ(send(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier), 0x100000u);
    auto* cell = panel_->tableView()->viewAtRow(0, false);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->flags(), 0x100000u);
    EXPECT_EQ(send(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier), 0u);
    EXPECT_EQ(cell->flags(), 0u);
    EXPECT_EQ(send(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier), 0x80000u);
    // Shift added to Alt means two modifiers are held, which shows no flag. Releasing Shift brings
    // back Alt's value.
    EXPECT_EQ(send(QEvent::KeyPress, Qt::Key_Shift, Qt::AltModifier), 0u) << "two modifiers show nothing";
    EXPECT_EQ(send(QEvent::KeyRelease, Qt::Key_Shift, Qt::AltModifier | Qt::ShiftModifier), 0x80000u);
    EXPECT_EQ(send(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier), 0u);
    EXPECT_EQ(send(QEvent::KeyPress, Qt::Key_Super_L, Qt::NoModifier), 0x40000u);
    EXPECT_EQ(send(QEvent::KeyRelease, Qt::Key_Super_L, Qt::MetaModifier), 0u);
}

// Here modifiers_ and each event agree on what is held after the key. Ctrl alone shows its flag on
// the handler and the rows, Ctrl+Shift shows none, Super alone shows its own, and nothing held
// clears the cells.
TEST_F(ClippingsPanelKeysTest, HeldModifierShowsOnTheRowsUntilReleased) {
    panelWithRows(3);
    modifiers_ = Qt::ControlModifier;
    QTest::keyPress(panel_->tableView(), Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(panel_->keys().flags(), 0x100000u);
    auto* cell = panel_->tableView()->viewAtRow(0, false);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->flags(), 0x100000u);
    modifiers_ = Qt::ControlModifier | Qt::ShiftModifier;
    QTest::keyPress(panel_->tableView(), Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(panel_->keys().flags(), 0u);
    modifiers_ = Qt::MetaModifier;
    QTest::keyRelease(panel_->tableView(), Qt::Key_Shift, Qt::MetaModifier);
    EXPECT_EQ(panel_->keys().flags(), 0x40000u);
    modifiers_ = Qt::NoModifier;
    QTest::keyRelease(panel_->tableView(), Qt::Key_Meta, Qt::NoModifier);
    EXPECT_EQ(panel_->keys().flags(), 0u);
    EXPECT_EQ(cell->flags(), 0u);
}

// --- Menus

TEST_F(ClippingsPanelKeysTest, ContextMenuFollowsTheSelectionAndTheRememberedApplication) {
    // Number order puts the link-source text at row 0, the image at row 1 and the two texts at
    // rows 2 and 3, as the comment below lists.
    auto web = add("see the page", 1, nullptr, false);
    web->setUrlSource("https://example.com/page");
    auto image = addImage("png", 2);
    add("first text", 3);
    add("second text", 4);
    useQuotedTemplate();
    makePanel();
    auto& menu = *panel_->contextMenu();
    struct Case {
        std::vector<int> rows;
        std::optional<desktop::AppIdentity> remembered;
        std::vector<std::string> titles;
        bool previewEnabled;
    };
    // The remembered application; its display name forms the paste row's title, and with none
    // remembered the paste row is absent.
    const desktop::AppIdentity xterm{"xterm", "XTerm", 7};
    // Rows: 0 a text with its source page, 1 an image, 2 and 3 texts.
    const std::vector<Case> cases = {
        {{2}, xterm, {"Copy", "Copy As ...", "Paste in XTerm", "Preview", "Share", "Add to List", "Delete"}, true},
        {{2}, std::nullopt, {"Copy", "Copy As ...", "Preview", "Share", "Add to List", "Delete"}, true},
        {{0},
         xterm,
         {"Copy", "Copy As ...", "Paste in XTerm", "Open in Browser", "Preview", "Share", "Add to List", "Delete"},
         true},
        // The link row stays from before: only one clipping takes or drops it.
        {{2, 3},
         xterm,
         {"Copy", "Paste in XTerm", "Open in Browser", "Merge Clippings", "Preview", "Share", "Add to List", "Delete"},
         false},
        {{1, 2},
         xterm,
         {"Copy", "Paste in XTerm", "Open in Browser", "Preview", "Share", "Add to List", "Delete"},
         false},
    };
    for (const Case& c : cases) {
        // Sets the application the panel remembers as last in front for this case.
        front_->setLastForeign(c.remembered);
        select(c.rows);
        // The menu rebuilds for the current selection only here, so it is called after select each
        // time.
        panel_->menuWillOpen(menu);
        EXPECT_EQ(menuTitles(menu), c.titles) << c.rows.size();
        // Preview is enabled for a single clipping only; both two-row cases turn it off.
        EXPECT_EQ(itemTitled(menu, "Preview")->isEnabled(), c.previewEnabled);
        // No lists: nothing to add to.
        EXPECT_FALSE(itemTitled(menu, "Add to List")->isEnabled());
    }
    (void)web;
    (void)image;
}

// The context menu's rows with a submenu (Share, Copy As, Add to List) keep
// their titles when their submenus open, at every opening of the menu.
TEST_F(ClippingsPanelKeysTest, SubmenuRowsKeepTheirTitlesAtEveryOpening) {
    // Every row with a submenu is opened and closed, and its title read after closing. The whole
    // menu is opened twice, so a title lost on a later opening also shows.
    add("some text", 1);
    useQuotedTemplate();
    // A list exists so "Add to List" gets a submenu to open.
    makeList("Work");
    makePanel();
    select({0});
    auto menu = panel_->contextMenu();
    for (int opening = 0; opening < 2; ++opening) {
        menu->popUp(panel_->tableView()->viewport()->mapToGlobal(QPoint(10, 10)));
        drain();
        std::vector<std::string> rows;
        for (const auto& item : menu->items()) {
            if (!item->hasSubmenu()) continue;
            QMenu* submenu = item->submenu()->qMenu();
            submenu->popup(panel_->tableView()->viewport()->mapToGlobal(QPoint(40, 40)));
            drain();
            submenu->hide();
            rows.push_back(submenu->menuAction()->text().toStdString());
        }
        EXPECT_EQ(rows, (std::vector<std::string>{"Copy As ...", "Share", "Add to List"})) << "opening " << opening;
        menu->qMenu()->hide();
        drain();
    }
}

// The clipboard's owner answers after the menu opened: an open menu takes
// the answer, a closed one waits for its next opening.
TEST_F(ClippingsPanelKeysTest, AnOpenAppMenuTakesTheClipboardsLaterAnswer) {
    panelWithRows(1);
    TLClippingsAppMenu::ClipboardState clipboard{false, 0};
    panel_->appMenu().setClipboardState([&] { return clipboard; });
    auto menu = panel_->appMenu().menu();
    // Finds an action of the open menu by title prefix, or nullptr.
    auto shown = [&](const char* title) -> QAction* {
        for (QAction* action : menu->qMenu()->actions())
            if (action->text().startsWith(QString::fromUtf8(title))) return action;
        return nullptr;
    };
    // Posts the notification the menu listens for when the clipboard owner answers.
    auto answered = [] {
        foundation::NotificationCenter::defaultCenter().post(desktop::SystemPasteboard::kOffersAnsweredNotification);
    };
    menu->popUp(QPoint(10, 10));
    ASSERT_TRUE(menu->qMenu()->isVisible());
    ASSERT_TRUE(shown("Clear Clipboard"));
    EXPECT_FALSE(shown("Clear Clipboard")->isEnabled());
    // The state changes while the menu is open; the posted answer must update Clear and Save at
    // once.
    clipboard = {false, 1};
    answered();
    ASSERT_TRUE(shown("Clear Clipboard"));
    EXPECT_TRUE(shown("Clear Clipboard")->isEnabled());
    EXPECT_TRUE(shown("Save Current Clipboard")->isEnabled());
    menu->qMenu()->hide();
    // The state changes again after the menu closed. The closed menu keeps the enabling from the
    // earlier answer, so Clear still reads enabled until the next opening.
    clipboard = {true, 0};
    answered();
    EXPECT_TRUE(itemTitled(*menu, "Clear Clipboard")->isEnabled());
}

// Each case sets the clipboard state, pausing, plain text and floating together. Save and Clear
// must follow the clipboard state, and the three check marks their settings.
TEST_F(ClippingsPanelKeysTest, AppMenuStatesFollowSettingsCaptureAndClipboard) {
    panelWithRows(1);
    TLClippingsAppMenu::ClipboardState clipboard{true, 0};
    panel_->appMenu().setClipboardState([&] { return clipboard; });
    auto& menu = *panel_->appMenu().menu();
    auto item = [&](const char* title) { return itemTitled(menu, title); };
    struct Case {
        TLClippingsAppMenu::ClipboardState clipboard;
        bool paused, plain, floating;
        bool saveEnabled, clearEnabled;
    };
    const Case cases[] = {
        {{true, 0}, false, false, false, false, false},
        {{false, 0}, true, true, true, false, false},
        {{false, 2}, false, false, true, true, true},
        {{true, 1}, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        clipboard = c.clipboard;
        // pause and resume act on the manager; "Save Clipboard Automatically" is on exactly when
        // not paused.
        if (c.paused) manager_->pause();
        else manager_->resume();
        TLSettings()->setBool(c.plain, TLUserDefaultsPlainTextMode);
        TLSettings()->setBool(c.floating, TLUserDefaultsFloatWindow);
        panel_->menuWillOpen(menu);
        EXPECT_EQ(item("Save Current Clipboard")->isEnabled(), c.saveEnabled);
        EXPECT_EQ(item("Clear Clipboard")->isEnabled(), c.clearEnabled);
        EXPECT_EQ(item("Save Clipboard Automatically")->state() == MenuItem::State::On, !c.paused);
        EXPECT_EQ(item("Plain Text Mode")->state() == MenuItem::State::On, c.plain);
        EXPECT_EQ(item("Float Window")->state() == MenuItem::State::On, c.floating);
    }
    // The tray icon off: attaching is off, disabled, and its action beeps.
    TLSettings()->setBool(false, TLUserDefaultsShowsMenuBarIcon);
    panel_->menuWillOpen(menu);
    EXPECT_FALSE(item("Attach to Tray Icon")->isEnabled());
    EXPECT_EQ(item("Attach to Tray Icon")->state(), MenuItem::State::Off);
    const int beeps = Panel::beepCount();
    panel_->appMenu().toggleAttachToMenuBar();
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    TLSettings()->setBool(true, TLUserDefaultsShowsMenuBarIcon);
    // Icon on and the window not detached: the attach row is enabled and on.
    TLSettings()->setBool(false, TLUserDefaultsWindowIsDetached);
    panel_->menuWillOpen(menu);
    EXPECT_TRUE(item("Attach to Tray Icon")->isEnabled());
    EXPECT_EQ(item("Attach to Tray Icon")->state(), MenuItem::State::On);
}

// The items the global hotkeys also reach show the user's stored keys, or
// keep their own without one; Save saves the clipboard once and beeps after.
TEST_F(ClippingsPanelKeysTest, AppMenuShowsTheStoredHotkeysAndSaveBeepsOnceSaved) {
    panelWithRows(1);
    auto& menu = *panel_->appMenu().menu();
    auto defaults = foundation::UserDefaults::standard();
    // Stores a shortcut in the archived form the hotkey settings hold, under the hotkey's name.
    auto archived = [](uint64_t keyCode, uint64_t flags) {
        return foundation::PlistValue(*foundation::KeyedArchiver::archivedData(HKShortcut(keyCode, flags)));
    };
    panel_->menuWillOpen(menu);
    // With nothing stored, Save has no label, while New Text Clipping keeps its own Ctrl+N.
    EXPECT_EQ(itemTitled(menu, "Save Current Clipboard")->keyEquivalentLabel(), "") << "none stored, none of ours";
    EXPECT_EQ(itemTitled(menu, "New Text Clipping")->keyEquivalentLabel(), "Ctrl+N");
    struct Case {
        const char* hotkey;
        const char* item;
        uint64_t keyCode, flags;
        const char* label;
    };
    const Case cases[] = {
        {TLHotkeySaveClipboard, "Save Current Clipboard", 1, 0x60000, "Super+Shift+S"},
        {TLHotkeyToggleClipboardRecorder, "Save Clipboard Automatically", 8, 0x1C0000, "Super+Ctrl+Alt+C"},
        {TLHotkeyClearClipboardKey, "Clear Clipboard", 8, 0x60000, "Super+Shift+C"},
        {TLHotkeyTogglePlainText, "Plain Text Mode", 35, 0x180000, "Ctrl+Alt+P"},
    };
    // The labels are read at the next opening, so menuWillOpen follows the writes. The keys are
    // removed after the check so later tests find none stored.
    for (const Case& c : cases) defaults->setObject(archived(c.keyCode, c.flags), c.hotkey);
    panel_->menuWillOpen(menu);
    for (const Case& c : cases) EXPECT_EQ(itemTitled(menu, c.item)->keyEquivalentLabel(), c.label) << c.item;
    for (const Case& c : cases) defaults->removeObjectForKey(c.hotkey);

    // Another program's text: Save makes it a clipping; a second Save beeps.
    memory_->externalWrite({desktop::PasteboardItem(
        {{foundation::kUTTypeUTF8PlainText, foundation::Data::fromString("from another program")}})});
    panel_->menuWillOpen(menu);
    EXPECT_TRUE(itemTitled(menu, "Save Current Clipboard")->isEnabled());
    const int beeps = Panel::beepCount();
    panel_->appMenu().saveClipboard();
    drain();
    // The first Save adds the text as row 0 without a beep. Afterwards Save is disabled, and
    // calling it anyway beeps and adds nothing.
    EXPECT_EQ(Panel::beepCount(), beeps);
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_EQ(panel_->clippingAtRow(0)->text(), "from another program");
    panel_->menuWillOpen(menu);
    EXPECT_FALSE(itemTitled(menu, "Save Current Clipboard")->isEnabled());
    panel_->appMenu().saveClipboard();
    drain();
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(shown().size(), 2u);
}

// Every row of the application menu, chosen as a user chooses it, with a
// bundle that names every link address and carries its help page.
TEST_F(ClippingsPanelKeysTest, AppMenuRowsCarryOutTheirActions) {
    // A bundle with its own Info.plist and help page, so every link row has an address and
    // Help/FAQ a file to open.
    fs::path bundle = home_.dataHome() / "Links.app";
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Resources/README.md") << "# Help\n";
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>TLSupportEmail</key><string>help@example.com</string>"
           "<key>TLAppStoreURL</key><string>https://store.example/tavlo</string>"
           "<key>TLMobileAppStoreURL</key><string>https://store.example/tavlo-mobile</string>"
           "<key>TLWebsiteURL</key><string>https://tavlo.example/</string>"
           "<key>TLWebsiteName</key><string>tavlo.example</string>"
           "<key>TLSocialPageURL</key><string>https://social.example/tavlo</string>"
           "<key>TLSocialPageName</key><string>Social</string></dict></plist>\n";
    foundation::Bundle::setMainBundlePath(bundle);
    testsupport::RecordingWorkspace::Scope workspace;
    panelWithRows(1);
    std::vector<std::string> posted;
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::vector<foundation::NotificationCenter::Token> tokens;
    // Records the names of the notifications the rows post, in posting order.
    for (const char* name :
         {TLHotkeyToggleClipboardRecorder, TLShowPreferencesWindow, TLShowAboutWindow, TLDetachWindowNotification})
        tokens.push_back(center.addObserver(
            name, nullptr, [&posted, name](const foundation::Notification&) { posted.push_back(name); }));
    auto& menu = *panel_->appMenu().menu();
    // Looks at the top level first, then the Help submenu. The menu is updated before the action,
    // as a real opening would do.
    auto choose = [&](const std::string& title) {
        auto item = itemTitled(menu, title);
        if (!item) item = itemTitled(*itemTitled(menu, "Help")->submenu(), title);
        EXPECT_NE(item, nullptr) << title;
        panel_->menuWillOpen(menu);
        if (item) item->performAction();
        drain();
    };
    struct Case {
        const char* title;
        std::vector<std::string> notices;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"Save Clipboard Automatically", {TLHotkeyToggleClipboardRecorder}, {}},
        {"Attach to Tray Icon", {TLDetachWindowNotification}, {}},
        {"Preferences...", {TLShowPreferencesWindow}, {}},
        {"About Tavlo", {TLShowAboutWindow}, {}},
        {"Contact Support", {}, {"mailto:help@example.com?Subject=&body="}},
        {"Rate Tavlo", {}, {"https://store.example/tavlo"}},
        {"Get Tavlo for iOS", {}, {"https://store.example/tavlo-mobile"}},
        {"Visit tavlo.example", {}, {"https://tavlo.example/"}},
        {"Follow Tavlo on Social", {}, {"https://social.example/tavlo"}},
        {"Sync Now", {}, {}},  // sync off: nothing happens
    };
    // The tray icon must be on for "Attach to Tray Icon" to be enabled and post its notification.
    TLSettings()->setBool(true, TLUserDefaultsShowsMenuBarIcon);
    for (const Case& c : cases) {
        posted.clear();
        workspace->urls.clear();
        choose(c.title);
        EXPECT_EQ(posted, c.notices) << c.title;
        EXPECT_EQ(workspace->urls, c.urls) << c.title;
    }
    choose("Help/FAQ");
    EXPECT_EQ(workspace->files, (std::vector<fs::path>{bundle / "Contents/Resources/README.md"}));

    // The toggles turn their setting and their row's check mark.
    for (bool expected : {true, false}) {
        choose("Plain Text Mode");
        EXPECT_EQ(TLSettings()->boolForKey(TLUserDefaultsPlainTextMode), expected);
        EXPECT_EQ(itemTitled(menu, "Plain Text Mode")->state() == MenuItem::State::On, expected);
        choose("Float Window");
        EXPECT_EQ(TLSettings()->boolForKey(TLUserDefaultsFloatWindow), expected);
        panel_->menuWillOpen(menu);
        EXPECT_EQ(itemTitled(menu, "Float Window")->state() == MenuItem::State::On, expected);
    }

    // Clearing empties the clipboard and remembers the emptied one as ours.
    memory_->externalWrite({desktop::PasteboardItem(
        {{foundation::kUTTypeUTF8PlainText, foundation::Data::fromString("from another program")}})});
    choose("Clear Clipboard");
    EXPECT_EQ(memory_->items().size(), 0u);
    // Clearing stores the clipboard's new change count and an empty array of clipping IDs, so the
    // emptied clipboard counts as the panel's own. Clear is then disabled.
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsPasteboardChangeCount), general_->changeCount());
    const foundation::PlistValue stored = TLSettings()->objectForKey(TLUserDefaultsPasteboardClippingIDs);
    const auto* ids = stored.asArray();
    ASSERT_NE(ids, nullptr);
    EXPECT_TRUE(ids->empty());
    panel_->menuWillOpen(menu);
    EXPECT_FALSE(itemTitled(menu, "Clear Clipboard")->isEnabled());

    choose("New Text Clipping");
    // New Text Clipping opens the merge window controller.
    EXPECT_NE(panel_->preview().mergeWindowController(), nullptr);

    // Observers and the bundle path are reset so later tests see neither.
    for (auto token : tokens) center.removeObserver(token);
    foundation::Bundle::setMainBundlePath({});
}

// The support row appears only when the bundle names an address. The address is percent-encoded
// into the mailto, with the space becoming %20.
TEST_F(ClippingsPanelKeysTest, SupportRowNeedsAnAddressAndMailsItExactly) {
    panelWithRows(1);
    // The shipped Info.plist names no support address.
    auto help = itemTitled(*panel_->appMenu().menu(), "Help");
    // Help may itself be missing; only when it is present is Contact Support checked absent.
    if (help) {
        EXPECT_EQ(itemTitled(*help->submenu(), "Contact Support"), nullptr);
    }
    EXPECT_EQ(TLClippingsAppMenu::supportMailto(), "");
    // A bundle of the test's own with one.
    fs::path bundle = home_.dataHome() / "Fixture.app";
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>TLSupportEmail</key><string>help desk@example.com</string></dict></plist>\n";
    foundation::Bundle::setMainBundlePath(bundle);
    testsupport::RecordingWorkspace::Scope workspace;
    // The panel is rebuilt after the bundle path changes, so its menu reads the new bundle.
    panel_.reset();
    makePanel();
    auto withAddress = itemTitled(*panel_->appMenu().menu(), "Help");
    ASSERT_NE(withAddress, nullptr);
    auto support = itemTitled(*withAddress->submenu(), "Contact Support");
    ASSERT_NE(support, nullptr);
    support->performAction();
    // The bundle path is reset before the check, so a failing expectation still leaves the default
    // bundle in place.
    foundation::Bundle::setMainBundlePath({});
    EXPECT_EQ(workspace->urls, (std::vector<std::string>{"mailto:help%20desk@example.com?Subject=&body="}));
}

}  // namespace
