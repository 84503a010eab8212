/*
 * Checks that a change to a UserDefaults suite reaches its file without an explicit synchronize,
 * and that a burst of changes becomes one write due kDelay after the first change. Each test
 * installs the writer and opens the suite under a temporary home. Teardown uninstalls the writer,
 * returns the clock to real time and drains the main queue, so no pending write or virtual
 * deadline carries into the next test. stored() reads the file from disk rather than through the
 * suite, so it sees only what was actually written.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/UserDefaultsWriter.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

using dispatch::Clock;
using dispatch::UserDefaultsWriter;
using foundation::PlistValue;
using foundation::UserDefaults;

namespace {

class UserDefaultsWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaultsWriter::install();
        suite_ = UserDefaults::suite("writer.test");
    }
    void TearDown() override {
        UserDefaultsWriter::uninstall();
        Clock::useRealTime();
        dispatch::MainQueue::runUntilIdle();
    }

    // The value the file holds under key now, read afresh; 0 without one.
    int64_t stored(const std::string& key) const {
        // A missing or unreadable file counts as nothing stored, so stored() gives 0 until the
        // first write lands.
        auto data = foundation::Data::contentsOfFile(suite_->filePath());
        if (!data.ok()) return 0;
        auto parsed = foundation::PropertyList::read(data.value().span());
        if (!parsed.ok() || !parsed.value().asDictionary()) return 0;
        auto* values = parsed.value().asDictionary();
        auto it = values->find(key);
        return it == values->end() ? 0 : it->second.integerValue();
    }

    testsupport::TempHome home_;
    std::shared_ptr<UserDefaults> suite_;
};

}  // namespace

TEST_F(UserDefaultsWriterTest, AChangeReachesTheFileOnItsOwn) {
    suite_->setInteger(7, "hotkey");
    // Half a second on the real clock; the bound only keeps a broken writer
    // from hanging the run.
    EXPECT_TRUE(testsupport::waitUntil([&] { return stored("hotkey") == 7; }, std::chrono::seconds(20)));
}

TEST_F(UserDefaultsWriterTest, ADragOfChangesIsOneWriteHalfASecondAfterItsFirst) {
    // Virtual time starting at 100 makes deadlines exact. The 200 changes advance the clock at
    // pixels 50, 100, 150 and 200, by kDelay/8 each time, so kDelay/2 passes in all. That is still
    // before a deadline set by the first change.
    Clock::useVirtualTime(100);
    for (int64_t pixel = 1; pixel <= 200; ++pixel) {
        suite_->setInteger(pixel, "width");
        if (pixel % 50 == 0) Clock::advance(UserDefaultsWriter::kDelay / 8);
    }
    ASSERT_TRUE(Clock::nextDeadline());
    // Had each change pushed the deadline back, it would now read 100 + kDelay/2 + kDelay. The
    // expected 100 + kDelay shows the deadline stays fixed at the first change.
    EXPECT_DOUBLE_EQ(*Clock::nextDeadline(), 100 + UserDefaultsWriter::kDelay) << "one write, after the first change";
    EXPECT_EQ(stored("width"), 0) << "nothing written before it is due";
    // A further kDelay/2 reaches exactly 100 + kDelay, the due time. The test then waits for the
    // file rather than checking it at once.
    Clock::advance(UserDefaultsWriter::kDelay / 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stored("width") == 200; }));
    EXPECT_FALSE(Clock::nextDeadline()) << "the drag's last value went in the one write";
    // With no write pending, a fresh change must schedule a new deadline of its own.
    suite_->setInteger(201, "width");
    EXPECT_TRUE(Clock::nextDeadline()) << "a later change schedules the next";
    Clock::advance(UserDefaultsWriter::kDelay);
    EXPECT_TRUE(testsupport::waitUntil([&] { return stored("width") == 201; }));
}
