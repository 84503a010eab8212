/*
 * Builds the session metadata dictionary from host, application and Beacon facts and encodes it to
 * JSON once. initWithTimeStamp stores the advertising token in Beacon, reads it back for the
 * dictionary that metadataWithTimeStamp fills, and keeps both the dictionary and its JSON bytes.
 * The setValueInDictionary overloads leave out missing optional strings while bools and numbers
 * are always written.
 */
#include "sdk/tally/BBXAnalyticsMetadataController.h"

#include <unistd.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/beacon/BCNException.h"
#include "sdk/beacon/BCNHost.h"
#include "sdk/beacon/BCNLocaleIdentifier.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/tally/TallyLog.h"

using foundation::PlistValue;
using MetadataController = BBXAnalyticsMetadataController;

std::shared_ptr<MetadataController> MetadataController::initWithTimeStamp(uint64_t timestamp,
                                                                          const std::optional<std::string>& betaToken,
                                                                          std::shared_ptr<Beacon> beacon) {
    if (!beacon) beacon = Beacon::sharedSDK();
    // The token is set before metadataWithTimeStamp reads advertisingToken(), so the metadata sees
    // the value just stored.
    beacon->setAdvertisingToken(identifierForAdvertising());
    Dictionary metadata = metadataWithTimeStamp(timestamp, betaToken, beacon->advertisingToken(), *beacon);
    // metadata is encoded without being moved, since it is stored alongside the JSON afterwards.
    auto json = foundation::JSON::write(PlistValue(metadata));
    if (!json.ok()) {
        tally::debugLog(
            foundation::format("[Blackbox:Tally] Unable to JSON-encode metadata {error: %@}", json.error()));
        return nullptr;
    }
    return std::shared_ptr<MetadataController>(
        new MetadataController(std::move(metadata), foundation::Data::fromString(json.value())));
}

MetadataController::Dictionary MetadataController::metadataWithTimeStamp(uint64_t timestamp,
                                                                         const std::optional<std::string>& betaToken,
                                                                         const std::optional<std::string>& adToken,
                                                                         Beacon& beacon) {
    // Each key goes through an overload: an absent optional string adds nothing, a bool or number
    // is always added.
    Dictionary d;
    setValueInDictionary(d, "generator", std::optional<std::string>(kGenerator));
    setValueInDictionary(d, "links_ad_support", advertisingSupportFrameworkLinked());
    setValueInDictionary(d, "advertising_tracking_enabled", trackingForAdvertisingEnabled());
    setValueInDictionary(d, "advertising_id", adToken);
    setValueInDictionary(d, "api_key", APIKey(beacon));
    setValueInDictionary(d, "session_id", std::optional<std::string>(sessionIdentifier(beacon)));
    // timestamp is in milliseconds and truncated to whole seconds; e.g. 5999 gives 5.
    setValueInDictionary(d, "started_at", static_cast<int64_t>(timestamp / 1000));
    setValueInDictionary(d, "vendor_id", hostVendorId());
    setValueInDictionary(d, "install_id", std::optional<std::string>(installationId(beacon)));
    // Present only when the token unwraps.
    setValueInDictionary(d, "beta_tester_token", unwrapBetaToken(betaToken));
    setValueInDictionary(d, "model", hostModel());
    setValueInDictionary(d, "machine", hostMachine());
    setValueInDictionary(d, "locale", std::optional<std::string>(hostLocale()));
    setValueInDictionary(d, "os_build", hostOSVersion());
    setValueInDictionary(d, "os_version", std::optional<std::string>(hostOSVersionName()));
    setValueInDictionary(d, "platform", std::optional<std::string>(hostPlatform()));
    setValueInDictionary(d, "platform_code", hostPlatformCode());
    setValueInDictionary(d, "cores", hostNumCores());
    setValueInDictionary(d, "jailbroken", hostJailbroken());
    setValueInDictionary(d, "bundle_id", bundleIdentifier());
    setValueInDictionary(d, "bundle_version", bundleVersion());
    setValueInDictionary(d, "bundle_short_version", bundleShortVersion());
    setValueInDictionary(d, "instance_id", instanceIdentifier(beacon));
    return d;
}

// Requires exactly one colon with exactly "2" before it: "2:abc" gives "abc", while "12:abc" and
// "2:a:b" give nullopt.
std::optional<std::string> MetadataController::unwrapBetaToken(const std::optional<std::string>& betaToken) {
    if (!betaToken) return std::nullopt;
    size_t colon = betaToken->find(':');
    if (colon == std::string::npos || betaToken->find(':', colon + 1) != std::string::npos) return std::nullopt;
    if (betaToken->compare(0, colon, "2") != 0) return std::nullopt;
    return betaToken->substr(colon + 1);
}

std::optional<std::string> MetadataController::hostModel() { return BCNHostGetModel(); }
std::string MetadataController::hostLocale() { return BCNLocaleIdentifier(); }
std::optional<std::string> MetadataController::hostOSVersion() { return BCNHostGetOSBuildVersion(); }
std::string MetadataController::hostOSVersionName() { return BCNHostGetOSDisplayVersion(); }

int64_t MetadataController::hostNumCores() {
    // sysconf returns -1 on error; anything not positive is reported as one core.
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? count : 1;
}

std::optional<std::string> MetadataController::bundleIdentifier() { return BCNApplicationGetEscapedBundleIdentifier(); }
std::optional<std::string> MetadataController::bundleVersion() { return BCNApplicationGetBuildVersion(); }
std::optional<std::string> MetadataController::bundleShortVersion() { return BCNApplicationGetDisplayVersion(); }

std::optional<std::string> MetadataController::APIKey(Beacon& beacon) {
    try {
        return beacon.APIKey();
    } catch (const BCNException&) {
        // No key configured: the kits do not run, and the metadata goes without one.
        return std::nullopt;
    }
}

std::string MetadataController::installationId(Beacon& beacon) { return beacon.installID(); }
std::string MetadataController::sessionIdentifier(Beacon& beacon) { return beacon.executionIdentifier(); }
std::optional<std::string> MetadataController::instanceIdentifier(Beacon& beacon) {
    return beacon.instanceIdentifier();
}

// An absent value leaves the dictionary as it was; it does not erase an existing entry under key.
void MetadataController::setValueInDictionary(Dictionary& dictionary, const std::string& key,
                                              const std::optional<std::string>& object) {
    if (object) dictionary[key] = *object;
}

// Bools are always written, so false still appears in the metadata.
void MetadataController::setValueInDictionary(Dictionary& dictionary, const std::string& key, bool flag) {
    dictionary[key] = flag;
}

// Numbers are always written, including 0 (as for platform_code).
void MetadataController::setValueInDictionary(Dictionary& dictionary, const std::string& key, int64_t number) {
    dictionary[key] = number;
}
