/*
 * Fetches one page of a zone's changes after token_, then queues on callbacks one block per
 * changed record, one per deletion and a final completion, in that order. A failure is reported to
 * the container and leaves the page empty, so the completion gets no token and only the error.
 */
#include "FetchRecordChangesOperation.h"

#include "Container.h"
#include "ZoneServer.h"
#include "platform/dispatch/Queue.h"

namespace cloud {

void FetchRecordChangesOperation::perform(const Reply<std::shared_ptr<ZoneServer>>& server, Container& container,
                                          dispatch::Queue& callbacks) {
    std::optional<Error> error;
    ZoneServer::ChangePage page;
    if (!server) {
        error = server.error();
    } else {
        auto reply = server.value()->fetchChanges(zoneID_, token_, desiredKeys_);
        if (reply) page = std::move(reply).value();
        else error = reply.error();
    }
    if (error) container.storeFailed(*error);
    for (Record& record : page.changed)
        callbacks.async([this, record = std::move(record)] {
            if (changed_ && !isCancelled()) changed_(record);
            // Downloaded assets are removed even when the operation is cancelled or has no changed
            // block.
            removeDownloadedAssets(record);
        });
    for (ZoneServer::Deletion& deletion : page.deleted)
        callbacks.async([this, deletion = std::move(deletion)] {
            if (deleted_ && !isCancelled()) deleted_(deletion.recordID, deletion.recordType);
        });
    callbacks.async(
        [this, error, token = error ? std::optional<ServerChangeToken>() : page.token, more = page.moreComing] {
            // Set before the completion runs, so the completion block can already read the new
            // value.
            moreComing_ = more;
            if (completion_ && !isCancelled()) completion_(token, std::nullopt, error);
            // finish() runs even when cancelled, so the operation always ends.
            finish();
        });
}

}  // namespace cloud
