/*
 * Runs database work on dispatch queues and hands each piece the zone server that the weakly held
 * container yields, or an error when the container has expired. Operations that report a serial
 * zone run on one serial queue per zone name, so modifies of one zone run one after another. Other
 * operations run directly on their own pooled callback queue. The single-record calls wrap a
 * ModifyRecordsOperation and reduce its lists to one value. The fetch calls go through run(),
 * which does the request synchronously on a fresh pooled serial queue.
 */
#include "Database.h"

#include "Container.h"
#include "ModifyRecordsOperation.h"
#include "ZoneServer.h"
#include "platform/dispatch/Queue.h"

namespace cloud {

namespace {

// The error every path reports when the weak container reference no longer locks.
Error containerGone() { return Error(Error::kNetworkUnavailable, "The cloud container is gone"); }

}  // namespace

Database::Database(std::weak_ptr<Container> container) : container_(std::move(container)) {}

// Returns the same queue for a zone name on every call. operator[] inserts an empty slot that the
// next line fills, and the lock keeps two threads adding one zone from making two queues.
std::shared_ptr<dispatch::Queue> Database::zoneQueue(const std::string& zoneName) {
    std::lock_guard lock(mutex_);
    auto& queue = zoneQueues_[zoneName];
    if (!queue) queue = dispatch::Queue::createSerial("com.tavlo.cloud.zone");
    return queue;
}

// perform runs on the work queue and only queues its blocks on callbacks, a fresh queue per
// operation. So the zone queue moves on to the next operation once perform returns, while this
// operation's blocks still run in order on their own queue.
void Database::addOperation(std::shared_ptr<DatabaseOperation> operation) {
    const std::string zone = operation->serialZone();
    // Drained on the global queues' workers: a queue with a thread of its own
    // per operation kept hundreds of threads under a burst of saves (an
    // upload and a fetch of its push for every few saves).
    auto callbacks = dispatch::Queue::createPooledSerial("com.tavlo.cloud.operation");
    // With an empty serial zone (for example, a modify with nothing to save or delete), perform
    // and its blocks share the callbacks queue.
    auto work = zone.empty() ? callbacks : zoneQueue(zone);
    // The closure holds a copy of the weak pointer and not this, so queued work does not depend on
    // the Database still existing.
    work->async([operation, callbacks, container = container_] {
        auto owner = container.lock();
        if (!owner) {
            // Nothing to serve it: the operation still ends, with an error.
            auto stand = Container::make({}, {}, {});
            operation->perform(Reply<std::shared_ptr<ZoneServer>>(containerGone()), *stand, *callbacks);
        } else {
            operation->perform(owner->server(), *owner, *callbacks);
        }
        // Keeps the operation until its last block has run.
        callbacks->async([operation] {});
    });
}

void Database::run(std::function<void(const Reply<std::shared_ptr<ZoneServer>>&)> work) {
    // Each call makes its own queue, so run() calls are not ordered against each other or against
    // the zone queues.
    dispatch::Queue::createPooledSerial("com.tavlo.cloud.request")
        ->async([work = std::move(work), container = container_] {
            auto owner = container.lock();
            if (!owner) return work(containerGone());
            auto server = owner->server();
            work(server);
        });
}

void Database::saveRecord(Record record,
                          std::function<void(const std::optional<Record>&, const std::optional<Error>&)> completion) {
    auto operation =
        std::make_shared<ModifyRecordsOperation>(std::vector<Record>{std::move(record)}, std::vector<RecordID>{});
    operation->setModifyRecordsCompletionBlock([completion](const std::vector<Record>& saved,
                                                            const std::vector<RecordID>&,
                                                            const std::optional<Error>& error) {
        if (!completion) return;
        // One record: its own error is the answer.
        if (error && error->code == Error::kPartialFailure && !error->partialErrors.empty())
            return completion(std::nullopt, *error->partialErrors.begin()->second);
        // On success saved holds the one record; when the whole request fails saved is empty and
        // the error passes through unchanged.
        completion(saved.empty() ? std::nullopt : std::optional<Record>(saved.front()), error);
    });
    addOperation(operation);
}

void Database::deleteRecordWithID(
    RecordID recordID, std::function<void(const std::optional<RecordID>&, const std::optional<Error>&)> completion) {
    auto operation = std::make_shared<ModifyRecordsOperation>(std::vector<Record>{}, std::vector<RecordID>{recordID});
    operation->setModifyRecordsCompletionBlock([completion](const std::vector<Record>&,
                                                            const std::vector<RecordID>& deleted,
                                                            const std::optional<Error>& error) {
        // Same reduction as saveRecord: the first deleted ID, or nothing when the request failed.
        if (completion) completion(deleted.empty() ? std::nullopt : std::optional<RecordID>(deleted.front()), error);
    });
    addOperation(operation);
}

void Database::fetchRecordZoneWithID(
    RecordZoneID zoneID,
    std::function<void(const std::optional<RecordZoneID>&, const std::optional<Error>&)> completion) {
    auto container = container_;
    run([zoneID, completion, container](const Reply<std::shared_ptr<ZoneServer>>& server) {
        if (!server) return completion(std::nullopt, server.error());
        auto reply = server.value()->fetchZone(zoneID);
        if (!reply) {
            // Only this fetch reports a store failure to the container; the subscription fetches
            // below do not.
            if (auto owner = container.lock()) owner->storeFailed(reply.error());
            return completion(std::nullopt, reply.error());
        }
        completion(reply.value(), std::nullopt);
    });
}

void Database::fetchSubscriptionWithID(
    std::string subscriptionID,
    std::function<void(const std::optional<Subscription>&, const std::optional<Error>&)> completion) {
    run([subscriptionID, completion](const Reply<std::shared_ptr<ZoneServer>>& server) {
        if (!server) return completion(std::nullopt, server.error());
        // All subscriptions are fetched and searched in order; the first with a matching ID is
        // answered.
        auto reply = server.value()->fetchSubscriptions();
        if (!reply) return completion(std::nullopt, reply.error());
        for (const Subscription& subscription : reply.value())
            if (subscription.subscriptionID == subscriptionID) return completion(subscription, std::nullopt);
        completion(std::nullopt, Error(Error::kUnknownItem, "No subscription \"" + subscriptionID + "\""));
    });
}

void Database::fetchAllSubscriptions(
    std::function<void(const std::vector<Subscription>&, const std::optional<Error>&)> completion) {
    run([completion](const Reply<std::shared_ptr<ZoneServer>>& server) {
        if (!server) return completion({}, server.error());
        auto reply = server.value()->fetchSubscriptions();
        if (!reply) return completion({}, reply.error());
        completion(reply.value(), std::nullopt);
    });
}

}  // namespace cloud
