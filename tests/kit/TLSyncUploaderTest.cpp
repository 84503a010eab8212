// The upload pass on its own, over a host that keeps the operations it is
// given instead of sending them: what a pass builds and sends, one pass at a
// time, and nothing once the engine is gone.

#include "kit/TLSyncUploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kit/Clipping.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/ModifyRecordsOperation.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "tests/kit/SyncPartFixture.h"
#include "tests/support/Wait.h"

namespace uploadertest {

const std::string kClipping = "C-00000000-0000-4000-8000-000000000001";
const std::string kDeleted = "C-00000000-0000-4000-8000-000000000002";

class TLSyncUploaderTest : public testsupport::SyncPartFixture {
protected:
    TLSyncUploaderTest() : SyncPartFixture("Upload Zone") {}

    std::shared_ptr<Clipping> markedClipping(const std::string& name) {
        auto clipping = std::static_pointer_cast<Clipping>(host_.main->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(name);
        clipping->setText("to go up");
        clipping->setSync(true);
        EXPECT_TRUE(host_.main->save().ok());
        return clipping;
    }
    // Starts a pass and runs the main queue until its build has ended.
    void pass(TLSyncUploader::UploadCompletion completion = nullptr) {
        uploader_.syncDatabaseToCloudKit(std::move(completion));
        testsupport::runMainQueue(3);
    }

    TLSyncUploader uploader_{host_, converter_};
};

TEST_F(TLSyncUploaderTest, APassWithNothingToSendAnswersNoAndHoldsNothing) {
    std::vector<bool> answers;
    pass([&](bool ended, const std::optional<cloud::Error>& error) {
        answers.push_back(ended);
        EXPECT_FALSE(error.has_value());
    });
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(host_.operations.empty());
    EXPECT_EQ(host_.pending->load(), 0);
    EXPECT_EQ(host_.brackets.load(), 0);
}

TEST_F(TLSyncUploaderTest, AMarkedObjectGoesUpInOneModifyWithThePendingDeletions) {
    auto clipping = markedClipping(kClipping);
    TLSettings()->setObject(foundation::PlistValue(foundation::PlistValue::Array{foundation::PlistValue(kDeleted)}),
                            TLUserDefaultsDeleteTransactions);
    EXPECT_EQ(TLSyncUploader::pendingDeletions(), std::vector<std::string>{kDeleted});
    pass();
    auto modifies = host_.kept<cloud::ModifyRecordsOperation>();
    ASSERT_EQ(modifies.size(), 1u);
    ASSERT_EQ(modifies[0]->recordsToSave().size(), 1u);
    const auto& record = modifies[0]->recordsToSave()[0];
    EXPECT_EQ(record.recordID().recordName, kClipping);
    EXPECT_EQ(record.recordID().zoneID.zoneName, "Upload Zone");
    EXPECT_EQ(std::get<std::string>(*record.objectForKey("text")), "to go up");
    ASSERT_EQ(modifies[0]->recordIDsToDelete().size(), 1u);
    EXPECT_EQ(modifies[0]->recordIDsToDelete()[0].recordName, kDeleted);
    // Built, saved unmarked, and under way: its bracket open, its record
    // noted as sending, its blocks counted as work.
    EXPECT_FALSE(clipping->sync().value_or(true));
    EXPECT_FALSE(host_.main->hasChanges());
    EXPECT_EQ(host_.brackets.load(), 1);
    EXPECT_EQ(host_.sendingRecords.load(), 1);
    EXPECT_GT(host_.pending->load(), 0);
}

TEST_F(TLSyncUploaderTest, APassAskedForWhileOneIsUnderWaySendsNothingOfItsOwn) {
    markedClipping(kClipping);
    int answers = 0;
    pass([&](bool, const std::optional<cloud::Error>&) { ++answers; });
    markedClipping(kDeleted);
    pass([&](bool, const std::optional<cloud::Error>&) { ++answers; });
    // The first pass's modify has not ended: the second waits to follow it.
    EXPECT_EQ(host_.kept<cloud::ModifyRecordsOperation>().size(), 1u);
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(host_.passesAsked.load(), 0);
}

TEST_F(TLSyncUploaderTest, NothingRunsOnceTheEngineIsGone) {
    markedClipping(kClipping);
    host_.lifetime.reset();
    bool answered = false;
    pass([&](bool, const std::optional<cloud::Error>&) { answered = true; });
    EXPECT_FALSE(answered);
    EXPECT_TRUE(host_.operations.empty());
    EXPECT_EQ(host_.pending->load(), 0);
    EXPECT_FALSE(uploader_.isSetAside(kClipping, std::nullopt));
}

// The tests' devices shorten the retry a server names no time for; its
// Retry-After still wins, and text that is not seconds changes nothing.
TEST(SyncRetryDelaySetting, StandsForThe30SecondsOnlyWhereTheServerNamedNoTime) {
    EXPECT_EQ(TLSyncUploader::retryDelay(), TLSyncUploader::kUploadRetryDelay);
    EXPECT_EQ(TLSyncUploader::kUploadRetryDelay, 30);
    for (const char* refused : {"", "soon", "5s", "0", "-5", "nan", "inf"})
        EXPECT_FALSE(TLSyncUploader::setRetryDelay(refused)) << refused;
    EXPECT_EQ(TLSyncUploader::retryDelay(), 30);
    ASSERT_TRUE(TLSyncUploader::setRetryDelay("2.5"));
    cloud::Error error(cloud::Error::kZoneBusy, "busy");
    EXPECT_EQ(syncshared::retryDelay(error), 2.5);
    error.retryAfter = 12;
    EXPECT_EQ(syncshared::retryDelay(error), 12);
    ASSERT_TRUE(TLSyncUploader::setRetryDelay("30"));
}

}  // namespace uploadertest
