#pragma once
// The sync engine's full reconcile: every record's comparison fields from the
// zone, compared with the store by identifier and date, then what is newer on
// the server downloaded and what is newer here uploaded through the uploader.
// An object the zone lacks is deleted here when the zone's feed names it
// deleted, and otherwise no longer counts as uploaded: it goes up again as a
// new record (the zone was made again, or never took it).
//
// Threads: as the engine's. The comparison runs on the import context's
// queue; the fetched records are applied there a batch at a time. Every block
// holds the engine weakly (through the host) and holds a busy() token while
// it waits.

#include <functional>
#include <memory>
#include <optional>
#include <set>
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
    // What the zone fetch brought: every record's comparison fields by type,
    // the names of the records deleted there (as far back as the zone keeps
    // them), and the token it ended with.
    struct ZoneListing {
        std::vector<cloud::Record> lists, clippings, assets;
        std::set<std::string> deleted;
        std::optional<cloud::ServerChangeToken> token;
    };
    // Once the store is level with the zone (the comparison saved, the token
    // stored): true; false when the reconcile stopped before.
    using Levelled = std::function<void(bool levelled)>;
    // Records are fetched and applied this many at a time.
    static constexpr size_t kMaxFetchBatch = 400;

    // What the reconcile needs of the engine it works for.
    class Host : public TLSyncEngineHost {
    public:
        // Keeps the zone's change token the full fetch ended with.
        virtual void storeChangeToken(const std::optional<cloud::ServerChangeToken>& token) = 0;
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
    void runCloudKitDiagnostics(Levelled levelled = nullptr);
    // The zone fetch of every record's comparison fields and of the names
    // deleted there, from the token given, into listing.
    void fetchAllLists(std::shared_ptr<ZoneListing> listing, const std::optional<cloud::ServerChangeToken>& changeToken,
                       std::function<void(bool)> completion);
    // Compares the records with the store on the import context and sends
    // what differs each way; the reconcile's completion posts its end.
    void compareListRecords(const std::vector<cloud::Record>& lists, const std::vector<cloud::Record>& clippings,
                            const std::vector<cloud::Record>& assets);
    // The same with what the zone fetch brought: the names deleted there are
    // deleted here, and its token is stored once the comparison is saved.
    void compareZone(const ZoneListing& listing, Levelled levelled);
    // Fetches and applies the records from start on, kMaxFetchBatch at a time, one batch after the other.
    // The completion says whether every batch was fetched.
    void fetchRecordsWithRecordIDs(std::vector<cloud::RecordID> recordIDs, size_t startingIndex,
                                   std::function<void(bool fetched)> completion, bool fetchedSoFar = true);
    // A title for a cloud error code from 1 to 28; any other error's own description.
    static std::string errorDescriptionForError(const foundation::Error& error);

private:
    struct Comparison;

    // A pointer to this reconciler that owns the engine, or none once it is gone.
    std::weak_ptr<TLSyncReconciler> weakSelf();
    // On the import context's queue: sorts one entity's objects and records
    // into what to fetch, upload and delete.
    void compareEntity(store::Context& importer, const char* entity, const std::vector<cloud::Record>& records,
                       const std::set<std::string>& deletedThere, Comparison& comparison);

    Host& host_;
    const TLSyncRecordConverter& converter_;
    TLSyncUploader& uploader_;
};
