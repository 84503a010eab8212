#pragma once
// The sync engine's upload side: the upload pass that builds the records of
// every object marked for upload in slices on the main queue, and the modify
// operation that sends them with the pending deletions, split past the
// operation limit, retried while the server is busy, its failed items saved
// again or set aside, its saved versions written back to their objects.
//
// Threads: as the engine's. One pass is under way at a time; saves meanwhile
// share the next one. Write-backs are queued on their context, never waited
// for. Every block holds the engine weakly (through the host) and holds a
// busy() token while it waits, but for the retry after a failed upload.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/TLSyncEngineHost.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/Record.h"
#include "platform/cloud/RecordZoneID.h"
#include "platform/foundation/Date.h"

namespace cloud {
class DatabaseOperation;
}

namespace store {
class Context;
}

class TLSyncRecordConverter;
class TLSyncedObject;

class TLSyncUploader {
public:
    // YES whenever an operation ended (look at the error), NO only when a
    // pass found nothing to send. Any thread.
    using UploadCompletion = std::function<void(bool ended, const std::optional<cloud::Error>& error)>;
    // Local objects by record name, each read and written on its context's queue.
    using ObjectsByName = std::map<std::string, std::shared_ptr<TLSyncedObject>>;
    static constexpr size_t kMaxItemsPerOperation = 400;
    static constexpr int kMaxResaveRounds = 3;
    // The delay before the pass that follows an upload failed as a whole,
    // and before the retry of an operation the server named no time for.
    static constexpr double kUploadRetryDelay = 30;
    // The delay in force: kUploadRetryDelay, or what setRetryDelay made it.
    // The tests' devices shorten it (TAVLO_SYNC_RETRY_DELAY), so that a case
    // does not wait out the product's 30 s. Any thread.
    static double retryDelay();
    // False, and nothing changed, unless seconds is a positive number of seconds.
    static bool setRetryDelay(std::string_view seconds);

    // What the upload needs of the engine it works for.
    class Host : public TLSyncEngineHost {
    public:
        virtual std::shared_ptr<store::Context> mainContext() const = 0;
        // Set around the main context's save of write-backs, which starts no pass.
        virtual void setImporting(bool importing) = 0;
        // The versions this device's modifies save and the records they carry.
        virtual void noteOwnVersion(const cloud::Record& record) = 0;
        virtual void noteSending(const std::vector<cloud::Record>& records, bool sending) = 0;
        // The engine's own pass and reconcile, as a subclass of it may have them.
        virtual void startUploadPass(UploadCompletion completion) = 0;
        virtual void reconcile() = 0;

    protected:
        ~Host() = default;
    };

    TLSyncUploader(Host& host, const TLSyncRecordConverter& converter);
    ~TLSyncUploader();
    TLSyncUploader(const TLSyncUploader&) = delete;
    TLSyncUploader& operator=(const TLSyncUploader&) = delete;

    // The pending deletions (TLUserDefaultsDeleteTransactions).
    static std::vector<std::string> pendingDeletions();

    // One upload pass of every object marked for upload and the pending
    // deletions; returns at once.
    void syncDatabaseToCloudKit(UploadCompletion completion);
    // One modify (split past kMaxItemsPerOperation), with the pending
    // deletions that fit; objects are those the records came from, in context.
    void saveRecordsToCloudKit(std::vector<cloud::Record> records, ObjectsByName objects,
                               std::shared_ptr<store::Context> context, UploadCompletion completion);
    // Fetches the server's versions of failed items and saves them again with the local values.
    void fetchRecordsWithID(std::vector<cloud::RecordID> recordIDs, ObjectsByName objects,
                            std::shared_ptr<store::Context> context);
    // Whether the record failed for good this run and the object has not changed since.
    bool isSetAside(const std::string& name, const std::optional<foundation::Date>& modifiedDate);
    // Gives every record set aside another try (a reconcile the person asked for).
    void forgetSetAside();
    // Whether the reconcile being started is one an upload error asked for:
    // it leaves what was set aside aside, or it would send it again at once.
    bool reconcilingAfterError() const { return reconcilingAfterError_; }
    // Whether the main context's save under way is the pass's own save of
    // the objects it built (main queue only): it asks for no pass of its own.
    bool savingPass() const { return savingPass_; }
    // A sign that the server answers again (a fetch or a modify that went
    // through): passes held since an upload failed as a whole resume now
    // rather than at their retry. Any thread.
    void serverAnswered();

private:
    struct Batch;
    struct UploadPass;
    struct WriteBacks;

    // A pointer to this uploader that owns the engine, or none once it is gone.
    std::weak_ptr<TLSyncUploader> weakSelf();

    void sendBatch(std::shared_ptr<Batch> batch);
    // Sends a batch within the operation limit, without the records of
    // objects deleted here since they were built.
    void sendPart(std::shared_ptr<Batch> batch);
    // The modify operation of a part, with the pending deletions that fit.
    void sendModify(std::shared_ptr<Batch> batch);
    void splitBatch(const std::shared_ptr<Batch>& batch);
    void handlePartialFailure(const std::shared_ptr<Batch>& batch, const cloud::Error& error);
    void setAside(const std::shared_ptr<Batch>& batch, const std::vector<std::string>& names, const std::string& why);
    void markForUpload(const std::shared_ptr<Batch>& batch, const std::vector<std::string>& names);
    void modifyCompleted(const std::shared_ptr<Batch>& batch, const std::vector<cloud::RecordID>& deletionsSent,
                         const std::optional<cloud::Error>& error, WriteBacks& writeBacks);
    void writeBack(const std::shared_ptr<Batch>& batch, const cloud::Record& record, WriteBacks& writeBacks);
    // Queues the write-backs on the context's queue; never waits for it.
    void saveBatchContext(const std::shared_ptr<store::Context>& context, WriteBacks& writeBacks);
    void reconcileAfterUploadError();
    // A pass after retryDelay(), so edits an error left marked go up
    // once the server answers again, without waiting for the next change.
    void scheduleUploadRetry();
    // After an upload failed as a whole, passes wait for the retry or a sign
    // of the server: each would fetch and build every object still marked,
    // on the main queue, only to fail again, and a save during an outage
    // would cost many times what it costs with sync off.
    void holdPasses();
    // Ends the hold and starts one pass for every save that waited.
    void resumePasses(const char* why, bool onlyWhenHeld);
    void passEnded(const std::shared_ptr<UploadPass>& pass);
    void buildRecordsInSlices(std::shared_ptr<UploadPass> pass);
    void fetchRecordsToResave(std::vector<cloud::RecordID> recordIDs, const std::shared_ptr<Batch>& batch, int round);
    void removePendingDeletions(const std::vector<std::string>& names);

    Host& host_;
    const TLSyncRecordConverter& converter_;
    // The pass building its records or sending them, until its first
    // completion (main queue only).
    std::shared_ptr<UploadPass> currentPass_;
    std::atomic<bool> uploadRetryScheduled_{false};
    // Records that failed for good, with the object's change date then.
    std::mutex setAsideMutex_;
    std::map<std::string, std::optional<foundation::Date>> setAside_;
    // The set-aside records already named in the log, by the version named.
    std::map<std::string, std::optional<foundation::Date>> toldAside_;
    // When the last reconcile started from an upload error began (Clock time).
    std::atomic<double> lastErrorReconcile_{-1e300};
    // The save an upload pass makes of the objects it built (main queue only):
    // it asks for no pass of its own, or a pass that fails would start the
    // next one at once, for as long as the server stays away.
    bool savingPass_ = false;
    std::atomic<bool> reconcilingAfterError_{false};
    std::mutex heldMutex_;
    bool held_ = false;
    std::vector<UploadCompletion> heldCompletions_;
};
