// The sync engine's full reconcile as the engine has it: the reconciler does it.

#include "TLCloudKitSyncManager.h"

void TLCloudKitSyncManager::runCloudKitDiagnostics() {
    // Asked for by the person, or at the start of sync: what an earlier run
    // set aside gets another try (the server may take it now).
    if (!uploader_.reconcilingAfterError()) uploader_.forgetSetAside();
    reconciler_.runCloudKitDiagnostics();
}

void TLCloudKitSyncManager::fetchAllLists(RecordArrays lists, RecordArrays clippings, RecordArrays assets,
                                          const std::optional<cloud::ServerChangeToken>& changeToken,
                                          std::function<void(bool)> completion) {
    reconciler_.fetchAllLists(std::move(lists), std::move(clippings), std::move(assets), changeToken,
                              std::move(completion));
}

void TLCloudKitSyncManager::compareListRecords(const std::vector<cloud::Record>& lists,
                                               const std::vector<cloud::Record>& clippings,
                                               const std::vector<cloud::Record>& assets) {
    reconciler_.compareListRecords(lists, clippings, assets);
}

void TLCloudKitSyncManager::fetchRecordsWithRecordIDs(std::vector<cloud::RecordID> recordIDs, size_t startingIndex,
                                                      std::function<void()> completion) {
    reconciler_.fetchRecordsWithRecordIDs(std::move(recordIDs), startingIndex, std::move(completion));
}

std::string TLCloudKitSyncManager::errorDescriptionForError(const foundation::Error& error) {
    return TLSyncReconciler::errorDescriptionForError(error);
}

// MARK: - What the reconciler asks of the engine

void TLCloudKitSyncManager::storeChangeToken(const std::optional<cloud::ServerChangeToken>& token) {
    TLSyncChangeFetcher::storeToken(token);
}

std::optional<cloud::ServerChangeToken> TLCloudKitSyncManager::changeToken() const {
    return TLSyncChangeFetcher::storedToken();
}

void TLCloudKitSyncManager::fetchChanges(const std::optional<cloud::ServerChangeToken>& token,
                                         std::function<void(bool)> completion) {
    fetchChangesFromCloudKit(token, std::move(completion));
}

void TLCloudKitSyncManager::ensureSubscription() { checkSubscription(); }
