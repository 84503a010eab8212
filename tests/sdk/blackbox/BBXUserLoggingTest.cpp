// Custom keys, log lines and recorded errors in this test process, against
// one capture context set up for the whole program (log buffer 100 bytes, 16
// custom keys, 2 errors a file).
#include "sdk/blackbox/BBXUserLogging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "sdk/blackbox/BBXContext.h"
#include "sdk/blackbox/BBXDemangleOperation.h"
#include "sdk/blackbox/BBXException.h"
#include "sdk/blackbox/BBXFile.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXReport.h"
#include "sdk/blackbox/BBXSymbolResolver.h"
#include "tests/sdk/blackbox/BlackboxTestSupport.h"

namespace {

using foundation::PlistValue;

// Record files hold their strings hex-encoded, so expected text goes through the same encoder
// before it is compared.
std::string hex(const std::string& text) { return BBXHexEncodeCString(text.c_str()); }


// Builds zero-padded key names: key(5) gives "k05" and key(62) gives "k62"; snprintf cuts any
// longer result to seven characters.
std::string key(int index) {
    char name[8];
    std::snprintf(name, sizeof name, "k%02d", index);
    return name;
}

// True for any path that stat can reach. The tests use it to see whether a record file was
// created, or removed by a compaction or a swap.
bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

using blackboxtest::unhex;
const auto& keysIn = blackboxtest::keysInKVFile;
const auto& sections = blackboxtest::sectionBodies;

// One context serves the whole suite. Each test starts from deleted record files and stores set up
// again, so files and counts carry nothing over from the test before.
class BBXUserLoggingTest : public ::testing::Test {
protected:
    // These limits drive the numbers checked below: 16 user keys survive a compaction, an errors
    // file takes 2 errors before the next one goes to B, and a log file switches once it passes
    // 100 bytes.
    static void SetUpTestSuite() {
        BBXContextInitData data;
        data.maxCustomKeys = 16;
        data.errorReportingEnabled = 1;
        data.maxCustomExceptions = 2;
        data.logBufferSize = 100;
        folder_ = blackboxtest::startTestContext("bbx-logging", data);
        ASSERT_TRUE(BBXContextIsInitialized());
    }
    // Writes queued by the last test may still be landing in the folder;
    // let them finish so removing it doesn't race a new file.
    static void TearDownTestSuite() {
        drain();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Draining comes first, so that no write queued by the previous test can recreate a file after
    // it has been removed. Re-initialising the stores afterwards lets them start from the emptied
    // folder; the next test relies on this when it expects userIncrementalCount to be 63 after 63
    // writes.
    void SetUp() override {
        drain();
        for (const char* name :
             {"user_incremental_kv", "user_compacted_kv", "internal_incremental_kv", "internal_compacted_kv", "log_a",
              "log_b", "errors_a", "errors_b", "custom_exception_a", "custom_exception_b", "scratch_a", "scratch_b",
              "scratch_incremental", "scratch_compacted"})
            std::filesystem::remove(path(std::string(name) + ".bbxrecord"));
        // BBXUserLoggingInitStores writes into the read-only context, so it has to run while that
        // context is unprotected.
        withContextWritable([](BBXReadOnlyContext* readOnly, BBXWritableContext* writable) {
            BBXUserLoggingInitStores(readOnly, writable);
        });
    }
    // A test that switched to virtual time puts the real clock back here, so later tests stamp
    // real times.
    void TearDown() override {
        if (dispatch::Clock::isVirtual()) dispatch::Clock::useRealTime();
    }

    static std::string path(const std::string& name) { return folder_ + "/" + name; }
    // Everything queued on the logging queue so far has run, the queued
    // compactions and swaps included.
    static void drain() {
        // Each sync waits for the blocks queued before it. Repeating it lets blocks that were
        // queued while an earlier sync waited, such as a compaction or a swap, run as well.
        for (int i = 0; i < 3; ++i) BBXContextLoggingQueue()->sync([] {});
    }
    // The read-only context is write-protected once set up: a test changes it
    // only between unprotecting and protecting it again.
    template <class Change>
    static void withContextWritable(Change change) {
        // A failed ASSERT returns from this helper only: change is then skipped and the test goes
        // on with that failure recorded.
        ASSERT_TRUE(BBXAllocatorUnprotect(BBXContextGetAllocator()));
        change(BBXContextGetReadOnly(), BBXContextGetWritable());
        ASSERT_TRUE(BBXAllocatorProtect(BBXContextGetAllocator()));
    }

    static inline std::string folder_;
};

TEST_F(BBXUserLoggingTest, TheSixtyFourthWriteCompactsKeepingTheSixteenMostRecentlyWritten) {
    // Writes k00 to k62: 63 writes, one short of the write that compacts.
    for (int i = 0; i <= 62; ++i) BBXUserLoggingRecordUserKeyValue(key(i), PlistValue("value " + key(i)));
    EXPECT_EQ(BBXContextGetWritable()->keyValue.userIncrementalCount, 63u);
    EXPECT_FALSE(exists(path("user_compacted_kv.bbxrecord")));
    // The 64th write is a null for k05. A removal still counts as a write, so this one triggers
    // the compaction.
    BBXUserLoggingRecordUserKeyValue(key(5), nullptr);
    drain();

    // Live keys are k00 to k62 without k05, 62 in all. The 16 written last are k47 to k62, oldest
    // first.
    std::vector<std::string> expected;
    for (int i = 47; i <= 62; ++i) expected.push_back(key(i));
    EXPECT_EQ(keysIn(path("user_compacted_kv.bbxrecord")), expected);
    EXPECT_FALSE(exists(path("user_incremental_kv.bbxrecord")));
    auto entries = BBXUserLoggingReadKVFile(path("user_compacted_kv.bbxrecord").c_str());
    // Entries keep their written order, so the front entry is k47 with its value hex-encoded.
    EXPECT_EQ(*entries.front().get("value")->asString(), hex("value k47"));

    // The next write starts a new incremental file; the compacted file stays.
    BBXUserLoggingRecordUserKeyValue(std::string("after"), PlistValue(3));
    drain();
    EXPECT_EQ(keysIn(path("user_incremental_kv.bbxrecord")), std::vector<std::string>{"after"});
    // The integer 3 is stored as the hex of its text "3".
    EXPECT_EQ(*BBXUserLoggingReadKVFile(path("user_incremental_kv.bbxrecord").c_str())[0].get("value")->asString(),
              hex("3"));
    EXPECT_EQ(keysIn(path("user_compacted_kv.bbxrecord")).size(), 16u);
}

TEST_F(BBXUserLoggingTest, ANullValueRemovesItsKeyAndRewritingAKeyMakesItRecent) {
    // The expectations below show that this store compacts on every fourth write and keeps three
    // keys. Its empty paths are replaced on the next two lines.
    BBXKVStorage store{"", "", 4, 3};
    std::string incremental = path("scratch_incremental.bbxrecord"), compacted = path("scratch_compacted.bbxrecord");
    store.incrementalPath = incremental.c_str();
    store.compactedPath = compacted.c_str();
    // Counts the writes since the last compaction. Here: a, b, c, a gives 4 and a compaction (0);
    // d and the null for c give 2; e and f give 4, so it compacts again and the counter returns to
    // 0.
    uint32_t counter = 0;
    // a, b, c, then a again: a is now the most recent, b the oldest.
    for (const char* name : {"a", "b", "c", "a"})
        BBXUserLoggingWriteKeyValue(std::string(name), PlistValue(1), &store, &counter);
    drain();
    // Rewriting a moved a to the most recent place, so b is now the oldest.
    EXPECT_EQ(keysIn(compacted), (std::vector<std::string>{"b", "c", "a"}));
    // d pushes b out; a null for c removes it; nil is written as null first.
    BBXUserLoggingWriteKeyValue(std::string("d"), PlistValue(1), &store, &counter);
    BBXUserLoggingWriteKeyValue(std::string("c"), nullptr, &store, &counter);
    drain();
    // Only d and the null for c are pending, since two writes are below the threshold of four.
    auto pending = BBXUserLoggingReadKVFile(incremental.c_str());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(pending[1].get("value")->isNull());
    BBXUserLoggingWriteKeyValue(std::string("e"), PlistValue(1), &store, &counter);
    BBXUserLoggingWriteKeyValue(std::string("f"), PlistValue(1), &store, &counter);
    drain();
    // b, a, d, e, f live (c removed): the two written longest ago go.
    EXPECT_EQ(keysIn(compacted), (std::vector<std::string>{"d", "e", "f"}));
    // A compaction removes the incremental file and resets the counter.
    EXPECT_FALSE(exists(incremental));
    EXPECT_EQ(counter, 0u);
}

TEST_F(BBXUserLoggingTest, WritesMadeWhileACompactionIsQueuedAreAllKept) {
    BBXKVStorage store;
    std::string incremental = path("scratch_incremental.bbxrecord"), compacted = path("scratch_compacted.bbxrecord");
    store.incrementalPath = incremental.c_str();
    store.compactedPath = compacted.c_str();
    // A large limit means the compaction drops no key, so all 70 survive.
    store.maxKeys = 1000;
    uint32_t counter = 0;
    // All on the logging queue in one block: writes 65 to 70 land while the
    // compaction queued by the 64th waits behind this block.
    BBXContextLoggingQueue()->sync([&] {
        for (int i = 0; i < 70; ++i) BBXUserLoggingWriteKeyValue(key(i), PlistValue(i), &store, &counter);
        // All 70 entries are still incremental here, because the compaction is waiting behind this
        // block.
        EXPECT_EQ(keysIn(incremental).size(), 70u);
    });
    drain();
    EXPECT_EQ(keysIn(compacted).size(), 70u);
    EXPECT_FALSE(exists(incremental));
    // The six writes made after the 64th stay counted, 70 - 64 = 6, even though the compaction
    // took them into the compacted file.
    EXPECT_EQ(counter, 6u);
}

TEST_F(BBXUserLoggingTest, InternalKeysAndMissingKeys) {
    BBXUserLoggingRecordInternalKeyValue(std::string("com.blackbox.in-background"), PlistValue(true));
    // The Write variant is called on the logging queue itself; the Record variants queue their
    // work there.
    BBXContextLoggingQueue()->sync(
        [] { BBXUserLoggingWriteInternalKeyValue(std::string("com.blackbox.kit-start-time"), PlistValue(12)); });
    // A missing key writes nothing to either store. The user file never appears, and the internal
    // count stays at 2.
    BBXUserLoggingRecordInternalKeyValue(std::nullopt, PlistValue(1));
    BBXUserLoggingRecordUserKeyValue(std::nullopt, PlistValue(1));
    drain();
    EXPECT_EQ(keysIn(path("internal_incremental_kv.bbxrecord")),
              (std::vector<std::string>{"com.blackbox.in-background", "com.blackbox.kit-start-time"}));
    EXPECT_FALSE(exists(path("user_incremental_kv.bbxrecord")));
    EXPECT_EQ(BBXContextGetWritable()->keyValue.internalIncrementalCount, 2u);
}

TEST_F(BBXUserLoggingTest, TheLogLineThatPassesTheBufferSwitchesToAnEmptiedB) {
    // B starts with a stale line, so the test can tell that B is emptied at the switch rather than
    // appended to.
    std::ofstream(path("log_b.bbxrecord")) << "{\"log\":{\"msg\":\"6f6c64\",\"time\":0}}\n";
    int line = 0;
    std::string last;
    // Each call logs one line, records the text that line should hold, then drains so that the
    // file sizes read next are current.
    auto logLine = [&] {
        BBXUserLogFormat("line %02d %@", line, std::string("x"));
        last = foundation::format("line %02d x", line++);
        drain();
    };
    // B must still exist before every line, which shows no switch has happened yet. The bound of
    // 10 lines stops a loop that never passes 100 bytes.
    do {
        ASSERT_LT(line, 10);
        ASSERT_TRUE(exists(path("log_b.bbxrecord")));
        logLine();
        ASSERT_TRUE(exists(path("log_a.bbxrecord")));
    } while (std::filesystem::file_size(path("log_a.bbxrecord")) <= 100);
    EXPECT_GT(line, 1);
    // The line that passed 100 bytes stayed in A; B was emptied and is active.
    EXPECT_FALSE(exists(path("log_b.bbxrecord")));
    // Every line so far is in A, the one that crossed 100 bytes included.
    size_t inA = sections(path("log_a.bbxrecord"), "log").size();
    EXPECT_EQ(inA, static_cast<size_t>(line));
    // The next line goes to B alone, and A keeps its count.
    logLine();
    auto inB = sections(path("log_b.bbxrecord"), "log");
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(unhex(*inB[0].get("msg")->asString()), last);
    EXPECT_EQ(sections(path("log_a.bbxrecord"), "log").size(), inA);
}

TEST_F(BBXUserLoggingTest, ALineOneAndAHalfSecondsAfterStartHasTime1500) {
    // The stores are re-initialised after the clock turns virtual. The first line's time of 0
    // shows that times are measured from that start.
    dispatch::Clock::useVirtualTime(100);
    withContextWritable([](BBXReadOnlyContext* readOnly, BBXWritableContext* writable) {
        BBXUserLoggingInitStores(readOnly, writable);
    });
    BBXUserLogFormat("first");
    dispatch::Clock::advance(1.5);
    BBXUserLogFormatAndNSLog("second %d", 2);
    drain();
    auto lines = sections(path("log_a.bbxrecord"), "log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].get("time")->asInteger(), 0);
    // Times are in milliseconds: an advance of 1.5 s gives 1500.
    EXPECT_EQ(lines[1].get("time")->asInteger(), 1500);
    EXPECT_EQ(*lines[1].get("msg")->asString(), hex("second 2"));
}

// noinline, plus the empty asm after the call, keeps the call from becoming a tail call. The first
// recorded frame is then a return address inside this function.
__attribute__((noinline)) void recordErrorFromHere(const foundation::Error& error,
                                                   const PlistValue::Dictionary* additional) {
    BBXUserLoggingRecordError(&error, additional);
    asm volatile("" ::: "memory");
}

TEST_F(BBXUserLoggingTest, ErrorsCarryTheirDetailsAndACallersStackAndSwapByCount) {
    foundation::Error error("org.example.domain", -42, "went wrong");
    // The null "none" entry is left out of extra_info, as the expectation below shows.
    PlistValue::Dictionary additional{{"attempt", PlistValue(3)}, {"none", PlistValue()}, {"who", PlistValue("me")}};
    recordErrorFromHere(error, &additional);
    drain();
    auto errors = sections(path("errors_a.bbxrecord"), "error");
    ASSERT_EQ(errors.size(), 1u);
    const PlistValue& recorded = errors[0];
    EXPECT_EQ(*recorded.get("domain")->asString(), hex("org.example.domain"));
    EXPECT_EQ(recorded.get("code")->asInteger(), -42);
    // The time is in seconds, checked within 5 of now.
    EXPECT_NEAR(static_cast<double>(*recorded.get("time")->asInteger()), static_cast<double>(::time(nullptr)), 5);
    const auto& stack = *recorded.get("stacktrace")->asArray();
    ASSERT_GE(stack.size(), 2u);
    // The first frame is the return address inside the caller.
    auto caller = reinterpret_cast<uintptr_t>(&recordErrorFromHere);
    auto first = static_cast<uintptr_t>(*stack[0].asInteger());
    EXPECT_GT(first, caller);
    // The binary-images queue writes binary_images.bbxrecord on its own thread; waiting on it lets
    // the resolver load a complete file.
    BBXContextBinaryImagesQueue()->sync([] {});
    BBXSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(path("binary_images.bbxrecord")));
    auto frame = resolver.frameForAddress(first);
    ASSERT_TRUE(frame && frame->symbol());
    // rfind with position 0 tests for a prefix: the demangled name must start with the function's
    // name.
    EXPECT_EQ(BBXDemangleOperation::demangleSymbol(frame->symbol()->c_str())
                  .value_or("")
                  .rfind("(anonymous namespace)::recordErrorFromHere(", 0),
              0u)
        << *frame->symbol();
    EXPECT_EQ(*recorded.get("info")->asArray(),
              (PlistValue::Array{PlistValue(PlistValue::Array{hex("NSLocalizedDescription"), hex("went wrong")})}));
    EXPECT_EQ(*recorded.get("extra_info")->asArray(),
              (PlistValue::Array{PlistValue(PlistValue::Array{hex("attempt"), hex("3")}),
                                 PlistValue(PlistValue::Array{hex("who"), hex("me")})}));

    // No details: neither "info" nor "extra_info". The second error fills A,
    // the third goes to B.
    recordErrorFromHere(foundation::Error("d", 1), nullptr);
    drain();
    EXPECT_EQ(sections(path("errors_a.bbxrecord"), "error")[1].get("info"), nullptr);
    EXPECT_EQ(sections(path("errors_a.bbxrecord"), "error")[1].get("extra_info"), nullptr);
    // A already holds 2 errors, which is maxCustomExceptions, so this third error goes to B.
    recordErrorFromHere(foundation::Error("d", 2), nullptr);
    drain();
    EXPECT_EQ(sections(path("errors_a.bbxrecord"), "error").size(), 2u);
    EXPECT_EQ(sections(path("errors_b.bbxrecord"), "error").size(), 1u);
}

TEST_F(BBXUserLoggingTest, CustomAndScriptExceptionsAreEntriesOfTheCustomExceptionFilesWithoutAProcessRecord) {
    const uintptr_t frames[] = {0x1000, 0x2000};
    // Both the custom and the script exception land as entries of custom_exception_a. The script
    // one has no frames and an empty reason.
    BBXExceptionRecord(BBXExceptionTypeCustom, "CustomName", "custom reason", frames, 2, false);
    BBXExceptionRecord(BBXExceptionTypeJavaScript, "ScriptError", "", nullptr, 0, false);
    drain();
    auto read = BBXFileReadSections(path("custom_exception_a.bbxrecord").c_str(), false);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    std::vector<std::string> types;
    for (const auto& section : *read) {
        const auto& entry = *section.asDictionary();
        // Each section is a dictionary with the single key "exception".
        ASSERT_EQ(entry.begin()->first, "exception");
        types.push_back(*entry.begin()->second.asDictionary()->at("type").asString());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"custom", "javascript"}));
    const auto& first = *(*read)[0].asDictionary()->begin()->second.asDictionary();
    EXPECT_EQ(unhex(*first.at("name").asString()), "CustomName");
    EXPECT_EQ(unhex(*first.at("reason").asString()), "custom reason");
    EXPECT_EQ(first.at("frames").asArray()->size(), 2u);
    // Neither record writes a process exception file.
    EXPECT_FALSE(exists(path("exception.bbxrecord")));
}

TEST_F(BBXUserLoggingTest, WithErrorReportingOffNoErrorsFileAppears) {
    uint32_t saved = BBXContextGetReadOnly()->errorStore.maxCount;
    // A maxCount of 0 turns error recording off. The saved value is restored below so that later
    // tests get 2 again.
    withContextWritable([](BBXReadOnlyContext* readOnly, BBXWritableContext*) { readOnly->errorStore.maxCount = 0; });
    recordErrorFromHere(foundation::Error("d", 1), nullptr);
    drain();
    withContextWritable(
        [saved](BBXReadOnlyContext* readOnly, BBXWritableContext*) { readOnly->errorStore.maxCount = saved; });
    EXPECT_FALSE(exists(path("errors_a.bbxrecord")));
    EXPECT_FALSE(exists(path("errors_b.bbxrecord")));
}

// Keys set on an earlier launch's report go into that report's own files.
TEST_F(BBXUserLoggingTest, KeysSetOnAnEarlierReportGoIntoItsFolder) {
    std::filesystem::path folder = path("earlier");
    std::filesystem::create_directories(folder);
    // The earlier report is identified by the session_id read from its metadata file.
    std::ofstream(folder / "metadata.bbxrecord") << "{\"identity\":{\"session_id\":\"s-earlier\"}}\n";
    BBXReport report(BBXInternalReport::reportWithPath(folder.string()));
    ASSERT_EQ(report.identifier(), "s-earlier");
    report.setObjectValue(PlistValue("blue"), std::string("colour"));
    report.setUserIdentifier(std::string("user-7"));
    report.setUserEmail(std::nullopt);
    drain();
    EXPECT_EQ(keysIn((folder / "user_incremental_kv.bbxrecord").string()), std::vector<std::string>{"colour"});
    // The user id and the email go to the internal keys in call order. A nullopt email is written
    // as a null value.
    auto internal = BBXUserLoggingReadKVFile((folder / "internal_incremental_kv.bbxrecord").c_str());
    ASSERT_EQ(internal.size(), 2u);
    EXPECT_EQ(unhex(*internal[0].get("key")->asString()), "com.blackbox.user-id");
    EXPECT_EQ(unhex(*internal[0].get("value")->asString()), "user-7");
    EXPECT_EQ(unhex(*internal[1].get("key")->asString()), "com.blackbox.user-email");
    EXPECT_TRUE(internal[1].get("value")->isNull());
    // This launch's own files are untouched.
    EXPECT_FALSE(exists(path("user_incremental_kv.bbxrecord")));
    EXPECT_FALSE(exists(path("internal_incremental_kv.bbxrecord")));
}

// Descriptions: a boolean true reads as "1", an empty value has none, and the default log buffer
// is 131072 bytes.
TEST(BBXUserLoggingValues, DescriptionsAndDefaults) {
    EXPECT_EQ(BBXUserLoggingValueDescription(PlistValue("two words")), "two words");
    EXPECT_EQ(BBXUserLoggingValueDescription(PlistValue(12)), "12");
    EXPECT_EQ(BBXUserLoggingValueDescription(PlistValue(true)), "1");
    EXPECT_EQ(BBXUserLoggingValueDescription(PlistValue()), std::nullopt);
    EXPECT_EQ(BBXUserLoggingDefaultLogBufferSize(), 131072u);
}

}  // namespace
