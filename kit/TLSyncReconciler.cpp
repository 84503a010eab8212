// The full reconcile: every record's comparison fields from the zone,
// compared with the store by identifier and date, then what is newer on the
// server downloaded and what is newer here uploaded.

#include "TLSyncReconciler.h"

#include <set>
#include <unordered_map>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLSyncRecordConverter.h"
#include "kit/TLSyncUploader.h"
#include "logging/TLLog.h"
#include "platform/cloud/DatabaseOperation.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/cloud/FetchRecordsOperation.h"
#include "platform/foundation/Error.h"
#include "platform/store/Context.h"

using syncshared::postError;
using syncshared::postStatus;
using syncshared::printableName;

// One reconcile's working sets.
struct TLSyncReconciler::Comparison {
    std::vector<std::string> deletedThere;
    std::vector<cloud::RecordID> toFetch;
    std::vector<cloud::Record> toUpload;
    TLSyncUploader::ObjectsByName objects;
};

namespace {

const char* yesNo(const TLSyncedObject& object) { return object.sync().value_or(false) ? "YES" : "NO"; }

}  // namespace

TLSyncReconciler::TLSyncReconciler(Host& host, const TLSyncRecordConverter& converter, TLSyncUploader& uploader)
    : host_(host), converter_(converter), uploader_(uploader) {}

std::weak_ptr<TLSyncReconciler> TLSyncReconciler::weakSelf() {
    // Shares the engine's ownership: a block that locks it keeps the engine,
    // and this reconciler with it, for as long as it runs.
    if (auto engine = host_.engineLifetime().lock()) return std::shared_ptr<TLSyncReconciler>(engine, this);
    return {};
}

void TLSyncReconciler::runCloudKitDiagnostics(Levelled levelled) {
    TLLogWarning(TLLogContextSync, "Running sync diagnostics to keep data in sync");
    // The zone's records say nothing of those deleted since this device last
    // fetched its changes: an object deleted elsewhere meanwhile would be
    // taken for one the zone lost and uploaded again, undoing the deletion on
    // every device. The zone's feed from its start names them (as far back
    // as the zone keeps deletions), and they are deleted here instead. That
    // needs no change token of this device's, which may have expired or name
    // a zone since deleted and made again.
    auto listing = std::make_shared<ZoneListing>();
    fetchAllLists(listing, std::nullopt, [weak = weakSelf(), listing, levelled](bool fetched) {
        auto self = weak.lock();
        if (!self) return;
        if (fetched) self->compareZone(*listing, levelled);
        else if (levelled) levelled(false);
    });
    host_.ensureSubscription();
}

void TLSyncReconciler::fetchAllLists(std::shared_ptr<ZoneListing> listing,
                                     const std::optional<cloud::ServerChangeToken>& changeToken,
                                     std::function<void(bool)> completion) {
    TLLogInfo(TLLogContextSync, "Fetching all records from CloudKit");
    postStatus("Fetching records");
    auto operation = std::make_shared<cloud::FetchRecordChangesOperation>(host_.recordZoneID(), changeToken);
    operation->setDesiredKeys({"name", "clippingID", "tavloDate", "addDate"});
    operation->setQualityOfService(25);
    // The blocks of one operation run one after the other.
    operation->setRecordChangedBlock([listing](const cloud::Record& record) {
        if (record.recordType() == List::kEntityName) listing->lists.push_back(record);
        else if (record.recordType() == Clipping::kEntityName) listing->clippings.push_back(record);
        else if (record.recordType() == Asset::kEntityName) listing->assets.push_back(record);
    });
    operation->setRecordWithIDWasDeletedBlock([listing](const cloud::RecordID& recordID, const std::string&) {
        listing->deleted.insert(recordID.recordName);
    });
    std::weak_ptr<cloud::FetchRecordChangesOperation> weakOperation = operation;
    operation->setFetchRecordChangesCompletionBlock(
        [weak = weakSelf(), weakOperation, listing, completion = std::move(completion),
         hold = host_.busy()](const std::optional<cloud::ServerChangeToken>& token,
                              const std::optional<foundation::Data>&, const std::optional<cloud::Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                // A zone gone is no failure to show: sync goes off with the history kept.
                if (error->code == cloud::Error::kZoneNotFound) self->host_.zoneIsGone();
                else postError(*error);
                postStatus(std::nullopt);
                if (completion) completion(false);
                return;
            }
            auto operation = weakOperation.lock();
            if (operation && operation->moreComing()) {
                self->fetchAllLists(listing, token, completion);
                return;
            }
            listing->token = token;
            TLLogInfo(TLLogContextSync, "All records fetched. %@ List. %@ Clipping. %@ Asset",
                      static_cast<int64_t>(listing->lists.size()), static_cast<int64_t>(listing->clippings.size()),
                      static_cast<int64_t>(listing->assets.size()));
            postStatus("Checking for changes");
            if (completion) completion(true);
        });
    host_.addOperation(operation);
}

void TLSyncReconciler::compareEntity(store::Context& importer, const char* entity,
                                     const std::vector<cloud::Record>& records,
                                     const std::set<std::string>& deletedThere, Comparison& comparison) {
    const char* key = syncshared::identifierKey(entity);
    store::FetchRequest request(entity);
    request.sortDescriptors = {{"modifiedDate", false}};
    // Every object's identifier, date, flag and system fields are read below:
    // one query for all of them instead of one per object.
    request.returnsObjectsAsFaults = false;
    // Every local object of the entity by identifier, newest first: one
    // look-up per record instead of a pass over every object.
    std::unordered_map<std::string, std::vector<std::shared_ptr<TLSyncedObject>>> unmatched;
    if (auto found = importer.fetch(request))
        for (const auto& object : found.value()) {
            auto synced = std::dynamic_pointer_cast<TLSyncedObject>(object);
            const store::Value id = object->valueForKey(key);
            if (synced && id.kind() == store::Value::Kind::String) unmatched[id.string()].push_back(std::move(synced));
        }
    // Further objects of one identifier are copies of the newest.
    auto keepNewest = [&](std::vector<std::shared_ptr<TLSyncedObject>>& same) {
        for (size_t i = 1; i < same.size(); ++i) importer.deleteObject(same[i]);
        return same.front();
    };

    for (const auto& record : records) {
        const std::string& name = record.recordID().recordName;
        auto it = unmatched.find(name);
        if (it == unmatched.end()) {
            TLLogDebug(TLLogContextSync, "%@ - RECORD IS NOT IN DATABASE", printableName(name));
            comparison.toFetch.push_back(record.recordID());
            continue;
        }
        auto object = keepNewest(it->second);
        unmatched.erase(it);
        const auto local = object->modifiedDate();
        const auto remote = record.modificationDate();
        if (local && remote && *local > *remote) {
            TLLogDebug(TLLogContextSync, "%@ - DATABASE OBJECT IS NEWER (%@)", name, yesNo(*object));
            // Failed for good this run and unchanged since: it stays aside.
            if (uploader_.isSetAside(name, local)) continue;
            cloud::Record upload = record;
            if (converter_.putObjectValues(upload, *object)) {
                comparison.toUpload.push_back(std::move(upload));
                comparison.objects[name] = object;
            }
        } else if (local && remote && *local < *remote) {
            TLLogDebug(TLLogContextSync, "%@ - CLOUD RECORD IS NEWER (%@)", name, yesNo(*object));
            comparison.toFetch.push_back(record.recordID());
        } else {
            TLLogDebug(TLLogContextSync, "%@ - IN SYNC (%@)", name, yesNo(*object));
            if (object->sync().value_or(false)) object->setSync(false);
            // Unchanged fields are not written again (a reconcile of a large
            // history in step would otherwise save every object).
            const foundation::Data fields = record.encodeSystemFields();
            if (object->recordSystemFields() != fields) object->setRecordSystemFields(fields);
        }
    }
    for (auto& [name, same] : unmatched) {
        auto object = keepNewest(same);
        const auto fields = object->recordSystemFields();
        const bool uploaded = fields && !fields->empty();
        // A version this device held was deleted there since: as the change
        // fetch would have, the deletion is applied here.
        if (uploaded && deletedThere.count(name)) {
            TLLogDebug(TLLogContextSync, "%@ - DELETED IN CLOUDKIT", printableName(name));
            comparison.deletedThere.push_back(name);
            continue;
        }
        if (std::string_view(entity) == List::kEntityName)
            TLLogDebug(TLLogContextSync, "%@ - DATABASE OBJECT NOT IN CLOUDKIT", name);
        else TLLogDebug(TLLogContextSync, "%@ - DATABASE OBJECT NOT IN CLOUDKIT (SYNC: %@)", name, yesNo(*object));
        // Its version is of a zone deleted since (and made again), or the
        // zone never kept it: it no longer counts as uploaded. Saved so, it
        // goes up with the next pass should this program end before the
        // upload below answers.
        if (uploaded) {
            object->setRecordSystemFields(std::nullopt);
            object->setSync(true);
        }
        if (uploader_.isSetAside(name, object->modifiedDate())) continue;
        if (auto record = converter_.newRecordForObject(*object)) {
            comparison.toUpload.push_back(std::move(*record));
            comparison.objects[name] = object;
        }
    }
}

void TLSyncReconciler::compareListRecords(const std::vector<cloud::Record>& lists,
                                          const std::vector<cloud::Record>& clippings,
                                          const std::vector<cloud::Record>& assets) {
    compareZone(ZoneListing{lists, clippings, assets, {}, std::nullopt}, nullptr);
}

void TLSyncReconciler::compareZone(const ZoneListing& listing, Levelled levelled) {
    auto importer = host_.importContext();
    if (!importer) {
        postStatus(std::nullopt);
        if (levelled) levelled(false);
        return;
    }
    auto comparison = std::make_shared<Comparison>();
    bool saved = false;
    importer->performBlockAndWait([&] {
        compareEntity(*importer, List::kEntityName, listing.lists, listing.deleted, *comparison);
        compareEntity(*importer, Clipping::kEntityName, listing.clippings, listing.deleted, *comparison);
        compareEntity(*importer, Asset::kEntityName, listing.assets, listing.deleted, *comparison);
        for (const auto& name : comparison->deletedThere) converter_.deleteObject(importer, name);
        saved = host_.saveImportedChanges(importer, "Error saving database changes: %@");
    });
    // A record this device deleted and has yet to delete on the server is
    // not fetched back: the upload below deletes it there.
    if (auto pending = TLSyncUploader::pendingDeletions(); !pending.empty()) {
        const std::set<std::string> deleted(pending.begin(), pending.end());
        std::erase_if(comparison->toFetch, [&](const cloud::RecordID& id) { return deleted.count(id.recordName) > 0; });
    }

    // The token moves past the zone's changes only once the comparison's
    // outcome and the records this device lacked are in the store: until
    // then a fetch from the token kept (or the reconcile an expired one
    // starts) compares again.
    auto upload = [weak = weakSelf(), importer, comparison, saved, token = listing.token, levelled,
                   hold = host_.busy()](bool fetched) {
        auto self = weak.lock();
        if (!self) return;
        const bool level = saved && fetched && self->host_.writeStore();
        if (level && token) self->host_.storeChangeToken(token);
        if (levelled) levelled(level);
        self->uploader_.saveRecordsToCloudKit(
            std::move(comparison->toUpload), std::move(comparison->objects), importer,
            [](bool, const std::optional<cloud::Error>& error) {
                // The date goes first: whoever sees the status cleared
                // finds the finished reconcile's date.
                syncshared::storeLastSyncDate();
                postStatus(std::nullopt);
                if (!error) return;
                TLLogWarning(TLLogContextSync, "Error saving records to CloudKit: %@", error->description);
                // Items that failed on their own were sent again
                // or set aside, each with its log line: the
                // server's text for them is no message for the user.
                if (error->code != cloud::Error::kPartialFailure && error->code != cloud::Error::kLimitExceeded)
                    postError(*error);
            });
    };
    if (comparison->toFetch.empty()) {
        upload(true);
        return;
    }
    TLLogInfo(TLLogContextSync, "Fetching %@ records from CloudKit", static_cast<int64_t>(comparison->toFetch.size()));
    postStatus("Syncing from the account");
    fetchRecordsWithRecordIDs(comparison->toFetch, 0, upload);
}

void TLSyncReconciler::fetchRecordsWithRecordIDs(std::vector<cloud::RecordID> recordIDs, size_t startingIndex,
                                                 std::function<void(bool fetched)> completion, bool fetchedSoFar) {
    const size_t end = std::min(recordIDs.size(), startingIndex + kMaxFetchBatch);
    std::vector<cloud::RecordID> batch(recordIDs.begin() + static_cast<ptrdiff_t>(startingIndex),
                                       recordIDs.begin() + static_cast<ptrdiff_t>(end));
    // The batch's records and its save go to the import context bound when
    // the batch started.
    auto importer = host_.importContext();
    auto importSave = [weak = weakSelf(), importer] {
        auto self = weak.lock();
        if (!self || !importer) return;
        importer->performBlockAndWait(
            [&] { self->host_.saveImportedChanges(importer, "Error saving fetched records to local store: %@"); });
    };
    TLLogDebug(TLLogContextSync, "Fetch batch of %@ records from CloudKit", static_cast<int64_t>(batch.size()));
    host_.beginUpdates();
    auto operation = std::make_shared<cloud::FetchRecordsOperation>(std::move(batch));
    operation->setQualityOfService(25);
    // The batch is saved once, when it is complete.
    operation->setPerRecordCompletionBlock(
        [weak = weakSelf(), importer, hold = host_.busy()](const std::optional<cloud::Record>& record,
                                                           const cloud::RecordID& recordID,
                                                           const std::optional<cloud::Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            if (error || !record)
                TLLogError(TLLogContextSync, "Error fetching record %@: %@", printableName(recordID.recordName),
                           error ? error->description : std::string("no record"));
            else if (importer) self->converter_.applyChangedRecord(importer, *record);
        });
    operation->setFetchRecordsCompletionBlock([weak = weakSelf(), importSave, recordIDs = std::move(recordIDs), end,
                                               completion = std::move(completion), fetchedSoFar,
                                               hold = host_.busy()](const std::map<cloud::RecordID, cloud::Record>&,
                                                                    const std::optional<cloud::Error>& error) mutable {
        auto self = weak.lock();
        if (!self) return;
        importSave();
        self->host_.endUpdates();
        if (error) {
            postError(*error);
            TLLogWarning(TLLogContextSync, "Error fetching records from CloudKit: %@", error->description);
        }
        // Records gone since the listing fail on their own; a batch that
        // failed as a whole leaves this device without them.
        const bool fetched = fetchedSoFar && (!error || error->code == cloud::Error::kPartialFailure);
        if (end < recordIDs.size())
            self->fetchRecordsWithRecordIDs(std::move(recordIDs), end, std::move(completion), fetched);
        else if (completion) completion(fetched);
    });
    host_.addOperation(operation);
}

std::string TLSyncReconciler::errorDescriptionForError(const foundation::Error& error) {
    static const char* const kTitles[] = {
        "CloudKit Internal Error",       // 1
        "CloudKit Partial Failure",      // 2
        "Network Unavailable",           // 3
        "Network Failure",               // 4
        "Bad Container",                 // 5
        "CloudKit Service Unavailable",  // 6
        "Request Rate Limited",          // 7
        "Missing Entitlement",           // 8
        "Account Not Authenticated",     // 9
        "Permission Failure",            // 10
        "Unknown Item",                  // 11
        "Invalid Arguments",             // 12
        "Results Truncated",             // 13
        "Server Record Changed",         // 14
        "Server Rejected Request",       // 15
        "Asset File Not Found",          // 16
        "Asset File Modified",           // 17
        "Incompatible Version",          // 18
        "Constraint Violation",          // 19
        "Operation Cancelled",           // 20
        "Change Token Expired",          // 21
        "Batch Request Failed",          // 22
        "CloudKit Zone Busy",            // 23
        "Bad Database",                  // 24
        "Account Quota Exceeded",        // 25
        "CloudKit Zone Not Found",       // 26
        "Limit Exceeded",                // 27
        "User Deleted Zone",             // 28
    };
    if (error.domain == cloud::Error::kDomain && error.code >= 1 && error.code <= 28) return kTitles[error.code - 1];
    return error.localizedDescription();
}
