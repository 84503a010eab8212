#pragma once
// The sync engine's life, in one place for the application and the headless
// test device, so both run the same order: at launch with sync on the history
// is not trimmed until the account's limit is settled (holdLaunchTrim, before
// the pasteboard manager first trims); the engine is made and started at
// launch, made anew when the user switches sync on, dropped once sync is off,
// and a move to another account is followed as a switch-on with it.
//
// An engine replaced or dropped is unbound from the main context first, so it
// never uploads a save again. Completions of the zone check and creation act
// on the engine held when they run, on the main queue, never on one dropped
// meanwhile. Main queue only.
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

class TLCloudKitSyncManager;
namespace cloud {
class Container;
class UbiquitousKeyValueStore;
}  // namespace cloud
namespace store {
class Context;
}

class TLSyncEngineController : public std::enable_shared_from_this<TLSyncEngineController> {
public:
    // What the engine's life uses. Left empty, the container and the store
    // are the process's default ones; the other two must be given.
    struct Environment {
        std::function<std::shared_ptr<TLCloudKitSyncManager>()> makeSyncManager;
        // The main context each engine is bound to.
        std::function<std::shared_ptr<store::Context>()> managedObjectContext;
        std::function<std::shared_ptr<cloud::Container>()> container;
        std::function<std::shared_ptr<cloud::UbiquitousKeyValueStore>()> keyValueStore;
    };

    static std::shared_ptr<TLSyncEngineController> make(Environment environment);
    ~TLSyncEngineController();
    TLSyncEngineController(const TLSyncEngineController&) = delete;
    TLSyncEngineController& operator=(const TLSyncEngineController&) = delete;

    // Called at launch before the pasteboard manager is made: with sync on,
    // nothing is trimmed until launch() has settled the history limit with
    // the account, whatever limit the settings file holds.
    static void holdLaunchTrim();

    // Follows the sync switch from now on: TLSyncManagerEnableSyncNotification
    // switches on, TLSyncManagerDidDisableSyncNotification stops, and
    // another account chosen while running (tavlo-cloud use) is followed.
    void observeSwitch();

    // The launch with sync on (the application runs it 1 s after start):
    // the engine's launch pass, then the history limit settled with the
    // account. Another account chosen while the program was not running
    // makes it a switch-on with that account instead, and one chosen before
    // that still waits for its account goes on waiting.
    void launch();
    // The user switched sync on: a new engine, the zone checked and made when
    // the account has none, then the full reconcile.
    void switchOn();
    // Another account chosen with sync on: handled as switching on with it.
    void followAccountMove();
    // Drops the engine once sync is off.
    void stop();

    const std::shared_ptr<TLCloudKitSyncManager>& engine() const { return engine_; }
    // Drops the engine whatever the switch says (the owner goes away).
    void drop() { replace(nullptr); }

private:
    explicit TLSyncEngineController(Environment environment);
    void replace(std::shared_ptr<TLCloudKitSyncManager> engine);
    void observe(const char* name, void (TLSyncEngineController::*action)());
    // Runs the full reconcile on the engine held now, if any.
    void reconcileHeldEngine();
    std::shared_ptr<store::Context> context() const;

    Environment environment_;
    std::shared_ptr<TLCloudKitSyncManager> engine_;
    std::vector<foundation::ObserverRegistration> observers_;
};
