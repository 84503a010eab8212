// Copy-back: clippings put on a pasteboard as stored, through a template or
// several at once, and what a write to the general pasteboard records.

#include "tests/kit/CaptureFixture.h"

#include <sqlite3.h>

#include "platform/desktop/PasteboardTypeMap.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/store/Statement.h"
#include "tests/kit/TestImages.h"
#include "tests/platform/desktop/PasteboardTestSupport.h"

namespace {

namespace fs = std::filesystem;
using pasteboardtest::kText;
using pasteboardtest::kMetadata;
// A fixed date long past: a copy that moves a clipping to the top replaces it, and a copy that
// must not move it leaves it equal to kOld.
const foundation::Date kOld(1000);

// The copy counter is kept per bundle version, under a key built from CFBundleVersion, so the test
// reads the same counter the manager increments.
std::string counterKey() {
    std::optional<std::string> version;
    if (auto* value = foundation::Bundle::main()->infoDictionary().get("CFBundleVersion"))
        version = value->stringValue();
    return foundation::format("TavloToClipboard-%@", version);
}

class TLPasteboardManagerCopyBackTest : public capturetest::CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        start();
        // Whatever start() posted is dropped, so each test sees only the notifications of its own
        // copies.
        notifications_.clear();
    }

    // Each clipping is saved with a fresh ID, both dates at kOld and sync off, so any change a
    // copy makes shows against these values; a failed save is recorded but the object is still
    // returned.
    std::shared_ptr<Clipping> clipping(std::optional<std::string> text, std::optional<std::string> url = std::nullopt) {
        auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        c->setClippingID(Clipping::makeClippingID());
        c->setText(text);
        c->setUrl(url);
        c->setTavloDate(kOld);
        c->setModifiedDate(kOld);
        c->setSync(false);
        EXPECT_TRUE(context_->save().ok());
        return c;
    }
    // Puts the file where the store expects asset number index of the given type, creating the
    // clipping's folders first; the ASSERT returns from this helper only, not from the calling
    // test.
    static void writeAsset(const Clipping& c, int64_t index, const std::string& type, const std::string& contents) {
        auto url =
            NSFileManagerExtras::URLForAssetFile(c.clippingID(), *NSFileManagerExtras::assetFileName(index, type));
        fs::create_directories(url->filePath().parent_path());
        ASSERT_TRUE(foundation::Data::fromString(contents).writeToFile(url->filePath()));
    }
    // The clipboard once the copy's files were read and its items written.
    std::vector<desktop::PasteboardItem> written() {
        // Copy-back reads the files first and writes the clipboard from the main queue, so the
        // queue must be drained before the items are looked at.
        dispatch::MainQueue::runUntilIdle();
        return memory_->items();
    }
};

// Runs without the fixture, on its own temporary home and store. From the rows: {title} takes the
// link name, {url} the link or else its source, {text} the text; a missing value is empty; only
// these exact lowercase names count; and values put in are not scanned again, so "see {url}" stays
// as it is.
TEST(TLPasteboardManagerTemplateTest, FillsEachPlaceholderOfTheTemplateOnce) {
    testsupport::TempHome home;
    auto coordinator =
        TLDatabaseManager({capturetest::modelResource(), home.dataHome() / "Tavlo"}).persistentStoreCoordinator();
    store::Context context(coordinator);
    struct Row {
        const char* name;
        std::string format;
        std::optional<std::string> text, urlName, url, urlSource;
        std::string expected;
    };
    const Row rows[] = {
        {"title and source link", "{title}: {url}", {}, {}, {}, "https://src.org/p", ": https://src.org/p"},
        {"the link wins over the source", "{url}", {}, {}, "https://a.org", "https://src.org", "https://a.org"},
        {"HTML link",
         "<a href=\"{url}\">{title}</a>",
         {},
         "A & B",
         "https://a.org",
         {},
         "<a href=\"https://a.org\">A & B</a>"},
        {"Markdown link", "[{title}]({url})", {}, "Page", "https://a.org", {}, "[Page](https://a.org)"},
        {"quote",
         "\"{text}\"\n\n- {title} ({url})",
         "words",
         "Page",
         "https://a.org",
         {},
         "\"words\"\n\n- Page (https://a.org)"},
        {"every occurrence", "{text}{text}", "ab", {}, {}, {}, "abab"},
        {"a text holding placeholders stays as it is",
         "{text}",
         "see {url} and {title}",
         "T",
         "https://a.org",
         {},
         "see {url} and {title}"},
        {"a title holding a placeholder stays as it is", "{title} {text}", "x", "{text}", {}, {}, "{text} x"},
        {"missing values are empty", "[{text}|{title}|{url}]", {}, {}, {}, {}, "[||]"},
        {"no placeholders", "plain {Text} {url", "x", {}, {}, {}, "plain {Text} {url"},
        {"braces around a placeholder", "{{text}}", "x", {}, {}, {}, "{x}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = std::static_pointer_cast<Clipping>(context.insertNewObject(Clipping::kEntityName));
        c->setText(row.text);
        c->setUrlName(row.urlName);
        c->setUrl(row.url);
        c->setUrlSource(row.urlSource);
        // For "{{text}}" with text x only the inner placeholder is replaced, giving "{x}"; in the
        // HTML row "A & B" is put in without escaping.
        EXPECT_EQ(TLPasteboardManager::stringByFillingTemplate(row.format, *c), row.expected);
    }
}

TEST_F(TLPasteboardManagerCopyBackTest, OneClippingGoesBackAsStoredOrAsPlainText) {
    // The RTF asset is stored as item 0 and items is set to 1, so the default copy writes the
    // stored RTF and tags the item with the clipping's ID under the metadata type.
    auto rich = clipping("bold {url}");
    rich->setItems(1);
    writeAsset(*rich, 0, foundation::kUTTypeRTF, "{\\rtf1 bold}");
    manager_->copyClippingToGeneralPasteboard(rich);
    auto items = written();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].hasType(foundation::kUTTypeRTF));
    EXPECT_EQ(items[0].string(kMetadata), rich->clippingID());

    // Plain-text mode: the text alone, with its "{url}" untouched.
    TLSettings()->setBool(true, TLUserDefaultsPlainTextMode);
    manager_->copyClippingToGeneralPasteboard(rich);
    items = written();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].types(), (std::vector<std::string>{kText, kMetadata}));
    EXPECT_EQ(items[0].string(kText), "bold {url}");
    EXPECT_EQ(rich->tavloTemplate(), "{text}");
}

TEST_F(TLPasteboardManagerCopyBackTest, AnItemCountPastTheCapWritesNoMoreItemsThanTheCap) {
    // As a damaged row or another device's record may hold it.
    auto text = clipping("counted wrong");
    // setValueForKey stores the raw count past the setter; reading it back already gives
    // kMaxItems, and the copy writes that many items, not 20000.
    ASSERT_TRUE(text->setValueForKey("items", store::Value(int64_t{20000})));
    ASSERT_TRUE(context_->save().ok());
    EXPECT_EQ(text->items(), Clipping::kMaxItems);
    manager_->copyClippingToGeneralPasteboard(text);
    auto items = written();
    ASSERT_EQ(items.size(), size_t(Clipping::kMaxItems));
    EXPECT_EQ(items[0].string(kText), "counted wrong");
}

TEST_F(TLPasteboardManagerCopyBackTest, ATemplateWritesOneTextItem) {
    auto link = clipping(std::nullopt);
    link->setUrlSource("https://src.org/page");
    manager_->copyClippings({link}, std::string("{title}: {url}"), general_, false);
    auto items = written();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].string(kText), ": https://src.org/page");
    EXPECT_EQ(items[0].string(kMetadata), link->clippingID());
    EXPECT_EQ(link->tavloTemplate(), "{title}: {url}");
}

TEST_F(TLPasteboardManagerCopyBackTest, SeveralTextsJoinInOneItem) {
    auto a = clipping("first");
    auto link = clipping(std::nullopt, "https://a.org/");
    auto empty = clipping(std::nullopt);
    auto b = clipping("second");
    // Texts are joined with newlines in list order; the link-only clipping gives its link and the
    // empty one gives no line. With several clippings the metadata is an empty string, while the
    // settings keep every ID in order, the empty clipping's too.
    manager_->copyClippings({a, link, empty, b}, std::string("{title}"), general_, false);
    auto items = written();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].string(kText), "first\nhttps://a.org/\nsecond");
    EXPECT_EQ(items[0].string(kMetadata), "");
    EXPECT_EQ(
        TLSettings()->stringArrayForKey(TLUserDefaultsPasteboardClippingIDs),
        (std::vector<std::string>{*a->clippingID(), *link->clippingID(), *empty->clippingID(), *b->clippingID()}));
    // The template is recorded, not applied.
    EXPECT_EQ(b->tavloTemplate(), "{title}");
    // The last clipping's pasteboard index is its position in the list, 3.
    EXPECT_EQ(b->pasteboardIndex(), 3);
}

// An image clipping pasted into an editor: the image first, then the same
// picture as HTML (for a rich-text editor that takes no image type), and a
// file link to a copy that stays as long as the clipping, whatever a launch
// empties, and goes with it.
TEST_F(TLPasteboardManagerCopyBackTest, AnImageClippingOffersItsImageFirstAndAFileThatStaysWithTheClipping) {
    auto image = clipping(std::nullopt);
    image->setImage(foundation::kUTTypePNG);
    const std::string png = kittest::pngBytes(Qt::red);
    writeAsset(*image, 0, foundation::kUTTypePNG, png);
    manager_->copyClippingToGeneralPasteboard(image);
    auto items = written();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].string(foundation::kUTTypeHTML),
              "<img src=\"data:image/png;base64," + foundation::Data::fromString(png).base64Encoded() + "\">");
    // What other programs are offered, in order.
    std::vector<std::string> targets;
    for (const auto& target : desktop::PasteboardTypeMap::targetsForItems(items)) targets.push_back(target.name);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), "image/png") << "the image itself first";
    // A name that is missing gets targets.size() from at, so it counts as last in the comparison
    // below.
    auto at = [&](const char* name) { return std::find(targets.begin(), targets.end(), name) - targets.begin(); };
    EXPECT_LT(at("text/html"), at("text/uri-list")) << ::testing::PrintToString(targets);

    auto link = items[0].string(foundation::kUTTypeFileURL);
    ASSERT_TRUE(link);
    // The offered file sits in the clipping's own assets folder, under kOfferedFilesFolder, and
    // holds the PNG bytes unchanged; the temporary directory is not even created.
    const fs::path file = foundation::URL::parse(*link)->filePath();
    const fs::path folder = NSFileManagerExtras::URLForClippingAssetsWithID(image->clippingID())->filePath();
    EXPECT_EQ(file.parent_path(), folder / Clipping::kOfferedFilesFolder);
    EXPECT_EQ(foundation::Data::contentsOfFile(file).value(), foundation::Data::fromString(png));
    EXPECT_FALSE(fs::exists(foundation::Paths::temporaryDirectory())) << "nothing in the folder a launch empties";

    // A clipping with text of its own offers no picture as HTML: the rich
    // editor would take the picture without the text.
    auto captioned = clipping("caption");
    captioned->setImage(foundation::kUTTypePNG);
    writeAsset(*captioned, 0, foundation::kUTTypePNG, png);
    manager_->copyClippingToGeneralPasteboard(captioned);
    items = written();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].hasType(foundation::kUTTypeHTML));

    // The file goes with the clipping.
    manager_->deleteClipping(image);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(TLPasteboardManagerCopyBackTest, ImagesOfSeveralClippingsBecomeItemsWithFileLinks) {
    auto text = clipping("caption");
    auto one = clipping(std::nullopt);
    one->setImage(foundation::kUTTypePNG);
    writeAsset(*one, 0, foundation::kUTTypePNG, kittest::pngBytes(Qt::red));
    auto two = clipping(std::nullopt);
    two->setImage(foundation::kUTTypePNG);
    writeAsset(*two, 0, foundation::kUTTypePNG, kittest::pngBytes(Qt::green));
    writeAsset(*two, 1, foundation::kUTTypePNG, kittest::pngBytes(Qt::blue));
    writeAsset(*two, 2, foundation::kUTTypePNG, "not an image");  // skipped

    // Each readable image becomes its own item, in clipping then asset order: one's image 0, then
    // two's images 0 and 1; two's third asset is not an image and yields no item. The text
    // clipping makes no item of its own: its caption rides on the first item.
    manager_->copyClippingsToGeneralPasteboard({text, one, two});
    auto items = written();
    ASSERT_EQ(items.size(), 3u);
    const std::pair<std::shared_ptr<Clipping>, int> sources[] = {{one, 0}, {two, 0}, {two, 1}};
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [source, index] = sources[i];
        EXPECT_EQ(items[i].string(kMetadata), source->clippingID());
        ASSERT_TRUE(items[i].data(foundation::kUTTypePNG));
        // Beside the clipping's assets, where it stays as long as the clipping.
        fs::path copy = NSFileManagerExtras::URLForClippingAssetsWithID(source->clippingID())->filePath() /
                        Clipping::kOfferedFilesFolder / (std::to_string(index) + "." + *source->clippingID() + ".png");
        EXPECT_EQ(items[i].string(foundation::kUTTypeFileURL), foundation::URL::fileURL(copy).absoluteString());
        EXPECT_EQ(foundation::Data::contentsOfFile(copy).value(), *items[i].data(foundation::kUTTypePNG));
        EXPECT_EQ(items[i].hasType(kText), i == 0);
    }
    EXPECT_EQ(items[0].string(kText), "caption");
}

TEST_F(TLPasteboardManagerCopyBackTest, WhatEachKindOfCopyRecords) {
    struct Row {
        const char* name;
        bool general;
        bool remotely;
    };
    const Row rows[] = {{"local copy", true, false}, {"remote copy", true, true}, {"drag", false, false}};
    // A separate pasteboard over its own memory store serves as the drag target, so only general_
    // is the shared clipboard.
    auto drag = std::make_shared<TLMacPasteboard>();
    drag->setPasteboard(std::make_shared<desktop::MemoryPasteboard>());
    TLSettings()->setBool(true, TLUserDefaultsClipboardSync);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = clipping("text");
        // The recorded settings are cleared and the counter, notifications and start time are
        // taken afresh, so each row sees only what its own copy recorded.
        TLSettings()->removeObjectForKey(TLUserDefaultsPasteboardChangeCount);
        TLSettings()->removeObjectForKey(TLUserDefaultsPasteboardClippingIDs);
        TLSettings()->removeObjectForKey(TLUserDefaultsClipboardSyncTavloDate);
        const int64_t counter = TLSettings()->integerForKey(counterKey());
        notifications_.clear();
        auto before = foundation::Date::now();

        manager_->copyClippings({c}, row.general ? general_ : std::shared_ptr<TLPasteboard>(drag), row.remotely);

        // Only the general pasteboard is written through the main queue; the drag pasteboard is
        // read without draining it, so that write is done before copyClippings returns.
        if (row.general) written();
        EXPECT_EQ((row.general ? memory_ : drag->pasteboard())->items().at(0).string(kText), "text");
        // Any write to the general pasteboard, local or remote, records the change count, the IDs,
        // one more on the counter and a notification, and saves the pasteboard; a drag records
        // none of these.
        if (row.general) {
            EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsPasteboardChangeCount), memory_->changeCount());
            EXPECT_EQ(TLSettings()->stringArrayForKey(TLUserDefaultsPasteboardClippingIDs),
                      std::vector<std::string>{*c->clippingID()});
            EXPECT_EQ(TLSettings()->integerForKey(counterKey()), counter + 1);
            EXPECT_EQ(notifications_, std::vector<std::vector<std::string>>{{*c->clippingID()}});
            EXPECT_TRUE(general_->isSaved());
        } else {
            EXPECT_TRUE(TLSettings()->objectForKey(TLUserDefaultsPasteboardChangeCount).isNull());
            EXPECT_EQ(TLSettings()->integerForKey(counterKey()), counter);
            EXPECT_TRUE(notifications_.empty());
        }
        // Only a local copy to the general pasteboard moves the clipping to the top: new dates,
        // style 1, sync on, index 0, the sync date mirrored in the settings, and the context
        // saved. A remote copy or a drag leaves the kOld values.
        const bool moved = row.general && !row.remotely;
        if (moved) {
            EXPECT_GE(c->tavloDate()->timeIntervalSince1970(), before.timeIntervalSince1970());
            EXPECT_GE(c->modifiedDate()->timeIntervalSince1970(), before.timeIntervalSince1970());
            EXPECT_EQ(c->tavloStyle(), 1);
            EXPECT_EQ(c->sync(), true);
            EXPECT_EQ(c->pasteboardIndex(), 0);
            EXPECT_EQ(TLSettings()->dateForKey(TLUserDefaultsClipboardSyncTavloDate), c->tavloDate());
            EXPECT_FALSE(context_->hasChanges());  // saved
        } else {
            EXPECT_EQ(c->tavloDate(), kOld);
            EXPECT_EQ(c->modifiedDate(), kOld);
            EXPECT_EQ(c->sync(), false);
            EXPECT_FALSE(c->pasteboardIndex());
            EXPECT_TRUE(TLSettings()->objectForKey(TLUserDefaultsClipboardSyncTavloDate).isNull());
        }
    }
}

// A clipping whose row the store refuses to read (a value past what it reads:
// a damaged store) reads as nil; copied, it would be an empty clipboard and a
// row moved to the top. It is copied nowhere, alone or with others: the
// clipboard, what is recorded about it and the row stay as they were.
TEST_F(TLPasteboardManagerCopyBackTest, AClippingTheStoreRefusesToReadIsCopiedNowhere) {
    clipping("sound");
    clipping("damaged");
    // An empty block on the parent context waits for the work already queued there, so the saved
    // rows are in the file before it is changed behind the store's back.
    database_->parentManagedObjectContext()->performBlockAndWait([] {});  // in the file
    const fs::path file = home_.dataHome() / "Tavlo" / "datastore";
    // Opens the store file directly for one statement and returns the first column of the first
    // row, or an empty string when there is none.
    auto sql = [&file](const std::string& statement) {
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::string answer;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return answer;
    };
    // One byte past kMaxValueBytes; zeroblob gives that many zero bytes, cast to text, in place of
    // the word "damaged".
    const std::string size = std::to_string(store::Statement::kMaxValueBytes + 1);
    sql("UPDATE Clipping SET text = CAST(zeroblob(" + size + ") AS TEXT) WHERE text = 'damaged'");
    const std::string damagedRow =
        "SELECT length(CAST(text AS BLOB)) || ' ' || tavloDate FROM Clipping WHERE text <> 'sound'";
    // Byte length and date of the damaged row; the prefix check proves the update landed, and the
    // same query at the end proves the row was not touched.
    const std::string stored = sql(damagedRow);
    ASSERT_EQ(stored.rfind(size + " ", 0), 0u) << stored;

    // The history as the panel and the script fetch it: faults by date.
    store::FetchRequest request(Clipping::kEntityName);
    request.sortDescriptors = {{"tavloDate", false}};
    auto found = context_->fetch(request);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found.value().size(), 2u);
    std::shared_ptr<Clipping> damaged, sound;
    // hasReadableRow tells the two apart, whatever order their equal dates give them.
    for (const auto& object : found.value())
        (object->hasReadableRow() ? sound : damaged) = std::static_pointer_cast<Clipping>(object);
    ASSERT_TRUE(damaged && sound);
    EXPECT_FALSE(damaged->text());
    EXPECT_EQ(sound->text(), "sound");

    copy({desktop::PasteboardItem({{kText, foundation::Data::fromString("before")}})});
    const int64_t changeCount = memory_->changeCount();
    // The clipboard holds "before"; with the recorded change count removed, any write by the
    // manager would show in the settings as well as on the clipboard.
    TLSettings()->removeObjectForKey(TLUserDefaultsPasteboardChangeCount);
    // Alone or beside a readable clipping, the damaged one stops the whole copy: the change count
    // stays the same and the clipboard still holds "before".
    for (const auto& copied : {std::vector<std::shared_ptr<Clipping>>{damaged}, {sound, damaged}}) {
        manager_->copyClippings(copied, general_);
        auto items = written();
        EXPECT_EQ(memory_->changeCount(), changeCount);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].string(kText), "before");
    }
    EXPECT_TRUE(TLSettings()->objectForKey(TLUserDefaultsPasteboardChangeCount).isNull());
    EXPECT_TRUE(notifications_.empty());
    EXPECT_EQ(sound->tavloDate(), kOld);
    EXPECT_FALSE(context_->hasChanges());
    // Each of the two refused copies logs one error under the pasteboard context.
    EXPECT_EQ(errorsIn(TLLogContextPasteboard).size(), 2u);
    database_->parentManagedObjectContext()->performBlockAndWait([] {});
    EXPECT_EQ(sql(damagedRow), stored);
}

TEST_F(TLPasteboardManagerCopyBackTest, TheClipboardIsWrittenOnceTheFilesWereReadOffTheMainThread) {
    manager_.reset();
    TLPasteboardManager::Configuration configuration;
    // A serial writer queue makes the file reads run off the main thread, so the copy call returns
    // before anything is written.
    configuration.writerQueue = dispatch::Queue::createSerial("test.copy-back");
    start(std::move(configuration));
    auto c = clipping(std::nullopt);
    c->setImage(foundation::kUTTypePNG);
    writeAsset(*c, 0, foundation::kUTTypePNG, kittest::pngBytes(Qt::red));
    const int64_t before = memory_->changeCount();
    manager_->copyClippingToGeneralPasteboard(c);
    EXPECT_EQ(memory_->changeCount(), before);  // written on the main queue, after the read
    // After waiting for the item to appear, the recorded change count matches the clipboard's, so
    // it was taken after the write.
    ASSERT_TRUE(runUntil([&] { return !memory_->items().empty(); }));
    EXPECT_TRUE(memory_->items()[0].data(foundation::kUTTypePNG));
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsPasteboardChangeCount), memory_->changeCount());
}

TEST_F(TLPasteboardManagerCopyBackTest, TheProgramsOwnCopyIsNotCapturedAgain) {
    auto c = clipping("mine");
    manager_->copyClippingToGeneralPasteboard(c);
    written();
    // After tick, savedClippings still counts only the clipping made above, so the program's own
    // write did not become a new clipping.
    tick();
    EXPECT_EQ(savedClippings().size(), 1u);
}

}  // namespace
