// Three devices, A, B and C, on one account, on the embedded store and on
// PostgreSQL: a seeded schedule of copies and deletions on any device, kills
// and restarts, server faults (a device offline for a while, its uploads or
// change fetches answered "service unavailable" or "rate limited" with a
// Retry-After, its pushes dropped), the zone deleted and made again while C is
// quit, and a move of every device to another account, one of them stopped
// and following at its start. Nobody presses Sync Now: before each upheaval
// and at the end, with the faults cleared, the devices must catch up by
// themselves within three minutes, with every clipping a person made and did
// not delete on every device and in the account, and no deleted one back.
//
// A deletion may come back only with a device that held the clipping while it
// was away from the zone of the moment (C quit through the zone's deletion, or
// the device moved at its start): its return merges its history, as every
// switch-on does (AcknowledgedEdits::away). Every other deletion holds.
//
// The seed goes with every failure; TAVLO_E2E_SEED=<n> replays it:
//   TAVLO_E2E_SEED=<n> build/test/tests/e2e/sync_soak_tests --gtest_filter='Backends/SyncSoak.*/Embedded'

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Error.h"
#include "tests/e2e/SyncE2EFixture.h"

namespace e2e {
namespace {

using foundation::PlistValue;
using Clock = std::chrono::steady_clock;

// How long the devices have to catch up once the operations stop.
constexpr std::chrono::seconds kCatchUp(180);
// How long a running device has to follow the move to another account.
constexpr std::chrono::seconds kFollow(60);

class SyncSoak : public SyncE2EFixture {
protected:
    void SetUp() override {
        SyncE2EFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(addDevice("C"));
        c_ = devices().back();
        random_.seed(seed_);
    }
    void TearDown() override {
        if (moved_) (void)moved_->clearFaults();
        SyncE2EFixture::TearDown();
    }

    // One value drawn each: the schedule a seed makes depends on the draws' order only.
    size_t pick(size_t n) { return static_cast<size_t>(random_() % n); }
    bool chance(double p) { return static_cast<double>(random_() >> 11) * 0x1.0p-53 < p; }
    // The account the devices sync with now.
    const CloudAccount& account() const { return moved_ ? *moved_ : *account_; }
    // What the schedule did besides the devices' own commands, which their
    // transcripts show.
    void note(const std::string& line) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_);
        std::ostringstream out;
        out << "at " << elapsed.count() / 1000 << "." << elapsed.count() % 1000 / 100 << " s, step " << step_ << ": "
            << line;
        schedule_.push_back(out.str());
    }
    std::string schedule() const {
        std::ostringstream out;
        out << "the schedule of seed " << seed_ << ":\n";
        for (const auto& line : schedule_) out << "  " << line << "\n";
        return out.str();
    }

    // count operations, each on one of the running devices of taking.
    void operate(int count, const std::vector<DeviceProcess*>& taking) {
        for (int i = 0; i < count; ++i) {
            ++step_;
            // Every step draws the same values whatever it does, so that the
            // devices' timing (a deletion refused, a device still starting)
            // does not shift the rest of the schedule.
            const bool fault = chance(0.1), kill = chance(0.06), copy = chance(0.7);
            const size_t device = pick(taking.size()), which = random_(), kind = random_(), pause = pick(300);
            if (faultUntil_ && step_ >= *faultUntil_) {
                ASSERT_NO_FATAL_FAILURE(healFaults());
            }
            for (auto* killed : taking) {
                if (auto due = restartAt_.find(killed); due != restartAt_.end() && due->second <= step_) {
                    ASSERT_NO_FATAL_FAILURE(restart(*killed));
                }
            }
            std::vector<DeviceProcess*> running;
            for (auto* candidate : taking)
                if (candidate->running()) running.push_back(candidate);
            if (!faultUntil_ && fault) {
                ASSERT_NO_FATAL_FAILURE(injectFault(*taking[device], kind));
            } else if (running.size() > 1 && kill) {
                DeviceProcess& killed = *running[device % running.size()];
                killed.kill();
                restartAt_[&killed] = step_ + 2 + static_cast<int>(which % 6);
                note(killed.name() + " killed");
            } else {
                ASSERT_NO_FATAL_FAILURE(edit(*running[device % running.size()], copy, which));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
    // A copy of a new text, or a deletion of a clipping not yet deleted
    // (which the device may not hold yet: it answers so, and nothing is deleted).
    void edit(DeviceProcess& device, bool copy, size_t which) {
        if (live_.empty() || copy) {
            live_.push_back("t" + std::to_string(step_));
            ASSERT_TRUE(device.ok("copy " + live_.back()));
            return;
        }
        const auto gone = live_.begin() + static_cast<std::ptrdiff_t>(which % live_.size());
        const std::string answer = device.run("delete " + *gone).back();
        ASSERT_TRUE(answer == "ok" || answer == "error no such clipping") << answer << "\n" << device.transcript();
        if (answer != "ok") return;
        if (away_) note(device.name() + " deleted " + *gone + " while " + away_->name() + " is away");
        live_.erase(gone);
    }
    // A fault of the account's for the device, of the kind drawn, healed 8 to
    // 27 steps later (a few seconds).
    void injectFault(DeviceProcess& device, size_t kind) {
        struct Kind {
            const char* operation;  // none: every operation, as when offline
            int code;
            const char* what;
        };
        static constexpr Kind kKinds[] = {
            {"", cloud::Error::kNetworkUnavailable, " offline"},
            {"modify", cloud::Error::kServiceUnavailable, "'s uploads: service unavailable"},
            {"modify", cloud::Error::kRequestRateLimited, "'s uploads: rate limited"},
            {"fetch-changes", cloud::Error::kServiceUnavailable, "'s change fetches: service unavailable"},
            {"push", 1, "'s pushes dropped"},
        };
        const Kind& chosen = kKinds[kind % std::size(kKinds)];
        CloudAccount::Fault fault;
        fault.operation = chosen.operation;
        fault.code = chosen.code;
        fault.device = device.deviceID();
        fault.retryAfter = 1 + static_cast<double>(kind / std::size(kKinds) % 3);
        if (fault.operation.empty()) {
            ASSERT_TRUE(account().takeOffline(fault.device, fault.code));
        } else {
            ASSERT_TRUE(account().addFault(fault));
        }
        note(device.name() + chosen.what);
        faultUntil_ = step_ + 8 + static_cast<int>(kind / 15 % 20);
    }
    void healFaults() {
        ASSERT_TRUE(account().clearFaults());
        if (faultUntil_) note("faults cleared");
        faultUntil_.reset();
    }
    // A launch with sync on of a device that was killed.
    void restart(DeviceProcess& device) {
        restartAt_.erase(&device);
        ASSERT_TRUE(relaunch(device));
        note(device.name() + " started");
    }
    // The faults cleared and every device killed started again; then the
    // devices given must catch up by themselves.
    void settle(const std::string& scenario, const std::vector<DeviceProcess*>& syncing) {
        ASSERT_NO_FATAL_FAILURE(healFaults());
        while (!restartAt_.empty()) ASSERT_NO_FATAL_FAILURE(restart(*restartAt_.begin()->first));
        note("quiet: " + scenario);
        // What each device was told until now: the checker's own looks fill
        // the end of the transcripts.
        std::string told;
        for (const auto* device : syncing) told += device->transcript(200);
        ASSERT_TRUE(caughtUp(scenario, account(), syncing, kCatchUp)) << "\nuntil the quiet, " << told << schedule();
        note("caught up: " + scenario);
    }

    // C is quit; A chooses "Keep on This Computer" (the zone is deleted), B
    // hears of it at its next look and switches off; the zone is made again
    // and A and B switch sync on. C still holds its old token.
    void remakeTheZoneWhileCIsAway() {
        ASSERT_TRUE(c_->quit());
        edits_.away(c_->name());
        away_ = c_;
        note("C quit");
        ASSERT_TRUE(steps(*a_, {"keep-local", "idle"}));
        note("the zone deleted by A's Keep on This Computer");
        ASSERT_TRUE(eventually([&] { return !syncOn(*b_); }, std::chrono::seconds(60)))
            << b_->transcript() << schedule();
        ASSERT_TRUE(b_->idle());
        ASSERT_TRUE(account_->toolSucceeds({"zone", "add", CloudAccount::kZone}));
        note("the zone made again");
        for (auto* device : {a_.get(), b_.get()}) ASSERT_TRUE(steps(*device, {"switch-on", "idle"}));
        note("A and B switched on");
    }
    // A device away comes back with a launch with sync on and its launch pass.
    void comeBack(DeviceProcess& device) {
        ASSERT_NO_FATAL_FAILURE(healFaults());
        ASSERT_TRUE(relaunch(device));
        if (moved_) {
            ASSERT_TRUE(followed(device));
        }
        ASSERT_TRUE(device.idle());
        edits_.back(device.name());
        away_ = nullptr;
        note(device.name() + " back");
    }
    // Every device moves to another account: those running follow at once;
    // one, stopped first, follows at its next start.
    void moveEveryDevice() {
        for (auto* device : devices())
            accountBefore_[device] = device->query(std::string("setting ") + TLUserDefaultsSyncAccount);
        moved_ = account_->another("moved");
        ASSERT_TRUE(moved_);
        late_ = devices()[pick(devices().size())];
        late_->kill();
        edits_.away(late_->name());
        away_ = late_;
        note(late_->name() + " killed before the move");
        for (auto* device : devices()) ASSERT_TRUE(moved_->use(*device));
        note("every device moved to another account");
        for (auto* device : devices()) {
            if (device->running()) {
                ASSERT_TRUE(followed(*device)) << schedule();
            }
        }
    }
    // The device noted the new account and the account answered; then its
    // switch-on with it is done.
    ::testing::AssertionResult followed(DeviceProcess& device) {
        auto setting = [&](const char* key) { return device.query(std::string("setting ") + key); };
        const auto before = accountBefore_[&device];
        if (!eventually(
                [&] {
                    const auto pending = setting(TLUserDefaultsSyncAccountPending);
                    return setting(TLUserDefaultsSyncAccount) != before && pending && pending->isNull();
                },
                kFollow))
            return ::testing::AssertionFailure() << device.name() << " did not follow the move\n"
                                                 << device.transcript() << syncLogEnd(device);
        return device.idle();
    }

    DeviceProcess* c_ = nullptr;
    // The device that follows the move at its start.
    DeviceProcess* late_ = nullptr;
    std::mt19937_64 random_;
    int step_ = 0;
    // The texts copied and not deleted, in the order copied.
    std::vector<std::string> live_;
    // The devices killed, with the step they start again at.
    std::map<DeviceProcess*, int> restartAt_;
    // The step the fault of the moment is healed at; none: no fault.
    std::optional<int> faultUntil_;
    // The device away from the zone of the moment, if any.
    DeviceProcess* away_ = nullptr;
    std::vector<std::string> schedule_;
    const Clock::time_point began_ = Clock::now();
    std::unique_ptr<CloudAccount> moved_;
    // The account each device had noted before the move.
    std::map<DeviceProcess*, std::optional<PlistValue>> accountBefore_;
};

TEST_P(SyncSoak, ThreeDevicesCatchUpWithoutSyncNowThroughKillsFaultsAZoneMadeAgainAndAMove) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (TAVLO_E2E_SEED replays it)");
    for (auto* device : devices()) ASSERT_TRUE(launch(*device));
    const std::vector<DeviceProcess*> all = devices();

    ASSERT_NO_FATAL_FAILURE(operate(30, all));
    ASSERT_NO_FATAL_FAILURE(settle("before the zone is deleted", all));

    ASSERT_NO_FATAL_FAILURE(remakeTheZoneWhileCIsAway());
    ASSERT_NO_FATAL_FAILURE(operate(20, {a_.get(), b_.get()}));
    ASSERT_NO_FATAL_FAILURE(comeBack(*c_));
    ASSERT_NO_FATAL_FAILURE(operate(20, all));
    ASSERT_NO_FATAL_FAILURE(settle("before the move", all));

    ASSERT_NO_FATAL_FAILURE(moveEveryDevice());
    std::vector<DeviceProcess*> others;
    for (auto* device : all)
        if (device != late_) others.push_back(device);
    ASSERT_NO_FATAL_FAILURE(operate(15, others));
    ASSERT_NO_FATAL_FAILURE(comeBack(*late_));
    ASSERT_NO_FATAL_FAILURE(operate(15, all));

    // Quiet: no operation, no fault, nobody pressing Sync Now.
    ASSERT_NO_FATAL_FAILURE(settle("quiet after the move", all));
    for (auto* device : all) EXPECT_TRUE(syncOn(*device)) << device->name() << "\n" << schedule();
    std::cout << schedule();
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncSoak, ::testing::Values(Backend::Embedded, Backend::Postgresql), backendName);

}  // namespace
}  // namespace e2e
