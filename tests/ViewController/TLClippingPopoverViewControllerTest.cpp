// The detail popover, its items and the merge sheet over a store in a
// temporary home, on Qt's offscreen platform with one 1920 × 1080 screen: the
// popover's sizes and placement, the items each clipping gives, the text
// transforms and links, editing with its close guard, saves that fail, the
// item copied to the clipboard, bad images and texts, merging and new
// clippings (a link's title from a loopback server).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMovie>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ViewController/TLClippingItemViewController.h"
#include "ViewController/TLClippingPopoverViewController.h"
#include "ViewController/TLClippingsViewController.h"
#include "ViewController/TLClippingRowHeights.h"
#include "ViewController/TLClippingsPreview.h"
#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLLinkFetcher.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Popover.h"
#include "platform/desktop/SharingServices.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RecordingWorkspace.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"
#include "views/TLMergeWindowController.h"

namespace {

namespace fs = std::filesystem;
using Item = TLClippingItemViewController;
using Popover = TLClippingPopoverViewController;
using Panel = TLClippingsViewController;

// Creates any missing parent folders, then writes the bytes in binary mode, replacing a file
// already at that path.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Encodes a solid image of the given size to PNG in memory, so assets hold real, decodable image
// bytes.
std::string png(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A bitwise CRC-32 over the bytes, starting from all ones and inverted at the end; it gives the
// checksum for the hand-built PNG chunk below.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only for a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Four bytes with the most significant first, as the PNG length, size and checksum fields are
// written here.
std::string bigEndian(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG whose header claims 60,000 × 60,000 pixels and holds none.
std::string hugePNGHeader() {
    // The chunk's data is 13 bytes: four for the width, four for the height and the five fixed
    // bytes after them; both sizes are 60000.
    std::string ihdr = "IHDR" + bigEndian(60000) + bigEndian(60000) + std::string("\x08\x06\x00\x00\x00", 5);
    // The file's opening bytes, the data length of 13, the chunk's type and data, then the
    // checksum over that type and data; no pixel data follows.
    return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndian(13) + ihdr + bigEndian(crc32(ihdr));
}

// An animated GIF of frames 1 × 1 pixel frames, 10 ms each.
std::string animatedGIF(int frames) {
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    // Each pass appends one frame, so the file holds exactly `frames` frames.
    for (int i = 0; i < frames; ++i) {
        gif += std::string("\x21\xf9\x04\x00\x01\x00\x00\x00", 8);
        gif += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        // Frames alternate between two image data strings by the parity of i, so consecutive
        // frames differ.
        gif += std::string(i % 2 ? "\x02\x02\x44\x01\x00" : "\x02\x02\x4c\x01\x00", 5);
    }
    // The final ';' ends the file after the last frame.
    return gif + ";";
}

// A save hook that always returns an error and saves nothing; handing it to a controller sends its
// saves down their failure paths.
foundation::Result<void> failingSave(store::Context&) { return foundation::Error("TestDomain", 1, "the disk is full"); }

// Each test gets a store in a temporary home and a shown anchor widget next to which popovers and
// sheets open.
class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds the store from the model in the source tree, placed under the temporary home's
        // data folder.
        database_ = std::make_unique<TLDatabaseManager>(TLDatabaseManager::Configuration{
            fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", home_.dataHome() / "Tavlo", 100});
        context_ = database_->managedObjectContext();
        ASSERT_TRUE(context_);
        // The anchor sits at 700, 300 on the 1920 × 1080 screen, which leaves room for a popover
        // on its right.
        anchor_.setGeometry(700, 300, 200, 100);
        anchor_.show();
    }
    void TearDown() override {
        // The popover goes before the raw controller pointer is cleared, and the event loop then
        // runs so queued work ends before the store and temporary home are torn down.
        popover_.reset();
        controller_ = nullptr;
        QCoreApplication::processEvents();
        settle();
    }

    // Four rounds of event processing, enough for the layouts and queued calls the checks below
    // read.
    static void settle() { testsupport::pumpEvents(4); }
    // Polls the condition while the event loop runs, converting the timeout from seconds to
    // milliseconds; it returns false if the condition never holds in time.
    static bool runUntil(const std::function<bool()>& done, double seconds = 20) {
        return testsupport::waitUntil(
            done, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    }

    // Inserts and saves a clipping at once, so it is stored before any popover or sheet reads it.
    std::shared_ptr<Clipping> add(std::optional<std::string> text, std::optional<std::string> url = std::nullopt) {
        auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(Clipping::makeClippingID());
        clipping->setText(text);
        clipping->setUrl(url);
        // Each clipping gets a date one second later than the previous one, so dates are distinct
        // and follow the order of insertion.
        clipping->setTavloDate(foundation::Date(1.7e9 + double(++added_)));
        EXPECT_TRUE(context_->save().ok());
        return clipping;
    }
    // The folder the clipping's asset files live in, derived from its ID.
    static fs::path folder(const Clipping& clipping) {
        return NSFileManagerExtras::URLForClippingAssetsWithID(clipping.clippingID())->filePath();
    }
    // An asset file of the clipping with its Asset row.
    void addAsset(const std::shared_ptr<Clipping>& clipping, const std::string& name, const std::string& bytes) {
        // The file is written first, then the Asset row naming it is inserted and saved.
        writeFile(folder(*clipping) / name, bytes);
        auto asset = std::static_pointer_cast<Asset>(context_->insertNewObject(Asset::kEntityName));
        asset->setAssetID(Asset::makeAssetID(*clipping->clippingID(), name));
        asset->setFilename(name);
        asset->setClipping(clipping);
        ASSERT_TRUE(context_->save().ok());
    }

    // The clipping's popover, shown beside the anchor.
    Popover& show(const std::shared_ptr<Clipping>& clipping, double maxWidth = 800,
                  std::function<foundation::Result<void>(store::Context&)> save = nullptr) {
        // Assigning a new popover destroys the one a previous call showed, so each test step sees
        // only the latest popover.
        popover_ = std::make_unique<desktop::Popover>();
        auto* controller = new Popover;
        controller->setMaxWidth(maxWidth);
        controller->setClipping(clipping);
        if (save) controller->setSaveContext(std::move(save));
        controller->setPopover(popover_.get());
        // The maximum width, clipping, save hook and popover are set before viewDidLoad, which
        // builds the items from them.
        controller->viewDidLoad();
        popover_->setContentView(controller);
        // The popover takes the controller's preferred size, which the sizing checks below read
        // back.
        popover_->setContentSize(controller->preferredContentSize());
        // Both hooks forward to the controller, so closing can be refused by its close guard and
        // showing reaches it.
        popover_->setShouldClose([controller](desktop::Popover& p) { return controller->popoverShouldClose(p); });
        popover_->setDidShow([controller](desktop::Popover& p) { controller->popoverDidShow(p); });
        // Opens on the anchor's right edge, MaxX.
        popover_->showRelativeToRect(anchor_.rect(), &anchor_, desktop::Popover::Edge::MaxX);
        controller_ = controller;
        settle();
        return *controller;
    }
    std::vector<QString> headers() const {
        std::vector<QString> texts;
        // One header text per item, in stack order.
        for (auto* item : controller_->stackViewControllers()) texts.push_back(item->headerTextField()->text());
        return texts;
    }
    // Checks there is exactly one item and returns it.
    Item& onlyItem() const {
        EXPECT_EQ(controller_->stackViewControllers().size(), 1u);
        return *controller_->stackViewControllers().front();
    }
    static void type(Item& item, const QString& text) {
        // Enters editing and selects everything, so the keys typed replace the whole text.
        item.edit();
        item.textView()->selectAll();
        QTest::keyClicks(item.textView(), text);
    }
    static bool alertShows(const QString& message) {
        // Looks through every visible top-level window for a visible label whose text equals the
        // message.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible()) continue;
            for (auto* label : top->findChildren<QLabel*>())
                if (label->isVisible() && label->text() == message) return true;
        }
        return false;
    }
    int64_t clippingCount() {
        // Counts every stored clipping through the main context.
        store::FetchRequest all(Clipping::kEntityName);
        return context_->count(all).value();
    }

    testsupport::TempHome home_;
    std::unique_ptr<TLDatabaseManager> database_;
    std::shared_ptr<store::Context> context_;
    QWidget anchor_;
    std::unique_ptr<desktop::Popover> popover_;
    // Points at the controller the current popover shows; it is null between popovers.
    Popover* controller_ = nullptr;
    // Counts clippings added, for their one-second date steps.
    int added_ = 0;
};

// --- Sizes and placement.

TEST(PopoverGeometry, WidthsHeightsHeaderOffsetsAndPlacement) {
    struct WidthCase {
        std::vector<QSize> images;
        double maxWidth;
        double width;
    };
    // Expected widths: images 900 and 600 wide at a maximum of 800 give 600; 600 then 900 give
    // 800; one image 300 wide and no images both give 480.
    for (const auto& c : std::vector<WidthCase>{{{{900, 10}, {600, 10}}, 800, 600},
                                                {{{600, 10}, {900, 10}}, 800, 800},
                                                {{{300, 10}}, 800, 480},
                                                {{}, 800, 480}}) {
        EXPECT_EQ(Popover::popoverWidth(c.images, c.maxWidth), c.width);
    }
    struct HeightCase {
        QSize image;
        double width;
        int height;
    };
    // An image 1000 × 500 scaled to 800 wide is 400 tall and 480 × 300 at 480 is 300 tall; the
    // expected 448 and 348 are each 48 more, and 100 × 50 gives 150.
    for (const auto& c :
         std::vector<HeightCase>{{{1000, 500}, 800, 448}, {{100, 50}, 800, 150}, {{480, 300}, 480, 348}}) {
        EXPECT_EQ(Popover::imageItemHeight(c.image, c.width), c.height) << c.image.width() << "x" << c.image.height();
    }
    struct OffsetCase {
        int visibleTop, itemTop, itemHeight, offset;
    };
    // The offset follows visibleTop − itemTop: 100 at a top of 100, 50 for 250 − 200, 0 when the
    // item starts below the visible top, and 390 is held at 352, 48 short of the item's 400.
    for (const auto& c : std::vector<OffsetCase>{
             {0, 0, 400, 0}, {100, 0, 400, 100}, {390, 0, 400, 352}, {100, 200, 400, 0}, {250, 200, 400, 50}}) {
        EXPECT_EQ(Popover::headerOffset(c.visibleTop, c.itemTop, c.itemHeight), c.offset);
    }
    // The count takes the singular form only for one.
    EXPECT_EQ(Popover::charactersText(3), QStringLiteral("3 characters"));
    EXPECT_EQ(Popover::charactersText(1), QStringLiteral("1 character"));

    const QRect screen(0, 0, 1920, 1080);
    // A window at 1500 with its right edge at 1900 has more room on its left, so the popover opens
    // there with a width of 1500 less 18.
    auto nearRight = TLClippingsPreview::popoverPlacement(screen, QRect(1500, 100, 400, 600));
    EXPECT_FALSE(nearRight.onRight);
    EXPECT_EQ(nearRight.maxWidth, 1500 - 18);
    // A window whose right edge is at 420 opens rightward, its width limited to the 1920 − 420
    // left over, less 18.
    auto nearLeft = TLClippingsPreview::popoverPlacement(screen, QRect(20, 100, 400, 600));
    EXPECT_TRUE(nearLeft.onRight);
    EXPECT_EQ(nearLeft.maxWidth, 1920 - 420 - 18);
    // A window filling the screen leaves no room on either side, yet the width still reaches at
    // least 480.
    auto maximised = TLClippingsPreview::popoverPlacement(screen, screen);
    EXPECT_GE(maximised.maxWidth, 480);
}

TEST(ItemTransforms, WhitespaceCaseAndLinks) {
    struct Case {
        QString in, out;
    };
    // Runs of spaces and tabs shrink to one space, spaces starting a line go, blank lines at both
    // ends are trimmed, and the blank lines between two others stay.
    for (const auto& c : std::vector<Case>{{"a  b\t\tc", "a b c"},
                                           {"line one   \n  line two", "line one \nline two"},
                                           {"  \n\nfirst\n\n\nlast  \n", "first\n\n\nlast"},
                                           {"x \t \n y", "x \ny"}}) {
        EXPECT_EQ(Item::removeExtraWhitespace(c.in), c.out) << c.in.toStdString();
    }
    EXPECT_EQ(Item::removeLeadingWhitespace(QStringLiteral("no lead  ")), QStringLiteral("no lead  "));
    // Non-breaking and em spaces count as whitespace as well, along with the newline before x.
    EXPECT_EQ(Item::removeLeadingWhitespace(QString::fromUtf8("\u00A0\u2003 \n x")), QStringLiteral("x"));
    EXPECT_EQ(Item::removeTrailingWhitespace(QStringLiteral(" a b \t\n")), QStringLiteral(" a b"));
    // Each word after whitespace starts upper case and the rest goes lower case; the apostrophe
    // does not start a new word.
    EXPECT_EQ(Item::capitalizedString(QStringLiteral("hello wORLD\tdon't")), QStringLiteral("Hello World\tDon't"));

    const QString text = QStringLiteral("see https://example.com/a_(b). and (http://a.org/x), mailto:x@a.org, bare, "
                                        "ftp://files.example.net/f.txt");
    std::vector<QString> found;
    // Collects the text of each detected link by its start and length.
    for (auto link : Item::detectLinks(text)) found.push_back(text.mid(link.start, link.length));
    // A balanced pair of brackets stays in a link while a final full stop and enclosing brackets
    // are left out; mailto and the bare word give no link.
    EXPECT_EQ(found,
              (std::vector<QString>{"https://example.com/a_(b)", "http://a.org/x", "ftp://files.example.net/f.txt"}));
    // A link starting past the first kLinkDetectionLength characters is not found.
    QString late = QString(Item::kLinkDetectionLength - 5, u'x') + QStringLiteral(" https://late.example.com/");
    EXPECT_TRUE(Item::detectLinks(late).empty()) << "past the detected length";
}

// --- Items.

TEST_F(PreviewTest, ItemsAndHeadersForEachKindOfClipping) {
    // A text's single item is headed by its character count.
    show(add("abc"));
    EXPECT_EQ(headers(), std::vector<QString>{"3 characters"});
    show(add("a"));
    EXPECT_EQ(headers(), std::vector<QString>{"1 character"});
    show(add("https://example.com/", "https://example.com/"));
    EXPECT_EQ(headers(), std::vector<QString>{"20 characters"});
    EXPECT_TRUE(onlyItem().itemURL());

    // A link with a name and a source gives two items, each headed by the name.
    auto titled = add("text", "https://example.com/");
    titled->setUrlName("Example");
    titled->setUrlSource("https://source.example.com/");
    show(titled);
    EXPECT_EQ(headers(), (std::vector<QString>{"Example", "Example"}));

    // A text with an image asset still gives one text item; its 27 characters make the header.
    auto withImages = add("a text with a picture of it");
    addAsset(withImages, "1.public.png", png(100, 50));
    show(withImages);
    EXPECT_EQ(headers(), std::vector<QString>{"27 characters"}) << "a text shows no image items";
}

TEST_F(PreviewTest, ImageItemsAreSizedFromTheirFilesAndBadFilesGiveNone) {
    // An image clipping with no text; its items come from the asset files alone.
    auto image = add(std::nullopt);
    image->setImage("public.png");
    addAsset(image, "0.public.png", png(1000, 500));
    // The empty file, the oversized header and the file of plain text each give no item, and none
    // of them stops the valid ones.
    addAsset(image, "1.public.png", "");                // empty
    addAsset(image, "2.public.jpeg", hugePNGHeader());  // a header claiming 60,000 x 60,000
    addAsset(image, "3.public.png", png(100, 50));
    writeFile(folder(*image) / "4.public.tiff", "not an image at all");
    Popover& popover = show(image, 800);
    // Image headers show the kind and the pixel size of each file that decodes.
    EXPECT_EQ(headers(), (std::vector<QString>{QString::fromUtf8("PNG - 1000 \u00D7 500"),
                                               QString::fromUtf8("PNG - 100 \u00D7 50")}));
    ASSERT_EQ(popover.stackViewControllers().size(), 2u);
    // 1000 × 500 at 800 wide is 400 tall plus 48, that is 448; 100 × 50 gives 150.
    EXPECT_EQ(popover.stackViewControllers()[0]->height(), 448);
    EXPECT_EQ(popover.stackViewControllers()[1]->height(), 150);
    EXPECT_EQ(popover.stackViewControllers()[0]->width(), 800);
    // The popover is 800 wide and 448 + 150 = 598 tall.
    EXPECT_EQ(popover.preferredContentSize(), QSize(800, 598));
    // The image is decoded at no more than the 800 shown, not at its full 1000.
    EXPECT_LE(popover.stackViewControllers()[0]->itemImage().width(), 800) << "decoded at the size shown";

    // An image clipping without asset files gives no items and the popover falls back to 480 ×
    // 150.
    auto missing = add(std::nullopt);
    missing->setImage("public.png");
    Popover& empty = show(missing);
    EXPECT_TRUE(empty.stackViewControllers().empty());
    EXPECT_EQ(empty.preferredContentSize(), QSize(480, 150));
}

TEST_F(PreviewTest, TheHeightStaysWithinTheScreenAndHeadersStayPinned) {
    // Four hundred lines, far taller than the screen.
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + "\n";
    Popover& tall = show(add(lines));
    // The height stops 40 short of the 1080 screen.
    EXPECT_EQ(tall.preferredContentSize().height(), 1080 - 40);

    auto image = add(std::nullopt);
    image->setImage("public.png");
    // Three 480 × 600 images, each item 600 + 48 = 648 tall.
    for (int i = 0; i < 3; ++i) addAsset(image, std::to_string(i) + ".public.png", png(480, 600));
    Popover& images = show(image);
    ASSERT_EQ(images.stackViewControllers().size(), 3u);
    // 700 lies past item 0's end at 648, so its header stops at 648 − 48 = 600; item 2 starts at
    // 1296, below the visible top, so its header stays at 0.
    images.scrollView()->verticalScrollBar()->setValue(700);
    settle();
    // Item 0 spans 0-648, item 1 648-1296: item 1's header sits 52 below its top.
    EXPECT_EQ(images.stackViewControllers()[0]->headerViewTopConstraint(), 600);
    EXPECT_EQ(images.stackViewControllers()[1]->headerViewTopConstraint(), 52);
    EXPECT_EQ(images.stackViewControllers()[2]->headerViewTopConstraint(), 0);
}

TEST_F(PreviewTest, MarkupShowsLiterallyAndLinksAreMarked) {
    // Markup with an image of a local file and bold text, followed by a link.
    const QString html = QStringLiteral("<img src=\"file:///etc/passwd\"><b>bold</b> https://example.com/page");
    show(add(html.toStdString()));
    QTextEdit* view = onlyItem().textView();
    // The text shows the markup characters as typed instead of rendering them.
    EXPECT_EQ(view->toPlainText(), html);
    bool anyImage = false, anyBold = false;
    QString anchor;
    // Walks every fragment of every block, looking for image or bold formats and recording the
    // last link's target.
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            anyImage |= it.fragment().charFormat().isImageFormat();
            anyBold |= it.fragment().charFormat().fontWeight() > QFont::Normal;
            if (it.fragment().charFormat().isAnchor()) anchor = it.fragment().charFormat().anchorHref();
        }
    }
    EXPECT_FALSE(anyImage);
    EXPECT_FALSE(anyBold);
    EXPECT_EQ(anchor, QStringLiteral("https://example.com/page"));
}

// The contrast of the colour farthest from the background among the view's
// pixels (a glyph's core) against the background, which the view's bottom
// right corner shows: 1 for nothing drawn, 21 for black on white.
double textContrast(QWidget* view) {
    // Captures the view as it is drawn, in 32-bit RGB, so each pixel gives a colour.
    const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto luminance = [](QColor c) {
        // sRGB to linear light, then relative luminance weighted by the eye's response to red,
        // green and blue.
        auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    // Two pixels in from the bottom right corner, where no glyph is drawn.
    const double background = luminance(image.pixelColor(image.width() - 2, image.height() - 2));
    double best = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const double l = luminance(image.pixelColor(x, y));
            // The contrast ratio of the lighter to the darker luminance, each plus 0.05; the
            // largest over all pixels is kept, so one dark glyph core is enough.
            best = std::max(best, (std::max(l, background) + 0.05) / (std::min(l, background) + 0.05));
        }
    return best;
}

// The preview's text reads against its background in either theme, from its
// first showing on (not only once edited), and follows a change of theme.
TEST_F(PreviewTest, TheTextReadsAgainstItsBackgroundInBothThemes) {
    // Appearance 1 is light and 2 is dark in the settings shared by the application group.
    auto settings = foundation::UserDefaults::applicationGroup();
    const int64_t light = 1, dark = 2;
    for (int64_t first : {light, dark}) {
        // The theme is set before the popover is shown, so the first drawing is checked without
        // any edit.
        settings->setInteger(first, TLUserDefaultsWindowAppearance);
        show(add("Words to read in the preview"));
        QWidget* text = onlyItem().textView()->viewport();
        EXPECT_GE(textContrast(text), 4.5) << "appearance " << first;
        settings->setInteger(first == light ? dark : light, TLUserDefaultsWindowAppearance);
        // Posting the key's notification is what tells the open preview the theme changed.
        foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsWindowAppearance);
        settle();
        EXPECT_GE(textContrast(text), 4.5) << "appearance changed from " << first;
    }
    // Removes the key so later tests start from the default appearance.
    settings->removeObjectForKey(TLUserDefaultsWindowAppearance);
}

TEST_F(PreviewTest, ALongTextOpensInPiecesAndAnimatedImagesPlayUncached) {
    std::string big;
    // Appends lines until the text reaches 10 << 20 bytes, ten mebibytes.
    while (big.size() < 10u << 20)
        big += "A line of a long text, long enough to wrap twice in the popover. https://x.org\n";
    {
        // The first piece goes in alone: it is laid out again once the view
        // has its width, which would hold the opening for all that is in.
        Item unshown;
        // An item that is never shown receives the whole text.
        unshown.setItemText(QString::fromStdString(big));
        unshown.viewDidLoad();
        // QTextDocument's count includes one closing paragraph separator, hence the − 1; only the
        // first piece is in.
        EXPECT_EQ(unshown.textView()->document()->characterCount() - 1, Item::kFillPieceLength);
    }
    show(add(big));
    Item& item = onlyItem();
    // Right after showing, the rest of the text has not yet gone in.
    EXPECT_TRUE(item.isFilling()) << "the rest comes from the event loop";
    // Up to 120 seconds for the pieces to arrive, given ten mebibytes of text.
    ASSERT_TRUE(runUntil([&] { return !item.isFilling(); }, 120));
    // Every character arrives and filling does not switch the item into editing.
    EXPECT_EQ(item.textView()->toPlainText().size(), qsizetype(big.size()));
    EXPECT_FALSE(item.isEditing());

    auto gif = add(std::nullopt);
    gif->setImage("com.compuserve.gif");
    // Five thousand frames, a file long enough that caching all its frames would matter.
    addAsset(gif, "0.com.compuserve.gif", animatedGIF(5000));
    show(gif);
    QMovie* movie = onlyItem().movie();
    ASSERT_NE(movie, nullptr);
    // Frames are not cached, and the movie starts playing as soon as it is shown.
    EXPECT_EQ(movie->cacheMode(), QMovie::CacheNone);
    EXPECT_EQ(movie->state(), QMovie::Running);
    const int first = movie->currentFrameNumber();
    // The frame number has to move past more than three frames past the first one read.
    ASSERT_TRUE(runUntil([&] { return movie->currentFrameNumber() > first + 3; }));
}

// --- Options and transforms.

TEST_F(PreviewTest, TheOptionsMenuWaitsForAShownPopoverAndTransformsStartFromTheStoredText) {
    // An item that is never put in a popover.
    Item item;
    item.setItemText(QStringLiteral("  Stored Text  "));
    item.viewDidLoad();
    // The menu needs a shown popover, so this item has none.
    EXPECT_EQ(item.optionsMenu(), nullptr) << "no popover has shown yet";

    show(add("  Stored Text  "));
    Item& shown = onlyItem();
    // The shown item's menu has four entries, the second with seven text transforms.
    auto menu = shown.optionsMenu();
    ASSERT_TRUE(menu);
    std::vector<std::string> titles;
    for (const auto& entry : menu->items()) titles.push_back(entry->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Edit", "Transform Text", "Copy", "Share"}));
    std::vector<std::string> transforms;
    for (const auto& entry : menu->itemAtIndex(1)->submenu()->items()) transforms.push_back(entry->title());
    EXPECT_EQ(transforms, (std::vector<std::string>{"Convert to Upper Case", "Convert to Lower Case", "Title Case",
                                                    "Capitalize Words", "Remove Leading Whitespace",
                                                    "Remove Trailing Whitespace", "Remove Extra Whitespace"}));

    // Types a different text before the transform.
    type(shown, QStringLiteral("typed"));
    // Upper case applies to the stored text, not to the typed "typed", and leaves the item in
    // editing.
    menu->itemAtIndex(1)->submenu()->itemAtIndex(0)->performAction();
    EXPECT_EQ(shown.textView()->toPlainText(), QStringLiteral("  STORED TEXT  "));
    EXPECT_TRUE(shown.isEditing());
    EXPECT_EQ(controller_->editingItemViewController(), &shown);
    // Cancelling restores the stored text and ends the popover's editing state.
    shown.cancelChanges();
    EXPECT_EQ(shown.textView()->toPlainText(), QStringLiteral("  Stored Text  "));
    EXPECT_FALSE(controller_->isEditing());
}

TEST_F(PreviewTest, TheShareMenuHandsTheItemToTheDesktop) {
    // Records the files and links handed to the desktop while in scope, instead of opening them.
    testsupport::RecordingWorkspace::Scope workspace;
    show(add("words to share"));
    auto menu = onlyItem().optionsMenu();
    ASSERT_TRUE(menu);
    std::shared_ptr<desktop::Menu> share;
    for (const auto& entry : menu->items())
        if (entry->title() == "Share") share = entry->submenu();
    ASSERT_TRUE(share);
    std::vector<std::string> services;
    for (const auto& entry : share->items()) services.push_back(entry->title());
    EXPECT_EQ(services,
              (std::vector<std::string>{desktop::SharingServices::kEmail, desktop::SharingServices::kSaveToFile,
                                        desktop::SharingServices::kOpenWithDefaultApplication}));

    // Opened as a private copy of the text.
    share->itemAtIndex(2)->performAction();
    // Open with Default Application writes the text to one file and hands it over.
    settle();
    ASSERT_EQ(workspace->files.size(), 1u);
    const fs::path copy = workspace->files[0];
    std::ifstream file(copy);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()), "words to share");
    // Only the owner can read and write the copy.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The mail takes the text as its body.
    share->itemAtIndex(0)->performAction();
    settle();
    // Email opens a mailto link with the text as its percent-encoded body.
    ASSERT_EQ(workspace->urls.size(), 1u);
    EXPECT_EQ(workspace->urls[0], "mailto:?body=words%20to%20share");
}

// --- Saving.

TEST_F(PreviewTest, ATextSaveReplacesEveryOtherFormOnlyOnceStored) {
    // The failing save runs first, then the real one, each on a fresh clipping with an image,
    // colour, item count and two assets.
    for (bool fails : {true, false}) {
        auto clipping = add("old text");
        clipping->setImage("public.png");
        clipping->setColor(0xff0000);
        clipping->setItems(3);
        addAsset(clipping, "0.public.png", png(10, 10));
        addAsset(clipping, "0.public.rtf", "{\\rtf1 old}");
        // A default-constructed hook leaves the controller to its own save.
        show(clipping, 800, fails ? failingSave : std::function<foundation::Result<void>(store::Context&)>());
        Item& item = onlyItem();
        type(item, QStringLiteral("new text"));
        // Ctrl+Alt+S goes to the text view and does not save.
        QTest::keyClick(item.textView(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
        settle();
        EXPECT_TRUE(item.isEditing()) << "Ctrl+Alt+S is the text view's";
        // The text as it stands after that key is what the following save must store.
        const QString typed = item.textView()->toPlainText();
        // Ctrl+S saves.
        QTest::keyClick(item.textView(), Qt::Key_S, Qt::ControlModifier);
        settle();
        if (fails) {
            EXPECT_TRUE(item.isEditing());
            EXPECT_EQ(item.textView()->toPlainText(), typed);
            EXPECT_EQ(clipping->text(), "old text");
            EXPECT_EQ(clipping->image(), "public.png");
            EXPECT_EQ(clipping->items(), 3);
            EXPECT_EQ(clipping->assets().size(), 2u);
            EXPECT_TRUE(fs::exists(folder(*clipping) / "0.public.png"));
            // A failed save leaves the edit and typed text in place and every stored field, asset
            // and file unchanged, with no pending changes in the context.
            EXPECT_FALSE(context_->hasChanges());
        } else {
            EXPECT_FALSE(item.isEditing());
            EXPECT_EQ(clipping->text(), typed.toStdString());
            EXPECT_TRUE(typed.startsWith(QStringLiteral("new text")));
            // A saved text drops the image, colour and other forms, counts one item and is marked
            // to sync; its assets and their folder go.
            EXPECT_EQ(clipping->image(), std::nullopt);
            EXPECT_EQ(clipping->color(), std::nullopt);
            EXPECT_EQ(clipping->items(), 1);
            EXPECT_EQ(clipping->sync(), true);
            EXPECT_TRUE(clipping->assets().empty());
            EXPECT_FALSE(fs::exists(folder(*clipping)));
        }
    }
}

// The header counts the characters of the text on show: after a saved edit,
// the new text's; after a cancelled one, the stored text's still.
TEST_F(PreviewTest, TheHeaderCountsTheSavedTextsCharacters) {
    // Four characters stored.
    show(add("four"));
    Item& item = onlyItem();
    type(item, QStringLiteral("eleven char"));
    // After a cancelled edit the header counts the stored four again.
    item.cancelChanges();
    settle();
    EXPECT_EQ(item.headerTextField()->text(), QStringLiteral("4 characters"));
    type(item, QStringLiteral("eleven char"));
    // After a save the header counts the eleven characters of "eleven char" and stays visible.
    item.saveChanges();
    settle();
    ASSERT_FALSE(item.isEditing());
    EXPECT_EQ(item.headerTextField()->text(), QStringLiteral("11 characters"));
    EXPECT_TRUE(item.headerTextField()->isVisible());
}

// A capture whose own save failed waits in the main context; an edit that
// fails to save takes back the edit and leaves the capture waiting.
TEST_F(PreviewTest, AFailedEditTakesBackOnlyItsOwnChanges) {
    // Runs once with a text clipping and once with a link clipping.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "text");
        auto clipping = link ? add(std::nullopt, "https://old.example.com/") : add("old text");
        // A saved clipping given an unsaved rename, which the failed edit must not undo.
        auto listed = add("in no list");
        listed->setUrlName("renamed, not yet saved");
        // An inserted clipping left unsaved, like a capture whose own save failed.
        auto waiting = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        waiting->setClippingID(Clipping::makeClippingID());
        waiting->setText(std::string("captured, not yet saved"));
        // Every save the popover attempts fails.
        show(clipping, 800, failingSave);
        Item& item = onlyItem();
        type(item, link ? QStringLiteral("https://new.example.com/") : QStringLiteral("new text"));
        QTest::keyClick(item.textView(), Qt::Key_S, Qt::ControlModifier);
        settle();
        EXPECT_TRUE(item.isEditing());
        EXPECT_EQ(link ? clipping->url() : clipping->text(), link ? "https://old.example.com/" : "old text");
        EXPECT_FALSE(clipping->hasChanges());
        EXPECT_EQ(waiting->managedObjectContext(), context_.get());
        EXPECT_EQ(waiting->text(), "captured, not yet saved");
        EXPECT_EQ(listed->urlName(), "renamed, not yet saved");
        // The waiting capture is still the one inserted object, and both unsaved changes survive
        // the rollback of the edit.
        ASSERT_EQ(context_->insertedObjects().size(), 1u);
        // Saving here clears the pending changes before the next round's clippings.
        ASSERT_TRUE(context_->save().ok());
        popover_.reset();
        settle();
    }
}

TEST_F(PreviewTest, ALinkSaveNeedsASchemeAndAHost) {
    // A link clipping, so the saved text is checked as a URL.
    auto clipping = add(std::nullopt, "https://example.com/");
    show(clipping);
    Item& item = onlyItem();
    // "bare" has neither a scheme nor a host, so the save is refused with an alert and editing
    // continues.
    type(item, QStringLiteral("bare"));
    item.saveChanges();
    settle();
    EXPECT_TRUE(alertShows(QStringLiteral("Not a valid URL.")));
    EXPECT_TRUE(item.isEditing());
    // Answers the shown alert with its first button.
    desktop::Alert::answerShown(0);
    // A URL with both a scheme and a host is saved and ends the edit.
    type(item, QStringLiteral("https://example.org/new"));
    item.saveChanges();
    settle();
    EXPECT_FALSE(item.isEditing());
    EXPECT_EQ(clipping->url(), "https://example.org/new");
}

TEST_F(PreviewTest, TheCloseGuardKeepsAnEditUntilSavedOrDiscarded) {
    // A widget away from the popover, to click outside it.
    QWidget outside;
    outside.setGeometry(10, 10, 100, 100);
    outside.show();
    enum Answer { Discard, Save, SaveEmpty };
    for (Answer answer : {Discard, Save, SaveEmpty}) {
        auto clipping = add("kept");
        show(clipping);
        Item& item = onlyItem();
        // The empty answer types nothing; the selection and Backspace below empty the text.
        type(item, answer == SaveEmpty ? QString() : QStringLiteral("changed"));
        if (answer == SaveEmpty) {
            item.edit();
            item.textView()->selectAll();
            QTest::keyClick(item.textView(), Qt::Key_Backspace);
        }
        ASSERT_TRUE(controller_->isEditing());
        // The outside click asks the popover to close, which the close guard refuses while
        // editing.
        QTest::mouseClick(&outside, Qt::LeftButton);
        settle();
        EXPECT_TRUE(popover_->isShown()) << "a click outside leaves the edit up";
        ASSERT_NE(controller_->closeGuardAlert(), nullptr);
        EXPECT_TRUE(controller_->closeGuardAlert()->isShowing());
        EXPECT_EQ(controller_->closeGuardAlert()->messageText(), "Changes have not been saved.");
        EXPECT_EQ(controller_->closeGuardAlert()->buttonTitles(), (std::vector<std::string>{"Save", "Discard"}));
        // The alert's buttons are Save at 0 and Discard at 1.
        desktop::Alert::answerShown(answer == Discard ? 1 : 0);
        settle();
        switch (answer) {
        case Discard:
            EXPECT_FALSE(popover_->isShown());
            EXPECT_EQ(clipping->text(), "kept");
            break;
        case Save:
            EXPECT_FALSE(popover_->isShown());
            EXPECT_EQ(clipping->text(), "changed");
            break;
        case SaveEmpty:
            // Saving an empty text is refused with its own alert, so the popover stays up with the
            // stored text unchanged.
            EXPECT_TRUE(popover_->isShown()) << "a refused save keeps the edit";
            EXPECT_TRUE(item.isEditing());
            EXPECT_TRUE(alertShows(QStringLiteral("Text cannot be empty.")));
            desktop::Alert::answerShown(0);
            EXPECT_EQ(clipping->text(), "kept");
            break;
        }
        // Closes whatever is still shown before the next answer's clipping.
        popover_->close();
    }
}

// An open preview follows its clipping as sync changes it (the import
// context's save into the main one): the new text and a link's name arriving
// show at once; a change during an edit shows once the edit is cancelled, the
// person's text kept until then; a deletion closes the popover.
TEST_F(PreviewTest, AnOpenPreviewFollowsItsClippingChangedElsewhereAndClosesWhenItIsDeleted) {
    auto clipping = add("first words");
    show(clipping);
    // A private-queue context whose parent is the main one, so its saves go into the main context.
    auto importing = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    // The parent is set on the context's own queue.
    importing->performBlockAndWait([&] { importing->setParentContext(context_); });
    const store::ObjectID id = clipping->objectID();
    // As the sync engine applies a change: on the import context's queue,
    // the main thread free to take the save.
    auto elsewhere = [&](std::function<void(const std::shared_ptr<Clipping>&)> change) {
        // Held by a shared pointer, so the block owns its own reference to the flag.
        auto saved = std::make_shared<std::atomic<bool>>(false);
        // Runs the change and save on the import queue while the main thread keeps pumping events,
        // so the save into the main context can arrive.
        importing->performBlock([importing, id, change, saved] {
            change(std::static_pointer_cast<Clipping>(importing->objectWithID(id)));
            EXPECT_TRUE(importing->save().ok());
            *saved = true;
        });
        // Waits until the block has finished.
        ASSERT_TRUE(runUntil([&] { return saved->load(); }));
    };
    auto shown = [&] {
        const auto& items = controller_->stackViewControllers();
        return items.size() == 1 ? items.front()->textView()->toPlainText() : QString();
    };
    auto header = [&] {
        const auto& items = controller_->stackViewControllers();
        return items.size() == 1 ? items.front()->headerTextField()->text() : QString();
    };
    ASSERT_EQ(shown(), QStringLiteral("first words"));

    // The new text of 29 characters shows without reopening, and the header recounts it.
    elsewhere([](const auto& c) { c->setText(std::string("changed on the other computer")); });
    EXPECT_TRUE(runUntil([&] { return shown() == QStringLiteral("changed on the other computer"); }));
    EXPECT_EQ(header(), QStringLiteral("29 characters"));
    // Once the link name arrives, it replaces the character count in the header.
    elsewhere([](const auto& c) { c->setUrlName(std::string("A Page")); });
    EXPECT_TRUE(runUntil([&] { return header() == QStringLiteral("A Page"); }));
    EXPECT_TRUE(popover_->isShown());

    // An edit is under way when the next change arrives.
    type(onlyItem(), QStringLiteral("mine"));
    ASSERT_TRUE(controller_->isEditing());
    elsewhere([](const auto& c) { c->setText(std::string("changed again")); });
    settle();
    EXPECT_EQ(shown(), QStringLiteral("mine")) << "the edit under way stays";
    // Once the edit is cancelled, the text changed elsewhere shows.
    onlyItem().cancelChanges();
    EXPECT_TRUE(runUntil([&] { return shown() == QStringLiteral("changed again"); }));

    // Deleting the clipping in the import context and saving closes the popover.
    elsewhere([importing](const auto& c) { importing->deleteObject(c); });
    EXPECT_TRUE(runUntil([&] { return !popover_->isShown(); }));
}

TEST_F(PreviewTest, SpaceClosesThePopover) {
    show(add("abc"));
    ASSERT_TRUE(popover_->isShown());
    // Space pressed on the popover's view closes it at once.
    QTest::keyClick(controller_, Qt::Key_Space);
    EXPECT_FALSE(popover_->isShown());
}

TEST_F(PreviewTest, CopyingAnImageItemPutsItsFileAndTheClippingOnTheClipboard) {
    auto image = add(std::nullopt);
    image->setImage("public.png");
    const std::string bytes = png(64, 32);
    addAsset(image, "0.public.png", bytes);
    show(image);
    // The copy is the popover's own: no change count is kept and no notice goes out.
    const foundation::PlistValue countBefore = TLSettings()->objectForKey(TLUserDefaultsPasteboardChangeCount);
    int notices = 0;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Counts clipboard-update notices for as long as the registration lives.
    foundation::ObserverRegistration observer(center,
                                              center.addObserver(TLClipboardDidUpdateNotification, nullptr,
                                                                 [&](const foundation::Notification&) { ++notices; }));
    // Copies the one image item.
    onlyItem().copyItem();
    settle();
    EXPECT_EQ(TLSettings()->objectForKey(TLUserDefaultsPasteboardChangeCount), countBefore);
    EXPECT_EQ(notices, 0);
    auto pasteboard = TLMacPasteboard::generalPasteboard();
    auto data = pasteboard->dataForDataType("public.png");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->toString(), bytes);
    // The clipboard holds the file's bytes as PNG and the clipping's ID under the metadata type,
    // and the clipping is marked at index 0 and to sync.
    EXPECT_EQ(pasteboard->stringForDataType(TLPasteboard::kClippingMetadataType), image->clippingID());
    EXPECT_EQ(image->pasteboardIndex(), 0);
    EXPECT_EQ(image->sync(), true);
}

// --- Merging and new clippings.

class MergeTest : public PreviewTest {
protected:
    // Opens a merge sheet on the anchor for the given clippings, with an optional save hook.
    TLMergeWindowController& sheet(std::vector<std::shared_ptr<Clipping>> clippings,
                                   std::function<foundation::Result<void>(store::Context&)> save = nullptr) {
        TLMergeWindowController::Configuration configuration;
        configuration.context = context_;
        configuration.pasteboardManager = manager();
        configuration.saveContext = std::move(save);
        sheet_ = std::make_unique<TLMergeWindowController>(configuration);
        sheet_->setSelectedClippings(std::move(clippings));
        // Counts the completion runs separately from the sheet's endings.
        sheet_->setCompletionBlock([this] { ++completions_; });
        sheet_->beginSheetForWindow(&anchor_, [this] { ++ended_; });
        return *sheet_;
    }
    // Built once per test and shared by every sheet and the panel.
    std::shared_ptr<TLPasteboardManager> manager() {
        if (!manager_) {
            TLLinkFetcher::Limits limits;
            limits.timeout = 10;
            TLPasteboardManager::Configuration configuration;
            configuration.generalPasteboard = TLMacPasteboard::generalPasteboard();
            configuration.managedObjectContext = context_;
            configuration.linkFetcher = std::make_shared<TLLinkFetcher>(limits);
            manager_ = std::make_shared<TLPasteboardManager>(configuration);
            // Clipboard capture is off.
            manager_->setClipboardCapture(false);
        }
        return manager_;
    }
    std::shared_ptr<Clipping> clippingWith(const std::string& field, const std::string& value) {
        store::FetchRequest request(Clipping::kEntityName);
        // Matches the field against the value with a %@ placeholder.
        request.predicate = store::Predicate::withFormat(field + " == %@", value).value();
        auto found = context_->fetch(request);
        // The first match, or null when the fetch fails or finds nothing.
        return found && !found.value().empty() ? std::static_pointer_cast<Clipping>(found.value().front()) : nullptr;
    }

    std::unique_ptr<TLMergeWindowController> sheet_;
    std::shared_ptr<TLPasteboardManager> manager_;
    int completions_ = 0;
    int ended_ = 0;
};

TEST_F(MergeTest, MergingWritesTheJoinedTextIntoTheFirstInOneSave) {
    for (bool fails : {true, false}) {
        // A named link with a colour, two items and an image asset first, then a text with a
        // source and an RTF asset.
        auto link = add(std::nullopt, "https://example.com/page");
        link->setUrlName("Example Page");
        link->setColor(0x00ff00);
        link->setItems(2);
        addAsset(link, "0.public.png", png(8, 8));
        auto text = add("some text");
        text->setUrlSource("https://source.example.com/");
        addAsset(text, "0.public.rtf", "{\\rtf1 some text}");
        // The count and beep count before the merge, to compare after.
        const int64_t before = clippingCount();
        const int beeps = TLMergeWindowController::beepCount();
        auto& merge =
            sheet({link, text}, fails ? failingSave : std::function<foundation::Result<void>(store::Context&)>());
        // The joined text: the link's name, its URL, then the text and its source, with blank
        // lines between.
        const QString expected = QStringLiteral("Example Page\n\nhttps://example.com/page\n\n\nsome text\n\n"
                                                "https://source.example.com/");
        EXPECT_EQ(merge.textView()->toPlainText(), expected);
        EXPECT_EQ(merge.mergeButton()->text(), QStringLiteral("Merge"));
        // Ctrl+M merges.
        QTest::keyClick(merge.textView(), Qt::Key_M, Qt::ControlModifier);
        settle();
        // A failed merge keeps every clipping, field and file, leaves the sheet open and beeps
        // once.
        if (fails) {
            EXPECT_EQ(clippingCount(), before);
            EXPECT_EQ(link->url(), "https://example.com/page");
            EXPECT_EQ(link->assets().size(), 1u);
            EXPECT_TRUE(fs::exists(folder(*link) / "0.public.png"));
            EXPECT_TRUE(fs::exists(folder(*text) / "0.public.rtf"));
            EXPECT_EQ(ended_, 0) << "the sheet stays up";
            EXPECT_EQ(TLMergeWindowController::beepCount(), beeps + 1);
            ended_ = 0;
            continue;
        }
        // A merge leaves one clipping fewer: the first holds the joined text with every other form
        // cleared, and the second is deleted along with both asset folders.
        EXPECT_EQ(clippingCount(), before - 1);
        EXPECT_EQ(link->text(), expected.toStdString());
        EXPECT_EQ(link->url(), std::nullopt);
        EXPECT_EQ(link->image(), std::nullopt);
        EXPECT_EQ(link->urlSource(), std::nullopt);
        EXPECT_EQ(link->urlName(), "");
        EXPECT_EQ(link->color(), std::nullopt);
        EXPECT_EQ(link->items(), 1);
        EXPECT_TRUE(link->assets().empty());
        EXPECT_FALSE(fs::exists(folder(*link)));
        EXPECT_FALSE(fs::exists(folder(*text)));
        EXPECT_EQ(text->managedObjectContext(), nullptr);
        EXPECT_EQ(completions_, 1);
        EXPECT_EQ(ended_, 1);
    }
}

TEST_F(MergeTest, AFailedMergeTakesBackOnlyItsOwnChanges) {
    auto first = add("first");
    auto second = add("second");
    // An unsaved capture waiting in the main context.
    auto waiting = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    waiting->setClippingID(Clipping::makeClippingID());
    waiting->setText(std::string("captured, not yet saved"));
    const int64_t before = clippingCount();
    // Every save the sheet attempts fails.
    auto& merge = sheet({first, second}, failingSave);
    QTest::keyClick(merge.textView(), Qt::Key_M, Qt::ControlModifier);
    settle();
    EXPECT_EQ(first->text(), "first");
    EXPECT_EQ(second->managedObjectContext(), context_.get());
    EXPECT_FALSE(second->isDeleted());
    EXPECT_EQ(waiting->managedObjectContext(), context_.get());
    // Only the capture is still inserted and nothing is still deleted, so the merge's own changes
    // are rolled back.
    EXPECT_EQ(context_->insertedObjects().size(), 1u);
    EXPECT_TRUE(context_->deletedObjects().empty());
    EXPECT_EQ(clippingCount(), before);
    // The capture can still be saved and then found by its text.
    ASSERT_TRUE(context_->save().ok());
    EXPECT_EQ(clippingWith("text", "captured, not yet saved"), waiting);
}

TEST_F(MergeTest, CtrlSMergesAsCtrlMDoes) {
    auto first = add("first");
    auto second = add("second");
    const int64_t before = clippingCount();
    auto& merge = sheet({first, second});
    const QString joined = merge.textView()->toPlainText();
    ASSERT_TRUE(joined.contains(QStringLiteral("first")) && joined.contains(QStringLiteral("second")));
    // Ctrl+S merges just as Ctrl+M does.
    QTest::keyClick(merge.textView(), Qt::Key_S, Qt::ControlModifier);
    settle();
    EXPECT_EQ(clippingCount(), before - 1);
    EXPECT_EQ(first->text(), joined.toStdString());
    EXPECT_EQ(second->managedObjectContext(), nullptr);
    EXPECT_EQ(completions_, 1);
    EXPECT_EQ(ended_, 1);
}

TEST_F(MergeTest, AnEmptyTextIsRefusedAndTheButtonFollowsTheText) {
    // With no clippings the sheet makes a new clipping, so its button reads Save and is disabled
    // while the text is empty.
    auto& merge = sheet({});
    EXPECT_EQ(merge.mergeButton()->text(), QStringLiteral("Save"));
    EXPECT_FALSE(merge.mergeButton()->isEnabled());
    const int64_t before = clippingCount();
    // Both shortcuts beep on an empty text without saving or closing the sheet.
    for (Qt::Key key : {Qt::Key_S, Qt::Key_M}) {
        const int beeps = TLMergeWindowController::beepCount();
        QTest::keyClick(merge.textView(), key, Qt::ControlModifier);
        EXPECT_EQ(TLMergeWindowController::beepCount(), beeps + 1) << key;
        EXPECT_EQ(clippingCount(), before) << key;
        EXPECT_EQ(ended_, 0) << key;
    }
    // The button is enabled as soon as there is a character and disabled once it is deleted.
    QTest::keyClicks(merge.textView(), QStringLiteral("x"));
    EXPECT_TRUE(merge.mergeButton()->isEnabled());
    QTest::keyClick(merge.textView(), Qt::Key_Backspace);
    EXPECT_FALSE(merge.mergeButton()->isEnabled());
    // Escape ends the sheet and runs the completion.
    QTest::keyClick(&merge, Qt::Key_Escape);
    EXPECT_EQ(completions_, 1) << "Escape runs the completion";
    EXPECT_EQ(ended_, 1);
}

TEST_F(MergeTest, NewClippingsBecomeLinksOrTexts) {
    // Serves a page on the loopback interface whose title the new link should receive.
    testsupport::LoopbackServer server;
    ASSERT_TRUE(server.start());
    server.route("/x", testsupport::Reply::text("<html><head><title>The X Page</title></head></html>", 200,
                                                "text/html; charset=utf-8"));
    const std::string address = server.url("/x");

    auto& link = sheet({});
    QTest::keyClicks(link.textView(), QString::fromStdString(address));
    // Saving a text that is a URL ends the sheet and runs no completion.
    QTest::mouseClick(link.mergeButton(), Qt::LeftButton);
    EXPECT_EQ(completions_, 0) << "Save runs no completion";
    EXPECT_EQ(ended_, 1);
    // The title arrives after the link is stored, hence the wait for the name.
    ASSERT_TRUE(runUntil([&] {
        auto made = clippingWith("url", address);
        return made && made->urlName() == "The X Page";
    }));
    auto made = clippingWith("url", address);
    EXPECT_EQ(made->text(), std::nullopt);
    EXPECT_EQ(made->deviceName(), Clipping::kDesktopDeviceName);
    // A new link has no text, the desktop device name and an ID starting with "C-".
    EXPECT_TRUE(made->clippingID()->starts_with("C-"));

    ended_ = 0;
    auto& text = sheet({});
    // A text that is not a URL is stored as text, marked to sync, with no URL, by the time the
    // sheet ends.
    QTest::keyClicks(text.textView(), QStringLiteral("two words"));
    QTest::mouseClick(text.mergeButton(), Qt::LeftButton);
    EXPECT_EQ(ended_, 1);
    auto words = clippingWith("text", "two words");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->url(), std::nullopt);
    EXPECT_EQ(words->sync(), true);
}

// --- The panel.

TEST_F(MergeTest, ThePanelPreviewsRowsClosesOnScrollAndOpensSheets) {
    // Forty rows, enough to scroll.
    for (int i = 0; i < 40; ++i) add("row " + std::to_string(i));
    Panel::Configuration configuration;
    configuration.context = context_;
    configuration.pasteboardClippingIDs = [] { return std::vector<std::string>{}; };
    configuration.pasteboardManager = manager();
    Panel panel(configuration);
    // The panel's right edge at 1860 leaves 60 to the right and 1500 to the left.
    panel.setGeometry(1500, 100, 360, 600);
    panel.show();
    settle();
    // Row heights are measured before any row is previewed.
    panel.rowHeights().waitForMeasurements();
    settle();

    panel.preview().previewRow(0);
    settle();
    ASSERT_NE(panel.preview().popover(), nullptr);
    EXPECT_TRUE(panel.preview().popover()->isShown());
    // The popover opens toward the left, MinX, limited to 1500 − 18 wide.
    EXPECT_EQ(panel.preview().popover()->shownEdge(), desktop::Popover::Edge::MinX) << "more room on the left";
    EXPECT_EQ(panel.preview().popoverViewController()->maxWidth(), 1500 - 18);

    // Scrolling to the bottom closes the popover.
    panel.tableView()->verticalScrollBar()->setValue(panel.tableView()->verticalScrollBar()->maximum());
    settle();
    EXPECT_EQ(panel.preview().popover(), nullptr) << "scrolling closes the popover";

    panel.tableView()->selectRow(0);
    // One selected clipping opens no merge sheet.
    panel.preview().merge(panel.selectedClippings());
    EXPECT_EQ(panel.preview().mergeWindowController(), nullptr) << "one clipping is no merge";
    // Adds the second row to the selection, so two clippings are selected.
    panel.tableView()->selectionModel()->select(panel.tableView()->model()->index(1, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    settle();
    ASSERT_EQ(panel.selectedClippings().size(), 2u);
    panel.preview().merge(panel.selectedClippings());
    ASSERT_NE(panel.preview().mergeWindowController(), nullptr);
    EXPECT_TRUE(panel.preview().mergeWindowController()->isVisible());
    // Cancelling the merge closes the sheet and clears the controller.
    panel.preview().mergeWindowController()->cancelMerge();
    settle();
    EXPECT_EQ(panel.preview().mergeWindowController(), nullptr);
}

}  // namespace
