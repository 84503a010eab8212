/*
 * Implements the three host interfaces with counters and no-op stubs. addOperation stores
 * operations under the mutex, and kept() filters them by dynamic type. busy() hands out tokens
 * that hold the pending count up until the token is released. Tests set main and importer before
 * use.
 */
#pragma once
// The engine's side of the change fetch, the uploader and the reconciler, for
// their tests: the operations they add are kept, never sent, and what they
// ask of the engine is counted.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/TLSyncChangeFetcher.h"
#include "kit/TLSyncReconciler.h"
#include "kit/TLSyncUploader.h"
#include "platform/cloud/DatabaseOperation.h"
#include "platform/store/Context.h"

namespace testsupport {

class FakeSyncHost final : public TLSyncChangeFetcher::Host,
                           public TLSyncReconciler::Host,
                           public TLSyncUploader::Host {
public:
    explicit FakeSyncHost(std::string zone) : zone_(std::move(zone)) {}

    // Gives a weak reference to lifetime, which expires once the test resets that field.
    std::weak_ptr<void> engineLifetime() override { return lifetime; }
    std::shared_ptr<void> busy() const override {
        // The shared_ptr calls its deleter even on a null pointer, so pending drops when the last
        // copy of the token goes. The deleter holds its own copy of the counter, so tokens can
        // outlive the host.
        ++*pending;
        return std::shared_ptr<void>(nullptr, [pending = pending](void*) { --*pending; });
    }
    std::shared_ptr<store::Context> mainContext() const override { return main; }
    std::shared_ptr<store::Context> importContext() const override { return importer; }
    cloud::RecordZoneID recordZoneID() const override { return {zone_}; }
    void addOperation(const std::shared_ptr<cloud::DatabaseOperation>& operation) override {
        std::lock_guard lock(mutex);
        operations.push_back(operation);
    }
    // beginUpdates and endUpdates move this counter in opposite directions, so zero means every
    // bracket was closed.
    void beginUpdates() override { ++brackets; }
    void endUpdates() override { --brackets; }
    void setImporting(bool) override {}
    bool saveImportedChanges(const std::shared_ptr<store::Context>&, const char*) override { return true; }
    bool writeStore() override { return true; }
    void noteOwnVersion(const cloud::Record&) override {}
    void noteSending(const std::vector<cloud::Record>& records, bool sending) override {
        // Rises by the record count when sending starts and falls by it when sending ends, so zero
        // means every send was closed.
        sendingRecords += sending ? static_cast<int>(records.size()) : -static_cast<int>(records.size());
    }
    void startUploadPass(TLSyncUploader::UploadCompletion) override { ++passesAsked; }
    void reconcile() override { ++reconciles; }
    void storeChangeToken(const std::optional<cloud::ServerChangeToken>&) override {}
    void ensureSubscription() override { ++subscriptionChecks; }
    void serverAnswered() override { ++answers; }
    void zoneIsGone() override { ++zonesGone; }
    void changeTokenExpired(std::function<void(bool)>) override { ++expiries; }

    // The kept operations of type T, in the order they were added.
    template <class T>
    std::vector<std::shared_ptr<T>> kept() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<T>> out;
        for (const auto& operation : operations)
            if (auto typed = std::dynamic_pointer_cast<T>(operation)) out.push_back(typed);
        return out;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return operations.size();
    }
    // The kept operations' blocks hold their busy tokens until they go.
    void dropOperations() {
        std::lock_guard lock(mutex);
        operations.clear();
    }

    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
    std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<store::Context> main, importer;
    std::mutex mutex;
    std::vector<std::shared_ptr<cloud::DatabaseOperation>> operations;
    std::atomic<int> brackets{0}, sendingRecords{0}, passesAsked{0}, reconciles{0}, subscriptionChecks{0}, answers{0},
        zonesGone{0}, expiries{0};

private:
    std::string zone_;
};

}  // namespace testsupport
