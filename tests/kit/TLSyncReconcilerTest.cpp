// The reconcile on its own, over a host that keeps the operations it is
// given instead of sending them: what it fetches, what it uploads through the
// uploader, and its titles for cloud errors.

#include "kit/TLSyncReconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLSyncRecordConverter.h"
#include "kit/TLSyncUploader.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/cloud/FetchRecordsOperation.h"
#include "platform/cloud/ModifyRecordsOperation.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Context.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace reconcilertest {

namespace fs = std::filesystem;

const std::string kList = "L-00000000-0000-4000-8000-000000000001";
const std::string kClipping = "C-00000000-0000-4000-8000-000000000001";

// The engine's side of both the reconciler and the uploader it sends with.
class EngineHost final : public TLSyncReconciler::Host, public TLSyncUploader::Host {
public:
    std::weak_ptr<void> engineLifetime() override { return lifetime; }
    std::shared_ptr<void> busy() const override {
        ++*pending;
        return std::shared_ptr<void>(nullptr, [pending = pending](void*) { --*pending; });
    }
    std::shared_ptr<store::Context> mainContext() const override { return main; }
    std::shared_ptr<store::Context> importContext() const override { return import; }
    cloud::RecordZoneID recordZoneID() const override { return {"Reconcile Zone"}; }
    // Kept, never sent: the test reads what would have gone.
    void addOperation(const std::shared_ptr<cloud::DatabaseOperation>& operation) override {
        std::lock_guard lock(mutex);
        operations.push_back(operation);
    }
    void beginUpdates() override { ++brackets; }
    void endUpdates() override { --brackets; }
    void setImporting(bool) override {}
    bool saveImportedChanges(const char*) override { return true; }
    void noteOwnVersion(const cloud::Record&) override {}
    void noteSending(const std::vector<cloud::Record>&, bool) override {}
    void startUploadPass(TLSyncUploader::UploadCompletion) override {}
    void reconcile() override {}
    void storeChangeToken(const std::optional<cloud::ServerChangeToken>&) override {}
    void ensureSubscription() override { ++subscriptionChecks; }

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

    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
    std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<store::Context> main, import;
    std::mutex mutex;
    std::vector<std::shared_ptr<cloud::DatabaseOperation>> operations;
    std::atomic<int> brackets{0}, subscriptionChecks{0};
};

class TLSyncReconcilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = std::make_shared<TLDatabaseManager>(TLDatabaseManager::Configuration{
            fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", home_.dataHome() / "Tavlo", 200});
        ASSERT_TRUE(database_->persistentStoreCoordinator()->hasStore());
        host_.main = database_->managedObjectContext();
        host_.import = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
        host_.import->performBlockAndWait([&] { host_.import->setParentContext(host_.main); });
        statusToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
            TLShowSyncStatusNotification, nullptr, [this](const foundation::Notification& n) {
                const auto* text = n.valueAs<std::string>();
                std::lock_guard lock(host_.mutex);
                statuses_.push_back(text ? *text : "nil");
            });
    }
    void TearDown() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(statusToken_);
        // The kept operations' blocks hold their busy tokens until they go.
        std::lock_guard lock(host_.mutex);
        host_.operations.clear();
    }
    std::vector<std::string> statuses() {
        std::lock_guard lock(host_.mutex);
        return statuses_;
    }

    testsupport::TempHome home_;
    std::shared_ptr<TLDatabaseManager> database_;
    EngineHost host_;
    TLSyncRecordConverter converter_{{"Reconcile Zone"}, [](const std::string&) {}};
    TLSyncUploader uploader_{host_, converter_};
    TLSyncReconciler reconciler_{host_, converter_, uploader_};
    uint64_t statusToken_ = 0;
    std::vector<std::string> statuses_;
};

TEST_F(TLSyncReconcilerTest, DiagnosticsFetchTheWholeZoneAndCheckTheSubscription) {
    reconciler_.runCloudKitDiagnostics();
    EXPECT_EQ(host_.kept<cloud::FetchRecordChangesOperation>().size(), 1u);
    EXPECT_EQ(host_.count(), 1u);
    EXPECT_EQ(host_.subscriptionChecks.load(), 1);
    EXPECT_EQ(statuses(), std::vector<std::string>{"Fetching records"});
}

TEST_F(TLSyncReconcilerTest, WithoutAnImportContextTheStatusLineIsCleared) {
    host_.import.reset();
    reconciler_.compareListRecords({}, {}, {});
    EXPECT_EQ(statuses(), std::vector<std::string>{"nil"});
    EXPECT_EQ(host_.count(), 0u);
}

TEST_F(TLSyncReconcilerTest, ARecordMissingHereIsFetchedBeforeAnythingGoesUp) {
    cloud::Record record(Clipping::kEntityName, cloud::RecordID{kClipping, host_.recordZoneID()});
    reconciler_.compareListRecords({}, {record}, {});
    EXPECT_EQ(host_.kept<cloud::FetchRecordsOperation>().size(), 1u);
    EXPECT_TRUE(host_.kept<cloud::ModifyRecordsOperation>().empty());
    EXPECT_EQ(host_.brackets.load(), 1);
    EXPECT_EQ(statuses(), std::vector<std::string>{"Syncing from the account"});
}

TEST_F(TLSyncReconcilerTest, AnObjectMissingThereGoesUpThroughTheUploader) {
    host_.import->performBlockAndWait([&] {
        auto list = std::static_pointer_cast<List>(host_.import->insertNewObject(List::kEntityName));
        list->setListID(kList);
        list->setName("Work");
        ASSERT_TRUE(host_.import->save().ok());
    });
    reconciler_.compareListRecords({}, {}, {});
    // The upload reads the objects on the import context's queue first.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !host_.kept<cloud::ModifyRecordsOperation>().empty(); }));
    const auto modify = host_.kept<cloud::ModifyRecordsOperation>().front();
    ASSERT_EQ(modify->recordsToSave().size(), 1u);
    EXPECT_EQ(modify->recordsToSave()[0].recordID().recordName, kList);
    EXPECT_EQ(modify->recordsToSave()[0].recordID().zoneID.zoneName, "Reconcile Zone");
    EXPECT_TRUE(host_.kept<cloud::FetchRecordsOperation>().empty());
}

TEST_F(TLSyncReconcilerTest, CloudErrorsHaveTitlesOfTheirCode) {
    EXPECT_EQ(TLSyncReconciler::errorDescriptionForError(foundation::Error(cloud::Error::kDomain, 14)),
              "Server Record Changed");
    EXPECT_EQ(TLSyncReconciler::errorDescriptionForError(foundation::Error(cloud::Error::kDomain, 28)),
              "User Deleted Zone");
    const foundation::Error other("SomeDomain", 14, "its own words");
    EXPECT_EQ(TLSyncReconciler::errorDescriptionForError(other), other.localizedDescription());
}

}  // namespace reconcilertest
