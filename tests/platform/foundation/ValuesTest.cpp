/*
 * Checks the foundation value types against fixed inputs and outputs: Date's replaceable clock and
 * ISO 8601 text, Data's base64, file writes and copies, UUID text, URL parsing and the web-address
 * rule, and PlistValue's loose conversions. Both clock tests put the system clock back before
 * ending, because the clock is shared by every later test. The file tests work inside a TempHome
 * folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <sys/stat.h>

#include "platform/foundation/Data.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/PlistValue.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UUID.h"
#include "tests/support/TempHome.h"

using namespace foundation;

TEST(DateTest, AnOffsetClockRunsThatFarFromTheSystemsAndBadTextLeavesItAlone) {
    // Only plain decimal seconds are accepted. An empty string, a word, a unit suffix and the
    // non-finite spellings nan and inf all return false and leave the clock as it was.
    for (const char* bad : {"", "soon", "3600s", "nan", "inf"}) EXPECT_FALSE(Date::offsetClock(bad)) << bad;
    const double before = Date::now().timeIntervalSince1970();
    EXPECT_NEAR(before, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 5);
    // The second offset is also measured from before, the reading taken without an offset. So each
    // offsetClock call replaces the last offset instead of adding to it: if they added up, the
    // change would be 3509.5, not -90.5.
    ASSERT_TRUE(Date::offsetClock("3600"));
    EXPECT_NEAR(Date::now().timeIntervalSince1970() - before, 3600, 5);
    ASSERT_TRUE(Date::offsetClock("-90.5"));
    EXPECT_NEAR(Date::now().timeIntervalSince1970() - before, -90.5, 5);
    // An empty function puts the system clock back, so later tests see real time.
    Date::setClock({});
}

TEST(DateTest, InjectedClockAndISOText) {
    // An injected clock is returned exactly, fraction included, so EXPECT_EQ is used rather than a
    // tolerance.
    Date::setClock([] { return 1700000000.5; });
    EXPECT_EQ(Date::now().timeIntervalSince1970(), 1700000000.5);
    Date::setClock({});
    EXPECT_GT(Date::now().timeIntervalSince1970(), 1700000000.0);

    EXPECT_EQ(Date(0).iso8601(), "1970-01-01T00:00:00Z");
    // fromReferenceDate counts from 2001-01-01, while the constructor counts from 1970. A negative
    // count, as in Date(-1), gives a moment before 1970.
    EXPECT_EQ(Date::fromReferenceDate(0).iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date(-1).iso8601(), "1969-12-31T23:59:59Z");
    // description uses a space and a +0000 offset where iso8601 uses T and Z.
    EXPECT_EQ(Date(951782400).description(), "2000-02-29 00:00:00 +0000");
    // Each value must survive text and back bit for bit, so the text has to keep enough fraction:
    // with only six digits, 1e-7 would come back as 0.
    for (double t : {0.0, 1700000000.123456, -12345.25, 1e-7, 4102444800.999999}) {
        SCOPED_TRACE(t);
        auto back = Date::fromISO8601(Date(t).iso8601());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->timeIntervalSince1970(), t);  // exact, not approximately
    }
    // Rejected: month 13, a space in place of T, no zone letter, and a decimal point with no
    // digits after it.
    for (const char* bad :
         {"", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z"})
        EXPECT_FALSE(Date::fromISO8601(bad)) << bad;
}

TEST(DataTest, Base64AndAtomicFiles) {
    EXPECT_EQ(Data::fromString("").base64Encoded(), "");
    EXPECT_EQ(Data::fromString("f").base64Encoded(), "Zg==");
    EXPECT_EQ(Data::fromString("foob").base64Encoded(), "Zm9vYg==");
    EXPECT_EQ(Data::fromBase64(" Zm9v\nYmFy ")->toString(), "foobar");
    EXPECT_FALSE(Data::fromBase64("Zm9v!"));
    EXPECT_FALSE(Data::fromBase64("Zg==Zg"));

    testsupport::TempHome home;
    auto path = home.root() / "file.bin";
    ASSERT_TRUE(Data::fromString("old").writeToFile(path, 0600).ok());
    // Writing over an existing file replaces it whole and applies the given permission bits, which
    // stat checks below.
    ASSERT_TRUE(Data::fromString("new").writeToFile(path, 0600).ok());
    EXPECT_EQ(Data::contentsOfFile(path).value().toString(), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.root()), {}), 6);  // no temporary left
    // A second argument of 2, under the file's 3 bytes, makes the read fail. Reading a folder
    // fails too.
    EXPECT_FALSE(Data::contentsOfFile(path, 2).ok());
    EXPECT_FALSE(Data::contentsOfFile(home.root()).ok());  // a folder
}

TEST(DataTest, CopiesARegularFileInPiecesWithinItsLimit) {
    testsupport::TempHome home;
    const auto before = std::distance(std::filesystem::directory_iterator(home.root()), {});
    auto from = home.root() / "large.bin";
    // The varied pattern means a piece that was written twice, dropped or put out of order would
    // not compare equal.
    std::string bytes(300 * 1024 + 7, '\0');  // several pieces, the last a short one
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 % 251);
    ASSERT_TRUE(Data::fromString(bytes).writeToFile(from).ok());
    auto to = home.root() / "copy.bin";
    ASSERT_TRUE(Data::copyFile(from, to, bytes.size(), 0600).ok());
    EXPECT_EQ(Data::contentsOfFile(to).value().toString(), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Refused: too large, not a regular file, missing, an unwritable place;
    // none leaves a file or a temporary behind.
    auto refused = home.root() / "refused.bin";
    // A limit one byte under the source size refuses the copy with EFBIG.
    EXPECT_EQ(Data::copyFile(from, refused, bytes.size() - 1).error().code, EFBIG);
    EXPECT_FALSE(Data::copyFile(home.root(), refused).ok());
    EXPECT_FALSE(Data::copyFile(home.root() / "missing", refused).ok());
    EXPECT_FALSE(Data::copyFile(from, home.root() / "no folder" / "copy.bin").ok());
    EXPECT_FALSE(std::filesystem::exists(refused));
    // Only large.bin and copy.bin were added to what the folder held at the start.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.root()), {}), before + 2);
}

TEST(UUIDTest, RandomCanonicalUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string s = UUID::random().string();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[8], '-');
        // Index 14 holds the version digit, 4 for random UUIDs, and no lowercase hex letter may
        // appear anywhere.
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(s.find_first_of("89AB", 19), std::string::npos);
        EXPECT_EQ(s.find_first_of("abcdef"), std::string::npos);
        EXPECT_EQ(UUID::parse(s)->string(), s);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Parsing accepts lowercase and prints the uppercase form. Text one hex digit short, or with a
    // wrong separator, fails to parse.
    EXPECT_EQ(UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8")->string(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_FALSE(UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c"));
    EXPECT_FALSE(UUID::parse("6ba7b810x9dad-11d1-80b4-00c04fd430c8"));
}

TEST(URLTest, SchemeAndHostRule) {
    struct Row {
        const char* text;
        bool webAddress;
    };
    // A web address needs a scheme followed by a non-empty host without spaces. A file URL has no
    // host and mailto has no //, so neither counts.
    const Row rows[] = {
        {"https://example.com", true},
        {"http://example.com/a/b?q=1#f", true},
        {"ftp://files.example.org/x", true},
        {"example.com", false},
        {"mailto:someone@example.com", false},
        {"two words", false},
        {"word", false},
        {"https://exa mple.com", false},
        {"file:///home/user/x.png", false},
        {"", false},
        {"http://", false},
    };
    for (const Row& row : rows) EXPECT_EQ(URL::isWebAddress(row.text), row.webAddress) << row.text;
}

TEST(URLTest, ComponentsAndFileURLs) {
    // The scheme is lowercased and the port is parsed. The extension is only what follows the last
    // dot of the last component.
    auto url = URL::parse("HTTPS://Example.com:8080/dir/file.tar.gz?x=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->lastPathComponent(), "file.tar.gz");
    EXPECT_EQ(url->pathExtension(), "gz");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "top");

    URL file = URL::fileURL("/home/a b/x.png");
    EXPECT_TRUE(file.isFileURL());
    EXPECT_EQ(file.absoluteString(), "file:///home/a%20b/x.png");
    EXPECT_EQ(file.filePath(), "/home/a b/x.png");
    // Dropping the last component keeps the trailing slash, and appending encodes the new name,
    // which filePath then decodes.
    EXPECT_EQ(file.deletingLastPathComponent().filePath(), "/home/a b/");
    EXPECT_EQ(file.deletingLastPathComponent().appendingPathComponent("y z.txt").filePath(), "/home/a b/y z.txt");
    // A path of just / gives / as its last component, and a name whose only dot comes first has no
    // extension.
    EXPECT_EQ(URL::parse("http://a.org/")->lastPathComponent(), "/");
    EXPECT_EQ(URL::parse("http://a.org/.hidden")->pathExtension(), "");
}

TEST(PlistValueTest, FoundationCoercions) {
    struct Row {
        const char* name;
        PlistValue value;
        int64_t integer;
        double real;
        bool flag;
    };
    // Reals truncate toward zero, so 2.9 gives 2 and -2.9 gives -2. For text, leading whitespace
    // is skipped and digits are read up to the first other character, so -7px gives -7. Text too
    // large for int64 saturates at INT64_MAX, while the double keeps 1e20. YES and true text are
    // true for boolValue but read as 0 for numbers. Arrays and null give 0 and false, and NaN
    // gives integer 0 yet is true.
    const Row rows[] = {
        {"integer", PlistValue(12), 12, 12, true},
        {"real", PlistValue(2.9), 2, 2.9, true},
        {"negative real", PlistValue(-2.9), -2, -2.9, true},
        {"true", PlistValue(true), 1, 1, true},
        {"false", PlistValue(false), 0, 0, false},
        {"numeric text", PlistValue("12"), 12, 12, true},
        {"text with a number prefix", PlistValue(" -7px"), -7, -7, true},
        {"YES", PlistValue("YES"), 0, 0, true},
        {"true text", PlistValue("true"), 0, 0, true},
        {"zero-padded text", PlistValue("007"), 7, 7, true},
        {"NO", PlistValue("NO"), 0, 0, false},
        {"huge text", PlistValue("99999999999999999999"), INT64_MAX, 1e20, true},
        {"array", PlistValue(PlistValue::Array{PlistValue(1)}), 0, 0, false},
        {"null", PlistValue(), 0, 0, false},
        {"nan", PlistValue(std::nan("")), 0, std::nan(""), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value.integerValue(), row.integer);
        // NaN never equals itself, so a NaN row is checked with isnan.
        if (std::isnan(row.real)) EXPECT_TRUE(std::isnan(row.value.doubleValue()));
        else EXPECT_DOUBLE_EQ(row.value.doubleValue(), row.real);
        EXPECT_EQ(row.value.boolValue(), row.flag);
    }
    EXPECT_EQ(PlistValue(42).stringValue(), "42");
    EXPECT_FALSE(PlistValue(PlistValue::Dictionary{}).stringValue());
}
