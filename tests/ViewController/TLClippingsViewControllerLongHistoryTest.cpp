// The clippings panel over the store of 100,000 clippings that the test run
// generates once (the kit_history_store fixture): the limit shows its rows,
// and scrolling to the end of every row measures only what comes into view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <filesystem>

#include "ViewController/TLClippingsViewController.h"
#include "ViewController/TLClippingRowHeights.h"
#include "kit/Clipping.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/FetchRequest.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"
#include "views/TLCellHeightCache.h"

namespace {

namespace fs = std::filesystem;

// Each test copies the generated history store into a fresh temporary home and opens it through
// its own database manager, so the fixture's files are never written to.
class ClippingsPanelLongHistoryTest : public ::testing::Test {
protected:
    // Every file directly in the TAVLO_HISTORY_STORE folder is copied into the Tavlo folder under
    // the temporary data home, where the manager is then pointed.
    void SetUp() override {
        const fs::path container = home_.dataHome() / "Tavlo";
        fs::create_directories(container);
        for (const auto& file : fs::directory_iterator(TAVLO_HISTORY_STORE))
            fs::copy_file(file.path(), container / file.path().filename());
        // The shared height cache is emptied so that no row starts with a height left by an
        // earlier test, which keeps measured_ a count of this test's measurements only.
        TLCellHeightCache::sharedCache().setCachedHeights(foundation::PlistValue::Dictionary{});
        database_ = std::make_unique<TLDatabaseManager>(
            TLDatabaseManager::Configuration{fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", container, 100});
        context_ = database_->managedObjectContext();
        ASSERT_TRUE(context_);
    }
    // Teardown goes from the top down: pending measurements finish before the panel (whose
    // observer captures this) is destroyed, and the empty block waits out any work still queued on
    // the parent context before the manager goes.
    void TearDown() override {
        if (panel_) panel_->rowHeights().waitForMeasurements();
        dispatch::MainQueue::runUntilIdle();
        panel_.reset();
        database_->parentManagedObjectContext()->performBlockAndWait([] {});
    }
    // The 360 by 600 size fixes how many rows fit on screen, which bounds the measurement counts
    // that the tests assert; measured_ is bumped once per measurement the panel reports.
    TLClippingsViewController& makePanel() {
        TLClippingsViewController::Configuration configuration;
        configuration.context = context_;
        configuration.pasteboardClippingIDs = [] { return std::nullopt; };
        panel_ = std::make_unique<TLClippingsViewController>(configuration);
        panel_->rowHeights().setMeasurementObserver([this] { ++measured_; });
        panel_->resize(360, 600);
        panel_->show();
        settle();
        return *panel_;
    }
    // EXPECT rather than ASSERT: a panel that never goes quiet fails the test, but the test still
    // runs on to its checks.
    void settle() {
        EXPECT_TRUE(testsupport::waitUntilQuiet([this] { panel_->rowHeights().waitForMeasurements(); }));
    }

    testsupport::TempHome home_;
    std::unique_ptr<TLDatabaseManager> database_;
    std::shared_ptr<store::Context> context_;
    std::unique_ptr<TLClippingsViewController> panel_;
    std::atomic<int> measured_{0};
};

// At the 100,000 limit fewer than 200 measurements means only rows near the viewport were
// measured, not the whole table.
TEST_F(ClippingsPanelLongHistoryTest, TheLimitShowsItsRowsAndTheEndMeasuresOnlyWhatShows) {
    auto settings = foundation::UserDefaults::applicationGroup();
    settings->setInteger(100, TLUserDefaultsClipboardSize);
    TLClippingsViewController& panel = makePanel();
    EXPECT_EQ(panel.tableView()->model()->rowCount(), 100);
    EXPECT_EQ(panel.footerLabel()->text(), QStringLiteral("100 clippings"));

    settings->setInteger(100000, TLUserDefaultsClipboardSize);
    panel.fetchClippings();
    settle();
    ASSERT_EQ(panel.tableView()->model()->rowCount(), 100000);
    EXPECT_EQ(panel.footerLabel()->text(), QStringLiteral("100000 clippings"));
    int atTop = measured_.load();
    EXPECT_GT(atTop, 0);
    EXPECT_LT(atTop, 200) << "rows within two screens only";

    // The scroll bar is set to its maximum twice because measured heights near the end can change
    // the maximum; fewer than 400 new measurements after reaching row 99999 shows that the rows in
    // between were never measured.
    QScrollBar* bar = panel.tableView()->verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    bar->setValue(bar->maximum());  // heights near the end may have moved it
    settle();
    EXPECT_EQ(panel.tableView()->rowAt(panel.tableView()->viewport()->height() - 1), 99999);
    EXPECT_LT(measured_.load() - atTop, 400);
    EXPECT_EQ(panel.tableView()->rowHeight(99999), panel.rowHeights().heightOfRow(99999));
}

// End goes to the last clipping of a long history and keeps it in view while
// the rows around it take their measured heights, some of them taller than
// their placeholders (texts of five lines); Home goes back to the first.
TEST_F(ClippingsPanelLongHistoryTest, EndShowsTheLastClippingWholeAndHomeTheFirst) {
    foundation::UserDefaults::applicationGroup()->setInteger(10000, TLUserDefaultsClipboardSize);
    store::FetchRequest oldest(Clipping::kEntityName);
    oldest.sortDescriptors = {{"tavloDate", true}};
    oldest.fetchLimit = 10000;
    auto clippings = context_->fetch(oldest);
    ASSERT_TRUE(clippings.ok());
    for (size_t i = 0; i < clippings.value().size(); i += 3)
        if (auto clipping = std::dynamic_pointer_cast<Clipping>(clippings.value()[i]))
            clipping->setText(
                std::optional<std::string>(clipping->text().value_or("") + "\nsecond\nthird\nfourth\nfifth"));
    ASSERT_TRUE(context_->save().ok());
    TLClippingsViewController& panel = makePanel();
    QTableView* table = panel.tableView();
    ASSERT_EQ(table->model()->rowCount(), 10000);
    table->setFocus();
    auto shownWhole = [&](int row) {
        const QRect rect = table->visualRect(table->model()->index(row, 0));
        return rect.top() >= 0 && rect.bottom() < table->viewport()->height();
    };
    for (int round = 0; round < 2; ++round) {
        QTest::keyClick(table, Qt::Key_End);
        settle();
        settle();
        EXPECT_EQ(table->currentIndex().row(), 9999);
        EXPECT_TRUE(shownWhole(9999)) << "the last row whole in view";
        EXPECT_EQ(table->verticalScrollBar()->value(), table->verticalScrollBar()->maximum());
        QTest::keyClick(table, Qt::Key_Home);
        settle();
        EXPECT_EQ(table->currentIndex().row(), 0);
        EXPECT_TRUE(shownWhole(0)) << "the first row whole in view";
        EXPECT_EQ(table->verticalScrollBar()->value(), 0);
    }
}

}  // namespace
