// A drop between the rows of a list on its own (no panel): which drops are
// taken, where the selection goes, the rows moved to match, the list
// numbered anew and saved, and a save that fails.
#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "ViewController/TLClippingsListDrop.h"
#include "tests/ViewController/ClippingsPanelFixture.h"

namespace {

using namespace panelTest;

// Four clippings, "row 0" to "row 3", are put in list Work with indexes 0 to 3 and saved. The
// context starts without changes, which the later hasChanges check relies on.
class ListDropTest : public ClippingsPanelTest {
protected:
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        auto list = makeList("Work");
        for (int i = 0; i < 4; ++i) {
            rows_.push_back(add("row " + std::to_string(i), i, list, false));
            rows_.back()->setIndex(i);
        }
        ASSERT_TRUE(context_->save().ok());
    }
    TLClippingsListDrop make() {
        // The hooks, in order: the table object, whether a whole list is on show, the selection,
        // the rows, a row move, the manual-move flag, the context, the save and the beep.
        return TLClippingsListDrop({table_, [this] { return wholeList_; },
                                    [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return selection_; },
                                    [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return rows_; },
                                    [this](int from, int to) {
                                        // Moves like a table model: the row is erased first, and
                                        // then inserted at to, an index into the shortened vector.
                                        auto moved = rows_[size_t(from)];
                                        rows_.erase(rows_.begin() + from);
                                        rows_.insert(rows_.begin() + to, moved);
                                        ++moves_;
                                        // Every move must come while the manual flag is set. The
                                        // drop sets it before moving and clears it afterwards,
                                        // even when the save fails.
                                        EXPECT_TRUE(manual_) << "the rows move by the drop alone";
                                    },
                                    [this](bool manual) { manual_ = manual; }, [this] { return context_; },
                                    saveContext_, [this] { ++beeps_; }});
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& clipping : rows_) out.push_back(*clipping->text());
        return out;
    }
    std::vector<int64_t> indexes() const {
        std::vector<int64_t> out;
        // -1 marks a clipping with no index, which no expectation allows.
        for (const auto& clipping : rows_) out.push_back(clipping->index().value_or(-1));
        return out;
    }

    QObject table_;
    bool wholeList_ = true;
    bool manual_ = false;
    std::vector<std::shared_ptr<Clipping>> rows_;
    std::vector<std::shared_ptr<Clipping>> selection_;
    int moves_ = 0;
    int beeps_ = 0;
};

TEST_F(ListDropTest, OnlyRowsOfTheTableBetweenTheRowsOfAWholeListAreTaken) {
    auto drop = make();
    QObject other;
    // Only the table itself as source and a row of 0 or more are taken. Row 4, one past the last
    // row, counts as between rows.
    EXPECT_TRUE(drop.validateDrop(&table_, 0));
    EXPECT_TRUE(drop.validateDrop(&table_, 4)) << "after the last row";
    EXPECT_FALSE(drop.validateDrop(&table_, -1)) << "onto a row";
    EXPECT_FALSE(drop.validateDrop(&other, 1));
    EXPECT_FALSE(drop.validateDrop(nullptr, 1));
    wholeList_ = false;
    // With a search or the main history on show (no whole list), even a valid edge is refused.
    EXPECT_FALSE(drop.validateDrop(&table_, 1));
    selection_ = {rows_[0]};
    EXPECT_FALSE(drop.acceptDrop(2)) << "a search or the main history";
    wholeList_ = true;
    selection_.clear();
    EXPECT_FALSE(drop.acceptDrop(2)) << "nothing selected";
    EXPECT_EQ(moves_, 0);
}

TEST_F(ListDropTest, TheSelectionGoesAsOneBlockBeforeTheFirstRowThatStaysAndTheListIsNumberedAnew) {
    auto drop = make();
    // Dropping at 2 means before row 2, the first row at or after 2 not in the selection. Removing
    // rows 3 and 0 leaves [1, 2], and the block goes in before row 2 in selection order: [1, 3, 0,
    // 2].
    selection_ = {rows_[3], rows_[0]};  // in the order selected
    EXPECT_TRUE(drop.acceptDrop(2));
    EXPECT_EQ(texts(), (std::vector<std::string>{"row 1", "row 3", "row 0", "row 2"}));
    EXPECT_EQ(indexes(), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(manual_);
    EXPECT_FALSE(context_->hasChanges()) << "saved";
    // The save marks the renumbered clippings for sync.
    EXPECT_EQ(rows_[1]->sync(), std::optional<bool>(true));

    // Past the last row: to the end.
    selection_ = {rows_[0]};
    EXPECT_TRUE(drop.acceptDrop(4));
    EXPECT_EQ(texts(), (std::vector<std::string>{"row 3", "row 0", "row 2", "row 1"}));
    EXPECT_EQ(indexes(), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(beeps_, 0);
}

TEST_F(ListDropTest, ASaveThatFailsBeepsAndTheRowsKeepTheirNewOrder) {
    // Set before make(), which takes saveContext_ as it stands then.
    saveContext_ = [](store::Context&) -> foundation::Result<void> {
        return foundation::Error("NSCocoaErrorDomain", 640, "The disk is full.");
    };
    auto drop = make();
    selection_ = {rows_[2]};
    // Dropping row 2 at 0 gives [2, 0, 1, 3]. The failed save costs one beep, but the moves are
    // kept and the manual flag is still cleared.
    EXPECT_TRUE(drop.acceptDrop(0));
    EXPECT_EQ(texts(), (std::vector<std::string>{"row 2", "row 0", "row 1", "row 3"}));
    EXPECT_EQ(beeps_, 1);
    EXPECT_FALSE(manual_);
}

}  // namespace
