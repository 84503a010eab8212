// Where a drop over the panel's table goes, on its own (no panel): the edges
// between rows, the line drawn there, and the drag events it takes, asking
// the actions it was given.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QStandardItemModel>

#include <memory>
#include <optional>
#include <vector>

#include "ViewController/TLClippingsDropTarget.h"
#include "views/TLClippingsTableView.h"

namespace {

// Four rows fixed at 40 px each give known edges: row r spans y 40r to 40r+39, so row 1 covers
// 40..79 and the last row ends at 159. Each test builds its own target with make().
class DropTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_.setRowCount(4);
        model_.setColumnCount(1);
        table_.setModel(&model_);
        // Fixed sections keep every row at exactly 40 px whatever the style, which every pixel
        // expectation below depends on.
        table_.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table_.verticalHeader()->setDefaultSectionSize(40);
        table_.resize(300, 400);
        // Shown, and events processed, so visualRect returns laid-out geometry rather than empty
        // rects.
        table_.show();
        QCoreApplication::processEvents();
    }
    TLClippingsDropTarget make() {
        TLClippingsDropTarget::Actions actions{
            .validateDrop =
                [this](const QObject*, int row) {
                    // Each row the target asks about is recorded; the drop is taken only while
                    // takes is set and the row is not -1, the value for onto a row.
                    asked.push_back(row);
                    return takes && row >= 0;
                },
            .acceptDrop =
                [this](int row) {
                    // The row a drop lands at is kept so the test can see where acceptDrop was
                    // sent.
                    dropped = row;
                    return true;
                },
        };
        return TLClippingsDropTarget(table_, std::move(actions));
    }
    // The viewport position of a point this far into a row.
    QPoint at(int row, int offset) const { return QPoint(20, table_.visualRect(model_.index(row, 0)).top() + offset); }

    QStandardItemModel model_;
    TLClippingsTableView table_;
    bool takes = true;
    std::vector<int> asked;
    std::optional<int> dropped;
};

TEST_F(DropTargetTest, ADropGoesBetweenRowsAtTheirEdgesAndAfterTheLastBelowThem) {
    auto target = make();
    // at(1, 1) is y 41, next to row 1's top, so the drop goes before it (row 1). y 78 is next to
    // its bottom, so the drop goes after it (row 2). y 60, mid-row, is onto it (-1). y 390 is past
    // the last row's end at 159, giving 4, the row count.
    EXPECT_EQ(target.dropRowAt(at(1, 1)), 1) << "the top edge: before the row";
    EXPECT_EQ(target.dropRowAt(at(1, 38)), 2) << "the bottom edge: after it";
    EXPECT_EQ(target.dropRowAt(at(1, 20)), -1) << "onto the row";
    EXPECT_EQ(target.dropRowAt(QPoint(20, 390)), 4) << "below the rows";
    EXPECT_EQ(target.dropIndicator()->objectName(), QStringLiteral("dropIndicator"));
    EXPECT_EQ(target.dropIndicator()->parentWidget(), table_.viewport());
    EXPECT_FALSE(target.dropIndicator()->isVisible());
}

TEST_F(DropTargetTest, TheLineShowsAboveTheRowAndBelowTheLast) {
    auto target = make();
    target.showDropIndicator(2);
    EXPECT_TRUE(target.dropIndicator()->isVisible());
    // Row 2's top edge is at 80, so the 2 px line starts one pixel above it, at 79, and spans the
    // viewport's width.
    EXPECT_EQ(target.dropIndicator()->geometry(), QRect(0, 79, table_.viewport()->width(), 2));
    target.showDropIndicator(4);
    // Row 4 does not exist; the line is placed as if it began where row 3 ends, at 160, so it
    // starts at 159, under the last row.
    EXPECT_EQ(target.dropIndicator()->geometry().top(), 159);
    target.showDropIndicator(-1);
    EXPECT_FALSE(target.dropIndicator()->isVisible());
}

TEST_F(DropTargetTest, DragEventsAskTheActionsAndDropsCarryThemOut) {
    auto target = make();
    QMimeData data;
    // y 81 is on row 2's top edge, a drop before row 2, which validateDrop takes, so the event is
    // accepted and the line is shown.
    QDragMoveEvent move(at(2, 1), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(target.handleEvent(&move));
    EXPECT_TRUE(move.isAccepted());
    EXPECT_TRUE(target.dropIndicator()->isVisible());
    // Onto a row: refused, no line.
    QDragMoveEvent onto(at(2, 20), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    target.handleEvent(&onto);
    EXPECT_FALSE(onto.isAccepted());
    EXPECT_FALSE(target.dropIndicator()->isVisible());

    // at(3, 39) is row 3's last pixel, its bottom edge, so the drop goes after it: acceptDrop
    // receives 4 and the line is hidden.
    QDropEvent drop(at(3, 39), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(target.handleEvent(&drop));
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(dropped, 4);
    EXPECT_FALSE(target.dropIndicator()->isVisible());

    // Refused everywhere: nothing is dropped.
    takes = false;
    dropped.reset();
    QDropEvent refused(at(1, 1), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    // With takes false even an edge is refused, so acceptDrop is never called and dropped stays
    // empty.
    target.handleEvent(&refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FALSE(dropped);
    QEvent leave(QEvent::DragLeave);
    // DragLeave is consumed. A Paint event is not the target's, so false lets it go on to the
    // table.
    EXPECT_TRUE(target.handleEvent(&leave));
    QEvent other(QEvent::Paint);
    EXPECT_FALSE(target.handleEvent(&other));
}

}  // namespace
