/*
 * Commits saves and deletes in one modifyRecords call, then queues per-record blocks and a final
 * completion on callbacks. serialZone() gives Database the zone name whose queue orders this
 * operation against other modifies of that zone.
 */
#include "ModifyRecordsOperation.h"

#include "Container.h"
#include "ZoneServer.h"
#include "platform/dispatch/Queue.h"

namespace cloud {

std::string ModifyRecordsOperation::serialZone() const {
    // Only the first item's zone is looked at: saving in zone A while deleting in zone B
    // serialises on A.
    if (!recordsToSave_.empty()) return recordsToSave_.front().recordID().zoneID.zoneName;
    if (!recordIDsToDelete_.empty()) return recordIDsToDelete_.front().zoneID.zoneName;
    return {};
}

void ModifyRecordsOperation::perform(const Reply<std::shared_ptr<ZoneServer>>& server, Container& container,
                                     dispatch::Queue& callbacks) {
    std::optional<Error> error;
    ZoneServer::ModifyResult result;
    if (!server) {
        error = server.error();
    } else {
        auto reply = server.value()->modifyRecords(recordsToSave_, recordIDsToDelete_);
        if (reply) result = std::move(reply).value();
        else error = reply.error();
    }
    if (error) container.storeFailed(*error);
    if (perRecord_) {
        // On success per-record blocks go only to the records the server returned as saved;
        // deletions get none.
        if (!error) {
            for (const Record& record : result.saved)
                callbacks.async([this, record] {
                    if (!isCancelled()) perRecord_(record, record.recordID(), std::nullopt);
                });
        } else if (error->code == Error::kPartialFailure) {
            // On a partial failure the records sent are walked in their input order, and a block
            // is queued only for those that have an entry. Any other error queues no per-record
            // block.
            for (const Record& record : recordsToSave_) {
                auto it = error->partialErrors.find(record.recordID());
                if (it == error->partialErrors.end()) continue;
                Error item = *it->second;
                callbacks.async([this, id = record.recordID(), item] {
                    if (!isCancelled()) perRecord_(std::nullopt, id, item);
                });
            }
        }
    }
    callbacks.async([this, result = std::move(result), error] {
        // After a failure result is default-constructed, so the completion gets empty lists with
        // the error.
        if (completion_ && !isCancelled()) completion_(result.saved, result.deleted, error);
        finish();
    });
}

}  // namespace cloud
