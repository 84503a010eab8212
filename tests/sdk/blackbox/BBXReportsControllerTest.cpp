// Report folders the crash probe really left, packaged and posted to the kit
// service on loopback (HTTPS with the test certificates): the package's
// parts, the request, the service's answers on the virtual clock, trust with
// and without Beacon's debug flag, the urgent upload's time-out, and what
// packaging does with links, FIFOs, folders and unreadable files.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/net/Certificate.h"
#include "platform/net/TrustStore.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/beacon/BCNDeveloperToken.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXFileManager.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXNetworkClient.h"
#include "sdk/blackbox/BBXNetworkClientDelegate.h"
#include "sdk/blackbox/BBXPackageReportOperation.h"
#include "sdk/blackbox/BBXReportsController.h"
#include "sdk/blackbox/BBXReportsControllerDelegate.h"
#include "sdk/blackbox/BBXSettings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeKitService.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeKitService;
using testsupport::Reply;
using testsupport::TestCertificates;

// The escaped form turns the slash into an underscore; the request-path check in the header test
// expects exactly that.
constexpr const char* kBundleIdentifier = "org.example.crash/pkg";
constexpr const char* kEscapedIdentifier = "org.example.crash_pkg";

// A sanitizer runtime leaves the fault signals and the alternate stacks to the kit.
const std::map<std::string, std::string> kCrashEnvironment = {
    {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                     "use_sigaltstack=0:detect_leaks=0"}};

// Read in binary mode, so the bytes compare exactly with the inflated package parts.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Missing parent folders are made first, so deep paths such as App.app/Contents/Info.plist can be
// written in one call.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An absent folder gives an empty list. Sorting gives the order the package test expects its parts
// in.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Without the capabilities that let the superuser read any file, for the
// calling thread (packaging runs on it) while the object lives.
class FilePermissionsApply {
public:
    // Reads the calling thread's capability sets, then clears CAP_DAC_OVERRIDE and
    // CAP_DAC_READ_SEARCH in the effective set only. A run as the superuser then still cannot open
    // a mode-000 file. The permitted set keeps both, so the destructor can raise them again from
    // saved_.
    FilePermissionsApply() {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, reduced);
    }
    ~FilePermissionsApply() { syscall(SYS_capset, &header_, saved_); }

private:
    // Version 3 uses two data structs, 64 capability bits in all, and pid 0 names the calling
    // thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// Answers as the crash-reporting controller does, and records the outcomes.
class Owner : public BBXReportsControllerDelegate, public BBXNetworkClientDelegate {
public:
    // One completion as the controller reports it: the package path and the error, empty on
    // success.
    struct Outcome {
        std::string path;
        std::optional<foundation::Error> error;
    };

    explicit Owner(std::shared_ptr<foundation::Bundle> bundle) : bundle_(std::move(bundle)) {}

    std::shared_ptr<BBXSettings> settingsForReportsController(BBXReportsController&) override {
        return std::make_shared<BBXSettings>(nullptr, bundle_);
    }
    std::optional<std::string> APIKeyForReportsController(BBXReportsController&) override { return "probe-key"; }
    std::optional<std::string> bundleIdentifierForReportsController(BBXReportsController&) override {
        return BCNApplicationGetEscapedBundleIdentifier(bundle_);
    }
    // Appends under the mutex and wakes every waiter, because waitForOutcome reads the list from
    // the test thread.
    void reportsControllerDidCompletePackageSubmission(BBXReportsController&, const std::string& path,
                                                       const std::optional<foundation::Error>& error) override {
        std::lock_guard lock(mutex_);
        outcomes_.push_back({path, error});
        changed_.notify_all();
    }
    bool networkClientCanUseBackgroundSessions(BBXNetworkClient&) override { return true; }
    // Hands the client's upload result back to the controller, as the real owner would. Through
    // the weak pointer, a result that arrives after the test has released the controller is
    // dropped.
    void networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                              const std::optional<foundation::Error>& error) override {
        if (auto controller = controller_.lock()) controller->reportUploadAtPath(path, error);
    }

    void setController(std::weak_ptr<BBXReportsController> controller) { controller_ = std::move(controller); }
    // Waits until at least count outcomes exist and returns the count-th, counted from 1, or
    // nullopt on time-out. count must be at least 1, because outcomes_[count - 1] is read.
    std::optional<Outcome> waitForOutcome(size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; })) return std::nullopt;
        return outcomes_[count - 1];
    }
    size_t outcomeCount() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    std::shared_ptr<foundation::Bundle> bundle_;
    std::weak_ptr<BBXReportsController> controller_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

class BBXReportsControllerTest : public ::testing::Test {
protected:
    // One real crash report for the whole suite, copied into each test's tree.
    static void SetUpTestSuite() {
        // mkdtemp fills in the XXXXXX in place, so folder then names the new directory.
        char folder[] = "/tmp/bbx-package-XXXXXX";
        ASSERT_TRUE(mkdtemp(folder));
        // A raw pointer keeps the path alive across every test of the suite; TearDownTestSuite
        // deletes it.
        crashRoot_ = new fs::path(folder);
        fs::path report = *crashRoot_ / "crash";
        fs::create_directories(report);
        auto probe = testsupport::ChildProcess::start(
            {BBX_CRASH_PROBE, "core", "--report-dir", report.string(), "--scenario", "segv-null"}, kCrashEnvironment);
        ASSERT_TRUE(probe);
        // The probe must die of SIGSEGV, which wait reports as 128 plus the signal number, and
        // leave its exception record. Without it, no test of the suite has its input.
        ASSERT_EQ(probe->wait(60s), 128 + SIGSEGV);
        ASSERT_TRUE(fs::exists(report / "mach_exception.bbxrecord"));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*crashRoot_);
        delete crashRoot_;
    }
    static fs::path crashReport() { return *crashRoot_ / "crash"; }

    void SetUp() override {
        // Debug starts on, so the loopback service's test root is trusted; the pinning test
        // overrides it per row.
        Beacon::sharedSDK()->setDebug(true);
        // Root A becomes the default anchor; TearDown puts the system anchors back.
        net::TrustStore::setDefaultAnchors(
            net::Certificate::fromPEM(TestCertificates::shared().rootA().certificatePEM));
    }
    void TearDown() override {
        // Controller and client are released and the queue is drained before the clock, trust and
        // environment go back to their defaults. This order leaves no queued operation to run
        // under the restored settings.
        controller_.reset();
        client_.reset();
        if (queue_) queue_->waitUntilAllOperationsAreFinished();
        dispatch::Clock::useRealTime();
        net::TrustStore::useSystemAnchors();
        Beacon::sharedSDK()->setDebug(false);
        // Clears the switch SubmissionSwitchedOffKeepsEveryPackage sets, so the next test submits
        // again.
        unsetenv("BlackboxSubmitReports");
    }

    // The controller and its client over a service with this leaf's identity.
    void start(TestCertificates::Leaf leaf = TestCertificates::Leaf::Good) {
        service_ = std::make_unique<FakeKitService>(leaf);
        ASSERT_TRUE(service_->start());
        // The Info.plist gives the bundle its identifier and points ReportsEndpoint at the fake
        // service's base URL, so every upload goes to loopback.
        write(home_.root() / "App.app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>" +
                  std::string(kBundleIdentifier) +
                  "</string>"
                  "<key>Blackbox</key><dict><key>ReportsEndpoint</key><string>" +
                  service_->baseURL() + "</string></dict></dict></plist>\n");
        bundle_ = foundation::Bundle::withPath(home_.root() / "App.app");
        fileManager_ = std::make_shared<BBXFileManager>(bundle_);
        // The test stops here if the file manager cannot prepare its folders, since every later
        // step uses them.
        ASSERT_TRUE(fileManager_->prepareForNewLaunch());
        queue_ = dispatch::OperationQueue::create("org.blackbox.mac.work-queue", 1);
        owner_ = std::make_shared<Owner>(bundle_);
        client_ = BBXNetworkClient::create(queue_, fileManager_, owner_);
        controller_ = std::make_shared<BBXReportsController>(queue_, owner_, client_, fileManager_);
        // The owner learns the controller only once it exists, which closes the path from client
        // results back to reportUploadAtPath.
        owner_->setController(controller_);
    }

    // A copy of the crash report in "active", as an earlier launch leaves it.
    std::shared_ptr<BBXInternalReport> earlierReport(const std::string& name = "earlier") {
        // Copies the suite's crash report into the active folder under a given name, so several
        // reports can coexist.
        fs::path folder = fs::path(fileManager_->activePath()) / name;
        fs::copy(crashReport(), folder, fs::copy_options::recursive);
        return BBXInternalReport::reportWithPath(folder.string());
    }

    // A package made from the crash report, left in "prepared".
    std::string package() {
        // Packages synchronously by calling start directly, then removes the source report so only
        // the package is left. On failure the empty string makes the caller's next step fail.
        auto report = earlierReport("to-package");
        BBXPackageReportOperation operation(report, fileManager_);
        operation.start();
        EXPECT_TRUE(operation.finalPath());
        fs::remove_all(report->path());
        return operation.finalPath().value_or("");
    }

    std::vector<std::string> prepared() const { return names(fileManager_->preparedPath()); }

    testsupport::TempHome home_;
    testsupport::RecordingSystemLog::Scope log_;
    std::unique_ptr<FakeKitService> service_;
    std::shared_ptr<foundation::Bundle> bundle_;
    std::shared_ptr<BBXFileManager> fileManager_;
    std::shared_ptr<dispatch::OperationQueue> queue_;
    std::shared_ptr<Owner> owner_;
    std::shared_ptr<BBXNetworkClient> client_;
    std::shared_ptr<BBXReportsController> controller_;

    static fs::path* crashRoot_;
};

// Set by SetUpTestSuite before any test runs.
fs::path* BBXReportsControllerTest::crashRoot_ = nullptr;

TEST_F(BBXReportsControllerTest, ThePackageHoldsKeyIdAndEveryRecordFileGzippedInListingOrder) {
    start();
    auto report = earlierReport();
    ASSERT_TRUE(report);
    // Leftovers of an earlier packaging and hidden names stay out.
    write(report->path() + "/metadata.bbxrecord.gz", "left over");
    write(report->path() + "/.hidden", "hidden");

    ASSERT_TRUE(controller_->prepareAndSubmitReport(report, false, true));
    auto outcome = owner_->waitForOutcome(1, 30s);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->error) << outcome->error->description();
    // After a successful upload, prepared and processing are empty and the source report is gone
    // from active.
    EXPECT_TRUE(prepared().empty());
    EXPECT_TRUE(names(fileManager_->processingPath()).empty());
    EXPECT_FALSE(fs::exists(fileManager_->activePath() + "/earlier"));

    auto requests = service_->requests(FakeKitService::Route::Reports);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    // rfind at position 0 tests that the body begins with the MIME header.
    EXPECT_EQ(request.body.rfind("MIME-Version: 1.0\r\n", 0), 0u);
    auto fields = FakeKitService::multipartFields(request);
    // api_key and report_id lead, followed by one part per file.
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "api_key");
    EXPECT_EQ(fields[0].value, "probe-key");
    EXPECT_EQ(fields[1].name, "report_id");
    EXPECT_EQ(fields[1].value, report->identifier());

    // The crash report's own files, the symbolicated companion beside its record.
    std::vector<std::string> expected;
    // Hidden names are left out of the expectation, matching the .hidden file that must not be
    // sent.
    for (const auto& name : names(crashReport()))
        if (name[0] != '.') expected.push_back(name);
    // The companion is written during packaging and has no source file; its part is checked for a
    // threads key instead of byte equality.
    expected.push_back("mach_exception.bbxrecord.symbolicated");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> partNames;
    // Parts from index 2 pair one to one with the sorted expected names. An extra part makes
    // expected.at throw, which fails the test.
    for (size_t i = 2; i < fields.size(); ++i) {
        const auto& field = fields[i];
        SCOPED_TRACE(field.name);
        std::string source = expected.at(i - 2);
        partNames.push_back(field.name);
        EXPECT_EQ(field.fileName, source + ".gz");
        EXPECT_EQ(field.contentType, "application/x-gzip");
        auto inflated = FakeKitService::gunzip(field.value);
        ASSERT_TRUE(inflated);
        if (fs::exists(crashReport() / source)) EXPECT_EQ(*inflated, contents(crashReport() / source));
        else EXPECT_NE(inflated->find("\"threads\""), std::string::npos);
    }
    EXPECT_EQ(partNames.size(), expected.size());
    // A part's name is its file name minus the last extension:
    // mach_exception.bbxrecord.symbolicated becomes mach_exception.bbxrecord.
    for (const char* name : {"metadata", "binary_images", "sdk", "mach_exception", "mach_exception.bbxrecord"})
        EXPECT_NE(std::find(partNames.begin(), partNames.end(), name), partNames.end()) << name;
}

TEST_F(BBXReportsControllerTest, TheRequestIsAPostWithTheKitHeadersAndThePackageSize) {
    start();
    std::string path = package();
    // The size is taken before the upload, because a successful upload removes the file.
    uint64_t size = fs::file_size(path);
    ASSERT_TRUE(controller_->uploadPackagedReportAtPath(path, false));
    ASSERT_TRUE(owner_->waitForOutcome(1, 30s));

    auto requests = service_->requests(FakeKitService::Route::Reports);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    // The escaped identifier, not the raw one with its slash, forms the path segment.
    EXPECT_EQ(request.path, std::string("/sdk-api/v1/platforms/mac/apps/") + kEscapedIdentifier + "/reports");
    EXPECT_EQ(request.bodyLength, size);
    // The package's file name without its extension doubles as the multipart boundary.
    std::string boundary = fs::path(path).stem().string();
    const std::map<std::string, std::string> headers = {
        {"User-Agent", "Blackbox Mac SDK/3.6.0"},
        {"Accept", "application/json"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", "en_US_POSIX"},
        {"Content-Language", "en_US_POSIX"},
        {"X-Blackbox-Developer-Token", BCNDeveloperToken},
        {"X-Blackbox-API-Client-Id", "org.blackbox.mac"},
        {"X-Blackbox-API-Client-Display-Version", "3.6.0"},
        {"X-Blackbox-API-Client-Build-Version", "99"},
        {"X-Blackbox-API-Key", "probe-key"},
        {"Content-Type", "multipart/form-data; boundary=" + boundary},
        {"Content-Length", std::to_string(size)},
    };
    for (const auto& [name, value] : headers) EXPECT_EQ(request.header(name), value) << name;
}

TEST_F(BBXReportsControllerTest, AnswersOfTheServiceOnTheVirtualClock) {
    struct Row {
        const char* name;
        std::vector<Reply> replies;
        double retryAfter;  // seconds to the restart; 0 for none
        bool kept;
        std::optional<int64_t> errorCode;
    };
    // With Retry-After: 30, the 429 row expects a 30 s wait rather than the 2 s a 500 gets.
    Reply rateLimited = Reply::text("{}", 429, "application/json");
    rateLimited.headers.push_back({"Retry-After", "30"});
    const Row rows[] = {
        {"200 removes the package", {Reply::text("{}", 200, "application/json")}, 0, false, std::nullopt},
        {"500 starts again 2 s later",
         {Reply::text("down", 500), Reply::text("{}", 200, "application/json")},
         2.0,
         false,
         std::nullopt},
        {"429 starts again after Retry-After",
         {rateLimited, Reply::text("{}", 200, "application/json")},
         30.0,
         false,
         std::nullopt},
        {"404 keeps the package and tells the owner", {Reply::text("no", 404)}, 0, true, -5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh service, controller and client by running TearDown and SetUp by
        // hand.
        TearDown();
        SetUp();
        start();
        // Virtual time lets the restart delay be read and then skipped instead of slept through.
        dispatch::Clock::useVirtualTime(1000);
        service_->scriptReports(row.replies);
        std::string path = package();
        ASSERT_TRUE(controller_->uploadPackagedReportAtPath(path, false));
        if (row.retryAfter > 0) {
            // The first request must reach the service before any deadline is looked for.
            ASSERT_TRUE(service_->waitForReports(1, 30));
            // The restart waits on the clock, on the work queue.
            std::optional<double> deadline;
            // Polls up to 3000 times at 10 ms, about 30 s, for the work queue to set its timer.
            for (int i = 0; i < 3000 && !deadline; ++i) {
                std::this_thread::sleep_for(10ms);
                deadline = dispatch::Clock::nextDeadline();
            }
            ASSERT_TRUE(deadline);
            // The remaining time must match the row within 10 ms: 2.0 after the 500, 30.0 after
            // Retry-After.
            EXPECT_NEAR(*deadline - dispatch::Clock::now(), row.retryAfter, 0.01);
            // While the restart waits, nothing is reported and the package stays on disk.
            EXPECT_EQ(owner_->outcomeCount(), 0u);
            EXPECT_TRUE(fs::exists(path));
            // The delay is kept in single precision: 30 s is a hair more.
            dispatch::Clock::advance(*deadline - dispatch::Clock::now());
        }
        auto outcome = owner_->waitForOutcome(1, 30s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->path, path);
        EXPECT_EQ(fs::exists(path), row.kept);
        // A retried row makes two requests, every other row one.
        EXPECT_EQ(service_->requests(FakeKitService::Route::Reports).size(), row.retryAfter > 0 ? 2u : 1u);
        if (row.errorCode) {
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(outcome->error->code, *row.errorCode);
        } else {
            EXPECT_FALSE(outcome->error) << outcome->error->description();
        }
    }
}

TEST_F(BBXReportsControllerTest, AnEmptyPackageIsNotSentAndStays) {
    start();
    // A zero-byte file with a package-shaped name in prepared.
    std::string path = fileManager_->preparedPath() + "/0A1B2C3D-0000-4000-8000-000000000000.multipartmime";
    write(path, "");
    // Refused both as an ordinary and as an urgent upload.
    EXPECT_FALSE(controller_->uploadPackagedReportAtPath(path, false));
    EXPECT_FALSE(controller_->uploadPackagedReportAtPath(path, true));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(BBXReportsControllerTest, SubmissionSwitchedOffKeepsEveryPackage) {
    start();
    // With the switch at 0, each report is packaged into prepared but never sent.
    setenv("BlackboxSubmitReports", "0", 1);
    auto first = earlierReport("first");
    auto second = earlierReport("second");
    EXPECT_FALSE(controller_->prepareAndSubmitReport(first, false, true));
    EXPECT_FALSE(controller_->prepareAndSubmitReport(second, true, true));
    EXPECT_EQ(prepared().size(), 2u);
    // At least one log line per refused report.
    EXPECT_GE(log_->count("[Blackbox:Crash:Reports] Submission disabled"), 2u);
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(BBXReportsControllerTest, PinningRefusesTheTestServerUnlessDebugTrustsItsRoot) {
    struct Row {
        const char* name;
        TestCertificates::Leaf leaf;
        bool debug;
        bool accepted;
    };
    // Of the four rows, only the Good leaf with debug on is accepted; OtherRoot is refused with or
    // without debug.
    const Row rows[] = {
        {"not pinned, debug off", TestCertificates::Leaf::Good, false, false},
        {"default trust in debug", TestCertificates::Leaf::Good, true, true},
        {"other root, debug on", TestCertificates::Leaf::OtherRoot, true, false},
        {"other root, debug off", TestCertificates::Leaf::OtherRoot, false, false},
    };
    for (const Row& row : rows) {
        // Each row runs twice, ordinary and urgent, each time on a fresh setup.
        for (bool urgent : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (urgent ? ", urgent" : ""));
            TearDown();
            SetUp();
            start(row.leaf);
            // Set after SetUp, which always turns debug on.
            Beacon::sharedSDK()->setDebug(row.debug);
            std::string path = package();
            ASSERT_TRUE(controller_->uploadPackagedReportAtPath(path, urgent));
            // A refused urgent upload reports no outcome, so only the other combinations wait for
            // one.
            if (!urgent || row.accepted) {
                auto outcome = owner_->waitForOutcome(1, 30s);
                ASSERT_TRUE(outcome);
                EXPECT_EQ(!outcome->error, row.accepted);
            } else {
                // A refused urgent upload tells nobody.
                EXPECT_EQ(owner_->outcomeCount(), 0u);
            }
            // A refused package stays for a later attempt; an accepted one is removed.
            EXPECT_EQ(fs::exists(path), !row.accepted);
            // A refused handshake never carries the request.
            EXPECT_EQ(service_->requests(FakeKitService::Route::Reports).size(), row.accepted ? 1u : 0u);
        }
    }
}

TEST_F(BBXReportsControllerTest, AnUrgentUploadToASilentServiceGivesUpAfterTwoSeconds) {
    start();
    // This reply never comes, so the urgent upload must give up on its own time-out.
    Reply silent;
    silent.neverAnswer = true;
    service_->scriptReports({silent});
    std::string path = package();
    // The call's own duration is timed, so the urgent upload must return only once it has given
    // up.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(controller_->uploadPackagedReportAtPath(path, true));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 6.0);  // two seconds, with room for a loaded machine
    // The package is kept and no outcome is reported after the time-out.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(owner_->outcomeCount(), 0u);
    service_->stop();
}

TEST_F(BBXReportsControllerTest, OnlyRegularFilesArePackedAndAnUnreadableOneIsAnEmptyStream) {
    start();
    auto report = earlierReport();
    fs::path folder = report->path();
    write(home_.root() / "outside/secret.txt", "not for the service");
    // The link's target lies outside the report; its text must not reach any part.
    fs::create_symlink(home_.root() / "outside/secret.txt", folder / "secret.txt");
    // Opening a FIFO for reading blocks until a writer appears, so packaging must pass it over.
    ASSERT_EQ(mkfifo((folder / "pipe.bbxrecord").c_str(), 0600), 0);
    fs::create_directories(folder / "folder.d");
    write(folder / "locked.bbxrecord", "unreadable");
    // Mode 000 is readable only with the capabilities FilePermissionsApply drops, so runs as the
    // superuser fail to read it too.
    fs::permissions(folder / "locked.bbxrecord", fs::perms::none);

    {
        // The block closes right after the call, so the capabilities come back before the wait.
        FilePermissionsApply permissions;
        ASSERT_TRUE(controller_->prepareAndSubmitReport(report, false, false));
    }
    ASSERT_TRUE(owner_->waitForOutcome(1, 30s));
    auto requests = service_->requests(FakeKitService::Route::Reports);
    ASSERT_EQ(requests.size(), 1u);
    std::map<std::string, std::string> parts;
    for (const auto& field : FakeKitService::multipartFields(requests[0]))
        parts[field.name] = FakeKitService::gunzip(field.value).value_or("(not gzip)");
    EXPECT_FALSE(parts.count("secret"));
    EXPECT_FALSE(parts.count("pipe"));
    EXPECT_FALSE(parts.count("folder"));
    // The unreadable file is sent as a part whose inflated body is empty.
    EXPECT_EQ(parts.at("locked"), "");
    for (const auto& [name, body] : parts) EXPECT_EQ(body.find("not for the service"), std::string::npos) << name;
    // The link's target is untouched, and nothing was written through the link.
    EXPECT_EQ(contents(home_.root() / "outside/secret.txt"), "not for the service");
    EXPECT_FALSE(fs::exists(home_.root() / "outside/secret.txt.gz"));
}

TEST_F(BBXReportsControllerTest, AReportWithoutAnAPIKeyHasNoSuchPart) {
    start();
    auto report = earlierReport();
    std::string metadata = contents(report->metadataPath());
    // Removes the api_key pair with its trailing comma, which assumes it is not the last member of
    // the metadata.
    const std::string key = "\"api_key\":\"probe-key\",";
    auto at = metadata.find(key);
    ASSERT_NE(at, std::string::npos) << metadata;
    metadata.erase(at, key.size());
    write(report->metadataPath(), metadata);
    // Read again, so the report reflects the edited metadata.
    report = BBXInternalReport::reportWithPath(report->path());
    ASSERT_TRUE(report);
    ASSERT_TRUE(controller_->prepareAndSubmitReport(report, false, false));
    ASSERT_TRUE(owner_->waitForOutcome(1, 30s));
    auto requests = service_->requests(FakeKitService::Route::Reports);
    ASSERT_EQ(requests.size(), 1u);
    auto fields = FakeKitService::multipartFields(requests[0]);
    ASSERT_FALSE(fields.empty());
    // report_id now leads, and no api_key part comes before it.
    EXPECT_EQ(fields[0].name, "report_id");
}

// The probe's package command, a process of its own as the kit's next launch.
TEST_F(BBXReportsControllerTest, TheProbePackagesAndUploadsAReportItLeft) {
    start();
    // The test root in PEM form, given to the probe through SSL_CERT_FILE so its own process
    // trusts the fake service.
    fs::path anchors = home_.root() / "roots.pem";
    write(anchors, TestCertificates::shared().rootA().certificatePEM);
    struct Row {
        const char* name;
        std::vector<std::string> flags;
        int status;
    };
    // Ordinary uploads only: an urgent one has 2 s for a fresh process's whole
    // exchange, too few on a loaded machine; the in-process cases cover them.
    const Row rows[] = {
        {"debug", {"--debug"}, 0},
        {"pinned", {}, 1},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path folder = home_.root() / ("left-" + std::to_string(++number));
        fs::copy(crashReport(), folder, fs::copy_options::recursive);
        // A link in each copy, which packaging must pass over and log.
        fs::create_symlink(home_.root() / "roots.pem", folder / "link.pem");
        std::vector<std::string> argv{BBX_CRASH_PROBE, "package", "--report-dir", folder.string()};
        argv.insert(argv.end(), row.flags.begin(), row.flags.end());
        // TAVLO_BUNDLE gives the probe the same App.app, so its prepared folder is the test's, and
        // BlackboxReportsEndpoint sends it to the fake service.
        auto result = testsupport::runCommand(argv, 60s,
                                              {{"TAVLO_BUNDLE", (home_.root() / "App.app").string()},
                                               {"SSL_CERT_FILE", anchors.string()},
                                               {"BlackboxReportsEndpoint", service_->baseURL()}});
        EXPECT_EQ(result.status, row.status) << result.output;
        // The probe's first output line is the package path, which must lie under the test's
        // prepared folder.
        std::string packaged = result.output.substr(0, result.output.find('\n'));
        EXPECT_EQ(packaged.rfind(fileManager_->preparedPath() + "/", 0), 0u) << result.output;
        // The package remains only when the upload failed, and the source folder goes in both
        // cases.
        EXPECT_EQ(fs::exists(packaged), row.status != 0);
        EXPECT_FALSE(fs::exists(folder));
    }
    // The link was passed over with a line in the probe launch's own log.
    bool logged = false;
    // Each probe run leaves a launch folder under active; one of their sdk.log files must name the
    // skipped link.
    for (const auto& launch : fs::directory_iterator(fileManager_->activePath()))
        logged = logged || contents(launch.path() / "sdk.log").find("link.pem") != std::string::npos;
    EXPECT_TRUE(logged);
    // Only the debug row reached the service.
    EXPECT_EQ(service_->requests(FakeKitService::Route::Reports).size(), 1u);
}

}  // namespace
