/*
 * Checks the record writer and reader byte for byte: each writer sequence must give the same line
 * in buffered and unbuffered mode, sections append one JSON object per line, and the offset counts
 * every byte in the file. A replaceable write function records the size of each system write,
 * which shows that buffered output goes out in 999-byte pieces and that whole sections go out in
 * one write. The reader turns each valid line into one value, skips bad lines, accepts a transform
 * that replaces or drops sections, and deletes a path only when it cannot be read and deletion was
 * asked for. A forked child also writes a record from inside a signal handler.
 */
#include "sdk/blackbox/BBXFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/JSON.h"
#include "tests/support/TempHome.h"

namespace {

// Reads the whole file in binary, so newlines and odd bytes compare exactly.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// One writer sequence paired with the exact bytes it must produce.
struct WriterCase {
    const char* name;
    std::function<void(BBXFile*)> write;
    std::string expected;
};

class BBXFileTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return home_.root() / "record.bbxrecord"; }

    // Removes the file first because opening appends to an existing file, as the count test below
    // relies on, so each case starts empty; returns the bytes on disk after close.
    std::string written(const std::function<void(BBXFile*)>& write, bool buffered = false) {
        std::filesystem::remove(path());
        BBXFile file;
        EXPECT_TRUE(BBXFileInitWithPathMode(&file, path().c_str(), false, buffered));
        write(&file);
        EXPECT_TRUE(BBXFileClose(&file));
        return contents(path());
    }

    testsupport::TempHome home_;
};

TEST_F(BBXFileTest, WritesExactBytes) {
    const WriterCase cases[] = {
        {"a section of an unsigned member and a missing string",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "x");
             BBXFileBeginObject(f);
             BBXFileWriteUnsignedEntry(f, "a", 1);
             // A null string is written as JSON null, not as an empty string.
             BBXFileWriteStringEntry(f, "b", nullptr);
             BBXFileEndObject(f);
             BBXFileCloseSection(f);
         },
         "{\"x\":{\"a\":1,\"b\":null}}\n"},
        {"an array of unsigned values",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "s");
             BBXFileBeginObject(f);
             BBXFileWriteKey(f, "c");
             BBXFileBeginArray(f);
             for (uint64_t v : {1, 2, 3}) BBXFileWriteUnsignedElement(f, v);
             BBXFileEndArray(f);
             BBXFileEndObject(f);
             BBXFileCloseSection(f);
         },
         "{\"s\":{\"c\":[1,2,3]}}\n"},
        {"two objects in an array",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "t");
             BBXFileBeginArray(f);
             for (uint64_t v : {1, 2}) {
                 BBXFileBeginObject(f);
                 BBXFileWriteUnsignedEntry(f, "n", v);
                 BBXFileEndObject(f);
             }
             BBXFileEndArray(f);
             BBXFileCloseSection(f);
         },
         "{\"t\":[{\"n\":1},{\"n\":2}]}\n"},
        {"a negative and a zero",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "n");
             BBXFileBeginObject(f);
             BBXFileWriteSignedEntry(f, "neg", -12);
             BBXFileWriteUnsignedEntry(f, "zero", 0);
             // The extremes are printed in full: INT64_MIN as -9223372036854775808 and UINT64_MAX
             // as 18446744073709551615.
             BBXFileWriteSignedEntry(f, "min", INT64_MIN);
             BBXFileWriteUnsignedEntry(f, "max", UINT64_MAX);
             BBXFileEndObject(f);
             BBXFileCloseSection(f);
         },
         "{\"n\":{\"neg\":-12,\"zero\":0,\"min\":-9223372036854775808,\"max\":18446744073709551615}}\n"},
        {"hex-encoded text, null hex, booleans",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "h");
             BBXFileBeginObject(f);
             // Hex entries write each byte as two lowercase digits: "abc" becomes 616263, and the
             // quote in a"b becomes 22, so hex text never adds a quote to the line.
             BBXFileWriteHexEntry(f, "abc", "abc");
             BBXFileWriteHexEntry(f, "none", nullptr);
             BBXFileWriteBoolEntry(f, "yes", true);
             BBXFileWriteBoolEntry(f, "no", false);
             BBXFileWriteKey(f, "list");
             BBXFileBeginArray(f);
             BBXFileWriteHexElement(f, "a\"b");
             BBXFileWriteStringElement(f, nullptr);
             BBXFileEndArray(f);
             BBXFileEndObject(f);
             BBXFileCloseSection(f);
         },
         "{\"h\":{\"abc\":\"616263\",\"none\":null,\"yes\":true,\"no\":false,\"list\":[\"612262\",null]}}\n"},
        {"a raw quote in a plain string, long keys and values",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "q");
             BBXFileBeginObject(f);
             // A plain string is copied as is, so the quote shows up unescaped in the expected
             // line.
             BBXFileWriteStringEntry(f, "k", "a\"b");
             BBXFileWriteStringEntry(f, "a_rather_long_key", "a value longer than twelve");
             // The IfNotEmpty writer skips an empty value entirely, key included, so no "empty"
             // key appears.
             BBXFileWriteNSStringEntryIfNotEmpty(f, "empty", std::string());
             BBXFileWriteNSStringEntry(f, "object", std::string("o"));
             BBXFileEndObject(f);
             BBXFileCloseSection(f);
         },
         "{\"q\":{\"k\":\"a\"b\",\"a_rather_long_key\":\"a value longer than twelve\",\"object\":\"o\"}}\n"},
        {"hex text longer than one 16-byte chunk",
         [](BBXFile* f) {
             BBXFileOpenSection(f, "l");
             // 18 bytes give 36 hex digits, and the expected text runs on unbroken across the
             // 16-byte chunk boundary.
             BBXFileWriteHexElement(f, "0123456789abcdefXY");
             BBXFileCloseSection(f);
         },
         "{\"l\":\"30313233343536373839616263646566"
         "5859\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.write), c.expected);
        // Buffered mode must produce exactly the same bytes as unbuffered mode.
        EXPECT_EQ(written(c.write, true), c.expected);
    }
}

TEST_F(BBXFileTest, SectionsAppendOnePerLineAndCountTheFile) {
    auto section = [](BBXFile* f, const char* key) {
        BBXFileOpenSection(f, key);
        BBXFileBeginObject(f);
        BBXFileWriteUnsignedEntry(f, "v", 7);
        BBXFileEndObject(f);
        BBXFileCloseSection(f);
    };
    written([&](BBXFile* f) { section(f, "first"); });
    BBXFile file;
    // Reopening appends, and writtenCount starts at the existing size: {"first":{"v":7}} plus its
    // newline is 18 bytes.
    ASSERT_TRUE(BBXFileInit(&file, path().c_str(), false));
    EXPECT_EQ(file.writtenCount, 18u);
    section(&file, "second");
    uint64_t count = 0;
    // The offset reported at close counts the whole file: 18 plus the 19 bytes of the second line
    // gives 37.
    EXPECT_TRUE(BBXFileCloseWithOffset(&file, &count));
    EXPECT_EQ(count, 37u);
    EXPECT_FALSE(BBXFileIsOpen(&file));
    EXPECT_EQ(contents(path()), "{\"first\":{\"v\":7}}\n{\"second\":{\"v\":7}}\n");
}

// A writer stopped inside a section (a thread whose state could not be read)
// leaves its line open; the next section still starts a line of its own.
TEST_F(BBXFileTest, ASectionAfterAnUnfinishedOneStartsAFreshLine) {
    std::string bytes = written([](BBXFile* f) {
        BBXFileOpenSection(f, "threads");
        BBXFileBeginArray(f);
        BBXFileBeginObject(f);
        BBXFileWriteUnsignedEntry(f, "rip", 1);
        // Opening a section while the threads line is still open first ends that line with a
        // newline, so runtime gets a line of its own.
        BBXFileOpenSection(f, "runtime");
        BBXFileBeginObject(f);
        BBXFileWriteStringEntry(f, "objc_selector", "");
        BBXFileEndObject(f);
        BBXFileCloseSection(f);
    });
    EXPECT_EQ(bytes, "{\"threads\":[{\"rip\":1\n{\"runtime\":{\"objc_selector\":\"\"}}\n");
    // The unfinished first line fails to parse and is skipped, leaving only the runtime section.
    auto sections = BBXFileReadSections(path().c_str(), false);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 1u);
    EXPECT_TRUE((*sections)[0].asDictionary()->count("runtime"));
}

// recordWrite is a plain function handed to the writer, so the sizes it sees are kept in this
// global.
std::vector<size_t> gWriteSizes;
ssize_t recordWrite(int fd, const void* bytes, size_t count) {
    gWriteSizes.push_back(count);
    // It still performs the real write, so the file contents can be checked as well.
    return ::write(fd, bytes, count);
}

TEST_F(BBXFileTest, BufferedWritesGoOutIn999ByteWrites) {
    gWriteSizes.clear();
    // From here on, each system write goes through recordWrite; passing nullptr below restores the
    // default before the checks, so later tests write normally.
    BBXFileSetWriteFunction(recordWrite);
    std::string piece(2500, 'z');
    std::string bytes = written([&](BBXFile* f) { BBXFileWriteStringElement(f, piece.c_str()); }, true);
    BBXFileSetWriteFunction(nullptr);
    // 2500 bytes plus two quotes is 2502: two full 999-byte buffers, then 504 flushed at close.
    EXPECT_EQ(gWriteSizes, (std::vector<size_t>{999, 999, 504}));  // the 2500 bytes and their two quotes
    EXPECT_EQ(bytes, "\"" + piece + "\"");

    gWriteSizes.clear();
    BBXFileSetWriteFunction(recordWrite);
    BBXFile file;
    ASSERT_TRUE(BBXFileInitWithPathMode(&file, path().c_str(), false, true));
    // Three pieces: quote, 2498 bytes, quote, so 2500 in all.
    std::string text(2498, 'y');
    BBXFileWriteStringElement(&file, text.c_str());
    // Only full buffers go out while the file is open; the remaining 502 bytes wait for close.
    EXPECT_EQ(gWriteSizes, (std::vector<size_t>{999, 999}));
    BBXFileClose(&file);
    BBXFileSetWriteFunction(nullptr);
    EXPECT_EQ(gWriteSizes, (std::vector<size_t>{999, 999, 502}));
}

TEST_F(BBXFileTest, WholeSectionsGoOutInOneWrite) {
    std::string text(2500, 'p');
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        BBXFile file;
        ASSERT_TRUE(BBXFileInitWithPathMode(&file, path().c_str(), false, buffered));
        // A writer stopped inside a section left its line open.
        BBXFileOpenSection(&file, "cut");
        BBXFileBeginObject(&file);
        // Flushing the partial line first means the sizes recorded below belong only to the
        // whole-section call.
        BBXFileFlush(&file);
        gWriteSizes.clear();
        BBXFileSetWriteFunction(recordWrite);
        // The call first ends the open line with a newline, then sends both sections, each over
        // 2500 bytes, in a single write despite the 999-byte buffer.
        EXPECT_TRUE(BBXFileWriteWholeSections(&file, [&](BBXFile* f) {
            for (const char* key : {"load", "unload"}) {
                BBXFileOpenSection(f, key);
                BBXFileBeginObject(f);
                BBXFileWriteStringEntry(f, "path", text.c_str());
                BBXFileWriteUnsignedEntry(f, "base", 4096);
                BBXFileEndObject(f);
                BBXFileCloseSection(f);
            }
        }));
        BBXFileSetWriteFunction(nullptr);
        uint64_t written = 0;
        BBXFileCloseWithOffset(&file, &written);
        std::string line = "{\"path\":\"" + text + "\",\"base\":4096}}\n";
        std::string expected = "\n{\"load\":" + line + "{\"unload\":" + line;
        EXPECT_EQ(gWriteSizes, (std::vector<size_t>{expected.size()}));
        EXPECT_EQ(contents(path()), "{\"cut\":{" + expected);
        // The offset at close matches the file size, including the cut line written before.
        EXPECT_EQ(written, contents(path()).size());
        auto sections = BBXFileReadSections(path().c_str(), false);
        ASSERT_TRUE(sections);
        EXPECT_EQ(sections->size(), 2u);
    }
    BBXFile closed;
    // A file that was never opened makes the call fail.
    EXPECT_FALSE(BBXFileWriteWholeSections(&closed, [](BBXFile* f) { BBXFileOpenSection(f, "x"); }));
}

TEST_F(BBXFileTest, OpenFailsForAMissingFolder) {
    BBXFile file;
    EXPECT_FALSE(BBXFileInit(&file, (home_.root() / "no" / "such.bbxrecord").c_str(), false));
    EXPECT_FALSE(BBXFileIsOpen(&file));
    // A null file pointer is refused as well.
    EXPECT_FALSE(BBXFileInit(nullptr, path().c_str(), false));
}

TEST_F(BBXFileTest, ReaderSkipsOnlyBadLines) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"last line without newline", "{\"a\":{}}\n{\"b\":{}}", {"a", "b"}},
        {"invalid JSON between good lines", "{\"a\":{}}\n{\"broken\":\n{\"c\":1}\n", {"a", "c"}},
        {"a 0xff byte in one line", "{\"a\":{}}\n{\"b\":\"x\xffy\"}\n{\"c\":{}}\n", {"a", "c"}},
        {"empty file", "", {}},
        {"a cut UTF-8 character", "{\"n\":\"\xc3\"}\n{\"m\":\"\xc3\xa9\"}\n", {"m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path(), c.bytes);
        // Deletion is asked for here, yet the file survives: a readable file is kept whatever bad
        // lines it holds.
        auto sections = BBXFileReadSections(path().c_str(), true);
        ASSERT_TRUE(sections);
        std::vector<std::string> keys;
        // Each section is a dictionary, and its first key names the line.
        for (const auto& section : *sections) keys.push_back(section.asDictionary()->begin()->first);
        EXPECT_EQ(keys, c.keys);
        EXPECT_TRUE(std::filesystem::exists(path()));
    }
}

TEST_F(BBXFileTest, ReaderTransformsAndDrops) {
    writeBytes(path(), "{\"keep\":1}\n{\"drop\":2}\n");
    // The transform sees each parsed section; nullopt drops it, and any other value replaces it.
    auto sections = BBXFileReadSections(
        path().c_str(), false, [](const foundation::PlistValue& section) -> std::optional<foundation::PlistValue> {
            if (section.asDictionary()->count("drop")) return std::nullopt;
            return foundation::PlistValue("kept");
        });
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 1u);
    EXPECT_EQ(*(*sections)[0].asString(), "kept");
}

TEST_F(BBXFileTest, UnreadableFileIsNoneAndDeletedOnRequest) {
    // An invalid path pointer, a missing file and a folder all yield no result.
    EXPECT_FALSE(BBXFileReadSections(reinterpret_cast<const char*>(16), true));
    EXPECT_FALSE(BBXFileReadSections((home_.root() / "missing").c_str(), true));
    std::filesystem::create_directory(home_.root() / "folder");
    // With deletion off the unreadable folder stays; with it on, the folder is removed.
    EXPECT_FALSE(BBXFileReadSections((home_.root() / "folder").c_str(), false));
    EXPECT_TRUE(std::filesystem::exists(home_.root() / "folder"));
    EXPECT_FALSE(BBXFileReadSections((home_.root() / "folder").c_str(), true));
    EXPECT_FALSE(std::filesystem::exists(home_.root() / "folder"));
}

TEST(BBXHexEncodeCString, EncodesBytes) {
    EXPECT_EQ(BBXHexEncodeCString("abc"), "616263");
    EXPECT_EQ(BBXHexEncodeCString("\xff\n"), "ff0a");
    // nullptr encodes to an empty string.
    EXPECT_EQ(BBXHexEncodeCString(nullptr), "");
}

// The writer's promise: it works inside a signal handler. A child writes a
// record from its handler and leaves by _exit without touching anything else.
const char* gHandlerPath = nullptr;
// Uses only the writer's own calls on a BBXFile on the stack; gHandlerPath is set before the fork,
// so the child sees it in its copy of memory.
void writeFromHandler(int) {
    BBXFile file;
    if (BBXFileInit(&file, gHandlerPath, false)) {
        BBXFileOpenSection(&file, "signal");
        BBXFileBeginObject(&file);
        BBXFileWriteUnsignedEntry(&file, "number", SIGUSR1);
        BBXFileWriteHexEntry(&file, "text", "from a handler");
        BBXFileEndObject(&file);
        BBXFileCloseSection(&file);
        BBXFileClose(&file);
    }
}

TEST_F(BBXFileTest, AChildWritesARecordFromItsSignalHandler) {
    std::string target = path().string();
    gHandlerPath = target.c_str();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction action {};
        action.sa_handler = writeFromHandler;
        // The handler is installed only in the child, so the parent's signal handling is
        // unchanged.
        sigaction(SIGUSR1, &action, nullptr);
        // raise runs the handler before it returns, so the record is complete before _exit.
        raise(SIGUSR1);
        // _exit leaves without running exit handlers or the test framework's teardown in the
        // child.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit shows that the handler ran and the signal did not kill the child.
    ASSERT_TRUE(WIFEXITED(status));
    // The expected number 10 is SIGUSR1's value on Linux, and the text is the hex of "from a
    // handler".
    EXPECT_EQ(contents(path()), "{\"signal\":{\"number\":10,\"text\":\"66726f6d20612068616e646c6572\"}}\n");
}

}  // namespace
