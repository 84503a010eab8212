// The Templates pane and the template editor under Qt's offscreen platform:
// live token styling, token insertion, the save rule, reordering by drag, an
// index gone stale under an inbound change, and the key-value store written
// only while sync is on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include "ViewController/TLTemplatePreferenceViewController.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/MemoryKeyValueStore.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempHome.h"

namespace {

using foundation::PlistValue;
using Editor = TLTemplateEditorViewController;
using TemplatePane = TLTemplatePreferenceViewController;
using Names = std::vector<std::string>;
using Ranges = std::vector<std::pair<int, int>>;

// A template is a dictionary with a name and a format string; tests compare whole entries built
// this way.
PlistValue entry(const std::string& name, const std::string& format) {
    return PlistValue(PlistValue::Dictionary{{TLUserDefaultsTemplateName, PlistValue(name)},
                                             {TLUserDefaultsTemplateFormat, PlistValue(format)}});
}

// Each test starts with six templates A–F, each formatted "{text} <name>", in the
// application-group settings. The in-memory store is installed as the default key-value store and
// removed again in TearDown.
class TLTemplatePreferenceViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloud::UbiquitousKeyValueStore::setDefaultStore(store_);
        PlistValue::Array six;
        for (const char* name : {"A", "B", "C", "D", "E", "F"})
            six.push_back(entry(name, std::string("{text} ") + name));
        setTemplates(six);
    }
    void TearDown() override { cloud::UbiquitousKeyValueStore::setDefaultStore(nullptr); }

    static std::shared_ptr<foundation::UserDefaults> suite() { return foundation::UserDefaults::applicationGroup(); }
    static void setTemplates(PlistValue::Array templates) {
        suite()->setObject(PlistValue(std::move(templates)), TLUserDefaultsCopyTemplates);
    }
    // A missing or non-string name shows as "?" so a malformed entry still takes up a place in the
    // list.
    static Names names() {
        Names out;
        for (const PlistValue& t : Editor::storedTemplates())
            out.push_back(t.get(TLUserDefaultsTemplateName)
                              ? t.get(TLUserDefaultsTemplateName)->stringValue().value_or("?")
                              : "?");
        return out;
    }
    // Runs main-queue work until none is left, such as the table reload queued after a settings
    // change.
    static void drain() { dispatch::MainQueue::runUntilIdle(); }
    static void fill(Editor& editor, const QString& name, const QString& format) {
        editor.titleField()->setText(name);
        editor.textView()->setPlainText(format);
    }

    testsupport::TempHome home_;
    std::shared_ptr<cloud::MemoryKeyValueStore> store_ = std::make_shared<cloud::MemoryKeyValueStore>();
};

// MARK: Editor

TEST_F(TLTemplatePreferenceViewControllerTest, ATypedTokenTurnsBlueAndBoldAtItsLastCharacterAndBackWithout) {
    // Editor(-1) edits a new template. tokenRanges holds (start, length) pairs: in "see {url}" the
    // token starts at 4 and is 5 long. It is styled only once the closing brace is typed and loses
    // the styling when the brace is deleted.
    Editor editor(-1);
    editor.show();
    QTest::keyClicks(editor.textView(), "see {url");
    EXPECT_EQ(editor.tokenRanges(), Ranges{});
    QTest::keyClicks(editor.textView(), "}");
    EXPECT_EQ(editor.tokenRanges(), (Ranges{{4, 5}}));
    QTest::keyClick(editor.textView(), Qt::Key_Backspace);
    EXPECT_EQ(editor.textView()->toPlainText(), "see {url");
    EXPECT_EQ(editor.tokenRanges(), Ranges{});
}

TEST_F(TLTemplatePreferenceViewControllerTest, InsertingATokenReplacesTheSelectionAndLeavesTheCaretAfterIt) {
    struct Row {
        void (Editor::*insert)();
        const char* text;
        int caret;
    };
    // The caret lands at 4 plus the token length, so "{title}" gives 4 + 7 = 11. The replaced
    // selection was "hello" at 4–9.
    for (Row row : {Row{&Editor::insertTitle, "say {title} now", 11}, Row{&Editor::insertText, "say {text} now", 10},
                    Row{&Editor::insertURL, "say {url} now", 9}}) {
        Editor editor(-1);
        editor.textView()->setPlainText("say hello now");
        QTextCursor cursor = editor.textView()->textCursor();
        cursor.setPosition(4);
        cursor.setPosition(9, QTextCursor::KeepAnchor);
        editor.textView()->setTextCursor(cursor);
        (editor.*row.insert)();
        EXPECT_EQ(editor.textView()->toPlainText().toStdString(), row.text);
        EXPECT_EQ(editor.textView()->textCursor().position(), row.caret);
        EXPECT_FALSE(editor.textView()->textCursor().hasSelection());
        EXPECT_EQ(editor.tokenRanges(), (Ranges{{4, row.caret - 4}}));
    }
}

TEST_F(TLTemplatePreferenceViewControllerTest, SavingNeedsATokenAndANameThatIsNotBlankAndKeepsTheNameAsTyped) {
    struct Row {
        const char* name;
        const char* format;
        bool saved;
    };
    // A blank or whitespace-only name or a format without a token is refused with one beep, and
    // the editor stays open. " x " is saved with its spaces kept.
    for (Row row : {Row{"x", "no token here", false}, Row{" \t ", "{url}", false}, Row{"", "{text}", false},
                    Row{" x ", "{title} - {url}", true}}) {
        SCOPED_TRACE(row.name);
        Editor editor(-1);
        editor.show();
        fill(editor, row.name, row.format);
        int beeps = Editor::beepCount();
        auto before = names();
        EXPECT_EQ(editor.saveTemplate(), row.saved);
        EXPECT_EQ(Editor::beepCount(), beeps + (row.saved ? 0 : 1));
        EXPECT_EQ(editor.isVisible(), !row.saved) << "a refused save keeps the pop-up";
        if (!row.saved) {
            EXPECT_EQ(names(), before);
        }
    }
    auto stored = Editor::storedTemplates();
    // Six starting templates plus the one accepted row make 7, with the new one appended last.
    ASSERT_EQ(stored.size(), 7u);
    EXPECT_EQ(stored.back(), entry(" x ", "{title} - {url}"));
}

TEST_F(TLTemplatePreferenceViewControllerTest, AnEditorOpensOnItsTemplateAndSavesInPlace) {
    Editor editor(2);
    EXPECT_EQ(editor.titleField()->text(), "C");
    EXPECT_EQ(editor.textView()->toPlainText(), "{text} C");
    EXPECT_EQ(editor.tokenRanges(), (Ranges{{0, 6}}));
    editor.titleField()->setText("Changed");
    EXPECT_TRUE(editor.saveTemplate());
    EXPECT_EQ(names(), (Names{"A", "B", "Changed", "D", "E", "F"}));

    // Index 1 now holds a plain string, so the editor treats it as a new template with an empty
    // name.
    setTemplates({entry("A", "{url}"), PlistValue("not a template")});
    Editor onString(1);
    EXPECT_EQ(onString.templateIndex(), -1) << "no dictionary there: a new template";
    EXPECT_TRUE(onString.titleField()->text().isEmpty());
}

// Index 4 no longer exists after the list shrinks to three, so the save appends E and the editor's
// index becomes 3.
TEST_F(TLTemplatePreferenceViewControllerTest, AnIndexGoneStaleUnderAnInboundChangeSavesAsANewTemplate) {
    Editor editor(4);
    EXPECT_EQ(editor.titleField()->text(), "E");
    setTemplates({entry("A", "{url}"), entry("B", "{url}"), entry("C", "{url}")});  // another device shrank it
    EXPECT_TRUE(editor.saveTemplate());
    EXPECT_EQ(names(), (Names{"A", "B", "C", "E"}));
    EXPECT_EQ(editor.templateIndex(), 3);

    Editor moved(1);  // "B"
    // After the reorder, index 1 holds C, not the B this editor opened, so B2 is appended instead
    // of overwriting C.
    setTemplates({entry("A", "{url}"), entry("C", "{url}"), entry("B", "{url}")});
    moved.titleField()->setText("B2");
    EXPECT_TRUE(moved.saveTemplate());
    EXPECT_EQ(names(), (Names{"A", "C", "B", "B2"})) << "C is not overwritten";
}

TEST_F(TLTemplatePreferenceViewControllerTest, ShiftTabInTheTextMovesToTheNameField) {
    Editor editor(0);
    editor.show();
    QApplication::setActiveWindow(&editor);
    editor.textView()->setFocus();
    QTest::keyClick(editor.textView(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(editor.titleField()->hasFocus());
    EXPECT_EQ(editor.textView()->toPlainText(), "{text} A") << "nothing typed";
}

TEST_F(TLTemplatePreferenceViewControllerTest, TenThousandTokensAndALongNameWork) {
    Editor editor(-1);
    QString format;
    // 10000 copies of "{url} " make a 60000-character format with 10000 tokens.
    for (int i = 0; i < 10000; ++i) format += QStringLiteral("{url} ");
    QString name(5000, QChar(u'n'));
    fill(editor, name, format);
    EXPECT_EQ(editor.tokenRanges().size(), 10000u);
    EXPECT_TRUE(editor.saveTemplate());
    auto stored = Editor::storedTemplates();
    ASSERT_EQ(stored.size(), 7u);
    EXPECT_EQ(stored.back(), entry(name.toStdString(), format.toStdString()));
}

// MARK: Pane

TEST_F(TLTemplatePreferenceViewControllerTest, TheTableShowsTheNamesAndRemoveNeedsASelection) {
    TemplatePane pane;
    pane.show();
    auto* model = pane.tableView()->model();
    ASSERT_EQ(model->rowCount(), 6);
    EXPECT_EQ(model->index(3, 0).data().toString(), "D");
    EXPECT_EQ(pane.tableView()->rowHeight(0), TemplatePane::kRowHeight);
    EXPECT_FALSE(pane.removeButton()->isEnabled());
    pane.selectRow(1);
    EXPECT_TRUE(pane.removeButton()->isEnabled());
    pane.removeButton()->click();
    EXPECT_EQ(names(), (Names{"A", "C", "D", "E", "F"}));
}

TEST_F(TLTemplatePreferenceViewControllerTest, ADragCarriesTheTwoStringsAndADropMovesTheSelectedTemplate) {
    TemplatePane pane;
    // Only the first row of {0, 2} is dragged: it becomes the selection, and the data carries A's
    // name and format.
    std::unique_ptr<QMimeData> data(pane.writeRows({0, 2}));
    EXPECT_EQ(pane.selectedRow(), 0);
    EXPECT_EQ(data->data(TemplatePane::kNameType), "A");
    EXPECT_EQ(data->data(TemplatePane::kFormatType), "{text} A");
    EXPECT_TRUE(TemplatePane::validateDrop(true, TemplatePane::DropPosition::AboveRow));
    EXPECT_FALSE(TemplatePane::validateDrop(true, TemplatePane::DropPosition::OnRow));
    EXPECT_FALSE(TemplatePane::validateDrop(false, TemplatePane::DropPosition::AboveRow));
    // Worked drop: A leaves row 0 and goes in above old row 3 (D), giving B, C, A, D, E, F. Next,
    // E moves above B, then E at row 0 goes to 6, below the last row. Index 7 is past the end and
    // is refused.
    EXPECT_TRUE(pane.acceptDrop(3));
    EXPECT_EQ(names(), (Names{"B", "C", "A", "D", "E", "F"}));
    pane.selectRow(4);  // E above B
    EXPECT_TRUE(pane.acceptDrop(0));
    EXPECT_EQ(names(), (Names{"E", "B", "C", "A", "D", "F"}));
    pane.selectRow(0);
    EXPECT_TRUE(pane.acceptDrop(6));  // below the last row
    EXPECT_EQ(names(), (Names{"B", "C", "A", "D", "F", "E"}));
    EXPECT_FALSE(pane.acceptDrop(7));
}

TEST_F(TLTemplatePreferenceViewControllerTest, EditingWithNoRowSelectedAddsANewTemplate) {
    TemplatePane pane;
    pane.show();
    pane.editTemplate();
    ASSERT_TRUE(pane.editor());
    EXPECT_EQ(pane.editor()->templateIndex(), -1);
    EXPECT_TRUE(pane.editor()->isVisible());
    fill(*pane.editor(), "New", "{url}");
    EXPECT_TRUE(pane.editor()->saveTemplate());
    EXPECT_EQ(names(), (Names{"A", "B", "C", "D", "E", "F", "New"}));
    drain();
    EXPECT_EQ(pane.tableView()->model()->rowCount(), 7);

    // The add segment opens a new-template editor just as editing with no selection does.
    pane.controlClicked(TemplatePane::kAddSegment);
    ASSERT_TRUE(pane.editor());
    EXPECT_EQ(pane.editor()->templateIndex(), -1);
}

TEST_F(TLTemplatePreferenceViewControllerTest, TheTableFollowsAnyChangeOfTheSettings) {
    TemplatePane pane;
    pane.selectRow(1);
    setTemplates({entry("Only", "{url}")});
    // The table still shows six rows until the queued reload runs.
    EXPECT_EQ(pane.tableView()->model()->rowCount(), 6) << "once the change is done";
    drain();
    EXPECT_EQ(pane.tableView()->model()->rowCount(), 1);
    EXPECT_FALSE(pane.removeButton()->isEnabled());
}

TEST_F(TLTemplatePreferenceViewControllerTest, TheStoreGetsTheWholeListAfterEveryChangeOnlyWhileSyncIsOn) {
    // For each sync setting, every change from the pane or a standalone editor (add, edit, remove,
    // move) is checked. With sync on, the store must hold the full stored list after one more
    // synchronize. With sync off, the store has no value and the synchronize count does not
    // change.
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        suite()->setBool(sync, TLUserDefaultsSyncEnabled);
        store_->removeObjectForKey(TLUserDefaultsCopyTemplates);
        int synchronized = store_->synchronizeCount();
        TemplatePane pane;
        auto expectMirrored = [&](const char* what) {
            SCOPED_TRACE(what);
            PlistValue inStore = store_->objectForKey(TLUserDefaultsCopyTemplates);
            EXPECT_EQ(inStore, sync ? PlistValue(Editor::storedTemplates()) : PlistValue());
            EXPECT_EQ(store_->synchronizeCount(), synchronized += sync ? 1 : 0);
        };
        pane.controlClicked(TemplatePane::kAddSegment);
        fill(*pane.editor(), "Added", "{url}");
        ASSERT_TRUE(pane.editor()->saveTemplate());
        expectMirrored("add");
        Editor edit(0);
        edit.titleField()->setText("Edited");
        ASSERT_TRUE(edit.saveTemplate());
        expectMirrored("edit");
        pane.selectRow(0);
        pane.controlClicked(TemplatePane::kRemoveSegment);
        expectMirrored("remove");
        pane.selectRow(0);
        ASSERT_TRUE(pane.acceptDrop(2));
        expectMirrored("move");
    }
}

}  // namespace
