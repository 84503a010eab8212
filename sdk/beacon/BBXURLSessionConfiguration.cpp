/*
 * Hands out new configurations with empty headers and cookie policy 0, and copies carry over only
 * the additional headers.
 */
#include "sdk/beacon/BBXURLSessionConfiguration.h"

std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::defaultSessionConfiguration() {
    return std::make_shared<BBXURLSessionConfiguration>();
}

std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::ephemeralSessionConfiguration() {
    return std::make_shared<BBXURLSessionConfiguration>();
}

std::shared_ptr<BBXURLSessionConfiguration>
BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(const std::string&) {
    // A null configuration makes sessionWithConfiguration return null as well.
    return nullptr;
}

std::shared_ptr<BBXURLSessionConfiguration>
BBXURLSessionConfiguration::backgroundSessionConfiguration(const std::string& identifier) {
    return backgroundSessionConfigurationWithIdentifier(identifier);
}

std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::copy() const {
    // The new configuration keeps cookie policy 0, whatever policy this one holds.
    auto copy = std::make_shared<BBXURLSessionConfiguration>();
    copy->additionalHeaders_ = additionalHeaders_;
    return copy;
}
