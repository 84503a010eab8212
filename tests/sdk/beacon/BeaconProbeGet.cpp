/*
 * Runs the probe's get subcommand. It reads a URL and options, then sends one request through a
 * BCNNetworkClient, with optional pinned anchors and a retry limit. It prints one line: either
 * error= with the error's domain and code, or status= with the response's status code. It returns
 * 2 on bad usage or an unreadable PEM file, and 0 otherwise.
 */
#include "tests/sdk/beacon/BeaconProbeGet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "sdk/beacon/BCNNetworkClient.h"
#include "sdk/beacon/Beacon.h"

int beaconProbeGet(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: beacon_probe get URL [--pinned-anchors PEM] [--retry-limit N] [--debug]\n");
        return 2;
    }
    std::string url = argv[2];
    std::optional<std::vector<net::Certificate>> pins;
    unsigned retryLimit = BCNNetworkClient::kDefaultRetryLimit;
    for (int i = 3; i < argc; ++i) {
        // A flag given last, with no value after it, falls through to the unknown-option branch
        // and returns 2.
        if (!std::strcmp(argv[i], "--pinned-anchors") && i + 1 < argc) {
            // The PEM file is read up to 1 << 20, that is 1048576 bytes.
            auto pem = foundation::Data::contentsOfFile(argv[++i], 1 << 20);
            if (!pem.ok()) {
                std::fprintf(stderr, "beacon_probe: cannot read %s\n", argv[i]);
                return 2;
            }
            pins = net::Certificate::fromPEM(pem.value().toString());
        } else if (!std::strcmp(argv[i], "--retry-limit") && i + 1 < argc) {
            retryLimit = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else if (!std::strcmp(argv[i], "--debug")) {
            Beacon::sharedSDK()->setDebug(true);
        } else {
            std::fprintf(stderr, "beacon_probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    auto client = BCNNetworkClient::create(nullptr, std::move(pins));
    // The callback fills the promise, and the main thread blocks in get() until it does, so the
    // printed line comes from the finished request.
    std::promise<std::string> line;
    auto printed = line.get_future();
    client->startDataTaskWithRequest(
        net::URLRequest(url), retryLimit, [&](const auto&, const auto& response, const auto& error) {
            if (error) line.set_value("error=" + error->domain + " " + std::to_string(error->code));
            else line.set_value("status=" + std::to_string(response ? response->statusCode() : 0));
        });
    std::printf("%s\n", printed.get().c_str());
    client->invalidateAndCancel();
    return 0;
}
