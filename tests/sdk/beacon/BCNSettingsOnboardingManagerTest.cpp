// The settings download, its cache and the application's onboarding, against
// the fake kit service on loopback HTTPS (the pins replaced by root A): what
// is requested, in what order, what lands in the cache and when the settings
// are announced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "sdk/beacon/BBXUserDefaults.h"
#include "sdk/beacon/BCNException.h"
#include "sdk/beacon/BCNHost.h"
#include "sdk/beacon/BCNNetworkClient.h"
#include "sdk/beacon/BCNSettingsOnboardingManager.h"
#include "sdk/beacon/Beacon.h"
#include "tests/sdk/beacon/BCNPinnedCertificatesReplacement.h"
#include "tests/sdk/beacon/KitRequestFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeKitService.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

using foundation::PlistValue;
using testsupport::FakeKitService;
using testsupport::Reply;
using Route = FakeKitService::Route;

namespace {

// Builds only the head of a PNG: the signature, then an IHDR chunk with width and height as four
// big-endian bytes each. For example, png(64, 32) holds 0,0,0,64 then 0,0,0,32, which the create
// request is later expected to report as width 64 and height 32.
std::vector<uint8_t> png(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(side >> shift));
    for (uint8_t rest : {8, 6, 0, 0, 0, 0, 0, 0, 0}) bytes.push_back(rest);
    return bytes;
}

// Returns "<absent>" for an absent field, so it never equals a real value in an assertion.
std::string field(const std::vector<FakeKitService::Field>& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.name == name) return f.value;
    return "<absent>";
}

// Stands for settings from an earlier run; failed downloads must leave this text byte for byte.
const std::string kOldCache = R"({"app": {"status": "activated"}, "old": true})";

class BCNSettingsOnboardingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root A replaces the pins, so a service whose leaf chains to root A is trusted and
        // Leaf::OtherRoot is refused.
        BCNReplacePinnedCertificates(std::vector<std::vector<uint8_t>>{kittest::pki().rootA().certificateDER});
        Beacon::sharedSDK()->setDebug(false);
        // The token appears as X-Blackbox-Advertising-Token unless the bundle sets
        // ReportIdentifiers to false.
        Beacon::sharedSDK()->setAdvertisingToken(std::string("AD-TOKEN"));
    }
    void TearDown() override {
        ::unsetenv("SettingsEndpoint");
        ::unsetenv("ConfigureEndpoint");
        // Restores the stored pins so that no later test inherits root A.
        BCNReplacePinnedCertificates(std::nullopt);
    }

    // Starts the service and points both endpoints at it.
    void
    startService(std::optional<testsupport::TestCertificates::Leaf> leaf = testsupport::TestCertificates::Leaf::Good) {
        // Each call replaces any earlier service, and both endpoints then point at the new one.
        service_ = std::make_unique<FakeKitService>(leaf);
        ASSERT_TRUE(service_->start());
        ::setenv("SettingsEndpoint", service_->baseURL().c_str(), 1);
        ::setenv("ConfigureEndpoint", service_->baseURL().c_str(), 1);
    }

    // A bundle with a key and, unless told otherwise, an icon.
    void makeManager(const std::string& identifier = "com.tavlo.Fixture", bool icon = true,
                     bool reportIdentifiers = true) {
        // Everything lives under the temporary home, so each test starts with a fresh bundle and
        // cache.
        auto folder = home_.root() / "Fixture.app";
        std::filesystem::create_directories(folder / "Contents/Resources");
        PlistValue info =
            PlistValue::Dictionary{{"CFBundleIdentifier", identifier},
                                   {"CFBundleVersion", "7"},
                                   {"CFBundleShortVersionString", "1.2"},
                                   {"CFBundleName", "Fixture"},
                                   {"Beacon", PlistValue::Dictionary{{"APIKey", "key"},
                                                                     {"Kits", PlistValue::Array{}},
                                                                     {"ReportIdentifiers", reportIdentifiers}}}};
        if (icon) {
            info["CFBundleIconFile"] = "AppIcon";
            auto bytes = png(64, 32);
            std::ofstream(folder / "Contents/Resources/AppIcon.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::ofstream(folder / "Contents/Info.plist") << foundation::PropertyList::writeXML(info).value();
        bundle_ = foundation::Bundle::withPath(folder);
        // The model reads this bundle, and its instance identifier and icon hash appear later in
        // the requests.
        model_ = BCNApplicationIdentiferModel::initWithInstallID("INSTALL-ID", bundle_);
        ASSERT_TRUE(model_);
        manager_ = std::make_shared<BCNSettingsOnboardingManager>(model_, bundle_);
        // Five seconds per request bounds how long a hung call can stall a test.
        manager_->setRequestTimeoutForTesting(5);
    }

    void writeOldCache() {
        // The cache folder may not exist yet in a fresh home.
        std::filesystem::create_directories(manager_->settingsPath().parent_path());
        std::ofstream(manager_->settingsPath()) << kOldCache;
    }
    std::string cache() const {
        // Gives an empty string when the file is absent.
        std::ifstream in(manager_->settingsPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the flow to its end: the client invalidated and let go.
    void runFlow(const std::function<void(BCNNetworkClient&)>& prepare = {}) {
        // Only a weak reference is held, so the flow's end shows as the client expiring once the
        // manager lets it go.
        std::weak_ptr<BCNNetworkClient> client = manager_->networkClient();
        // prepare runs before the flow starts, e.g. to shrink the jitter.
        if (prepare) prepare(*client.lock());
        manager_->beginSettingsAndOnboardingOperationsWithAPIKey("key", {{"org.blackbox.mac", "3.6.0"}});
        // Allows up to 60 seconds, which covers the real-time retries in the failure cases.
        ASSERT_TRUE(kittest::eventually([&] { return client.expired(); }, 60)) << "the flow did not end";
        EXPECT_EQ(manager_->networkClient(), nullptr) << "no second client in this run";
    }

    std::vector<std::string> routes() const {
        std::vector<std::string> names;
        // Methods in arrival order: GET for settings, POST for create and PUT for update.
        for (const auto& r : service_->requests()) names.push_back(r.method);
        return names;
    }

    testsupport::TempHome home_;
    testsupport::RecordingSystemLog::Scope log_;
    std::unique_ptr<FakeKitService> service_;
    std::shared_ptr<foundation::Bundle> bundle_;
    std::shared_ptr<const BCNApplicationIdentiferModel> model_;
    std::shared_ptr<BCNSettingsOnboardingManager> manager_;
    std::atomic<int> notifications_{0};
    std::atomic<size_t> updatesAtNotification_{0};
    // Registered as the fixture is built, so every announcement during the test is counted. The
    // Update count taken at that moment shows whether the announcement came before any PUT.
    foundation::ObserverRegistration observer_{
        foundation::NotificationCenter::defaultCenter(),
        foundation::NotificationCenter::defaultCenter().addObserver(
            BCNSettingsAvailableNotification, nullptr, [this](const foundation::Notification&) {
                if (service_) updatesAtNotification_ = service_->requests(Route::Update).size();
                ++notifications_;
            })};
};

TEST_F(BCNSettingsOnboardingManagerTest, ANewApplicationIsCreatedThenItsSettingsAnnounced) {
    startService();
    makeManager();
    // The first settings reply says "new", which leads to a create; the second, fetched after the
    // create, says "activated" and is cached and announced.
    service_->scriptSettings({FakeKitService::settingsDocument(R"({"status": "new"})"),
                              FakeKitService::settingsDocument(R"({"status": "activated"})")});
    runFlow();
    EXPECT_EQ(routes(), (std::vector<std::string>{"GET", "POST", "GET"}));
    EXPECT_EQ(notifications_, 1);
    EXPECT_NE(cache().find("activated"), std::string::npos);
    EXPECT_EQ(manager_->settingsModel()->appStatus(), "activated");

    auto create = service_->requests(Route::Create).at(0);
    EXPECT_EQ(create.path, "/spi/v1/platforms/mac/apps");
    // Content-Length must match the body the service actually received.
    EXPECT_EQ(create.header("Content-Length"), std::to_string(create.bodyLength));
    auto fields = FakeKitService::multipartFields(create);
    // The form is expected to carry exactly one slice, taken from the first entry of the
    // architecture map.
    const auto& [architecture, uuid] = *model_->architectureUUIDMap().begin();
    // Order is checked too: fields are compared position by position, with the icon data last.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"app[identifier]", "com.tavlo.Fixture"},
        {"app[instance_identifier]", model_->instanceIdentifier()},
        {"app[name]", "Fixture"},
        {"app[build_version]", "7"},
        {"app[display_version]", "1.2"},
        {"app[source]", "1"},
        {"app[minimum_sdk_version]", "0.0.0"},
        {"app[built_sdk_version]", "0.0.0"},
        {"app[build][libraries][org.blackbox.mac]", "3.6.0"},
        {"app[slices][][arch]", architecture},
        {"app[slices][][uuid]", uuid},
        {"app[icon][hash]", model_->icon()->dataHash()},
        {"app[icon][prerendered]", "true"},
        {"app[icon][width]", "64"},
        {"app[icon][height]", "32"},
        {"app[icon][data]", model_->icon()->data().toString()},
    };
    ASSERT_EQ(fields.size(), expected.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].name, expected[i].first);
        EXPECT_EQ(fields[i].value, expected[i].second) << fields[i].name;
    }
    EXPECT_EQ(fields.back().fileName, "icon.png");
    EXPECT_EQ(fields.back().contentType, "image/png");
    EXPECT_EQ(fields[0].contentType, "text/plain");
}

TEST_F(BCNSettingsOnboardingManagerTest, AnUpdateIsSentAfterTheSettingsAreAnnounced) {
    startService();
    makeManager();
    // update_required gives GET then PUT, with no create.
    service_->scriptSettings({FakeKitService::settingsDocument(R"({"status": "activated", "update_required": true})")});
    runFlow();
    EXPECT_EQ(routes(), (std::vector<std::string>{"GET", "PUT"}));
    EXPECT_EQ(notifications_, 1);
    EXPECT_EQ(updatesAtNotification_, 0u) << "announced before the update went out";
    auto update = service_->requests(Route::Update).at(0);
    EXPECT_EQ(update.path, "/spi/v1/platforms/mac/apps/com.tavlo.Fixture");
    EXPECT_EQ(field(FakeKitService::multipartFields(update), "app[identifier]"), "com.tavlo.Fixture");
    // True after the update is sent, whereas settings that name no app leave it false.
    EXPECT_TRUE(manager_->hasAttemptedAppConfigure());
}

TEST_F(BCNSettingsOnboardingManagerTest, NoAppMeansSettingsWithoutConfigure) {
    startService();
    makeManager();
    // Settings with "null" for the app are still cached and announced, but nothing is configured.
    service_->scriptSettings({FakeKitService::settingsDocument("null")});
    runFlow();
    EXPECT_EQ(routes(), (std::vector<std::string>{"GET"}));
    EXPECT_EQ(notifications_, 1);
    EXPECT_FALSE(manager_->hasAttemptedAppConfigure());
}

TEST_F(BCNSettingsOnboardingManagerTest, FailedDownloadsKeepTheLastGoodSettings) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        size_t gets;
    };
    Reply silent;
    silent.neverAnswer = true;
    Reply cut = FakeKitService::settingsDocument("null");
    cut.closeAfterBodyBytes = 5;
    // A 500 and silence are each retried once, so two GETs. A malformed body, a top-level array
    // and a body cut after five bytes fail with no retry.
    const Case cases[] = {
        {"500 twice", {Reply::text("down", 500)}, 2},
        {"silent", {silent}, 2},
        {"malformed JSON", {Reply::text("{\"app\": ", 200, "application/json")}, 1},
        {"an array", {Reply::text("[{\"app\": null}]", 200, "application/json")}, 1},
        {"a cut body", {cut}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startService();
        makeManager();
        // Short enough for the silent server, long enough for a handshake on a busy machine.
        manager_->setRequestTimeoutForTesting(3);
        writeOldCache();
        log_->clear();
        notifications_ = 0;
        service_->scriptSettings(c.replies);
        // A jitter of 0.1 scales the one retry wait to a tenth, so it takes about 0.2 s of real
        // time instead of 2 s.
        runFlow([](BCNNetworkClient& client) { client.setJitterSourceForTesting([] { return 0.1; }); });
        EXPECT_EQ(service_->requests(Route::Settings).size(), c.gets);
        EXPECT_EQ(service_->requests().size(), c.gets) << "no configure";
        EXPECT_EQ(notifications_, 0);
        EXPECT_EQ(cache(), kOldCache);
        // Each failure is logged exactly once, whatever its kind.
        EXPECT_EQ(log_->count("[Beacon] failed to download settings "), 1u);
        // Stopped so that the next case starts against a fresh service.
        service_->stop();
    }
}

TEST_F(BCNSettingsOnboardingManagerTest, AFailingCreateIsRepeatedTenTimesWithGrowingWaits) {
    kittest::VirtualClock clock;
    startService();
    makeManager();
    service_->scriptSettings({FakeKitService::settingsDocument(R"({"status": "new"})")});
    // Every create gets a 500, while the settings say "new" so that a create is attempted at all.
    service_->scriptCreate({Reply::text("busy", 500)});
    std::weak_ptr<BCNNetworkClient> client = manager_->networkClient();
    client.lock()->setJitterSourceForTesting([] { return 1.0; });
    manager_->beginSettingsAndOnboardingOperationsWithAPIKey("key", {});
    // The ten waits before POSTs 2 to 11: 2, 2, then doubling up to 512, the same schedule the
    // client tests check.
    const double waits[] = {2, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    for (size_t posts = 1; posts <= 11; ++posts) {
        ASSERT_TRUE(kittest::eventually([&] { return service_->requests(Route::Create).size() >= posts; }));
        // After the eleventh POST nothing is scheduled, because the chain has given up.
        if (posts == 11) break;
        std::optional<double> deadline;
        // The deadline is read inside the poll because the repeat is scheduled only after the
        // failed POST has been handled.
        ASSERT_TRUE(kittest::eventually([&] { return (deadline = dispatch::Clock::nextDeadline()).has_value(); }));
        EXPECT_DOUBLE_EQ(*deadline - dispatch::Clock::now(), waits[posts - 1]) << "before POST " << posts + 1;
        dispatch::Clock::advance(waits[posts - 1]);
    }
    ASSERT_TRUE(kittest::eventually([&] { return client.expired(); }));
    EXPECT_EQ(service_->requests(Route::Create).size(), 11u);
    EXPECT_EQ(service_->requests(Route::Settings).size(), 1u);
    EXPECT_EQ(notifications_, 0);
    // The give-up is logged once, and no settings are announced.
    EXPECT_EQ(log_->count("[Beacon] unable to complete application configure: "), 1u);
}

TEST_F(BCNSettingsOnboardingManagerTest, AServerOutsideThePinsIsRefused) {
    // A leaf under another root fails the pinned check before any request reaches the service, so
    // the service records none.
    startService(testsupport::TestCertificates::Leaf::OtherRoot);
    makeManager();
    writeOldCache();
    runFlow();
    EXPECT_EQ(service_->requests().size(), 0u);
    EXPECT_EQ(notifications_, 0);
    EXPECT_EQ(cache(), kOldCache);
    auto lines = log_->messages();
    ASSERT_EQ(log_->count("[Beacon] failed to download settings "), 1u);
    // The logged error must carry this code; on failure every logged message is printed.
    EXPECT_TRUE(log_->contains("Code=-999")) << ::testing::PrintToString(lines);
}

TEST_F(BCNSettingsOnboardingManagerTest, TheSettingsRequestCarriesTheKitHeadersAndParameters) {
    startService();
    makeManager();
    runFlow();
    auto get = service_->requests(Route::Settings).at(0);
    EXPECT_EQ(get.path, "/spi/v2/platforms/mac/apps/com.tavlo.Fixture/settings");
    std::smatch match;
    // The query order is fixed: build and display versions, a 40-hex-digit instance, a
    // 40-hex-digit icon hash, then source=1.
    ASSERT_TRUE(std::regex_match(
        get.target, match,
        std::regex(
            R"(.*\?build_version=7&display_version=1\.2&instance=([0-9a-f]{40})&icon_hash=([0-9a-f]{40})&source=1)")))
        << get.target;
    EXPECT_EQ(match[1], model_->instanceIdentifier());
    EXPECT_EQ(match[2], model_->icon()->dataHash());
    // These headers only need to be present, since their values depend on the machine.
    for (const char* name : {"User-Agent", "Accept-Language", "X-Blackbox-Developer-Token", "X-Blackbox-API-Client-Id",
                             "X-Blackbox-API-Client-Display-Version", "X-Blackbox-API-Client-Build-Version",
                             "X-Blackbox-OS-Display-Version"})
        EXPECT_TRUE(get.header(name)) << name;
    EXPECT_EQ(get.header("Accept"), "application/json");
    EXPECT_EQ(get.header("X-Blackbox-API-Key"), "key");
    EXPECT_EQ(get.header("X-Blackbox-Installation-ID"), "INSTALL-ID");
    EXPECT_EQ(get.header("X-Blackbox-API-Client-Version"), "1.6.3");
    EXPECT_EQ(get.header("X-Blackbox-Advertising-Token"), "AD-TOKEN");
    // The device model header is sent exactly when the host can report a model.
    EXPECT_EQ(get.header("X-Blackbox-Device-Model").has_value(), BCNHostGetModel().has_value());
}

TEST_F(BCNSettingsOnboardingManagerTest, OptedOutWithoutIconAndWithASlashInTheIdentifier) {
    startService();
    // Bundle identifier "a/b", no icon, and ReportIdentifiers set to false.
    makeManager("a/b", false, false);
    service_->scriptSettings({FakeKitService::settingsDocument(R"({"status": "activated"})")});
    runFlow();
    auto get = service_->requests(Route::Settings).at(0);
    EXPECT_FALSE(get.header("X-Blackbox-Advertising-Token"));
    EXPECT_EQ(get.header("X-Blackbox-Installation-ID"), "INSTALL-ID");
    EXPECT_EQ(get.target.find("icon_hash"), std::string::npos);
    // The slash becomes an underscore in the URL path but a nested folder in the cache path.
    EXPECT_EQ(get.path, "/spi/v2/platforms/mac/apps/a_b/settings");
    EXPECT_EQ(manager_->settingsPath(), home_.cacheHome() / "org.beacon.sdk.mac.data" / "a" / "b" / "settings.json");
    EXPECT_NE(cache().find("activated"), std::string::npos);
}

TEST_F(BCNSettingsOnboardingManagerTest, EndpointsComeFromTheEnvironmentThenInfoPlistThenNowhere) {
    makeManager();
    // With no environment variables and nothing in the bundle, the manager gives these .invalid
    // hosts, and an unknown key gives nullopt.
    EXPECT_EQ(manager_->valueForConfigurationKey("SettingsEndpoint"), "https://settings.invalid");
    EXPECT_EQ(manager_->valueForConfigurationKey("ConfigureEndpoint"), "https://configure.invalid");
    EXPECT_EQ(manager_->valueForConfigurationKey("Other"), std::nullopt);
    auto info = bundle_->infoDictionary();
    // A Blackbox dictionary in Info.plist overrides the default, and a fresh bundle and manager
    // read the rewritten file.
    info["Blackbox"] = PlistValue::Dictionary{{"SettingsEndpoint", "https://plist.test"}};
    std::ofstream(home_.root() / "Fixture.app/Contents/Info.plist") << foundation::PropertyList::writeXML(info).value();
    auto reread = std::make_shared<BCNSettingsOnboardingManager>(
        model_, foundation::Bundle::withPath(home_.root() / "Fixture.app"));
    EXPECT_EQ(reread->valueForConfigurationKey("SettingsEndpoint"), "https://plist.test");
    ::setenv("SettingsEndpoint", "https://env.test", 1);
    EXPECT_EQ(reread->valueForConfigurationKey("SettingsEndpoint"), "https://env.test");
    EXPECT_EQ(reread->settingsURL().rfind("https://env.test/spi/v2/platforms/mac/apps/com.tavlo.Fixture/settings?", 0),
              0u);
}

TEST_F(BCNSettingsOnboardingManagerTest, TheShippedInfoPlistStartsNothing) {
    startService();
    // The resources shipped with the program, not the fixture bundle.
    auto shipped = foundation::Bundle::withPath(TAVLO_SOURCE_RESOURCES);
    auto store = std::make_shared<BBXUserDefaults>(home_.root() / "store", foundation::UserDefaults::suite("standard"));
    auto beacon = std::make_shared<Beacon>(Beacon::Environment{shipped, store, nullptr});
    try {
        // A throw from startKits is ignored; the test only checks that nothing reached the
        // service.
        beacon->startKits({});
    } catch (const BCNException&) {}
    // Gives any request started in the background time to connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counts connections rather than requests, so even a connection that never completed a request
    // would show.
    EXPECT_EQ(service_->server().connectionCount(), 0);
    EXPECT_EQ(notifications_, 0);
}

}  // namespace

namespace {

// The probe as a person would run it against the service.
TEST_F(BCNSettingsOnboardingManagerTest, TheProbeReportsTheAnnouncedSettings) {
    startService();
    makeManager();
    service_->scriptSettings({FakeKitService::settingsDocument(R"({"status": "activated"})")});
    // The probe runs as a separate process, so root A is handed over as a PEM file instead of
    // through the in-process pin replacement.
    auto rootA = (home_.root() / "rootA.pem").string();
    std::ofstream(rootA) << kittest::pki().rootA().certificatePEM;
    // TAVLO_BUNDLE points the probe at the fixture bundle. The probe waits up to 20 seconds for
    // settings, inside a 60-second limit on the whole command.
    auto result =
        testsupport::runCommand({BEACON_PROBE, "start", "--pinned-anchors", rootA, "--wait", "20"},
                                std::chrono::seconds(60), {{"TAVLO_BUNDLE", (home_.root() / "Fixture.app").string()}});
    EXPECT_EQ(result.status, 0);
    // The output must begin with these lines, followed by the announced settings as JSON.
    EXPECT_EQ(result.output.rfind("with: ok\nsettings-available 1\nsettings={", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\"status\":\"activated\""), std::string::npos) << result.output;
}

}  // namespace
