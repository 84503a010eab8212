#include "TLCloudKitSyncManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <utility>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSyncSwitch.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/cloud/Container.h"
#include "platform/cloud/Database.h"
#include "platform/cloud/ModifyRecordZonesOperation.h"
#include "platform/cloud/ModifySubscriptionsOperation.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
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

// A fetch's completion, answered no by its last holder when nothing answered
// it: the engine went before its fetch ended (sync switched off when another
// computer removed the zone, an account move), and the fetch's blocks found
// no engine to finish with. Whoever waits on it (the Sync Now button's spin,
// a push being handled) would otherwise wait for good. The answer goes
// through the main queue, never from inside the teardown that let go of it.
class FetchAnswer {
public:
    explicit FetchAnswer(std::function<void(bool success)> completion) : completion_(std::move(completion)) {}
    FetchAnswer(const FetchAnswer&) = delete;
    FetchAnswer& operator=(const FetchAnswer&) = delete;
    ~FetchAnswer() {
        if (answered_) return;
        dispatch::Queue::main()->async([completion = std::move(completion_)] { completion(false); });
    }
    void operator()(bool success) {
        answered_ = true;
        completion_(success);
    }

private:
    std::function<void(bool success)> completion_;
    std::atomic<bool> answered_{false};
};

// The server's answer for a zone the user deleted: missing, like 26.
constexpr int64_t kUserDeletedZone = 28;

}  // namespace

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
      changeFetcher_(*this, recordConverter_), uploader_(*this, recordConverter_),
      reconciler_(*this, recordConverter_, uploader_) {}

TLCloudKitSyncManager::~TLCloudKitSyncManager() {
    for (auto token : observerTokens_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    if (periodicFetch_) periodicFetch_->cancel();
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
    // The observers held until now go once their successors watch: a save
    // between the two would go unseen (those listing deletions until the
    // launch pass binds the context give way to the bound ones).
    std::vector<uint64_t> previous = std::exchange(observerTokens_, {});
    managedObjectContext_ = std::move(context);
    importing_ = false;
    if (!managedObjectContext_) {
        for (auto token : previous) center.removeObserver(token);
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
    for (auto token : previous) center.removeObserver(token);
    auto importer = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    importer->performBlock(
        [importer = importer.get(), main = managedObjectContext_, hold = busy()] { importer->setParentContext(main); });
    importManagedObjectContext_ = std::move(importer);
}

// MARK: - Launch pass

void TLCloudKitSyncManager::startCloudKitSync(std::shared_ptr<store::Context> context) {
    TLLogInfo(TLLogContextSync, "Start CloudKit sync with context: %@", context ? "main context" : "none");
    if (context) {
        startPeriodicFetch();
        // The context is bound once the server has answered, which an outage
        // or a slow network holds up; a deletion made meanwhile leaves
        // nothing in the store for the pass to find.
        listDeletionsUntilBound(context);
    }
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

    auto token = TLSyncChangeFetcher::storedToken();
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

// MARK: - Change fetch

void TLCloudKitSyncManager::fetchChangesFromCloudKitWithCompletion(std::function<void(bool success)> completion) {
    fetchChangesFromCloudKit(TLSyncChangeFetcher::storedToken(), std::move(completion));
}

void TLCloudKitSyncManager::fetchChangesFromCloudKit(const std::optional<cloud::ServerChangeToken>& token,
                                                     std::function<void(bool success)> completion) {
    if (!completion) return changeFetcher_.fetchChanges(token, nullptr);
    auto answer = std::make_shared<FetchAnswer>(std::move(completion));
    changeFetcher_.fetchChanges(token, [answer](bool success) { (*answer)(success); });
}

void TLCloudKitSyncManager::getLatestServerChangeToken() { changeFetcher_.getLatestServerChangeToken(); }

void TLCloudKitSyncManager::startPeriodicFetch() {
    std::lock_guard lock(periodicMutex_);
    if (periodicFetch_) return;
    // A push is delivered once: one taken while no engine was there (a
    // restart, a move), or one whose device checks found nothing since the
    // last, leaves this device behind until the next change. Not counted as
    // work under way: the timer runs for as long as the engine does.
    const double interval = container_->configuration().pushCheckInterval;
    if (!(interval > 0)) return;
    periodicFetch_ = dispatch::TimerSource::create(dispatch::Queue::main());
    periodicFetch_->setHandler([weak = weakSelf()] {
        auto self = weak.lock();
        if (!self || !syncEnabled() || !self->importContext()) return;
        self->fetchChangesFromCloudKitWithCompletion(nullptr);
    });
    periodicFetch_->setTimer(interval, interval);
    periodicFetch_->resume();
}

double TLCloudKitSyncManager::retryDelay(const cloud::Error& error) { return syncshared::retryDelay(error); }

// MARK: - What the change fetch asks of the engine

void TLCloudKitSyncManager::serverAnswered() { uploader_.serverAnswered(); }

void TLCloudKitSyncManager::noteOwnVersion(const cloud::Record& record) { changeFetcher_.noteOwnVersion(record); }

void TLCloudKitSyncManager::noteSending(const std::vector<cloud::Record>& records, bool sending) {
    changeFetcher_.noteSending(records, sending);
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

bool TLCloudKitSyncManager::writeStore() {
    auto parent = databaseManager().parentManagedObjectContext();
    if (!parent) return true;  // the main context writes the file itself
    bool written = true;
    // The writer's queue is serial: a write of earlier saves queued there runs first.
    parent->performBlockAndWait([&] {
        if (!parent->hasChanges()) return;
        if (auto saved = parent->save(); !saved) {
            TLLogError(TLLogContextSync, "Error writing fetched records to the store: %@", saved.error().description());
            written = false;
        }
    });
    return written;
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

// MARK: - Zone gone

void TLCloudKitSyncManager::zoneIsGone() {
    TLLogError(TLLogContextSync, "Tavlo Record Zone was not found. Sync Disabled.");
    // Nothing local is deleted: the zone went because another computer kept
    // its data to itself (or the account was emptied), a choice about the
    // account's copy, not this computer's. Nor is the zone made again, which
    // would send everything back against that choice.
    dispatch::Queue::main()->async([weak = weakSelf(), hold = busy()] {
        auto self = weak.lock();
        if (!self || !syncEnabled()) return;
        // Another account chosen meanwhile has no zone yet: that is a move,
        // followed as a switch-on with the new account.
        if (TLSyncSwitch::accountMoved()) return;
        auto main = self->mainContext();
        self.reset();
        TLSyncSwitch::zoneWentAway(main);
    });
}

// MARK: - Record conversion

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
