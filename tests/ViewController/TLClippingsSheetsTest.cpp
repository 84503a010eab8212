// The panel's sheets on their own (no panel): the question before deleting
// several clippings or a list that holds some, the deletion and the row
// selected after it, and the list sheet, one at a time.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ViewController/TLClippingsSheets.h"
#include "platform/desktop/Alert.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "tests/support/FakeFrontApplication.h"
#include "views/TLListWindowController.h"
#include "views/TLTitleView.h"

namespace {

using namespace panelTest;

class SheetsTest : public ClippingsPanelTest {
protected:
    // Fixture that builds TLClippingsSheets against a plain shown window, with every panel hook
    // pointed at a fixture field or counter, so each test reads back the rows selected, the
    // fetches, the switches to the main history and the beeps it caused.
    void SetUp() override {
        // The window is sized, shown and its events processed before any test makes the sheets, so
        // the alerts and the list sheet have a visible window; the list-sheet test checks that its
        // sheet's window is visible.
        ClippingsPanelTest::SetUp();
        useMemoryClipboard(std::make_shared<testsupport::FakeFrontApplication>());
        window_.resize(360, 400);
        window_.show();
        QCoreApplication::processEvents();
    }
    // Any alert still up is answered with button 1, which is Cancel by the order answer() checks,
    // and the main queue is run, again while one remains. The sheets then go before the manager
    // and context their hooks return.
    void TearDown() override {
        while (desktop::Alert::answerShown(1)) dispatch::MainQueue::runUntilIdle();
        sheets_.reset();
        // The trims run on the parent context's queue.
        database_->parentManagedObjectContext()->performBlockAndWait([] {});
        dispatch::MainQueue::runUntilIdle();
        manager_.reset();
        ClippingsPanelTest::TearDown();
    }
    TLClippingsSheets& make() {
        // Each call replaces the sheets. The hooks read list_, rows_ and context_ when they are
        // called, not when they are built, so a test may set list_ after make() and the sheets see
        // it.
        sheets_ = std::make_unique<TLClippingsSheets>(TLClippingsSheets::Panel{
            .window = window_,
            .title = *title_,
            .context = [this] { return context_; },
            .saveContext = {},
            .pasteboardManager = [this] { return manager_; },
            .list = [this] { return list_; },
            .shownRows = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return rows_; },
            .selectRow = [this](int row) { selected_.push_back(row); },
            .later =
                [](double seconds, std::function<void()> block) {
                    // Delays go through the main dispatch queue, so advance() is what runs a
                    // delayed reselection.
                    dispatch::after(seconds, dispatch::Queue::main(), std::move(block));
                },
            .fetchClippings = [this] { ++fetches_; },
            .showMainHistory = [this] { ++mainHistory_; },
            .beep = [this] { ++beeps_; },
        });
        return *sheets_;
    }
    // The question on the window as "message / informative", answered with the button.
    std::string answer(int button) {
        // The alert's texts are read before answering, since the answer takes the sheet off the
        // window; with no alert the failure is recorded and an empty string returned.
        desktop::Alert* alert = desktop::Alert::attachedSheet(&window_);
        EXPECT_TRUE(alert);
        if (!alert) return std::string();
        std::string text = alert->messageText() + " / " + alert->informativeText();
        EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Delete", "Cancel"}));
        // Button 0 is Delete and 1 is Cancel by the order checked above; advance(1) then lets the
        // work the answer queued run.
        EXPECT_TRUE(desktop::Alert::answerShown(button));
        advance(1);
        return text;
    }
    static bool gone(const store::ManagedObject& object) {
        // An object counts as gone once it is flagged deleted or once no context holds it, which
        // covers a deletion already saved.
        return object.isDeleted() || !object.managedObjectContext();
    }

    QWidget window_;
    // Parented to window_, which owns it.
    TLTitleView* title_ = new TLTitleView(&window_);
    std::unique_ptr<TLClippingsSheets> sheets_;
    std::shared_ptr<List> list_;
    std::vector<std::shared_ptr<Clipping>> rows_;
    // Every selectRow call is appended, so a test sees the whole sequence of selections.
    std::vector<int> selected_;
    int fetches_ = 0, mainHistory_ = 0, beeps_ = 0;
};

// A single clipping is deleted with no alert, and row 1 is reselected after
// kReselectAfterDeleteDelay. Two clippings raise the alert: Cancel keeps both, Delete removes
// both, and neither path fetches or beeps.
TEST_F(SheetsTest, OneClippingGoesAtOnceAndSeveralOnceTheUserAgrees) {
    for (int i = 0; i < 4; ++i) rows_.push_back(add("row " + std::to_string(i), i));
    auto& sheets = make();
    sheets.deleteSelection({rows_[1]});
    EXPECT_FALSE(desktop::Alert::attachedSheet(&window_));
    EXPECT_TRUE(gone(*rows_[1]));
    advance(TLClippingsSheets::kReselectAfterDeleteDelay);
    EXPECT_EQ(selected_, std::vector<int>{1}) << "the row that took its place";

    sheets.deleteSelection({rows_[3], rows_[2]});
    // The sheets hold the pending alert until it is answered; answering clears it.
    EXPECT_TRUE(sheets.deleteAlert());
    EXPECT_FALSE(gone(*rows_[2])) << "nothing yet";
    EXPECT_EQ(answer(1), "Delete Clippings / 2 clippings will be deleted.");
    EXPECT_FALSE(gone(*rows_[2])) << "cancelled";
    EXPECT_FALSE(sheets.deleteAlert());
    sheets.deleteSelection({rows_[3], rows_[2]});
    EXPECT_EQ(answer(0), "Delete Clippings / 2 clippings will be deleted.");
    EXPECT_TRUE(gone(*rows_[2]));
    EXPECT_TRUE(gone(*rows_[3]));
    // selected_ is cumulative: 1 from the single deletion, then 2 after the pair.
    EXPECT_EQ(selected_, (std::vector<int>{1, 2}));
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(beeps_, 0);
}

// A list holding clippings needs the alert, and Delete removes the list with its clippings and
// shows the main history once. An empty list goes with no alert, and with no list shown deleteList
// does nothing.
TEST_F(SheetsTest, AListWithClippingsGoesOnceTheUserAgreesAndAnEmptyOneAtOnce) {
    list_ = makeList("Work");
    auto first = add("first", 1, list_);
    add("second", 2, list_);
    auto& sheets = make();
    sheets.deleteList();
    EXPECT_EQ(answer(1), "Delete List / 2 clippings stored in Work will also be deleted.");
    EXPECT_FALSE(gone(*list_));
    EXPECT_EQ(mainHistory_, 0);
    sheets.deleteList();
    EXPECT_EQ(answer(0), "Delete List / 2 clippings stored in Work will also be deleted.");
    EXPECT_TRUE(gone(*list_));
    EXPECT_TRUE(gone(*first));
    EXPECT_EQ(mainHistory_, 1);

    // list_ is replaced after make(); the list hook returns the new one on its next call.
    list_ = makeList("Empty");
    sheets.deleteList();
    EXPECT_FALSE(desktop::Alert::attachedSheet(&window_));
    EXPECT_TRUE(gone(*list_));
    EXPECT_EQ(mainHistory_, 2);
    list_.reset();
    sheets.deleteList();
    EXPECT_EQ(mainHistory_, 2) << "no list on show";
}

TEST_F(SheetsTest, TheListSheetShowsOneAtATimeAndARenameShowsTheNewName) {
    auto& sheets = make();
    // With nullptr the sheet starts for a new list. A second begin while one is open keeps the
    // same controller, and cancelling clears it once advance runs the close.
    sheets.beginListSheet(nullptr);
    TLListWindowController* sheet = sheets.listWindowController();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->window()->isVisible());
    sheets.beginListSheet(nullptr);
    EXPECT_EQ(sheets.listWindowController(), sheet) << "one sheet at a time";
    sheet->cancel();
    advance(1);
    EXPECT_FALSE(sheets.listWindowController());

    list_ = makeList("Work");
    sheets.beginListSheet(list_);
    ASSERT_TRUE(sheets.listWindowController());
    QLineEdit* field = sheets.listWindowController()->textField();
    // selectAll comes first, so the typed name replaces "Work" rather than adding to it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("Home"));
    QTest::keyClick(field, Qt::Key_Return);
    advance(1);
    EXPECT_FALSE(sheets.listWindowController());
    // The renamed list stays on show, so the title changes and the main history is not shown.
    EXPECT_EQ(title_->title(), QStringLiteral("Home"));
    EXPECT_EQ(mainHistory_, 0);
}

}  // namespace
