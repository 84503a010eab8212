// The key-value store over each back-end: two devices of one account in this
// process, each with its own copy, and what they are told on the main queue.
#include <gtest/gtest.h>

#include <fstream>

#include "CloudTestSupport.h"
#include "platform/cloud/StoredKeyValueStore.h"
#include "platform/cloud/ZoneServer.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

using cloud::Configuration;
using cloud::StoredKeyValueStore;
using cloud::UbiquitousKeyValueStore;
using foundation::PlistValue;

// This key is the one the notification handler reads back from the posting store, so each recorded
// notice carries the value the store held when it was delivered.
constexpr const char* kClipboardSize = "TLUserDefaultsClipboardSize";

// Embedded accounts never give a reason to skip. Each account name gets its own folder,
// cloud-<name>, so "tester" and "other" are separate stores under the same temporary root.
struct EmbeddedAccount {
    static std::optional<std::string> unavailable() { return std::nullopt; }
    // A fresh account; unreachable: one whose store cannot be opened.
    static Configuration make(const std::filesystem::path& root, const std::string& name, bool unreachable = false) {
        Configuration configuration;
        configuration.account = name;
        if (unreachable) {
            // A regular file is written where a folder would have to be. The store folder below it
            // can then never be created, and opening the store fails.
            std::ofstream(root / "a-file") << "x";
            configuration.folder = root / "a-file" / "Cloud";
        } else {
            configuration.folder = root / ("cloud-" + name);
        }
        return configuration;
    }
};

// Tests of this account type are skipped, with the shared server's reason, when no PostgreSQL
// server is available.
struct PostgresAccount {
    static std::optional<std::string> unavailable() {
        if (testsupport::PostgresServer::shared()) return std::nullopt;
        return testsupport::PostgresServer::skipReason();
    }
    static Configuration make(const std::filesystem::path& root, const std::string& name, bool unreachable = false) {
        Configuration configuration;
        configuration.account = name;
        configuration.backend = Configuration::kPostgreSQLBackend;
        // A host value starting with a slash names a socket directory for libpq. "no-server" under
        // the temporary root was never created, so the connection cannot succeed.
        configuration.connection = unreachable ? "host=" + (root / "no-server").string() + " dbname=none"
                                               : testsupport::PostgresServer::shared()->databaseForCurrentTest();
        return configuration;
    }
};

// One recorded notice. reason stays -1 and keys stays empty when the notice's info lacks them.
// clipboardSize stays null unless the posting store is device A's or B's.
struct Heard {
    const void* store = nullptr;
    int64_t reason = -1;
    std::vector<std::string> keys;
    bool onMainThread = false;
    PlistValue clipboardSize;
};

// Typed over the account kinds. SetUp first asks the account type for a reason to skip, then makes
// account "tester" with devices A and B on it, and observes every store's external-change notice.
template <class Account>
class StoredKeyValueStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto reason = Account::unavailable();
        TAVLO_SKIP_WITHOUT_SETUP(!reason, *reason);
        account_ = Account::make(home_.root(), "tester");
        a_ = device("device-a", account_);
        b_ = device("device-b", account_);
        token_ = foundation::NotificationCenter::defaultCenter().addObserver(
            UbiquitousKeyValueStore::kDidChangeExternallyNotification, nullptr,
            [this](const foundation::Notification& n) {
                // The observer was added with a null object, so it hears every store in the
                // process. heardBy later picks out one device's notices by store pointer.
                Heard heard;
                heard.store = n.object;
                if (auto* reason = n.info<int64_t>(UbiquitousKeyValueStore::kChangeReasonKey)) heard.reason = *reason;
                if (auto* keys = n.info<std::vector<std::string>>(UbiquitousKeyValueStore::kChangedKeysKey))
                    heard.keys = *keys;
                // Recorded so tests can check the notice was delivered on the main queue,
                // whichever thread caused it.
                heard.onMainThread = dispatch::Queue::main()->isCurrent();
                // Only this test's devices are alive to be read.
                for (const auto* device : {&a_, &b_})
                    if (*device && (*device)->store.get() == n.object)
                        heard.clipboardSize = (*device)->store->objectForKey(kClipboardSize);
                // Notices from stores other than A and B, such as device C's, are recorded too,
                // with a null clipboardSize.
                heard_.push_back(heard);
            });
        // Set only after the observer exists. A test skipped earlier in SetUp then never removes a
        // token that was never issued.
        subscribed_ = true;
    }
    void TearDown() override {
        // Nothing of this test's devices left on the main queue for the next.
        a_.reset();
        b_.reset();
        // The devices are dropped first, so any notice still queued finds null device pointers.
        // Pumping before the observer is removed lets such notices arrive while this fixture still
        // listens.
        testsupport::pumpFor(std::chrono::milliseconds(20));
        if (subscribed_) foundation::NotificationCenter::defaultCenter().removeObserver(token_);
    }

    // A device: its container (swappable, as a change of settings would) and its store.
    struct Device {
        // Replaced by use(); the store sees the new container at its next call through the
        // provider below.
        std::shared_ptr<cloud::Container> container;
        std::shared_ptr<StoredKeyValueStore> store;
    };
    // The store is given a provider, not a container, so swapping the Device's container moves the
    // store to another account. The provider holds only a weak pointer, so the store does not keep
    // its own Device alive; once the Device is gone it yields null. The local copy lives in
    // <id>.plist under the temporary root, so the same id always reaches the same file.
    std::shared_ptr<Device> device(const std::string& id, const Configuration& configuration) {
        auto made = std::make_shared<Device>();
        made->container = cloud::Container::make("com.tavlo.Tavlo", configuration, id);
        std::weak_ptr<Device> weak = made;
        made->store = StoredKeyValueStore::make(
            [weak] {
                auto self = weak.lock();
                return self ? self->container : nullptr;
            },
            home_.root() / (id + ".plist"));
        return made;
    }
    // Only the container is replaced; the store and its local copy stay, as happens when the
    // settings change.
    void use(Device& device, const std::string& id, const Configuration& configuration) {
        device.container = cloud::Container::make("com.tavlo.Tavlo", configuration, id);
    }

    // Selects the recorded notices whose posting object is this device's store, in the order they
    // arrived.
    std::vector<Heard> heardBy(const std::shared_ptr<Device>& device) const {
        std::vector<Heard> found;
        for (const Heard& heard : heard_)
            if (heard.store == device->store.get()) found.push_back(heard);
        return found;
    }

    testsupport::TempHome home_;
    Configuration account_;
    std::shared_ptr<Device> a_, b_;
    std::vector<Heard> heard_;
    foundation::NotificationCenter::Token token_;
    bool subscribed_ = false;
};

// Names the typed instances; any type other than EmbeddedAccount is named "Postgres".
struct AccountNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, EmbeddedAccount> ? "Embedded" : "Postgres";
    }
};

using Accounts = ::testing::Types<EmbeddedAccount, PostgresAccount>;
TYPED_TEST_SUITE(StoredKeyValueStoreTest, Accounts, AccountNames);

TYPED_TEST(StoredKeyValueStoreTest, AWriteReachesTheOtherDeviceOnTheMainQueueAndNotTheWriter) {
    auto& a = this->a_;
    auto& b = this->b_;
    ASSERT_TRUE(b->store->synchronizeNow());  // B meets the account, and watches it
    // The write is readable from A's own copy at once, before any synchronize.
    a->store->setObject(PlistValue(int64_t{50}), kClipboardSize);
    EXPECT_EQ(a->store->objectForKey(kClipboardSize), PlistValue(int64_t{50}));
    ASSERT_TRUE(a->store->synchronizeNow());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !this->heardBy(b).empty(); }));
    // The first notice has arrived; waiting longer shows that a single write produces a single
    // notice to B.
    testsupport::pumpFor(std::chrono::milliseconds(300));  // nothing more comes
    auto heard = this->heardBy(b);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].reason, UbiquitousKeyValueStore::kServerChange);
    EXPECT_EQ(heard[0].keys, std::vector<std::string>{kClipboardSize});
    EXPECT_TRUE(heard[0].onMainThread);
    // B's store already holds the new value when its notice is delivered.
    EXPECT_EQ(heard[0].clipboardSize, PlistValue(int64_t{50}));
    // The writer is never told of its own write.
    EXPECT_TRUE(this->heardBy(a).empty());

    // A removal travels the same way; the last write to arrive wins.
    b->store->setObject(PlistValue(int64_t{70}), kClipboardSize);
    ASSERT_TRUE(b->store->synchronizeNow());
    a->store->removeObjectForKey(kClipboardSize);
    ASSERT_TRUE(a->store->synchronizeNow());
    // B has now heard two notices, the 50 and then A's removal. B's own write of 70 brings it no
    // notice.
    ASSERT_TRUE(testsupport::waitUntil([&] { return this->heardBy(b).size() == 2; }));
    EXPECT_TRUE(b->store->objectForKey(kClipboardSize).isNull());
    EXPECT_TRUE(a->store->objectForKey(kClipboardSize).isNull());
}

// A fills the account to exactly kMaxKeys keys, key-0 upward. Each row then tries one write over a
// limit, and the store must refuse it and tell the writer itself.
TYPED_TEST(StoredKeyValueStoreTest, AWritePastTheLimitsWritesNothing) {
    auto& a = this->a_;
    for (size_t i = 0; i < UbiquitousKeyValueStore::kMaxKeys; ++i)
        a->store->setObject(PlistValue(int64_t(i)), "key-" + std::to_string(i));
    ASSERT_TRUE(a->store->synchronizeNow());
    struct Row {
        const char* name;
        std::string key;
        PlistValue value;
    };
    // Rows: a new key past the key count, a key one byte over 64, and a value of kMaxTotalBytes
    // bytes replacing key-0. The last is over the total because the other keys still take space.
    const Row rows[] = {
        {"the 1,025th key", "one-more", PlistValue(int64_t{1})},
        {"a 65-byte key", std::string(65, 'k'), PlistValue(int64_t{1})},
        {"more than 1 MiB", "key-0", PlistValue(std::string(UbiquitousKeyValueStore::kMaxTotalBytes, 'x'))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the wait below is satisfied only by this row's own notice.
        this->heard_.clear();
        a->store->setObject(row.value, row.key);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !this->heardBy(a).empty(); }));
        auto heard = this->heardBy(a);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].reason, UbiquitousKeyValueStore::kQuotaViolationChange);
        EXPECT_EQ(heard[0].keys, std::vector<std::string>{row.key});
    }
    // None of the refused writes changed A's copy: key-0 keeps its 0 and the extra key is absent.
    EXPECT_EQ(a->store->objectForKey("key-0"), PlistValue(int64_t{0}));
    EXPECT_TRUE(a->store->objectForKey("one-more").isNull());
    // B, synchronizing afresh, sees exactly what A had stored before the refused writes.
    ASSERT_TRUE(this->b_->store->synchronizeNow());
    EXPECT_EQ(this->b_->store->dictionaryRepresentation().size(), UbiquitousKeyValueStore::kMaxKeys);
    EXPECT_EQ(this->b_->store->objectForKey("key-0"), PlistValue(int64_t{0}));
}

TYPED_TEST(StoredKeyValueStoreTest, MeetingAnAccountAndMovingToAnother) {
    auto& a = this->a_;
    a->store->setObject(PlistValue(int64_t{50}), kClipboardSize);
    a->store->setObject(PlistValue("a"), "TLUserDefaultsRecentSearches");
    // A's two keys are on the account before B has ever synchronized.
    ASSERT_TRUE(a->store->synchronizeNow());
    // B's first meeting with an account that holds values.
    ASSERT_TRUE(this->b_->store->synchronizeNow());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !this->heardBy(this->b_).empty(); }));
    auto first = this->heardBy(this->b_);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].reason, UbiquitousKeyValueStore::kInitialSyncChange);
    // The initial-sync notice lists every key the account held at B's first meeting.
    EXPECT_EQ(first[0].keys, (std::vector<std::string>{"TLUserDefaultsClipboardSize", "TLUserDefaultsRecentSearches"}));

    // For embedded accounts the name "other" gives a separate folder, so C writes to an account
    // that A and B have not seen.
    const Configuration other = TypeParam::make(this->home_.root(), "other");
    auto c = this->device("device-c", other);
    c->store->setObject(PlistValue(int64_t{9}), "TLUserDefaultsCopyTemplates");
    ASSERT_TRUE(c->store->synchronizeNow());
    // Cleared so that only the notice caused by A's move is counted.
    this->heard_.clear();
    // The same id keeps A's local copy file, so the move compares the old account's keys with the
    // new account's.
    this->use(*a, "device-a", other);
    ASSERT_TRUE(a->store->synchronizeNow());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !this->heardBy(a).empty(); }));
    auto moved = this->heardBy(a);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].reason, UbiquitousKeyValueStore::kAccountChange);
    // An account change lists the keys from both sides: the two A held on "tester" and the one
    // found on "other".
    EXPECT_EQ(moved[0].keys, (std::vector<std::string>{"TLUserDefaultsClipboardSize", "TLUserDefaultsCopyTemplates",
                                                       "TLUserDefaultsRecentSearches"}));
    // The old account's value is gone from A's copy; the new account's value has taken its place.
    EXPECT_TRUE(a->store->objectForKey(kClipboardSize).isNull());
    EXPECT_EQ(a->store->objectForKey("TLUserDefaultsCopyTemplates"), PlistValue(int64_t{9}));
}

TYPED_TEST(StoredKeyValueStoreTest, OfflineWritesStayInTheCopyUntilTheNextSynchronize) {
    auto& a = this->a_;
    // A's container now points at an account whose store cannot be opened, so its synchronize
    // fails while writes still land in the local copy.
    this->use(*a, "device-a", TypeParam::make(this->home_.root(), "tester", true));
    a->store->setObject(PlistValue(int64_t{50}), kClipboardSize);
    EXPECT_FALSE(a->store->synchronizeNow());
    // The copy answers reads, in this process and the next.
    auto again = StoredKeyValueStore::make([] { return nullptr; }, this->home_.root() / "device-a.plist");
    EXPECT_EQ(again->objectForKey(kClipboardSize), PlistValue(int64_t{50}));

    // B meets the account first, so A's pending value reaches B only through the later
    // synchronizes.
    ASSERT_TRUE(this->b_->store->synchronizeNow());
    // Moving A back to the reachable account does not discard the write made while offline; the
    // next synchronize sends it.
    this->use(*a, "device-a", this->account_);
    ASSERT_TRUE(a->store->synchronizeNow());
    ASSERT_TRUE(this->b_->store->synchronizeNow());
    EXPECT_EQ(this->b_->store->objectForKey(kClipboardSize), PlistValue(int64_t{50}));
}

// The values are written straight to the server, passing by the store's own encoding. One holds
// bytes that are not a property list; the other holds a property list with an integer.
TYPED_TEST(StoredKeyValueStoreTest, AStoredValueThatIsNotAPropertyListIsRefused) {
    auto server = this->a_->container->server();
    ASSERT_TRUE(server.ok()) << server.error().line();
    ASSERT_TRUE(server.value()
                    ->putKeyValues({{"broken", std::string("\x01not a plist"), 12, 0},
                                    {kClipboardSize, std::string("<plist><integer>5</integer></plist>"), 35, 0}})
                    .ok());
    // Captures system-log messages for the rest of this test.
    testsupport::RecordingSystemLog::Scope log;
    ASSERT_TRUE(this->b_->store->synchronizeNow());
    EXPECT_TRUE(this->b_->store->objectForKey("broken").isNull());
    EXPECT_EQ(this->b_->store->objectForKey(kClipboardSize), PlistValue(int64_t{5}));
    // Exactly one message, naming the refused key in quotes; the sound value beside it is read
    // normally.
    ASSERT_EQ(log->messages().size(), 1u);
    EXPECT_NE(log->messages()[0].find("\"broken\""), std::string::npos);
}

}  // namespace
