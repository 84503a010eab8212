/*
 * Fetches records by ID in one request, then queues a per-record block for each fetched item and a
 * final completion. The found map is shared by those blocks and filled as each one runs, so the
 * completion, queued last, sees every record the earlier blocks stored.
 */
#include "FetchRecordsOperation.h"

#include "Container.h"
#include "ZoneServer.h"
#include "platform/dispatch/Queue.h"

namespace cloud {

void FetchRecordsOperation::perform(const Reply<std::shared_ptr<ZoneServer>>& server, Container& container,
                                    dispatch::Queue& callbacks) {
    std::optional<Error> error;
    std::vector<ZoneServer::FetchedRecord> fetched;
    if (!server) {
        error = server.error();
    } else {
        auto reply = server.value()->fetchRecords(recordIDs_, desiredKeys_);
        if (reply) fetched = std::move(reply).value();
        else error = reply.error();
    }
    if (error) container.storeFailed(*error);
    auto found = std::make_shared<std::map<RecordID, Record>>();
    Error partial(Error::kPartialFailure, "Failed to fetch some records");
    for (ZoneServer::FetchedRecord& item : fetched) {
        // Per-item errors are gathered here, before any block runs, so the completion's error is
        // fixed now.
        if (item.error) partial.partialErrors[item.recordID] = std::make_shared<Error>(*item.error);
        callbacks.async([this, item = std::move(item), found] {
            if (perRecord_ && !isCancelled()) perRecord_(item.record, item.recordID, item.error);
            if (item.record) {
                removeDownloadedAssets(*item.record);
                Record kept = *item.record;
                found->emplace(item.recordID, std::move(kept));
            }
        });
    }
    // A whole-request error wins; item errors become a partial failure only when the request
    // itself succeeded. For example, three IDs with one missing give a map of two and a partial
    // failure with one entry.
    if (!error && !partial.partialErrors.empty()) error = partial;
    callbacks.async([this, found, error] {
        if (completion_ && !isCancelled()) completion_(*found, error);
        finish();
    });
}

}  // namespace cloud
