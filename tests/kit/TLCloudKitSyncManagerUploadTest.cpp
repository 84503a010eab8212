// The sync engine's upload side and full reconcile, on both back-ends, with a
// second device writing as a raw cloud client.

#include <fstream>

#include "SyncFixture.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLSyncUploader.h"
#include "platform/foundation/Error.h"
#include "tests/support/RequireTools.h"

namespace synctest {
namespace {

class UploadTest : public SyncFixture, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        const auto reason = useBackend(GetParam());
        TAVLO_SKIP_WITHOUT_SETUP(!reason, *reason);
        SyncFixture::SetUp();
        makeZone();
        TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
        engine_->setManagedObjectContext(context_);
        // Timers (retries, back-off, the token refresh after a pass) wait
        // for the test to move the clock.
        dispatch::Clock::useVirtualTime(1000);
    }

    // A clipping changed here, marked for upload, with asset files of its own.
    std::shared_ptr<Clipping> addClipping(int n, const std::string& text, int assets = 0) {
        auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        c->setClippingID(clippingName(n));
        c->setText(text);
        c->setTavloDate(foundation::Date(1000 + n));
        c->setModifiedDate(foundation::Date::now());
        c->setSync(true);
        for (int i = 0; i < assets; ++i) {
            const std::string filename = std::to_string(i) + ".public.png";
            auto a = std::static_pointer_cast<Asset>(context_->insertNewObject(Asset::kEntityName));
            a->setAssetID(clippingName(n) + "." + filename);
            a->setFilename(filename);
            a->setModifiedDate(foundation::Date::now());
            a->setSync(true);
            a->setClipping(c);
            const fs::path file = NSFileManagerExtras::URLForAssetFile(clippingName(n), filename)->filePath();
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "image " << n << "." << i;
        }
        return c;
    }
    // The server's records of the zone by name.
    std::map<std::string, cloud::Record> serverRecords() {
        std::map<std::string, cloud::Record> out;
        auto dump = other()->dump(zone());
        EXPECT_TRUE(dump.ok());
        if (dump)
            for (const auto& stored : dump.value()) out.emplace(stored.record.recordID().recordName, stored.record);
        return out;
    }
    std::optional<std::string> serverText(const std::string& name) {
        auto records = serverRecords();
        auto it = records.find(name);
        if (it == records.end()) return std::nullopt;
        auto text = it->second.objectForKey("text");
        if (!text) return std::string();
        return std::get<std::string>(*text);
    }
    // Until the object holds the system fields of the server's current version.
    bool writtenBack(const std::shared_ptr<Clipping>& clipping) {
        return runUntil([&] {
            auto fields = clipping->recordSystemFields();
            auto stored = fields ? cloud::Record::withSystemFields(*fields) : std::nullopt;
            auto records = serverRecords();
            auto it = records.find(*clipping->clippingID());
            return stored && it != records.end() && stored->recordChangeTag() == it->second.recordChangeTag();
        });
    }
    bool serverHas(size_t count) {
        return runUntil([&] { return serverRecords().size() == count; });
    }
    void addFault(const std::string& operation, int64_t code, double retryAfter = 0, int64_t occurrence = 0) {
        cloud::ZoneServer::Fault fault;
        fault.operation = operation;
        fault.device = kThisDevice;
        fault.code = code;
        fault.retryAfter = retryAfter;
        fault.occurrence = occurrence;
        ASSERT_TRUE(other()->addFault(fault).ok());
    }
    // Records built as another device would, for the modify operation alone.
    std::vector<cloud::Record> records(int count, int first = 0) {
        std::vector<cloud::Record> out;
        for (int i = first; i < first + count; ++i)
            out.push_back(clippingRecord(clippingName(i), "r" + std::to_string(i)));
        return out;
    }
    // Completions of one call of the modify operation.
    struct Completions {
        std::mutex mutex;
        std::vector<std::optional<cloud::Error>> errors;
        size_t size() {
            std::lock_guard lock(mutex);
            return errors.size();
        }
    };
    std::shared_ptr<Completions> save(std::vector<cloud::Record> recs) {
        auto done = std::make_shared<Completions>();
        engine_->saveRecordsToCloudKit(std::move(recs), {}, context_,
                                       [done](bool ended, const std::optional<cloud::Error>& error) {
                                           EXPECT_TRUE(ended);
                                           std::lock_guard lock(done->mutex);
                                           done->errors.push_back(error);
                                       });
        return done;
    }
    void setPending(const std::vector<std::string>& names) {
        foundation::PlistValue::Array array;
        for (const auto& name : names) array.emplace_back(name);
        TLSettings()->setObject(foundation::PlistValue(std::move(array)), TLUserDefaultsDeleteTransactions);
    }
};

TEST_P(UploadTest, EditsAndDeletionsReachTheServer) {
    addClipping(1, "first", 2);
    addClipping(2, "second");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(serverHas(4)) << serverRecords().size();
    auto first = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1));
    ASSERT_TRUE(runUntil([&] { return first->recordSystemFields().has_value() && !first->sync().value_or(true); }));
    // The server's date, not the device's, is written back.
    EXPECT_EQ(first->modifiedDate(), serverRecords().at(clippingName(1)).modificationDate());
    EXPECT_TRUE(TLSettings()->dateForKey(TLUserDefaultsLastSyncDate).has_value());

    // An edit goes up over the stored version.
    first->setText("first, edited");
    first->setModifiedDate(foundation::Date::now());
    first->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "first, edited"; }));

    // Deleting a clipping with two assets lists three names, once each, and
    // the server loses all three.
    setPending({clippingName(1) + ".0.public.png"});
    context_->deleteObject(first);
    ASSERT_TRUE(context_->save().ok());
    auto pending = TLCloudKitSyncManager::pendingDeletions();
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<std::string>{clippingName(1), clippingName(1) + ".0.public.png",
                                                 clippingName(1) + ".1.public.png"}));
    ASSERT_TRUE(runUntil([&] { return TLCloudKitSyncManager::pendingDeletions().empty(); }));
    ASSERT_TRUE(serverHas(1));
    EXPECT_TRUE(serverRecords().count(clippingName(2)));
}

TEST_P(UploadTest, NothingGoesUpWhileSyncIsOffOrForPlaceholders) {
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    addClipping(1, "kept here");
    ASSERT_TRUE(context_->save().ok());
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(logCount("Uploading unsynced changes"), 0u);
    EXPECT_TRUE(serverRecords().empty());

    // A placeholder (never dated, never uploaded) leaves no pending deletion.
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    auto placeholder = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    placeholder->setClippingID(clippingName(2));
    placeholder->setTavloDate(foundation::Date(0));
    placeholder->setSync(false);
    {
        // Saved as an import is.
        TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
        ASSERT_TRUE(context_->save().ok());
        TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    }
    context_->deleteObject(placeholder);
    ASSERT_TRUE(context_->save().ok());
    EXPECT_TRUE(TLCloudKitSyncManager::pendingDeletions().empty());

    // Nothing to send: NO.
    ASSERT_TRUE(runUntil([&] { return serverHas(1); }));
    std::atomic<int> answers{0};
    engine_->syncDatabaseToCloudKit([&](bool ended, const std::optional<cloud::Error>& error) {
        EXPECT_FALSE(ended);
        EXPECT_FALSE(error.has_value());
        ++answers;
    });
    ASSERT_TRUE(runUntil([&] { return answers == 1; }));
}

TEST_P(UploadTest, LargeBatchesSplitAndOnlyTheLastPartCompletes) {
    struct Case {
        int records;
        std::vector<std::string> operations;  // "Upload N record changes" lines of the operations sent
        int completions;
    };
    int first = 0;
    for (const Case& c : {Case{401, {"200", "201"}, 1}, Case{1000, {"250", "250", "250", "250"}, 1}}) {
        const size_t deletesBefore = logCount("Delete 0 records from CloudKit");
        auto done = save(records(c.records, first));
        first += c.records;
        ASSERT_TRUE(runUntil([&] { return done->size() == 1; }, std::chrono::seconds(40))) << c.records;
        // One operation is made per part that fits.
        EXPECT_EQ(logCount("Delete 0 records from CloudKit") - deletesBefore, c.operations.size()) << c.records;
        for (const auto& part : c.operations)
            EXPECT_GE(logCount("Upload " + part + " record changes to CloudKit"), 1u) << c.records;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(done->size(), 1u);
        EXPECT_FALSE(done->errors.front().has_value());
    }
    EXPECT_EQ(serverRecords().size(), 1401u);
}

TEST_P(UploadTest, PendingDeletionsFillAnOperationThenGoOnTheirOwn) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back(clippingName(5000 + i));
    setPending(names);
    auto done = save(records(350));
    ASSERT_TRUE(runUntil([&] { return done->size() == 1; }));
    ASSERT_TRUE(runUntil([&] { return TLCloudKitSyncManager::pendingDeletions().empty(); }));
    EXPECT_EQ(logCount("Delete 100 records from CloudKit"), 1u);
    EXPECT_EQ(logCount("Delete 50 records from CloudKit"), 1u);
    EXPECT_EQ(serverRecords().size(), 350u);
}

TEST_P(UploadTest, BusyServerResendsAfterItsDelay) {
    int first = 0;
    for (double retryAfter : {12.0, 0.0}) {
        const double delay = retryAfter > 0 ? retryAfter : 30;
        ASSERT_TRUE(other()->clearFaults().ok());
        addFault("modify", cloud::Error::kZoneBusy, retryAfter);
        auto done = save(records(3, first));
        first += 3;
        ASSERT_TRUE(runUntil([&] { return done->size() == 1; }));
        EXPECT_EQ(done->errors.front()->code, cloud::Error::kZoneBusy);
        ASSERT_TRUE(other()->clearFaults().ok());
        dispatch::Clock::advance(delay - 0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(done->size(), 1u) << retryAfter;
        dispatch::Clock::advance(0.2);
        ASSERT_TRUE(runUntil([&] { return done->size() == 2; })) << retryAfter;
        EXPECT_FALSE(done->errors.back().has_value());
    }
    EXPECT_EQ(serverRecords().size(), 6u);
}

TEST_P(UploadTest, AClippingDeletedWhileItsUploadWaitsToRetryStaysDeleted) {
    // The server turns the first upload away for a second; meanwhile one of
    // its clippings is deleted here, and the deletion goes up before the
    // record exists there.
    addFault("modify", cloud::Error::kRequestRateLimited, 1, 1);
    auto doomed = addClipping(1, "doomed");
    addClipping(2, "kept");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("CloudKit is busy or unavailable") >= 1; }));
    context_->deleteObject(doomed);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return TLCloudKitSyncManager::pendingDeletions().empty(); }));

    // The retry sends the rest of the batch, not the deleted clipping.
    dispatch::Clock::advance(1.1);
    ASSERT_TRUE(runUntil([&] { return serverRecords().count(clippingName(2)) > 0; }));
    EXPECT_EQ(serverRecords().count(clippingName(1)), 0u);
    // Nor does the token refresh after the upload bring it back here.
    ASSERT_TRUE(runUntil([&] {
        dispatch::Clock::advance(1);
        return engine_->isIdle();
    }));
    EXPECT_FALSE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2)));
}

TEST_P(UploadTest, ConflictsEndWithTheLocalValuesAndUnknownFieldsSurvive) {
    // Uploaded here; then changed on the server by a device of a newer
    // schema, with a field this one does not know.
    auto clipping = addClipping(1, "mine");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(writtenBack(clipping));
    auto theirs = *cloud::Record::withSystemFields(serverRecords().at(clippingName(1)).encodeSystemFields());
    theirs.setObject("text", std::string("theirs"));
    theirs.setObject("mood", std::string("newer schema"));
    otherSaves({theirs});

    clipping->setText("mine, edited");
    clipping->setModifiedDate(foundation::Date::now());
    clipping->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "mine, edited"; }));
    EXPECT_EQ(std::get<std::string>(*serverRecords().at(clippingName(1)).objectForKey("mood")), "newer schema");
    EXPECT_GE(logCount("Will fetch records and resave"), 1u);

    // Deleted there while edited here: the edit goes up again as a new record.
    ASSERT_TRUE(writtenBack(clipping));
    otherSaves({}, {clippingName(1)});
    clipping->setText("edited after the deletion");
    clipping->setModifiedDate(foundation::Date::now());
    clipping->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "edited after the deletion"; }));

    // System fields that do not decode: a new record, the conflict settled,
    // the local values kept.
    ASSERT_TRUE(writtenBack(clipping));
    clipping->setRecordSystemFields(foundation::Data::fromString("not system fields"));
    clipping->setText("after damage");
    clipping->setModifiedDate(foundation::Date::now());
    clipping->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "after damage"; }));
    EXPECT_EQ(logCount("cannot be read: sending a new record"), 1u);
}

TEST_P(UploadTest, AFetchDuringAReSaveLeavesTheStoreWithTheVersionSaved) {
    // Uploaded here, and the token past it.
    auto clipping = addClipping(1, "original");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(writtenBack(clipping));
    const auto token = other()->fetchChanges(zone(), std::nullopt, std::nullopt).value().token;
    TLSettings()->setObject(token.archive(), TLUserDefaultsCloudKitServerChangeToken);

    // Edited here, and a moment later elsewhere before this edit goes up: the
    // upload meets a conflict, and its re-save waits out a busy server.
    addFault("modify", cloud::Error::kRequestRateLimited, 1, 2);
    clipping->setText("edited here");
    clipping->setModifiedDate(foundation::Date::now());
    clipping->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto theirs = *cloud::Record::withSystemFields(serverRecords().at(clippingName(1)).encodeSystemFields());
    theirs.setObject("text", std::string("edited elsewhere"));
    otherSaves({theirs});
    ASSERT_TRUE(runUntil([&] { return logCount("CloudKit is busy or unavailable") >= 1; }));

    // Meanwhile a fetch brings the other device's version, newer by the
    // server's clock than the edit here.
    EXPECT_EQ(fetch(storedToken()), std::vector<bool>{true});
    EXPECT_EQ(clipping->text(), "edited elsewhere");

    // The re-save goes up with the values it was built with; the store
    // takes them, and stays in step with the server through later fetches.
    dispatch::Clock::advance(1.1);
    ASSERT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "edited here"; }));
    ASSERT_TRUE(runUntil([&] {
        dispatch::Clock::advance(1);
        return engine_->isIdle();
    }));
    EXPECT_EQ(fetch(storedToken()), std::vector<bool>{true});
    EXPECT_EQ(clipping->text(), "edited here");
    EXPECT_FALSE(clipping->sync().value_or(true));
    EXPECT_TRUE(writtenBack(clipping));
}

TEST_P(UploadTest, AnEditStampedAheadTakesTheServersDateSoALaterEditElsewhereWins) {
    // The device clock runs an hour ahead and no offset has been measured yet.
    foundation::Date::setClock([] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    });
    auto clipping = addClipping(1, "stamped an hour ahead");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(writtenBack(clipping));
    const cloud::Record stored = serverRecords().at(clippingName(1));
    EXPECT_EQ(clipping->modifiedDate(), stored.modificationDate());

    // Another device edits it a moment later, by the server's clock.
    auto theirs = *cloud::Record::withSystemFields(stored.encodeSystemFields());
    theirs.setObject("text", std::string("edited elsewhere later"));
    otherSaves({theirs});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    EXPECT_EQ(clipping->text(), "edited elsewhere later");
    EXPECT_FALSE(clipping->sync().value_or(true));
}

TEST_P(UploadTest, FailedOperationsKeepEditsForLaterAndReconcileAtMostOnce) {
    // The network fails for a while as the user edits.
    addFault("modify", cloud::Error::kNetworkFailure);
    auto a = addClipping(1, "one");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("Error uploading changes to CloudKit") >= 1; }));
    // A save meanwhile waits for the retry rather than failing at once again.
    auto b = addClipping(2, "two");
    ASSERT_TRUE(context_->save().ok());
    EXPECT_FALSE(
        runUntil([&] { return logCount("Error uploading changes to CloudKit") >= 2; }, std::chrono::seconds(1)));
    // A failure's handler marks the edits before it sets the retry, on the
    // operation's thread: the clock moves only once the retry is set, or the
    // retry would fall due past the time moved to and never come.
    const auto retrySet = [&](size_t times) {
        return runUntil([&] { return logCount("Will upload pending changes again") >= times; });
    };
    ASSERT_TRUE(retrySet(1));
    dispatch::Clock::advance(TLSyncUploader::retryDelay() + 0.1);
    ASSERT_TRUE(runUntil([&] { return logCount("Error uploading changes to CloudKit") >= 2; }));
    // Both edits are marked again; one reconcile for both errors.
    ASSERT_TRUE(runUntil([&] { return a->sync().value_or(false) && b->sync().value_or(false); }));
    EXPECT_EQ(engine_->diagnostics, 1);
    ASSERT_TRUE(retrySet(2));

    // Healed: a save made now goes up with everything at the next retry.
    ASSERT_TRUE(other()->clearFaults().ok());
    addClipping(3, "three");
    ASSERT_TRUE(context_->save().ok());
    dispatch::Clock::advance(TLSyncUploader::retryDelay() + 0.1);
    ASSERT_TRUE(serverHas(3));
    EXPECT_EQ(serverText(clippingName(1)), "one");
}

TEST_P(UploadTest, AnItemThatAlwaysFailsIsSetAsideAndTheRestGoesUp) {
    // A fresh engine on a device whose server takes assets of 64 bytes at most.
    engine_.reset();
    assetLimit_ = 64;
    thisContainer_ = container(kThisDevice);
    engine_ = std::make_shared<CountingEngine>(thisContainer_, database_, pasteboard_);
    engine_->setManagedObjectContext(context_);

    addClipping(1, "with a large image", 1);
    const fs::path file = NSFileManagerExtras::URLForAssetFile(clippingName(1), "0.public.png")->filePath();
    std::ofstream(file, std::ios::binary) << std::string(1000, 'x');
    addClipping(2, "plain");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverRecords().size() == 2; }));
    for (int i = 0; i < 60; ++i) {
        dispatch::Clock::advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        dispatch::MainQueue::runUntilIdle();
    }
    EXPECT_EQ(logCount("set aside until it changes again"), 1u);
    EXPECT_LT(logCount("Delete 0 records from CloudKit"), 10u);
    auto asset = object<Asset>(Asset::kEntityName, "assetID", clippingName(1) + ".0.public.png");
    EXPECT_TRUE(asset->sync().value_or(false));
    // A later save does not send it again while it is unchanged.
    addClipping(3, "later");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverRecords().size() == 3; }));
    EXPECT_EQ(logCount("set aside until it changes again"), 1u);
    EXPECT_EQ(engine_->diagnostics, 0);
}

TEST_P(UploadTest, AnOversizedSingleRecordIsNotSplitForever) {
    addFault("modify", cloud::Error::kLimitExceeded);
    auto done = save(records(1));
    ASSERT_TRUE(runUntil([&] { return done->size() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(done->size(), 1u);
    EXPECT_EQ(logCount("Split into two operations"), 0u);
    EXPECT_EQ(logCount("set aside until it changes again"), 1u);
}

TEST_P(UploadTest, AnEditMadeWhileTheCopysUploadWaitsOutlivesTheCopyComingBack) {
    // The server limits every modify: the copy's upload waits to retry, and
    // so does the upload of the edit made here meanwhile.
    addFault("modify", cloud::Error::kRequestRateLimited, 1);
    auto clipping = addClipping(1, "copied");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("CloudKit is busy or unavailable") >= 1; }));
    clipping->setText("edited here");
    clipping->setModifiedDate(foundation::Date::now());
    clipping->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("CloudKit is busy or unavailable") >= 2; }));

    // The limit is lifted: the copy lands first, later by the server's clock
    // than the edit, and the fetch after the uploads brings its record back.
    ASSERT_TRUE(other()->clearFaults().ok());
    ASSERT_TRUE(runUntil([&] {
        dispatch::Clock::advance(1);
        return engine_->isIdle();
    }));
    std::string lines;
    for (const auto& line : log()) lines += line + "\n";
    EXPECT_EQ(serverText(clippingName(1)), "edited here") << lines;
    EXPECT_EQ(clipping->text(), "edited here") << lines;
    // And a full fetch leaves it so.
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    EXPECT_EQ(clipping->text(), "edited here");
}

TEST_P(UploadTest, ThisDevicesOwnRecordsComingBackCostNoLogLines) {
    constexpr int kCount = 30;
    for (int i = 0; i < kCount; ++i) addClipping(i, "mine " + std::to_string(i));
    ASSERT_TRUE(context_->save().ok());
    // Straight after the upload's end, and again once every version is written back.
    ASSERT_TRUE(runUntil([&] { return logCount("All changes uploaded to CloudKit") >= 1; }));
    ASSERT_EQ(serverRecords().size(), size_t(kCount));
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    ASSERT_TRUE(runUntil([&] {
        for (const auto& clipping : objects<Clipping>(Clipping::kEntityName))
            if (!clipping->recordSystemFields() || clipping->sync().value_or(false)) return false;
        return true;
    }));
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    EXPECT_EQ(logCount("Fetched changed Clipping record"), 0u);
    EXPECT_EQ(logCount("already in sync"), 0u);
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), size_t(kCount));
}

namespace {
size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}
}  // namespace

TEST_P(UploadTest, ABurstOfSavesKeepsNoThreadWaitingForABusyMainQueue) {
    constexpr int kSaves = 50;
    const size_t usual = threadCount();
    // Each save starts a pass, as saves through the scripting interface do.
    for (int i = 0; i < kSaves; ++i) {
        addClipping(i, "burst " + std::to_string(i));
        ASSERT_TRUE(context_->save().ok());
        dispatch::MainQueue::runUntilIdle();
    }
    // The main queue stays busy elsewhere: nothing under way waits for it on
    // a thread of its own.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadCount() > usual + 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(threadCount(), usual + 3);
    // Every save reaches the server and is written back.
    ASSERT_TRUE(runUntil([&] { return serverRecords().size() == size_t(kSaves); }, std::chrono::seconds(60)));
    ASSERT_TRUE(runUntil([&] {
        for (const auto& clipping : objects<Clipping>(Clipping::kEntityName))
            if (!clipping->recordSystemFields()) return false;
        return true;
    }));

    // Fetches of another device's changes, while the main queue is busy: no
    // thread per fetch waits to apply its records.
    constexpr int kFetches = 10;
    otherSaves(records(20, 1000));
    auto fetched = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kFetches; ++i) engine_->fetchChangesFromCloudKit(std::nullopt, [fetched](bool) { ++*fetched; });
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadCount() > usual + 3 && std::chrono::steady_clock::now() < later)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(threadCount(), usual + 3);
    ASSERT_TRUE(runUntil([&] { return fetched->load() == kFetches; }, std::chrono::seconds(60)));
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), size_t(kSaves + 20));
}

TEST_P(UploadTest, EditsLeftByAnOutageGoUpWithinAMinuteOfTheServersReturn) {
    addFault("modify", cloud::Error::kNetworkFailure);
    addClipping(1, "during the outage");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("Error uploading changes to CloudKit") >= 1; }));
    ASSERT_TRUE(runUntil([&] {
        return object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1))->sync().value_or(false);
    }));
    // Until the retry the engine rests: the failed pass's own save starts no
    // other pass, which would fail and start the next one at once.
    EXPECT_FALSE(
        runUntil([&] { return logCount("Error uploading changes to CloudKit") > 1; }, std::chrono::seconds(2)));
    // The server answers again; nothing changes here meanwhile.
    ASSERT_TRUE(other()->clearFaults().ok());
    dispatch::Clock::advance(TLCloudKitSyncManager::kUploadRetryDelay + 0.1);
    ASSERT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "during the outage"; }));
    EXPECT_LE(TLCloudKitSyncManager::kUploadRetryDelay, 60);
}

// While the server is away a save costs what it costs with sync off: once a
// pass has failed as a whole, later saves start no pass of their own (each
// would fetch and build every object still marked, only to fail again) until
// the retry or a sign of the server; a fetch that goes through is one, and a
// single pass then sends what every save left.
TEST_P(UploadTest, SavesDuringAnOutageWaitForTheServerInsteadOfBuildingAgain) {
    addFault("modify", cloud::Error::kNetworkFailure);
    addClipping(0, "first of the outage");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("Holding uploads until the retry") == 1; }));
    const size_t passes = logCount("Uploading unsynced changes");
    constexpr int kSaves = 30;
    for (int i = 1; i <= kSaves; ++i) {
        addClipping(i, "during the outage " + std::to_string(i));
        ASSERT_TRUE(context_->save().ok());
    }
    EXPECT_FALSE(runUntil([&] { return logCount("Uploading unsynced changes") > passes; }, std::chrono::seconds(2)));
    EXPECT_EQ(logCount("Error uploading changes to CloudKit"), 1u);

    ASSERT_TRUE(other()->clearFaults().ok());
    engine_->fetchChangesFromCloudKit(std::nullopt, nullptr);
    ASSERT_TRUE(serverHas(kSaves + 1));
    EXPECT_EQ(serverText(clippingName(kSaves)), "during the outage " + std::to_string(kSaves));
}

// The fetch that ends the hold brings another device's later edit of a
// clipping edited here during the outage: the pass it lets go builds from the
// fetched version, never sends the earlier edit over it on a conflict.
TEST_P(UploadTest, AnEditHeldByAnOutageDoesNotGoOverALaterOneTheEndingFetchBrings) {
    auto saved = otherSaves({clippingRecord(clippingName(1), "before the outage")});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    auto clipping = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1));
    ASSERT_TRUE(clipping);
    addFault("modify", cloud::Error::kNetworkFailure);
    clipping->setText("edited here first");
    // Between the two versions: the zone dates each save a whole millisecond
    // or more after every date it holds (this clock is the test's own).
    clipping->setModifiedDate(saved[0].modificationDate()->addingTimeInterval(0.0005));
    clipping->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return logCount("Holding uploads until the retry") == 1; }));
    const size_t passes = logCount("Uploading unsynced changes");
    cloud::Record later = saved[0];
    later.setObject("text", std::string("edited elsewhere later"));
    ASSERT_EQ(otherSaves({later}).size(), 1u);

    ASSERT_TRUE(other()->clearFaults().ok());
    engine_->fetchChangesFromCloudKit(std::nullopt, nullptr);
    // The retry is 30 s away on the test's clock: the pass comes of the fetch.
    ASSERT_TRUE(runUntil([&] { return logCount("Uploading unsynced changes") > passes; }));
    ASSERT_TRUE(runUntil([&] {
        dispatch::Clock::advance(1);
        return engine_->isIdle();
    }));
    // It began only once the fetched version was in the store.
    const auto lines = log();
    size_t resumed = 0, stored = 0;
    for (size_t i = 0, seen = 0; i < lines.size(); ++i) {
        if (lines[i].find("Uploading unsynced changes") != std::string::npos && seen++ == passes) resumed = i;
        if (lines[i].find("All record changes have been saved to the local store") != std::string::npos) stored = i;
    }
    EXPECT_GT(resumed, stored);
    EXPECT_EQ(serverText(clippingName(1)), "edited elsewhere later");
    EXPECT_EQ(clipping->text(), "edited elsewhere later");
}

TEST_P(UploadTest, AnOversizedClippingIsSetAsideOnceAndNoAlertShowsTheServersText) {
    auto alerts = std::make_shared<std::atomic<int>>(0);
    auto& center = foundation::NotificationCenter::defaultCenter();
    foundation::ObserverRegistration observer(
        center,
        center.addObserver(TLSyncErrorNotification, nullptr, [alerts](const foundation::Notification&) { ++*alerts; }));
    // More text than a modify carries in fields.
    addClipping(1, std::string(5 << 20, 'x'));
    addClipping(2, "plain");
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(runUntil([&] { return serverRecords().count(clippingName(2)) == 1; }));
    ASSERT_TRUE(runUntil([&] { return logCount("set aside until it changes again") == 1; }));

    // A reconcile tries it again: refused once more, it is not logged again.
    engine_->TLCloudKitSyncManager::runCloudKitDiagnostics();
    ASSERT_TRUE(runUntil([&] {
        dispatch::Clock::advance(1);
        return engine_->isIdle();
    }));
    EXPECT_EQ(logCount("set aside until it changes again"), 1u);
    EXPECT_EQ(alerts->load(), 0);
    EXPECT_EQ(serverRecords().count(clippingName(1)), 0u);
}

// Under ThreadSanitizer, by hand:
//   cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVLO_SANITIZE=OFF -DTAVLO_SANITIZE_THREAD=ON
//   cmake --build build/tsan -j3 --target kit_sync_tests
//   build/tsan/tests/kit/kit_sync_tests --gtest_filter='*DeletionsDuringImports*'
TEST_P(UploadTest, DeletionsDuringImportsAllReachTheServer) {
    constexpr int kMine = 20, kTheirs = 60;
    for (int i = 0; i < kMine; ++i) addClipping(i, "mine " + std::to_string(i));
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(serverHas(kMine));
    // From here on only the other device's records arrive.
    std::optional<cloud::ServerChangeToken> token;
    for (bool more = true; more;) {
        auto page = other()->fetchChanges(zone(), token, std::nullopt);
        ASSERT_TRUE(page.ok());
        token = page.value().token;
        more = page.value().moreComing;
    }
    std::vector<cloud::Record> theirs;
    for (int i = 0; i < kTheirs; ++i) theirs.push_back(clippingRecord(clippingName(1000 + i), "theirs"));
    otherSaves(theirs);

    std::atomic<bool> fetched{false};
    engine_->fetchChangesFromCloudKit(token, [&](bool) { fetched = true; });
    for (int i = 0; i < kMine; ++i) {
        auto mine = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(i));
        ASSERT_TRUE(mine);
        context_->deleteObject(mine);
        ASSERT_TRUE(context_->save().ok());
        dispatch::MainQueue::runUntilIdle();
    }
    ASSERT_TRUE(runUntil([&] { return fetched.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(runUntil([&] { return TLCloudKitSyncManager::pendingDeletions().empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(runUntil([&] { return serverRecords().size() == size_t{kTheirs}; }, std::chrono::seconds(30)))
        << serverRecords().size();
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), size_t{kTheirs});
}

TEST_P(UploadTest, AClippingDeletedAsSoonAsItArrivesIsDeletedOnTheServer) {
    // The user deletes a fetched clipping the moment it shows in the main
    // context, before the import's save has reached the store: its deletion
    // still goes up, and a full fetch does not bring it back.
    ASSERT_TRUE(serverHas(0));
    otherSaves({clippingRecord(clippingName(1), "arrived"), clippingRecord(clippingName(2), "kept")});
    auto& center = foundation::NotificationCenter::defaultCenter();
    bool deleting = false;
    const uint64_t token = center.addObserver(
        store::Context::kObjectsDidChangeNotification, context_.get(), [&](const foundation::Notification& n) {
            const auto* inserted = n.info<store::Context::Objects>(store::Context::kInsertedObjectsKey);
            if (!inserted || deleting) return;
            for (const auto& object : *inserted) {
                auto clipping = std::dynamic_pointer_cast<Clipping>(object);
                if (!clipping || clipping->clippingID() != clippingName(1)) continue;
                deleting = true;
                dispatch::Queue::main()->async([this, clipping] { pasteboard_->deleteClipping(clipping); });
            }
        });
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    center.removeObserver(token);
    ASSERT_TRUE(deleting);
    EXPECT_TRUE(runUntil([&] {
        return !serverRecords().count(clippingName(1)) && TLCloudKitSyncManager::pendingDeletions().empty();
    })) << ::testing::PrintToString(TLCloudKitSyncManager::pendingDeletions());
    EXPECT_TRUE(serverRecords().count(clippingName(2)));
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    EXPECT_FALSE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2)));
}

TEST_P(UploadTest, EveryDeletionOfTheHistoryReachesTheServer) {
    // Each way the program removes clippings, whichever context it works in:
    // the history limit lowered (here or by another device, both announce the
    // key), the panel's deletion of rows, and a list deleted with its rows.
    struct Path {
        const char* name;
        std::function<void()> remove;
        std::vector<int> gone;
    };
    const std::vector<Path> paths = {
        {"limit lowered",
         [&] {
             TLSettings()->setInteger(4, TLUserDefaultsClipboardSize);
             foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsClipboardSize);
         },
         {1, 2}},
        {"rows deleted",
         [&] {
             pasteboard_->deleteClippings({object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(6))});
         },
         {6}},
        {"list deleted",
         [&] {
             auto list = object<List>(List::kEntityName, "listID", listName(1));
             pasteboard_->deleteClippings(list->clippings(), list);
         },
         {5}},
    };
    for (int n = 1; n <= 6; ++n) addClipping(n, "clipping " + std::to_string(n));
    auto list = std::static_pointer_cast<List>(context_->insertNewObject(List::kEntityName));
    list->setListID(listName(1));
    list->setName("Work");
    list->setModifiedDate(foundation::Date::now());
    list->setSync(true);
    object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(5))->setList(list);
    ASSERT_TRUE(context_->save().ok());
    ASSERT_TRUE(serverHas(7));
    for (int n = 1; n <= 6; ++n)
        ASSERT_TRUE(writtenBack(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(n))));

    std::set<std::string> gone;
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        path.remove();
        for (int n : path.gone) gone.insert(clippingName(n));
        if (std::string(path.name) == "list deleted") gone.insert(listName(1));
        EXPECT_TRUE(runUntil([&] {
            auto records = serverRecords();
            for (const auto& name : gone)
                if (records.count(name)) return false;
            return records.size() == 7 - gone.size();
        })) << ::testing::PrintToString(TLCloudKitSyncManager::pendingDeletions());
    }
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), size_t{6 - 4});
}

TEST(SyncErrorTitles, CodesOneToTwentyEightHaveTitlesOthersTheirDescription) {
    struct Case {
        std::string domain;
        int64_t code;
        std::string title;
    };
    for (const Case& c :
         {Case{"CloudErrorDomain", 0, "own text"}, Case{"CloudErrorDomain", 1, "CloudKit Internal Error"},
          Case{"CloudErrorDomain", 9, "Account Not Authenticated"}, Case{"CloudErrorDomain", 23, "CloudKit Zone Busy"},
          Case{"CloudErrorDomain", 26, "CloudKit Zone Not Found"}, Case{"CloudErrorDomain", 28, "User Deleted Zone"},
          Case{"CloudErrorDomain", 29, "own text"}, Case{"NSCocoaErrorDomain", 9, "own text"}}) {
        foundation::Error error(c.domain, c.code, "own text");
        EXPECT_EQ(TLCloudKitSyncManager::errorDescriptionForError(error), c.title) << c.domain << " " << c.code;
    }
}

// MARK: - Reconcile

class ReconcileTest : public UploadTest {
protected:
    // Runs the reconcile until its status line is cleared.
    void reconcile(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const size_t before = statuses().size();
        engine_->TLCloudKitSyncManager::runCloudKitDiagnostics();
        EXPECT_TRUE(runUntil(
            [&] {
                auto s = statuses();
                return s.size() > before && s.back() == "nil";
            },
            limit))
            << ::testing::PrintToString(statuses());
    }
    std::shared_ptr<Clipping> localClipping(int n, const std::string& text, std::optional<foundation::Date> modified) {
        auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        c->setClippingID(clippingName(n));
        c->setText(text);
        c->setModifiedDate(modified);
        c->setSync(false);
        return c;
    }
};

TEST_P(ReconcileTest, EmptyZoneAndStore) {
    reconcile();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Fetching records", "Checking for changes", "nil"}));
    EXPECT_TRUE(storedToken().has_value());
    EXPECT_TRUE(TLSettings()->dateForKey(TLUserDefaultsLastSyncDate).has_value());
}

TEST_P(ReconcileTest, ComparesByIdentifierAndDate) {
    auto saved = otherSaves({clippingRecord(clippingName(1), "server 1"), clippingRecord(clippingName(2), "server 2"),
                             clippingRecord(clippingName(3), "server 3"), clippingRecord(clippingName(4), "server 4"),
                             clippingRecord(clippingName(5), "server 5"), clippingRecord(clippingName(6), "server 6")});
    ASSERT_EQ(saved.size(), 6u);
    auto date = [&](int n) { return *saved[static_cast<size_t>(n - 1)].modificationDate(); };
    // Nobody saves while the local objects are set up.
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    localClipping(1, "local newer", date(1).addingTimeInterval(10));
    localClipping(2, "local older", date(2).addingTimeInterval(-10));
    auto equal = localClipping(3, "local equal", date(3));
    equal->setSync(true);
    localClipping(4, "local undated", std::nullopt);
    // Two copies of one identifier: the newer is compared, the other deleted.
    localClipping(5, "copy, older", date(5).addingTimeInterval(-20));
    localClipping(5, "copy, newer", date(5).addingTimeInterval(20));
    // Marked for upload, as an object the server never took is.
    localClipping(7, "only here", foundation::Date::now())->setSync(true);
    ASSERT_TRUE(context_->save().ok());
    // A record deleted on the server by another device is uploaded again.
    otherSaves({}, {clippingName(6)});
    localClipping(6, "deleted there", date(6));
    ASSERT_TRUE(context_->save().ok());
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);

    reconcile();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Fetching records", "Checking for changes",
                                                    "Syncing from the account", "nil"}));
    EXPECT_EQ(serverText(clippingName(1)), "local newer");
    EXPECT_EQ(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2))->text(), "server 2");
    EXPECT_EQ(serverText(clippingName(3)), "server 3");
    EXPECT_FALSE(equal->sync().value_or(true));
    EXPECT_TRUE(equal->recordSystemFields().has_value());
    EXPECT_EQ(serverText(clippingName(4)), "server 4");
    EXPECT_EQ(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(4))->text(), "local undated");
    size_t copies = 0;
    for (const auto& c : objects<Clipping>(Clipping::kEntityName)) copies += c->clippingID() == clippingName(5);
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(serverText(clippingName(5)), "copy, newer");
    EXPECT_EQ(serverText(clippingName(6)), "deleted there");
    EXPECT_EQ(serverText(clippingName(7)), "only here");
    // The write-back reached the main context and was saved, its mark
    // answered (no later pass comes to clear it). The import hands its
    // changes to the main context in one main-queue turn and saves them in a
    // later one, so the fields alone may be seen before the save.
    auto uploaded = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(7));
    EXPECT_TRUE(runUntil([&] {
        return uploaded->recordSystemFields().has_value() && !uploaded->sync().value_or(true) &&
               !context_->hasChanges();
    })) << "fields written back: "
        << uploaded->recordSystemFields().has_value() << ", still marked: " << uploaded->sync().value_or(false);
}

TEST_P(ReconcileTest, ARecordDeletedElsewhereSinceTheLastFetchStaysDeleted) {
    // This device holds both clippings and a change token; the other device
    // then deletes one. The reconcile's listing lacks it, and it is not taken
    // for a record the zone lost: the deletion is applied here instead.
    otherSaves({clippingRecord(clippingName(1), "deleted there"), clippingRecord(clippingName(2), "kept")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    ASSERT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
    otherSaves({}, {clippingName(1)});
    // One the zone never had is still uploaded.
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    localClipping(3, "only here", foundation::Date::now());
    ASSERT_TRUE(context_->save().ok());
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);

    reconcile();
    EXPECT_FALSE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1)));
    EXPECT_TRUE(runUntil([&] { return serverText(clippingName(3)) == "only here"; }));
    EXPECT_FALSE(serverRecords().count(clippingName(1)));
    EXPECT_EQ(serverText(clippingName(2)), "kept");
}

TEST_P(ReconcileTest, AZoneMadeAgainWhileAwayGetsWhatThisDeviceHeldWithoutSyncNow) {
    // This device holds two clippings of the zone and its token. Meanwhile
    // another device keeps its data to itself (the zone goes) and a third
    // switches sync on again: the new zone has a clipping of its own, and one
    // of this device's that was deleted there since.
    otherSaves({clippingRecord(clippingName(1), "only here now"), clippingRecord(clippingName(2), "deleted there")});
    EXPECT_EQ(fetch(std::nullopt), std::vector<bool>{true});
    const auto token = storedToken();
    ASSERT_TRUE(token);
    ASSERT_TRUE(other()->modifyZones({}, {zone()}).ok());
    makeZone();
    otherSaves({clippingRecord(clippingName(2), "deleted there"), clippingRecord(clippingName(3), "new zone")});
    otherSaves({}, {clippingName(2)});

    // The push's fetch finds the token expired: the reconcile levels both
    // sides, and the fetch's completion says so.
    EXPECT_EQ(fetch(token, 2), (std::vector<bool>{false, true}));
    EXPECT_TRUE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(3)));
    EXPECT_FALSE(object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(2)));
    EXPECT_NE(storedToken(), token);
    // The version this device held was of the old zone: it goes up again.
    auto held = object<Clipping>(Clipping::kEntityName, "clippingID", clippingName(1));
    ASSERT_TRUE(held);
    EXPECT_TRUE(runUntil([&] { return serverText(clippingName(1)) == "only here now"; }));
    EXPECT_TRUE(writtenBack(held));
    EXPECT_FALSE(serverRecords().count(clippingName(2)));
}

// Long runs of records, on the embedded store only (PostgreSQL adds time, not paths).
class LongReconcileTest : public ReconcileTest {};

TEST_P(LongReconcileTest, FetchesMissingRecordsInBatches) {
    std::vector<cloud::Record> many;
    for (int i = 0; i < 950; ++i) many.push_back(clippingRecord(clippingName(i), "r" + std::to_string(i)));
    for (size_t at = 0; at < many.size(); at += 400)
        otherSaves(std::vector<cloud::Record>(many.begin() + static_cast<ptrdiff_t>(at),
                                              many.begin() + static_cast<ptrdiff_t>(std::min(many.size(), at + 400))));
    // Generous: an instrumented build on a busy machine is slow with 950.
    reconcile(std::chrono::seconds(240));
    EXPECT_EQ(objects<Clipping>(Clipping::kEntityName).size(), 950u);
    auto lines = log();
    std::vector<std::string> batches;
    for (const auto& line : lines)
        if (line.rfind("Fetch batch of", 0) == 0) batches.push_back(line);
    EXPECT_EQ(batches, (std::vector<std::string>{"Fetch batch of 400 records from CloudKit",
                                                 "Fetch batch of 400 records from CloudKit",
                                                 "Fetch batch of 150 records from CloudKit"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, UploadTest, kBothBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, ReconcileTest, kBothBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Embedded, LongReconcileTest, ::testing::Values(Backend::Embedded), backendName);

}  // namespace
}  // namespace synctest
