/*
 * Tests PasteboardTypeMap, which moves pasteboard items across X-style clipboard targets (a target
 * name plus its bytes), and the archive that carries items unchanged. planRead chooses which
 * offered targets to fetch and refuses unsafe names. targetsForType names the targets for one
 * type, and itemsFromTargets turns fetched targets into items. targetsForItems is the reverse,
 * with the archive target carrying every item exactly. readItems combines planning, a caller's
 * fetch callback and conversion, and reports skipped targets. setTextCheckInBlocks is a shared
 * switch; every test that changes it sets it back to true.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/desktop/PasteboardItemArchive.h"
#include "platform/desktop/PasteboardTypeMap.h"
#include "platform/foundation/UTF8.h"
#include "tests/platform/desktop/PasteboardTestSupport.h"

using desktop::ClipboardTarget;
using desktop::PasteboardItem;
using desktop::PasteboardItemArchive;
using desktop::PasteboardTypeMap;
using foundation::Data;
using pasteboardtest::item;
using Names = std::vector<std::string>;

namespace {

using pasteboardtest::kText;
constexpr const char* kFile = foundation::kUTTypeFileURL;

// Each row lists the targets an owner offers and the ones worth fetching. The same content under
// several names is fetched once, and the archive, when offered, replaces everything else.
TEST(PasteboardTypeMapTest, PlansToReadEachContentOnce) {
    struct Row {
        const char* name;
        Names offered;
        Names fetch;
    };
    // 300 characters is long enough for planRead to refuse the name.
    const std::string longName(300, 'a');
    const Row rows[] = {
        {"xclip text", {"TARGETS", "UTF8_STRING"}, {"UTF8_STRING"}},
        {"GTK text: one of its five names",
         {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS", "UTF8_STRING", "COMPOUND_TEXT", "TEXT", "STRING",
          "text/plain;charset=utf-8", "text/plain"},
         {"UTF8_STRING"}},
        {"Latin-1 only", {"TARGETS", "STRING"}, {"STRING"}},
        {"Qt image: converted extras left",
         {"image/png", "image/bmp", "image/ppm", "image/x-xbitmap", "image/jpeg", "application/x-qt-image"},
         {"image/png", "image/bmp", "image/jpeg"}},
        {"icon under two names", {"image/x-icon", "image/vnd.microsoft.icon"}, {"image/x-icon"}},
        {"files: URI list, not GNOME's copy of it",
         {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"},
         {"text/uri-list", "UTF8_STRING"}},
        {"GNOME's list alone", {"x-special/gnome-copied-files"}, {"x-special/gnome-copied-files"}},
        {"our archive stands for everything",
         {"text/plain", PasteboardItemArchive::kMIMEType, "image/png"},
         {PasteboardItemArchive::kMIMEType}},
        {"markers and private X atoms",
         {"_QT_SELECTION", "org.nspasteboard.TransientType", "x-kde-passwordManagerHint", "text/html"},
         {"org.nspasteboard.TransientType", "x-kde-passwordManagerHint", "text/html"}},
        {"unsafe names refused",
         {"../../x", longName,
          "a\x01"
          "b",
          "a/./b", "text/plain"},
         {"text/plain"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(PasteboardTypeMap::planRead(r.offered).fetch, r.fetch);
    }
    // refused lists the unsafe names in the order they were offered.
    EXPECT_EQ(PasteboardTypeMap::planRead({"../../x", longName, "ok/type"}).refused, (Names{"../../x", longName}));
}

TEST(PasteboardTypeMapTest, NamesTheTargetsOneTypeNeeds) {
    struct Row {
        const char* name;
        Names offered;
        const char* type;
        Names targets;
        bool direct;
    };
    const char* metadata = "com.tavlo.clipping-metadata";
    // The private type's target comes from the same MIME mapping that targetsForType uses.
    const std::string metadataTarget = foundation::TypeIdentifier::preferredMIMEType(metadata);
    const Row rows[] = {
        {"text under its best name", {"TARGETS", "STRING", "UTF8_STRING", "image/png"}, kText, {"UTF8_STRING"}, true},
        {"Latin-1 text", {"STRING"}, kText, {"STRING"}, true},
        {"an image", {"UTF8_STRING", "image/png"}, foundation::kUTTypePNG, {"image/png"}, true},
        {"not offered", {"UTF8_STRING"}, foundation::kUTTypePNG, {}, false},
        {"a file is in the list's content", {"text/uri-list", "UTF8_STRING"}, kFile, {"text/uri-list"}, false},
        {"a link too",
         {"text/x-moz-url", "text/uri-list"},
         foundation::kUTTypeURL,
         {"text/x-moz-url", "text/uri-list"},
         false},
        {"the hint says whether it is secret",
         {"x-kde-passwordManagerHint"},
         foundation::kConcealedType,
         {"x-kde-passwordManagerHint"},
         false},
        {"our marker beside our archive",
         {PasteboardItemArchive::kMIMEType, metadataTarget, "text/plain"},
         metadata,
         {metadataTarget},
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts direct at the opposite of the expected value, so the check proves targetsForType
        // actually wrote it.
        bool direct = !r.direct;
        EXPECT_EQ(PasteboardTypeMap::targetsForType(r.offered, r.type, &direct), r.targets);
        EXPECT_EQ(direct, r.direct);
    }
}

TEST(PasteboardTypeMapTest, TargetsBecomeItems) {
    struct Row {
        const char* name;
        std::vector<ClipboardTarget> fetched;
        std::vector<PasteboardItem> items;
    };
    // Builds a fetched target from a name and its bytes.
    auto t = [](const char* name, std::string value) { return ClipboardTarget{name, Data::fromString(value)}; };
    // "https://a.org\nA page" as a browser writes it: UTF-16 with a byte-order mark.
    std::string mozURL("\xFF\xFE", 2);
    // A two-byte byte-order mark, then each ASCII character followed by a zero byte, which gives
    // little-endian UTF-16.
    for (char ch : std::string("https://a.org\nA page")) mozURL += std::string{ch, '\0'};
    // STRING is converted to UTF-8. Each URI-list line becomes its own item, with comment lines
    // skipped and the UTF-8 text joined to the first item. Only the hint value "secret" marks an
    // item as concealed.
    const Row rows[] = {
        {"text", {t("UTF8_STRING", "hello")}, {item({{kText, "hello"}})}},
        {"Latin-1 text", {t("STRING", "caf\xE9")}, {item({{kText, "caf\xC3\xA9"}})}},
        {"three files: one item each",
         {t("text/uri-list", "file:///a.png\r\n# comment\r\nfile:///b%20c.txt\r\nfile:///d\r\n"),
          t("UTF8_STRING", "a.png")},
         {item({{kText, "a.png"}, {kFile, "file:///a.png"}}), item({{kFile, "file:///b%20c.txt"}}),
          item({{kFile, "file:///d"}})}},
        {"GNOME's copied files",
         {t("x-special/gnome-copied-files", "copy\nfile:///a\nfile:///b")},
         {item({{kFile, "file:///a"}}), item({{kFile, "file:///b"}})}},
        {"a link in the list",
         {t("text/uri-list", "https://a.org/\r\n")},
         {item({{foundation::kUTTypeURL, "https://a.org/"}})}},
        {"password manager's secret",
         {t("UTF8_STRING", "pw"), t("x-kde-passwordManagerHint", "secret")},
         {item({{kText, "pw"}, {foundation::kConcealedType, "secret"}})}},
        {"hint that is no secret",
         {t("UTF8_STRING", "pw"), t("x-kde-passwordManagerHint", "accepted")},
         {item({{kText, "pw"}})}},
        {"browser link",
         {t("text/x-moz-url", mozURL)},
         {item({{foundation::kUTTypeURL, "https://a.org"}, {foundation::kUTTypeURLName, "A page"}})}},
        {"marker type as it stands",
         {t("UTF8_STRING", "x"), t("org.nspasteboard.TransientType", "")},
         {item({{kText, "x"}, {foundation::kTransientType, ""}})}},
        {"our private type",
         {t("application/x-tavlo-clipping-metadata", "C-1")},
         {item({{"com.tavlo.clipping-metadata", "C-1"}})}},
        {"unknown MIME type kept by name",
         {t("application/x-thing", "z")},
         {item({{"dyn.mime.application/x-thing", "z"}})}},
        {"nothing", {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(PasteboardTypeMap::itemsFromTargets(r.fetched), r.items);
    }
}

TEST(PasteboardTypeMapTest, OurItemsCrossTheClipboardExactly) {
    // The three items give plain text and its UTF-8 name, the private type, the URI list and
    // GNOME's copy of it, with the archive last.
    auto targets = PasteboardTypeMap::targetsForItems(pasteboardtest::threeItems());
    Names names;
    for (const auto& target : targets) names.push_back(target.name);
    EXPECT_EQ(names, (Names{"text/plain", "text/plain;charset=utf-8", "application/x-tavlo-clipping-metadata",
                            "text/uri-list", "x-special/gnome-copied-files", PasteboardItemArchive::kMIMEType}));

    // Read as any owner's targets would be: the archive gives the three items back.
    std::vector<std::string> skipped;
    // Answers a fetch from the targets just produced, and nullopt for any name not among them.
    auto fetch = [&](const std::string& name) -> std::optional<Data> {
        for (const auto& target : targets) {
            if (target.name == name) return target.data;
        }
        return std::nullopt;
    };
    EXPECT_EQ(PasteboardTypeMap::readItems(names, fetch, skipped), pasteboardtest::threeItems());

    // Without the archive (a program that copied only the ordinary targets) the
    // first item's text and every item's file remain.
    Names ordinary(names.begin(), names.end() - 1);
    // Dropping the last name removes the archive, so only ordinary targets are read and the three
    // items merge into one.
    auto items = PasteboardTypeMap::readItems(ordinary, fetch, skipped);
    EXPECT_EQ(items,
              (std::vector<PasteboardItem>{
                  item({{kText, "first"}, {"com.tavlo.clipping-metadata", "C-1"}, {kFile, "file:///tmp/x%20y.txt"}})}));
    EXPECT_TRUE(skipped.empty());
}

// A concealed item must also offer the password-manager hint, at index 2, with the value "secret".
TEST(PasteboardTypeMapTest, ConcealedItemOffersThePasswordManagerHint) {
    auto targets = PasteboardTypeMap::targetsForItems({item({{kText, "pw"}, {foundation::kConcealedType, ""}})});
    ASSERT_GE(targets.size(), 3u);
    EXPECT_EQ(targets[2].name, "x-kde-passwordManagerHint");
    EXPECT_EQ(targets[2].data.toString(), "secret");
}

TEST(PasteboardTypeMapTest, MalformedArchiveFallsBackToTheOtherTargets) {
    Names offered{"UTF8_STRING", PasteboardItemArchive::kMIMEType};
    std::vector<std::string> skipped;
    // The archive target returns bytes that do not decode, so readItems falls back to UTF8_STRING
    // and records the archive as skipped with " (malformed)" appended.
    auto fetch = [](const std::string& name) -> std::optional<Data> {
        return Data::fromString(name == "UTF8_STRING" ? "plain" : "TLPBITM1\xff\xff\xff\xff");
    };
    auto items = PasteboardTypeMap::readItems(offered, fetch, skipped);
    EXPECT_EQ(items, (std::vector<PasteboardItem>{item({{kText, "plain"}})}));
    EXPECT_EQ(skipped, (Names{std::string(PasteboardItemArchive::kMIMEType) + " (malformed)"}));
}

// The order of fetch calls shows the priority, with the hint and text first and unknown types
// last. The item's types still follow the owner's order. A hint value other than "secret" adds no
// concealed type.
TEST(PasteboardTypeMapTest, ReadsWhatAClippingNeedsMostFirstAndKeepsTheOwnersOrder) {
    Names offered{
        "application/x-other",      "text/uri-list", "image/png", "text/html", "text/x-moz-url", "UTF8_STRING",
        "x-kde-passwordManagerHint"};
    Names asked;
    std::vector<std::string> skipped;
    auto fetch = [&](const std::string& name) -> std::optional<Data> {
        asked.push_back(name);
        if (name == "x-kde-passwordManagerHint") return Data::fromString("other");
        if (name == "text/uri-list") return Data::fromString("file:///tmp/a\r\n");
        return Data::fromString(name);
    };
    auto items = PasteboardTypeMap::readItems(offered, fetch, skipped);
    EXPECT_EQ(asked, (Names{"x-kde-passwordManagerHint", "UTF8_STRING", "text/x-moz-url", "text/html", "image/png",
                            "text/uri-list", "application/x-other"}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].types(), (Names{"dyn.mime.application/x-other", foundation::kUTTypePNG, foundation::kUTTypeHTML,
                                       foundation::kUTTypeURL, kText, kFile}));
}

// Trailing NULs are dropped and an inner NUL becomes U+FFFD. Each byte that is not part of a valid
// UTF-8 character becomes U+FFFD; for example the three surrogate bytes give three marks.
TEST(PasteboardTypeMapTest, TextIsReadByOneRule) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Row rows[] = {
        {"plain", "same words", "same words"},
        {"a C string's terminator", std::string("same words\0", 11), "same words"},
        {"several", std::string("same words\0\0\0", 13), "same words"},
        {"only NULs", std::string("\0\0", 2), ""},
        {"a NUL inside", std::string("a\0b", 3), "a\uFFFDb"},
        {"multi-byte kept", "caf\u00E9 \u20AC \U0001F600", "caf\u00E9 \u20AC \U0001F600"},
        {"Latin-1 byte", "caf\xE9", "caf\uFFFD"},
        {"cut sequence at the end", "ab\xE2\x82", "ab\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a NUL inside a word of ASCII", std::string("abcdefg\0hijklmnop", 18), "abcdefg\uFFFDhijklmnop"},
        {"a Latin-1 byte inside a word of ASCII",
         "abc\xE9"
         "defghijklmnop",
         "abc\uFFFDdefghijklmnop"},
        {"letters between runs of ASCII", "abcdefghijk\u00E9lmnopqrstu\xFFvwxyz",
         "abcdefghijk\u00E9lmnopqrstu\uFFFDvwxyz"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both checking modes must give the same result.
        for (bool inBlocks : {true, false}) {
            PasteboardTypeMap::setTextCheckInBlocks(inBlocks);
            EXPECT_EQ(PasteboardTypeMap::cleanedText(Data::fromString(r.bytes)).toString(), r.text) << inBlocks;
        }
        // Block mode is restored before readItems so the whole path is tested with the default.
        PasteboardTypeMap::setTextCheckInBlocks(true);
        std::vector<std::string> skipped;
        auto items = PasteboardTypeMap::readItems(
            {"text/plain;charset=utf-8"},
            [&](const std::string&) { return std::optional<Data>(Data::fromString(r.bytes)); }, skipped);
        // A text of only NULs gives no item, so there is nothing to compare.
        if (r.text.empty()) continue;
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].string(kText), r.text);
    }
}

// Builds at least 9 MiB (9 << 20 = 9437184 bytes) of one-, two-, three- and four-byte characters,
// enough to span many blocks and parts.
void checkLargeText() {
    std::string large;
    while (large.size() < (size_t{9} << 20)) large += "caf\u00E9 \u20AC\U0001F600 ";
    // Valid text must come back byte for byte.
    EXPECT_EQ(PasteboardTypeMap::cleanedText(Data::fromString(large)).view(), large);
    // The start of a character: its first byte, and any bytes after it, are what a fault there leaves.
    const size_t euro = large.find("\u20AC", large.size() / 2);
    // Faults at the first byte, at a euro sign's lead byte past the middle, and at the last byte,
    // which is a space.
    for (size_t at : {size_t{0}, euro, large.size() - 1}) {
        SCOPED_TRACE(at);
        for (char fault : {'\0', '\xFF'}) {
            std::string faulty = large;
            faulty[at] = fault;
            std::string repaired = faulty;
            // The byte, and the bytes of its character left without their start, each become U+FFFD.
            size_t end = at + 1;
            while (end < faulty.size() && (static_cast<unsigned char>(faulty[end]) & 0xC0) == 0x80) ++end;
            repaired.replace(at, end - at, [&] {
                std::string marks;
                for (size_t k = at; k < end; ++k) marks += "\uFFFD";
                return marks;
            }());
            // A NUL in the last byte is trailing, so it is removed rather than marked.
            if (at == faulty.size() - 1 && fault == '\0') repaired.resize(at);  // a trailing NUL goes
            EXPECT_TRUE(PasteboardTypeMap::cleanedText(Data::fromString(faulty)).view() == repaired);
        }
    }
}

// A large text is checked in blocks, or byte-wise in parts each from a
// character's start: letters cut by the blocks' or parts' edges are whole,
// and a fault anywhere is repaired as in a short text.
TEST(PasteboardTypeMapTest, ALargeTextIsCheckedWholeInParts) {
    for (bool inBlocks : {true, false}) {
        SCOPED_TRACE(inBlocks ? "in blocks" : "byte-wise");
        PasteboardTypeMap::setTextCheckInBlocks(inBlocks);
        checkLargeText();
    }
    // Restores the default for later tests.
    PasteboardTypeMap::setTextCheckInBlocks(true);
}

// Whether bytes follow the text rule as a decoder tells it: every character
// decodes and encodes back to the same bytes, and none is NUL.
bool decodesBack(const std::string& bytes) {
    // decodeUTF8 advances i past one character. Re-encoding it must reproduce the same bytes, so a
    // sequence the decoder replaced or read differently counts as breaking the rule.
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        const uint32_t character = foundation::decodeUTF8(bytes, i);
        std::string again;
        foundation::appendUTF8(again, character);
        if (character == 0 || bytes.compare(start, i - start, again) != 0) return false;
    }
    return true;
}

// The check looks at blocks of 32 bytes, each byte with the three before it:
// every pair of bytes, and every lead byte with the second, third and fourth
// bytes that decide about a character, is judged as a decoder judges it, at a
// block's start, across a block's end, at the end of a text that ends inside
// a block and at the end of one that ends with a block. A text that follows
// the rule is kept without a copy; any other is repaired.
TEST(PasteboardTypeMapTest, EveryShortSequenceIsJudgedAsADecoderJudgesIt) {
    const unsigned char decisive[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                      0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
    int misjudged = 0;
    // Builds before 'a' bytes, then the sequence, then after. The test compares whether
    // cleanedText kept the bytes with decodesBack's verdict, reports the first five disagreements
    // and counts them all.
    auto judge = [&](size_t before, std::initializer_list<unsigned char> sequence, const char* after) {
        std::string bytes(before, 'a');
        for (unsigned char b : sequence) bytes += static_cast<char>(b);
        bytes += after;
        Data text = Data::fromString(bytes);
        // Kept means the output bytes equal the input bytes.
        const bool kept = PasteboardTypeMap::cleanedText(text).bytes() == text.bytes();
        if (kept != decodesBack(bytes) && ++misjudged <= 5) {
            std::string shown;
            for (unsigned char b : sequence) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned>(b));
                shown += hex;
            }
            ADD_FAILURE() << "after " << before << " bytes:" << shown << (kept ? " kept" : " repaired");
        }
    };
    // Every byte pair is tried at offset 0, across the 32-byte block end (31 + 2 = 33), ending
    // inside the second block (40 + 2 = 42) and ending exactly with it (62 + 2 = 64).
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const unsigned char a = static_cast<unsigned char>(first), b = static_cast<unsigned char>(second);
            judge(0, {a, b}, "bcd");
            judge(31, {a, b}, "bcd");
            judge(40, {a, b}, "");
            judge(62, {a, b}, "");
        }
    }
    for (int lead = 0xC0; lead < 256; ++lead) {
        const unsigned char a = static_cast<unsigned char>(lead);
        for (unsigned char b : decisive) {
            for (unsigned char c : decisive) {
                // A three-byte sequence crosses the block end (30 + 3 = 33), ends inside a block
                // (43) or ends with one (61 + 3 = 64).
                judge(30, {a, b, c}, "bcd");
                judge(40, {a, b, c}, "");
                judge(61, {a, b, c}, "");
                if (lead < 0xE0) continue;  // a fourth byte decides nothing after a two-byte lead
                for (unsigned char d : decisive) {
                    // The four-byte tails (40 + 4 = 44 and 60 + 4 = 64) are only tried for leads
                    // from 0xF0, the ones whose fourth byte belongs to the character.
                    judge(30, {a, b, c, d}, "bcd");
                    if (lead < 0xF0) continue;
                    judge(40, {a, b, c, d}, "");
                    judge(60, {a, b, c, d}, "");
                }
            }
        }
    }
    EXPECT_EQ(misjudged, 0);
}

// A reply fits only when its type can carry the target asked for, in 8-bit format. For example, a
// text target accepts TEXT but not INTEGER or image/png, and None with length 0 fits.
TEST(PasteboardTypeMapTest, RepliesMustFitTheTargetAskedFor) {
    struct Row {
        const char* target;
        const char* type;
        int format;
        size_t length;
        bool fits;
    };
    const Row rows[] = {
        {"UTF8_STRING", "UTF8_STRING", 8, 4, true},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, 4, true},
        {"text/plain", "UTF8_STRING", 8, 4, true},
        {"UTF8_STRING", "TEXT", 8, 4, true},
        {"UTF8_STRING", "INTEGER", 32, 4, false},
        {"UTF8_STRING", "INTEGER", 8, 4, false},
        {"UTF8_STRING", "UTF8_STRING", 16, 4, false},
        {"UTF8_STRING", "image/png", 8, 4, false},
        {"STRING", "ATOM", 32, 4, false},
        {"image/png", "image/png", 8, 4, true},
        {"image/png", "image/png", 32, 4, false},
        {"UTF8_STRING", "None", 8, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.target) + " as " + r.type);
        EXPECT_EQ(PasteboardTypeMap::replyFits(r.target, r.type, r.format, r.length), r.fits);
    }
}

// Control bytes print as \x escapes, and names over 80 characters are cut and followed by their
// full length.
TEST(PasteboardTypeMapTest, LogShowsHostileNamesHarmlessly) {
    EXPECT_EQ(PasteboardTypeMap::describeTarget("a\nb"), "a\\x0ab");
    EXPECT_EQ(PasteboardTypeMap::describeTarget(std::string(300, 'a')), std::string(80, 'a') + "... (300 characters)");
}

// An encoded list must decode back exactly, and any input encode could not have produced must be
// refused.
TEST(PasteboardItemArchiveTest, RefusesWhatItCouldNotHaveWritten) {
    Data good = PasteboardItemArchive::encode(pasteboardtest::threeItems());
    EXPECT_EQ(PasteboardItemArchive::decode(good), pasteboardtest::threeItems());

    // Keeps the first length bytes of the good archive.
    auto cut = [&](size_t length) { return Data(good.bytes(), length); };
    Data trailing = good;
    trailing.append("x", 1);
    struct Row {
        const char* name;
        Data bytes;
    };
    const Row rows[] = {
        {"empty", Data()},
        {"other magic", Data::fromString("TLPBITM2\0\0\0\0")},
        {"cut short", cut(good.length() - 1)},
        {"cut in a count", cut(10)},
        {"trailing bytes", trailing},
        {"a billion items claimed", Data::fromString(std::string("TLPBITM1\0\0\0\x40", 12))},
        {"empty type", Data::fromString(std::string("TLPBITM1\1\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 28))},
        {"data longer than the archive",
         Data::fromString(std::string("TLPBITM1\1\0\0\0\1\0\0\0\1\0\0\0x\xff\xff\xff\xff\xff\xff\xff\xff", 29))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(PasteboardItemArchive::decode(r.bytes));
    }
    // An empty list also survives the round trip.
    EXPECT_EQ(PasteboardItemArchive::decode(PasteboardItemArchive::encode({})), std::vector<PasteboardItem>{});
}

}  // namespace
