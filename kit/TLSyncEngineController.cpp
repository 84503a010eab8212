#include "TLSyncEngineController.h"

#include "kit/TLAccountHistoryLimit.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLSettings.h"
#include "kit/TLSyncSwitch.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Container.h"
#include "platform/cloud/UbiquitousKeyValueStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"

namespace {

bool syncIsOn() { return TLSettings()->boolForKey(TLUserDefaultsSyncEnabled); }

}  // namespace

std::shared_ptr<TLSyncEngineController> TLSyncEngineController::make(Environment environment) {
    if (!environment.container) environment.container = [] { return cloud::Container::defaultContainer(); };
    if (!environment.keyValueStore)
        environment.keyValueStore = [] { return cloud::UbiquitousKeyValueStore::defaultStore(); };
    return std::shared_ptr<TLSyncEngineController>(new TLSyncEngineController(std::move(environment)));
}

TLSyncEngineController::TLSyncEngineController(Environment environment) : environment_(std::move(environment)) {}

TLSyncEngineController::~TLSyncEngineController() { replace(nullptr); }

void TLSyncEngineController::holdLaunchTrim() {
    if (syncIsOn()) TLAccountHistoryLimit::launching();
}

void TLSyncEngineController::observeSwitch() {
    observe(TLSyncManagerEnableSyncNotification, &TLSyncEngineController::switchOn);
    observe(TLSyncManagerDidDisableSyncNotification, &TLSyncEngineController::stop);
    observe(cloud::kAccountDidChangeNotification, &TLSyncEngineController::followAccountMove);
}

void TLSyncEngineController::observe(const char* name, void (TLSyncEngineController::*action)()) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<TLSyncEngineController> weak = weak_from_this();
    observers_.emplace_back(center, center.addObserver(name, nullptr, [weak, action](const foundation::Notification&) {
        if (auto self = weak.lock()) ((*self).*action)();
    }));
}

void TLSyncEngineController::launch() {
    if (!syncIsOn()) return;
    // Another account was chosen while Tavlo was not running: its first
    // launch with it is a switch-on.
    if (TLSyncSwitch::accountMoved()) {
        followAccountMove();
        return;
    }
    // A switch-on with another account that had not reached it yet: it goes
    // on waiting for that account, then switches on.
    if (TLSyncSwitch::accountPending()) {
        TLSyncSwitch::finishAccountSwitchOn(environment_.container(), environment_.keyValueStore());
        return;
    }
    auto engine = environment_.makeSyncManager();
    engine->startCloudKitSync(context());
    replace(std::move(engine));
    // Then the history limit, in one step with the account: the trim held
    // since the launch began runs to the agreed limit, and its deletions are
    // listed for the engine to send.
    TLAccountHistoryLimit::settle(*environment_.keyValueStore());
}

void TLSyncEngineController::switchOn() {
    if (!syncIsOn()) return;
    // Versions kept of another account's records would make this one's look changed or gone.
    if (TLSyncSwitch::accountMoved()) TLSyncSwitch::forgetAccount(context());
    TLSyncSwitch::noteAccount();
    replace(environment_.makeSyncManager());
    engine_->setManagedObjectContext(context());
    // The completions come on the engine's queues; the engine is looked up on
    // the main queue when they run.
    std::weak_ptr<TLSyncEngineController> weak = weak_from_this();
    engine_->checkServerForTavloRecordZone([weak](bool found) {
        dispatch::Queue::main()->async([weak, found] {
            auto self = weak.lock();
            if (!self || !self->engine_) return;
            if (found) return self->reconcileHeldEngine();
            auto& engine = *self->engine_;
            engine.createTavloRecordZone(engine.tavloRecordZoneID(), [weak](bool created) {
                if (!created) return;
                dispatch::Queue::main()->async([weak] {
                    if (auto self = weak.lock()) self->reconcileHeldEngine();
                });
            });
        });
    });
}

void TLSyncEngineController::followAccountMove() {
    if (!syncIsOn() || !TLSyncSwitch::accountMoved()) return;
    replace(nullptr);
    TLSyncSwitch::followAccountMove(environment_.container(), context(), environment_.keyValueStore());
}

void TLSyncEngineController::stop() {
    if (syncIsOn()) return;
    replace(nullptr);
}

void TLSyncEngineController::replace(std::shared_ptr<TLCloudKitSyncManager> engine) {
    if (engine_) engine_->setManagedObjectContext(nullptr);
    engine_ = std::move(engine);
}

void TLSyncEngineController::reconcileHeldEngine() {
    if (engine_) engine_->runCloudKitDiagnostics();
}

std::shared_ptr<store::Context> TLSyncEngineController::context() const { return environment_.managedObjectContext(); }
