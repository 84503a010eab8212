// The panel's search on its own (no panel): the field in the title's place,
// the fetches and the footer it asks for, its keys, and the key that ended a
// search kept from the table until it is let go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ViewController/TLClippingsPanelImages.h"
#include "ViewController/TLClippingsSearch.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Animator.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "views/TLClippingsTableView.h"
#include "views/TLTitleView.h"
#include "views/TLView.h"

namespace {

using namespace panelTest;

// A shown window holds a header with the title and search button, plus a one-column table; each
// panel hook feeds a counter or flag that the tests read back.
class SearchTest : public ClippingsPanelTest {
protected:
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        // Instant animation makes the field's show and hide take effect at once. TearDown turns it
        // off again so other tests run with animation.
        desktop::Animator::setInstant(true);
        model_.setColumnCount(1);
        table_.setModel(&model_);
        window_.resize(360, 200);
        window_.show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        desktop::Animator::setInstant(false);
        ClippingsPanelTest::TearDown();
    }
    std::unique_ptr<TLClippingsSearch> make() {
        return std::make_unique<TLClippingsSearch>(TLClippingsSearch::Panel{
            .header = *header_,
            .title = *title_,
            .searchButton = *button_,
            .table = table_,
            .footer = footer_,
            .darkMode = [this] { return dark_; },
            .listName = [this] { return listName_; },
            .refetchRows = [this] { ++refetches_; },
            .resultCount = [this] { return results_; },
            .showEmptyState = [this](bool shown) { emptyState_ = shown; },
            .updateFooterText = [this] { ++footerUpdates_; },
            .updateVisibleRowHeights = [] {},
            .showPreferences = [this] { ++preferences_; },
            .beep = [this] { ++beeps_; },
        });
    }
    // Whether the search keeps this key event from the table.
    static bool ignores(TLClippingsSearch& search, QEvent::Type type, Qt::Key code, unsigned long timestamp,
                        bool repeat = false) {
        // The judgement rests on the event's type, key, timestamp and autorepeat flag, so all four
        // are set.
        QKeyEvent event(type, code, Qt::NoModifier, QString(), repeat);
        event.setTimestamp(timestamp);
        return search.ignoresSearchEndingKey(event);
    }

    QWidget window_;
    TLView* header_ = new TLView(&window_);
    TLTitleView* title_ = new TLTitleView(header_);
    QToolButton* button_ = new QToolButton(header_);
    TLClippingsTableView table_;
    QStandardItemModel model_;
    QLabel footer_;
    bool dark_ = false;
    std::optional<std::string> listName_;
    int64_t results_ = 0;
    std::optional<bool> emptyState_;
    int refetches_ = 0, footerUpdates_ = 0, preferences_ = 0, beeps_ = 0;
};

TEST_F(SearchTest, AStartShowsTheFieldInTheTitlesPlaceWithAnEmptySearch) {
    auto search = make();
    // The field is made only when the first search starts.
    EXPECT_FALSE(search->field()) << "made with the first search";
    listName_ = "Work";
    search->toggle(false);
    ASSERT_TRUE(search->field());
    EXPECT_EQ(search->field()->parentWidget(), header_);
    EXPECT_EQ(search->field()->placeholderText(), QStringLiteral("Search in Work"));
    EXPECT_TRUE(search->field()->isVisible());
    EXPECT_TRUE(search->cancelButton()->isVisible());
    EXPECT_TRUE(search->isSearching());
    // An empty string, not nullopt: a search is running with nothing typed yet.
    EXPECT_EQ(search->searchString(), std::optional<std::string>(""));
    EXPECT_EQ(refetches_, 1);
    // With results_ at 0 the first start fetches once and shows the empty state.
    EXPECT_EQ(emptyState_, true);
    EXPECT_EQ(search->field()->palette().color(QPalette::Text), TLClippingsPanelImages::tintColor(false));
    // A second start keeps the search and fetches nothing.
    search->toggle(false);
    EXPECT_EQ(refetches_, 1);
    EXPECT_EQ(emptyState_, false);
    // The field's style sheet uses a dark translucent fill in light mode; updateAppearance
    // switches it to a light one once darkMode reports true.
    EXPECT_TRUE(search->field()->styleSheet().contains(QStringLiteral("rgba(0, 0, 0, 0.07)")));
    dark_ = true;
    search->updateAppearance();
    EXPECT_TRUE(search->field()->styleSheet().contains(QStringLiteral("rgba(255, 255, 255, 0.12)")));
}

TEST_F(SearchTest, TypingFetchesOnceForEachTextAndTheFooterCountsTheResults) {
    auto search = make();
    search->toggle(false);
    results_ = 3;
    // Typing "a" then "b" gives two texts, each fetched once: one fetch from the start plus two
    // makes 3.
    QTest::keyClicks(search->field(), QStringLiteral("ab"));
    EXPECT_EQ(search->searchString(), std::optional<std::string>("ab"));
    EXPECT_EQ(refetches_, 3);
    EXPECT_EQ(footer_.text(), QStringLiteral("3 results"));
    EXPECT_EQ(emptyState_, false);
    // The text on show was already fetched, so nothing is fetched again.
    search->fetchResults();
    EXPECT_EQ(refetches_, 3) << "that search is on show";
    results_ = 0;
    // typeText appends to the field as if typed. With 0 results the footer says so and the empty
    // state shows.
    search->typeText(QStringLiteral("c"));
    EXPECT_EQ(search->field()->text(), QStringLiteral("abc"));
    EXPECT_EQ(footer_.text(), QStringLiteral("No results"));
    EXPECT_EQ(emptyState_, true);
}

TEST_F(SearchTest, TheKeyThatEndedTheSearchIsKeptFromTheTableUntilItIsLetGo) {
    auto search = make();
    // typeText starts a search when none is running.
    search->typeText(QStringLiteral("a"));
    ASSERT_TRUE(search->isSearching());
    results_ = 5;
    // Backspace on the only character empties the field, which ends the search: the search string
    // becomes nullopt, the footer is updated once and the empty state goes.
    QTest::keyPress(search->field(), Qt::Key_Backspace);
    EXPECT_FALSE(search->isSearching());
    EXPECT_FALSE(search->searchString());
    EXPECT_FALSE(search->field()->isVisible());
    EXPECT_EQ(footerUpdates_, 1);
    EXPECT_EQ(emptyState_, false);
    // Trace: the repeat at 10 is kept, and so is the release at 20. A press at the same timestamp
    // 20 pairs with that release as autorepeat, so the key is still held. Delete is another key.
    // The release at 30 is the real let-go, so the fresh press at 40 and its release at 50 reach
    // the table.
    EXPECT_TRUE(ignores(*search, QEvent::KeyPress, Qt::Key_Backspace, 10, true));
    EXPECT_TRUE(ignores(*search, QEvent::KeyRelease, Qt::Key_Backspace, 20));
    EXPECT_TRUE(ignores(*search, QEvent::KeyPress, Qt::Key_Backspace, 20)) << "a repeat's pair";
    EXPECT_FALSE(ignores(*search, QEvent::KeyPress, Qt::Key_Delete, 25)) << "another key";
    EXPECT_TRUE(ignores(*search, QEvent::KeyRelease, Qt::Key_Backspace, 30));
    EXPECT_FALSE(ignores(*search, QEvent::KeyPress, Qt::Key_Backspace, 40)) << "pressed anew";
    EXPECT_FALSE(ignores(*search, QEvent::KeyRelease, Qt::Key_Backspace, 50));
}

TEST_F(SearchTest, TheFieldsKeysMoveToTheResultsEndTheSearchAndOpenThePreferences) {
    auto search = make();
    search->toggle(false);
    // Tab with nothing typed has no results to move to and beeps.
    QTest::keyClick(search->field(), Qt::Key_Tab);
    EXPECT_EQ(beeps_, 1) << "nothing typed";
    results_ = 2;
    model_.setRowCount(2);
    QTest::keyClicks(search->field(), QStringLiteral("x"));
    // Return with results selects the table's first row, and does not beep.
    QTest::keyClick(search->field(), Qt::Key_Return);
    EXPECT_EQ(beeps_, 1);
    EXPECT_TRUE(table_.selectionModel()->isRowSelected(0, {}));
    // Ctrl+Comma in the field opens the preferences.
    QTest::keyClick(search->field(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(preferences_, 1);
    const int refetches = refetches_;
    // Escape ends the search and fetches once more to bring back the rows shown without a search.
    QTest::keyClick(search->field(), Qt::Key_Escape);
    EXPECT_FALSE(search->isSearching());
    EXPECT_EQ(refetches_, refetches + 1);
    // Its release after the search ended is kept from the table too.
    EXPECT_TRUE(ignores(*search, QEvent::KeyRelease, Qt::Key_Escape, 1));
}

}  // namespace
