#pragma once

// What the sync engine's parts (the uploader, the change fetch, the
// reconciler) all need of the engine they work for; each part's own Host adds
// what only it uses. The engine implements every part's Host, and one
// definition of each method here serves them all.

#include <memory>

#include "platform/cloud/RecordZoneID.h"

namespace cloud {
class DatabaseOperation;
}
namespace store {
class Context;
}

class TLSyncEngineHost {
public:
    // The engine itself: a part's blocks hold it weakly, and while one of them
    // runs it keeps the engine (and so the part) alive.
    virtual std::weak_ptr<void> engineLifetime() = 0;
    // A token counting as work under way for as long as a copy of it lives.
    virtual std::shared_ptr<void> busy() const = 0;
    virtual std::shared_ptr<store::Context> importContext() const = 0;
    virtual cloud::RecordZoneID recordZoneID() const = 0;
    virtual void addOperation(const std::shared_ptr<cloud::DatabaseOperation>& operation) = 0;
    virtual void beginUpdates() = 0;
    virtual void endUpdates() = 0;
    // On the given import context's queue: saves it and then the main context.
    virtual bool saveImportedChanges(const std::shared_ptr<store::Context>& importer, const char* failureFormat) = 0;
    // Off the main queue, or on it outside a block of the store's writer:
    // waits until what the main context's saves handed the store's writer is
    // in the file; false when the write failed. A change token moves past
    // fetched records only after this, since the token reaches its file at
    // once: a kill before the writer's turn left the token past records the
    // store never got, and no later fetch from it brought them again.
    virtual bool writeStore() = 0;

protected:
    ~TLSyncEngineHost() = default;
};
