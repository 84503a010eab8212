/*
 * Carries out the Sync pane's switching on top of the settings suite, the notification center and
 * the cloud container, with the pane's controls kept out. Switching on sets the flags and marks a
 * newly chosen account as pending; finishAccountSwitchOn then asks for the account's status until
 * it answers available, is refused, or is replaced by a later check. The main-queue counter
 * accountCheck is shared state: every wait ends by bumping it, and every queued check compares
 * against it before acting. Switching off or losing the zone posts
 * TLSyncManagerDidDisableSyncNotification before records are forgotten or objects deleted, so the
 * engine is gone first.
 */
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
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLMirroredSettings.h"
#include "kit/TLSettings.h"
#include "kit/TLSyncUploader.h"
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
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"

namespace {

using foundation::PlistValue;

// The quality of service given to the zone deletion and the subscription removal below.
constexpr int64_t kUserInitiated = 25;
// The entities whose objects forgetRecords marks for upload and keepOnICloud deletes.
constexpr const char* kSyncedEntities[] = {List::kEntityName, Clipping::kEntityName, Asset::kEntityName};

// Posts a notification that carries only a name, with no object or value.
void post(const char* name) { foundation::NotificationCenter::defaultCenter().post(name); }

// The account check under way: a later move (or a switch-off) makes the
// checks of an earlier one stop. Main queue only.
int accountCheck = 0;

// Ends a wait for a newly chosen account: its checks stop, and the next
// start does not take it up again. The caller synchronises the suite.
void endAccountWait() {
    // A queued check keeps the number it was given and acts only while it still matches. For
    // example, a check started as 3 finds 4 after this and returns without acting.
    ++accountCheck;
    // With the pending flag gone, accountPending answers false, so finishAccountSwitchOn returns
    // at once, even after a restart.
    TLSettings()->removeObjectForKey(TLUserDefaultsSyncAccountPending);
}

// Tells the person, and keeps the text for the Sync pane.
void tellAboutAccount(const char* title, const std::string& text) {
    // The text is stored first, so the pane can read it when the notifications arrive;
    // finishAccountSwitchOn also uses its presence to tell the person only once.
    auto suite = TLSettings();
    suite->setObject(PlistValue(text), TLUserDefaultsSyncAccountNotice);
    suite->synchronize();
    foundation::Notification notice{TLSyncManagerAccountNoticeNotification, nullptr, text, {}};
    // The title travels in userInfo, and the text is the notification's value.
    notice.userInfo["title"] = std::string(title);
    foundation::NotificationCenter::defaultCenter().post(notice);
    foundation::NotificationCenter::defaultCenter().post({TLShowSyncStatusNotification, nullptr, text, {}});
}

// Every flag of the pane off, and what ties this device to the zone's history gone.
// What this device keeps of the account's zone: the change token, the
// account it was read from and the deletions still to send.
void forgetZoneState() {
    // Clears the change token, the ubiquity identity and the pending deletions; local objects are
    // left alone.
    auto suite = TLSettings();
    for (const char* key : {TLUserDefaultsCloudKitServerChangeToken, TLUserDefaultsiCloudUbiquityTokenIdentifier,
                            TLUserDefaultsDeleteTransactions})
        suite->removeObjectForKey(key);
    suite->synchronize();
}

// Unlike storeSyncFlags, this also turns off showing the clipboard content in notifications. The
// pending deletions are not removed here, which is why zoneWentAway removes them itself.
void storeAllOff() {
    endAccountWait();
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
    // Without a context there is nothing to do, and no record is forgotten.
    if (!mainContext) return;
    // Runs on the main context's queue and returns only once the block is done, so callers can
    // rely on the records being forgotten afterwards.
    mainContext->performBlockAndWait([&] {
        for (const char* entity : kSyncedEntities) {
            auto found = mainContext->fetch(store::FetchRequest(entity));
            if (!found) continue;
            for (const auto& object : found.value())
                if (auto synced = std::dynamic_pointer_cast<TLSyncedObject>(object)) {
                    // With no system fields, the next upload builds a new record instead of
                    // updating an old one.
                    synced->setRecordSystemFields(std::nullopt);
                    // An unset flag counts as off. Setting it only when it is off keeps objects
                    // that are already marked from adding changes.
                    if (!synced->sync().value_or(false)) synced->setSync(true);
                }
        }
        // The save runs only when something changed; its result is discarded.
        if (mainContext->hasChanges()) (void)mainContext->save();
    });
}

// Returns nullopt when the entry has no format or its format is not a string.
std::optional<std::string> templateFormat(const PlistValue& entry) {
    const PlistValue* format = entry.get(TLUserDefaultsTemplateFormat);
    if (!format || !format->asString()) return std::nullopt;
    return *format->asString();
}

}  // namespace

// These are the three flags the pane shows; the notification-content flag is left as it is.
void TLSyncSwitch::storeSyncFlags(bool on) {
    auto suite = TLSettings();
    for (const char* key :
         {TLUserDefaultsSyncEnabled, TLUserDefaultsClipboardSync, TLUserDefaultsShowClipboardSyncPushNotifications})
        suite->setBool(on, key);
    suite->synchronize();
}

// Each %@ is filled in order, first with the account and then with the reason.
std::string TLSyncSwitch::accountWaitText(const std::string& account, const std::string& reason) {
    return foundation::format("The sync account \"%@\" cannot be reached (%@). Sync stays on and keeps trying; "
                              "every clipping is kept here and goes to the account once it answers.",
                              account, reason);
}

std::string TLSyncSwitch::accountOffText(int64_t status) {
    // Only kNoAccount gets the first text; every other status, such as a refusal, gets the second.
    const char* why = status == cloud::Container::kNoAccount ? "No sync account is chosen (tavlo-cloud use)"
                                                             : "The chosen sync account refuses this computer";
    return foundation::format("%@. Sync is now off on this computer, and every clipping and list is still here. "
                              "To share them again, choose an account and switch sync on in Preferences, Sync.",
                              why);
}

// The earlier wait ends before the flags go on, so a check still queued from it cannot act on the
// new state.
void TLSyncSwitch::storeSwitchedOn() {
    endAccountWait();
    TLSettings()->removeObjectForKey(TLUserDefaultsSyncAccountNotice);
    TLAccountHistoryLimit::awaitAccount();
    storeSyncFlags(true);
    post(TLUserDefaultsSyncEnabled);
}

// Unlike keepOnThisMac and zoneWentAway, this posts no notification.
void TLSyncSwitch::storeSwitchedOff() {
    endAccountWait();
    storeSyncFlags(false);
    forgetZoneState();
}

void TLSyncSwitch::mergeFromKeyValueStore(cloud::UbiquitousKeyValueStore& store) {
    auto suite = TLSettings();
    // The store's values pass the same checks as another device's change:
    // one of the wrong type or range leaves the suite's own.
    auto fromStore = [&store](const char* key) -> std::optional<PlistValue> {
        // A key the store lacks comes back null and leaves the suite's value in place.
        PlistValue value = store.objectForKey(key);
        if (value.isNull()) return std::nullopt;
        return TLMirroredSettings::acceptedValue(key, value);
    };
    // The recent searches replace the local list whole; they are not merged.
    if (auto searches = fromStore(TLUserDefaultsRecentSearches))
        suite->setObject(*searches, TLUserDefaultsRecentSearches);

    const auto stored = fromStore(TLUserDefaultsCopyTemplates);
    const auto local = suite->arrayForKey(TLUserDefaultsCopyTemplates);
    // A stored value that is not an array falls through to the local branch, as if the store had
    // none.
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
        // The merged list goes to both the suite and the store, so each ends up holding the same
        // templates.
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
    // The identity comes from the current configuration; an empty string means that none is
    // configured.
    const std::string current = cloud::Configuration::read().accountIdentity();
    const std::string noted = suite->stringForKey(TLUserDefaultsSyncAccount).value_or("");
    // The first call with an account configured notes it and reports no move. A noted account with
    // none configured now counts as a move.
    if (noted.empty()) {
        if (!current.empty()) noteAccount();
        return false;
    }
    return noted != current;
}

void TLSyncSwitch::noteAccount() {
    auto suite = TLSettings();
    const std::string current = cloud::Configuration::read().accountIdentity();
    // When no identity is configured, the key is removed, so the next accountMoved notes afresh.
    if (current.empty()) suite->removeObjectForKey(TLUserDefaultsSyncAccount);
    else suite->setObject(PlistValue(current), TLUserDefaultsSyncAccount);
    suite->synchronize();
}

void TLSyncSwitch::forgetAccount(const std::shared_ptr<store::Context>& mainContext) {
    // The zone state goes before the records are forgotten; both run on the calling queue.
    forgetZoneState();
    forgetRecords(mainContext);
}

void TLSyncSwitch::zoneWentAway(const std::shared_ptr<store::Context>& mainContext) {
    TLLogWarning(TLLogContextSync, "The record zone is gone from the account: sync is switched off, the history stays");
    // storeAllOff keeps the pending deletions, so they are removed here. Otherwise they would be
    // sent once sync is on again.
    storeAllOff();
    auto suite = TLSettings();
    suite->removeObjectForKey(TLUserDefaultsDeleteTransactions);
    suite->synchronize();
    // The engine goes before the records are forgotten: nothing is sent
    // until the user switches sync on again.
    post(TLSyncManagerDidDisableSyncNotification);
    forgetRecords(mainContext);
    // The text rides in the notification's value; the title stays in kZoneGoneTitle for the
    // receiver.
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
    // Only the sync flag goes off here, so the clipboard sync flags keep their values through the
    // move.
    suite->setBool(false, TLUserDefaultsSyncEnabled);
    suite->synchronize();
    post(TLSyncManagerDidDisableSyncNotification);
    forgetAccount(mainContext);
    // The new account is noted only after the old state is forgotten. From then on, accountMoved
    // compares against the new account.
    noteAccount();
    TLAccountHistoryLimit::awaitAccount();
    suite->setBool(true, TLUserDefaultsSyncEnabled);
    // Sync on together with pending is exactly what accountPending checks, so the call below goes
    // ahead.
    suite->setBool(true, TLUserDefaultsSyncAccountPending);
    suite->removeObjectForKey(TLUserDefaultsSyncAccountNotice);
    suite->synchronize();
    post(TLUserDefaultsSyncEnabled);
    finishAccountSwitchOn(container, std::move(store));
}

bool TLSyncSwitch::accountPending() {
    auto suite = TLSettings();
    return suite->boolForKey(TLUserDefaultsSyncEnabled) && suite->boolForKey(TLUserDefaultsSyncAccountPending);
}

void TLSyncSwitch::finishAccountSwitchOn(const std::shared_ptr<cloud::Container>& container,
                                         std::shared_ptr<cloud::UbiquitousKeyValueStore> store) {
    // The counter is bumped before the request, so any check already queued becomes stale.
    if (!container || !accountPending()) return;
    const int check = ++accountCheck;
    container->accountStatus(
        [container, store = std::move(store), check](int64_t status, std::optional<cloud::Error> error) {
            // The answer is moved to the main queue, because accountCheck and the suite flags are
            // read and changed only there.
            dispatch::Queue::main()->async([container, store, check, status, error] {
                // A later move, a switch-off or another check took over.
                if (check != accountCheck || !accountPending()) return;
                auto suite = TLSettings();
                if (status == cloud::Container::kAvailable) {
                    // Whether a wait notice had been shown. Only then is the pane told that the
                    // account now answers.
                    const bool told = !suite->objectForKey(TLUserDefaultsSyncAccountNotice).isNull();
                    suite->removeObjectForKey(TLUserDefaultsSyncAccountPending);
                    suite->removeObjectForKey(TLUserDefaultsSyncAccountNotice);
                    suite->synchronize();
                    if (told) {
                        TLLogInfo(TLLogContextSync, "The chosen account answers: the switch-on goes on");
                        foundation::NotificationCenter::defaultCenter().post(
                            {TLShowSyncStatusNotification, nullptr, {}, {}});
                    }
                    // The key-value store is merged before TLSyncManagerEnableSyncNotification is
                    // posted.
                    if (store) mergeFromKeyValueStore(*store);
                    post(TLSyncManagerEnableSyncNotification);
                    return;
                }
                // Any status other than available or could-not-determine switches sync off for
                // good, and no retry is made.
                if (status != cloud::Container::kCouldNotDetermine) {
                    TLLogWarning(TLLogContextSync,
                                 "The chosen account is not available (status %@): sync is switched off", status);
                    storeSwitchedOff();
                    post(TLSyncManagerDidDisableSyncNotification);
                    tellAboutAccount(kAccountOffTitle, accountOffText(status));
                    return;
                }
                // An outage: the switch-on waits for the account as uploads wait
                // for the server, and the person hears of it once.
                const std::string account = cloud::Configuration::read().account;
                const std::string reason = error ? error->description : std::string("no answer");
                // An error gives its own retry delay; with no error, the uploads' default is used.
                const double delay = error ? syncshared::retryDelay(*error) : TLSyncUploader::retryDelay();
                TLLogWarning(TLLogContextSync, "The chosen account cannot be reached (%@): asking again in %@ s",
                             reason, delay);
                // A notice already stored means the person was told, so further retries stay
                // quiet.
                if (suite->objectForKey(TLUserDefaultsSyncAccountNotice).isNull())
                    tellAboutAccount(kAccountWaitTitle, accountWaitText(account, reason));
                dispatch::after(delay, dispatch::Queue::main(), [container, store, check] {
                    // finishAccountSwitchOn checks again that the account is still pending and
                    // takes a new check number.
                    if (check == accountCheck) finishAccountSwitchOn(container, store);
                });
            });
        });
}

void TLSyncSwitch::keepOnThisMac(const std::shared_ptr<cloud::Container>& container,
                                 const std::shared_ptr<store::Context>& mainContext, std::function<void()> switchedOff,
                                 std::function<void(bool)> completion) {
    // No zones are saved; only the sync zone is deleted.
    auto operation = std::make_shared<cloud::ModifyRecordZonesOperation>(
        std::vector<cloud::RecordZoneID>{},
        std::vector<cloud::RecordZoneID>{cloud::RecordZoneID{TLCloudKitSyncManager::kTavloRecordZoneName}});
    operation->setQualityOfService(kUserInitiated);
    operation->setModifyRecordZonesCompletionBlock(
        [mainContext, switchedOff, completion](const std::vector<cloud::RecordZoneID>&,
                                               const std::vector<cloud::RecordZoneID>&,
                                               const std::optional<cloud::Error>& error) {
            // Any error counts as not deleted, and then nothing local is changed.
            const bool deleted = !error;
            dispatch::Queue::main()->async([mainContext, switchedOff, completion, deleted] {
                if (deleted) {
                    storeAllOff();
                    // switchedOff runs after the flags are off and before the disable
                    // notification, as in keepOnICloud.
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
    // Everything is switched off before any deletion, so the flags are already off while the
    // erasing runs.
    storeAllOff();
    if (switchedOff) switchedOff();
    std::error_code ignored;
    // Errors are ignored: the asset folder may be missing, or may be only partly removed.
    std::filesystem::remove_all(NSFileManagerExtras::localAssetsDirectory().filePath(), ignored);

    // The engine goes before anything is deleted, so no deletion goes up.
    post(TLSyncManagerDidDisableSyncNotification);
    // A private-queue child of the main context. Its save reaches only the main context, so the
    // main context is saved after it to keep the deletions.
    auto eraser = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    eraser->setParentContext(mainContext);
    bool erased = false;
    eraser->performBlockAndWait([&] {
        for (const char* entity : kSyncedEntities) {
            auto found = eraser->fetch(store::FetchRequest(entity));
            if (!found) continue;
            for (const auto& object : found.value()) eraser->deleteObject(object);
        }
        // With nothing to delete, erased stays false, and the main context is not saved.
        if (!eraser->hasChanges()) return;
        auto saved = eraser->save();
        if (!saved) TLLogError(TLLogContextGeneral, "error: %@", saved.error().description());
        erased = saved.ok();
    });
    // The main context's save is queued and not waited for.
    if (erased)
        mainContext->performBlock([mainContext] {
            if (auto saved = mainContext->save(); !saved)
                TLLogError(TLLogContextGeneral, "error: %@", saved.error().description());
        });

    // The subscriptions of this device: the other devices keep theirs and their pushes.
    auto database = container->privateCloudDatabase();
    database->fetchAllSubscriptions([database](const std::vector<cloud::Subscription>& subscriptions,
                                               const std::optional<cloud::Error>& error) {
        // A failed fetch or an empty list leaves the subscriptions as they are, and nothing
        // reports it.
        if (error || subscriptions.empty()) return;
        std::vector<std::string> ids;
        for (const auto& subscription : subscriptions) ids.push_back(subscription.subscriptionID);
        // No subscriptions are saved; every fetched ID is deleted, and the operation's result is
        // not checked.
        auto operation = std::make_shared<cloud::ModifySubscriptionsOperation>(std::vector<cloud::Subscription>{}, ids);
        operation->setQualityOfService(kUserInitiated);
        database->addOperation(operation);
    });
}
