// The panel's row heights over a table of their own (no panel): placeholders
// first, measurements off the main thread landing on the rows their clippings
// are on, the list line only outside a list, and the pruning of heights of
// clippings the store no longer holds.
#include <gtest/gtest.h>

#include <QAbstractListModel>
#include <QApplication>
#include <QHeaderView>
#include <QThread>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "ViewController/TLClippingRowHeights.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingsTableView.h"

namespace {

using namespace panelTest;

// As many rows as the clippings given.
class RowsModel : public QAbstractListModel {
public:
    // Holds a reference to the fixture's rows_ vector rather than a copy, so setRows swaps the
    // clippings underneath it and reset() makes the table ask for the row count again; the vector
    // has to outlive the model.
    explicit RowsModel(const std::vector<std::shared_ptr<Clipping>>& rows) : rows_(rows) {}
    // Only the top level has rows; any valid parent has none, so the table sees a flat list of
    // rows_.size() rows.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    // No cell data: the table is only a surface for row heights, and the heights object reads its
    // clippings from the same rows_ vector through its Panel.
    QVariant data(const QModelIndex&, int) const override { return {}; }
    // An empty begin/end pair is enough: rows_ has already changed, and the reset only tells
    // attached views to drop their rows and recount.
    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    const std::vector<std::shared_ptr<Clipping>>& rows_;
};

class RowHeightsTest : public ClippingsPanelTest {
protected:
    // The Fixed mode keeps the header from sizing rows itself, so only heights set by
    // TLClippingRowHeights stand. The minimum of 1 lets small heights through unraised. The
    // default is the placeholder, so new rows start there. Resizing and showing give the table a
    // viewport for the visible-row queries.
    void makeHeights(int width = 360) {
        width_ = width;
        table_ = std::make_unique<TLClippingsTableView>();
        model_ = std::make_unique<RowsModel>(rows_);
        table_->setModel(model_.get());
        table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table_->verticalHeader()->setMinimumSectionSize(1);
        table_->verticalHeader()->setDefaultSectionSize(TLClippingRowHeights::placeholderRowHeight());
        table_->resize(width, 600);
        table_->show();
        // The showsList and width lambdas read the fixture's fields on every call, so a test can
        // flip showsList_ afterwards and the heights follow without being rebuilt.
        heights_ = std::make_unique<TLClippingRowHeights>(TLClippingRowHeights::Panel{
            .table = *table_,
            .rows = rows_,
            .showsList = [this] { return showsList_; },
            .width = [this] { return double(width_); },
        });
    }
    // Assign first, then reset: in the other order the table would recount against the old vector.
    void setRows(std::vector<std::shared_ptr<Clipping>> rows) {
        rows_ = std::move(rows);
        model_->reset();
    }
    // Waits for the measuring thread and for the landings on the main thread; EXPECT rather than
    // ASSERT, so a run that never quiets fails but still tears down.
    void settle() {
        EXPECT_TRUE(testsupport::waitUntilQuiet([this] { heights_->waitForMeasurements(); }));
    }
    // Heights go first because they hold the table and rows_ by reference, and the table goes
    // before the model it was given.
    void TearDown() override {
        heights_.reset();
        table_.reset();
        model_.reset();
        ClippingsPanelTest::TearDown();
    }

    std::vector<std::shared_ptr<Clipping>> rows_;
    bool showsList_ = false;
    int width_ = 360;
    std::unique_ptr<RowsModel> model_;
    std::unique_ptr<TLClippingsTableView> table_;
    std::unique_ptr<TLClippingRowHeights> heights_;
};

TEST_F(RowHeightsTest, RowsTakePlaceholdersThenTheirMeasurementsFromTheMeasuringThread) {
    auto shortText = add("one line", 1);
    auto tall = add("one\ntwo\nthree\nfour", 2);
    auto empty = add("", 3);  // nothing to measure: never queued
    makeHeights();
    // Atomics because the observer runs on whichever thread measures; onMain counts only the calls
    // made on the application's thread.
    std::atomic<int> measured{0}, onMain{0};
    heights_->setMeasurementObserver([&] {
        ++measured;
        if (QThread::currentThread() == qApp->thread()) ++onMain;
    });
    setRows({shortText, tall, empty});

    // shortText and tall are queued and empty is not, hence two pending.
    heights_->updateVisibleRowHeights();
    EXPECT_EQ(heights_->pendingMeasurements(), 2u);
    // The placeholder, until the measurements land.
    const int placeholder = TLClippingRowHeights::placeholderRowHeight();
    // The placeholder is ceil(minimumContentHeight() + 20); the next check writes the same sum as
    // 10 + 10 for row 1, which is still unmeasured.
    EXPECT_EQ(placeholder, int(std::ceil(TLClippingRowHeights::minimumContentHeight() + 20)));
    EXPECT_EQ(heights_->heightOfRow(1), table_->rowHeight(1));
    EXPECT_EQ(table_->rowHeight(1), int(std::ceil(TLClippingRowHeights::minimumContentHeight() + 10 + 10)));
    settle();
    EXPECT_EQ(measured.load(), 2);
    EXPECT_EQ(onMain.load(), 0);
    EXPECT_EQ(heights_->pendingMeasurements(), 0u);
    // The cache is keyed by clipping ID and width; 360 matches width_, so these are the entries
    // the measurements just wrote.
    EXPECT_GT(TLCellHeightCache::cellHeightForClipping(*tall->clippingID(), 360),
              TLCellHeightCache::cellHeightForClipping(*shortText->clippingID(), 360));
    EXPECT_GT(table_->rowHeight(1), table_->rowHeight(0));
    for (int row = 0; row < 3; ++row) EXPECT_EQ(table_->rowHeight(row), heights_->heightOfRow(row)) << row;
    // Rows past the end and negative rows read as 0, not as the placeholder.
    EXPECT_EQ(heights_->heightOfRow(3), 0) << "outside the rows";
    EXPECT_EQ(heights_->heightOfRow(-1), 0);
    // Measured once: asked again, nothing is queued.
    heights_->updateVisibleRowHeights();
    settle();
    EXPECT_EQ(measured.load(), 2);
    // maxHeight is positive once rows hold measured heights.
    EXPECT_GT(heights_->maxHeight(), 0);
}

TEST_F(RowHeightsTest, AListClippingShowsItsListLineOnlyOutsideTheList) {
    auto list = makeList("Work");
    auto inList = add("in a list", 1, list);
    auto plain = add("in a list", 2);
    makeHeights();
    setRows({inList, plain});
    heights_->updateVisibleRowHeights();
    settle();
    const int outside = heights_->heightOfRow(0);
    // Both rows have the same text, so the whole difference comes from the list line:
    // ceil(kLineFontSize) + 12.
    EXPECT_EQ(outside, heights_->heightOfRow(1) + int(std::ceil(TLClippingRowHeights::kLineFontSize)) + 12);
    // No new measurement is made: heightOfRow adds or drops the list line whenever it is called,
    // from the current showsList answer.
    showsList_ = true;
    EXPECT_EQ(heights_->heightOfRow(0), heights_->heightOfRow(1));
}

TEST_F(RowHeightsTest, MeasurementsLandOnTheRowTheirClippingIsOnNow) {
    std::vector<std::shared_ptr<Clipping>> clippings;
    // Row i gets i extra lines, so the measured heights grow down the rows.
    for (int i = 0; i < 6; ++i) {
        std::string text = "row";
        for (int line = 0; line < i; ++line) text += "\nline";
        clippings.push_back(add(text, 10 + i));
    }
    makeHeights();
    setRows(clippings);
    heights_->updateVisibleRowHeights();
    EXPECT_EQ(heights_->pendingMeasurements(), 6u);
    // A new first row moves every row down before the measurements land.
    clippings.insert(clippings.begin(), add("new", 0));
    setRows(clippings);
    // clippings[3] was on row 2 when it was queued and is found on row 3 now; an unknown ID gives
    // -1.
    EXPECT_EQ(heights_->rowOfClippingNearViewport(*clippings[3]->clippingID()), 3);
    EXPECT_EQ(heights_->rowOfClippingNearViewport("no such clipping"), -1);
    auto [from, to] = heights_->rowsNearViewport();
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 6);
    settle();
    // Rows 1 to 6 get the heights of the clippings now on them, so a landing follows the
    // clipping's ID and not the row it was queued for.
    for (int row = 1; row < 7; ++row) EXPECT_EQ(table_->rowHeight(row), heights_->heightOfRow(row)) << row;
    EXPECT_GT(table_->rowHeight(6), table_->rowHeight(1));
    // Only row 0, the new row, is queued here, because the other six are measured already.
    heights_->updateRows(0, 0);  // the new row, measured now
    settle();
    EXPECT_EQ(heights_->pendingMeasurements(), 0u);
    EXPECT_EQ(table_->rowHeight(0), heights_->heightOfRow(0));
    // A changed clipping is measured anew.
    TLCellHeightCache::setCellHeight(500, *clippings[2]->clippingID(), 360);
    heights_->clippingsChanged({clippings[2]});
    EXPECT_EQ(heights_->pendingMeasurements(), 1u);
    settle();
    EXPECT_LT(TLCellHeightCache::cellHeightForClipping(*clippings[2]->clippingID(), 360), 500);
    EXPECT_EQ(table_->rowHeight(2), heights_->heightOfRow(2));
}

TEST_F(RowHeightsTest, TheMeasuredTextIsTrimmedAndCut) {
    // Blank lines and spaces sit before 3000 x's, and trailing spaces after them. measuredText
    // drops the leading blanks, and trimmedForMeasuring cuts the rest to kMeasuredCharacters.
    auto clipping = add("  \n  " + std::string(3000, 'x') + "   ", 1, nullptr, false);
    QString text = TLClippingRowHeights::measuredText(*clipping);
    EXPECT_TRUE(text.startsWith(QLatin1Char('x')));
    EXPECT_EQ(TLClippingRowHeights::trimmedForMeasuring(text).size(), TLClippingRowHeights::kMeasuredCharacters);
    // Both ends are trimmed; the inner space stays.
    EXPECT_EQ(TLClippingRowHeights::trimmedForMeasuring(QStringLiteral("  a b  ")), QStringLiteral("a b"));
    // A link goes before the text.
    clipping->setUrl(std::string("https://example.org/x"));
    // The result is the link alone, with none of the 3000 x's after it.
    EXPECT_EQ(TLClippingRowHeights::measuredText(*clipping), QStringLiteral("https://example.org/x"));
}

TEST_F(RowHeightsTest, PruningDropsTheHeightsOfClippingsTheStoreNoLongerHolds) {
    auto kept = add("kept", 1);
    auto gone = add("gone", 2);
    TLCellHeightCache::setCellHeight(40, *kept->clippingID(), 360);
    TLCellHeightCache::setCellHeight(50, *gone->clippingID(), 360);
    // An entry for an ID that was never in the store, which pruning drops as well.
    TLCellHeightCache::setCellHeight(60, "never stored", 360);
    // Saved, so the store no longer holds gone when pruning asks it.
    context_->deleteObject(gone);
    ASSERT_TRUE(context_->save().ok());
    TLClippingRowHeights::pruneHeights(*context_);
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(*kept->clippingID(), 360), 40);
    // A dropped entry only has to read as not positive; the test does not fix which value it
    // returns.
    EXPECT_FALSE(TLCellHeightCache::cellHeightForClipping(*gone->clippingID(), 360) > 0);
    EXPECT_FALSE(TLCellHeightCache::cellHeightForClipping("never stored", 360) > 0);
}

}  // namespace
