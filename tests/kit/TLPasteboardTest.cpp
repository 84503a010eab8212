/*
 * Tests TLMacPasteboard against an in-memory pasteboard that the fixture hands it at construction,
 * so every query reads what the test wrote. foreignWrite stands in for another program's write,
 * and storeChangeCount records a count in the application-group defaults. isSaved is true when an
 * item carries the metadata type, or else while the current change count equals the stored one.
 * The later tests cover index lookups, appending, per-item type answers, the base class's support
 * rule and defaults, and the single general pasteboard.
 */
#include <gtest/gtest.h>

#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboard.h"
#include "kit/TLPasteboardItem.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempHome.h"
#include "tests/platform/desktop/PasteboardTestSupport.h"

namespace {

using foundation::Data;
using pasteboardtest::kText;
using pasteboardtest::kMetadata;

// Wraps a type-to-value dictionary in a shared item so that rows and calls can build items inline.
std::shared_ptr<TLPasteboardItem> item(TLPasteboardDictionary dictionary) {
    return std::make_shared<TLPasteboardItem>(dictionary);
}

class TLPasteboardTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so home_ and memory_ exist before the body attaches
    // memory_ to pasteboard_.
    TLPasteboardTest() { pasteboard_.setPasteboard(memory_); }

    // Another program writes the given items: one change.
    void foreignWrite(std::vector<std::shared_ptr<TLPasteboardItem>> items) {
        // Each item is unwrapped to a copy of its platform item, because the memory pasteboard
        // takes plain desktop items.
        std::vector<desktop::PasteboardItem> plain;
        for (const auto& i : items) plain.push_back(*i->pasteboardItem());
        memory_->externalWrite(plain);
    }
    // isSaved compares the current change count with the value stored here, under the pasteboard
    // change-count key.
    static void storeChangeCount(int64_t count) {
        foundation::UserDefaults::applicationGroup()->setInteger(count, TLUserDefaultsPasteboardChangeCount);
    }

    testsupport::TempHome home_;
    std::shared_ptr<desktop::MemoryPasteboard> memory_ = std::make_shared<desktop::MemoryPasteboard>();
    TLMacPasteboard pasteboard_;
};

// The metadata type decides on its own, even with an empty value and whatever count is stored.
TEST_F(TLPasteboardTest, PrivateTypeEvenEmptyMeansSaved) {
    foreignWrite({item({{kMetadata, std::string()}})});
    storeChangeCount(0);
    EXPECT_TRUE(pasteboard_.isSaved());
}

// The second foreign write moves the change count past the stored one, so the same items no longer
// read as saved.
TEST_F(TLPasteboardTest, WithoutPrivateTypeSavedWhileTheCountIsTheStoredOne) {
    foreignWrite({item({{kText, "a"}})});
    storeChangeCount(pasteboard_.changeCount());
    EXPECT_TRUE(pasteboard_.isSaved());
    foreignWrite({item({{kText, "b"}})});
    EXPECT_FALSE(pasteboard_.isSaved());
}

// All three items go in with one write, so the count rises by exactly one; index 2 is the third
// item, and the metadata on the items makes it saved.
TEST_F(TLPasteboardTest, OwnWriteOfThreeItemsIsOneChangeAndSaved) {
    foreignWrite({item({{kText, "before"}})});
    int64_t before = pasteboard_.changeCount();
    pasteboard_.copyPasteboardItems({item({{kText, "1"}, {kMetadata, "C-1"}}), item({{kText, "2"}, {kMetadata, "C-2"}}),
                                     item({{kText, "3"}, {kMetadata, "C-3"}})});
    EXPECT_EQ(pasteboard_.changeCount(), before + 1);
    EXPECT_EQ(pasteboard_.numberOfPasteboardItems(), 3u);
    EXPECT_EQ(pasteboard_.stringForDataTypeAtIndex(kText, 2), "3");
    EXPECT_TRUE(pasteboard_.isSaved());
}

// Indexes count from 0, so index 2 of two items yields nothing, and an index whose item lacks the
// type yields nothing even when a later item has it.
TEST_F(TLPasteboardTest, IndexesPastTheLastItemGiveNothing) {
    foreignWrite({item({{kText, "a"}}), item({{kText, "b"}, {foundation::kUTTypeHTML, "<b>b</b>"}})});
    EXPECT_TRUE(pasteboard_.pasteboardItemAtIndex(1));
    EXPECT_FALSE(pasteboard_.pasteboardItemAtIndex(2));
    EXPECT_EQ(pasteboard_.dataForDataTypeAtIndex(kText, 1), Data::fromString("b"));
    EXPECT_FALSE(pasteboard_.dataForDataTypeAtIndex(kText, 2));
    EXPECT_FALSE(pasteboard_.dataForDataTypeAtIndex(foundation::kUTTypeHTML, 0));
    // Without an index: the first item in order that has the type.
    EXPECT_EQ(pasteboard_.dataForDataType(foundation::kUTTypeHTML), Data::fromString("<b>b</b>"));
    EXPECT_EQ(pasteboard_.stringForDataType(kText), "a");
    EXPECT_TRUE(pasteboard_.containsDataType(foundation::kUTTypeHTML));
    EXPECT_FALSE(pasteboard_.containsDataType(foundation::kUTTypePNG));
    // kText appears in both items but is listed once, in first-seen order.
    EXPECT_EQ(pasteboard_.types(), (std::vector<std::string>{kText, foundation::kUTTypeHTML}));
    // Empty because neither item carries the metadata type.
    EXPECT_TRUE(pasteboard_.pasteboardItemIDs().empty());
}

TEST_F(TLPasteboardTest, AddItemsKeepsTheEarlierItemsFirst) {
    foreignWrite({item({{kText, "earlier"}})});
    int64_t before = pasteboard_.changeCount();
    // The nullptr entry is dropped: only two items result, and the whole add counts as one change
    // appended after the earlier item.
    pasteboard_.addItems({item({{kText, "added"}}), nullptr});
    EXPECT_EQ(pasteboard_.changeCount(), before + 1);
    auto items = pasteboard_.pasteboardItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->text(), "earlier");
    EXPECT_EQ(items[1]->text(), "added");
}

TEST_F(TLPasteboardTest, ItemAnswers) {
    auto rtf = item({{foundation::kUTTypeRTF, "{\\rtf1 x}"}});
    // RTF is not among the supported types, and it gives no text either.
    EXPECT_FALSE(rtf->hasTypes(pasteboard_.supportedTypes()));
    EXPECT_FALSE(rtf->text());

    // Conformance, not equality: UTF-8 text is plain text and text.
    auto text = item({{kText, "x"}});
    EXPECT_TRUE(text->hasTypes({foundation::kUTTypePlainText}));
    EXPECT_TRUE(text->hasTypes({foundation::kUTTypeText}));
    // An empty type list matches nothing.
    EXPECT_FALSE(text->hasTypes({}));
    EXPECT_EQ(item({{foundation::kUTTypePlainText, "plain"}})->text(), "plain");

    // imageType answers whichever of TIFF and PNG comes first in the item's own order, and nothing
    // for other image types such as SVG.
    EXPECT_EQ(item({{foundation::kUTTypeTIFF, "t"}, {foundation::kUTTypePNG, "p"}})->imageType(),
              foundation::kUTTypeTIFF);
    EXPECT_EQ(item({{foundation::kUTTypePNG, "p"}, {foundation::kUTTypeTIFF, "t"}})->imageType(),
              foundation::kUTTypePNG);
    EXPECT_FALSE(item({{"public.svg-image", "s"}})->imageType());

    auto link = item({{foundation::kUTTypeURL, *foundation::URL::parse("https://a.org/x?y=1")},
                      {"public.url-name", "A"},
                      {"count", 5}});
    // The integer value under "count" is not listed among the types; only the URL and the name
    // are.
    EXPECT_EQ(link->types(), (std::vector<std::string>{foundation::kUTTypeURL, "public.url-name"}));
    EXPECT_EQ(link->stringForType(foundation::kUTTypeURL), "https://a.org/x?y=1");
    EXPECT_EQ(link->url(), foundation::URL::parse("https://a.org/x?y=1"));
    EXPECT_EQ(link->urlName(), "A");
    // A URL-typed value that does not parse yields no URL.
    EXPECT_FALSE(item({{foundation::kUTTypeURL, "not a url"}})->url());
}

// A pasteboard that keeps the base class's support test.
class PlainPasteboard : public TLPasteboard {
public:
    // Overrides only the item list and the supported types, borrowing TLMacPasteboard's list, so
    // isSupported runs the base class's own logic.
    explicit PlainPasteboard(std::vector<std::shared_ptr<TLPasteboardItem>> items) : items_(std::move(items)) {}
    std::vector<std::shared_ptr<TLPasteboardItem>> pasteboardItems() override { return items_; }
    std::vector<std::string> supportedTypes() override { return TLMacPasteboard().supportedTypes(); }

private:
    std::vector<std::shared_ptr<TLPasteboardItem>> items_;
};

TEST_F(TLPasteboardTest, BaseClassSupportTest) {
    struct Row {
        const char* name;
        std::vector<std::shared_ptr<TLPasteboardItem>> items;
        bool supported;
    };
    // A concealed item anywhere, or a file URL on any item, makes the whole pasteboard
    // unsupported; an empty pasteboard is unsupported too.
    const Row rows[] = {
        {"text", {item({{kText, "x"}})}, true},
        {"an image", {item({{foundation::kUTTypePNG, "p"}})}, true},
        {"text and a concealed item", {item({{kText, "x"}}), item({{foundation::kConcealedType, ""}})}, false},
        {"text with file URLs", {item({{kText, "x"}, {foundation::kUTTypeFileURL, "file:///a"}})}, false},
        {"rich text only", {item({{foundation::kUTTypeRTF, "r"}})}, false},
        {"nothing", {}, false},
    };
    for (const Row& r : rows) {
        // Labels any failure with the row's name.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(PlainPasteboard(r.items).isSupported(), r.supported);
    }
    // The concrete pasteboard supports everything; the base class answers nothing else.
    EXPECT_TRUE(TLMacPasteboard().isSupported());
    // Base defaults: not saved despite the metadata, change count 0, no item at index 0 though one
    // exists, and no general pasteboard.
    PlainPasteboard base({item({{kText, "x"}, {kMetadata, "C-1"}})});
    EXPECT_FALSE(base.isSaved());
    EXPECT_EQ(base.changeCount(), 0);
    EXPECT_FALSE(base.pasteboardItemAtIndex(0));
    EXPECT_FALSE(TLPasteboard::generalPasteboard());
}

TEST_F(TLPasteboardTest, GeneralPasteboardIsOneObject) {
    auto general = TLMacPasteboard::generalPasteboard();
    ASSERT_TRUE(general);
    // Each call returns the same shared object, and its underlying pasteboard is set.
    EXPECT_EQ(general, TLMacPasteboard::generalPasteboard());
    EXPECT_TRUE(general->pasteboard());
}

}  // namespace
