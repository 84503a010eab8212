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
#include "kit/TLSyncUploader.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/cloud/FetchRecordsOperation.h"
#include "platform/cloud/ModifyRecordsOperation.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Context.h"
#include "tests/kit/SyncPartFixture.h"
#include "tests/support/Wait.h"

namespace reconcilertest {

// Fixed record names for one list and one clipping, shared by the tests below.
const std::string kList = "L-00000000-0000-4000-8000-000000000001";
const std::string kClipping = "C-00000000-0000-4000-8000-000000000001";

// The fixture's host is built over the zone named here; later tests check that records made from
// local objects land in this zone.
class TLSyncReconcilerTest : public testsupport::SyncPartFixture {
protected:
    TLSyncReconcilerTest() : SyncPartFixture("Reconcile Zone") {}

    void SetUp() override {
        SyncPartFixture::SetUp();
        // Collects the text of each status notification, or "nil" when it carries no string, so a
        // cleared status line shows as "nil"; statuses_ is guarded by host_.mutex for both this
        // observer and statuses().
        statusToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
            TLShowSyncStatusNotification, nullptr, [this](const foundation::Notification& n) {
                const auto* text = n.valueAs<std::string>();
                std::lock_guard lock(host_.mutex);
                statuses_.push_back(text ? *text : "nil");
            });
    }
    // The observer captures this, so it is removed before the fixture goes away.
    void TearDown() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(statusToken_);
        SyncPartFixture::TearDown();
    }
    // Returns a copy taken under the lock, not a reference into the shared vector.
    std::vector<std::string> statuses() {
        std::lock_guard lock(host_.mutex);
        return statuses_;
    }

    // Declared before reconciler_, which is given it, so it is built first.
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

// With no import context the reconcile posts a nil status and starts no operation.
TEST_F(TLSyncReconcilerTest, WithoutAnImportContextTheStatusLineIsCleared) {
    host_.importer.reset();
    reconciler_.compareListRecords({}, {}, {});
    EXPECT_EQ(statuses(), std::vector<std::string>{"nil"});
    EXPECT_EQ(host_.count(), 0u);
}

// A server record with no local object is fetched first: one records fetch inside one update
// bracket, and no modify yet.
TEST_F(TLSyncReconcilerTest, ARecordMissingHereIsFetchedBeforeAnythingGoesUp) {
    cloud::Record record(Clipping::kEntityName, cloud::RecordID{kClipping, host_.recordZoneID()});
    reconciler_.compareListRecords({}, {record}, {});
    EXPECT_EQ(host_.kept<cloud::FetchRecordsOperation>().size(), 1u);
    EXPECT_TRUE(host_.kept<cloud::ModifyRecordsOperation>().empty());
    EXPECT_EQ(host_.brackets.load(), 1);
    EXPECT_EQ(statuses(), std::vector<std::string>{"Syncing from the account"});
}

// A local list with no server record goes up as a modify built in the fixture's zone; the test
// polls because the uploader builds it asynchronously.
TEST_F(TLSyncReconcilerTest, AnObjectMissingThereGoesUpThroughTheUploader) {
    host_.importer->performBlockAndWait([&] {
        auto list = std::static_pointer_cast<List>(host_.importer->insertNewObject(List::kEntityName));
        list->setListID(kList);
        list->setName("Work");
        ASSERT_TRUE(host_.importer->save().ok());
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

// In the cloud domain a code maps to a fixed title; any other domain, even with the same code,
// falls back to the error's own localized description.
TEST_F(TLSyncReconcilerTest, CloudErrorsHaveTitlesOfTheirCode) {
    EXPECT_EQ(TLSyncReconciler::errorDescriptionForError(foundation::Error(cloud::Error::kDomain, 14)),
              "Server Record Changed");
    EXPECT_EQ(TLSyncReconciler::errorDescriptionForError(foundation::Error(cloud::Error::kDomain, 28)),
              "User Deleted Zone");
    const foundation::Error other("SomeDomain", 14, "its own words");
    EXPECT_EQ(TLSyncReconciler::errorDescriptionForError(other), other.localizedDescription());
}

}  // namespace reconcilertest
