#include "TLCloudKitSyncManager.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/cloud/Container.h"
#include "platform/cloud/Database.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/cloud/ModifyRecordZonesOperation.h"
#include "platform/cloud/ModifySubscriptionsOperation.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/BatchUpdateRequest.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

namespace {

namespace fs = std::filesystem;

using syncshared::postNotification;
using syncshared::postStatus;
using syncshared::printableName;
using syncshared::settings;

// The server's answer for a zone the user deleted: missing, like 26.
constexpr int64_t kUserDeletedZone = 28;

}  // namespace

struct TLCloudKitSyncManager::FetchedPage {
    struct Change {
        std::optional<cloud::Record> record;
        std::string deletedName;
    };
    std::vector<Change> changes;
};

TLCloudKitSyncManager::TLCloudKitSyncManager() : TLCloudKitSyncManager(cloud::Container::defaultContainer()) {}

TLCloudKitSyncManager::TLCloudKitSyncManager(std::shared_ptr<cloud::Container> container,
                                             std::shared_ptr<TLDatabaseManager> databaseManager,
                                             std::shared_ptr<TLPasteboardManager> pasteboardManager)
    : container_(std::move(container)), database_(container_->privateCloudDatabase()),
      databaseManager_(std::move(databaseManager)), pasteboardManager_(std::move(pasteboardManager)),
      recordConverter_(cloud::RecordZoneID{kTavloRecordZoneName},
                       [this](const std::string& clippingID) {
                           this->pasteboardManager().deleteAssetsForClippingWithID(clippingID);
                       }),
      uploader_(*this, recordConverter_), reconciler_(*this, recordConverter_, uploader_) {}

TLCloudKitSyncManager::~TLCloudKitSyncManager() {
    for (auto token : observerTokens_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    {
        std::lock_guard lock(operationsMutex_);
        for (const auto& weak : operations_)
            if (auto operation = weak.lock()) operation->cancel();
    }
    // A bracket left open would keep every later save of the main context
    // out of the store file.
    if (openBrackets_.exchange(0) > 0) databaseManager().endUpdates();
}

TLDatabaseManager& TLCloudKitSyncManager::databaseManager() {
    if (!databaseManager_) databaseManager_ = TLDatabaseManager::sharedManager();
    return *databaseManager_;
}

TLPasteboardManager& TLCloudKitSyncManager::pasteboardManager() {
    if (!pasteboardManager_) pasteboardManager_ = TLPasteboardManager::sharedManager();
    return *pasteboardManager_;
}

void TLCloudKitSyncManager::addOperation(const std::shared_ptr<cloud::DatabaseOperation>& operation) {
    {
        std::lock_guard lock(operationsMutex_);
        std::erase_if(operations_, [](const std::weak_ptr<cloud::DatabaseOperation>& o) {
            auto held = o.lock();
            return !held || held->isFinished();
        });
        operations_.push_back(operation);
    }
    database_->addOperation(operation);
}

void TLCloudKitSyncManager::beginUpdates() {
    ++openBrackets_;
    databaseManager().beginUpdates();
}

void TLCloudKitSyncManager::endUpdates() {
    int open = openBrackets_.load();
    while (open > 0 && !openBrackets_.compare_exchange_weak(open, open - 1)) {}
    databaseManager().endUpdates();
}

std::shared_ptr<void> TLCloudKitSyncManager::busy() const {
    ++*pending_;
    return std::shared_ptr<void>(nullptr, [pending = pending_](void*) { --*pending; });
}

bool TLCloudKitSyncManager::syncEnabled() { return settings()->boolForKey(TLUserDefaultsSyncEnabled); }

cloud::RecordZoneID TLCloudKitSyncManager::tavloRecordZoneID() const { return {kTavloRecordZoneName}; }

// MARK: - Contexts

void TLCloudKitSyncManager::setManagedObjectContext(std::shared_ptr<store::Context> context) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::lock_guard lock(contextsMutex_);
    // The launch pass binds the context the engine may hold already. A new
    // import context then would leave the work queued on the old one applying
    // and saving beside the new one's.
    if (context && context == managedObjectContext_ && importManagedObjectContext_) return;
    for (auto token : observerTokens_) center.removeObserver(token);
    observerTokens_.clear();
    managedObjectContext_ = std::move(context);
    importing_ = false;
    if (!managedObjectContext_) {
        importManagedObjectContext_.reset();
        return;
    }
    // Saves of the main context start uploads and reach the import context.
    // The centre calls observers without its lock, so none waits for this one.
    const void* main = managedObjectContext_.get();
    observerTokens_.push_back(center.addObserver(store::Context::kWillSaveNotification, main,
                                                 [weak = weakSelf()](const foundation::Notification& n) {
                                                     if (auto self = weak.lock()) self->managedObjectContextWillSave(n);
                                                 }));
    observerTokens_.push_back(center.addObserver(store::Context::kDidSaveNotification, main,
                                                 [weak = weakSelf()](const foundation::Notification& n) {
                                                     if (auto self = weak.lock()) self->managedObjectContextDidSave(n);
                                                 }));
    auto importer = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    importer->performBlock(
        [importer = importer.get(), main = managedObjectContext_, hold = busy()] { importer->setParentContext(main); });
    importManagedObjectContext_ = std::move(importer);
}

// MARK: - Launch pass

void TLCloudKitSyncManager::startCloudKitSync(std::shared_ptr<store::Context> context) {
    TLLogInfo(TLLogContextSync, "Start CloudKit sync with context: %@", context ? "main context" : "none");
    postStatus("Connecting to the account");
    TLLogInfo(TLLogContextSync, "Fetching current server date");
    database_->saveRecord(cloud::Record("Tick"),
                          [weak = weakSelf(), hold = busy(), context](const std::optional<cloud::Record>& record,
                                                                      const std::optional<cloud::Error>& error) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->measureServerClock(record, error);
                              if (context) self->continueLaunchPass(context);
                          });
}

void TLCloudKitSyncManager::measureServerClock(const std::optional<cloud::Record>& record,
                                               const std::optional<cloud::Error>& error) {
    if (error || !record || !record->modificationDate()) {
        TLLogWarning(TLLogContextSync, "%@", error ? error->line() : std::string("no server date"));
        return;
    }
    const foundation::Date serverDate = *record->modificationDate();
    const double offset = std::round(serverDate.timeIntervalSince(foundation::Date::now()));
    TLLogDebug(TLLogContextSync, "Server Date: %@", serverDate.description());
    TLLogDebug(TLLogContextSync, "Local Date: %@", foundation::Date::now().description());
    TLLogInfo(TLLogContextSync, "Server/client date offset: %@", offset);
    auto suite = settings();
    suite->setDouble(offset, TLUserDefaultsServerTimeOffset);
    suite->synchronize();
    database_->deleteRecordWithID(record->recordID(), [hold = busy()](const std::optional<cloud::RecordID>&,
                                                                      const std::optional<cloud::Error>& failed) {
        if (failed) TLLogWarning(TLLogContextSync, "%@", failed->line());
    });
}

void TLCloudKitSyncManager::continueLaunchPass(const std::shared_ptr<store::Context>& context) {
    TLLogInfo(TLLogContextSync, "Checking local data store for changes");
    auto root = context;
    while (root->parentContext()) root = root->parentContext();
    root->performBlockAndWait([&] { markNeverUploadedObjects(root); });
    setManagedObjectContext(context);

    auto token = storedToken();
    if (!token) {
        launchWithoutToken();
        return;
    }
    TLLogInfo(TLLogContextSync, "CloudKit change token found.");
    postStatus("Downloading changes from the account");
    fetchChangesFromCloudKit(token, [weak = weakSelf(), hold = busy()](bool success) {
        auto self = weak.lock();
        if (!self) return;
        postStatus("Syncing changes to the account");
        self->syncDatabaseToCloudKit(
            [weak = self->weakSelf(), success](bool uploaded, const std::optional<cloud::Error>&) {
                if (auto self = weak.lock()) self->finishLaunchPass(uploaded || success);
            });
    });
}

void TLCloudKitSyncManager::markNeverUploadedObjects(const std::shared_ptr<store::Context>& root) {
    for (const char* entity : {Asset::kEntityName, Clipping::kEntityName, List::kEntityName}) {
        store::BatchUpdateRequest request(entity);
        request.predicate = store::Predicate::withFormat("recordSystemFields MATCHES %@ OR recordSystemFields == nil",
                                                         store::Value(".{0}"))
                                .value();
        request.propertiesToUpdate = {{"sync", store::Value(true)}};
        auto updated = store::executeBatchUpdate(*root, request);
        if (!updated) continue;
        TLLogDebug(TLLogContextSync, "%@ %@ objects to be uploaded", static_cast<int64_t>(updated.value().size()),
                   entity);
    }
    markObjectsChangedSinceUpload(root);
    if (root->hasChanges()) (void)root->save();
}

void TLCloudKitSyncManager::markObjectsChangedSinceUpload(const std::shared_ptr<store::Context>& root) {
    // An edit whose upload never got an answer (the operation failed as a
    // whole, or the program ended first) left the object unmarked; its
    // change date is still later than the version kept in its system fields.
    static const auto candidates =
        store::Predicate::withFormat(
            "(sync == nil OR sync == NO) AND modifiedDate != nil AND recordSystemFields != nil")
            .value();
    for (const char* entity : {Asset::kEntityName, Clipping::kEntityName, List::kEntityName}) {
        const char* key = syncshared::identifierKey(entity);
        store::FetchRequest request(entity);
        request.predicate = candidates;
        request.propertiesToFetch = {key, "modifiedDate", "recordSystemFields"};
        auto rows = root->fetchDictionaries(request);
        if (!rows) continue;
        std::vector<store::Value> changed;
        auto valueOf = [](const store::Context::Dictionary& row, const char* name) {
            auto it = row.find(name);
            return it == row.end() ? store::Value() : it->second;
        };
        for (const auto& row : rows.value()) {
            const store::Value id = valueOf(row, key), modified = valueOf(row, "modifiedDate"),
                               fields = valueOf(row, "recordSystemFields");
            if (id.kind() != store::Value::Kind::String || modified.kind() != store::Value::Kind::Date ||
                fields.kind() != store::Value::Kind::Data)
                continue;
            const auto& bytes = fields.data();
            auto stored = cloud::Record::withSystemFields(foundation::Data(bytes.data(), bytes.size()));
            // Unreadable fields are sent as a new record when the object
            // changes; they say nothing about an edit.
            if (!stored || !stored->modificationDate()) continue;
            if (modified.dateSeconds() > stored->modificationDate()->timeIntervalSince1970()) changed.push_back(id);
        }
        if (changed.empty()) continue;
        store::BatchUpdateRequest update(entity);
        update.predicate =
            store::Predicate::withFormat(std::string(key) + " IN %@", store::Value(std::move(changed))).value();
        update.propertiesToUpdate = {{"sync", store::Value(true)}};
        if (auto updated = store::executeBatchUpdate(*root, update))
            TLLogDebug(TLLogContextSync, "%@ %@ objects changed since their upload",
                       static_cast<int64_t>(updated.value().size()), entity);
    }
}

void TLCloudKitSyncManager::launchWithoutToken() {
    TLLogInfo(TLLogContextSync, "CloudKit change token NOT found.");
    auto suite = settings();
    suite->setBool(true, TLUserDefaultsSyncEnabled);
    suite->synchronize();
    postStatus("Looking for record zone");
    lookUpZone([weak = weakSelf(), hold = busy()](ZoneLookUp answer, const std::optional<cloud::Error>&) {
        auto self = weak.lock();
        if (!self) return;
        switch (answer) {
        case ZoneLookUp::Failed:
            // The server could not say: nothing is created or switched off,
            // the next launch or sync-now tries again.
            postStatus(std::nullopt);
            return;
        case ZoneLookUp::Found:
            self->subscribeForZoneUpdates();
            postStatus("Downloading changes from the account");
            self->fetchChangesFromCloudKit(std::nullopt, [weak](bool success) {
                auto self = weak.lock();
                if (!self) return;
                postStatus("Syncing changes to the account");
                self->syncDatabaseToCloudKit([weak, success](bool uploaded, const std::optional<cloud::Error>&) {
                    if (auto self = weak.lock()) self->finishLaunchPass(uploaded || success);
                });
            });
            return;
        case ZoneLookUp::NotFound:
            postStatus("Creating record zone");
            self->createTavloRecordZone(self->tavloRecordZoneID(), [weak](bool created) {
                auto self = weak.lock();
                if (!self) return;
                if (!created) {
                    // The line clears itself 5 s after it shows: the clearing
                    // is scheduled first, so whoever sees the line can count on it.
                    dispatch::after(5, dispatch::Queue::main(), [] { postStatus(std::nullopt); });
                    postStatus("Error connecting to the account: Sync disabled.");
                    return;
                }
                self->subscribeForZoneUpdates();
                postStatus("Syncing changes to the account");
                self->syncDatabaseToCloudKit([weak](bool, const std::optional<cloud::Error>&) {
                    if (auto self = weak.lock()) self->finishLaunchPass(true);
                });
            });
            return;
        }
    });
}

void TLCloudKitSyncManager::finishLaunchPass(bool recordLastSync) {
    // The date first: the cleared status shows the last-sync line, which
    // should already read this pass's end.
    if (recordLastSync) syncshared::storeLastSyncDate();
    postStatus(std::nullopt);
}

// MARK: - Zone and subscription

void TLCloudKitSyncManager::lookUpZone(std::function<void(ZoneLookUp, const std::optional<cloud::Error>&)> completion) {
    TLLogInfo(TLLogContextSync, "Looking for Tavlo Record Zone in CloudKit");
    postNotification(TLSyncManagerCheckingForRecordZoneNotification);
    database_->fetchRecordZoneWithID(tavloRecordZoneID(), [completion = std::move(completion),
                                                           hold = busy()](const std::optional<cloud::RecordZoneID>&,
                                                                          const std::optional<cloud::Error>& error) {
        if (!error) {
            TLLogInfo(TLLogContextSync, "Tavlo Record Zone found");
            completion(ZoneLookUp::Found, error);
            return;
        }
        TLLogWarning(TLLogContextSync, "Error fetching Tavlo Record Zone: %@", error->description);
        // Only the server's "no such zone" (or "the user deleted it") means
        // it is missing; any other failure says nothing about the zone.
        const bool missing = error->code == cloud::Error::kZoneNotFound || error->code == kUserDeletedZone;
        completion(missing ? ZoneLookUp::NotFound : ZoneLookUp::Failed, error);
    });
}

void TLCloudKitSyncManager::checkServerForTavloRecordZone(std::function<void(bool found)> completion) {
    lookUpZone([completion = std::move(completion)](ZoneLookUp answer, const std::optional<cloud::Error>&) {
        if (completion) completion(answer == ZoneLookUp::Found);
    });
}

void TLCloudKitSyncManager::createTavloRecordZone(const cloud::RecordZoneID& zoneID,
                                                  std::function<void(bool created)> completion) {
    TLLogInfo(TLLogContextSync, "Creating Tavlo Record Zone in CloudKit");
    postNotification(TLSyncManagerCreatingRecordZoneNotification);
    auto operation = std::make_shared<cloud::ModifyRecordZonesOperation>(std::vector<cloud::RecordZoneID>{zoneID},
                                                                         std::vector<cloud::RecordZoneID>{});
    operation->setQualityOfService(25);
    operation->setModifyRecordZonesCompletionBlock(
        [completion = std::move(completion), hold = busy()](const std::vector<cloud::RecordZoneID>&,
                                                            const std::vector<cloud::RecordZoneID>&,
                                                            const std::optional<cloud::Error>& error) {
            if (error) {
                TLLogError(TLLogContextSync, "Error creating Tavlo Record Zone: %@", error->description);
                TLLogWarning(TLLogContextSync, "Sync Disabled");
                dispatch::Queue::main()->async([failure = *error] {
                    foundation::Notification notification{
                        TLSyncManagerEnableSyncErrorNotification, nullptr, failure.toFoundationError(), {}};
                    foundation::NotificationCenter::defaultCenter().post(notification);
                });
                auto suite = settings();
                suite->setBool(false, TLUserDefaultsSyncEnabled);
                suite->synchronize();
                if (completion) completion(false);
                return;
            }
            TLLogInfo(TLLogContextSync, "Tavlo Record Zone created");
            if (completion) completion(true);
        });
    addOperation(operation);
}

void TLCloudKitSyncManager::checkSubscription() {
    TLLogInfo(TLLogContextSync, "Checking if device has a Tavlo Record Zone subscription");
    database_->fetchSubscriptionWithID(kTavloSubscriptionID,
                                       [weak = weakSelf(), hold = busy()](const std::optional<cloud::Subscription>&,
                                                                          const std::optional<cloud::Error>& error) {
                                           if (!error) {
                                               postNotification(TLSyncManagerDidSubscribeNotification);
                                               return;
                                           }
                                           if (auto self = weak.lock()) self->subscribeForZoneUpdates();
                                       });
}

void TLCloudKitSyncManager::subscribeForZoneUpdates() {
    TLLogInfo(TLLogContextSync, "Subscribing for Tavlo Record Zone update notifications");
    postNotification(TLSyncManagerSubscriptionNotification);
    cloud::Subscription subscription{kTavloSubscriptionID, tavloRecordZoneID(), true, ""};
    auto operation = std::make_shared<cloud::ModifySubscriptionsOperation>(
        std::vector<cloud::Subscription>{subscription}, std::vector<std::string>{});
    operation->setQualityOfService(25);
    operation->setModifySubscriptionsCompletionBlock([hold = busy()](const std::vector<cloud::Subscription>&,
                                                                     const std::vector<std::string>&,
                                                                     const std::optional<cloud::Error>& error) {
        if (error) return;
        TLLogInfo(TLLogContextSync, "Tavlo Record Zone subscription added");
        postNotification(TLSyncManagerDidSubscribeNotification);
    });
    addOperation(operation);
}

void TLCloudKitSyncManager::unsubscribe() {
    database_->fetchAllSubscriptions([weak = weakSelf(),
                                      hold = busy()](const std::vector<cloud::Subscription>& subscriptions,
                                                     const std::optional<cloud::Error>& error) {
        auto self = weak.lock();
        if (!self || error || subscriptions.empty()) return;
        std::vector<std::string> ids;
        for (const auto& s : subscriptions) ids.push_back(s.subscriptionID);
        auto operation = std::make_shared<cloud::ModifySubscriptionsOperation>(std::vector<cloud::Subscription>{}, ids);
        operation->setQualityOfService(25);
        self->addOperation(operation);
    });
}

// MARK: - Token

std::optional<cloud::ServerChangeToken> TLCloudKitSyncManager::storedToken() const {
    auto bytes = settings()->dataForKey(TLUserDefaultsCloudKitServerChangeToken);
    if (!bytes) return std::nullopt;
    auto token = cloud::ServerChangeToken::unarchive(*bytes);
    if (!token) TLLogWarning(TLLogContextSync, "Stored CloudKit change token cannot be read. Fetch all records");
    return token;
}

void TLCloudKitSyncManager::storeToken(const std::optional<cloud::ServerChangeToken>& token) {
    auto suite = settings();
    if (token) suite->setObject(token->archive(), TLUserDefaultsCloudKitServerChangeToken);
    else suite->removeObjectForKey(TLUserDefaultsCloudKitServerChangeToken);
    suite->synchronize();
}

void TLCloudKitSyncManager::getLatestServerChangeToken() {
    if (!shouldGetUpdatedToken_) return;
    // The request stays for the fetch under way to take up when it ends.
    if (tokenFetchUnderWay_.exchange(true)) return;
    shouldGetUpdatedToken_ = false;
    getLatestServerChangeToken(tavloRecordZoneID(), storedToken());
}

void TLCloudKitSyncManager::tokenFetchEnded() {
    tokenFetchUnderWay_ = false;
    if (!shouldGetUpdatedToken_) return;
    dispatch::Queue::main()->async([weak = weakSelf(), hold = busy()] {
        if (auto self = weak.lock()) self->getLatestServerChangeToken();
    });
}

void TLCloudKitSyncManager::getLatestServerChangeToken(
    const cloud::RecordZoneID& zoneID, const std::optional<cloud::ServerChangeToken>& previousChangeToken) {
    if (!importContext()) return tokenFetchEnded();
    TLLogInfo(TLLogContextSync, "Fetching latest server change token from CloudKit");
    postNotification(TLSyncManagerFetchChangesNotification);
    auto operation = std::make_shared<cloud::FetchRecordChangesOperation>(zoneID, previousChangeToken);
    operation->setQualityOfService(25);
    // Besides this device's own upload the pages hold what other devices
    // changed since the token: the token may move past them only once they
    // are applied here.
    auto page = std::make_shared<FetchedPage>();
    collectPage(operation, page);
    std::weak_ptr<cloud::FetchRecordChangesOperation> weakOperation = operation;
    operation->setFetchRecordChangesCompletionBlock([weak = weakSelf(), hold = busy(), zoneID, weakOperation,
                                                     page](const std::optional<cloud::ServerChangeToken>& token,
                                                           const std::optional<foundation::Data>&,
                                                           const std::optional<cloud::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        auto operation = weakOperation.lock();
        auto importer = self->importContext();
        if (error || !operation || !importer) return self->tokenFetchEnded();
        auto store = [weak, zoneID, token, more = operation->moreComing()] {
            auto self = weak.lock();
            if (!self) return;
            if (more) return self->getLatestServerChangeToken(zoneID, token);
            if (token) {
                TLLogInfo(TLLogContextSync, "Latest server change token saved");
                storeToken(token);
            }
            self->tokenFetchEnded();
        };
        // After the records this page delivered are saved.
        importer->performBlock([weak, importer, store, page] {
            auto self = weak.lock();
            if (!self) return;
            self->applyFetchedPage(importer, *page);
            if (self->saveImportedChanges(importer, "Error saving records to local store: %@")) store();
            else self->tokenFetchEnded();
        });
    });
    addOperation(operation);
}

// MARK: - Change fetch

void TLCloudKitSyncManager::fetchChangesFromCloudKitWithCompletion(std::function<void(bool success)> completion) {
    fetchChangesFromCloudKit(storedToken(), std::move(completion));
}

double TLCloudKitSyncManager::retryDelay(const cloud::Error& error) { return syncshared::retryDelay(error); }

void TLCloudKitSyncManager::fetchChangesFromCloudKit(const std::optional<cloud::ServerChangeToken>& token,
                                                     std::function<void(bool success)> completion) {
    if (!importContext()) {
        // Records fetched now could not be applied, and the token would move past them.
        TLLogError(TLLogContextSync, "Cannot fetch updates from CloudKit: no local store bound");
        if (completion) completion(false);
        return;
    }
    TLLogInfo(TLLogContextSync,
              token ? "Fetching updates from CloudKit using change token" : "Fetching all records from CloudKit");
    beginUpdates();
    postNotification(TLSyncManagerFetchChangesNotification);
    auto operation = std::make_shared<cloud::FetchRecordChangesOperation>(tavloRecordZoneID(), token);
    operation->setQualityOfService(25);
    // The page's records are gathered as they come and applied to the import
    // context in one block at the page's end, then saved once (a save per
    // record made a first download of thousands of records several times
    // slower, and a wait per record held a thread of its own per operation).
    auto page = std::make_shared<FetchedPage>();
    collectPage(operation, page);
    std::weak_ptr<cloud::FetchRecordChangesOperation> weakOperation = operation;
    operation->setFetchRecordChangesCompletionBlock(
        [weak = weakSelf(), hold = busy(), weakOperation, token, completion = std::move(completion),
         page](const std::optional<cloud::ServerChangeToken>& newToken, const std::optional<foundation::Data>&,
               const std::optional<cloud::Error>& error) {
            if (auto self = weak.lock())
                self->fetchCompleted(weakOperation.lock(), token, newToken, error, completion, page);
        });
    addOperation(operation);
}

void TLCloudKitSyncManager::fetchCompleted(const std::shared_ptr<cloud::FetchRecordChangesOperation>& operation,
                                           const std::optional<cloud::ServerChangeToken>& startToken,
                                           const std::optional<cloud::ServerChangeToken>& newToken,
                                           const std::optional<cloud::Error>& error, const Completion& completion,
                                           std::shared_ptr<FetchedPage> page) {
    postStatus("fetchrecordchangescompletionblock");
    if (!error) uploader_.serverAnswered();
    auto importer = importContext();
    if (!error && importer) {
        const bool more = operation && operation->moreComing();
        // The page's records and deletions, then its save: the token moves
        // past them only once they are saved.
        importer->performBlock([weak = weakSelf(), hold = busy(), importer, newToken, more, completion, page] {
            auto self = weak.lock();
            if (!self) return;
            if (page) self->applyFetchedPage(importer, *page);
            const bool saved = self->saveImportedChanges(importer, "Error saving records to local store: %@");
            if (!saved) {
                self->endUpdates();
                if (completion) completion(false);
                return;
            }
            TLLogInfo(TLLogContextSync, "Save new CloudKit change token.");
            storeToken(newToken);
            if (more) {
                TLLogInfo(TLLogContextSync, "More record changes coming. Continue fetch operation");
                // Its bracket opens before this one closes.
                self->fetchChangesFromCloudKit(newToken, completion);
                self->endUpdates();
                return;
            }
            TLLogInfo(TLLogContextSync, "All record changes have been fetched");
            TLLogInfo(TLLogContextSync, "All record changes have been saved to the local store");
            self->endUpdates();
            if (completion) completion(true);
            postNotification(TLSyncManagerDidFinishFetchingChangesNotification);
        });
        return;
    }
    endUpdates();
    if (!error) {
        if (completion) completion(false);
        return;
    }

    TLLogError(TLLogContextSync, "Error fetching updates from CloudKit: %@", error->description);
    switch (error->code) {
    case cloud::Error::kChangeTokenExpired:
        TLLogWarning(TLLogContextSync, "Server change token has expired. Fetch all records");
        storeToken(std::nullopt);
        fetchChangesFromCloudKit(std::nullopt, completion);
        break;
    case cloud::Error::kServiceUnavailable:
    case cloud::Error::kRequestRateLimited:
    case cloud::Error::kZoneBusy: {
        TLLogWarning(TLLogContextSync, "Will retry fetch operation in 30s");
        dispatch::after(retryDelay(*error), dispatch::Queue::main(),
                        [weak = weakSelf(), hold = busy(), startToken, completion] {
                            if (auto self = weak.lock()) self->fetchChangesFromCloudKit(startToken, completion);
                        });
        break;
    }
    case cloud::Error::kZoneNotFound: resetZone(); break;
    default: break;
    }
    if (completion) completion(false);
}

// MARK: - Saving imported changes

namespace {

// The record names among names, by entity, that the context's store no
// longer holds.
std::vector<std::string> namesNoLongerStored(store::Context& context,
                                             const std::map<std::string, std::vector<std::string>>& namesByEntity) {
    std::vector<std::string> gone;
    for (const auto& [entity, names] : namesByEntity) {
        store::FetchRequest request(entity);
        request.predicate =
            store::Predicate::withFormat(std::string(syncshared::identifierKey(entity)) + " IN %@", store::Value(names))
                .value();
        auto counted = context.count(request);
        if (!counted || counted.value() == static_cast<int64_t>(names.size())) continue;
        auto found = context.fetch(request);
        if (!found) continue;
        std::set<std::string> present;
        for (const auto& object : found.value())
            if (auto synced = std::dynamic_pointer_cast<TLSyncedObject>(object))
                if (auto name = syncshared::recordNameOf(*synced)) present.insert(*name);
        for (const auto& name : names)
            if (!present.count(name)) gone.push_back(name);
    }
    return gone;
}

}  // namespace

bool TLCloudKitSyncManager::saveImportedChanges(const std::shared_ptr<store::Context>& importer,
                                                const char* failureFormat) {
    if (!importer) return false;
    if (!importer->hasChanges()) return true;
    Arrivals arrivals;
    for (const auto& object : importer->insertedObjects()) {
        auto synced = std::dynamic_pointer_cast<TLSyncedObject>(object);
        if (!synced || synced->isDeleted() || !synced->recordSystemFields()) continue;
        if (auto name = syncshared::recordNameOf(*synced); name && !name->empty())
            arrivals[synced->entity().name()].push_back(*name);
    }
    auto saved = importer->save();
    if (!saved) {
        TLLogError(TLLogContextSync, failureFormat, saved.error().description());
        return false;
    }
    saveMainContextImporting(arrivals);
    return true;
}

void TLCloudKitSyncManager::saveMainContextImporting(const Arrivals& arrivals) {
    auto main = mainContext();
    if (!main) return;
    main->performBlockAndWait([&] {
        importing_ = true;
        const bool saved = main->save().ok();
        importing_ = false;
        if (!saved) return;
        // The import's objects were new in the main context until this save,
        // and the main queue ran other work since the import handed them
        // over. One deleted meanwhile (by the user, the history's trim) left
        // the context as if never there, with no deletion for the will-save
        // observer to see: its record would stay on the account and come
        // back at the next full fetch. What the store lacks now went so.
        const std::vector<std::string> gone = namesNoLongerStored(*main, arrivals);
        if (gone.empty()) return;
        TLLogInfo(TLLogContextSync, "%@ records deleted here as they arrived", static_cast<int64_t>(gone.size()));
        recordLocalDeletions(gone);
        uploadLocalChanges();
    });
}

// MARK: - Applying records

void TLCloudKitSyncManager::collectPage(const std::shared_ptr<cloud::FetchRecordChangesOperation>& operation,
                                        const std::shared_ptr<FetchedPage>& page) {
    // The blocks run one after the other on the operation's queue, and its
    // completion after them: the page needs no lock.
    operation->setRecordChangedBlock([weak = weakSelf(), page](const cloud::Record& record) {
        auto self = weak.lock();
        if (!self) return;
        // A download lasts only as long as this block.
        if (record.recordType() == Asset::kEntityName && !TLSyncRecordConverter::placeAssetFile(record)) return;
        page->changes.push_back({record, {}});
    });
    operation->setRecordWithIDWasDeletedBlock([page](const cloud::RecordID& recordID, const std::string&) {
        page->changes.push_back({std::nullopt, recordID.recordName});
    });
}

void TLCloudKitSyncManager::applyFetchedPage(const std::shared_ptr<store::Context>& importer, const FetchedPage& page) {
    if (!importer) return;
    for (const auto& change : page.changes) {
        if (!change.record) {
            deleteObjectOnImport(importer, change.deletedName);
            continue;
        }
        // This device's own uploads come back with every fetch after them.
        if (takeOwnVersion(*change.record) || passesOver(*importer, *change.record)) continue;
        recordConverter_.applyChangedRecord(importer, *change.record, false);
    }
}

bool TLCloudKitSyncManager::passesOver(store::Context& importer, const cloud::Record& record) {
    const std::string& type = record.recordType();
    if (type != List::kEntityName && type != Clipping::kEntityName && type != Asset::kEntityName) return false;
    if (!TLSyncRecordConverter::isUsableRecordName(record.recordID().recordName) || !record.modificationDate())
        return false;
    auto object = TLSyncRecordConverter::objectNamed(importer, type, record.recordID().recordName);
    if (!object) return false;
    // Server dates grow with every save in the zone: a version no later than
    // the one the object holds brings nothing new, and an edit made here
    // since that version still has to go up with its own values.
    auto held = syncshared::storedVersionDate(*object);
    if (held && *record.modificationDate() <= *held) return true;
    // Fetched while this device's modify of the record is under way, before
    // its completion has noted the version it saved: it may be that very
    // version, an earlier upload of the values the edit here replaced, whose
    // server date is later than the edit's. The edit keeps its values; the
    // write-back or, for another device's version, the modify's conflict
    // settles the object against the server.
    return isSending(record.recordID().recordName) && syncshared::holdsLocalChange(*object);
}

void TLCloudKitSyncManager::noteOwnVersion(const cloud::Record& record) {
    std::lock_guard lock(ownVersionsMutex_);
    ownVersions_[record.recordID().recordName] = record.recordChangeTag();
}

void TLCloudKitSyncManager::noteSending(const std::vector<cloud::Record>& records, bool sending) {
    std::lock_guard lock(ownVersionsMutex_);
    for (const auto& record : records) {
        auto& count = sending_[record.recordID().recordName];
        count += sending ? 1 : -1;
        if (count <= 0) sending_.erase(record.recordID().recordName);
    }
}

bool TLCloudKitSyncManager::isSending(const std::string& recordName) {
    std::lock_guard lock(ownVersionsMutex_);
    return sending_.count(recordName) > 0;
}

bool TLCloudKitSyncManager::takeOwnVersion(const cloud::Record& record) {
    std::lock_guard lock(ownVersionsMutex_);
    auto it = ownVersions_.find(record.recordID().recordName);
    if (it == ownVersions_.end() || it->second != record.recordChangeTag()) return false;
    // Its write-back, queued when the upload ended, settles the object.
    ownVersions_.erase(it);
    return true;
}

// MARK: - Deletions

void TLCloudKitSyncManager::deleteObjectWithIDFromDatabase(const std::string& recordName) {
    auto importer = importContext();
    if (!importer) return;
    importer->performBlock([weak = weakSelf(), hold = busy(), importer, recordName] {
        if (auto self = weak.lock()) self->deleteObjectOnImport(importer, recordName);
        // Saved with the rest of its page.
    });
}

// MARK: - Zone reset

void TLCloudKitSyncManager::resetZone() {
    TLLogError(TLLogContextSync, "Tavlo Record Zone was not found. Sync Disabled.");
    auto suite = settings();
    suite->setBool(false, TLUserDefaultsSyncEnabled);
    suite->removeObjectForKey(TLUserDefaultsCloudKitServerChangeToken);
    suite->synchronize();
    std::error_code ec;
    fs::remove_all(NSFileManagerExtras::localAssetsDirectory().filePath(), ec);
    auto importer = importContext();
    if (!importer) return;
    importer->performBlock([weak = weakSelf(), hold = busy(), importer] {
        auto self = weak.lock();
        if (!self) return;
        for (const char* entity : {List::kEntityName, Clipping::kEntityName, Asset::kEntityName})
            if (auto all = importer->fetch(store::FetchRequest(entity)))
                for (const auto& object : all.value()) importer->deleteObject(object);
        self->saveImportedChanges(importer, "Error saving records to local store: %@");
        auto suite = settings();
        suite->setBool(true, TLUserDefaultsSyncEnabled);
        suite->synchronize();
        self->checkServerForTavloRecordZone([weak](bool found) {
            auto self = weak.lock();
            if (!self) return;
            if (found) {
                self->runCloudKitDiagnostics();
                return;
            }
            self->createTavloRecordZone(self->tavloRecordZoneID(), [weak](bool created) {
                if (auto self = weak.lock(); self && created) self->runCloudKitDiagnostics();
            });
        });
    });
}

// MARK: - Record conversion

void TLCloudKitSyncManager::applyChangedRecord(const cloud::Record& record, bool placeAssetFile) {
    recordConverter_.applyChangedRecord(importContext(), record, placeAssetFile);
}

void TLCloudKitSyncManager::saveListRecord(const cloud::Record& record) {
    recordConverter_.applyListRecord(importContext(), record);
}

void TLCloudKitSyncManager::saveClippingRecord(const cloud::Record& record) {
    recordConverter_.applyClippingRecord(importContext(), record);
}

void TLCloudKitSyncManager::saveAssetRecord(const cloud::Record& record) {
    recordConverter_.applyAssetRecord(importContext(), record, true);
}

void TLCloudKitSyncManager::deleteObjectOnImport(const std::shared_ptr<store::Context>& importer,
                                                 const std::string& recordName) {
    recordConverter_.deleteObject(importer, recordName);
}

cloud::Record TLCloudKitSyncManager::newRecordForList(const List& list) const {
    return recordConverter_.newRecordForList(list);
}

cloud::Record TLCloudKitSyncManager::newRecordForClipping(const Clipping& clipping) const {
    return recordConverter_.newRecordForClipping(clipping);
}

cloud::Record TLCloudKitSyncManager::newRecordForAsset(const Asset& asset) const {
    return recordConverter_.newRecordForAsset(asset);
}

cloud::Record& TLCloudKitSyncManager::updatedRecordForList(cloud::Record& record, const List& list) const {
    return recordConverter_.updatedRecordForList(record, list);
}

cloud::Record& TLCloudKitSyncManager::updatedRecordForClipping(cloud::Record& record, const Clipping& clipping) const {
    return recordConverter_.updatedRecordForClipping(record, clipping);
}

cloud::Record& TLCloudKitSyncManager::updatedRecordForAsset(cloud::Record& record, const Asset& asset) const {
    return recordConverter_.updatedRecordForAsset(record, asset);
}
