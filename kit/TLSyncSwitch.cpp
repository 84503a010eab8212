#include "TLSyncSwitch.h"

#include <filesystem>
#include <string>
#include <vector>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLAccountHistoryLimit.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLMirroredSettings.h"
#include "kit/TLSettings.h"
#include "kit/TLSyncedObject.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/cloud/Configuration.h"
#include "platform/cloud/Container.h"
#include "platform/cloud/Database.h"
#include "platform/cloud/ModifyRecordZonesOperation.h"
#include "platform/cloud/ModifySubscriptionsOperation.h"
#include "platform/cloud/UbiquitousKeyValueStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"

namespace {

using foundation::PlistValue;

constexpr int64_t kUserInitiated = 25;
constexpr const char* kSyncedEntities[] = {List::kEntityName, Clipping::kEntityName, Asset::kEntityName};

void post(const char* name) { foundation::NotificationCenter::defaultCenter().post(name); }

// Every flag of the pane off, and what ties this device to the zone's history gone.
// What this device keeps of the account's zone: the change token, the
// account it was read from and the deletions still to send.
void forgetZoneState() {
    auto suite = TLSettings();
    for (const char* key : {TLUserDefaultsCloudKitServerChangeToken, TLUserDefaultsiCloudUbiquityTokenIdentifier,
                            TLUserDefaultsDeleteTransactions})
        suite->removeObjectForKey(key);
    suite->synchronize();
}

void storeAllOff() {
    auto suite = TLSettings();
    for (const char* key :
         {TLUserDefaultsSyncEnabled, TLUserDefaultsClipboardSync, TLUserDefaultsShowClipboardSyncPushNotifications,
          TLUserDefaultsShowClipboardContentInNotification})
        suite->setBool(false, key);
    suite->removeObjectForKey(TLUserDefaultsCloudKitServerChangeToken);
    suite->removeObjectForKey(TLUserDefaultsiCloudUbiquityTokenIdentifier);
    suite->synchronize();
}

// Every object counts as never uploaded from now on: the next switch-on
// sends it to whatever account is chosen then.
void forgetRecords(const std::shared_ptr<store::Context>& mainContext) {
    if (!mainContext) return;
    mainContext->performBlockAndWait([&] {
        for (const char* entity : kSyncedEntities) {
            auto found = mainContext->fetch(store::FetchRequest(entity));
            if (!found) continue;
            for (const auto& object : found.value())
                if (auto synced = std::dynamic_pointer_cast<TLSyncedObject>(object)) {
                    synced->setRecordSystemFields(std::nullopt);
                    if (!synced->sync().value_or(false)) synced->setSync(true);
                }
        }
        if (mainContext->hasChanges()) (void)mainContext->save();
    });
}

std::optional<std::string> templateFormat(const PlistValue& entry) {
    const PlistValue* format = entry.get(TLUserDefaultsTemplateFormat);
    if (!format || !format->asString()) return std::nullopt;
    return *format->asString();
}

}  // namespace

void TLSyncSwitch::storeSyncFlags(bool on) {
    auto suite = TLSettings();
    for (const char* key :
         {TLUserDefaultsSyncEnabled, TLUserDefaultsClipboardSync, TLUserDefaultsShowClipboardSyncPushNotifications})
        suite->setBool(on, key);
    suite->synchronize();
}

void TLSyncSwitch::storeSwitchedOn() {
    TLAccountHistoryLimit::awaitAccount();
    storeSyncFlags(true);
    post(TLUserDefaultsSyncEnabled);
}

void TLSyncSwitch::storeSwitchedOff() {
    storeSyncFlags(false);
    forgetZoneState();
}

void TLSyncSwitch::mergeFromKeyValueStore(cloud::UbiquitousKeyValueStore& store) {
    auto suite = TLSettings();
    // The store's values pass the same checks as another device's change:
    // one of the wrong type or range leaves the suite's own.
    auto fromStore = [&store](const char* key) -> std::optional<PlistValue> {
        PlistValue value = store.objectForKey(key);
        if (value.isNull()) return std::nullopt;
        return TLMirroredSettings::acceptedValue(key, value);
    };
    if (auto searches = fromStore(TLUserDefaultsRecentSearches))
        suite->setObject(*searches, TLUserDefaultsRecentSearches);

    const auto stored = fromStore(TLUserDefaultsCopyTemplates);
    const auto local = suite->arrayForKey(TLUserDefaultsCopyTemplates);
    if (const auto* remote = stored ? stored->asArray() : nullptr) {
        PlistValue::Array merged = *remote;
        // Matched by format alone: a local template whose format the store has goes, whatever its name.
        for (const PlistValue& entry : local.value_or(PlistValue::Array{})) {
            auto format = templateFormat(entry);
            bool known = false;
            for (const PlistValue& kept : merged)
                if (format && templateFormat(kept) == format) known = true;
            if (!known) merged.push_back(entry);
        }
        suite->setObject(PlistValue(merged), TLUserDefaultsCopyTemplates);
        store.setObject(PlistValue(std::move(merged)), TLUserDefaultsCopyTemplates);
        store.synchronize();
    } else if (local) {
        store.setObject(PlistValue(*local), TLUserDefaultsCopyTemplates);
        store.synchronize();
    }

    suite->synchronize();
    // The limit is settled once the account itself has been read: this
    // device's copy of the store may not have met the account yet.
    TLAccountHistoryLimit::settle(store);
}

bool TLSyncSwitch::accountMoved() {
    auto suite = TLSettings();
    const std::string current = cloud::Configuration::read().accountIdentity();
    const std::string noted = suite->stringForKey(TLUserDefaultsSyncAccount).value_or("");
    if (noted.empty()) {
        if (!current.empty()) noteAccount();
        return false;
    }
    return noted != current;
}

void TLSyncSwitch::noteAccount() {
    auto suite = TLSettings();
    const std::string current = cloud::Configuration::read().accountIdentity();
    if (current.empty()) suite->removeObjectForKey(TLUserDefaultsSyncAccount);
    else suite->setObject(PlistValue(current), TLUserDefaultsSyncAccount);
    suite->synchronize();
}

void TLSyncSwitch::forgetAccount(const std::shared_ptr<store::Context>& mainContext) {
    forgetZoneState();
    forgetRecords(mainContext);
}

void TLSyncSwitch::zoneWentAway(const std::shared_ptr<store::Context>& mainContext) {
    TLLogWarning(TLLogContextSync, "The record zone is gone from the account: sync is switched off, the history stays");
    storeAllOff();
    auto suite = TLSettings();
    suite->removeObjectForKey(TLUserDefaultsDeleteTransactions);
    suite->synchronize();
    // The engine goes before the records are forgotten: nothing is sent
    // until the user switches sync on again.
    post(TLSyncManagerDidDisableSyncNotification);
    forgetRecords(mainContext);
    foundation::Notification notice{TLSyncManagerZoneGoneNotification, nullptr, {}, {}};
    notice.value = std::string(kZoneGoneText);
    foundation::NotificationCenter::defaultCenter().post(notice);
}

void TLSyncSwitch::followAccountMove(const std::shared_ptr<cloud::Container>& container,
                                     const std::shared_ptr<store::Context>& mainContext,
                                     std::shared_ptr<cloud::UbiquitousKeyValueStore> store) {
    TLLogInfo(TLLogContextSync, "Another account was chosen: this computer's history goes to it as at a switch-on");
    // The old engine goes first, so nothing of the old account's is sent to
    // the new one. The clipboard's own sync settings stay as they were.
    auto suite = TLSettings();
    suite->setBool(false, TLUserDefaultsSyncEnabled);
    suite->synchronize();
    post(TLSyncManagerDidDisableSyncNotification);
    forgetAccount(mainContext);
    noteAccount();
    TLAccountHistoryLimit::awaitAccount();
    suite->setBool(true, TLUserDefaultsSyncEnabled);
    suite->synchronize();
    post(TLUserDefaultsSyncEnabled);
    if (!container) return;
    container->accountStatus([store = std::move(store)](int64_t status, std::optional<cloud::Error>) {
        dispatch::Queue::main()->async([store, status] {
            if (status != cloud::Container::kAvailable) {
                TLLogWarning(TLLogContextSync, "The chosen account is not available: sync is switched off");
                storeSwitchedOff();
                post(TLSyncManagerDidDisableSyncNotification);
                return;
            }
            if (store) mergeFromKeyValueStore(*store);
            post(TLSyncManagerEnableSyncNotification);
        });
    });
}

void TLSyncSwitch::keepOnThisMac(const std::shared_ptr<cloud::Container>& container,
                                 const std::shared_ptr<store::Context>& mainContext, std::function<void()> switchedOff,
                                 std::function<void(bool)> completion) {
    auto operation = std::make_shared<cloud::ModifyRecordZonesOperation>(
        std::vector<cloud::RecordZoneID>{},
        std::vector<cloud::RecordZoneID>{cloud::RecordZoneID{TLCloudKitSyncManager::kTavloRecordZoneName}});
    operation->setQualityOfService(kUserInitiated);
    operation->setModifyRecordZonesCompletionBlock(
        [mainContext, switchedOff, completion](const std::vector<cloud::RecordZoneID>&,
                                               const std::vector<cloud::RecordZoneID>&,
                                               const std::optional<cloud::Error>& error) {
            const bool deleted = !error;
            dispatch::Queue::main()->async([mainContext, switchedOff, completion, deleted] {
                if (deleted) {
                    storeAllOff();
                    if (switchedOff) switchedOff();
                    post(TLSyncManagerDidDisableSyncNotification);
                    forgetRecords(mainContext);
                }
                if (completion) completion(deleted);
            });
        });
    container->privateCloudDatabase()->addOperation(operation);
}

void TLSyncSwitch::keepOnICloud(const std::shared_ptr<cloud::Container>& container,
                                const std::shared_ptr<store::Context>& mainContext, std::function<void()> switchedOff) {
    storeAllOff();
    if (switchedOff) switchedOff();
    std::error_code ignored;
    std::filesystem::remove_all(NSFileManagerExtras::localAssetsDirectory().filePath(), ignored);

    // The engine goes before anything is deleted, so no deletion goes up.
    post(TLSyncManagerDidDisableSyncNotification);
    auto eraser = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    eraser->setParentContext(mainContext);
    bool erased = false;
    eraser->performBlockAndWait([&] {
        for (const char* entity : kSyncedEntities) {
            auto found = eraser->fetch(store::FetchRequest(entity));
            if (!found) continue;
            for (const auto& object : found.value()) eraser->deleteObject(object);
        }
        if (!eraser->hasChanges()) return;
        auto saved = eraser->save();
        if (!saved) TLLogError(TLLogContextGeneral, "error: %@", saved.error().description());
        erased = saved.ok();
    });
    if (erased)
        mainContext->performBlock([mainContext] {
            if (auto saved = mainContext->save(); !saved)
                TLLogError(TLLogContextGeneral, "error: %@", saved.error().description());
        });

    // The subscriptions of this device: the other devices keep theirs and their pushes.
    auto database = container->privateCloudDatabase();
    database->fetchAllSubscriptions([database](const std::vector<cloud::Subscription>& subscriptions,
                                               const std::optional<cloud::Error>& error) {
        if (error || subscriptions.empty()) return;
        std::vector<std::string> ids;
        for (const auto& subscription : subscriptions) ids.push_back(subscription.subscriptionID);
        auto operation = std::make_shared<cloud::ModifySubscriptionsOperation>(std::vector<cloud::Subscription>{}, ids);
        operation->setQualityOfService(kUserInitiated);
        database->addOperation(operation);
    });
}
