#include "TLSyncChangeFetcher.h"

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLSyncRecordConverter.h"
#include "kit/TLSyncUploader.h"
#include "logging/TLLog.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/Context.h"

using syncshared::postNotification;
using syncshared::postStatus;
using syncshared::settings;

struct TLSyncChangeFetcher::FetchedPage {
    struct Change {
        std::optional<cloud::Record> record;
        std::string deletedName;
    };
    std::vector<Change> changes;
};

TLSyncChangeFetcher::TLSyncChangeFetcher(Host& host, const TLSyncRecordConverter& converter)
    : host_(host), converter_(converter) {}

std::weak_ptr<TLSyncChangeFetcher> TLSyncChangeFetcher::weakSelf() {
    // Shares the engine's ownership: a block that locks it keeps the engine,
    // and this fetcher with it, for as long as it runs.
    if (auto engine = host_.engineLifetime().lock()) return std::shared_ptr<TLSyncChangeFetcher>(engine, this);
    return {};
}

// MARK: - Token

std::optional<cloud::ServerChangeToken> TLSyncChangeFetcher::storedToken() {
    auto bytes = settings()->dataForKey(TLUserDefaultsCloudKitServerChangeToken);
    if (!bytes) return std::nullopt;
    auto token = cloud::ServerChangeToken::unarchive(*bytes);
    if (!token) TLLogWarning(TLLogContextSync, "Stored CloudKit change token cannot be read. Fetch all records");
    return token;
}

void TLSyncChangeFetcher::storeToken(const std::optional<cloud::ServerChangeToken>& token) {
    auto suite = settings();
    if (token) suite->setObject(token->archive(), TLUserDefaultsCloudKitServerChangeToken);
    else suite->removeObjectForKey(TLUserDefaultsCloudKitServerChangeToken);
    suite->synchronize();
}

void TLSyncChangeFetcher::getLatestServerChangeToken() {
    if (!shouldGetUpdatedToken_) return;
    // The request stays for the fetch under way to take up when it ends.
    if (tokenFetchUnderWay_.exchange(true)) return;
    shouldGetUpdatedToken_ = false;
    fetchTokenPage(host_.recordZoneID(), storedToken());
}

void TLSyncChangeFetcher::tokenFetchEnded() {
    tokenFetchUnderWay_ = false;
    if (!shouldGetUpdatedToken_) return;
    dispatch::Queue::main()->async([weak = weakSelf(), hold = host_.busy()] {
        if (auto self = weak.lock()) self->getLatestServerChangeToken();
    });
}

void TLSyncChangeFetcher::fetchTokenPage(const cloud::RecordZoneID& zoneID,
                                         const std::optional<cloud::ServerChangeToken>& previousChangeToken) {
    if (!host_.importContext()) return tokenFetchEnded();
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
    operation->setFetchRecordChangesCompletionBlock([weak = weakSelf(), hold = host_.busy(), zoneID, weakOperation,
                                                     page](const std::optional<cloud::ServerChangeToken>& token,
                                                           const std::optional<foundation::Data>&,
                                                           const std::optional<cloud::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        auto operation = weakOperation.lock();
        auto importer = self->host_.importContext();
        if (error || !operation || !importer) return self->tokenFetchEnded();
        auto store = [weak, zoneID, token, more = operation->moreComing()] {
            auto self = weak.lock();
            if (!self) return;
            if (more) return self->fetchTokenPage(zoneID, token);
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
            if (self->host_.saveImportedChanges(importer, "Error saving records to local store: %@") &&
                self->host_.writeStore())
                store();
            else self->tokenFetchEnded();
        });
    });
    host_.addOperation(operation);
}

// MARK: - Change fetch

void TLSyncChangeFetcher::fetchChanges(const std::optional<cloud::ServerChangeToken>& token, Completion completion) {
    if (!host_.importContext()) {
        // Records fetched now could not be applied, and the token would move past them.
        TLLogError(TLLogContextSync, "Cannot fetch updates from CloudKit: no local store bound");
        if (completion) completion(false);
        return;
    }
    TLLogInfo(TLLogContextSync,
              token ? "Fetching updates from CloudKit using change token" : "Fetching all records from CloudKit");
    host_.beginUpdates();
    postNotification(TLSyncManagerFetchChangesNotification);
    auto operation = std::make_shared<cloud::FetchRecordChangesOperation>(host_.recordZoneID(), token);
    operation->setQualityOfService(25);
    // The page's records are gathered as they come and applied to the import
    // context in one block at the page's end, then saved once (a save per
    // record made a first download of thousands of records several times
    // slower, and a wait per record held a thread of its own per operation).
    auto page = std::make_shared<FetchedPage>();
    collectPage(operation, page);
    std::weak_ptr<cloud::FetchRecordChangesOperation> weakOperation = operation;
    operation->setFetchRecordChangesCompletionBlock(
        [weak = weakSelf(), hold = host_.busy(), weakOperation, token, completion = std::move(completion),
         page](const std::optional<cloud::ServerChangeToken>& newToken, const std::optional<foundation::Data>&,
               const std::optional<cloud::Error>& error) {
            if (auto self = weak.lock())
                self->fetchCompleted(weakOperation.lock(), token, newToken, error, completion, page);
        });
    host_.addOperation(operation);
}

void TLSyncChangeFetcher::fetchCompleted(const std::shared_ptr<cloud::FetchRecordChangesOperation>& operation,
                                         const std::optional<cloud::ServerChangeToken>& startToken,
                                         const std::optional<cloud::ServerChangeToken>& newToken,
                                         const std::optional<cloud::Error>& error, const Completion& completion,
                                         std::shared_ptr<FetchedPage> page) {
    postStatus("fetchrecordchangescompletionblock");
    auto importer = host_.importContext();
    if (!error && importer) {
        const bool more = operation && operation->moreComing();
        // The page's records and deletions, then its save: the token moves
        // past them only once they are saved.
        importer->performBlock(
            [weak = weakSelf(), hold = host_.busy(), importer, startToken, newToken, more, completion, page] {
                auto self = weak.lock();
                if (!self) return;
                if (page) self->applyFetchedPage(importer, *page);
                const bool saved = self->host_.saveImportedChanges(importer, "Error saving records to local store: %@");
                // In the file before the token: see writeStore.
                if (!saved || !self->host_.writeStore()) {
                    self->host_.endUpdates();
                    self->retryLater(std::nullopt, startToken, completion);
                    if (completion) completion(false);
                    return;
                }
                TLLogInfo(TLLogContextSync, "Save new CloudKit change token.");
                storeToken(newToken);
                if (more) {
                    TLLogInfo(TLLogContextSync, "More record changes coming. Continue fetch operation");
                    // Its bracket opens before this one closes.
                    self->fetchChanges(newToken, completion);
                    self->host_.endUpdates();
                    return;
                }
                TLLogInfo(TLLogContextSync, "All record changes have been fetched");
                TLLogInfo(TLLogContextSync, "All record changes have been saved to the local store");
                // Uploads held since the server went away resume only now: a pass
                // started as the answer came would build its records from objects
                // the fetched versions had yet to reach, and its conflict would
                // save an edit made offline over a later one from another device,
                // or bring back a record deleted there.
                self->host_.serverAnswered();
                self->host_.endUpdates();
                if (completion) completion(true);
                postNotification(TLSyncManagerDidFinishFetchingChangesNotification);
            });
        return;
    }
    host_.endUpdates();
    if (!error) {
        if (completion) completion(false);
        return;
    }

    TLLogError(TLLogContextSync, "Error fetching updates from CloudKit: %@", error->description);
    switch (error->code) {
    case cloud::Error::kChangeTokenExpired:
        // A fetch of every record would compare nothing: what this device
        // counts as uploaded and a zone made again lacks would never go up.
        TLLogWarning(TLLogContextSync, "Server change token has expired. Reconcile with the whole zone");
        host_.changeTokenExpired([weak = weakSelf(), startToken, completion](bool levelled) {
            if (levelled) {
                if (completion) completion(true);
                return;
            }
            // The expired token answers the retry the same way: it reconciles again.
            if (auto self = weak.lock()) self->retryLater(std::nullopt, startToken, completion);
        });
        break;
    case cloud::Error::kZoneNotFound: host_.zoneIsGone(); break;
    default:
        // Offline, a server busy or down, no account yet: whatever the push
        // announced is still to come, and no other push will announce it.
        retryLater(error, startToken, completion);
        break;
    }
    if (completion) completion(false);
}

void TLSyncChangeFetcher::retryLater(const std::optional<cloud::Error>& error,
                                     const std::optional<cloud::ServerChangeToken>& token,
                                     const Completion& completion) {
    if (retryWaiting_.exchange(true)) return;
    const bool busyServer =
        error && (error->code == cloud::Error::kServiceUnavailable ||
                  error->code == cloud::Error::kRequestRateLimited || error->code == cloud::Error::kZoneBusy);
    const double delay = error ? syncshared::retryDelay(*error) : TLSyncUploader::retryDelay();
    dispatch::after(delay, dispatch::Queue::main(),
                    [weak = weakSelf(), hold = busyServer ? host_.busy() : nullptr, token, completion] {
                        auto self = weak.lock();
                        if (!self) return;
                        self->retryWaiting_ = false;
                        self->fetchChanges(token, completion);
                    });
    // Told once it is set, so a reader of the log may take the line to mean
    // the retry's time is counting.
    TLLogWarning(TLLogContextSync, "Will retry fetch operation in %@ s", delay);
}

// MARK: - Applying records

void TLSyncChangeFetcher::collectPage(const std::shared_ptr<cloud::FetchRecordChangesOperation>& operation,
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

void TLSyncChangeFetcher::applyFetchedPage(const std::shared_ptr<store::Context>& importer, const FetchedPage& page) {
    if (!importer) return;
    for (const auto& change : page.changes) {
        if (!change.record) {
            converter_.deleteObject(importer, change.deletedName);
            continue;
        }
        // This device's own uploads come back with every fetch after them.
        if (takeOwnVersion(*change.record) || passesOver(*importer, *change.record)) continue;
        converter_.applyChangedRecord(importer, *change.record, false);
    }
}

bool TLSyncChangeFetcher::passesOver(store::Context& importer, const cloud::Record& record) {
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

void TLSyncChangeFetcher::noteOwnVersion(const cloud::Record& record) {
    std::lock_guard lock(ownVersionsMutex_);
    ownVersions_[record.recordID().recordName] = record.recordChangeTag();
}

void TLSyncChangeFetcher::noteSending(const std::vector<cloud::Record>& records, bool sending) {
    std::lock_guard lock(ownVersionsMutex_);
    for (const auto& record : records) {
        auto& count = sending_[record.recordID().recordName];
        count += sending ? 1 : -1;
        if (count <= 0) sending_.erase(record.recordID().recordName);
    }
}

bool TLSyncChangeFetcher::isSending(const std::string& recordName) {
    std::lock_guard lock(ownVersionsMutex_);
    return sending_.count(recordName) > 0;
}

bool TLSyncChangeFetcher::takeOwnVersion(const cloud::Record& record) {
    std::lock_guard lock(ownVersionsMutex_);
    auto it = ownVersions_.find(record.recordID().recordName);
    if (it == ownVersions_.end() || it->second != record.recordChangeTag()) return false;
    // Its write-back, queued when the upload ended, settles the object.
    ownVersions_.erase(it);
    return true;
}
