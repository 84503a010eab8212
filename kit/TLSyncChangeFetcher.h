#pragma once
// The sync engine's change fetch: the zone's changes after a change token, a
// page at a time, applied to the store through the import context and saved
// before the stored token moves past them; and the token fetch that moves the
// stored token past this device's own upload, applying what other devices
// changed meanwhile. A version this device's upload saved is skipped when it
// comes back, and so is one fetched while this device's upload of the record
// is on its way over an edit made here.
//
// Threads: as the engine's. Completions of the cloud layer run on its
// operation queues: a page is gathered there and applied in one block on the
// import context's queue. Every block holds the engine weakly (through the
// host) and holds a busy() token while it waits.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/TLSyncEngineHost.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/Record.h"
#include "platform/cloud/RecordZoneID.h"
#include "platform/cloud/ServerChangeToken.h"

namespace cloud {
class DatabaseOperation;
class FetchRecordChangesOperation;
}  // namespace cloud

namespace store {
class Context;
}

class TLSyncRecordConverter;

class TLSyncChangeFetcher {
public:
    using Completion = std::function<void(bool success)>;

    // What the change fetch needs of the engine it works for.
    class Host : public TLSyncEngineHost {
    public:
        // A fetch went through and its changes are saved: an upload waiting for
        // the server may go, and builds its records from the fetched versions.
        virtual void serverAnswered() = 0;
        // The zone is gone from the server: sync is switched off here, and
        // the history kept, until the user switches it on again.
        virtual void zoneIsGone() = 0;
        // The token no longer answers: it expired, or the zone was deleted
        // and made again since this device fetched. The full reconcile
        // levels the store with the zone; the completion says whether it did.
        virtual void changeTokenExpired(std::function<void(bool levelled)> completion) = 0;

    protected:
        ~Host() = default;
    };

    TLSyncChangeFetcher(Host& host, const TLSyncRecordConverter& converter);
    TLSyncChangeFetcher(const TLSyncChangeFetcher&) = delete;
    TLSyncChangeFetcher& operator=(const TLSyncChangeFetcher&) = delete;

    // The stored token (TLUserDefaultsCloudKitServerChangeToken of the
    // settings suite); nothing when absent, and a warning when undecodable.
    static std::optional<cloud::ServerChangeToken> storedToken();
    static void storeToken(const std::optional<cloud::ServerChangeToken>& token);

    // Fetches the zone's changes after the token (none: every record) and
    // applies them. The completion may run twice (NO at once, then the result
    // of a follow-up fetch or, for an expired token, of the reconcile it
    // started), off the main queue.
    //
    // A fetch that failed (but for a zone gone) is fetched again after the
    // uploads' delay (TLSyncUploader::retryDelay(), the server's retry-after
    // when it names one) until one succeeds: the push that asked for it
    // comes only once. One such retry waits at a time; it fetches from the
    // token the first failed fetch started from, so it covers the later ones.
    void fetchChanges(const std::optional<cloud::ServerChangeToken>& token, Completion completion);

    // Moves the stored token past the engine's own upload when asked to
    // (setShouldGetUpdatedToken), applying what other devices changed
    // meanwhile. One such fetch at a time: asked again while one is under
    // way, it runs one more from the token it stores.
    void getLatestServerChangeToken();
    bool shouldGetUpdatedToken() const { return shouldGetUpdatedToken_; }
    void setShouldGetUpdatedToken(bool value) { shouldGetUpdatedToken_ = value; }

    // The version an upload of this device just saved, until a fetch brings it back.
    void noteOwnVersion(const cloud::Record& record);
    // The records of a modify from its sending to its completion, which runs
    // after the blocks that note its saved versions.
    void noteSending(const std::vector<cloud::Record>& records, bool sending);

private:
    // What one fetch operation delivered, in order: changed records and the
    // names of deleted ones. Filled on the operation's queue, applied on the
    // import context's.
    struct FetchedPage;

    // A pointer to this fetcher that owns the engine, or none once it is gone.
    std::weak_ptr<TLSyncChangeFetcher> weakSelf();
    // A page of the token fetch, after previousChangeToken (main queue or the import context's).
    void fetchTokenPage(const cloud::RecordZoneID& zoneID,
                        const std::optional<cloud::ServerChangeToken>& previousChangeToken);
    // The token fetch under way has ended; one more runs if asked for meanwhile.
    void tokenFetchEnded();
    // The record-changed and deleted blocks of a fetch operation, filling the page.
    void collectPage(const std::shared_ptr<cloud::FetchRecordChangesOperation>& operation,
                     const std::shared_ptr<FetchedPage>& page);
    // On the import context's queue: applies a page. A version the store
    // already holds (one this device uploaded, coming back) is skipped
    // without a word, and so is one fetched while this device's upload of
    // the record is on its way over an edit made here since its last version.
    void applyFetchedPage(const std::shared_ptr<store::Context>& importer, const FetchedPage& page);
    bool passesOver(store::Context& importer, const cloud::Record& record);
    bool takeOwnVersion(const cloud::Record& record);
    bool isSending(const std::string& recordName);
    // The fetch from token again after the delay the error asks for (none:
    // the uploads' delay), unless a retry already waits. Counted as work
    // under way only while a busy server named its time: otherwise it comes
    // back for as long as the server stays away.
    void retryLater(const std::optional<cloud::Error>& error, const std::optional<cloud::ServerChangeToken>& token,
                    const Completion& completion);
    void fetchCompleted(const std::shared_ptr<cloud::FetchRecordChangesOperation>& operation,
                        const std::optional<cloud::ServerChangeToken>& startToken,
                        const std::optional<cloud::ServerChangeToken>& newToken,
                        const std::optional<cloud::Error>& error, const Completion& completion,
                        std::shared_ptr<FetchedPage> page);

    Host& host_;
    const TLSyncRecordConverter& converter_;
    // Change tags of the versions this device's uploads saved, by record
    // name, until a fetch brings them back.
    std::mutex ownVersionsMutex_;
    std::map<std::string, std::string> ownVersions_;
    // Modifies under way per record name (a retry sends a record again).
    std::map<std::string, int> sending_;
    std::atomic<bool> shouldGetUpdatedToken_{false};
    // A token fetch is under way, from its first page to its token stored or
    // its failure: under a burst of saves every upload's end asked for one,
    // and hundreds at once each fetched every change since the token stored
    // before them all and applied it (gigabytes, minutes of the import queue).
    std::atomic<bool> tokenFetchUnderWay_{false};
    // A fetch that failed waits to be fetched again.
    std::atomic<bool> retryWaiting_{false};
};
