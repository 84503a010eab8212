/*
 * Builds URL requests that carry the kit's standard headers: client identity and versions, locale,
 * developer token and API key, with local cache data ignored.
 */
#include "sdk/beacon/BCNNetworkOperation.h"

#include "sdk/beacon/BCNDeveloperToken.h"
#include "sdk/beacon/BCNLocaleIdentifier.h"
#include "sdk/beacon/Beacon.h"

net::URLRequest
BCNNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const {
    return mutableRequestWithDefaultHTTPHeadersForURL(url, kDefaultTimeout);
}

net::URLRequest BCNNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url,
                                                                                double timeout) const {
    net::URLRequest request(url, timeout);
    request.setCachePolicy(kReloadIgnoringLocalCacheData);
    // The locale is read once, so Accept-Language and Content-Language always agree.
    std::string locale = localeIdentifier();
    request.setValue("User-Agent", userAgentString());
    request.setValue("Accept-Charset", "utf-8");
    request.setValue("Accept-Language", locale);
    request.setValue("Content-Language", locale);
    request.setValue("X-Blackbox-Developer-Token", BCNDeveloperToken);
    request.setValue("X-Blackbox-API-Client-Id", Beacon::kSDKIdentifier);
    request.setValue("X-Blackbox-API-Client-Display-Version", Beacon::kSDKDisplayVersion);
    request.setValue("X-Blackbox-API-Client-Build-Version", Beacon::kSDKBuildVersion);
    // The key comes from this operation, while every other value is the same across operations.
    request.setValue("X-Blackbox-API-Key", APIKey_);
    return request;
}

std::string BCNNetworkOperation::userAgentString() {
    // The parts are identifier, slash, display version, then the build in parentheses, for example
    // "id/1.2 (34)".
    return std::string(Beacon::kSDKIdentifier) + "/" + Beacon::kSDKDisplayVersion + " (" + Beacon::kSDKBuildVersion +
           ")";
}

std::string BCNNetworkOperation::localeIdentifier() { return BCNLocaleIdentifier(); }
