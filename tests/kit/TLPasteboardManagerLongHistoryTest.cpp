// Capture over a long history: the store of 100,000 clippings that the test
// run generates once (the kit_history_store fixture), with the limit at
// 100,000, so every capture trims one clipping.

#include "tests/kit/CaptureFixture.h"

#include <map>
#include <mutex>

#include "tests/platform/desktop/PasteboardTestSupport.h"

namespace {

using pasteboardtest::item;
namespace fs = std::filesystem;
constexpr int64_t kHistory = 100000;

class TLPasteboardManagerLongHistoryTest : public capturetest::CaptureFixture {
protected:
    void SetUp() override {
        const fs::path container = home_.dataHome() / "Tavlo";
        fs::create_directories(container);
        for (const auto& file : fs::directory_iterator(TAVLO_HISTORY_STORE))
            fs::copy_file(file.path(), container / file.path().filename());
        TLSettings()->setInteger(kHistory, TLUserDefaultsClipboardSize);
        CaptureFixture::SetUp();
    }

    // Waits until the store file holds every change made so far. A capture's
    // trim goes to and fro: it chooses on the parent context's queue, deletes
    // in the main context on the main queue, and that save is written by a
    // block it queues on the parent's queue. So the wait ends only when the
    // parent's queue has run dry, the main queue has run nothing since (so
    // queued nothing more there), and neither context holds an unsaved change.
    // False when that has not come within a generous time.
    bool settle() {
        auto parent = database_->parentManagedObjectContext();
        return testsupport::waitUntil(
            [&] {
                bool unwritten = true;
                parent->performBlockAndWait([&] { unwritten = parent->hasChanges(); });
                return dispatch::MainQueue::runUntilIdle() == 0 && !unwritten && !context_->hasChanges();
            },
            std::chrono::seconds(60));
    }
    // How many clippings the store file holds that match the predicate.
    int64_t stored(const std::string& format = "clippingID != NULL", std::vector<store::Value> arguments = {}) {
        store::Context fresh(database_->persistentStoreCoordinator());
        store::FetchRequest request(Clipping::kEntityName);
        request.predicate = store::Predicate::withFormatArguments(format, arguments).value();
        return fresh.count(request).valueOr(-1);
    }
};

TEST_F(TLPasteboardManagerLongHistoryTest, ACaptureAtTheLimitTrimsWhereTheStoreIsWritten) {
    // Which thread logged each line: the trim's count, fetch and sort must not
    // be the main thread's.
    std::mutex mutex;
    std::map<std::string, std::string> threads;
    auto recorder = std::make_shared<RecordingLogger>();
    recorder->onMessage = [&](const LKLogMessage& message) {
        std::lock_guard lock(mutex);
        threads[message.message()] = message.threadID();
    };
    LKLog::addLogger(recorder);
    start();
    const bool started = settle();
    const int64_t storedAtStart = stored();

    copy({item({{foundation::kUTTypeUTF8PlainText, "a text at the limit"}})});
    tick();
    const bool trimmed = settle();
    LKLog::flushLog();
    // The recorder writes to this test's locals: it goes before any assertion can end the test.
    RecordingLogger::removeAndWait(recorder);
    ASSERT_TRUE(started);
    ASSERT_EQ(storedAtStart, kHistory);
    ASSERT_TRUE(trimmed);

    std::lock_guard lock(mutex);
    const std::string onMain = threads["Trim Tavlo history to limit 100000"];
    ASSERT_FALSE(onMain.empty());
    ASSERT_TRUE(threads.count("Tavlo history is 1 over the limit"));
    EXPECT_NE(threads["Tavlo history is 1 over the limit"], onMain);
    EXPECT_EQ(stored(), kHistory);
    EXPECT_EQ(stored("text == %@", {store::Value("a text at the limit")}), 1);
    EXPECT_EQ(stored("clippingID == %@", {store::Value("C-00000000-0000-0000-0000-000000000000")}),
              0);  // the oldest, in no list
    EXPECT_EQ(stored("clippingID == %@", {store::Value("C-00000000-0000-0000-0000-000000000001")}), 1);
}

}  // namespace
