// The sync engine's set-up, record format and download side against an
// embedded cloud store shared with a second device.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "SyncFixture.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLSyncedObject.h"
#include "platform/cloud/ByteCodec.h"
#include "platform/store/Predicate.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RequireTools.h"

namespace synctest {
namespace {

// Checks the sync engine's launch pass, its download and apply of record changes, the records it
// builds from objects, and a device program run as a process of its own, against an embedded cloud
// store (or a PostgreSQL-backed one) into which a second device, reached through other(), saves
// and deletes records. The parameterised fixtures choose the backend in SetUp and skip when it
// cannot be set up, then take the engine, context and settings from SyncFixture. Tests assert on
// status lines, log line counts, the stored change token and store objects, polling with runUntil
// because the engine answers on other threads. Timed retries run on the dispatch clock's virtual
// time. contents reads a whole file as raw bytes for comparisons.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LaunchPassTest : public SyncFixture, public ::testing::WithParamInterface<Backend> {
protected:
    // useBackend has to run before SyncFixture::SetUp, because the base builds the engine and
    // stores on whichever backend is chosen. A backend that cannot be set up ends the test through
    // TAVLO_SKIP_WITHOUT_SETUP before anything is built.
    void SetUp() override {
        const auto reason = useBackend(GetParam());
        TAVLO_SKIP_WITHOUT_SETUP(!reason, *reason);
        SyncFixture::SetUp();
    }
    // Starts the launch pass and waits until its status line is cleared.
    void launch() {
        engine_->startCloudKitSync(context_);
        // The pass ends by setting its status to "nil", the cleared status line. The statuses seen
        // so far are printed if the wait times out, so a pass stuck part way shows the step where
        // it stopped.
        EXPECT_TRUE(runUntil([&] {
            auto s = statuses();
            return !s.empty() && s.back() == "nil";
        })) << ::testing::PrintToString(statuses());
    }
    // Registers a server fault so that calls of the named operation from this device fail with the
    // given code. An ASSERT inside a void helper returns only from the helper, so a failed
    // registration does not stop the test that called it.
    void addFault(const std::string& operation, int64_t code) {
        cloud::ZoneServer::Fault fault;
        fault.operation = operation;
        fault.device = kThisDevice;
        fault.code = code;
        ASSERT_TRUE(other()->addFault(fault).ok());
    }
    // Asks through the second device, so the answer reflects what the server holds and not what
    // this device believes about the zone.
    bool zoneExists() { return other()->fetchZone(zone()).ok(); }
};

// With a change token already stored, the pass skips the zone look-up: its statuses go from
// connecting straight to downloading, and a record saved after that token is applied through it.
TEST_P(LaunchPassTest, TokenStoredDownloadsThenUploads) {
    makeZone();
    // A fetch with no token, made by the second device, returns the zone's current token.
    // Archiving it into the settings makes this device look as if it had already synced up to this
    // point.
    auto page = other()->fetchChanges(zone(), std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok());
    TLSettings()->setObject(page.value().token.archive(), TLUserDefaultsCloudKitServerChangeToken);
    // Saved after the token was taken, so only a fetch from that token can bring this record.
    otherSaves({clippingRecord(clippingName(1), "from the other device")});
    launch();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting to the account", "Downloading changes from the account",
                                                    "Syncing changes to the account", "nil"}));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
    // The last sync date is written when the pass completes. FailedLookUpEndsThePassWithSyncOn
    // shows that it stays unset when the pass stops early.
    EXPECT_TRUE(TLSettings()->dateForKey(TLUserDefaultsLastSyncDate).has_value());
}

// A device turned on and then started binds its engine before the launch
// pass binds it again, on another thread. Work queued on the first import
// context must still be that context's: a second one beside it applied a
// page on one queue while the other saved.
TEST_P(LaunchPassTest, ALaunchOnABoundEngineKeepsItsImportContext) {
    makeZone();
    // Binding before the launch creates the import context that the pass's second binding has to
    // keep.
    engine_->setManagedObjectContext(context_);
    const auto importer = engine_->importManagedObjectContext();
    ASSERT_TRUE(importer);
    launch();
    // Same pointer: the pass's own binding reused the existing import context instead of making a
    // second one beside it.
    EXPECT_EQ(engine_->importManagedObjectContext(), importer);
    // Unbinding drops the import context and rebinding makes a new one, so the identity check
    // above could not pass by accident.
    engine_->setManagedObjectContext(nullptr);
    EXPECT_FALSE(engine_->importManagedObjectContext());
    engine_->setManagedObjectContext(context_);
    EXPECT_TRUE(engine_->importManagedObjectContext());
    EXPECT_NE(engine_->importManagedObjectContext(), importer);
}

// Without a token the pass first looks the zone up. When it finds the zone it skips creation,
// subscribes, fetches the whole zone, stores the token that fetch ended with, and switches sync
// on.
TEST_P(LaunchPassTest, NoTokenZoneFoundSubscribesAndFetchesEverything) {
    makeZone();
    otherSaves({clippingRecord(clippingName(1), "one")});
    launch();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting to the account", "Looking for record zone",
                                                    "Downloading changes from the account",
                                                    "Syncing changes to the account", "nil"}));
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsSyncEnabled));
    EXPECT_TRUE(storedToken().has_value());
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
}

// On an empty account the pass creates the zone and goes straight to uploading. There is nothing
// to download, so the statuses contain no "Downloading" step.
TEST_P(LaunchPassTest, NoTokenNoZoneCreatesZoneAndSubscription) {
    launch();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting to the account", "Looking for record zone",
                                                    "Creating record zone", "Syncing changes to the account", "nil"}));
    EXPECT_TRUE(zoneExists());
    // Polled, because the subscription may be saved after the pass's last status has been posted.
    ASSERT_TRUE(runUntil([&] {
        auto subscriptions = self()->fetchSubscriptions();
        return subscriptions.ok() && !subscriptions.value().empty();
    }));
    auto subscriptions = self()->fetchSubscriptions().value();
    // Subscription and zone IDs are fixed strings; DeviceProcessTest finds the same names in the
    // cloud tool's status output.
    EXPECT_EQ(subscriptions.at(0).subscriptionID, "Tavlo Zone Subscription");
    EXPECT_EQ(subscriptions.at(0).zoneID.zoneName, "Tavlo Zone");
    EXPECT_TRUE(TLSettings()->dateForKey(TLUserDefaultsLastSyncDate).has_value());
}

// A quota error on zone creation switches sync off and posts the enable-sync error notification.
// The error status stays up for about five seconds of dispatch-clock time and is then cleared to
// "nil".
TEST_P(LaunchPassTest, FailedCreationSwitchesSyncOffAndClearsTheErrorLater) {
    addFault("modify-zones", cloud::Error::kQuotaExceeded);
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::atomic<int> errors{0};
    auto token = center.addObserver(TLSyncManagerEnableSyncErrorNotification, nullptr,
                                    [&](const foundation::Notification&) { ++errors; });
    // From here on time is virtual, so the five-second clearing below can be stepped exactly
    // instead of waited for.
    dispatch::Clock::useVirtualTime(1000);
    engine_->startCloudKitSync(context_);
    ASSERT_TRUE(runUntil([&] {
        auto s = statuses();
        return !s.empty() && s.back() == "Error connecting to the account: Sync disabled.";
    })) << ::testing::PrintToString(statuses());
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsSyncEnabled));
    // At 4.9 seconds the error is still shown. Another 0.2 seconds brings the total to 5.1, and
    // the status is then "nil", so the clearing delay lies between 4.9 and 5.1 seconds.
    dispatch::Clock::advance(4.9);
    EXPECT_EQ(statuses().back(), "Error connecting to the account: Sync disabled.");
    dispatch::Clock::advance(0.2);
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"Connecting to the account", "Looking for record zone", "Creating record zone",
                                        "Error connecting to the account: Sync disabled.", "nil"}));
    // The notification can arrive on another thread, which is why the counter is atomic and the
    // check is polled.
    EXPECT_TRUE(runUntil([&] { return errors > 0; }));
    center.removeObserver(token);
}

TEST_P(LaunchPassTest, FailedLookUpEndsThePassWithSyncOn) {
    // A look-up that fails for another reason than a missing zone says
    // nothing about the zone: nothing is created and sync stays on.
    makeZone();
    addFault("fetch-zone", cloud::Error::kNetworkFailure);
    launch();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting to the account", "Looking for record zone", "nil"}));
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsSyncEnabled));
    // No sync date was written, because the pass ended before anything was synced.
    EXPECT_FALSE(TLSettings()->dateForKey(TLUserDefaultsLastSyncDate).has_value());
    // The zone-creation log line never appears, so the network error was not taken as a missing
    // zone.
    EXPECT_EQ(logCount("Creating Tavlo Record Zone"), 0u);
}

TEST_P(LaunchPassTest, ServerClockOffsetIsRoundedAndKeptOnFailure) {
    struct Case {
        double deviceBehind;  // server minus device clock
        double stored;
    };
    // A clock 90.4 seconds behind is stored as 90, and one 2.6 seconds ahead as -3. The offset is
    // rounded to the nearest whole second on both sides of zero.
    for (const Case c : {Case{90.4, 90}, Case{-2.6, -3}}) {
        // Makes Date's clock run deviceBehind seconds behind the system clock, so server time
        // minus device time comes to deviceBehind.
        foundation::Date::setClock([behind = c.deviceBehind] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - behind;
        });
        // Removing the old value first means the stored value is this case's measurement and not
        // one left over from the previous case.
        TLSettings()->removeObjectForKey(TLUserDefaultsServerTimeOffset);
        const size_t before = logCount("Server/client date offset");
        // Started with no context; the test waits only for the offset measurement's log line.
        engine_->startCloudKitSync(nullptr);
        ASSERT_TRUE(runUntil([&] { return logCount("Server/client date offset") > before; }));
        // The line is written as the value is stored: give the store a moment.
        runUntil([&] { return TLSettings()->doubleForKey(TLUserDefaultsServerTimeOffset) == c.stored; },
                 std::chrono::seconds(3));
        EXPECT_EQ(TLSettings()->doubleForKey(TLUserDefaultsServerTimeOffset), c.stored) << c.deviceBehind;
    }
    // The measuring record does not stay on the server.
    EXPECT_TRUE(runUntil([&] {
        // The measuring record goes into the default zone and not the sync zone, so the default
        // zone is the one checked for emptiness.
        auto dump = other()->dump({cloud::kDefaultZoneName});
        return dump.ok() && dump.value().empty();
    }));

    // With every modify failing, the measurement cannot save its record. The offset from the last
    // case, -3, has to survive the failed attempt.
    addFault("modify", cloud::Error::kNetworkFailure);
    engine_->startCloudKitSync(nullptr);
    // Waits for the failure's log line, so the check below runs after the attempt has ended and
    // not before it started.
    ASSERT_TRUE(runUntil([&] { return logCount("error 4") > 0; })) << ::testing::PrintToString(log());
    EXPECT_EQ(TLSettings()->doubleForKey(TLUserDefaultsServerTimeOffset), -3);
}

// Before uploading, the launch pass marks objects that were never uploaded, meaning those with no
// system fields or empty ones. The mark has to reach the main context's already loaded objects,
// because the upload reads the flag from there.
TEST_P(LaunchPassTest, MarkingShowsInTheMainContextsLoadedObjects) {
    makeZone();
    auto fresh = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    fresh->setClippingID(clippingName(1));
    fresh->setText("never uploaded");
    fresh->setSync(false);
    auto empty = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    empty->setClippingID(clippingName(2));
    // An empty system-fields blob counts as never uploaded, the same as a missing one.
    empty->setRecordSystemFields(foundation::Data());
    empty->setSync(false);
    auto uploaded = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    uploaded->setClippingID(clippingName(3));
    // Real encoded system fields: this object counts as uploaded and stays unmarked.
    uploaded->setRecordSystemFields(record("Clipping", clippingName(3)).encodeSystemFields());
    uploaded->setSync(false);
    ASSERT_TRUE(context_->save().ok());
    // Runs an empty block on the parent context and waits for it, so the parent's queued work,
    // including the save, has finished before the pass starts.
    database_->parentManagedObjectContext()->performBlockAndWait([] {});
    // Loaded in the main context before the launch pass.
    EXPECT_FALSE(fresh->sync().value_or(true));

    launch();
    // The pass's upload picks objects up by the flag their main-context copy
    // reads: the two marked ones went up, the one uploaded before did not.
    EXPECT_EQ(logCount("Clipping objects to be uploaded"), 1u);
    ASSERT_TRUE(runUntil([&] {
        auto dump = other()->dump(zone());
        return dump.ok() && dump.value().size() == 2;
    }));
    std::set<std::string> names;
    const auto dump = other()->dump(zone());
    // Collects the names into a set so the comparison does not depend on the server's order.
    for (const auto& stored : dump.value()) names.insert(stored.record.recordID().recordName);
    EXPECT_EQ(names, (std::set<std::string>{clippingName(1), clippingName(2)}));
    // After the pass the previously uploaded object is still unmarked, so it was neither marked
    // nor sent.
    EXPECT_FALSE(uploaded->sync().value_or(true));
}

TEST_P(LaunchPassTest, ObjectsEditedSinceTheirUploadAreMarkedAgain) {
    // Both were uploaded; one was edited afterwards and its upload never
    // answered (the flag was cleared when its record was built).
    makeZone();
    auto saved =
        otherSaves({clippingRecord(clippingName(1), "server edited"), clippingRecord(clippingName(2), "server same")});
    ASSERT_EQ(saved.size(), 2u);
    // Sync is off while the local copies are inserted and saved, so the launch pass below is the
    // first code to see them with sync on.
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    std::vector<std::shared_ptr<Clipping>> local;
    // Clipping 1 gets a local modified date 5 seconds after the server version's modification
    // date; clipping 2 gets a date equal to it. Both carry that version's system fields and an
    // unset flag.
    for (const auto& [index, text, later] : {std::tuple{0, "edited here", 5.0}, std::tuple{1, "server same", 0.0}}) {
        const auto& version = saved[static_cast<size_t>(index)];
        auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        c->setClippingID(version.recordID().recordName);
        c->setText(std::string(text));
        c->setRecordSystemFields(version.encodeSystemFields());
        // A modified date later than the stored version's is what leads the pass to mark an object
        // again; an equal date does not.
        c->setModifiedDate(version.modificationDate()->addingTimeInterval(later));
        c->setSync(false);
        local.push_back(c);
    }
    ASSERT_TRUE(context_->save().ok());
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    TLSettings()->setObject(other()->fetchChanges(zone(), std::nullopt, std::nullopt).value().token.archive(),
                            TLUserDefaultsCloudKitServerChangeToken);

    launch();
    // Exactly one clipping is counted as changed since its upload, so the equal-date one was left
    // alone.
    EXPECT_EQ(logCount("1 Clipping objects changed since their upload"), 1u);
    // Returns the server's text for record n, or an empty string when the record is missing.
    auto text = [&](int n) {
        auto dump = other()->dump(zone());
        for (const auto& stored : dump.value())
            if (stored.record.recordID().recordName == clippingName(n))
                return std::get<std::string>(*stored.record.objectForKey("text"));
        return std::string();
    };
    ASSERT_TRUE(runUntil([&] { return text(1) == "edited here"; })) << text(1);
    EXPECT_EQ(text(2), "server same");
    // No update was sent for the unchanged clipping.
    EXPECT_EQ(logCount("Update Clipping record with ID " + clippingName(2)), 0u);
    // The edited clipping's flag is cleared once its upload is answered. This is polled because
    // the answer can arrive after launch() returns.
    ASSERT_TRUE(runUntil([&] { return !local[0]->sync().value_or(true); }));
    EXPECT_FALSE(local[1]->sync().value_or(true));
}

// A person deletes a clipping while the launch pass still waits for the
// server's first answer (the server's clock, which an outage or a slow
// network holds up): the deletion leaves nothing in the store to find later,
// so unless it is listed then, the clipping stays in the account and on every
// other computer for good.
TEST_P(LaunchPassTest, ADeletionWhileThePassWaitsForTheServerIsSent) {
    makeZone();
    auto saved = otherSaves({clippingRecord(clippingName(1), "kept"), clippingRecord(clippingName(2), "deleted")});
    ASSERT_EQ(saved.size(), 2u);
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    std::vector<std::shared_ptr<Clipping>> local;
    for (const auto& version : saved) {
        auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        c->setClippingID(version.recordID().recordName);
        c->setText(std::get<std::string>(*version.objectForKey("text")));
        c->setRecordSystemFields(version.encodeSystemFields());
        c->setSync(false);
        local.push_back(c);
    }
    ASSERT_TRUE(context_->save().ok());
    TLSettings()->setObject(other()->fetchChanges(zone(), std::nullopt, std::nullopt).value().token.archive(),
                            TLUserDefaultsCloudKitServerChangeToken);

    // Started without waiting, so the deletion below happens while the pass is still at its start.
    // launch() would have waited for the whole pass to finish.
    engine_->startCloudKitSync(context_);
    // Deleted through the pasteboard the way a person would delete it, not by removing it from the
    // store directly.
    pasteboard_->deleteClipping(local[1]);
    // Names of the records the server holds in the zone, or an empty set when the dump fails.
    auto names = [&] {
        std::set<std::string> out;
        if (auto dump = other()->dump(zone()))
            for (const auto& stored : dump.value()) out.insert(stored.record.recordID().recordName);
        return out;
    };
    // Only clipping 1 remains on the server: the deletion made before the pass reached its upload
    // was sent anyway.
    EXPECT_TRUE(runUntil([&] { return names() == std::set<std::string>{clippingName(1)}; }))
        << ::testing::PrintToString(names()) << ::testing::PrintToString(log());
    // The pending-deletion list empties once the server holds the deletion.
    EXPECT_TRUE(runUntil([&] { return TLCloudKitSyncManager::pendingDeletions().empty(); }));
}

// MARK: - Change fetch and apply

class FetchTest : public SyncFixture, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        const auto reason = useBackend(GetParam());
        TAVLO_SKIP_WITHOUT_SETUP(!reason, *reason);
        SyncFixture::SetUp();
        // Each fetch test starts with the sync zone already made, so fetches find it and none of
        // them creates it.
        makeZone();
    }
};

// The change token reaches its file at once; the fetched records reach the
// store's file on the writer's turn, after the fetch's update bracket. A kill
// between the two left the token past records the store never got, and no
// later fetch brought them: the token may move only once the file holds them.
TEST_P(FetchTest, TheTokenMovesOnlyOnceTheStoreFileHoldsTheRecords) {
    // Skipped where the sqlite3 command is missing, because that command is what reads the store
    // file from outside the process.
    TAVLO_SKIP_WITHOUT_TOOLS("sqlite3");
    otherSaves({clippingRecord(clippingName(1), "fetched"), clippingRecord(clippingName(2), "fetched too")});
    const std::string file = (home_.dataHome() / "Tavlo" / "datastore").string();
    // What another reader of the file finds as the token is stored (on the
    // thread that stores it).
    std::mutex found;
    std::string inFile = "(token never stored)";
    auto suite = TLSettings();
    // The observer runs on the thread that stores the token. The count it reads is therefore what
    // the file held at the moment the token moved.
    const auto watch = suite->addObserver(TLUserDefaultsCloudKitServerChangeToken, [&](const std::string&) {
        std::lock_guard lock(found);
        inFile = testsupport::runCommand({"sqlite3", "-readonly", file, "SELECT count(*) FROM Clipping"},
                                         std::chrono::seconds(10))
                     .output;
    });
    // A single completion, and it reports success.
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    suite->removeObserver(watch);
    std::lock_guard lock(found);
    // sqlite3 prints "2" and a newline for two rows, so both records were in the file before the
    // token was stored.
    EXPECT_EQ(inFile, "2\n");
}

// Records can arrive before the records they reference. The engine makes placeholders with zero
// dates, an empty name and an unset flag, and when the real records come later it fills those same
// objects in place.
TEST_P(FetchTest, AppliesRecordsInAnyOrderWithPlaceholders) {
    const std::string c1 = clippingName(1), c2 = clippingName(2), l1 = listName(1);
    // The asset and a clipping naming a list arrive before their clipping and list.
    otherSaves({assetRecord(c1, "0.public.png", "PNG BYTES")});
    const auto listed = otherSaves({clippingRecord(c2, "in a list", l1)});
    ASSERT_EQ(listed.size(), 1u);
    auto first = fetch(std::nullopt);
    EXPECT_EQ(first, std::vector<bool>{true});

    // The asset's clipping exists only as a placeholder: tavloDate 0, an unset sync flag and no
    // modified date.
    auto placeholder = object<Clipping>(Clipping::kEntityName, "clippingID", c1);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->tavloDate(), foundation::Date(0));
    EXPECT_FALSE(placeholder->sync().value_or(true));
    EXPECT_FALSE(placeholder->modifiedDate().has_value());
    auto placeholderList = object<List>(List::kEntityName, "listID", l1);
    ASSERT_TRUE(placeholderList);
    EXPECT_EQ(placeholderList->name(), std::string());
    EXPECT_EQ(placeholderList->modifiedDate(), foundation::Date(0));
    // An asset's ID is the clipping ID, a dot, and the file name.
    auto asset = object<Asset>(Asset::kEntityName, "assetID", c1 + ".0.public.png");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->clipping(), placeholder);
    EXPECT_EQ(contents(NSFileManagerExtras::URLForAssetFile(c1, "0.public.png")->filePath()), "PNG BYTES");
    // This token is the starting point for the second fetch below.
    const auto token = storedToken();
    ASSERT_TRUE(token);

    // The real records fill the placeholders; a clipping record without
    // "list" takes the clipping out of its list.
    auto list = record("List", l1);
    list.setObject("name", std::string("Work"));
    // A change of the stored version: its system fields name it.
    auto unlisted = *cloud::Record::withSystemFields(listed[0].encodeSystemFields());
    unlisted.setObject("text", std::string("no list now"));
    // Setting nil removes the key, and the apply reads the missing key as the clipping leaving its
    // list.
    unlisted.setObject("list", std::nullopt);
    otherSaves({clippingRecord(c1, "the image's clipping"), list, unlisted});
    EXPECT_EQ(fetch(token), std::vector<bool>{true});
    // The placeholder pointer now shows the real text, so the apply updated the existing object
    // instead of inserting a second one.
    EXPECT_EQ(placeholder->text(), "the image's clipping");
    EXPECT_EQ(placeholder->tavloDate(), foundation::Date(1000));
    EXPECT_TRUE(placeholder->modifiedDate().has_value());
    EXPECT_EQ(placeholderList->name(), "Work");
    auto moved = object<Clipping>(Clipping::kEntityName, "clippingID", c2);
    EXPECT_EQ(moved->list(), nullptr);
    EXPECT_EQ(moved->text(), "no list now");
}

// When a local object already exists, the record replaces its values only if the record is newer.
// On a tie the local values stay, but the object takes the record's system fields and is unmarked.
TEST_P(FetchTest, NewerRecordRuleAndSyncFlag) {
    const std::string c1 = clippingName(1), c2 = clippingName(2);
    auto saved = otherSaves({clippingRecord(c1, "server one"), clippingRecord(c2, "server two")});
    ASSERT_EQ(saved.size(), 2u);
    const foundation::Date serverDate = *saved[0].modificationDate();
    // c1: local date equal to the record's; c2: edited here after it.
    for (auto [name, date, text] :
         {std::tuple{c1, serverDate, "local one"}, std::tuple{c2, serverDate.addingTimeInterval(60), "local two"}}) {
        auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        c->setClippingID(name);
        c->setModifiedDate(date);
        c->setText(std::string(text));
        c->setSync(true);
    }
    ASSERT_TRUE(context_->save().ok());
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});

    // Equal dates: the local text stays, the flag is cleared, and the record's system fields are
    // kept.
    auto equal = object<Clipping>(Clipping::kEntityName, "clippingID", c1);
    EXPECT_EQ(equal->text(), "local one");
    EXPECT_FALSE(equal->sync().value_or(true));
    EXPECT_TRUE(equal->recordSystemFields().has_value());
    // The later local edit keeps its values and stays marked, so it still goes up.
    auto later = object<Clipping>(Clipping::kEntityName, "clippingID", c2);
    EXPECT_EQ(later->text(), "local two");
    EXPECT_TRUE(later->sync().value_or(false));
    // The kept edit carries the server version's change tag, so its later upload is made against
    // that version.
    auto fields = cloud::Record::withSystemFields(*later->recordSystemFields());
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->recordChangeTag(), saved[1].recordChangeTag());
}

// tavloDate comes from the record's saveDate when it has one. Otherwise it comes from the device
// clock plus the stored server offset, here 100 seconds, so it is at least the now+100 taken
// before the save.
TEST_P(FetchTest, TavloDateFallsBackToSaveDateThenServerTime) {
    auto withSaveDate = record("Clipping", clippingName(1));
    withSaveDate.setObject("saveDate", foundation::Date(4242));
    auto withNeither = record("Clipping", clippingName(2));
    TLSettings()->setDouble(100, TLUserDefaultsServerTimeOffset);
    // Taken before the save, so any server-time date the apply works out later cannot be earlier
    // than this one.
    const foundation::Date before = foundation::Date::now().addingTimeInterval(100);
    auto saved = otherSaves({withSaveDate, withNeither});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    EXPECT_EQ(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1))->tavloDate(),
              foundation::Date(4242));
    auto serverTimed = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2));
    ASSERT_TRUE(serverTimed->tavloDate());
    EXPECT_GE(*serverTimed->tavloDate(), before);
    // No "addDate": the record's creation date.
    EXPECT_EQ(serverTimed->addDate(), saved[1].creationDate());
}

// Long runs of records, on the embedded store only (PostgreSQL adds time, not paths).
class LongFetchTest : public FetchTest {};

// 250 records make the server split its answer into pages. The fetch follows the more-coming flag
// across the pages, logs the continuation once, and calls its completion only once.
TEST_P(LongFetchTest, MoreComingContinuesAndCompletesOnce) {
    std::vector<cloud::Record> many;
    for (int i = 0; i < 250; ++i) many.push_back(clippingRecord(clippingName(i), "text " + std::to_string(i)));
    otherSaves(many);
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    // Give a second completion time to show up, should there be one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dispatch::MainQueue::runUntilIdle();
    // Every record was applied across the pages.
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), 250u);
    EXPECT_EQ(logCount("More record changes coming"), 1u);
}

TEST_P(FetchTest, AnExpiredTokenReconcilesWithTheWholeZone) {
    otherSaves({clippingRecord(clippingName(1), "one"), clippingRecord(clippingName(3), "three")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    const auto token = storedToken();
    // Expires every token the server has issued, so the stored one is refused on the next fetch.
    ASSERT_TRUE(other()->expireTokens().ok());
    // The second argument lists deletions: clipping 3 is removed while the token is stale.
    otherSaves({clippingRecord(clippingName(2), "two")}, {clippingName(3)});
    // NO at once, then YES once the reconcile has brought what the zone
    // holds and deleted what was deleted there.
    EXPECT_EQ(fetch(token, 2), (std::vector<bool>{false, true}));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2)));
    EXPECT_FALSE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(3)));
    // The reconcile stored a fresh token in place of the expired one.
    EXPECT_NE(storedToken(), token);
}

TEST_P(FetchTest, UndecodableStoredTokenIsAFullFetch) {
    otherSaves({clippingRecord(clippingName(1), "one")});
    // Bytes that do not decode as a change token.
    TLSettings()->setObject(foundation::Data::fromString("not a token"), TLUserDefaultsCloudKitServerChangeToken);
    engine_->setManagedObjectContext(context_);
    std::atomic<int> done{0};
    // Success adds 1 and failure adds 100, so a final value of 1 means exactly one successful
    // completion and no failed one.
    engine_->fetchChangesFromCloudKitWithCompletion([&](bool success) { done += success ? 1 : 100; });
    ASSERT_TRUE(runUntil([&] { return done > 0; }));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(logCount("Stored CloudKit change token cannot be read"), 1u);
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
}

// Worked cases: 5 gives 5; no value gives 30; 0.4 and 0 round up to 1; 2.1 rounds up to 3; -7
// becomes 1; 86400 is held to 3600. A given delay is rounded up to whole seconds and kept between
// one second and one hour, and a missing one means 30 seconds.
TEST(SyncRetryDelay, RoundsUpWithinOneSecondAndOneHour) {
    struct Case {
        std::optional<double> retryAfter;
        double delay;
    };
    for (const Case c : {Case{5.0, 5}, Case{std::nullopt, 30}, Case{0.4, 1}, Case{0.0, 1}, Case{2.1, 3}, Case{-7.0, 1},
                         Case{86400.0, 3600}}) {
        cloud::Error error(cloud::Error::kZoneBusy, "busy");
        error.retryAfter = c.retryAfter;
        EXPECT_EQ(TLCloudKitSyncManager::retryDelay(error), c.delay) << c.retryAfter.value_or(-1);
    }
}

TEST_P(FetchTest, AFailedFetchIsFetchedAgainAfterItsDelayOnVirtualTime) {
    otherSaves({clippingRecord(clippingName(1), "one")});
    struct Case {
        int64_t code;
        double retryAfter;  // 0: none given
        double delay;
    };
    // A busy server with its own time or none, and a device offline or
    // whose server went down: the push that asked comes only once.
    for (const Case c : {Case{cloud::Error::kZoneBusy, 5, 5}, Case{cloud::Error::kZoneBusy, 0, 30},
                         Case{cloud::Error::kZoneBusy, 0.4, 1}, Case{cloud::Error::kNetworkUnavailable, 0, 30},
                         Case{cloud::Error::kNetworkFailure, 0, 30}}) {
        SCOPED_TRACE(std::to_string(c.code) + " after " + std::to_string(c.retryAfter));
        // Clearing first means no fault from the previous case is still in force when this one is
        // added.
        ASSERT_TRUE(other()->clearFaults().ok());
        cloud::ZoneServer::Fault fault;
        fault.operation = "fetch-changes";
        fault.device = kThisDevice;
        fault.code = c.code;
        fault.retryAfter = c.retryAfter;
        ASSERT_TRUE(other()->addFault(fault).ok());
        dispatch::Clock::useVirtualTime(1000);
        const size_t fetchesBefore = logCount("Fetching all records from CloudKit");
        const size_t savesBefore = logCount("All record changes have been saved");
        // The fault makes the first attempt fail, so the completion reports false.
        auto flags = fetch(std::nullopt);
        EXPECT_EQ(flags, std::vector<bool>{false});
        // Cleared before the delay runs out, so the retried fetch succeeds.
        ASSERT_TRUE(other()->clearFaults().ok());
        // 0.05 seconds short of the delay only the first attempt has been logged; another 0.1
        // seconds passes it and the retry starts. For the 0.4 case the delay is 1, so the checks
        // fall at 0.95 and 1.05.
        dispatch::Clock::advance(c.delay - 0.05);
        EXPECT_EQ(logCount("Fetching all records from CloudKit"), fetchesBefore + 1);
        dispatch::Clock::advance(0.1);
        EXPECT_TRUE(runUntil([&] { return logCount("Fetching all records from CloudKit") == fetchesBefore + 2; }));
        // The retried fetch ends before the next case adds its fault.
        EXPECT_TRUE(runUntil([&] { return logCount("All record changes have been saved") > savesBefore; }));
        // Back to real time, so the next case's useVirtualTime starts from a known clock.
        dispatch::Clock::useRealTime();
    }
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
}

// Deleted record IDs are told apart by their form. Deleting a clipping removes it and its asset
// folder; deleting an asset removes only that asset and its file; list names under either prefix
// delete the list.
TEST_P(FetchTest, DeletedRecordNamesDeleteByTheirForm) {
    const std::string c1 = clippingName(1), c2 = clippingName(2), l1 = listName(1);
    // The same suffix as listName(2), but with an F- prefix.
    const std::string f1 = "F-" + listName(2).substr(2);
    auto list = record("List", l1);
    list.setObject("name", std::string("A"));
    auto otherList = record("List", f1);
    otherList.setObject("name", std::string("B"));
    otherSaves({clippingRecord(c1, "one", l1), clippingRecord(c2, "two"), list, otherList,
                assetRecord(c1, "0.public.png", "one's image"), assetRecord(c2, "0.public.png", "two's image"),
                assetRecord(c2, "1.public.png", "two's second")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    const auto token = storedToken();
    const fs::path c1Folder = NSFileManagerExtras::URLForClippingAssetsWithID(c1)->filePath();
    const fs::path c2Image = NSFileManagerExtras::URLForAssetFile(c2, "0.public.png")->filePath();
    const fs::path c2Second = NSFileManagerExtras::URLForAssetFile(c2, "1.public.png")->filePath();
    ASSERT_TRUE(fs::exists(c1Folder) && fs::exists(c2Image));

    // The second argument holds the names to delete: one clipping, one asset of clipping 2, and
    // both lists.
    otherSaves({}, {c1, c2 + ".0.public.png", l1, f1});
    EXPECT_EQ(fetch(token), std::vector<bool>{true});
    // Polled, because the F- list's removal is waited for instead of being assumed to have
    // happened by completion.
    ASSERT_TRUE(runUntil([&] { return !object<List>(List::kEntityName, "listID", f1); }));
    EXPECT_FALSE(object<List>(List::kEntityName, "listID", l1));
    EXPECT_FALSE(object<Clipping>(Clipping::kEntityName, "clippingID", c1));
    EXPECT_FALSE(fs::exists(c1Folder));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", c2));
    EXPECT_FALSE(object<Asset>(Asset::kEntityName, "assetID", c2 + ".0.public.png"));
    EXPECT_FALSE(fs::exists(c2Image));
    // Clipping 2's second asset file and object survive the deletion of its first asset.
    EXPECT_TRUE(fs::exists(c2Second));
    EXPECT_TRUE(object<Asset>(Asset::kEntityName, "assetID", c2 + ".1.public.png"));
}

// A zone deleted on the server makes the fetch fail once. Sync is switched off, and the token and
// pending deletions are cleared. Every object loses its system fields and is marked to go up
// again, the files stay, a notice says the history is still here, and the zone is not created
// again.
TEST_P(FetchTest, DeletedZoneKeepsTheHistoryAndSwitchesSyncOff) {
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    // One pending deletion is stored, and the zone's loss has to drop it.
    TLSettings()->setObject(foundation::PlistValue(std::vector<foundation::PlistValue>{
                                foundation::PlistValue(std::string(clippingName(9)))}),
                            TLUserDefaultsDeleteTransactions);
    int notices = 0, disabled = 0;
    std::string text;
    auto& center = foundation::NotificationCenter::defaultCenter();
    foundation::ObserverRegistration noticed(
        center, center.addObserver(TLSyncManagerZoneGoneNotification, nullptr, [&](const foundation::Notification& n) {
            ++notices;
            if (const auto* value = n.valueAs<std::string>()) text = *value;
        }));
    foundation::ObserverRegistration switchedOff(
        center, center.addObserver(TLSyncManagerDidDisableSyncNotification, nullptr,
                                   [&](const foundation::Notification&) { ++disabled; }));
    otherSaves({clippingRecord(clippingName(1), "one"), assetRecord(clippingName(1), "0.public.png", "x")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    const auto token = storedToken();
    const fs::path file = NSFileManagerExtras::URLForAssetFile(clippingName(1), "0.public.png")->filePath();
    ASSERT_TRUE(fs::exists(file));
    // The second device deletes the zone.
    ASSERT_TRUE(other()->modifyZones({}, {zone()}).ok());

    EXPECT_EQ(fetch(token), std::vector<bool>{false});
    ASSERT_TRUE(runUntil([&] { return notices > 0; }));
    // The history and its files stay; every object is to be sent again at
    // the next switch-on, and nothing else is left of the zone.
    auto clippings = objects<Clipping>(Clipping::kEntityName);
    auto assets = objects<Asset>(Asset::kEntityName);
    ASSERT_EQ(clippings.size(), 1u);
    ASSERT_EQ(assets.size(), 1u);
    for (const TLSyncedObject* object :
         {static_cast<TLSyncedObject*>(clippings[0].get()), static_cast<TLSyncedObject*>(assets[0].get())}) {
        EXPECT_FALSE(object->recordSystemFields().has_value());
        EXPECT_TRUE(object->sync().value_or(false));
    }
    EXPECT_EQ(contents(file), "x");
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsSyncEnabled));
    EXPECT_FALSE(storedToken().has_value());
    EXPECT_TRUE(TLCloudKitSyncManager::pendingDeletions().empty());
    EXPECT_EQ(disabled, 1);
    EXPECT_EQ(notices, 1);
    EXPECT_NE(text.find("still here"), std::string::npos) << text;
    // Nor is the zone made again behind the other computer's back.
    EXPECT_EQ(engine_->diagnostics, 0);
    EXPECT_FALSE(other()->fetchZone(zone()).ok());
}

// getLatestServerChangeToken fetches only while shouldGetUpdatedToken is set, and clears that flag
// before returning. On the way to the new token it applies what other devices changed.
TEST_P(FetchTest, TokenRefreshAppliesOtherDevicesChanges) {
    otherSaves({clippingRecord(clippingName(1), "one")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    const auto before = storedToken();
    otherSaves({clippingRecord(clippingName(2), "changed meanwhile")});
    engine_->setShouldGetUpdatedToken(true);
    engine_->getLatestServerChangeToken();
    // Cleared by the time the call returns, before the fetch it started has ended.
    EXPECT_FALSE(engine_->shouldGetUpdatedToken());
    ASSERT_TRUE(runUntil([&] { return storedToken() != before; }));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2)));
    // Without the request nothing is fetched.
    const size_t refreshes = logCount("Fetching latest server change token");
    // The flag is unset now, so no refresh is logged.
    engine_->getLatestServerChangeToken();
    EXPECT_EQ(logCount("Fetching latest server change token"), refreshes);
}

TEST_P(FetchTest, TokenRefreshesAskedForWhileOneRunsShareOneMore) {
    otherSaves({clippingRecord(clippingName(1), "one")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    otherSaves({clippingRecord(clippingName(2), "changed meanwhile")});
    const size_t before = logCount("Fetching latest server change token");
    // Every upload's end asks for one, as a burst of saves' passes do.
    for (int i = 0; i < 20; ++i) {
        engine_->setShouldGetUpdatedToken(true);
        engine_->getLatestServerChangeToken();
    }
    // Waits until the engine is idle with no request left over, so every refresh it will make has
    // been made.
    ASSERT_TRUE(runUntil([&] { return engine_->isIdle() && !engine_->shouldGetUpdatedToken(); }));
    // The first, and one more from its token for those asked for meanwhile
    // (two more if the first ended within the asking).
    const size_t refreshes = logCount("Fetching latest server change token") - before;
    // Twenty requests lead to two or three fetches, not twenty.
    EXPECT_GE(refreshes, 2u);
    EXPECT_LE(refreshes, 3u);
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2)));
}

// Asset names that reach outside the data folder are skipped without writing anything. A
// 300-character clipping ID is skipped. Fields of the wrong kind or an unknown kind are ignored
// while their clipping is kept, an item count above the cap is stored at the cap, and an unknown
// record type is skipped.
TEST_P(FetchTest, MalformedRecordsAreSkippedOrReadAsAbsent) {
    // A file beside the store that one of the escaping asset names would land on.
    const fs::path sentinel = home_.dataHome() / "Tavlo" / "sentinel";
    { std::ofstream(sentinel) << "keep me"; }
    const std::string good = clippingName(1);
    std::vector<cloud::Record> records;
    // Three escapes: a clipping ID climbing two folders, a file name with an inner climb, and a
    // file name aimed at the sentinel.
    records.push_back(assetRecord("../../x", "0.public.png", "escape"));
    records.push_back(assetRecord(good, "a/../../b", "escape"));
    records.push_back(assetRecord(good, "../sentinel", "escape"));
    // Refused by the server (names are text), so it never reaches the engine.
    const cloud::Record nulName = clippingRecord(std::string("C-nul\0name", 10), "nul");
    auto refused = other()->modifyRecords({nulName}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().partialErrors.at(nulName.recordID())->code, cloud::Error::kInvalidArguments);
    // "C-" plus 298 characters makes a 300-character ID, which the engine skips as unusable.
    records.push_back(clippingRecord("C-" + std::string(298, 'A'), "long"));
    auto badIndex = clippingRecord(clippingName(2), "index as text");
    badIndex.setObject("index", std::string("3"));
    auto badList = clippingRecord(clippingName(3), "list as text");
    badList.setObject("list", std::string("L-1"));
    auto unknownKind = clippingRecord(clippingName(4), "unknown kind");
    unknownKind.setObject("color", cloud::UnknownValue{99, foundation::Data::fromString("?")});
    auto hugeCount = clippingRecord(clippingName(5), "counted wrong");
    hugeCount.setObject("items", int64_t{3000000});
    auto tag = record("Tag", "T-1");
    tag.setObject("name", std::string("newer schema"));
    for (auto& r : {badIndex, badList, unknownKind, hugeCount, tag}) records.push_back(r);
    // Each record in a modify of its own, so one the server refuses leaves the rest.
    for (const auto& r : records) (void)other()->modifyRecords({r}, {});

    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    EXPECT_EQ(contents(sentinel), "keep me");
    // Neither escaping path was created.
    EXPECT_FALSE(fs::exists(home_.dataHome() / "x"));
    EXPECT_FALSE(fs::exists(home_.dataHome() / "Tavlo" / "b"));
    EXPECT_TRUE(objects<Asset>(Asset::kEntityName).empty());
    // All three escaping assets were skipped, so no Asset object exists.
    EXPECT_EQ(logCount("Skipping Asset record"), 3u);
    EXPECT_EQ(logCount("Skipping Clipping record with unusable ID"), 1u);
    EXPECT_EQ(logCount("Skipping record of unknown type"), 1u);
    auto indexed = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2));
    ASSERT_TRUE(indexed);
    EXPECT_FALSE(indexed->index().has_value());
    EXPECT_EQ(logCount("Ignoring field \"index\""), 1u);
    auto listed = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(3));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->list(), nullptr);
    EXPECT_EQ(logCount("Ignoring field \"list\""), 1u);
    auto coloured = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(4));
    ASSERT_TRUE(coloured);
    EXPECT_FALSE(coloured->color().has_value());
    EXPECT_EQ(logCount("Ignoring field \"color\""), 1u);
    // Stored within the cap of a clipping's items, not only read so.
    auto counted = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(5));
    ASSERT_TRUE(counted);
    // The stored value itself equals kMaxItems, checked through valueForKey rather than through a
    // getter that might clamp on read.
    EXPECT_EQ(counted->valueForKey("items"), store::Value(Clipping::kMaxItems));
    // Clippings 2 to 5 remain; the long ID's record is the only clipping missing.
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), 4u);
}

TEST_P(FetchTest, MissingOrDamagedAssetChunksLeaveTheAssetWithoutItsFile) {
    const std::string c1 = clippingName(1), c2 = clippingName(2);
    otherSaves({clippingRecord(c1, "damaged"), assetRecord(c1, "0.public.png", "DAMAGED BYTES"),
                clippingRecord(c2, "missing"), assetRecord(c2, "0.public.png", "MISSING BYTES"),
                assetRecord(c2, "1.public.tiff", "GOOD BYTES")});
    // Files this small are one chunk each, named by the hash of the whole.
    ASSERT_TRUE(other()
                    ->session()
                    .query("UPDATE chunks SET data = ? WHERE hash = ?",
                           {cloud::SqlBlob{"tampered"}, cloud::ByteCodec::sha256Hex("DAMAGED BYTES")})
                    .ok());
    // The missing file's only chunk is deleted.
    ASSERT_TRUE(other()
                    ->session()
                    .query("DELETE FROM chunks WHERE hash = ?", {cloud::ByteCodec::sha256Hex("MISSING BYTES")})
                    .ok());

    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    // Both clippings and all three asset objects exist; only the two bad files are absent.
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), 2u);
    EXPECT_EQ(objects<Asset>(Asset::kEntityName).size(), 3u);
    for (const auto& [clipping, file] : {std::pair{c1, "0.public.png"}, std::pair{c2, "0.public.png"}}) {
        auto asset = object<Asset>(Asset::kEntityName, "assetID", clipping + "." + file);
        ASSERT_TRUE(asset) << clipping;
        EXPECT_EQ(asset->clipping(), object<Clipping>(Clipping::kEntityName, "clippingID", clipping));
        EXPECT_FALSE(fs::exists(NSFileManagerExtras::URLForAssetFile(clipping, file)->filePath())) << clipping;
    }
    EXPECT_EQ(contents(NSFileManagerExtras::URLForAssetFile(c2, "1.public.tiff")->filePath()), "GOOD BYTES");
    // Each of the two bad assets logs one line saying it arrived without its file.
    EXPECT_EQ(logCount("came without its file"), 2u);
}

// MARK: - Record format

TEST_P(FetchTest, RecordsBuiltFromObjects) {
    // Records are built from objects. A clipping's list is a reference with no delete action, and
    // nil fields are sent as removals. An asset references its clipping with delete-self and
    // carries its file only when the file exists.
    const std::string c1 = clippingName(1);
    auto list = std::static_pointer_cast<List>(context_->insertNewObject(List::kEntityName));
    list->setListID(listName(1));
    list->setName("Work");
    auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    clipping->setClippingID(c1);
    clipping->setText("hello");
    clipping->setIndex(2);
    clipping->setList(list);
    auto asset = std::static_pointer_cast<Asset>(context_->insertNewObject(Asset::kEntityName));
    asset->setAssetID(c1 + ".0.public.png");
    asset->setFilename("0.public.png");
    asset->setClipping(clipping);

    auto listRecord = engine_->newRecordForList(*list);
    EXPECT_EQ(listRecord.recordType(), "List");
    EXPECT_EQ(listRecord.recordID().recordName, listName(1));
    EXPECT_EQ(listRecord.recordID().zoneID.zoneName, "Tavlo Zone");
    EXPECT_EQ(std::get<std::string>(*listRecord.objectForKey("name")), "Work");

    auto clippingRec = engine_->newRecordForClipping(*clipping);
    EXPECT_EQ(std::get<std::string>(*clippingRec.objectForKey("text")), "hello");
    EXPECT_EQ(std::get<int64_t>(*clippingRec.objectForKey("index")), 2);
    auto reference = std::get<cloud::Reference>(*clippingRec.objectForKey("list"));
    EXPECT_EQ(reference.recordID.recordName, listName(1));
    EXPECT_EQ(reference.action, cloud::Reference::None);
    EXPECT_TRUE(clippingRec.changedKeys().count("url"));  // nil is sent as a removal
    EXPECT_FALSE(clippingRec.objectForKey("url").has_value());
    // Updating an existing record after the list is cleared removes the "list" key.
    clipping->setList(nullptr);
    engine_->updatedRecordForClipping(clippingRec, *clipping);
    EXPECT_FALSE(clippingRec.objectForKey("list").has_value());

    // Without its file the asset record has no "data"; with it, the file.
    auto assetRec = engine_->newRecordForAsset(*asset);
    EXPECT_FALSE(assetRec.objectForKey("data").has_value());
    EXPECT_EQ(std::get<std::string>(*assetRec.objectForKey("clippingID")), c1);
    EXPECT_EQ(std::get<cloud::Reference>(*assetRec.objectForKey("clipping")).action, cloud::Reference::DeleteSelf);
    const auto file = NSFileManagerExtras::URLForAssetFile(c1, "0.public.png")->filePath();
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << "png"; }
    assetRec = engine_->newRecordForAsset(*asset);
    EXPECT_EQ(std::get<cloud::Asset>(*assetRec.objectForKey("data")).fileURL, file);
    // A newly built record has no change tag yet.
    EXPECT_TRUE(assetRec.recordChangeTag().empty());
}

TEST_P(FetchTest, DroppedEngineClosesItsBracketAndRunsNoMore) {
    otherSaves({clippingRecord(clippingName(1), "one")});
    engine_->setManagedObjectContext(context_);
    std::atomic<int> calls{0};
    cloud::ZoneServer::Fault fault;
    fault.operation = "fetch-changes";
    fault.device = kThisDevice;
    fault.code = cloud::Error::kZoneBusy;
    // A busy error with a 5-second retry: the first fetch fails and schedules its retry.
    fault.retryAfter = 5;
    ASSERT_TRUE(other()->addFault(fault).ok());
    dispatch::Clock::useVirtualTime(1000);
    engine_->fetchChangesFromCloudKit(std::nullopt, [&](bool) { ++calls; });
    // The first completion arrives with the failure, while its retry is still waiting.
    ASSERT_TRUE(runUntil([&] { return calls == 1; }));
    ASSERT_TRUE(other()->clearFaults().ok());
    // Dropped while its next fetch is under way (a retry waits too).
    std::atomic<int> laterCalls{0};
    // A second fetch is started and the engine is dropped while it runs.
    engine_->fetchChangesFromCloudKit(std::nullopt, [&](bool) { ++laterCalls; });
    engine_.reset();
    // Once the fetch under way has ended, on a worker of the pool.
    EXPECT_TRUE(runUntil([&] { return !database_->batchUpdates(); }));
    // Ten seconds passes the first fetch's 5-second retry, which would raise calls if it still
    // ran.
    dispatch::Clock::advance(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dispatch::MainQueue::runUntilIdle();
    // The first fetch's retry never ran: it would have answered again.
    EXPECT_EQ(calls, 1);
    // The fetch under way is answered all the same, once: a caller waiting on
    // it (the Sync Now button, a push) is never left waiting.
    EXPECT_EQ(laterCalls, 1);
}

// MARK: - A whole pass

TEST_P(LaunchPassTest, LaunchPassAppliesEverythingAndSubscribes) {
    // A launch pass with no token fetches the whole zone, joins the clipping to its list, writes
    // the asset file and subscribes once. A later fetch from its token applies another device's
    // deletion, including the asset folder.
    const std::string c1 = clippingName(1), l1 = listName(1);
    makeZone();
    auto list = record("List", l1);
    list.setObject("name", std::string("Work"));
    otherSaves({assetRecord(c1, "0.public.png", "PNG BYTES")});
    otherSaves({clippingRecord(c1, "listed", l1), list});
    launch();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting to the account", "Looking for record zone",
                                                    "Downloading changes from the account",
                                                    "Syncing changes to the account", "nil"}));
    auto clipping = object<Clipping>(Clipping::kEntityName, "clippingID", c1);
    ASSERT_TRUE(clipping);
    EXPECT_EQ(clipping->text(), "listed");
    ASSERT_TRUE(clipping->list());
    EXPECT_EQ(clipping->list()->name(), "Work");
    EXPECT_EQ(contents(NSFileManagerExtras::URLForAssetFile(c1, "0.public.png")->filePath()), "PNG BYTES");
    const auto token = storedToken();
    ASSERT_TRUE(token);
    ASSERT_TRUE(runUntil([&] {
        auto subscriptions = self()->fetchSubscriptions();
        return subscriptions.ok() && subscriptions.value().size() == 1;
    }));

    // A deletion by another device, through the stored token.
    otherSaves({}, {c1});
    EXPECT_EQ(fetch(token), std::vector<bool>{true});
    ASSERT_TRUE(runUntil([&] { return !object<Clipping>(Clipping::kEntityName, "clippingID", c1); }));
    EXPECT_FALSE(fs::exists(NSFileManagerExtras::URLForClippingAssetsWithID(c1)->filePath()));
}

// MARK: - A device in a process of its own

// The device program reaches the embedded store through the settings the tool writes.
class DeviceProcessTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        makeZone();
        // Separate HOME and XDG folders keep the device program's settings and store apart from
        // this test's own.
        const fs::path device = home_.root() / "device";
        env_ = {{"HOME", device.string()},
                {"XDG_DATA_HOME", (device / "data").string()},
                {"XDG_CONFIG_HOME", (device / "config").string()},
                {"XDG_CACHE_HOME", (device / "cache").string()}};
        // The device's account: the test's embedded cloud store.
        auto use = testsupport::runCommand(
            {TAVLO_CLOUD_TOOL, "use", "embedded", (home_.root() / "cloud").string(), "--account", "tester"},
            std::chrono::seconds(20), env_);
        // A failed "use" leaves the device with no account, so the test stops and prints the
        // tool's output.
        ASSERT_EQ(use.status, 0) << use.output;
    }

    // The device process's own home and folders.
    std::map<std::string, std::string> env_;
};

// Pipes a fixed script into the device program: switch sync on, start, wait until idle, dump,
// quit. The first three answers are ok, ok and idle. The dump shows the fetched clipping unmarked
// and the asset with the hash of its bytes.
TEST_F(DeviceProcessTest, LaunchesFetchesAndDumps) {
    const std::string c1 = clippingName(1);
    otherSaves({clippingRecord(c1, "from afar"), assetRecord(c1, "0.public.png", "image bytes")});
    const auto& env = env_;

    auto process = testsupport::ChildProcess::start(
        {"/bin/sh", "-c",
         std::string("printf 'sync on\\nstart\\nidle\\ndump\\nquit\\n' | '") + TAVLO_SYNC_DEVICE + "'"},
        env);
    ASSERT_TRUE(process);
    std::vector<std::string> lines;
    while (auto line = process->readLine(std::chrono::seconds(20))) lines.push_back(*line);
    EXPECT_EQ(process->wait(std::chrono::seconds(10)), 0);
    // Three answers plus at least the clipping, asset and quit lines.
    ASSERT_GE(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1], "ok");
    EXPECT_EQ(lines[2], "idle");
    std::string clippingLine, assetLine;
    for (const auto& line : lines) {
        if (line.find("\"type\":\"Clipping\"") != std::string::npos) clippingLine = line;
        if (line.find("\"type\":\"Asset\"") != std::string::npos) assetLine = line;
    }
    EXPECT_NE(clippingLine.find("\"id\":\"" + c1 + "\""), std::string::npos) << clippingLine;
    EXPECT_NE(clippingLine.find("\"text\":\"from afar\""), std::string::npos) << clippingLine;
    EXPECT_NE(clippingLine.find("\"sync\":false"), std::string::npos) << clippingLine;
    EXPECT_NE(assetLine.find("\"sha256\":\"" + cloud::ByteCodec::sha256Hex("image bytes") + "\""), std::string::npos)
        << assetLine;

    // The launch pass subscribed this device to the zone.
    auto status = testsupport::runCommand({TAVLO_CLOUD_TOOL, "status"}, std::chrono::seconds(20), env);
    EXPECT_NE(status.output.find("zone Tavlo Zone"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("subscription Tavlo Zone Subscription on zone Tavlo Zone"), std::string::npos)
        << status.output;
}

TEST_F(DeviceProcessTest, AFailedDeletionStaysPendingUntilAReconcileSendsIt) {
    const auto& env = env_;

    // Commands go through a named pipe, one at a time, each after the last one's answer.
    const fs::path commands = home_.root() / "commands";
    // A named pipe lets each command be written only after the previous answer has been read,
    // unlike the fixed script of the test above.
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    auto process = testsupport::ChildProcess::start(
        {"/bin/sh", "-c", "exec '" + std::string(TAVLO_SYNC_DEVICE) + "' < '" + commands.string() + "'"}, env);
    ASSERT_TRUE(process);
    // Opening a FIFO for writing blocks until a reader opens it, and the shell's redirection in
    // the child is that reader.
    const int pipe = ::open(commands.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    // The lines of the answer, the last being "ok", "idle" or an error.
    auto run = [&](const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(::write(pipe, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::vector<std::string> lines;
        while (auto answer = process->readLine(std::chrono::seconds(60))) {
            lines.push_back(*answer);
            // An answer ends at "ok", "idle" or a line beginning with "error"; rfind at position 0
            // checks that prefix.
            if (*answer == "ok" || *answer == "idle" || answer->rfind("error", 0) == 0) break;
        }
        return lines;
    };
    const std::vector<std::string> ok{"ok"}, idle{"idle"};
    for (const char* command : {"sync on", "start"}) ASSERT_EQ(run(command), ok) << command;
    ASSERT_EQ(run("idle"), idle);
    for (const char* command : {"copy first", "copy second"}) ASSERT_EQ(run(command), ok) << command;
    ASSERT_EQ(run("idle"), idle);
    std::string first;
    for (const auto& line : run("dump"))
        if (line.find("\"text\":\"first\"") != std::string::npos) {
            // Six is the length of the "id" key text up to and including its opening quote, so the
            // substring starts at the ID itself.
            const auto at = line.find("\"id\":\"") + 6;
            first = line.substr(at, line.find('"', at) - at);
        }
    ASSERT_FALSE(first.empty());
    auto onServer = [&](const std::string& name) {
        auto dump = other()->dump(zone());
        if (!dump) return false;
        for (const auto& stored : dump.value())
            if (stored.record.recordID().recordName == name) return true;
        return false;
    };
    ASSERT_TRUE(onServer(first));

    // The server fails every operation that names the clipping.
    cloud::ZoneServer::Fault fault;
    fault.operation = "modify";
    // Only modifies that name this clipping fail, so other traffic still gets through.
    fault.record = first;
    fault.code = cloud::Error::kNetworkFailure;
    ASSERT_TRUE(other()->addFault(fault).ok());
    ASSERT_EQ(run("delete first"), ok);
    ASSERT_EQ(run("idle"), idle);
    // "pending" prints the deletions not yet sent; the refused one is still listed.
    EXPECT_EQ(run("pending"), (std::vector<std::string>{"[\"" + first + "\"]", "ok"}));
    EXPECT_TRUE(onServer(first));

    // Healed: a reconcile sends the deletion and does not fetch the clipping back.
    ASSERT_TRUE(other()->clearFaults().ok());
    ASSERT_EQ(run("reconcile"), ok);
    ASSERT_EQ(run("idle"), idle);
    EXPECT_EQ(run("pending"), (std::vector<std::string>{"[]", "ok"}));
    // The reconcile sent the deletion, and the clipping did not come back into the local store.
    EXPECT_FALSE(onServer(first));
    for (const auto& line : run("dump")) EXPECT_EQ(line.find("\"text\":\"first\""), std::string::npos) << line;
    // Closing the write end gives the child end of input after "quit".
    run("quit");
    ::close(pipe);
    EXPECT_EQ(process->wait(std::chrono::seconds(20)), 0);
}

// The launch and fetch tests run on both backends; the long fetch runs only on the embedded store.
INSTANTIATE_TEST_SUITE_P(Backends, LaunchPassTest, kBothBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, FetchTest, kBothBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Embedded, LongFetchTest, ::testing::Values(Backend::Embedded), backendName);

}  // namespace
}  // namespace synctest
