#pragma once
// The sync engine's full reconcile: every record's comparison fields from the
// zone, compared with the store by identifier and date, then what is newer on
// the server downloaded and what is newer here uploaded through the uploader.
//
// Threads: as the engine's. The comparison runs on the import context's
// queue; the fetched records are applied there a batch at a time. Every block
// holds the engine weakly (through the host) and holds a busy() token while
// it waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/TLSyncEngineHost.h"
#include "platform/cloud/Record.h"
#include "platform/cloud/RecordZoneID.h"
#include "platform/cloud/ServerChangeToken.h"

namespace cloud {
class DatabaseOperation;
}

namespace foundation {
struct Error;
}

namespace store {
class Context;
}

class TLSyncRecordConverter;
class TLSyncUploader;

class TLSyncReconciler {
public:
    using RecordArrays = std::shared_ptr<std::vector<cloud::Record>>;
    // Records are fetched and applied this many at a time.
    static constexpr size_t kMaxFetchBatch = 400;

    // What the reconcile needs of the engine it works for.
    class Host : public TLSyncEngineHost {
    public:
        // Keeps the zone's change token the full fetch ended with.
        virtual void storeChangeToken(const std::optional<cloud::ServerChangeToken>& token) = 0;
        // The change token this device last stored; nothing when it has none.
        virtual std::optional<cloud::ServerChangeToken> changeToken() const = 0;
        // Fetches and applies the zone's changes after the token, as a push
        // does; the completion says whether all of them were applied.
        virtual void fetchChanges(const std::optional<cloud::ServerChangeToken>& token,
                                  std::function<void(bool)> completion) = 0;
        // Looks this device's subscription up and saves it when missing.
        virtual void ensureSubscription() = 0;
        // The zone is gone from the server (as the change fetch finds it).
        virtual void zoneIsGone() = 0;

    protected:
        ~Host() = default;
    };

    TLSyncReconciler(Host& host, const TLSyncRecordConverter& converter, TLSyncUploader& uploader);
    TLSyncReconciler(const TLSyncReconciler&) = delete;
    TLSyncReconciler& operator=(const TLSyncReconciler&) = delete;

    // The full reconcile of the store with the server; returns at once.
    void runCloudKitDiagnostics();
    // The zone fetch of every record's comparison fields, from the token given.
    void fetchAllLists(RecordArrays lists, RecordArrays clippings, RecordArrays assets,
                       const std::optional<cloud::ServerChangeToken>& changeToken,
                       std::function<void(bool)> completion);
    // Compares the records with the store on the import context and sends
    // what differs each way; the reconcile's completion posts its end.
    void compareListRecords(const std::vector<cloud::Record>& lists, const std::vector<cloud::Record>& clippings,
                            const std::vector<cloud::Record>& assets);
    // Fetches and applies the records from start on, kMaxFetchBatch at a time, one batch after the other.
    void fetchRecordsWithRecordIDs(std::vector<cloud::RecordID> recordIDs, size_t startingIndex,
                                   std::function<void()> completion);
    // A title for a cloud error code from 1 to 28; any other error's own description.
    static std::string errorDescriptionForError(const foundation::Error& error);

private:
    struct Comparison;

    // A pointer to this reconciler that owns the engine, or none once it is gone.
    std::weak_ptr<TLSyncReconciler> weakSelf();
    // Applies the zone's changes after the token, then compares the records
    // with the store; without a token compares at once.
    void compareOnceCaughtUp(const std::optional<cloud::ServerChangeToken>& token, RecordArrays lists,
                             RecordArrays clippings, RecordArrays assets);
    // On the import context's queue: sorts one entity's objects and records
    // into what to fetch, upload and delete.
    void compareEntity(store::Context& importer, const char* entity, const std::vector<cloud::Record>& records,
                       Comparison& comparison);

    Host& host_;
    const TLSyncRecordConverter& converter_;
    TLSyncUploader& uploader_;
};
