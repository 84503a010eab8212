#pragma once
// What the cloud layer's tests share: a container over a folder of this test
// for a named device.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/cloud/Container.h"
#include "platform/cloud/RecordZoneID.h"
#include "platform/cloud/Subscription.h"

namespace cloudtest {

// The zone and subscription the program syncs through.
inline const cloud::RecordZoneID kZone{"Tavlo Zone"};
inline const cloud::Subscription kSubscription{"Tavlo Zone Subscription", kZone, true, ""};

inline std::shared_ptr<cloud::Container> container(const std::filesystem::path& folder, const std::string& device,
                                                   const std::string& account = "tester") {
    cloud::Configuration configuration;
    configuration.account = account;
    configuration.folder = folder;
    return cloud::Container::make("com.tavlo.Tavlo", configuration, device);
}

}  // namespace cloudtest
