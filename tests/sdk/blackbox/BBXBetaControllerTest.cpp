// The beta check against the kit service on loopback: idle without a token;
// with one, a GET after each settings download, the update kept, checks
// suspended after a success (virtual clock) and stopped after a failure.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "sdk/beacon/BCNSettingsOnboardingManager.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXBetaController.h"
#include "sdk/blackbox/BBXBetaControllerDelegate.h"
#include "sdk/blackbox/BBXBetaUpdate.h"
#include "sdk/blackbox/BBXSettings.h"
#include "tests/sdk/beacon/BCNPinnedCertificatesReplacement.h"
#include "tests/sdk/beacon/KitRequestFixture.h"
#include "tests/support/FakeKitService.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using foundation::PlistValue;
using Dictionary = PlistValue::Dictionary;
using testsupport::FakeKitService;
using testsupport::Reply;
using Route = FakeKitService::Route;

// Gives the controller a fixed API key, checked later in the request headers, and settings built
// from nullptr, whose suspension default the tests rely on.
class Delegate : public BBXBetaControllerDelegate {
public:
    std::optional<std::string> APIKeyForBetaController(BBXBetaController&) override { return std::string("beta-key"); }
    std::shared_ptr<BBXSettings> settingsForBetaController(BBXBetaController&) override {
        return std::make_shared<BBXSettings>(nullptr);
    }
};

// Each test gets a private home holding a fake app bundle, a started fake kit service that the
// beta endpoint variable points at, and the test PKI pinned in place of the usual certificates.
class BBXBetaControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the pinned certificates with the test PKI's root A; TearDown undoes this by
        // passing nullopt.
        BCNReplacePinnedCertificates(std::vector<std::vector<uint8_t>>{kittest::pki().rootA().certificateDER});
        auto folder = home_.root() / "Fixture.app";
        fs::create_directories(folder / "Contents");
        // The identifier and both versions reappear in the beta request's path and in its
        // build_version and display_version parameters.
        PlistValue info = Dictionary{{"CFBundleIdentifier", "org.example.fixture"},
                                     {"CFBundleVersion", "42"},
                                     {"CFBundleShortVersionString", "4.2"},
                                     {"BlackboxSignedForDistribution", true}};
        std::ofstream(folder / "Contents/Info.plist") << foundation::PropertyList::writeXML(info).value();
        // Set as the main bundle, so a controller made later in the test reads these values.
        foundation::Bundle::setMainBundlePath(folder);
        ASSERT_TRUE(service_.start());
        ::setenv("BlackboxBetaEndpoint", service_.baseURL().c_str(), 1);
    }
    void TearDown() override {
        // The controller is released first, while the endpoint variable and the pinned
        // certificates it was made with are still in place.
        controller_.reset();
        ::unsetenv("BlackboxBetaEndpoint");
        BCNReplacePinnedCertificates(std::nullopt);
    }

    // The token provider captures its value by copy and hands back the same token on every call;
    // nullopt means no beta token.
    void make(std::optional<std::string> token) {
        controller_ = BBXBetaController::initWithDelegate(&delegate_, [token] { return token; });
    }

    // Posting this notification is what sets off a check in the tests below.
    static void settingsDownloaded() {
        foundation::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
    }

    // Pumps the main queue until done() holds.
    template <class F>
    bool eventually(F done, double seconds = 30) {
        // Converts the budget in seconds, 30 by default, to milliseconds and polls done() every
        // millisecond.
        return testsupport::waitUntil(
            done, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)),
            std::chrono::milliseconds(1));
    }

    testsupport::TempHome home_;
    testsupport::RecordingSystemLog::Scope log_;
    FakeKitService service_;
    // The controller holds a raw pointer to this delegate; declared before controller_, it is
    // destroyed after it.
    Delegate delegate_;
    std::shared_ptr<BBXBetaController> controller_;
};

TEST_F(BBXBetaControllerTest, WithoutATokenItStaysIdle) {
    EXPECT_TRUE(BBXBetaController::isBetaSupported());
    make(std::nullopt);
    // start() refuses without a token, so the settings notification that follows must send no
    // request within the 200 ms wait.
    EXPECT_FALSE(controller_->start());
    settingsDownloaded();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(BBXBetaControllerTest, ACheckCarriesTheBuildAndTheTokenAndSuspendsFurtherChecks) {
    make(std::string("TOKEN-1"));
    ASSERT_TRUE(controller_->start());
    settingsDownloaded();
    ASSERT_TRUE(eventually([&] { return controller_->activeUpdate() != nullptr; }));
    // The reply's address and version become the active update.
    EXPECT_EQ(controller_->activeUpdate()->url(), "https://beta.invalid/build.zip");
    EXPECT_EQ(controller_->activeUpdate()->version(), "2.0");

    auto requests = service_.requests(Route::Beta);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/spi/v2/platforms/mac/apps/org.example.fixture/beta_update_check");
    // Only the presence of each parameter in the query is checked; "instance=" matches whatever
    // value follows it.
    for (const char* parameter : {"build_version=42", "display_version=4.2", "instance=", "source=3"})
        EXPECT_NE(request.target.find(parameter), std::string::npos) << parameter << " in " << request.target;
    EXPECT_EQ(request.header("X-Blackbox-Beta-Token"), "TOKEN-1");
    EXPECT_EQ(request.header("X-Blackbox-API-Key"), "beta-key");
    EXPECT_EQ(request.header("User-Agent"), "Blackbox Mac SDK/3.6.0");
    EXPECT_EQ(request.header("X-Blackbox-API-Client-Id"), "org.blackbox.mac");
    EXPECT_EQ(request.header("Accept"), "application/json");

    // Suspended for the settings' default of 3600 s, on the virtual clock.
    kittest::VirtualClock clock;
    // Running the main queue delivers the finished check, so the suspension is in force before the
    // virtual clock moves.
    dispatch::MainQueue::runUntilIdle();
    EXPECT_TRUE(controller_->checksSuspended());
    // A settings download while suspended must not send a second request; the empty sync on the
    // controller's queue lets the notification's work there run before time is advanced.
    settingsDownloaded();
    controller_->queue()->sync([] {});
    // 3599 s keeps checks suspended; the next second reaches the 3600 s default and lifts the
    // suspension.
    dispatch::Clock::advance(3599);
    dispatch::MainQueue::runUntilIdle();
    EXPECT_TRUE(controller_->checksSuspended());
    dispatch::Clock::advance(1);
    dispatch::MainQueue::runUntilIdle();
    EXPECT_FALSE(controller_->checksSuspended());
    EXPECT_EQ(service_.requests(Route::Beta).size(), 1u) << "no check while suspended";
}

TEST_F(BBXBetaControllerTest, AnAnswerWithoutAnAddressIsNoUpdate) {
    foundation::Error error;
    // An answer with a version but no url is refused with NSURLErrorDomain code -1017, as are a
    // url that is not an address, a url that is not a string and a top-level array.
    EXPECT_EQ(BBXBetaController::updateWithData(R"({"version_string": "2.0"})", &error), nullptr);
    EXPECT_EQ(error.domain, "NSURLErrorDomain");
    EXPECT_EQ(error.code, -1017);
    for (const char* answer : {R"({"url": "not a url"})", R"({"url": 7})", R"(["https://a.example"])"}) {
        foundation::Error other;
        EXPECT_EQ(BBXBetaController::updateWithData(answer, &other), nullptr) << answer;
        EXPECT_EQ(other.code, -1017) << answer;
    }
    foundation::Error malformed;
    // Malformed JSON also yields no update; its error is not checked.
    EXPECT_EQ(BBXBetaController::updateWithData("{", &malformed), nullptr);

    service_.scriptBeta({Reply::text(R"({"version_string": "2.0"})", 200, "application/json")});
    make(std::string("TOKEN"));
    ASSERT_TRUE(controller_->start());
    settingsDownloaded();
    // A reply without an address still counts as a finished check: checks are suspended, no update
    // is kept and the controller is not retrying.
    ASSERT_TRUE(eventually([&] { return controller_->checksSuspended(); }));
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(controller_->activeUpdate(), nullptr);
    EXPECT_FALSE(controller_->retrying());
}

TEST_F(BBXBetaControllerTest, AFailedCheckStopsChecksForTheProcess) {
    service_.scriptBeta({Reply::text("gone", 404)});
    make(std::string("TOKEN"));
    ASSERT_TRUE(controller_->start());
    settingsDownloaded();
    ASSERT_TRUE(eventually([&] { return service_.requests(Route::Beta).size() == 1; }));
    // The 300 ms waits give the controller time to handle the 404 and then the second settings
    // download.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(controller_->retrying());
    EXPECT_FALSE(controller_->checksSuspended());
    settingsDownloaded();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The controller reports retrying, yet the request count staying at one shows that no new
    // check is sent.
    EXPECT_EQ(service_.requests(Route::Beta).size(), 1u);
}

}  // namespace
