// The clippings panel over a store in a temporary home, on Qt's offscreen
// platform with the virtual clock: the rows it shows at and beyond the history
// limit, the table's model under every kind of change, row heights measured
// off the main thread, thumbnails of good and bad image files, the clipboard
// marks, the footer and the empty state, and the table's clicks.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QAbstractButton>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QScrollBar>
#include <QTest>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "ViewController/TLClippingsViewController.h"
#include "ViewController/TLClippingRowHeights.h"
#include "ViewController/TLClippingThumbnails.h"
#include "ViewController/TLClippingsSearch.h"
#include "ViewController/TLClippingsSyncButton.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSColorTavloColors.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Menu.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "tests/support/TempHome.h"
#include "views/NSStringGeometrics.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingCellView.h"
#include "views/TLImageView.h"
#include "views/TLTitleView.h"
#include "views/TLWindowButton.h"
#include "views/TLView.h"

namespace {

using namespace panelTest;

// With 150 saved clippings and a history limit of 100, the table shows 100 rows and the footer
// counts 100. The footer's colour depends on the last row within the limit: the test expects red
// while that row, row 99, belongs to no list, and black once it is listed, once the limit follows
// the history, or once there is no limit.
TEST_F(ClippingsPanelTest, TheHistoryLimitCapsRowsAndFooterAndItsLastRowColoursTheFooter) {
    auto list = makeList("Work");
    std::vector<std::shared_ptr<Clipping>> clippings;
    // A smaller second argument to add is shown nearer the top, so row i holds clippings[i] and
    // clippings[99] is the last row inside the limit of 100.
    for (int i = 0; i < 150; ++i) clippings.push_back(add("clipping " + std::to_string(i), i, nullptr, false));
    ASSERT_TRUE(context_->save().ok());
    // The limit is set before the panel is made, so the panel's first fetch already applies it.
    TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
    Panel& panel = makePanel();
    EXPECT_EQ(panel.tableView()->model()->rowCount(), 100);
    EXPECT_EQ(panel.footerLabel()->text(), QStringLiteral("100 clippings"));
    EXPECT_EQ(footerColor(), NSColorTavloColors::tlRedColor()) << "row 99 is in no list";
    // A limit that follows the history drops nothing at the next capture.
    TLSettings()->setBool(true, TLUserDefaultsClipboardSizeFollowsHistory);
    // fetchClippings reads the settings again, so the new setting takes effect without remaking
    // the panel.
    panel.fetchClippings();
    EXPECT_EQ(footerColor(), QColor(Qt::black)) << "the limit follows the history";
    // Removing the key and fetching again restores the plain limit of 100 before row 99 is given a
    // list.
    TLSettings()->removeObjectForKey(TLUserDefaultsClipboardSizeFollowsHistory);
    panel.fetchClippings();

    // No explicit fetch follows: saving and draining is enough for the panel to see the changed
    // list.
    clippings[99]->setList(list);
    ASSERT_TRUE(context_->save().ok());
    drain();
    EXPECT_EQ(footerColor(), QColor(Qt::black)) << "row 99 is listed (light)";
    EXPECT_FALSE(panel.isShowingEmptyState());

    // A limit of 0 or less is no limit, as the trim takes it.
    for (int64_t limit : {int64_t(0), int64_t(-1)}) {
        TLSettings()->setInteger(limit, TLUserDefaultsClipboardSize);
        panel.fetchClippings();
        // The streamed value names which limit failed.
        EXPECT_EQ(panel.tableView()->model()->rowCount(), 150) << limit;
        EXPECT_EQ(panel.footerLabel()->text(), QStringLiteral("150 clippings")) << limit;
        EXPECT_EQ(footerColor(), QColor(Qt::black)) << limit;
    }
}

// Only one clipping takes the singular: none reads "0 clippings".
TEST_F(ClippingsPanelTest, AnEmptyStoreShowsTheEmptyStateAndTheFooterCountsInTheRightNumber) {
    // Even with no clippings, the empty-state image view exists and holds an image.
    Panel& panel = makePanel();
    ASSERT_NE(panel.emptyStateImageView(), nullptr);
    EXPECT_FALSE(panel.emptyStateImageView()->image().isNull());
    struct Row {
        int clippings;
        const char* footer;
        bool empty;
    } const table[] = {{0, "0 clippings", true}, {1, "1 clipping", false}, {2, "2 clippings", false}};
    for (const Row& row : table) {
        // Clippings are added and drained one at a time until the table reaches the entry's count.
        // Each text uses the current row count, so no two texts are the same.
        while (panel.tableView()->model()->rowCount() < row.clippings) {
            add("clipping " + std::to_string(panel.tableView()->model()->rowCount()), 0);
            drain();
        }
        EXPECT_EQ(panel.tableView()->model()->rowCount(), row.clippings);
        EXPECT_EQ(panel.footerLabel()->text(), QString::fromLatin1(row.footer));
        EXPECT_EQ(panel.isShowingEmptyState(), row.empty) << row.footer;
    }
}

// Fifteen clippings with offsets 100 to 114 and a limit of 10 leave old 0 to old 9 shown. Old 12,
// the only one in a list, lies beyond the cap.
TEST_F(ClippingsPanelTest, RowsFollowCapturesDeletionsAndRefreshesAtTheCap) {
    auto list = makeList("Kept");
    std::vector<std::shared_ptr<Clipping>> clippings;
    for (int i = 0; i < 15; ++i)
        clippings.push_back(add("old " + std::to_string(i), 100 + i, i == 12 ? list : nullptr, false));
    ASSERT_TRUE(context_->save().ok());
    TLSettings()->setInteger(10, TLUserDefaultsClipboardSize);
    Panel& panel = makePanel();
    // The Fatal mode aborts the test at the first broken model rule, through every change that
    // follows.
    QAbstractItemModelTester tester(panel.tableView()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The rows the table shows must equal the fixture's expected rows, here and after each change
    // below.
    ASSERT_EQ(shown(), expected());

    // A capture at the cap: exactly ten rows, the new one first, selected half a second later.
    auto fresh = add("new", 0);
    drain();
    EXPECT_EQ(shown().size(), 10u);
    EXPECT_EQ(shown().front(), fresh->clippingID());
    EXPECT_EQ(shown(), expected());
    // Right after the drain the new row is not yet selected. The selection comes only after
    // kSelectNewRowDelay on the virtual clock.
    EXPECT_FALSE(panel.tableView()->selectionModel()->isRowSelected(0, {}));
    advance(Panel::kSelectNewRowDelay);
    EXPECT_TRUE(panel.tableView()->selectionModel()->isRowSelected(0, {}));
    // A fetch within the half second sets the copy-next cursor anew, and the
    // capture's late selection leaves it: copy-next still takes the newest row.
    add("newer", -1);
    drain();
    panel.fetchClippings();
    advance(Panel::kSelectNewRowDelay);
    EXPECT_EQ(panel.nextClippingIndex(), -1);

    // A deletion refills from beyond the cap.
    context_->deleteObject(clippings[2]);
    ASSERT_TRUE(context_->save().ok());
    drain();
    EXPECT_EQ(shown().size(), 10u);
    EXPECT_EQ(shown(), expected());

    // A duplicate refresh of a listed clipping beyond the cap brings it to the top.
    auto before = shown();
    // As a precondition, old 12 must be absent from the shown rows before it is redated.
    ASSERT_EQ(std::count(before.begin(), before.end(), clippings[12]->clippingID().value()), 0);
    // A later tavlo date is what moves the listed clipping above every shown row.
    clippings[12]->setTavloDate(foundation::Date(1.7e9 + 10));
    ASSERT_TRUE(context_->save().ok());
    drain();
    EXPECT_EQ(shown().front(), clippings[12]->clippingID());
    EXPECT_EQ(shown(), expected());

    // The duplicate pass deletes in the parent context and says so.
    auto victim = shown()[3];
    auto parent = database_->parentManagedObjectContext();
    // Inside the parent context, every clipping is fetched, the one whose ID matches the victim is
    // deleted, and the change is saved. The panel only learns of it through the notification
    // posted next.
    parent->performBlockAndWait([&] {
        store::FetchRequest request(Clipping::kEntityName);
        auto found = parent->fetch(request);
        ASSERT_TRUE(found);
        for (auto& object : found.value())
            if (std::static_pointer_cast<Clipping>(object)->clippingID() == victim) parent->deleteObject(object);
        ASSERT_TRUE(parent->save().ok());
    });
    foundation::NotificationCenter::defaultCenter().post(TLRemovedDuplicateClippingNotification);
    drain();
    auto after = shown();
    // The victim is gone, and a row from beyond the cap keeps the count at ten.
    EXPECT_EQ(std::count(after.begin(), after.end(), victim), 0);
    EXPECT_EQ(shown().size(), 10u);

    // A while after the panel is made, the heights of clippings gone go too.
    const std::string kept = shown().front();
    // Heights at width 320 are cached for a row that stays and for the deleted victim. Only the
    // victim's height should be pruned.
    TLCellHeightCache::setCellHeight(40, kept, 320);
    TLCellHeightCache::setCellHeight(40, victim, 320);
    advance(Panel::kPruneDelay);
    // Waiting on an empty block in the parent context after the prune delay means the cache is
    // read once the prune's work queued there has run.
    parent->performBlockAndWait([] {});
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(kept, 320), 40.0f);
    // A height of 0 means nothing is cached for that clipping any more.
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(victim, 320), 0.0f);
}

// Thirty clippings with a limit of 20 go through 200 random steps. The fixed seed of 24 makes
// every run the same, and each step's batch of one to three changes is saved as one.
TEST_F(ClippingsPanelTest, TheModelMirrorsTheShownRowsThroughRandomChanges) {
    std::vector<std::shared_ptr<Clipping>> clippings;
    for (int i = 0; i < 30; ++i) clippings.push_back(add("c" + std::to_string(i), 1000 + i, nullptr, false));
    ASSERT_TRUE(context_->save().ok());
    TLSettings()->setInteger(20, TLUserDefaultsClipboardSize);
    Panel& panel = makePanel();
    QAbstractItemModelTester tester(panel.tableView()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::mt19937 random(24);
    double now = 0;
    for (int step = 0; step < 200; ++step) {
        // The kinds are: 0 a new newest clipping, 1 a deletion, 2 a later tavlo date, 3 an edited
        // text, 4 a new pasteboard index.
        int kind = int(random() % 5);
        int batch = 1 + int(random() % 3);  // some batches hold several changes
        for (int b = 0; b < batch; ++b) {
            // With no clippings left, only an insert is possible, and the pick of 0 is never used
            // as an index.
            if (clippings.empty()) kind = 0;
            size_t pick = clippings.empty() ? 0 : random() % clippings.size();
            switch (kind) {
            // The offsets run -1, -2 and so on, so each insert sorts above every clipping before
            // it. The counter is shared with the redating case, so both kinds always move forward.
            case 0: clippings.push_back(add("n" + std::to_string(step), -(now += 1), nullptr, false)); break;
            case 1:
                context_->deleteObject(clippings[pick]);
                clippings.erase(clippings.begin() + long(pick));
                break;
            case 2: clippings[pick]->setTavloDate(foundation::Date(1.7e9 + (now += 1))); break;
            case 3: clippings[pick]->setText("edited " + std::to_string(step)); break;
            default: clippings[pick]->setPasteboardIndex(int64_t(step)); break;
            }
        }
        ASSERT_TRUE(context_->save().ok());
        drain();
        // ASSERT stops at the first step where the rows differ and reports that step.
        ASSERT_EQ(shown(), expected()) << "step " << step;
    }
}

// Row heights start as a whole-number placeholder. Measurements then run off the main thread and
// replace them in the table and the height cache.
TEST_F(ClippingsPanelTest, HeightsArePlaceholdersThenMeasurementsOffTheMainThread) {
    std::string longText;
    while (longText.size() < 2000) longText += "words of a long text ";
    // The text starts with four characters of blank prefix. first500 is the 500 characters after
    // that prefix, with trailing spaces cut. The test expects both to measure the same.
    longText = "   \n" + longText;
    auto two = add(longText, 1, nullptr, false);
    std::string first500 = longText.substr(4, 500);
    while (!first500.empty() && first500.back() == ' ') first500.pop_back();
    auto five = add(first500, 2, nullptr, false);
    // The image file, 1000 by 500, is written where the panel looks for the clipping's asset. The
    // second image clipping gets no file at all.
    auto wide = addImage("public.png", 3);
    QImage picture(1000, 500, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString((assetFolder(*wide) / "0.public.png").string())));
    auto missing = addImage("public.png", 4);  // no folder, no file

    // The counters are atomic because the observer runs on the measuring threads.
    std::atomic<int> onMain{0}, measured{0};
    // The measurements wait at this gate until the placeholders have been
    // looked at: a measurement that finished early is read from the height
    // cache by any layout the table does.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    Panel::Configuration configuration;
    configuration.context = context_;
    panel_ = std::make_unique<Panel>(configuration);
    // The observer holds its own copy of the shared future. It counts each measurement, notes any
    // that runs on the main thread, and blocks until the gate opens.
    panel_->rowHeights().setMeasurementObserver([&, open] {
        ++measured;
        if (QThread::currentThread() == qApp->thread()) ++onMain;
        open.wait();
    });
    panel_->resize(360, 600);
    panel_->show();
    Panel& panel = *panel_;
    // Before the measurements land: the placeholder, a whole number.
    const int placeholder = int(std::ceil(2 * (14.0 + 3) + 10 + 10));
    EXPECT_EQ(panel.tableView()->rowHeight(0), placeholder);
    // Opening the gate lets the measurements finish. Draining then applies their results on the
    // main thread.
    gate.set_value();
    drain();
    EXPECT_EQ(onMain.load(), 0);
    // At least one measurement per clipping is expected; more are allowed.
    EXPECT_GE(measured.load(), 4);
    EXPECT_EQ(panel.rowHeights().pendingMeasurements(), 0u);
    const double width = 360;
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(*two->clippingID(), width),
              TLCellHeightCache::cellHeightForClipping(*five->clippingID(), width));
    EXPECT_GT(TLCellHeightCache::cellHeightForClipping(*two->clippingID(), width), 34);
    // floor(0.308 * 500) = 154 for the 1000 by 500 picture.
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(*wide->clippingID(), width), std::floor(0.308 * 500));
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(*missing->clippingID(), width), 34) << "the minimum, kept";
    EXPECT_GT(panel.tableView()->rowHeight(0), placeholder);
    // Every row of the table carries the height the row-height model reports.
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(panel.tableView()->rowHeight(row), panel.rowHeights().heightOfRow(row)) << row;
    // Nothing is measured again.
    int before = measured.load();
    panel.updateVisibleRowHeights();
    drain();
    EXPECT_EQ(measured.load(), before);

    // One line per row: the content is one line of the 14-px font at most.
    TLSettings()->setInteger(1, TLUserDefaultsRowHeightKey);
    panel.rowHeightChanged();
    QFont font = TLClippingCellView::systemFont(14);
    EXPECT_EQ(panel.rowHeights().maxHeight(),
              std::ceil(NSStringGeometrics::sizeForWidth("hg", 308, 300, &font).height()));
}

// Twenty clippings hold between zero and six extra lines (i % 7), so neighbouring rows measure
// differently and a result put on the wrong row would show.
TEST_F(ClippingsPanelTest, PendingMeasurementsLandOnTheirOwnRowsAfterAnInsert) {
    for (int i = 0; i < 20; ++i) {
        std::string text = "row";
        for (int line = 0; line < i % 7; ++line) text += "\nline";
        add(text, 10 + i, nullptr, false);
    }
    ASSERT_TRUE(context_->save().ok());
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    Panel::Configuration configuration;
    configuration.context = context_;
    panel_ = std::make_unique<Panel>(configuration);
    // The observer blocks every measurement, so all 20 stay pending until the gate opens.
    panel_->rowHeights().setMeasurementObserver([open] { open.wait(); });
    panel_->resize(360, 2000);
    panel_->show();
    // Processing events lets the shown panel lay out and request a measurement for each row.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel_->rowHeights().pendingMeasurements(), 20u);
    // The insert is applied on the main queue while all 20 measurements are still blocked. Each
    // result must then land on its clipping's new row, one lower.
    add("a new first row", 0);  // every row moves down one
    dispatch::MainQueue::runUntilIdle();
    gate.set_value();
    drain();
    EXPECT_EQ(panel_->rowHeights().pendingMeasurements(), 0u);
    // Twenty-one rows now, the new one included.
    for (int row = 0; row < 21; ++row)
        EXPECT_EQ(panel_->tableView()->rowHeight(row), panel_->rowHeights().heightOfRow(row)) << row;
}

TEST_F(ClippingsPanelTest, MarksFollowTheClipboardNoticeFromAnyThread) {
    std::vector<std::shared_ptr<Clipping>> clippings;
    for (int i = 0; i < 10; ++i) clippings.push_back(add("c" + std::to_string(i), i, nullptr, false));
    ASSERT_TRUE(context_->save().ok());
    Panel& panel = makePanel();
    (void)panel.grab();  // the visible rows get their cells
    // The clipboard is taken to hold clippings 3 and 7.
    pasteboardIDs_ = std::vector<std::string>{*clippings[3]->clippingID(), *clippings[7]->clippingID()};
    // The notice is posted on another thread and that thread is joined. Running the main queue
    // afterwards must then be enough to update the marks.
    std::thread poster([] { foundation::NotificationCenter::defaultCenter().post(TLClipboardDidUpdateNotification); });
    poster.join();
    dispatch::MainQueue::runUntilIdle();
    for (int row = 0; row < 10; ++row) {
        TLClippingCellView* cell = panel.tableView()->viewAtRow(row, false);
        ASSERT_NE(cell, nullptr) << row;
        // Row i holds clippings[i], so exactly rows 3 and 7 are marked.
        EXPECT_EQ(cell->tavlo(), row == 3 || row == 7) << row;
    }
}

TEST_F(ClippingsPanelTest, MarksFollowTheClipboardThroughDuplicateRefreshesAndCaptures) {
    std::vector<std::shared_ptr<Clipping>> clippings;
    for (int i = 0; i < 10; ++i) clippings.push_back(add("c" + std::to_string(i), i, nullptr, false));
    ASSERT_TRUE(context_->save().ok());
    pasteboardIDs_ = std::vector<std::string>{*clippings[5]->clippingID()};
    Panel& panel = makePanel();
    // The lambda renders, drains, and collects the rows whose cell is marked. Rows that have no
    // cell are skipped.
    auto marked = [&] {
        (void)panel.grab();
        drain();
        std::vector<int> rows;
        for (int row = 0; row < panel.tableView()->model()->rowCount(); ++row) {
            TLClippingCellView* cell = panel.tableView()->viewAtRow(row, false);
            if (cell && cell->tavlo()) rows.push_back(row);
        }
        return rows;
    };
    EXPECT_EQ(marked(), std::vector<int>{5});
    // A duplicate copied again comes to the top and is what the clipboard
    // holds now, with no clipboard notice: the mark follows it.
    clippings[7]->setTavloDate(foundation::Date(1.7e9 + 5));
    pasteboardIDs_ = std::vector<std::string>{*clippings[7]->clippingID()};
    ASSERT_TRUE(context_->save().ok());
    EXPECT_EQ(marked(), std::vector<int>{0});
    // A capture above it takes the mark down with it.
    add("newest", -10);
    EXPECT_EQ(marked(), std::vector<int>{1});
}

TEST_F(ClippingsPanelTest, AClippingWithoutAnAddDateTakesItsClipboardDateEvenWhenTheSaveFails) {
    auto old = add("from before add dates were kept", 50, nullptr, false);
    // The clipping is saved with no add date, so the panel must repair it when it is shown.
    old->setAddDate(std::nullopt);
    ASSERT_TRUE(context_->save().ok());
    int saves = 0;
    // Every save the panel makes through this hook is counted and fails with a disk-full error.
    saveContext_ = [&](store::Context&) -> foundation::Result<void> {
        ++saves;
        return foundation::Error("NSCocoaErrorDomain", 134030, "The disk is full.");
    };
    Panel& panel = makePanel();
    (void)panel.grab();
    drain();
    ASSERT_EQ(shown(), std::vector<std::string>{old->clippingID().value()});
    EXPECT_EQ(saves, 1);
    // The repair copies the tavlo date into the add date, sets sync, and sets a modified date.
    EXPECT_EQ(old->addDate(), old->tavloDate());
    EXPECT_EQ(old->sync(), true);
    EXPECT_TRUE(old->modifiedDate());

    // The failure is ignored: the row stays, and the repair waits among the
    // context's unsaved changes instead of being made and saved at every paint.
    EXPECT_TRUE(context_->hasChanges());
    // Three more fetch-and-paint rounds must not save again: the count stays at 1 and the row
    // stays.
    for (int i = 0; i < 3; ++i) {
        panel.fetchClippings();
        (void)panel.grab();
        drain();
    }
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(shown(), std::vector<std::string>{old->clippingID().value()});
    // The context's next save writes it.
    ASSERT_TRUE(context_->save().ok());
    EXPECT_FALSE(context_->hasChanges());
    EXPECT_EQ(old->addDate(), old->tavloDate());
}

TEST_F(ClippingsPanelTest, ClicksSelectInOrderAndAltClicksAreReported) {
    std::vector<std::shared_ptr<Clipping>> clippings;
    for (int i = 0; i < 8; ++i) clippings.push_back(add("c" + std::to_string(i), i, nullptr, false));
    ASSERT_TRUE(context_->save().ok());
    Panel& panel = makePanel();
    TLClippingsTableView& table = *panel.tableView();
    auto* selection = table.selectionModel();
    auto* model = table.model();

    // Row 5, then row 2 added: the selection keeps that order.
    selection->setCurrentIndex(model->index(5, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selection->setCurrentIndex(model->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(panel.selectedClippings().size(), 2u);
    EXPECT_EQ(panel.selectedClippings()[0], clippings[5]);
    EXPECT_EQ(panel.selectedClippings()[1], clippings[2]);
    EXPECT_EQ(panel.nextClippingIndex(), 3);

    // A right click below the rows: no menu, the selection stays.
    table.setMenu(std::make_shared<desktop::Menu>("Row"));
    // The point is 5 pixels above the viewport's bottom. The assertion proves the eight rows do
    // not reach that far.
    QPoint below(20, table.viewport()->height() - 5);
    ASSERT_LT(table.rowAt(below.y()), 0);
    EXPECT_EQ(table.menuForEventAt(below), nullptr);
    QContextMenuEvent belowEvent(QContextMenuEvent::Mouse, below, table.viewport()->mapToGlobal(below));
    QApplication::sendEvent(table.viewport(), &belowEvent);
    EXPECT_EQ(selection->selectedRows().size(), 2);
    // On an unselected row: it alone; on a selected one: the selection stays.
    QPoint row6 = table.visualRect(model->index(6, 0)).center();
    EXPECT_NE(table.menuForEventAt(row6), nullptr);
    EXPECT_EQ(selection->selectedRows().size(), 1);
    EXPECT_TRUE(selection->isRowSelected(6, {}));

    // Alt alone carries out its action after the release (opening a link here,
    // which beeps for a row without one); Alt+Shift does not. Every press ends
    // with the notice.
    TLSettings()->setInteger(8, TLUserDefaultsOptionClickActionKey);
    const int beeps = Panel::beepCount();
    int ends = 0;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Each end-dragging notice is counted. The observer is removed after the three clicks, so
    // later notices are not counted.
    auto token = center.addObserver(TLClippingTableViewEndDraggingNotification, nullptr,
                                    [&](const foundation::Notification&) { ++ends; });
    QPoint row1 = table.visualRect(model->index(1, 0)).center();
    // Of the three clicks, only the plain Alt click acts. Clipping 1 has no link, so exactly one
    // beep is expected, while all three presses send the notice.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::AltModifier, row1);
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::AltModifier | Qt::ShiftModifier, row1);
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, row1);
    center.removeObserver(token);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(ends, 3);
}

TEST_F(ClippingsPanelTest, ThumbnailsOfGoodAndBadFiles) {
    const fs::path folder = home_.root() / "images";
    fs::create_directories(folder);
    auto path = [&](const char* name) { return QString::fromStdString((folder / name).string()); };

    // A PDF of two pages, red then blue: its first page.
    {
        QPdfWriter writer(path("two.pdf"));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.fillRect(QRect(0, 0, 2000, 2000), Qt::red);
        writer.newPage();
        painter.fillRect(QRect(0, 0, 2000, 2000), Qt::blue);
    }
    QImage page = TLClippingThumbnails::thumbnailForFile(path("two.pdf"), 404);
    ASSERT_FALSE(page.isNull());
    int red = 0, blue = 0;
    for (int y = 0; y < page.height(); y += 4)
        for (int x = 0; x < page.width(); x += 4) {
            QColor c = page.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
            if (c.blue() > 200 && c.red() < 60 && c.green() < 60) ++blue;
        }
    EXPECT_GT(red, 0);
    EXPECT_EQ(blue, 0);

    // A 4000 x 3000 photo in a 404-px panel: 600 x 450.
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    ASSERT_TRUE(photo.save(path("photo.jpg"), "JPEG"));
    EXPECT_EQ(TLClippingThumbnails::thumbnailForFile(path("photo.jpg"), 404).size(), QSize(600, 450));

    // Bad files give nothing, or a small picture, and never a crash.
    { std::ofstream(folder / "empty.png"); }
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "PNG");
    }
    { std::ofstream(folder / "truncated.png", std::ios::binary).write(png.constData(), png.size() / 3); }
    { std::ofstream(folder / "0.public.jpeg", std::ios::binary).write(png.constData(), png.size()); }
    // A header claiming 60,000 x 60,000 pixels.
    QByteArray huge = png.left(33);
    for (int i : {16, 20}) {
        huge[i] = 0, huge[i + 1] = 0, huge[i + 2] = char(0xEA), huge[i + 3] = char(0x60);
    }
    { std::ofstream(folder / "huge.png", std::ios::binary).write(huge.constData(), huge.size()); }
    // 5,000 frames of one pixel.
    {
        std::ofstream gif(folder / "frames.gif", std::ios::binary);
        const unsigned char head[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
        gif.write(reinterpret_cast<const char*>(head), sizeof head);
        const unsigned char frame[] = {0x21, 0xF9, 4, 0, 1, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0};
        for (int i = 0; i < 5000; ++i) gif.write(reinterpret_cast<const char*>(frame), sizeof frame);
        gif.put(0x3B);
    }
    // missing.png is never written.
    for (const char* name : {"empty.png", "truncated.png", "huge.png", "missing.png"})
        EXPECT_TRUE(TLClippingThumbnails::thumbnailForFile(path(name), 404).isNull()) << name;
    QImage mislabelled = TLClippingThumbnails::thumbnailForFile(path("0.public.jpeg"), 404);
    // A mislabelled file may decode or not; if it does, it must be no wider than 600.
    EXPECT_TRUE(mislabelled.isNull() || mislabelled.width() <= 600);
    QImage frames = TLClippingThumbnails::thumbnailForFile(path("frames.gif"), 404);
    EXPECT_TRUE(frames.isNull() || frames.size() == QSize(1, 1));

    // In the panel: thumbnails land in the cache; a missing file leaves the plate.
    auto shownPhoto = addImage("public.jpeg", 1);
    fs::copy_file(folder / "photo.jpg", assetFolder(*shownPhoto) / "0.public.jpeg");
    auto bad = addImage("public.png", 2);
    fs::copy_file(folder / "huge.png", assetFolder(*bad) / "0.public.png");
    auto gone = addImage("public.png", 3);
    Panel& panel = makePanel(404, 600);
    (void)panel.grab();
    drain();
    // The cached thumbnail has the same 600 by 450 size as the direct call gave.
    EXPECT_EQ(panel.thumbnails().cachedThumbnail(*shownPhoto->clippingID()).size(), QSize(600, 450));
    EXPECT_TRUE(panel.thumbnails().cachedThumbnail(*bad->clippingID()).isNull());
    EXPECT_TRUE(panel.thumbnails().cachedThumbnail(*gone->clippingID()).isNull());
    // The clipping with no file keeps the minimum height of 34 at width 404.
    EXPECT_EQ(TLCellHeightCache::cellHeightForClipping(*gone->clippingID(), 404), 34);
}

TEST_F(ClippingsPanelTest, TheSyncButtonTurnsWhileSyncingAndOpensThePreferencesWhenOff) {
    add("one", 0);
    Panel& panel = makePanel();
    std::optional<std::string> tab;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The observer records the notice's string value, or an empty string if the value is not a
    // string, so the test can tell a missing tab from a wrong one.
    auto token = center.addObserver(TLShowPreferencesWindow, nullptr, [&](const foundation::Notification& n) {
        const std::string* value = n.valueAs<std::string>();
        tab = value ? *value : std::string();
    });
    // With no sync status yet posted, a click asks for the preferences on the "sync" tab and does
    // not animate.
    panel.syncButton()->click();
    center.removeObserver(token);
    EXPECT_EQ(tab, "sync");
    EXPECT_FALSE(panel.syncButtonControl().isAnimating());

    // A "Syncing" status posted from another thread reaches the button once the main queue runs,
    // and starts the animation.
    std::thread engine([] {
        foundation::Notification status{TLShowSyncStatusNotification, nullptr, std::string("Syncing"), {}};
        foundation::NotificationCenter::defaultCenter().post(status);
    });
    engine.join();
    dispatch::MainQueue::runUntilIdle();
    EXPECT_TRUE(panel.syncButtonControl().syncing());
    EXPECT_TRUE(panel.syncButtonControl().isAnimating());
    // The same notice with no value turns syncing off.
    center.post(TLShowSyncStatusNotification);
    dispatch::MainQueue::runUntilIdle();
    EXPECT_FALSE(panel.syncButtonControl().syncing());
}

// Five combinations of search, list and hidden list items each must give a request with a
// predicate that the context can run without error.
TEST_F(ClippingsPanelTest, PredicatesAndSortOrders) {
    auto list = makeList("Recipes");
    Panel& panel = makePanel();
    struct Case {
        bool searching, inList, hideListItems;
    } cases[] = {
        {true, true, false}, {true, false, false}, {false, true, false}, {false, false, true}, {false, false, false}};
    for (const auto& c : cases) {
        TLSettings()->setBool(c.hideListItems, TLUserDefaultsHideListItems);
        panel.setList(c.inList ? list : nullptr);
        panel.search().setSearchString(c.searching ? std::optional<std::string>("cafe") : std::nullopt);
        auto request = panel.clippingsControllerFetchRequest();
        ASSERT_TRUE(request->predicate);
        // The result converts to true only when the fetch succeeds.
        EXPECT_TRUE(context_->fetch(*request)) << c.searching << c.inList;
    }
    panel.setList(list);
    panel.search().setSearchString(std::nullopt);
    // Inside a list, no search gives one sort descriptor and a search gives two.
    ASSERT_EQ(panel.clippingsControllerSortDescriptors().size(), 1u);
    panel.search().setSearchString("x");
    EXPECT_EQ(panel.clippingsControllerSortDescriptors().size(), 2u);
    panel.setList(nullptr);
    panel.search().setSearchString(std::nullopt);
    // With reverse on but add-date sorting off, the sort stays descending by tavlo date.
    TLSettings()->setBool(false, TLUserDefaultsSortByAddDate);
    TLSettings()->setBool(true, TLUserDefaultsReverseSort);
    auto sort = panel.clippingsControllerSortDescriptors();
    EXPECT_EQ(sort[0].key, "tavloDate");
    EXPECT_FALSE(sort[0].ascending) << "reverse needs the add date";
    // With add-date sorting, reverse gives ascending add date, then pasteboard index.
    TLSettings()->setBool(true, TLUserDefaultsSortByAddDate);
    sort = panel.clippingsControllerSortDescriptors();
    EXPECT_EQ(sort[0].key, "addDate");
    EXPECT_TRUE(sort[0].ascending);
    EXPECT_EQ(sort[1].key, "pasteboardIndex");
}

TEST_F(ClippingsPanelTest, ChildrenCarryTheirOutletNamesAndTheTitleRunsToTheButtons) {
    Panel& panel = makePanel();
    // The search field and its cancel button exist only after the first toggle, so it comes before
    // the outlets are read.
    panel.toggleSearch();  // the search field and its cancel button come with the first search
    const std::pair<const char*, const QObject*> outlets[] = {
        {"headerView", panel.headerView()},         {"titleView", panel.titleView()},
        {"searchButton", panel.searchButton()},     {"syncButton", panel.syncButton()},
        {"settingsButton", panel.settingsButton()}, {"tableView", panel.tableView()},
        {"footerView", panel.footerView()},         {"footerLabel", panel.footerLabel()},
        {"searchField", panel.searchField()},       {"cancelSearchButton", panel.search().cancelButton()},
    };
    for (const auto& [name, object] : outlets) {
        SCOPED_TRACE(name);
        ASSERT_NE(object, nullptr);
        // Looking a child up by its object name must give back the very object the accessor
        // returns.
        EXPECT_EQ(panel.findChild<QObject*>(QString::fromLatin1(name)), object);
    }
    EXPECT_EQ(panel.objectName(), QStringLiteral("clippingsView"));
    // Search is cancelled before the title's geometry is read.
    panel.search().cancel(true);
    // From clear of the detached window's own buttons to the search button.
    const QRect title = panel.titleView()->geometry();
    EXPECT_GT(title.left(), TLWindowButton::frameForKind(TLWindowButton::Kind::Zoom).right());
    EXPECT_LE(title.left(), 80);
    // QRect::right() is left + width - 1, so right + 1 is where the title ends. That must equal
    // the search button's x in the header's coordinates, with no gap and no overlap.
    EXPECT_EQ(title.right() + 1, panel.searchButton()->parentWidget()->mapTo(panel.headerView(), QPoint(0, 0)).x() +
                                     panel.searchButton()->x());
}

TEST_F(ClippingsPanelTest, HugeTextsMeasureLikeShortOnes) {
    // 10 << 20 is 10,485,760 characters. A space at index 80 and every 81 after it breaks the text
    // into words of 80 x's.
    std::string huge(10 << 20, 'x');
    for (size_t i = 80; i < huge.size(); i += 81) huge[i] = ' ';
    auto big = add(huge, 0);
    Panel& panel = makePanel();
    (void)panel.grab();
    drain();
    // The huge text must finish measuring and land between the 34 minimum and 300, like an
    // ordinary clipping.
    float height = TLCellHeightCache::cellHeightForClipping(*big->clippingID(), 360);
    EXPECT_GT(height, 34);
    EXPECT_LE(height, 300);
    EXPECT_EQ(panel.tableView()->rowHeight(0), panel.rowHeights().heightOfRow(0));
}

}  // namespace
