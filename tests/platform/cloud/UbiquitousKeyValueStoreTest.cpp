// The in-memory key-value store: reads and writes, the account's limits with
// their quota-violation change, and other devices' changes announced on the
// main queue whichever thread they come from.
#include <gtest/gtest.h>

#include <thread>

#include "platform/cloud/MemoryKeyValueStore.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

using cloud::MemoryKeyValueStore;
using cloud::UbiquitousKeyValueStore;
using foundation::PlistValue;

// One recorded notice. reason stays -1 and keys stays empty when the notice's info lacks them.
struct Heard {
    int64_t reason = -1;
    std::vector<std::string> keys;
    bool onMainThread = false;
    const void* object = nullptr;
};

// The observer is filtered to &store_. Members are built before the constructor body runs, so the
// address is valid when the observer is added.
class UbiquitousKeyValueStoreTest : public ::testing::Test {
protected:
    // This store's announcements only: another store's, still queued from an
    // earlier test, are not this test's.
    UbiquitousKeyValueStoreTest() {
        token_ = foundation::NotificationCenter::defaultCenter().addObserver(
            UbiquitousKeyValueStore::kDidChangeExternallyNotification, &store_,
            [this](const foundation::Notification& n) {
                Heard heard;
                if (auto* reason = n.info<int64_t>(UbiquitousKeyValueStore::kChangeReasonKey)) heard.reason = *reason;
                if (auto* keys = n.info<std::vector<std::string>>(UbiquitousKeyValueStore::kChangedKeysKey))
                    heard.keys = *keys;
                heard.onMainThread = dispatch::Queue::main()->isCurrent();
                heard.object = n.object;
                heard_.push_back(heard);
            });
    }
    // The destructor body runs before store_ is destroyed, so the observer is removed while the
    // store still exists.
    ~UbiquitousKeyValueStoreTest() override { foundation::NotificationCenter::defaultCenter().removeObserver(token_); }

    MemoryKeyValueStore store_;
    std::vector<Heard> heard_;
    foundation::NotificationCenter::Token token_;
};

// Local writes, removals and synchronize are all the store's own doing and produce no notices.
TEST_F(UbiquitousKeyValueStoreTest, WritesAreReadBackAndNeverAnnounced) {
    store_.setObject(PlistValue(int64_t(50)), "limit");
    store_.setObject(PlistValue(std::vector<std::string>{"a", "b"}), "searches");
    EXPECT_EQ(store_.objectForKey("limit").asInteger(), 50);
    EXPECT_EQ(store_.objectForKey("searches").asStringArray(), (std::vector<std::string>{"a", "b"}));
    store_.removeObjectForKey("limit");
    EXPECT_TRUE(store_.objectForKey("limit").isNull());
    // Only "searches" is left after "limit" is removed.
    EXPECT_EQ(store_.dictionaryRepresentation().size(), 1u);
    EXPECT_TRUE(store_.synchronize());
    EXPECT_EQ(store_.synchronizeCount(), 1);
    // Drains the main queue, so any notice that had been queued would already be recorded before
    // the check below.
    dispatch::MainQueue::runUntilIdle();
    EXPECT_TRUE(heard_.empty());
}

// Three refused writes: a 65-byte key, "k" replaced by an oversized value, and a new key "big"
// with the same value. Each must leave the dictionary exactly as {k: kept}, and each produces one
// quota-violation notice.
TEST_F(UbiquitousKeyValueStoreTest, AWritePastTheLimitsWritesNothingAndIsAnnouncedAsAQuotaViolation) {
    store_.setObject(PlistValue("kept"), "k");
    // The value alone is kMaxTotalBytes long. The row that replaces "k" is refused as well as the
    // row that adds a new key, so the replaced value does not make room for it.
    std::string big(UbiquitousKeyValueStore::kMaxTotalBytes, 'x');
    struct Row {
        std::string key;
        PlistValue value;
    };
    for (const Row& row :
         {Row{std::string(65, 'k'), PlistValue("v")}, Row{"k", PlistValue(big)}, Row{"big", PlistValue(big)}}) {
        store_.setObject(row.value, row.key);
        EXPECT_EQ(store_.dictionaryRepresentation(), (PlistValue::Dictionary{{"k", PlistValue("kept")}}));
    }
    EXPECT_EQ(store_.objectForKey("k").stringValue(), "kept");
    EXPECT_EQ(store_.refusedWrites(), 3);
    dispatch::MainQueue::runUntilIdle();
    ASSERT_EQ(heard_.size(), 3u);
    EXPECT_EQ(heard_[2].reason, UbiquitousKeyValueStore::kQuotaViolationChange);
    // The notices arrive in the order of the writes, so the third is the one for "big".
    EXPECT_EQ(heard_[2].keys, std::vector<std::string>{"big"});

    // A separate store that the fixture's observer does not watch. Only its counters and contents
    // are checked.
    MemoryKeyValueStore many;
    for (size_t i = 0; i < UbiquitousKeyValueStore::kMaxKeys; ++i)
        many.setObject(PlistValue(int64_t(1)), std::to_string(i));
    many.setObject(PlistValue(int64_t(1)), "one more");
    // The key count is unchanged by a replacement, so this write is accepted; only "one more" is
    // counted as refused.
    many.setObject(PlistValue(int64_t(2)), "0");  // replacing stays within the limit
    EXPECT_EQ(many.refusedWrites(), 1);
    EXPECT_EQ(many.objectForKey("0").asInteger(), 2);
}

// The change is made from a worker thread. Its values are applied by the call itself, while its
// notice waits for the main queue.
TEST_F(UbiquitousKeyValueStoreTest, AnotherDevicesChangeIsAnnouncedOnTheMainQueueInOrder) {
    store_.setObject(PlistValue("old"), "gone");
    std::thread worker([this] {
        // A null PlistValue in the change removes that key, so "gone" disappears from the store.
        store_.simulateExternalChange(UbiquitousKeyValueStore::kServerChange,
                                      {{"limit", PlistValue(int64_t(50))}, {"gone", PlistValue()}});
    });
    worker.join();
    EXPECT_TRUE(heard_.empty()) << "nothing before the main queue runs";
    // The new values are readable right after the worker ends, before any notice has been
    // delivered.
    EXPECT_EQ(store_.objectForKey("limit").asInteger(), 50);
    EXPECT_TRUE(store_.objectForKey("gone").isNull());
    dispatch::MainQueue::runUntilIdle();
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].reason, UbiquitousKeyValueStore::kServerChange);
    // The changed keys are listed in the order the change gave them.
    EXPECT_EQ(heard_[0].keys, (std::vector<std::string>{"limit", "gone"}));
    EXPECT_TRUE(heard_[0].onMainThread);
    EXPECT_EQ(heard_[0].object, &store_);
}

// Repeated calls return one shared store. setDefaultStore replaces it, and passing null stops
// returning the replacement.
TEST_F(UbiquitousKeyValueStoreTest, TheDefaultStoreIsOneUntilReplaced) {
    auto first = UbiquitousKeyValueStore::defaultStore();
    EXPECT_EQ(first, UbiquitousKeyValueStore::defaultStore());
    auto mine = std::make_shared<MemoryKeyValueStore>();
    UbiquitousKeyValueStore::setDefaultStore(mine);
    EXPECT_EQ(UbiquitousKeyValueStore::defaultStore(), mine);
    UbiquitousKeyValueStore::setDefaultStore(nullptr);
    EXPECT_NE(UbiquitousKeyValueStore::defaultStore(), mine);
}

}  // namespace
