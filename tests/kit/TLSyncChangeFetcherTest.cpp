// The change fetch on its own, over a host that keeps the operations it is
// given instead of sending them: what a fetch and a token fetch start, one
// token fetch at a time, and the stored token. What a page does to the store
// is tested through the engine (TLCloudKitSyncManagerTest).

#include "kit/TLSyncChangeFetcher.h"

#include <gtest/gtest.h>

#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/kit/SyncPartFixture.h"

namespace fetchertest {

class TLSyncChangeFetcherTest : public testsupport::SyncPartFixture {
protected:
    TLSyncChangeFetcherTest() : SyncPartFixture("Fetch Zone") {}

    void SetUp() override {
        SyncPartFixture::SetUp();
        fetchPosts_ = foundation::NotificationCenter::defaultCenter().addObserver(
            TLSyncManagerFetchChangesNotification, nullptr, [this](const foundation::Notification&) { ++posts_; });
    }
    void TearDown() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(fetchPosts_);
        SyncPartFixture::TearDown();
    }

    static cloud::ServerChangeToken token(int64_t changeNumber) {
        return cloud::ServerChangeToken::make({"store", "Fetch Zone", "1", changeNumber});
    }

    TLSyncChangeFetcher fetcher_{host_, converter_};
    uint64_t fetchPosts_ = 0;
    std::atomic<int> posts_{0};
};

TEST_F(TLSyncChangeFetcherTest, AFetchReadsTheHostsZoneInsideAnUpdateBracket) {
    fetcher_.fetchChanges(token(7), nullptr);
    const auto fetches = host_.kept<cloud::FetchRecordChangesOperation>();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(host_.count(), 1u);
    EXPECT_EQ(fetches[0]->recordZoneID().zoneName, "Fetch Zone");
    EXPECT_EQ(host_.brackets.load(), 1) << "closed once the page is saved";
    EXPECT_EQ(posts_.load(), 1);
}

TEST_F(TLSyncChangeFetcherTest, WithoutAnImportContextAFetchAnswersNoAndStartsNothing) {
    host_.importer.reset();
    std::vector<bool> answers;
    fetcher_.fetchChanges(std::nullopt, [&](bool success) { answers.push_back(success); });
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(host_.count(), 0u);
    EXPECT_EQ(host_.brackets.load(), 0);

    fetcher_.setShouldGetUpdatedToken(true);
    fetcher_.getLatestServerChangeToken();
    EXPECT_EQ(host_.count(), 0u);
}

TEST_F(TLSyncChangeFetcherTest, ATokenFetchRunsOnlyWhenAskedForAndOneAtATime) {
    fetcher_.getLatestServerChangeToken();
    EXPECT_EQ(host_.count(), 0u) << "not asked for";

    fetcher_.setShouldGetUpdatedToken(true);
    fetcher_.getLatestServerChangeToken();
    EXPECT_EQ(host_.kept<cloud::FetchRecordChangesOperation>().size(), 1u);
    EXPECT_FALSE(fetcher_.shouldGetUpdatedToken()) << "the request was taken up";
    EXPECT_EQ(host_.brackets.load(), 0) << "a token fetch opens no bracket";

    // Asked again while the first is under way: the request waits for its end.
    fetcher_.setShouldGetUpdatedToken(true);
    fetcher_.getLatestServerChangeToken();
    EXPECT_EQ(host_.count(), 1u);
    EXPECT_TRUE(fetcher_.shouldGetUpdatedToken());
}

TEST_F(TLSyncChangeFetcherTest, TheTokenIsKeptInTheSettingsAndUnreadableBytesReadAsNone) {
    EXPECT_EQ(TLSyncChangeFetcher::storedToken(), std::nullopt);
    TLSyncChangeFetcher::storeToken(token(42));
    EXPECT_EQ(TLSyncChangeFetcher::storedToken(), token(42));
    TLSyncChangeFetcher::storeToken(std::nullopt);
    EXPECT_TRUE(TLSettings()->objectForKey(TLUserDefaultsCloudKitServerChangeToken).isNull());

    TLSettings()->setObject(foundation::Data::fromString("not a token"), TLUserDefaultsCloudKitServerChangeToken);
    EXPECT_EQ(TLSyncChangeFetcher::storedToken(), std::nullopt);
}

}  // namespace fetchertest
