/*
 * Checks that the analytics metadata controller builds a session metadata dictionary from a
 * millisecond timestamp, an optional beta token and a Beacon, and that its JSON form reads back as
 * the same dictionary. The fixture builds each Beacon on a user-defaults store under a temporary
 * home, with a fixed API key. The recording log scope and the kit registry live as long as the
 * test. The second test pins the beta-token unwrapping rule, both when called directly and through
 * metadataWithTimeStamp.
 */
#include "sdk/tally/BBXAnalyticsMetadataController.h"

#include <gtest/gtest.h>

#include "platform/foundation/JSON.h"
#include "platform/foundation/UserDefaults.h"
#include "sdk/beacon/BCNHost.h"
#include "sdk/beacon/Beacon.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

using foundation::PlistValue;
using MetadataController = BBXAnalyticsMetadataController;

class BBXAnalyticsMetadataControllerTest : public ::testing::Test {
protected:
    // The Beacon keeps a pointer to registry_, so the fixture must outlive every Beacon this
    // returns.
    std::shared_ptr<Beacon> makeBeacon() {
        auto store = std::make_shared<BBXUserDefaults>(home_.dataHome() / "com.blackbox" / "com.tavlo.Tavlo",
                                                       foundation::UserDefaults::suite("standard"));
        auto beacon = std::make_shared<Beacon>(Beacon::Environment{nullptr, store, &registry_});
        beacon->setAPIKey("the-key");
        return beacon;
    }

    testsupport::TempHome home_;
    testsupport::RecordingSystemLog::Scope log_;
    BCNKitRegistry registry_;
};

TEST_F(BBXAnalyticsMetadataControllerTest, SessionMetadata) {
    auto beacon = makeBeacon();
    // The timestamp is in milliseconds: 1700000000999 becomes started_at 1700000000, the last 999
    // ms are dropped, and the token "2:abc" becomes "abc".
    auto controller = MetadataController::initWithTimeStamp(1700000000999, "2:abc", beacon);
    ASSERT_TRUE(controller);
    const auto& m = controller->metadata();
    // Parsing the JSON bytes back must give exactly the metadata dictionary, so no field is lost
    // or retyped on the way out.
    auto json = foundation::JSON::read(controller->metadataJSONData().toString());
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json.value(), PlistValue(m));

    EXPECT_EQ(m.at("generator"), PlistValue("Tally Mac SDK/1.1.0"));
    EXPECT_EQ(m.at("started_at"), PlistValue(int64_t{1700000000}));
    EXPECT_EQ(m.at("beta_tester_token"), PlistValue("abc"));
    EXPECT_EQ(m.at("api_key"), PlistValue("the-key"));
    EXPECT_EQ(m.at("session_id"), PlistValue(beacon->executionIdentifier()));
    EXPECT_EQ(m.at("install_id"), PlistValue(beacon->installID()));
    EXPECT_EQ(m.at("platform"), PlistValue("Mac"));
    EXPECT_EQ(m.at("platform_code"), PlistValue(int64_t{0}));
    // On this platform each of these flags is present and false rather than left out.
    for (const char* flag : {"links_ad_support", "advertising_tracking_enabled", "jailbroken"})
        EXPECT_EQ(m.at(flag), PlistValue(false)) << flag;
    // No advertising or vendor identifier is written, and the Beacon holds no advertising token
    // either.
    EXPECT_FALSE(m.count("advertising_id"));
    EXPECT_FALSE(m.count("vendor_id"));
    EXPECT_FALSE(beacon->advertisingToken());
    EXPECT_GE(*m.at("cores").asInteger(), 1);
    EXPECT_EQ(m.at("os_version"), PlistValue(BCNHostGetOSDisplayVersion()));
    EXPECT_EQ(m.at("locale"), PlistValue("en_US_POSIX"));  // tests run with LC_ALL=C.UTF-8
    // The model is left out, both times, where the machine has none.
    if (auto model = BCNHostGetModel()) {
        EXPECT_EQ(m.at("model"), PlistValue(*model));
        EXPECT_EQ(m.at("machine"), PlistValue(*model));
    } else {
        EXPECT_FALSE(m.count("model") || m.count("machine"));
    }
    EXPECT_EQ(m.at("bundle_id"), PlistValue("com.tavlo.Tavlo"));
    // These values depend on the running bundle, so only their presence is checked.
    EXPECT_TRUE(m.count("bundle_version") && m.count("bundle_short_version") && m.count("instance_id"));
}

TEST_F(BBXAnalyticsMetadataControllerTest, BetaTokens) {
    const struct {
        std::optional<std::string> token;
        std::optional<std::string> unwrapped;
    } cases[] = {{"2:abc", "abc"}, {"1:abc", std::nullopt},     {"abc", std::nullopt}, {"2:a:b", std::nullopt},
                 {"2:", ""},       {std::nullopt, std::nullopt}};
    auto beacon = makeBeacon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(none)"));
        EXPECT_EQ(MetadataController::unwrapBetaToken(c.token), c.unwrapped);
        auto m = MetadataController::metadataWithTimeStamp(0, c.token, std::nullopt, *beacon);
        // The key is written whenever unwrapping gives a value, even an empty one, and is left out
        // otherwise.
        EXPECT_EQ(m.count("beta_tester_token"), c.unwrapped ? 1u : 0u);
    }
}
