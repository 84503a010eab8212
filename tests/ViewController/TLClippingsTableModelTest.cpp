// The panel's table model on its own: the rows it shows through its edits,
// a batch's reports, reconciling the rows with a fetch after a batch (and
// after reports out of step with the rows), and the rows a drag carries.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMimeData>

#include <memory>
#include <string>
#include <vector>

#include "ViewController/TLClippingsTableModel.h"
#include "tests/ViewController/ClippingsPanelFixture.h"

namespace {

using namespace panelTest;
using Batch = TLClippingsTableModel::Batch;

class TableModelTest : public ClippingsPanelTest {
protected:
    // Six clippings, c0 to c5, are made for each test. objects() turns indexes into a fetch
    // result, and texts() reads a model's rows back as their texts.
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        for (int i = 0; i < 6; ++i) clippings_.push_back(add("c" + std::to_string(i), i, nullptr, false));
    }
    FRFetchedResultsController::Objects objects(std::initializer_list<int> which) const {
        FRFetchedResultsController::Objects result;
        // Order follows the list given: {5, 0} gives c5 then c0.
        for (int i : which) result.push_back(clippings_[size_t(i)]);
        return result;
    }
    std::vector<std::string> texts(const TLClippingsTableModel& model) const {
        std::vector<std::string> result;
        // A clipping with no text reads as an empty string.
        for (const auto& clipping : model.rows()) result.push_back(clipping->text().value_or(""));
        return result;
    }

    std::vector<std::shared_ptr<Clipping>> clippings_;
};

TEST_F(TableModelTest, EditsChangeTheRowsAndTellTheViews) {
    TLClippingsTableModel model(nullptr);
    // In fatal mode the tester stops the test on any mismatch between the model's signals and its
    // rows. insert(1, {c2, c3}) into c0 c1 gives c0 c2 c3 c1, move(0, 3) sends c0 to the end, and
    // move(2, 0) brings c1 to the front.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.reset({clippings_[0], clippings_[1]});
    model.insert(1, {clippings_[2], clippings_[3]});
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c0", "c2", "c3", "c1"}));
    model.move(0, 3);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c2", "c3", "c1", "c0"}));
    model.move(2, 0);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c1", "c2", "c3", "c0"}));
    // remove takes a first row and a count: (1, 2) drops c2 and c3, and the empty insert and
    // remove(0, 0) leave c1 c0 as they are.
    model.remove(1, 2);
    model.insert(0, {});
    model.remove(0, 0);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c1", "c0"}));
    EXPECT_EQ(model.rowCount({}), 2);
    EXPECT_EQ(model.columnCount({}), 1);
    // The text reaches views only through the accessible role; the display role holds nothing.
    EXPECT_EQ(model.data(model.index(1, 0), Qt::AccessibleTextRole).toString(), QStringLiteral("c0"));
    EXPECT_FALSE(model.data(model.index(1, 0), Qt::DisplayRole).isValid());
    EXPECT_TRUE(model.flags(model.index(0, 0)) & Qt::ItemIsDragEnabled);
    EXPECT_EQ(model.flags({}), Qt::NoItemFlags);
}

TEST_F(TableModelTest, ABatchRecordsInsertsRemovalsAndMovesThatStayAsUpdates) {
    // The save leaves only the two edits below pending. Delete and Move record a removal at their
    // old index, a Move to the index it came from counts as an update, and an Update goes into
    // updated only when the shown text changed.
    ASSERT_TRUE(context_->save().ok());  // no change pending
    clippings_[3]->setSync(true);        // a key no row shows
    clippings_[4]->setText(std::string("changed"));
    Batch batch;
    batch.record(clippings_[0], 0, FRFetchedResultsChangeType::Insert, 0);
    batch.record(clippings_[1], 3, FRFetchedResultsChangeType::Delete, 0);
    batch.record(clippings_[2], 4, FRFetchedResultsChangeType::Move, 1);
    batch.record(clippings_[3], 2, FRFetchedResultsChangeType::Move, 2);  // stays: an update
    batch.record(clippings_[4], 5, FRFetchedResultsChangeType::Update, 5);
    EXPECT_TRUE(batch.inserted);
    // Only c2's move from 4 to 1 counts.
    EXPECT_EQ(batch.moves, 1);
    ASSERT_EQ(batch.removals.size(), 2u);
    EXPECT_EQ(batch.removals[0].index, 3u);
    EXPECT_EQ(batch.removals[0].object, clippings_[1].get());
    // The second removal is c2's old place, left by its move.
    EXPECT_EQ(batch.removals[1].index, 4u);
    // Only the clipping whose shown text changed.
    EXPECT_EQ(batch.updated, (std::vector<std::shared_ptr<Clipping>>{clippings_[4]}));
}

TEST_F(TableModelTest, ReconcilingKeepsTheRowsThatStayAndFollowsTheFetch) {
    TLClippingsTableModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // reconcile takes the fetched objects, how many rows to show and the batch of changes; with no
    // batch the first three fetched become the rows.
    model.reconcile(objects({0, 1, 2, 3, 4}), 3, nullptr);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c0", "c1", "c2"}));
    int resets = 0, inserts = 0, removes = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removes; });

    // c1 deleted and c5 new at the top: c3 comes in from beyond the limit.
    Batch batch;
    batch.record(clippings_[1], 1, FRFetchedResultsChangeType::Delete, 0);
    batch.record(clippings_[5], 0, FRFetchedResultsChangeType::Insert, 0);
    // With c1 gone and c5 new, the rows become the first four fetched through inserts and one
    // removal, never a reset.
    model.reconcile(objects({5, 0, 2, 3, 4}), 4, &batch);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c5", "c0", "c2", "c3"}));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(removes, 1);

    // A move reported from a place the rows do not hold it at: the rows
    // whose clippings left go all the same.
    Batch stale;
    // c2 is reported moved to 3 from 0, where the rows do not hold it; the rows still end in the
    // fetch's order.
    stale.record(clippings_[2], 0, FRFetchedResultsChangeType::Move, 3);
    model.reconcile(objects({5, 0, 3, 2}), 4, &stale);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c5", "c0", "c3", "c2"}));
    // Fewer rows shown: those beyond go.
    Batch none;
    // An empty batch with a limit of 2 keeps only the first two fetched.
    model.reconcile(objects({5, 0, 3, 2}), 2, &none);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"c5", "c0"}));
    EXPECT_EQ(resets, 0);
    EXPECT_GT(inserts, 0);
}

TEST_F(TableModelTest, ADragCarriesItsRowsSortedAndOnce) {
    // The model asks its callback with the dragged rows sorted and without duplicates, so rows 2,
    // 0 and 2 give {0, 2}. A model with no callback yields no data.
    std::vector<int> asked;
    TLClippingsTableModel model([&](const std::vector<int>& rows) {
        asked = rows;
        auto data = std::make_unique<QMimeData>();
        data->setText(QStringLiteral("dragged"));
        return data;
    });
    model.reset({clippings_[0], clippings_[1], clippings_[2]});
    std::unique_ptr<QMimeData> data(model.mimeData({model.index(2, 0), model.index(0, 0), model.index(2, 0)}));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), QStringLiteral("dragged"));
    EXPECT_EQ(asked, (std::vector<int>{0, 2}));
    EXPECT_EQ(model.mimeTypes(), QStringList{QStringLiteral("text/plain")});
    TLClippingsTableModel refusing(nullptr);
    refusing.reset({clippings_[0]});
    EXPECT_EQ(refusing.mimeData({refusing.index(0, 0)}), nullptr);
}

}  // namespace
