// The panel's thumbnails over a table of their own (no panel): decoded off
// the main thread into the cache once per clipping, nothing cached for a bad
// or missing file, a PDF's page measured anew, and where a picture is kept.
#include <gtest/gtest.h>

#include <QAbstractListModel>
#include <QApplication>
#include <QPainter>
#include <QPdfWriter>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "ViewController/TLClippingRowHeights.h"
#include "ViewController/TLClippingThumbnails.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingsTableView.h"

namespace {

using namespace panelTest;

// Same shape as RowsModel without reset(): each test sets the rows once, in makeThumbnails.
class ThumbnailRows : public QAbstractListModel {
public:
    explicit ThumbnailRows(const std::vector<std::shared_ptr<Clipping>>& rows) : rows_(rows) {}
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    QVariant data(const QModelIndex&, int) const override { return {}; }

private:
    const std::vector<std::shared_ptr<Clipping>>& rows_;
};

class ThumbnailsTest : public ClippingsPanelTest {
protected:
    // rows_ is filled before the model takes its reference. The width 404 is given to both the
    // heights and the thumbnails, and the cache entries planted by the tests use the same 404.
    void makeThumbnails(std::vector<std::shared_ptr<Clipping>> rows) {
        rows_ = std::move(rows);
        table_ = std::make_unique<TLClippingsTableView>();
        model_ = std::make_unique<ThumbnailRows>(rows_);
        table_->setModel(model_.get());
        table_->resize(404, 600);
        heights_ = std::make_unique<TLClippingRowHeights>(TLClippingRowHeights::Panel{
            .table = *table_,
            .rows = rows_,
            .showsList = [] { return false; },
            .width = [] { return 404.0; },
        });
        thumbnails_ = std::make_unique<TLClippingThumbnails>(*table_, *heights_, [] { return 404.0; });
    }
    // Thumbnails are drained first because a landing page measures its row again; waiting for
    // measurements afterwards catches what that landing queued.
    void settle() {
        EXPECT_TRUE(testsupport::waitUntilQuiet([this] {
            thumbnails_->queue()->sync([] {});
            heights_->waitForMeasurements();
        }));
    }
    // Thumbnails hold the table and the heights, so they go first, then in the same order as the
    // row-heights fixture.
    void TearDown() override {
        thumbnails_.reset();
        heights_.reset();
        table_.reset();
        model_.reset();
        ClippingsPanelTest::TearDown();
    }

    std::vector<std::shared_ptr<Clipping>> rows_;
    std::unique_ptr<ThumbnailRows> model_;
    std::unique_ptr<TLClippingsTableView> table_;
    std::unique_ptr<TLClippingRowHeights> heights_;
    std::unique_ptr<TLClippingThumbnails> thumbnails_;
};

TEST_F(ThumbnailsTest, PicturesDecodeOffTheMainThreadIntoTheCacheOnce) {
    auto photo = addImage("public.png", 1);
    // A 4000 × 3000 picture lands as a 600 × 450 thumbnail, keeping its 4:3 shape.
    QImage picture(4000, 3000, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString((assetFolder(*photo) / "0.public.png").string())));
    auto broken = addImage("public.png", 2);
    { std::ofstream(assetFolder(*broken) / "0.public.png") << "not a picture"; }
    // No file is written for this one.
    auto missing = addImage("public.png", 3);
    auto text = add("no picture", 4);
    makeThumbnails({photo, broken, missing, text});

    // Of the four, only photo, broken and missing are queued. The second request for photo adds
    // nothing, and nullptr is ignored.
    for (const auto& clipping : rows_) thumbnails_->loadThumbnailForClipping(clipping);
    thumbnails_->loadThumbnailForClipping(photo);  // queued already
    thumbnails_->loadThumbnailForClipping(nullptr);
    EXPECT_EQ(thumbnails_->pendingThumbnails(), 3u) << "the text clipping has no picture to decode";
    // Nothing is cached until the decode lands back on the main thread.
    EXPECT_TRUE(thumbnails_->cachedThumbnail(*photo->clippingID()).isNull()) << "not before it lands";
    settle();
    EXPECT_EQ(thumbnails_->pendingThumbnails(), 0u);
    EXPECT_EQ(thumbnails_->cachedThumbnail(*photo->clippingID()).size(), QSize(600, 450));
    // A failed decode or a missing file leaves no entry at all, so the result is a null image
    // rather than a placeholder.
    EXPECT_TRUE(thumbnails_->cachedThumbnail(*broken->clippingID()).isNull());
    EXPECT_TRUE(thumbnails_->cachedThumbnail(*missing->clippingID()).isNull());
    EXPECT_TRUE(thumbnails_->cachedThumbnail("no such clipping").isNull());
}

TEST_F(ThumbnailsTest, APageLandingMeasuresItsRowAnew) {
    auto page = addImage("public.pdf", 1);
    {
        // The inner scope ends the painter and then the writer, which finishes the file before
        // anything reads it.
        QPdfWriter writer(QString::fromStdString((assetFolder(*page) / "0.public.pdf").string()));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.fillRect(QRect(0, 0, 200, 200), Qt::red);
    }
    makeThumbnails({page});
    // A stale height at the panel's width of 404, which the page's landing has to replace.
    TLCellHeightCache::setCellHeight(999, *page->clippingID(), 404);
    // The path is built from the clipping ID and the image type, and ends in the same file name
    // the test wrote.
    const QString path = TLClippingThumbnails::assetPath(page->clippingID(), page->image());
    EXPECT_TRUE(path.endsWith(QStringLiteral("/0.public.pdf")));
    EXPECT_TRUE(TLClippingThumbnails::isPDF(path));
    EXPECT_GT(TLClippingThumbnails::imageSizeOfFile(path).width(), 0);
    thumbnails_->loadThumbnailForClipping(page);
    settle();
    EXPECT_FALSE(thumbnails_->cachedThumbnail(*page->clippingID()).isNull());
    // The stale height went with the page's landing and its row was measured again.
    EXPECT_LT(TLCellHeightCache::cellHeightForClipping(*page->clippingID(), 404), 999);
    EXPECT_EQ(table_->rowHeight(0), heights_->heightOfRow(0));
}

// Either part missing gives an empty path, and a file that is not there is no PDF, has an empty
// size and yields a null thumbnail.
TEST_F(ThumbnailsTest, WhereAPictureIsKept) {
    EXPECT_TRUE(TLClippingThumbnails::assetPath(std::nullopt, std::string("public.png")).isEmpty());
    EXPECT_TRUE(TLClippingThumbnails::assetPath(std::string("C-1"), std::nullopt).isEmpty());
    EXPECT_FALSE(TLClippingThumbnails::isPDF(QStringLiteral("/no/such/file")));
    EXPECT_TRUE(TLClippingThumbnails::imageSizeOfFile(QStringLiteral("/no/such/file")).isEmpty());
    EXPECT_TRUE(TLClippingThumbnails::thumbnailForFile(QStringLiteral("/no/such/file"), 404).isNull());
}

}  // namespace
