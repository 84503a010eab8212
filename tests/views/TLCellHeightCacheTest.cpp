// The row height cache: keys, missing values, deletion against a writing
// thread, the bounded store in the settings file, and a new process.
//
// Under ThreadSanitizer, by hand (the CI build uses Address and Undefined):
//   cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVLO_BUILD_BENCH=OFF
//     -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
//   cmake --build build/tsan --target clipping_rows_tests -j3
//   QT_QPA_PLATFORM=offscreen build/tsan/tests/views/clipping_rows_tests --gtest_filter='TLCellHeightCacheTest.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"
#include "views/TLCellHeightCache.h"

namespace {

using foundation::PlistValue;
using Cache = TLCellHeightCache;

// Clearing the in-memory heights makes the next read load from the settings. Here that is the
// empty settings of this test's temporary home, so each test starts with no heights.
class TLCellHeightCacheTest : public ::testing::Test {
protected:
    void SetUp() override { Cache::sharedCache().setCachedHeights(std::nullopt); }
    void TearDown() override { Cache::sharedCache().setCachedHeights(std::nullopt); }
    // The application-group settings, where the cache stores its dictionary under kSettingsKey.
    static std::shared_ptr<foundation::UserDefaults> suite() { return foundation::UserDefaults::applicationGroup(); }

    testsupport::TempHome home_;
};

// A width is written as its shortest decimal: 320.0 becomes "320" and 320.5 becomes "320.5".
TEST_F(TLCellHeightCacheTest, WidthKeysAreShortestDecimals) {
    EXPECT_EQ(Cache::widthKey(320), "320");
    EXPECT_EQ(Cache::widthKey(320.0), "320");
    EXPECT_EQ(Cache::widthKey(320.5), "320.5");
    EXPECT_EQ(Cache::widthKey(0.1), "0.1");
}

TEST_F(TLCellHeightCacheTest, HeightsComeBackInSinglePrecisionAtTheirWidthOnly) {
    // A clipping with no stored height reads as 0.
    EXPECT_EQ(Cache::cellHeightForClipping("C-never", 320), 0.0f);
    Cache::setCellHeight(57.3, "C-1", 320);
    // Heights come back as float, so 57.3 stored as a double compares equal to 57.3f.
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 320.0), 57.3f);
    // Widths must match exactly: 320.5 does not find the height stored at 320.
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 320.5), 0.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-2", 320), 0.0f);
    // A second and a third width: the current and the previous one stay.
    Cache::setCellHeight(40, "C-1", 400);
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 320), 57.3f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 400), 40.0f);
    // Each clipping keeps two widths. Adding 500 drops the oldest width, 320, and keeps 400 and
    // 500.
    Cache::setCellHeight(30, "C-1", 500);
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 400), 40.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 500), 30.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 320), 0.0f);
    // Bad heights and widths store nothing; a long identifier works as a short one.
    Cache::setCellHeight(-1, "C-3", 320);
    Cache::setCellHeight(std::nan(""), "C-3", 320);
    Cache::setCellHeight(10, "C-3", std::numeric_limits<double>::infinity());
    EXPECT_EQ(Cache::cellHeightForClipping("C-3", 320), 0.0f);
    std::string longID(100, 'L');
    Cache::setCellHeight(12, longID, 320);
    EXPECT_EQ(Cache::cellHeightForClipping(longID, 320), 12.0f);
}

TEST_F(TLCellHeightCacheTest, StoredValuesThatAreNoHeightsReadAsMissing) {
    // Handcrafted stored data: a string, NaN, infinity, a negative number, a key that is not a
    // number, and an integer. Only the integer 44 reads back as a height.
    PlistValue::Dictionary widths{{"320", PlistValue(std::string("57"))},
                                  {"321", PlistValue(std::nan(""))},
                                  {"322", PlistValue(std::numeric_limits<double>::infinity())},
                                  {"323", PlistValue(-4.0)},
                                  {"abc", PlistValue(9.0)},
                                  {"324", PlistValue(int64_t{44})}};
    suite()->setObject(PlistValue(PlistValue::Dictionary{{"C-1", PlistValue(widths)}, {"C-2", PlistValue("x")}}),
                       Cache::kSettingsKey);
    for (double width : {320.0, 321.0, 322.0, 323.0}) EXPECT_EQ(Cache::cellHeightForClipping("C-1", width), 0.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-1", 324), 44.0f);
    // C-2 holds a string instead of a dictionary of widths, so nothing is found for it.
    EXPECT_EQ(Cache::cellHeightForClipping("C-2", 320), 0.0f);
}

TEST_F(TLCellHeightCacheTest, ADeletionIsNeverUndoneByALaterWrite) {
    Cache::setCellHeight(50, "C-gone", 320);
    Cache::setCellHeight(60, "C-gone", 400);
    Cache::deleteCellHeightForClipping(std::string("C-gone"));
    // A call with no identifier is accepted and does not disturb the write of C-other that
    // follows.
    Cache::deleteCellHeightForClipping(std::nullopt);
    Cache::setCellHeight(70, "C-other", 320);
    EXPECT_EQ(Cache::cellHeightForClipping("C-gone", 320), 0.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-gone", 400), 0.0f);
    // Stores, then drops the in-memory heights. The checks that follow therefore prove that the
    // deletion reached the settings as well.
    Cache::storeNow();
    Cache::sharedCache().setCachedHeights(std::nullopt);  // read back from the settings
    EXPECT_EQ(Cache::cellHeightForClipping("C-gone", 320), 0.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-other", 320), 70.0f);
}

TEST_F(TLCellHeightCacheTest, AWritingThreadNeverBringsBackWhatTheMainThreadDeleted) {
    constexpr int kClippings = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The writer thread adds 2000 distinct clippings while the main thread keeps writing,
        // deleting and reading its own victim.
        for (int i = 0; i < kClippings; ++i) Cache::setCellHeight(i, "C-w" + std::to_string(i), 320);
        done = true;
    });
    int deleted = 0;
    // done is atomic, so the main loop sees the writer's finish without a data race.
    while (!done) {
        Cache::setCellHeight(1, "C-victim", 320);
        Cache::deleteCellHeightForClipping(std::string("C-victim"));
        EXPECT_EQ(Cache::cellHeightForClipping("C-victim", 320), 0.0f);
        (void)Cache::cellHeightForClipping("C-w" + std::to_string(deleted++ % kClippings), 320);
    }
    writer.join();
    EXPECT_EQ(Cache::cellHeightForClipping("C-victim", 320), 0.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-w1999", 320), 1999.0f);
    // The total is exactly the writer's 2000: the victim's repeated writes and deletions leave
    // nothing behind.
    EXPECT_EQ(Cache::sharedCache().count(), size_t(kClippings));
}

TEST_F(TLCellHeightCacheTest, PruningDropsWhatTheStoreNoLongerHolds) {
    Cache::setCellHeight(10, "C-kept", 320);
    Cache::setCellHeight(10, "C-dropped", 320);
    Cache::setCellHeight(10, std::string(60, 'k'), 320);
    // Pruning keeps only the listed identifiers; the 60-character one checks that long identifiers
    // match too.
    Cache::pruneToClippingIDs({"C-kept", std::string(60, 'k')});
    EXPECT_EQ(Cache::cellHeightForClipping("C-kept", 320), 10.0f);
    EXPECT_EQ(Cache::cellHeightForClipping(std::string(60, 'k'), 320), 10.0f);
    EXPECT_EQ(Cache::cellHeightForClipping("C-dropped", 320), 0.0f);

    // Or asked about the identifiers it holds, and told which went.
    auto ids = Cache::clippingIDs();
    // clippingIDs gives no order, so the list is sorted before it is compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"C-kept", std::string(60, 'k')}));
    // An identifier the cache does not hold is ignored when deleting.
    Cache::deleteCellHeightsForClippings({std::string(60, 'k'), "C-unknown"});
    EXPECT_EQ(Cache::clippingIDs(), std::vector<std::string>{"C-kept"});
}

TEST_F(TLCellHeightCacheTest, TheSettingsHearOfChangesAtMostEveryFiveSeconds) {
    // On the virtual clock, 4.9 seconds after the write nothing is stored yet. Another 0.2 seconds
    // passes the five-second mark.
    dispatch::Clock::useVirtualTime(1000);
    Cache::setCellHeight(10, "C-1", 320);
    EXPECT_TRUE(suite()->objectForKey(Cache::kSettingsKey).isNull());
    dispatch::Clock::advance(4.9);
    EXPECT_TRUE(suite()->objectForKey(Cache::kSettingsKey).isNull());
    dispatch::Clock::advance(0.2);
    // Storing may finish on another thread, so the test polls against a real 10-second deadline
    // before reading the settings.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (suite()->objectForKey(Cache::kSettingsKey).isNull() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dispatch::Clock::useRealTime();
    auto stored = suite()->dictionaryForKey(Cache::kSettingsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("C-1").get("320")->doubleValue(), 10.0);
}

TEST_F(TLCellHeightCacheTest, AHundredThousandClippingsLeaveASmallSettingsFile) {
    suite()->setInteger(7, "OtherSetting");
    // 100000 clippings with two widths each: far more than the store keeps.
    for (int i = 0; i < 100000; ++i) {
        std::string id = "C-" + std::to_string(i) + "-0000-0000-0000-000000000000";
        Cache::setCellHeight(40 + i % 50, id, 320);
        Cache::setCellHeight(41 + i % 50, id, 400.5);
    }
    Cache::storeNow();
    ASSERT_TRUE(suite()->synchronize());
    auto size = std::filesystem::file_size(suite()->filePath());
    // 2u << 20 is 2 MiB.
    EXPECT_LT(size, 2u << 20);
    auto stored = suite()->dictionaryForKey(Cache::kSettingsKey);
    ASSERT_TRUE(stored);
    // Only kStoredClippings entries are kept. The last one written is present with both of its
    // widths, and the first one written is gone.
    EXPECT_EQ(stored->size(), Cache::kStoredClippings);
    // The most recently used ones, each with both widths.
    const auto* last = stored->at("C-99999-0000-0000-0000-000000000000").asDictionary();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 2u);
    EXPECT_EQ(stored->count("C-0-0000-0000-0000-000000000000"), 0u);
    // Storing the heights leaves other keys in the same settings untouched.
    EXPECT_EQ(suite()->integerForKey("OtherSetting"), 7);
}

// A new process finds the heights an earlier one stored: the parent stores and
// synchronises, then runs this disabled test in a child, which reads them.
TEST_F(TLCellHeightCacheTest, ANewProcessFindsTheHeights) {
    Cache::setCellHeight(57.3, "C-kept", 320);
    Cache::storeNow();
    ASSERT_TRUE(suite()->synchronize());
    // Runs this same test binary again through /proc/self/exe, allowing disabled tests and
    // filtering for the child test, with a 60-second limit.
    auto result = testsupport::runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=TLCellHeightCacheChild.DISABLED_FindsTheStoredHeight"},
                                          std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.output;
    // A filter that matches nothing also exits with 0, so the output must show that exactly one
    // test ran and passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// The DISABLED_ prefix keeps this test out of normal runs; it runs only when the flag above asks
// for it. It has no fixture, so it reads the settings without clearing anything or making a
// temporary home of its own.
TEST(TLCellHeightCacheChild, DISABLED_FindsTheStoredHeight) {
    EXPECT_EQ(Cache::cellHeightForClipping("C-kept", 320), 57.3f);
}

}  // namespace
