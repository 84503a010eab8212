// The sync engine's full reconcile as the engine has it: the reconciler does it.

#include "TLCloudKitSyncManager.h"

void TLCloudKitSyncManager::runCloudKitDiagnostics() {
    // Asked for by the person, or at the start of sync: what an earlier run
    // set aside gets another try (the server may take it now).
    if (!uploader_.reconcilingAfterError()) uploader_.forgetSetAside();
    // A switch-on runs no launch pass: the periodic fetch starts here.
    startPeriodicFetch();
    reconciler_.runCloudKitDiagnostics();
}

void TLCloudKitSyncManager::fetchAllLists(std::shared_ptr<ZoneListing> listing,
                                          const std::optional<cloud::ServerChangeToken>& changeToken,
                                          std::function<void(bool)> completion) {
    reconciler_.fetchAllLists(std::move(listing), changeToken, std::move(completion));
}

void TLCloudKitSyncManager::compareListRecords(const std::vector<cloud::Record>& lists,
                                               const std::vector<cloud::Record>& clippings,
                                               const std::vector<cloud::Record>& assets) {
    reconciler_.compareListRecords(lists, clippings, assets);
}

void TLCloudKitSyncManager::fetchRecordsWithRecordIDs(std::vector<cloud::RecordID> recordIDs, size_t startingIndex,
                                                      std::function<void(bool fetched)> completion) {
    reconciler_.fetchRecordsWithRecordIDs(std::move(recordIDs), startingIndex, std::move(completion));
}

std::string TLCloudKitSyncManager::errorDescriptionForError(const foundation::Error& error) {
    return TLSyncReconciler::errorDescriptionForError(error);
}

// MARK: - What the reconciler asks of the engine

void TLCloudKitSyncManager::storeChangeToken(const std::optional<cloud::ServerChangeToken>& token) {
    TLSyncChangeFetcher::storeToken(token);
}

// MARK: - What the change fetch asks of it

void TLCloudKitSyncManager::changeTokenExpired(std::function<void(bool levelled)> completion) {
    // The token kept names a zone since deleted and made again, or one whose
    // deletions before it are forgotten: no change fetch can say what this
    // device lacks, or what the zone lacks of what this device counts as
    // uploaded. The full reconcile compares everything, nobody pressing Sync
    // Now; the token stays until it has levelled the store, so a quit before
    // that finds it expired again at the next start.
    if (levelling_.exchange(true)) return;
    reconciler_.runCloudKitDiagnostics([weak = weakSelf(), completion = std::move(completion)](bool levelled) {
        if (auto self = weak.lock()) self->levelling_ = false;
        if (completion) completion(levelled);
    });
}
void TLCloudKitSyncManager::ensureSubscription() { checkSubscription(); }
