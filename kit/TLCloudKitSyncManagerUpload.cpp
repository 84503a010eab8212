// The sync engine's upload side as the engine has it: the observers of the
// main context's saves, and the upload operations, which the uploader does.

#include <set>

#include "TLCloudKitSyncManager.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "logging/TLLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Context.h"

using syncshared::postStatus;
using syncshared::recordNameOf;
using syncshared::settings;

namespace {

// A clipping or list made only to hold what arrived before it: never
// uploaded and never changed here.
bool isPlaceholder(const TLSyncedObject& object) { return !object.modifiedDate() && !object.recordSystemFields(); }

}  // namespace

std::vector<std::string> TLCloudKitSyncManager::deletedRecordNames(const store::Context& context) {
    std::vector<std::string> deleted;
    for (const auto& object : context.deletedObjects()) {
        auto synced = std::dynamic_pointer_cast<TLSyncedObject>(object);
        // A placeholder's record was never this device's to delete.
        if (!synced || isPlaceholder(*synced)) continue;
        if (auto name = recordNameOf(*synced); name && !name->empty()) deleted.push_back(*name);
    }
    return deleted;
}

std::vector<std::string> TLCloudKitSyncManager::pendingDeletions() { return TLSyncUploader::pendingDeletions(); }

// MARK: - Observers

void TLCloudKitSyncManager::managedObjectContextWillSave(const foundation::Notification& notification) {
    // Set only inside blocks on the main context's queue, where this runs too.
    if (importing_) return;
    TLLogInfo(TLLogContextSync, "Received notification for changes made in local store");
    auto main = mainContext();
    if (!syncEnabled() || !main || notification.object != main.get()) return;

    recordLocalDeletions(deletedRecordNames(*main));
    uploadLocalChanges();
}

void TLCloudKitSyncManager::listDeletionsUntilBound(const std::shared_ptr<store::Context>& context) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::lock_guard lock(contextsMutex_);
    // Bound already (a switch-on binds before its reconcile): its observer lists them.
    if (managedObjectContext_) return;
    observerTokens_.push_back(
        center.addObserver(store::Context::kWillSaveNotification, context.get(), [](const foundation::Notification& n) {
            const auto* main = static_cast<const store::Context*>(n.object);
            if (main && syncEnabled()) recordLocalDeletions(deletedRecordNames(*main));
        }));
}

void TLCloudKitSyncManager::recordLocalDeletions(const std::vector<std::string>& names) {
    TLLogDebug(TLLogContextSync, "%@ records deleted from local store", static_cast<int64_t>(names.size()));
    if (names.empty()) return;
    auto suite = settings();
    auto pending = pendingDeletions();
    std::set<std::string> listed(pending.begin(), pending.end());
    const size_t before = pending.size();
    for (const auto& name : names)
        if (listed.insert(name).second) pending.push_back(name);
    // Listed already (by the deleter and then the engine's observer): the
    // file is not written again for nothing.
    if (pending.size() == before) return;
    foundation::PlistValue::Array array;
    for (const auto& name : pending) array.emplace_back(name);
    suite->setObject(foundation::PlistValue(std::move(array)), TLUserDefaultsDeleteTransactions);
    // The deletions reach the file before the save does. A save that
    // deletes nothing writes nothing here: the settings file is written
    // whole, the panel's row heights make it a megabyte at 10,000
    // clippings, and a write per save held the main queue (and so the
    // reply to a script's Save) behind the other writers of the file.
    suite->synchronize();
}

void TLCloudKitSyncManager::uploadLocalChanges() {
    // The pass saving now sends these deletions itself.
    if (uploader_.savingPass()) return;

    postStatus("Syncing changes to the account");
    syncDatabaseToCloudKit([weak = weakSelf()](bool ended, const std::optional<cloud::Error>&) {
        syncshared::storeLastSyncDate();
        if (ended) {
            if (auto self = weak.lock()) {
                self->setShouldGetUpdatedToken(true);
                dispatch::after(3, dispatch::Queue::main(), [weak, hold = self->busy()] {
                    if (auto self = weak.lock()) self->getLatestServerChangeToken();
                });
            }
        }
        postStatus(std::nullopt);
    });
}

void TLCloudKitSyncManager::managedObjectContextDidSave(const foundation::Notification& notification) {
    auto importer = importContext();
    if (!importer) return;
    importer->performBlock([importer, notification, hold = busy()] {
        importer->mergeChangesFromContextDidSaveNotification(notification);
    });
}

// MARK: - Upload operations

void TLCloudKitSyncManager::syncDatabaseToCloudKit(UploadCompletion completion) {
    uploader_.syncDatabaseToCloudKit(std::move(completion));
}

void TLCloudKitSyncManager::saveRecordsToCloudKit(std::vector<cloud::Record> records, ObjectsByName objects,
                                                  UploadCompletion completion) {
    saveRecordsToCloudKit(std::move(records), std::move(objects), mainContext(), std::move(completion));
}

void TLCloudKitSyncManager::saveRecordsToCloudKit(std::vector<cloud::Record> records, ObjectsByName objects,
                                                  std::shared_ptr<store::Context> context,
                                                  UploadCompletion completion) {
    uploader_.saveRecordsToCloudKit(std::move(records), std::move(objects), std::move(context), std::move(completion));
}

void TLCloudKitSyncManager::fetchRecordsWithID(std::vector<cloud::RecordID> recordIDs, ObjectsByName objects,
                                               std::shared_ptr<store::Context> context) {
    uploader_.fetchRecordsWithID(std::move(recordIDs), std::move(objects), std::move(context));
}

// MARK: - What the uploader asks of the engine

std::weak_ptr<void> TLCloudKitSyncManager::engineLifetime() { return weakSelf(); }

std::shared_ptr<store::Context> TLCloudKitSyncManager::mainContext() const {
    std::lock_guard lock(contextsMutex_);
    return managedObjectContext_;
}

std::shared_ptr<store::Context> TLCloudKitSyncManager::importContext() const {
    std::lock_guard lock(contextsMutex_);
    return importManagedObjectContext_;
}

cloud::RecordZoneID TLCloudKitSyncManager::recordZoneID() const { return tavloRecordZoneID(); }

void TLCloudKitSyncManager::setImporting(bool importing) { importing_ = importing; }

void TLCloudKitSyncManager::startUploadPass(UploadCompletion completion) {
    syncDatabaseToCloudKit(std::move(completion));
}

void TLCloudKitSyncManager::reconcile() { runCloudKitDiagnostics(); }
