#pragma once
// Two devices, A and B, each a sync_device process with its own folders, on
// one account of the back-end the test is run with (a fixture may add more).
// The zone is made first, as the first device's switch-on would make it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/AcknowledgedEdits.h"
#include "tests/e2e/CloudAccount.h"
#include "tests/e2e/ConvergenceChecker.h"
#include "tests/e2e/DeviceProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace e2e {

namespace fs = std::filesystem;

class SyncE2EFixture : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // A seed from TAVLO_E2E_SEED repeats a run; otherwise a fresh one,
        // printed with any failure.
        if (const char* given = std::getenv("TAVLO_E2E_SEED"); given && *given)
            seed_ = std::strtoull(given, nullptr, 10);
        else seed_ = std::random_device()();
        std::string whyNot;
        account_ = CloudAccount::make(GetParam(), home_.root() / "cloud", whyNot, access_);
        // Every row runs on both back-ends: a missing server fails, never skips.
        ASSERT_TRUE(account_) << whyNot;
        ASSERT_TRUE(account_->toolSucceeds({"zone", "add", CloudAccount::kZone}));
        a_ = std::make_unique<DeviceProcess>("A", home_.root() / "A");
        b_ = std::make_unique<DeviceProcess>("B", home_.root() / "B");
        for (auto* device : {a_.get(), b_.get()}) ASSERT_TRUE(join(*device));
    }

    void TearDown() override {
        if (account_) (void)account_->clearFaults();
        for (auto* device : devices())
            if (device->running()) device->quit();
    }

    // Another device on the account, beside A and B, named name.
    ::testing::AssertionResult addDevice(const std::string& name) {
        others_.push_back(std::make_unique<DeviceProcess>(name, home_.root() / name));
        return join(*others_.back());
    }
    // A and B, then those added, in that order.
    std::vector<DeviceProcess*> devices() const {
        std::vector<DeviceProcess*> all;
        for (auto* device : {a_.get(), b_.get()})
            if (device) all.push_back(device);
        for (const auto& device : others_) all.push_back(device.get());
        return all;
    }

    // Starts the device with sync on and waits for its launch pass.
    ::testing::AssertionResult launch(DeviceProcess& device, const std::vector<std::string>& options = {}) {
        if (auto started = relaunch(device, options); !started) return started;
        return device.idle();
    }
    // Starts the device as a launch with sync on, without waiting for its
    // launch pass (which waits out any fault of the moment).
    ::testing::AssertionResult relaunch(DeviceProcess& device, const std::vector<std::string>& options = {}) {
        for (auto step : {device.start(options), device.ok("sync on"), device.ok("start")})
            if (!step) return step;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult launchBoth() {
        if (auto a = launch(*a_); !a) return a;
        return launch(*b_);
    }
    // Runs each command on the device in order, each answering "ok" ("idle").
    ::testing::AssertionResult steps(DeviceProcess& device, const std::vector<std::string>& commands) {
        for (const auto& command : commands)
            if (auto done = device.ok(command); !done) return done;
        return ::testing::AssertionSuccess();
    }
    // What a push would start on a device: a fetch of the zone's changes, then idle.
    ::testing::AssertionResult fetch(DeviceProcess& device) { return steps(device, {"fetch", "idle"}); }
    ::testing::AssertionResult converged(const std::string& scenario,
                                         std::chrono::seconds limit = std::chrono::seconds(60),
                                         std::map<std::string, std::set<std::string>> setAside = {}) {
        ConvergenceChecker checker(scenario, seed_);
        for (auto& [device, records] : setAside) checker.setAside(device, records);
        return check(checker, *account_, devices(), limit);
    }
    // The same of these devices on account, with no device asked to fetch:
    // each catches up by itself, as when nobody presses Sync Now.
    ::testing::AssertionResult caughtUp(const std::string& scenario, const CloudAccount& account,
                                        const std::vector<DeviceProcess*>& devices, std::chrono::seconds limit) {
        ConvergenceChecker checker(scenario, seed_);
        checker.setWatchOnly(true);
        return check(checker, account, devices, limit);
    }
    // The checker's answer, with the acknowledged edits, on failure with what
    // each engine did, for a rare interleaving a rerun seldom shows again.
    ::testing::AssertionResult check(ConvergenceChecker& checker, const CloudAccount& account,
                                     const std::vector<DeviceProcess*>& devices, std::chrono::seconds limit) {
        checker.setEdits(&edits_);
        auto result = checker.converged(account, devices, limit);
        if (!result)
            for (const DeviceProcess* device : devices)
                result << "\n" << device->name() << "'s sync log, its end:\n" << syncLogEnd(*device);
        return result;
    }
    static std::string syncLogEnd(const DeviceProcess& device) {
        return testsupport::runCommand(
                   {"sh", "-c", "tail -n 3000 \"$0\"/Logs/Tavlo/Sync/*.log 2>/dev/null", device.dataHome().string()},
                   std::chrono::seconds(5))
            .output;
    }
    // Whether the device's settings have sync on.
    static bool syncOn(DeviceProcess& device) {
        auto on = device.query("setting TLUserDefaultsSyncEnabled");
        return on && on->asBoolean() && *on->asBoolean();
    }
    // Polls done every 200 ms until it holds or limit passes.
    template <class Done>
    static bool eventually(Done done, std::chrono::milliseconds limit) {
        return testsupport::waitUntil(done, limit, std::chrono::milliseconds(200));
    }
    // Notes the device's edits and points it at the account.
    ::testing::AssertionResult join(DeviceProcess& device) {
        device.noteEditsIn(&edits_);
        return account_->use(device);
    }
    static std::string resource(const std::string& name) {
        return (fs::path(TAVLO_SOURCE_DIR) / "resources" / name).string();
    }

    testsupport::TempHome home_;
    // How the devices reach a PostgreSQL account; set before SetUp.
    Access access_ = Access::Socket;
    uint64_t seed_ = 0;
    std::unique_ptr<CloudAccount> account_;
    std::unique_ptr<DeviceProcess> a_, b_;
    // The devices added beside A and B.
    std::vector<std::unique_ptr<DeviceProcess>> others_;
    // What the devices acknowledged, checked with their convergence.
    AcknowledgedEdits edits_;
};

}  // namespace e2e
