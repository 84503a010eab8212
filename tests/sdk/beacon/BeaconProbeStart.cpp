/*
 * Runs the probe's start subcommand. It can first swap in pinned certificates taken from a PEM
 * file. It counts posts of BCNSettingsAvailableNotification, calls Beacon::with with no kits, and
 * prints whether that returned or raised a BCNException. With --wait S, it then waits for settings
 * and prints the post count and the current settings as JSON. Finally it ends the process through
 * std::_Exit.
 */
#include "tests/sdk/beacon/BeaconProbeStart.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/foundation/Data.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/Certificate.h"
#include "sdk/beacon/BCNException.h"
#include "sdk/beacon/BCNSettingsOnboardingManager.h"
#include "sdk/beacon/Beacon.h"
#include "tests/sdk/beacon/BCNPinnedCertificatesReplacement.h"

int beaconProbeStart(int argc, char** argv) {
    std::optional<double> wait;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pinned-anchors") && i + 1 < argc) {
            auto pem = foundation::Data::contentsOfFile(argv[++i], 1 << 20);
            if (!pem.ok()) {
                std::fprintf(stderr, "beacon_probe: cannot read %s\n", argv[i]);
                return 2;
            }
            // Each PEM certificate becomes DER bytes, and the replacement happens before
            // Beacon::with runs below.
            std::vector<std::vector<uint8_t>> ders;
            for (const auto& certificate : net::Certificate::fromPEM(pem.value().toString()))
                ders.push_back(certificate.derData());
            BCNReplacePinnedCertificates(std::move(ders));
        } else if (!std::strcmp(argv[i], "--wait") && i + 1 < argc) {
            wait = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: beacon_probe start [--pinned-anchors PEM] [--wait S]\n");
            return 2;
        }
    }

    // The callback changes count only under mutex, and the wait below reads it under the same
    // lock.
    std::mutex mutex;
    std::condition_variable posted;
    int count = 0;
    auto& center = foundation::NotificationCenter::defaultCenter();
    foundation::ObserverRegistration observer(
        center, center.addObserver(BCNSettingsAvailableNotification, nullptr, [&](const foundation::Notification&) {
            std::lock_guard lock(mutex);
            ++count;
            posted.notify_all();
        }));

    try {
        Beacon::with({});
        std::printf("with: ok\n");
    } catch (const BCNException& exception) {
        std::printf("with: BCNException: %s\n", exception.reason().c_str());
    }
    if (!wait) return 0;

    {
        std::unique_lock lock(mutex);
        // Once a post arrives, the second wait_for has a predicate that is never true, so it
        // sleeps a full second and lets later posts be counted. With --wait 5 and a post at 2 s,
        // the count prints near 3 s.
        if (posted.wait_for(lock, std::chrono::duration<double>(*wait), [&] { return count > 0; }))
            posted.wait_for(lock, std::chrono::seconds(1), [] { return false; });
        std::printf("settings-available %d\n", count);
    }
    auto settings = Beacon::sharedSDK()->settings();
    std::string document;
    // Without settings, the document stays empty and the line reads just settings=.
    if (settings) document = foundation::JSON::write(foundation::PlistValue(*settings)).value();
    std::printf("settings=%s\n", document.c_str());
    // std::_Exit does not flush stdio buffers, so stdout is flushed here first.
    std::fflush(stdout);
    // The flow may still be busy (a configure that keeps failing): leave
    // without waiting for it.
    std::_Exit(0);
}
