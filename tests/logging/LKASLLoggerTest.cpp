/*
 * Tests LKASLLogger, which writes LKLog messages to the system log, and LKASLLogCapture, which
 * reads the system log and feeds lines back into LKLog. Most tests run against FakeSystemJournal,
 * which records what is written and has watchers that are woken with notify(). The Collector
 * registers a RecordingLogger and keeps what arrives. Capture delivers on other threads, so tests
 * wait for a text with the Collector and flush LKLog before they count. The last test repeats the
 * round trip through the machine's own journal when one is readable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "RecordingLogger.h"
#include "logging/LKASLLogCapture.h"
#include "logging/LKASLLogger.h"
#include "logging/LKLog.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/support/FakeSystemJournal.h"

namespace {

using Priority = foundation::SystemLog::Priority;
using testsupport::FakeSystemJournal;

// What a logger received, and a way to wait for a text to arrive.
class Collector {
public:
    // Shared so LKLog can hold it as a registered logger. The callback captures this, so a
    // Collector must stay where it is while its logger is registered.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();

    Collector() {
        // May run on any thread the dispatcher delivers on, so every access to messages_ takes the
        // mutex. A copy is stored instead of the passed reference, and each arrival wakes waitFor.
        logger->onMessage = [this](const LKLogMessage& m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(m.copy());
            arrived_.notify_all();
        };
    }
    // Returns a snapshot, so callers can iterate without the lock while capture keeps appending.
    std::vector<std::shared_ptr<LKLogMessage>> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Counts exact matches, so a test can tell a single delivery from a duplicate.
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(messages_.begin(), messages_.end(), [&](auto& m) { return m->message() == text; }));
    }
    // Real clock: capture runs on other threads.
    bool waitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before the first wait, so a text that arrived earlier returns
        // true at once. It answers false only after the whole timeout.
        return arrived_.wait_for(lock, timeout, [&] {
            return std::any_of(messages_.begin(), messages_.end(), [&](auto& m) { return m->message() == text; });
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::shared_ptr<LKLogMessage>> messages_;
};

// Counts journal entries whose MESSAGE field equals text exactly, whatever their other fields.
size_t entriesWithMessage(const FakeSystemJournal& journal, const std::string& text) {
    size_t n = 0;
    for (const auto& e : journal.entries()) n += e.field("MESSAGE") == text ? 1 : 0;
    return n;
}

// Wall-clock seconds since the epoch with the fraction kept, the form the journal's append and
// entriesSince take here.
double now1970() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class LKASLTest : public ::testing::Test {
protected:
    // Stops capture and waits until no watcher is left, so no capture thread delivers into loggers
    // while they are being removed. The capture level is put back to 31 because one test lowers it
    // and the setting outlives the test.
    void TearDown() override {
        LKASLLogCapture::stop();
        EXPECT_TRUE(journal_->waitForWatcherCount(0)) << "capture did not end";
        LKASLLogCapture::setCaptureLevel(31);
        LKLog::removeAllLoggers();
        LKLog::flushLog();
    }
    void startCapture() {
        LKASLLogCapture::start();
        // Lines written before a watcher exists could be missed, so the test waits until exactly
        // one is registered.
        ASSERT_TRUE(journal_->waitForWatcherCount(1));
    }
    // Something other than the facility writes to the system log.
    void writeElsewhere(const std::string& text, Priority priority = Priority::Warning) {
        // Goes straight to the current SystemLog rather than through LKLog, so the line has no
        // facility marker and counts as foreign.
        foundation::SystemLog::current()->write(priority, text, {});
    }

    FakeSystemJournal::Scope journal_;
    Collector collector;  // outlives TearDown, which removes its logger
};

}  // namespace

TEST_F(LKASLTest, LoggerSendsEachFlagAtItsPriorityWithTheMarker) {
    auto logger = LKASLLogger::sharedInstance();
    LKLog::addLogger(logger);
    struct Row {
        uint64_t flag;
        Priority priority;
    };
    // The combined value 3 is expected at Notice, not at the priority of either of its bits alone.
    const Row rows[] = {{1, Priority::Critical}, {2, Priority::Error},   {4, Priority::Warning},
                        {8, Priority::Notice},   {16, Priority::Notice}, {3, Priority::Notice}};
    // Level 31 is passed with every row, and only the flag changes from row to row.
    for (const Row& r : rows) LKLog::log(true, 31, r.flag, 0, __FILE__, "f", 1, nullptr, "flag %llu", r.flag);
    LKLog::flushLog();

    auto entries = journal_->entries();
    // Entries are compared by index, so the logger must keep the order in which the messages were
    // logged.
    ASSERT_EQ(entries.size(), std::size(rows));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(rows[i].flag);
        EXPECT_EQ(entries[i].field("MESSAGE"), "flag " + std::to_string(rows[i].flag));
        EXPECT_EQ(entries[i].field("PRIORITY"), std::to_string(int(rows[i].priority)));
        // Checked for every row, so the marker does not depend on flag or priority.
        EXPECT_EQ(entries[i].field("LKLOG"), "1");
    }
}

TEST_F(LKASLTest, LoggerSendsTheFormattedLineAndNothingForADroppedMessage) {
    struct Prefix : LKLogFormatter {
        std::optional<std::string> formatLogMessage(const LKLogMessage& m) override {
            // Context 9 makes the formatter answer nullopt, which must leave no journal entry at
            // all.
            if (m.context() == 9) return std::nullopt;
            return "P " + m.message();
        }
    };
    auto logger = LKASLLogger::sharedInstance();
    logger->setLogFormatter(std::make_shared<Prefix>());
    LKLog::addLogger(logger);
    LKLog::log(true, 31, 4, 1, __FILE__, "f", 1, nullptr, "kept");
    LKLog::log(true, 31, 4, 9, __FILE__, "f", 1, nullptr, "dropped");
    LKLog::flushLog();
    // The logger is the process-wide shared instance, so its formatter is cleared before other
    // tests use it.
    logger->setLogFormatter(nullptr);
    EXPECT_EQ(journal_->entries().size(), 1u);
    EXPECT_EQ(entriesWithMessage(*journal_, "P kept"), 1u);
}

TEST_F(LKASLTest, SentLinesAreNotCapturedBackAndCapturedLinesAreNotSentAgain) {
    LKLog::addLogger(LKASLLogger::sharedInstance());
    LKLog::addLogger(collector.logger);
    startCapture();

    LKLog::log(true, 31, LKLogFlagInfo, 3, __FILE__, "f", 1, nullptr, "sent by the facility");
    LKLog::flushLog();
    writeElsewhere("written elsewhere");
    // Wakes the capture. By now both the facility's line and the foreign line are in the journal.
    journal_->notify();
    ASSERT_TRUE(collector.waitFor("written elsewhere"));
    // Flushed again, so whatever capture fed into LKLog, including any resend to the system log,
    // is processed before counting.
    LKLog::flushLog();

    EXPECT_EQ(collector.count("sent by the facility"), 1u) << "not captured back";
    EXPECT_EQ(entriesWithMessage(*journal_, "written elsewhere"), 1u) << "not sent again";
    EXPECT_EQ(entriesWithMessage(*journal_, "sent by the facility"), 1u);

    // The last message is the captured one. writeElsewhere used Priority::Warning (PRIORITY 4),
    // which the priority table maps to LKLogFlagInfo. Its level is 31, the capture level TearDown
    // restores.
    auto captured = collector.messages().back();
    EXPECT_EQ(captured->message(), "written elsewhere");
    EXPECT_EQ(captured->fileName(), "LKASLLogCapture");
    EXPECT_EQ(captured->context(), 0);
    EXPECT_EQ(captured->flag(), LKLogFlagInfo);
    EXPECT_EQ(captured->level(), 31u);
}

TEST_F(LKASLTest, CaptureTakesOnlyThisProcessesLinesWrittenSinceItStartedOnce) {
    LKLog::addLogger(collector.logger);
    // Stamped five seconds before now, so it predates the start and must be skipped.
    journal_->append({{"MESSAGE", "before the start"}, {"PRIORITY", "4"}}, now1970() - 5, ::getpid());
    startCapture();
    // Written at the current time but with another pid, so only the process check keeps it out.
    journal_->append({{"MESSAGE", "other process"}, {"PRIORITY", "4"}}, now1970(), ::getpid() + 1);
    writeElsewhere("first");
    journal_->notify();
    ASSERT_TRUE(collector.waitFor("first"));
    writeElsewhere("second");
    journal_->notify();
    // A second notification with nothing new must not deliver "second" again. The final list
    // proves each line arrived exactly once.
    journal_->notify();
    ASSERT_TRUE(collector.waitFor("second"));
    LKLog::flushLog();

    std::vector<std::string> texts;
    for (auto& m : collector.messages()) texts.push_back(m->message());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(LKASLTest, ASecondStartDoesNothing) {
    LKLog::addLogger(collector.logger);
    startCapture();
    LKASLLogCapture::start();
    writeElsewhere("once");
    journal_->notify();
    ASSERT_TRUE(collector.waitFor("once"));
    LKLog::flushLog();
    // One watcher and one delivery show the second start neither added a watch nor doubled the
    // feed.
    EXPECT_EQ(journal_->watcherCount(), 1u);
    EXPECT_EQ(collector.count("once"), 1u);
}

TEST_F(LKASLTest, StopTakesInWhatCameBeforeAndEndsTheCapture) {
    LKLog::addLogger(collector.logger);
    startCapture();
    writeElsewhere("before the stop");  // no notification yet
    // Stop takes in what is pending before it ends, so the line written without a notification
    // still arrives.
    LKASLLogCapture::stop();
    ASSERT_TRUE(journal_->waitForWatcherCount(0));
    ASSERT_TRUE(collector.waitFor("before the stop"));

    writeElsewhere("after the stop");
    journal_->notify();
    LKLog::flushLog();
    // After the stop the notification reaches no watcher, so nothing is delivered.
    EXPECT_EQ(collector.count("after the stop"), 0u);

    // Started again, it captures anew, and only once even after a quick stop and start.
    startCapture();
    // A stop straight after a start, then a start again, must still end with one capture that
    // delivers once.
    LKASLLogCapture::stop();
    LKASLLogCapture::start();
    ASSERT_TRUE(journal_->waitForWatches(3, 1)) << "the stopped capture ended, the new one watches";
    writeElsewhere("restarted");
    journal_->notify();
    ASSERT_TRUE(collector.waitFor("restarted"));
    LKLog::flushLog();
    EXPECT_EQ(collector.count("restarted"), 1u);
}

TEST_F(LKASLTest, PriorityGivesTheFlagAndErrorsAreQueuedSynchronously) {
    struct Row {
        const char* name;
        std::optional<std::string> priority;
        uint64_t flag;
        bool synchronous;
    };
    const Row rows[] = {
        {"emergency", "0", LKLogFlagError, true},       {"alert", "1", LKLogFlagError, true},
        {"critical", "2", LKLogFlagError, true},        {"error", "3", LKLogFlagWarning, false},
        {"warning", "4", LKLogFlagInfo, false},         {"notice", "5", LKLogFlagDebug, false},
        {"info", "6", LKLogFlagVerbose, false},         {"debug", "7", LKLogFlagVerbose, false},
        {"out of range", "9", LKLogFlagVerbose, false}, {"no priority counts as 0", std::nullopt, LKLogFlagError, true},
    };
    // The logger holds the row's message until released: a synchronous
    // hand-over cannot return before that.
    dispatch::Semaphore latch(0);
    // Names the row whose message the logger blocks on. It is atomic because the logger reads it
    // on another thread.
    std::atomic<const char*> holdFor{nullptr};
    // Wraps the recording callback, so a held message is recorded only after its release.
    auto inner = collector.logger->onMessage;
    collector.logger->onMessage = [&](const LKLogMessage& m) {
        if (holdFor.load() && m.message() == holdFor.load()) latch.wait();
        inner(m);
    };
    LKLog::addLogger(collector.logger);
    (void)LKLog::allLoggers();

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        foundation::SystemLogReader::Entry entry;
        entry.fields["MESSAGE"] = r.name;
        if (r.priority) entry.fields["PRIORITY"] = *r.priority;
        entry.time = 1700000000.25;
        holdFor = r.name;
        dispatch::Semaphore returned(0);
        // Detached so this thread stays free to signal the latch below, which a synchronous
        // hand-over waits on.
        std::thread([&] {
            LKASLLogCapture::aslMessageReceived(entry);
            returned.signal();
        }).detach();
        // If the call returns within 0.3 seconds while the logger is still held, the hand-over was
        // asynchronous. If it does not, the call is waiting on the logger. Priority "0" must not
        // return; priority "4" must.
        const bool returnedWhileHeld = returned.wait(0.3);
        EXPECT_EQ(returnedWhileHeld, !r.synchronous);
        latch.signal();
        // A synchronous call is only now free to return. The test waits for it so entry and
        // returned, which live on this stack, stay valid until the thread is done.
        if (!returnedWhileHeld) {
            ASSERT_TRUE(returned.wait(10));
        }
        LKLog::flushLog();
        auto m = collector.messages().back();
        EXPECT_EQ(m->message(), r.name);
        EXPECT_EQ(m->flag(), r.flag);
        // 1700000000.25 seconds becomes 1700000000250 milliseconds, so the fraction of the journal
        // time survives to the millisecond.
        EXPECT_EQ(m->timestamp(), logging::Timestamp(std::chrono::milliseconds(1700000000250)));
    }
}

TEST_F(LKASLTest, CaptureLevelDecidesWhichPrioritiesAreTakenIn) {
    LKLog::addLogger(collector.logger);
    // With the capture level at LKLogFlagError, only priorities 0 to 2, which map to that flag,
    // are taken in.
    LKASLLogCapture::setCaptureLevel(LKLogFlagError);
    for (int priority = 0; priority <= 7; ++priority) {
        foundation::SystemLogReader::Entry entry;
        entry.fields = {{"MESSAGE", "p" + std::to_string(priority)}, {"PRIORITY", std::to_string(priority)}};
        LKASLLogCapture::aslMessageReceived(entry);
    }
    // An entry with no MESSAGE field is dropped even at priority 0.
    foundation::SystemLogReader::Entry noText;
    noText.fields = {{"PRIORITY", "0"}};
    LKASLLogCapture::aslMessageReceived(noText);
    LKLog::flushLog();

    std::vector<std::string> texts;
    for (auto& m : collector.messages()) {
        texts.push_back(m->message());
        EXPECT_EQ(m->level(), uint64_t(LKLogFlagError)) << "the capture level travels as the message level";
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"p0", "p1", "p2"}));
}

TEST(LKASLLoggerSharedTest, NoFurtherLoggerOnceTheSharedOneExists) {
    auto shared = LKASLLogger::sharedInstance();
    EXPECT_EQ(LKASLLogger::sharedInstance(), shared);
    EXPECT_EQ(shared->loggerName(), "logcore.aslLogger");
    // create answers null once the shared instance exists, so a process gets only the one logger.
    EXPECT_EQ(LKASLLogger::create(), nullptr);
}

// The whole road through the machine's own journal, where one runs.
TEST(LKASLJournalTest, RealJournalCapturesForeignLinesButNotTheFacilitysOwn) {
    auto reader = foundation::SystemLogReader::openJournal();
    // Skips unless a journal can be opened and journald's socket exists.
    if (!reader || !std::filesystem::exists("/run/systemd/journal/socket"))
        GTEST_SKIP() << "no readable journal with a running journald here";
    // Both setCurrent calls return the previous value, which is restored at the end so later tests
    // get their fakes back.
    auto previousReader = foundation::SystemLogReader::setCurrent(reader.value());
    auto previousLog = foundation::SystemLog::setCurrent(foundation::SystemLog::makeDefault());

    Collector collector;
    LKLog::addLogger(LKASLLogger::sharedInstance());
    LKLog::addLogger(collector.logger);
    LKASLLogCapture::start();
    // The pid and the current time make the texts unique among everything else in the real
    // journal.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(now1970());
    LKLog::log(true, 31, LKLogFlagInfo, 0, __FILE__, "f", 1, nullptr, "%@", "facility " + tag);
    LKLog::flushLog();
    foundation::systemLog("foreign " + tag);
    // Waits twice the Collector's default of ten seconds, since this goes through the real
    // journal.
    const bool captured = collector.waitFor("foreign " + tag, std::chrono::seconds(20));
    LKASLLogCapture::stop();
    LKLog::flushLog();
    EXPECT_TRUE(captured);
    EXPECT_EQ(collector.count("facility " + tag), 1u);
    bool facilityLineMarked = false;
    // Reads this process's entries from the last minute. The flag is taken from the last entry
    // carrying the facility text.
    for (const auto& e : reader.value()->entriesSince(now1970() - 60, ::getpid()))
        if (e.field("MESSAGE") == "facility " + tag) facilityLineMarked = e.field("LKLOG") == "1";
    EXPECT_TRUE(facilityLineMarked) << "the facility's line reached the journal with its marker";

    LKLog::removeAllLoggers();
    LKLog::flushLog();
    foundation::SystemLog::setCurrent(previousLog);
    foundation::SystemLogReader::setCurrent(previousReader);
}
