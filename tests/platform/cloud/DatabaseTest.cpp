// The client side of the cloud layer: account status, operations and their
// blocks' order and queues, the plain calls, and pushes within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "CloudTestSupport.h"
#include "platform/cloud/Database.h"
#include "platform/cloud/FetchRecordChangesOperation.h"
#include "platform/cloud/FetchRecordsOperation.h"
#include "platform/cloud/ModifyRecordZonesOperation.h"
#include "platform/cloud/ModifyRecordsOperation.h"
#include "platform/cloud/ModifySubscriptionsOperation.h"
#include "platform/cloud/PushChannel.h"
#include "platform/cloud/ZoneServer.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

using cloud::Container;
using cloud::Error;
using cloud::Record;
using cloud::RecordID;
using cloud::RecordZoneID;

using cloudtest::kZone;

// a_ and b_ are two devices over the same folder_, standing for two machines of one account; the
// zone is made once through a_'s server and is then there for both.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = home_.dataHome() / "Tavlo" / "Cloud";
        a_ = cloudtest::container(folder_, "device-a");
        b_ = cloudtest::container(folder_, "device-b");
        // server() yields a result that must be checked before value() is used; every test relies
        // on the zone added next.
        ASSERT_TRUE(a_->server().ok());
        ASSERT_TRUE(a_->server().value()->modifyZones({kZone}, {}).ok());
    }

    // Adds the operation and waits until its completion block has run.
    void run(Container& container, std::shared_ptr<cloud::DatabaseOperation> operation) {
        container.privateCloudDatabase()->addOperation(operation);
        // On a timeout this ASSERT ends only the helper; the calling test goes on and its own
        // checks then fail.
        ASSERT_TRUE(testsupport::waitUntil([&] { return operation->isFinished(); }));
    }

    // The settings name the fixture's store; a container that follows them, as the application's does.
    std::shared_ptr<Container> followedContainer() {
        // synchronize() runs before Configuration::read() below, so the container starts from
        // exactly these account and folder values.
        auto suite = foundation::UserDefaults::suite(cloud::Configuration::kSuiteName);
        suite->setObject(foundation::PlistValue("tester"), cloud::Configuration::kAccountKey);
        suite->setObject(foundation::PlistValue(folder_.string()), cloud::Configuration::kFolderKey);
        suite->synchronize();
        // A third device name, so this container is told apart from a_ and b_.
        return std::make_shared<Container>("com.tavlo.Tavlo", cloud::Configuration::read(), "device-c", true);
    }

    Record clipping(const std::string& name) {
        // The text is derived from the name, so clipping("C-1") holds "t C-1".
        Record record("Clipping", {name, kZone});
        record.setObject("text", std::string("t ") + name);
        return record;
    }

    testsupport::TempHome home_;
    std::filesystem::path folder_;
    std::shared_ptr<Container> a_, b_;
};

TEST_F(DatabaseTest, AccountStatus) {
    struct Row {
        const char* name;
        std::shared_ptr<Container> container;
        int64_t status;
    };
    const auto notAStore = home_.root() / "not-a-store";
    std::filesystem::create_directories(notAStore);
    // 4096 'x' bytes: a cloud.sqlite that exists but cannot be opened as a store.
    std::ofstream(notAStore / "cloud.sqlite") << std::string(4096, 'x');
    const auto newer = home_.root() / "newer";
    // Making a container for newer creates its store; raising the format entry in meta then makes
    // the row below meet a store it reports as kIncompatibleVersion.
    ASSERT_TRUE(cloudtest::container(newer, "device-c")
                    ->server()
                    .value()
                    ->session()
                    .query("UPDATE meta SET value = '2' WHERE key = 'format'", {})
                    .ok());
    // a_ and b_ share folder_'s store, so the restriction flag is cleared for the available row
    // and set at the end to show that b_ sees it too.
    ASSERT_TRUE(a_->server().value()->setRestricted(false).ok());
    // Each row pairs a container with the status it must report; the two kCouldNotDetermine rows
    // differ only in the error code checked below.
    const Row rows[] = {{"available", a_, Container::kAvailable},
                        {"no account", cloudtest::container(folder_, "device-c", ""), Container::kNoAccount},
                        {"not a store", cloudtest::container(notAStore, "device-c"), Container::kCouldNotDetermine},
                        {"a newer store", cloudtest::container(newer, "device-d"), Container::kCouldNotDetermine}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // -1 is never a status, so it marks that the callback has not run yet; the callback may
        // run on another thread, hence the atomic.
        std::atomic<int64_t> status{-1};
        std::optional<Error> error;
        row.container->accountStatus([&](int64_t s, std::optional<Error> e) {
            // error is written before the atomic status, so once the wait sees a status, error is
            // already visible to this thread.
            error = e;
            status = s;
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return status >= 0; }));
        EXPECT_EQ(status, row.status);
        if (row.status == Container::kCouldNotDetermine) {
            ASSERT_TRUE(error);
            // Both failures name their store's folder in the description; only the raised format
            // gives kIncompatibleVersion, while the unreadable file gives kNetworkUnavailable.
            const auto& folder = row.container->configuration().folder;
            EXPECT_NE(error->description.find(folder.string()), std::string::npos) << error->line();
            EXPECT_EQ(error->code, folder == newer ? Error::kIncompatibleVersion : Error::kNetworkUnavailable);
        }
    }
    ASSERT_TRUE(a_->server().value()->setRestricted(true).ok());
    // accountStatusNow answers directly instead of through a callback; first holds the status.
    EXPECT_EQ(b_->accountStatusNow().first, Container::kRestricted);
}

// A container with an empty account fails a save through its completion block with
// kNotAuthenticated.
TEST_F(DatabaseTest, WithoutAnAccountEveryCallAnswers9) {
    auto none = cloudtest::container(folder_, "device-c", "");
    std::optional<Error> error;
    std::atomic<bool> done{false};
    none->privateCloudDatabase()->saveRecord(clipping("C-1"),
                                             [&](const std::optional<Record>&, const std::optional<Error>& e) {
                                                 error = e;
                                                 done = true;
                                             });
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Error::kNotAuthenticated);
}

TEST_F(DatabaseTest, BlocksRunInOrderOffTheMainQueue) {
    // C-0 is written straight through the server; kept is the copy it returned, and its system
    // fields build both versions below.
    const Record kept = a_->server().value()->modifyRecords({clipping("C-0")}, {}).value().saved[0];
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> onMain{false};
    auto note = [&](std::string call) {
        std::lock_guard lock(mutex);
        // Sticky: once any block is seen on the main queue, onMain stays true; the mutex keeps
        // pushes to calls from different block threads apart.
        onMain = onMain || dispatch::Queue::main()->isCurrent();
        calls.push_back(std::move(call));
    };
    // A stale save among good ones: per-record errors, then the completion.
    Record stale = *Record::withSystemFields(kept.encodeSystemFields());
    // stale took kept's system fields before this write is accepted, so afterwards stale is one
    // change behind.
    ASSERT_TRUE(a_->server()
                    .value()
                    ->modifyRecords({[&] {
                                        Record r = *Record::withSystemFields(kept.encodeSystemFields());
                                        r.setObject("text", std::string("newer"));
                                        return r;
                                    }()},
                                    {})
                    .ok());
    stale.setObject("text", std::string("older"));
    // C-1 is new and valid on its own; stale is C-0.
    auto failing = std::make_shared<cloud::ModifyRecordsOperation>(std::vector<Record>{clipping("C-1"), stale},
                                                                   std::vector<RecordID>{});
    failing->setPerRecordCompletionBlock(
        [&](const std::optional<Record>&, const RecordID& id, const std::optional<Error>& e) {
            note(id.recordName + " " + std::to_string(e ? e->code : 0));
        });
    failing->setModifyRecordsCompletionBlock(
        [&](const std::vector<Record>&, const std::vector<RecordID>&, const std::optional<Error>& e) {
            note("done " + std::to_string(e ? e->code : 0));
        });
    run(*a_, failing);
    // Per-record blocks come first, in the order the records were given, then the completion; C-1
    // gets a nonzero code too, so one stale record fails the good one with it.
    EXPECT_EQ(calls, (std::vector<std::string>{"C-1 22", "C-0 14", "done 2"}));
    EXPECT_FALSE(onMain);

    // A failure of the whole operation calls no per-record block.
    calls.clear();
    // "Gone Zone" was never created, so the operation fails as a whole.
    auto missing = std::make_shared<cloud::ModifyRecordsOperation>(
        std::vector<Record>{Record("Clipping", {"C-9", {"Gone Zone"}})}, std::vector<RecordID>{});
    missing->setPerRecordCompletionBlock([&](auto&, auto&, auto&) { note("record"); });
    missing->setModifyRecordsCompletionBlock(
        [&](auto&, auto&, const std::optional<Error>& e) { note("done " + std::to_string(e ? e->code : 0)); });
    run(*a_, missing);
    // Only the completion ran, carrying the operation's error; no per-record block was called.
    EXPECT_EQ(calls, (std::vector<std::string>{"done 26"}));
}

TEST_F(DatabaseTest, ModifiesOfOneZoneCommitInTheOrderAdded) {
    std::vector<std::shared_ptr<cloud::ModifyRecordsOperation>> operations;
    // Twenty modifies are added back to back, without waiting for any of them.
    for (int i = 0; i < 20; ++i) {
        operations.push_back(std::make_shared<cloud::ModifyRecordsOperation>(
            std::vector<Record>{clipping("C-" + std::to_string(i))}, std::vector<RecordID>{}));
        a_->privateCloudDatabase()->addOperation(operations.back());
    }
    // Only the last one is waited on; had an earlier one committed after it, the fetch below would
    // miss that record or see it out of place.
    ASSERT_TRUE(testsupport::waitUntil([&] { return operations.back()->isFinished(); }));
    std::vector<std::string> names;
    // No change token: fetch every change in kZone from the start, here through the other device.
    auto fetch = std::make_shared<cloud::FetchRecordChangesOperation>(kZone, std::nullopt);
    fetch->setRecordChangedBlock([&](const Record& record) { names.push_back(record.recordID().recordName); });
    run(*b_, fetch);
    ASSERT_EQ(names.size(), 20u);
    // Changes come back in commit order, which must match the order the operations were added.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(names[i], "C-" + std::to_string(i));
    // All twenty come in one fetch, so nothing is left for a further call.
    EXPECT_FALSE(fetch->moreComing());
}

// The asset's file handed to the per-record block exists while the block runs and is gone after it
// returns.
TEST_F(DatabaseTest, FetchedAssetFilesLastUntilThePerRecordBlockReturns) {
    const auto file = home_.root() / "image.png";
    std::ofstream(file) << "png bytes";
    Record asset("Asset", {"C-1.0.png", kZone});
    asset.setObject("data", cloud::Asset{file});
    ASSERT_TRUE(a_->server().value()->modifyRecords({asset}, {}).ok());
    std::filesystem::path delivered;
    std::string contents;
    auto fetch =
        std::make_shared<cloud::FetchRecordsOperation>(std::vector<RecordID>{asset.recordID(), {"none", kZone}});
    std::vector<int64_t> codes;
    fetch->setPerRecordCompletionBlock(
        [&](const std::optional<Record>& record, const RecordID&, const std::optional<Error>& e) {
            codes.push_back(e ? e->code : 0);
            // The missing record arrives with no record and an error, so only the first call reads
            // a file.
            if (!record) return;
            // The path is kept so that, after run() returns, the test can check the file has been
            // removed.
            delivered = std::get<cloud::Asset>(*record->objectForKey("data")).fileURL;
            std::ifstream in(delivered);
            std::getline(in, contents);
        });
    run(*b_, fetch);
    EXPECT_EQ(codes, (std::vector<int64_t>{0, Error::kUnknownItem}));
    EXPECT_EQ(contents, "png bytes");
    EXPECT_FALSE(std::filesystem::exists(delivered));
}

// Three calls go out at once on b_'s database; done counts their completions, which may arrive in
// any order.
TEST_F(DatabaseTest, PlainCallsForZonesRecordsAndSubscriptions) {
    auto database = b_->privateCloudDatabase();
    std::atomic<int> done{0};
    std::optional<Error> zoneError, subscriptionError, tickError;
    std::optional<Record> tick;
    database->fetchRecordZoneWithID({"Missing"}, [&](auto&, const std::optional<Error>& e) {
        zoneError = e;
        ++done;
    });
    // No subscription has been saved yet in this test, so the lookup fails with kUnknownItem.
    database->fetchSubscriptionWithID("Tavlo Zone Subscription", [&](auto&, const std::optional<Error>& e) {
        subscriptionError = e;
        ++done;
    });
    // A record made from a type alone is saved and comes back with a modification date.
    database->saveRecord(Record("Tick"), [&](const std::optional<Record>& r, const std::optional<Error>& e) {
        tick = r;
        tickError = e;
        ++done;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return done == 3; }));
    EXPECT_EQ(zoneError->code, Error::kZoneNotFound);
    EXPECT_EQ(subscriptionError->code, Error::kUnknownItem);
    // If the save failed, tickError holds the reason and is printed with the failure.
    ASSERT_TRUE(tick) << tickError->line();
    EXPECT_TRUE(tick->modificationDate());

    // Once the subscription is saved, fetchAllSubscriptions lists exactly that one.
    auto subscribe = std::make_shared<cloud::ModifySubscriptionsOperation>(
        std::vector<cloud::Subscription>{{"Tavlo Zone Subscription", kZone, true, ""}}, std::vector<std::string>{});
    run(*b_, subscribe);
    std::vector<cloud::Subscription> all;
    done = 0;
    database->fetchAllSubscriptions([&](const std::vector<cloud::Subscription>& s, auto&) {
        all = s;
        ++done;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return done == 1; }));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].subscriptionID, "Tavlo Zone Subscription");
}

TEST_F(DatabaseTest, APushReachesTheOtherDeviceOnTheMainQueue) {
    const cloud::Subscription subscription{"Tavlo Zone Subscription", kZone, true, ""};
    // Both devices subscribe to the zone, so a_'s save is a change either could hear of; only b_
    // may be pushed.
    for (auto* container : {&a_, &b_})
        ASSERT_TRUE((*container)->server().value()->modifySubscriptions({subscription}, {}).ok());
    std::atomic<int> pushesA{0}, pushesB{0};
    std::string token;
    // Starts true and is ANDed with each push, so a single push off the main queue makes it false.
    std::atomic<bool> onMain{true};
    // a_ passes no token block; its push count must stay 0, since the change is its own.
    a_->pushChannel()->registerForRemoteNotifications({}, [&](auto&) { ++pushesA; });
    b_->pushChannel()->registerForRemoteNotifications([&](const std::string& t) { token = t; },
                                                      [&](auto&) {
                                                          onMain = onMain && dispatch::Queue::main()->isCurrent();
                                                          ++pushesB;
                                                      });
    ASSERT_TRUE(testsupport::waitUntil([&] { return !token.empty(); }));
    // The token a device receives is its device name.
    EXPECT_EQ(token, "device-b");
    auto save =
        std::make_shared<cloud::ModifyRecordsOperation>(std::vector<Record>{clipping("C-1")}, std::vector<RecordID>{});
    run(*a_, save);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pushesB > 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(onMain);
    // Further checks after the push must not deliver the same change again; pumping the main queue
    // gives any such second push time to arrive before the counts.
    a_->pushChannel()->checkNow();
    b_->pushChannel()->checkNow();
    testsupport::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(pushesA, 0);
    EXPECT_EQ(pushesB, 1);
    a_->pushChannel()->unregister();
    b_->pushChannel()->unregister();
}

// The first status call, with settings unchanged, posts no announcement; only the removal of the
// account posts one.
TEST_F(DatabaseTest, AChangedAccountIsAnnounced) {
    auto followed = followedContainer();
    auto suite = foundation::UserDefaults::suite(cloud::Configuration::kSuiteName);
    std::atomic<int> announced{0};
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        cloud::kAccountDidChangeNotification, followed.get(), [&](const foundation::Notification&) { ++announced; });
    std::atomic<int64_t> status{-1};
    followed->accountStatus([&](int64_t s, std::optional<Error>) { status = s; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return status >= 0; }));
    EXPECT_EQ(status, Container::kAvailable);
    EXPECT_EQ(announced, 0);

    // Removing the account key makes the next status kNoAccount and posts exactly one
    // announcement.
    suite->removeObjectForKey(cloud::Configuration::kAccountKey);
    suite->synchronize();
    status = -1;
    followed->accountStatus([&](int64_t s, std::optional<Error>) { status = s; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return status >= 0 && announced > 0; }));
    EXPECT_EQ(status, Container::kNoAccount);
    EXPECT_EQ(announced, 1);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// The default container picks up a settings change by itself, without anyone asking for a status.
TEST_F(DatabaseTest, TheDefaultContainerFollowsTheSettingsAsSoonAsTheyChange) {
    (void)followedContainer();
    auto container = Container::defaultContainer();
    container->reloadConfiguration();
    // The main queue is run before the observer is added, so whatever the reload queued has
    // finished and only the change below is counted.
    testsupport::runMainQueue();
    std::atomic<int> announced{0};
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        cloud::kAccountDidChangeNotification, container.get(), [&](const foundation::Notification&) { ++announced; });
    // As tavlo-cloud use rewrites the suite; nobody asks for the account's status.
    auto suite = foundation::UserDefaults::suite(cloud::Configuration::kSuiteName);
    suite->setObject(foundation::PlistValue("moved"), cloud::Configuration::kAccountKey);
    suite->synchronize();
    EXPECT_TRUE(testsupport::waitUntil([&] { return announced > 0; }));
    // By the time the announcement arrives, configuration() already shows the new account.
    EXPECT_EQ(container->configuration().account, "moved");
    EXPECT_EQ(announced, 1);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(DatabaseTest, AfterTheAccountMovesPushesComeFromTheNewStoreWithoutWaitingForThePeriodicCheck) {
    auto followed = followedContainer();
    auto suite = foundation::UserDefaults::suite(cloud::Configuration::kSuiteName);
    std::atomic<int> pushes{0};
    std::atomic<bool> registered{false};
    followed->pushChannel()->registerForRemoteNotifications([&](auto&) { registered = true; },
                                                            [&](auto&) { ++pushes; });
    auto channel = followed->pushChannel();
    // The catch-up check of the registration has run.
    ASSERT_TRUE(testsupport::waitUntil([&] { return registered.load() && channel->checkCount() >= 1; }));
    // Counting from here tells the checks that follow the move apart from the registration's own.
    const int checksBeforeTheMove = channel->checkCount();

    // Another store, another folder: the periodic check is a minute away.
    const auto moved = folder_.parent_path() / "Moved";
    // Only the folder changes; the account stays "tester".
    suite->setObject(foundation::PlistValue(moved.string()), cloud::Configuration::kFolderKey);
    suite->synchronize();
    std::atomic<int64_t> status{-1};
    // A status call on followed must answer kAvailable for the moved folder.
    followed->accountStatus([&](int64_t s, std::optional<Error>) { status = s; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return status >= 0; }));
    ASSERT_EQ(status, Container::kAvailable);
    // A separate device writes into the moved store and makes the zone there; followed's server is
    // asked after the move, so its subscription lands in that store too.
    auto writer = cloudtest::container(moved, "device-w");
    ASSERT_TRUE(writer->server().value()->modifyZones({kZone}, {}).ok());
    ASSERT_TRUE(
        followed->server().value()->modifySubscriptions({{"Tavlo Zone Subscription", kZone, true, ""}}, {}).ok());
    // The channel has followed the move: it checked the new store, watches its
    // folder and checked once more, so the write below wakes it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return channel->checkCount() >= checksBeforeTheMove + 2; }));
    ASSERT_TRUE(writer->server().value()->modifyRecords({clipping("C-1")}, {}).ok());
    // The periodic check is a minute away, so a push within ten seconds came from watching the new
    // folder.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pushes > 0; }, std::chrono::seconds(10)));
    followed->pushChannel()->unregister();
}

TEST_F(DatabaseTest, ADroppedPushIsCaughtUpByThePeriodicCheck) {
    cloud::Configuration configuration = b_->configuration();
    // A short periodic check, so a dropped push is made up well within the ten-second wait below.
    configuration.pushCheckInterval = 0.2;
    // A second container with b_'s device name and the shorter interval listens in b_'s place.
    auto listener = Container::make("com.tavlo.Tavlo", configuration, "device-b");
    ASSERT_TRUE(
        listener->server().value()->modifySubscriptions({{"Tavlo Zone Subscription", kZone, true, ""}}, {}).ok());
    std::atomic<int> pushes{0};
    std::atomic<bool> registered{false};
    listener->pushChannel()->registerForRemoteNotifications([&](auto&) { registered = true; },
                                                            [&](auto&) { ++pushes; });
    // The catch-up check has run.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return registered.load() && listener->pushChannel()->checkCount() >= 1; }));
    // A fault on the push operation drops the push for the write below, leaving only the periodic
    // check to find it.
    cloud::ZoneServer::Fault drop;
    drop.operation = "push";
    ASSERT_TRUE(a_->server().value()->addFault(drop).ok());
    ASSERT_TRUE(a_->server().value()->modifyRecords({clipping("C-1")}, {}).ok());
    EXPECT_TRUE(testsupport::waitUntil([&] { return pushes > 0; }, std::chrono::seconds(10)));
    listener->pushChannel()->unregister();
}

}  // namespace
