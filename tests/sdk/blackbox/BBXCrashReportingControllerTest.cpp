// The report lifecycle of one launch: the launch marker, this launch's report
// folder, what happens to the folders earlier launches left (removed, sent at
// once during start, offered to the delegate, put to the user), and a start
// that stops early. Packaging and upload are replaced by a recorder here.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop/Alert.h"
#include "platform/desktop/ApplicationLifecycle.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXContext.h"
#include "sdk/blackbox/BBXCrashReportingController.h"
#include "sdk/blackbox/BBXCrashReportingControllerDelegate.h"
#include "sdk/blackbox/BBXFileManager.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXSettings.h"
#include "sdk/blackbox/BBXUserLogging.h"
#include "sdk/blackbox/BBXUtilities.h"
#include "tests/sdk/blackbox/BlackboxTestSupport.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using foundation::PlistValue;
using Dictionary = PlistValue::Dictionary;

// Creates the missing parent folders first, so fixtures can go into report folders that don't
// exist yet. The default empty contents make an empty file, which is all the launch marker needs.
// The temporary stream is flushed and closed at the end of the statement.
void write(const fs::path& path, const std::string& contents = {}) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << contents;
}

using blackboxtest::metadataRecord;

// The kit's side of the questions, with settings from JSON text.
class TestDelegate : public BBXCrashReportingControllerDelegate {
public:
    // Parsed again on every settings request, so a test must set it before start(). Only the
    // top-level object's keys, such as "features" and "prompt", reach the controller.
    std::string settingsJSON = "{}";
    bool informed = false;              // the application wants reports offered
    std::optional<bool> answer = true;  // what the application answers, none: never
    // Report identifiers in the order the controller handed them over. Both lists are appended
    // under mutex.
    std::vector<std::string> offered, detected;

    // Fixed answers: the API key "key", the install identifier "install", and never a first
    // install.
    std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController&) override {
        return std::string("key");
    }
    std::optional<std::string> installIDForCrashReportingController(BBXCrashReportingController&) override {
        return std::string("install");
    }
    bool isFirstInstallForCrashReportingController(BBXCrashReportingController&) override { return false; }
    // Each call parses settingsJSON and wraps a copy of its top-level dictionary in a new
    // BBXSettings.
    std::shared_ptr<BBXSettings> settingsForCrashReportingController(BBXCrashReportingController&) override {
        auto value = foundation::JSON::read(settingsJSON);
        return std::make_shared<BBXSettings>(std::make_shared<const Dictionary>(*value.value().asDictionary()));
    }
    bool shouldInstallCrashCallback() override { return false; }
    void detectedCrash() override {}
    bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController&) override { return false; }
    // Chooses the path in the next method: false passes every report straight through, true
    // records it and answers with answer.
    bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController&) override { return informed; }
    // When not informed, this completes with true at once and records nothing. Otherwise it
    // records the identifier and completes synchronously with answer. With no answer it never
    // completes, and the report is left waiting.
    void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController&,
                                                            const std::shared_ptr<BBXInternalReport>& report,
                                                            std::function<void(bool)> completion) override {
        if (!informed) return completion(true);
        std::lock_guard lock(mutex);
        offered.push_back(report->identifier());
        if (answer) completion(*answer);
    }
    // Records every report announced here, whatever informed says. After an early failure,
    // "urgent" appears in detected while offered stays empty.
    void reportingControllerInternalDidDetectReportForLastExecution(
        BBXCrashReportingController&, const std::shared_ptr<BBXInternalReport>& report) override {
        std::lock_guard lock(mutex);
        detected.push_back(report->identifier());
    }
    bool reportingControllerEnsureDeliveryOfUnixSignal(BBXCrashReportingController&, int) override { return false; }

    // Guards offered and detected.
    std::mutex mutex;
};

// One call of the prepareAndSubmitReport recorder. onStartingThread separates sends made inside
// start() on the test thread from later sends made on the controller's queues.
struct Submission {
    std::string identifier;
    bool urgent = false;
    bool processing = false;
    bool onStartingThread = false;
};

class BBXCrashReportingControllerTest : public ::testing::Test {
protected:
    // Writes a bundle whose Info.plist holds only CFBundleIdentifier and points the main bundle at
    // it. The file manager is made only after that, and the bundle-less test likewise remakes it
    // after swapping the bundle.
    void SetUp() override {
        auto folder = home_.root() / "Fixture.app";
        write(folder / "Contents/Info.plist",
              foundation::PropertyList::writeXML(PlistValue(Dictionary{{"CFBundleIdentifier", identifier_}})).value());
        foundation::Bundle::setMainBundlePath(folder);
        files_ = std::make_shared<BBXFileManager>();
    }
    void TearDown() override {
        // Drains the controller's queue before the context is reset, so no queued work outlives
        // the test. The reset leaves BBXContextIsInitialized false for the next test.
        if (controller_) controller_->operationQueue()->waitUntilAllOperationsAreFinished();
        BBXContextReset();
    }

    // Replaces packaging, upload and the alert with recorders. A submission always reports
    // success, and the alert returns whatever response_ holds when it runs.
    BBXCrashReportingController::Environment environment() {
        BBXCrashReportingController::Environment environment;
        environment.prepareAndSubmitReport = [this](const std::shared_ptr<BBXInternalReport>& report, bool urgent,
                                                    bool processing) {
            std::lock_guard lock(mutex_);
            submissions_.push_back(
                {report->identifier(), urgent, processing, std::this_thread::get_id() == startingThread_});
            return true;
        };
        environment.runAlert = [this](desktop::Alert& alert) {
            std::lock_guard lock(mutex_);
            alerts_.push_back(alert.buttonTitles());
            return response_;
        };
        return environment;
    }

    // Makes a fresh controller on each call. Returns what startWithProfilingMark returns, which is
    // false where start stops early.
    bool start() {
        controller_ = BBXCrashReportingController::create(files_, &delegate_, environment());
        return controller_->startWithProfilingMark(BBXProfilingMarkNow(), std::nullopt);
    }

    // Runs the main queue and the work queue until both are quiet.
    void settle() {
        // Five rounds, because main-queue work can enqueue work-queue operations and the other way
        // round. Work still being handed back and forth after the fifth round is left pending.
        for (int round = 0; round < 5; ++round) {
            dispatch::MainQueue::runUntilIdle();
            controller_->operationQueue()->waitUntilAllOperationsAreFinished();
        }
    }

    fs::path active() const { return files_->activePath(); }
    // The launch marker's path. Writing this file before start makes the controller treat the
    // previous launch as one that failed early.
    fs::path launchMarker() const { return fs::path(files_->structurePath()) / "launchmarker"; }
    // A report folder with metadata and a signal record: what the controller treats as a crash
    // from an earlier launch. Folders with only binary images, or with metadata lacking the
    // session, are removed instead.
    void earlierCrash(const std::string& name) {
        write(active() / name / "metadata.bbxrecord", metadataRecord(name));
        write(active() / name / "signal.bbxrecord", "{}\n");
    }

    // Returns a copy taken under the lock, so the test reads a snapshot while queue threads may
    // still append.
    std::vector<Submission> submissions() {
        std::lock_guard lock(mutex_);
        return submissions_;
    }

    std::string identifier_ = "org.example.fixture";
    testsupport::TempHome home_;
    // Captures system log lines for contains() and count().
    testsupport::RecordingSystemLog::Scope log_;
    std::shared_ptr<BBXFileManager> files_;
    TestDelegate delegate_;
    std::shared_ptr<BBXCrashReportingController> controller_;
    std::mutex mutex_;
    std::vector<Submission> submissions_;
    std::vector<std::vector<std::string>> alerts_;
    // Captured when the fixture is built, on the thread that runs the test body and calls start().
    std::thread::id startingThread_ = std::this_thread::get_id();
    // The default answer presses the first button, "Send".
    int response_ = desktop::Alert::kFirstButtonReturn;
};

TEST_F(BBXCrashReportingControllerTest, AFirstLaunchMarksItselfUntilItsFirstMainQueueTurn) {
    // Until the first main-queue turn, the marker exists with mode 0600 and this launch's folder
    // is active/<execution identifier>. The processing and prepared stage folders are created
    // during start.
    ASSERT_TRUE(start());
    std::string execution = Beacon::sharedSDK()->executionIdentifier();
    EXPECT_TRUE(controller_->launchFailureMarkerPresent());
    EXPECT_EQ(fs::status(controller_->launchFailureMarkerPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(controller_->currentReport()->path(), (active() / execution).string());
    EXPECT_TRUE(fs::is_directory(active() / execution));
    for (const char* stage : {"processing", "prepared"})
        EXPECT_TRUE(fs::is_directory(fs::path(files_->structurePath()) / stage));

    // The first main-queue turn removes the marker and writes the start-time keys.
    settle();
    EXPECT_FALSE(controller_->launchFailureMarkerPresent());
    // An empty synchronous block waits for earlier logging-queue work, so the key-value file holds
    // those entries before it is read.
    BBXContextLoggingQueue()->sync([] {});
    auto keys = blackboxtest::keysInKVFile((active() / execution / "internal_incremental_kv.bbxrecord").string());
    for (const char* key :
         {"com.blackbox.in-background", "com.blackbox.kit-start-time", "com.blackbox.first-run-loop-time"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    EXPECT_TRUE(submissions().empty());
    // The report's files hold the key, the install identifier and custom keys: the user's alone.
    for (const auto& entry : fs::recursive_directory_iterator(files_->rootPath())) {
        // Expected modes: 0700 for each folder and 0600 for each file under the root.
        const fs::perms expected =
            entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, expected) << entry.path();
    }
}

// "com.blackbox.in-background": "0" at start, then whether the application
// left the front (YES) or came back to it (NO), as each notice comes.
TEST_F(BBXCrashReportingControllerTest, TheActivationNoticesRecordWhetherTheApplicationIsInTheBackground) {
    ASSERT_TRUE(start());
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.post(desktop::ApplicationLifecycle::kWillResignActive);
    center.post(desktop::ApplicationLifecycle::kDidBecomeActive);
    settle();
    // Waits out the logging queue before the file is read.
    BBXContextLoggingQueue()->sync([] {});
    std::vector<std::string> values;
    std::string file =
        (active() / Beacon::sharedSDK()->executionIdentifier() / "internal_incremental_kv.bbxrecord").string();
    // Keys and values are stored hex-encoded, so both are unhexed before comparing.
    for (const auto& entry : BBXUserLoggingReadKVFile(file.c_str()))
        if (blackboxtest::unhex(*entry.get("key")->asString()) == "com.blackbox.in-background")
            values.push_back(blackboxtest::unhex(*entry.get("value")->asString()));
    // Three entries in notice order: "0" from start, then true's description after resign-active,
    // then false's after become-active.
    EXPECT_EQ(values, (std::vector<std::string>{"0", *BBXUserLoggingValueDescription(PlistValue(true)),
                                                *BBXUserLoggingValueDescription(PlistValue(false))}));
}

TEST_F(BBXCrashReportingControllerTest, AfterAnEarlyFailureReportsGoDuringStartAndEmptyFoldersGo) {
    // Sets up the folder layout before earlier reports are written into active().
    files_->prepareForNewLaunch();
    write(active() / "images-only" / "metadata.bbxrecord", metadataRecord("images-only"));
    write(active() / "images-only" / "binary_images.bbxrecord", "{}\n");
    write(active() / "no-session" / "metadata.bbxrecord", "{\"identity\":{}}\n");
    write(active() / "no-session" / "signal.bbxrecord", "{}\n");
    earlierCrash("urgent");
    // The marker left behind makes this launch treat the previous one as an early failure.
    write(launchMarker());
    ASSERT_TRUE(start());
    // Taken before settle(), so it holds only what start() itself sent.
    auto during = submissions();
    settle();
    // Neither incomplete folder is sent. Both are deleted.
    EXPECT_FALSE(fs::exists(active() / "images-only"));
    EXPECT_FALSE(fs::exists(active() / "no-session"));
    EXPECT_TRUE(delegate_.offered.empty());
    EXPECT_EQ(delegate_.detected, std::vector<std::string>{"urgent"});
    ASSERT_EQ(during.size(), 1u) << "sent before start returned";
    // The early-failure send happens on the test thread, before start() returns, flagged urgent
    // and processing.
    EXPECT_TRUE(during[0].onStartingThread);
    EXPECT_EQ(during[0].identifier, "urgent");
    EXPECT_TRUE(during[0].urgent);
    EXPECT_TRUE(during[0].processing);
    EXPECT_EQ(submissions().size(), 1u);
    EXPECT_TRUE(log_->count("[Blackbox:Crash] Last launch failed") == 0) << "only with the debug flag";
}

TEST_F(BBXCrashReportingControllerTest, AnApplicationThatWantsReportsIsAskedEvenAfterAnEarlyFailure) {
    // Same early failure as above, but informed is true.
    files_->prepareForNewLaunch();
    earlierCrash("asked");
    write(launchMarker());
    delegate_.informed = true;
    ASSERT_TRUE(start());
    settle();
    // Offering wins over the urgent send. The report goes later, not urgent, from off the starting
    // thread.
    EXPECT_EQ(delegate_.offered, std::vector<std::string>{"asked"});
    auto sent = submissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].urgent);
    EXPECT_FALSE(sent[0].onStartingThread);
    EXPECT_TRUE(sent[0].processing);
}

TEST_F(BBXCrashReportingControllerTest, ACrashAfterTheFirstTurnIsSentOnTheWorkQueue) {
    // No marker, so the previous launch counts as having passed its first turn.
    files_->prepareForNewLaunch();
    earlierCrash("later");
    ASSERT_TRUE(start());
    settle();
    // The crash is sent once, after start, off the starting thread and not urgent.
    auto sent = submissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].identifier, "later");
    EXPECT_FALSE(sent[0].urgent);
    EXPECT_FALSE(sent[0].onStartingThread);
}

TEST_F(BBXCrashReportingControllerTest, AReportTheDelegateDeclinesIsRemovedAndNotSent) {
    files_->prepareForNewLaunch();
    earlierCrash("declined");
    delegate_.informed = true;
    // The delegate declines. The next checks expect the folder removed and nothing sent.
    delegate_.answer = false;
    ASSERT_TRUE(start());
    settle();
    EXPECT_EQ(delegate_.offered, std::vector<std::string>{"declined"});
    EXPECT_FALSE(fs::exists(active() / "declined"));
    EXPECT_TRUE(submissions().empty());
}

TEST_F(BBXCrashReportingControllerTest, AlwaysSendSendsLaterReportsOfTheProcessWithoutAnAlert) {
    files_->prepareForNewLaunch();
    earlierCrash("first");
    // prompt_enabled makes the controller ask the user through runAlert.
    delegate_.settingsJSON = R"({"features": {"prompt_enabled": true}})";
    // Picks the second of the three buttons.
    response_ = desktop::Alert::kFirstButtonReturn + 1;  // "Always Send"
    ASSERT_TRUE(start());
    settle();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0], (std::vector<std::string>{"Send", "Always Send", "Don't Send"}));
    EXPECT_EQ(controller_->promptChoice(), BBXCrashReportingController::AlwaysSend);
    EXPECT_TRUE(log_->contains("should set always submit here"));

    // A report accepted later in the process goes without asking.
    earlierCrash("second");
    // Feeds a later, accepted report straight to the controller. With AlwaysSend in force, it is
    // submitted without a second alert.
    controller_->handleDelegateCompletionForReport(BBXInternalReport::reportWithPath((active() / "second").string()),
                                                   true);
    settle();
    EXPECT_EQ(alerts_.size(), 1u);
    auto sent = submissions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].identifier, "first");
    EXPECT_EQ(sent[1].identifier, "second");
    EXPECT_FALSE(sent[1].urgent);
}

TEST_F(BBXCrashReportingControllerTest, WithTwoButtonsTheSecondDeclines) {
    files_->prepareForNewLaunch();
    earlierCrash("first");
    // A null always_send_button_title drops the middle button, so the second of two buttons is
    // "Don't Send".
    delegate_.settingsJSON = R"({"features": {"prompt_enabled": true}, "prompt": {"always_send_button_title": null}})";
    response_ = desktop::Alert::kFirstButtonReturn + 1;
    ASSERT_TRUE(start());
    settle();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0], (std::vector<std::string>{"Send", "Don't Send"}));
    // Declining removes the report folder.
    EXPECT_FALSE(fs::exists(active() / "first"));
    EXPECT_EQ(controller_->promptChoice(), BBXCrashReportingController::Declined);

    // The answer holds for the rest of the process.
    earlierCrash("second");
    // The Declined choice holds, so this later report is also removed without a new alert.
    controller_->handleDelegateCompletionForReport(BBXInternalReport::reportWithPath((active() / "second").string()),
                                                   true);
    settle();
    EXPECT_EQ(alerts_.size(), 1u);
    EXPECT_FALSE(fs::exists(active() / "second"));
    EXPECT_TRUE(submissions().empty());
}

TEST_F(BBXCrashReportingControllerTest, DisabledCollectionEmptiesTheStagesAndInstallsNoHandler) {
    files_->prepareForNewLaunch();
    earlierCrash("earlier");
    // A leftover package in the prepared stage. Disabled collection must clear it too.
    write(fs::path(files_->preparedPath()) / "package.multipartmime", "x");
    struct sigaction before {
    }, after{};
    // A query-only call with a null new action records the current SIGSEGV handler for comparison
    // after start.
    sigaction(SIGSEGV, nullptr, &before);
    // collect_reports false makes start return false before any handler is installed or the
    // context is set up.
    delegate_.settingsJSON = R"({"features": {"collect_reports": false}})";
    EXPECT_FALSE(start());
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    EXPECT_FALSE(BBXContextIsInitialized());
    EXPECT_TRUE(files_->activePathContents().empty());
    EXPECT_TRUE(files_->preparedPathContents().empty());
    EXPECT_TRUE(log_->contains("[Blackbox:Crash] Reporting is disabled"));
}

TEST_F(BBXCrashReportingControllerTest, WithoutABundleIdentifierNothingIsTouched) {
    auto folder = home_.root() / "Nameless.app";
    // An Info.plist whose dictionary has no CFBundleIdentifier.
    write(folder / "Contents/Info.plist", foundation::PropertyList::writeXML(PlistValue(Dictionary{})).value());
    foundation::Bundle::setMainBundlePath(folder);
    // Remade after the bundle swap, as in SetUp.
    files_ = std::make_shared<BBXFileManager>();
    EXPECT_FALSE(start());
    EXPECT_TRUE(log_->contains("[Blackbox] An application must have a valid bundle idenifier in its Info.plist"));
    // Nothing is created under the cache home. The data folder is absent.
    EXPECT_FALSE(fs::exists(home_.cacheHome() / "com.blackbox.data"));
    EXPECT_FALSE(BBXContextIsInitialized());
}

}  // namespace
