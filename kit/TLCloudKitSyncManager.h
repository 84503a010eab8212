#pragma once
// The sync engine: mirrors the store's lists, clippings and asset files into
// the user's private cloud database, in the record zone "Tavlo Zone". The
// application delegate owns one while sync is on and none while it is off;
// the seven virtual operations are what it and the push handling call, so tests of the delegate stand
// in an engine of their own.
//
// The engine measures the server clock, marks never-uploaded objects, keeps
// the zone and this device's subscription, fetches the zone's changes after
// the stored token and applies them to the store through an import context
// under the main context, deletes what other devices deleted and starts over
// when the zone went away.
//
// Threads: completions of the cloud layer run on its operation queues, never
// the main one, and never wait there for a context: a fetch gathers its page
// and applies it in one block on the import context's queue, an upload's
// write-backs go to its context's queue as blocks of their own. One upload
// pass is under way at a time; saves meanwhile start one more pass when it
// ends. Every block holds
// the engine weakly: when the engine goes away its operations are cancelled,
// its timers do nothing and an update bracket it opened is closed.
//
// The record format, the change fetch, the upload pass and the reconcile are
// classes of their own (TLSyncRecordConverter, TLSyncChangeFetcher,
// TLSyncUploader, TLSyncReconciler), given what they need of the engine at
// construction; the engine keeps the launch pass, the zone, the subscription
// and the contexts, and its operations of the others forward to them.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/TLSyncChangeFetcher.h"
#include "kit/TLSyncReconciler.h"
#include "kit/TLSyncRecordConverter.h"
#include "kit/TLSyncUploader.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/Record.h"
#include "platform/cloud/RecordZoneID.h"
#include "platform/cloud/ServerChangeToken.h"
#include "platform/foundation/Date.h"

namespace cloud {
class Container;
class Database;
class DatabaseOperation;
class FetchRecordChangesOperation;
}  // namespace cloud

namespace dispatch {
class TimerSource;
}

namespace foundation {
struct Error;
struct Notification;
}  // namespace foundation

namespace store {
class Context;
}

class Asset;
class Clipping;
class List;
class TLDatabaseManager;
class TLPasteboardManager;
class TLSyncedObject;

class TLCloudKitSyncManager : public std::enable_shared_from_this<TLCloudKitSyncManager>,
                              private TLSyncChangeFetcher::Host,
                              private TLSyncUploader::Host,
                              private TLSyncReconciler::Host {
public:
    static constexpr const char* kTavloRecordZoneName = "Tavlo Zone";
    static constexpr const char* kTavloSubscriptionID = "Tavlo Zone Subscription";
    // Record names longer than this, or holding a NUL, are never applied.
    static constexpr size_t kMaxRecordNameBytes = 255;

    // The engine of the configured account's container, over the shared
    // database and pasteboard managers, or over the ones given (null: shared).
    TLCloudKitSyncManager();
    explicit TLCloudKitSyncManager(std::shared_ptr<cloud::Container> container,
                                   std::shared_ptr<TLDatabaseManager> databaseManager = nullptr,
                                   std::shared_ptr<TLPasteboardManager> pasteboardManager = nullptr);
    virtual ~TLCloudKitSyncManager();
    TLCloudKitSyncManager(const TLCloudKitSyncManager&) = delete;
    TLCloudKitSyncManager& operator=(const TLCloudKitSyncManager&) = delete;

    // The launch pass, with the main context (null: only the server clock);
    // returns at once. The engine must be held by a shared pointer.
    virtual void startCloudKitSync(std::shared_ptr<store::Context> context);
    // The launch pass's marking, on the root context's queue: sets `sync` on
    // every object never uploaded and on every object changed since the
    // version kept in its system fields, straight in the store.
    void markNeverUploadedObjects(const std::shared_ptr<store::Context>& root);
    // Binds the engine to the main context and makes its import context; with
    // null unbinds it.
    virtual void setManagedObjectContext(std::shared_ptr<store::Context> context);
    // Answers whether the record zone exists on the server (any failed look-up: NO).
    virtual void checkServerForTavloRecordZone(std::function<void(bool found)> completion);
    // Creates the record zone; answers whether it was created. A failure
    // switches sync off and posts TLSyncManagerEnableSyncErrorNotification.
    virtual void createTavloRecordZone(const cloud::RecordZoneID& zoneID, std::function<void(bool created)> completion);
    // The zone "Tavlo Zone" of the signed-in account.
    virtual cloud::RecordZoneID tavloRecordZoneID() const;
    // The full reconcile of the store with the server.
    virtual void runCloudKitDiagnostics();

    // TLUserDefaultsSyncEnabled of the settings suite.
    static bool syncEnabled();

    // Subscriptions: looks this device's up and saves it when missing; saves it.
    void checkSubscription();
    void subscribeForZoneUpdates();

    // MARK: Change fetch (TLSyncChangeFetcher)

    // Moves the stored token past the engine's own upload when asked to
    // (setShouldGetUpdatedToken), applying what other devices changed
    // meanwhile. One such fetch at a time: asked again while one is under
    // way, the engine runs one more from the token it stores.
    void getLatestServerChangeToken();
    bool shouldGetUpdatedToken() const { return changeFetcher_.shouldGetUpdatedToken(); }
    void setShouldGetUpdatedToken(bool value) { changeFetcher_.setShouldGetUpdatedToken(value); }

    // Fetches the zone's changes after the stored token (or the one given;
    // none: every record) and applies them. The completion may run twice (NO
    // at once, then the result of a follow-up fetch or reconcile it started),
    // off the main queue. A failed fetch is fetched again until one succeeds
    // (TLSyncChangeFetcher::fetchChanges).
    //
    // Besides the pushes, the launch pass and any reconcile start a fetch
    // every PushCheckInterval of the account's settings (60 s): a push
    // dropped, or one that came while no engine took it, is caught there.
    virtual void fetchChangesFromCloudKitWithCompletion(std::function<void(bool success)> completion);
    void fetchChangesFromCloudKit(const std::optional<cloud::ServerChangeToken>& token,
                                  std::function<void(bool success)> completion);
    // MARK: Upload

    // Upload completions: YES whenever an operation ended (look at the
    // error), NO only when a pass found nothing to send. Any thread.
    using UploadCompletion = TLSyncUploader::UploadCompletion;
    // Local objects by record name, each read and written on its context's queue.
    using ObjectsByName = TLSyncUploader::ObjectsByName;
    // At most this many saves and deletions go in one modify.
    static constexpr size_t kMaxItemsPerOperation = TLSyncUploader::kMaxItemsPerOperation;
    // Rounds of re-saving an operation's failed items before the rest waits
    // for the next pass.
    static constexpr int kMaxResaveRounds = TLSyncUploader::kMaxResaveRounds;
    // After an upload that failed as a whole, the next pass goes out this
    // many seconds later, again and again while the server does not answer.
    static constexpr double kUploadRetryDelay = TLSyncUploader::kUploadRetryDelay;

    // Observers of the main context's saves, bound by setManagedObjectContext:
    // will-save lists deletions and starts a pass; did-save hands the save
    // on to the import context.
    void managedObjectContextWillSave(const foundation::Notification& notification);
    void managedObjectContextDidSave(const foundation::Notification& notification);
    // Adds the record names to the pending deletions, none twice, written to
    // the settings file before returning; also for a trim that runs before
    // an engine watches the saves.
    static void recordLocalDeletions(const std::vector<std::string>& names);
    // The record names of what the context's next save deletes (placeholders
    // left out: their records were never this device's to delete).
    static std::vector<std::string> deletedRecordNames(const store::Context& context);
    // On the main queue: an upload pass for what was just saved, unless the
    // pass under way saves it.
    void uploadLocalChanges();
    // One upload pass of every object marked for upload and the pending
    // deletions; returns at once.
    virtual void syncDatabaseToCloudKit(UploadCompletion completion);
    // One modify (split past kMaxItemsPerOperation), with the pending
    // deletions that fit; objects are those the records came from, in context.
    void saveRecordsToCloudKit(std::vector<cloud::Record> records, ObjectsByName objects, UploadCompletion completion);
    void saveRecordsToCloudKit(std::vector<cloud::Record> records, ObjectsByName objects,
                               std::shared_ptr<store::Context> context, UploadCompletion completion);
    // Fetches the server's versions of failed items and saves them again with the local values.
    void fetchRecordsWithID(std::vector<cloud::RecordID> recordIDs, ObjectsByName objects,
                            std::shared_ptr<store::Context> context);

    // The pending deletions (TLUserDefaultsDeleteTransactions).
    static std::vector<std::string> pendingDeletions();

    // MARK: Reconcile

    // The zone fetch of every record's comparison fields and of the names
    // deleted there, from the token given.
    using ZoneListing = TLSyncReconciler::ZoneListing;
    void fetchAllLists(std::shared_ptr<ZoneListing> listing, const std::optional<cloud::ServerChangeToken>& changeToken,
                       std::function<void(bool)> completion);
    // Compares the records with the store on the import context and sends
    // what differs each way; the reconcile's completion posts its end.
    void compareListRecords(const std::vector<cloud::Record>& lists, const std::vector<cloud::Record>& clippings,
                            const std::vector<cloud::Record>& assets);
    // Fetches and applies the records from start on, 400 at a time, one batch after the other.
    static constexpr size_t kMaxFetchBatch = TLSyncReconciler::kMaxFetchBatch;
    // The completion says whether every batch was fetched.
    void fetchRecordsWithRecordIDs(std::vector<cloud::RecordID> recordIDs, size_t startingIndex,
                                   std::function<void(bool fetched)> completion);
    // A title for a cloud error code from 1 to 28; any other error's own description.
    static std::string errorDescriptionForError(const foundation::Error& error);

    // Records for local objects, on the objects' context queue: a new record
    // in the zone, or the given one with the object's fields set.
    cloud::Record newRecordForList(const List& list) const;
    cloud::Record newRecordForClipping(const Clipping& clipping) const;
    cloud::Record newRecordForAsset(const Asset& asset) const;
    cloud::Record& updatedRecordForList(cloud::Record& record, const List& list) const;
    cloud::Record& updatedRecordForClipping(cloud::Record& record, const Clipping& clipping) const;
    cloud::Record& updatedRecordForAsset(cloud::Record& record, const Asset& asset) const;

    std::shared_ptr<store::Context> managedObjectContext() const { return mainContext(); }
    std::shared_ptr<store::Context> importManagedObjectContext() const { return importContext(); }
    // YES only while imported changes are saved in the main context.
    bool importing() const { return importing_; }
    // The application's container and its private database, which every
    // cloud call of the engine goes to.
    const std::shared_ptr<cloud::Container>& container() const { return container_; }
    const std::shared_ptr<cloud::Database>& database() const { return database_; }

    // Whether nothing the engine started is still under way: no cloud call or
    // operation, no retry waiting for its time, no import work queued. The
    // pass that follows an upload failed as a whole (kUploadRetryDelay) is
    // not counted: it comes back for as long as the server stays away.
    bool isIdle() const { return *pending_ == 0; }

    // The delay before a retry for a busy, limited or unavailable service:
    // the server's retry-after rounded up, at least 1 s and at most 1 h; 30 s
    // when it gave none.
    static double retryDelay(const cloud::Error& error);

private:
    using Completion = std::function<void(bool)>;
    enum class ZoneLookUp { Found, NotFound, Failed };

    std::weak_ptr<TLCloudKitSyncManager> weakSelf() { return weak_from_this(); }
    // Counts as work under way for as long as a copy of it lives (captured
    // by the blocks of a call, an operation, a retry or queued import work).
    std::shared_ptr<void> busy() const override;
    TLDatabaseManager& databaseManager();
    TLPasteboardManager& pasteboardManager();
    void addOperation(const std::shared_ptr<cloud::DatabaseOperation>& operation) override;
    void beginUpdates() override;
    void endUpdates() override;
    // The rest of what the uploader asks of the engine.
    std::weak_ptr<void> engineLifetime() override;
    std::shared_ptr<store::Context> mainContext() const override;
    std::shared_ptr<store::Context> importContext() const override;
    cloud::RecordZoneID recordZoneID() const override;
    void setImporting(bool importing) override;
    void startUploadPass(UploadCompletion completion) override;
    void reconcile() override;
    // What the change fetch asks of it (the zone gone, the reconciler too).
    void serverAnswered() override;
    void zoneIsGone() override;
    void changeTokenExpired(std::function<void(bool levelled)> completion) override;
    // And what the reconciler asks of it.
    void storeChangeToken(const std::optional<cloud::ServerChangeToken>& token) override;
    void ensureSubscription() override;

    // Starts the periodic fetch, once.
    void startPeriodicFetch();
    // From the launch pass's start until it binds the main context: each save
    // of context that deletes something of the account's lists the deletions
    // (the pass's upload sends them), without starting a pass of its own.
    void listDeletionsUntilBound(const std::shared_ptr<store::Context>& context);
    void measureServerClock(const std::optional<cloud::Record>& record, const std::optional<cloud::Error>& error);
    void continueLaunchPass(const std::shared_ptr<store::Context>& context);
    void markObjectsChangedSinceUpload(const std::shared_ptr<store::Context>& root);
    void launchWithoutToken();
    void finishLaunchPass(bool recordLastSync);
    void lookUpZone(std::function<void(ZoneLookUp, const std::optional<cloud::Error>&)> completion);

    // The change fetch's, as the uploader notes them.
    void noteOwnVersion(const cloud::Record& record) override;
    void noteSending(const std::vector<cloud::Record>& records, bool sending) override;
    // On the import context's queue: saves it, then the main context with
    // importing set; answers NO only when the import save failed.
    bool saveImportedChanges(const std::shared_ptr<store::Context>& importer, const char* failureFormat) override;
    bool writeStore() override;
    // Record names by entity of the objects an import save brings in.
    using Arrivals = std::map<std::string, std::vector<std::string>>;
    void saveMainContextImporting(const Arrivals& arrivals);

    std::vector<uint64_t> observerTokens_;

    std::shared_ptr<cloud::Container> container_;
    std::shared_ptr<cloud::Database> database_;
    std::shared_ptr<TLDatabaseManager> databaseManager_;
    std::shared_ptr<TLPasteboardManager> pasteboardManager_;
    // Records from objects and fetched records into the store.
    TLSyncRecordConverter recordConverter_;
    // The zone's changes into the store.
    TLSyncChangeFetcher changeFetcher_;
    // The upload pass and its operations.
    TLSyncUploader uploader_;
    // The full reconcile.
    TLSyncReconciler reconciler_;
    // The contexts are bound on whichever thread starts sync and read on
    // every queue the engine's work runs on. Work queued on the import
    // context takes that context with it, never the member again: a block
    // must not run against a context other than the one whose queue it is on.
    mutable std::mutex contextsMutex_;
    std::shared_ptr<store::Context> managedObjectContext_;
    std::shared_ptr<store::Context> importManagedObjectContext_;
    std::atomic<bool> importing_{false};
    // A reconcile an expired token started has yet to level the store: the
    // fetches that find the token expired meanwhile start no other.
    std::atomic<bool> levelling_{false};
    // Update brackets this engine opened and has not closed yet.
    std::atomic<int> openBrackets_{0};
    // Shared with the busy tokens, which may outlive the engine.
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    std::mutex periodicMutex_;
    std::shared_ptr<dispatch::TimerSource> periodicFetch_;
    std::mutex operationsMutex_;
    std::vector<std::weak_ptr<cloud::DatabaseOperation>> operations_;
};
