// The server rules, one typed suite for every back-end: each test opens two
// devices of one account over a fresh store of the back-end the type makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/cloud/PostgresSession.h"
#include "platform/cloud/SQLiteSession.h"
#include "platform/cloud/ZoneServer.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "tests/platform/cloud/CloudTestSupport.h"

namespace {

using cloud::Error;
using cloud::FieldValue;
using cloud::Record;
using cloud::RecordID;
using cloud::RecordZoneID;
using cloud::ServerChangeToken;
using cloud::ZoneServer;

// The embedded back-end: a folder and its cloud.sqlite.
struct EmbeddedBackend {
    // The embedded back-end needs nothing outside the process, so its tests are never skipped.
    static std::optional<std::string> unavailable() { return std::nullopt; }
    // Narrows the SQLite session to the common SqlSession type; an error reply is passed back
    // unchanged. The clock supplies the server's time in milliseconds.
    static cloud::Reply<std::unique_ptr<cloud::SqlSession>> open(const std::filesystem::path& folder,
                                                                 std::function<int64_t()> clock) {
        auto session = cloud::SQLiteSession::open(folder, std::move(clock));
        if (!session) return session.error();
        return std::unique_ptr<cloud::SqlSession>(std::move(session).value());
    }
};

// PostgreSQL: the program's one server, a database for each test's folder.
struct PostgresBackend {
    // Tests of this back-end are skipped, with the shared server's reason, when no PostgreSQL
    // server is available.
    static std::optional<std::string> unavailable() {
        if (testsupport::PostgresServer::shared()) return std::nullopt;
        return testsupport::PostgresServer::skipReason();
    }
    static cloud::Reply<std::unique_ptr<cloud::SqlSession>> open(const std::filesystem::path& folder,
                                                                 std::function<int64_t()> clock) {
        // Keyed by folder and kept for the whole process. Every open for one folder uses the same
        // database, so devices A, B and any later device of a test share one store, as embedded
        // devices share a folder.
        static std::map<std::string, std::string> databases;
        std::string& connection = databases[folder.string()];
        // Only a folder not seen before asks the shared server for a database.
        if (connection.empty()) connection = testsupport::PostgresServer::shared()->databaseForCurrentTest();
        auto session = cloud::PostgresSession::open(connection, std::move(clock));
        if (!session) return session.error();
        return std::unique_ptr<cloud::SqlSession>(std::move(session).value());
    }
};

using cloudtest::kZone;

// Every record ID in these tests names a record in kZone.
RecordID rid(const std::string& name) { return {name, kZone}; }

// A "Clipping" record in kZone. By default it has one field, text = "a".
Record makeRecord(const std::string& name, std::map<std::string, FieldValue> fields = {{"text", std::string("a")}}) {
    Record record("Clipping", rid(name));
    for (auto& [key, value] : fields) record.setObject(key, value);
    return record;
}

// A stored version with a key changed, as the caller would send it again.
Record edited(const Record& saved, const std::string& key, std::optional<FieldValue> value) {
    // Starts from the saved record's system fields only, so the result carries its ID and change
    // tag but none of its field values. Only the one key is then set: a nullopt value sends that
    // key as nil, and every other key is left unsent.
    Record record = *Record::withSystemFields(saved.encodeSystemFields());
    record.setObject(key, std::move(value));
    return record;
}

// Each test gets its own temporary home. Devices A and B are opened over the same store, and A
// creates kZone before the test body runs.
template <class Backend>
class ZoneServerContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto reason = Backend::unavailable();
        TAVLO_SKIP_WITHOUT_SETUP(!reason, *reason);
        folder_ = home_.dataHome() / "Tavlo" / "Cloud";
        a_ = device("device-a");
        b_ = device("device-b");
        ASSERT_TRUE(a_ && b_);
        ASSERT_TRUE(a_->modifyZones({kZone}, {}).ok());
    }

    // Every device opens its own session on the fixture's folder and reads time from clock_, so a
    // test can move the server's clock for all devices at once. Each device id gets its own cache
    // folder. On any failure the test is marked failed and null is returned.
    std::unique_ptr<ZoneServer> device(const std::string& id, int pageSize = ZoneServer::kDefaultPageSize) {
        auto session = Backend::open(folder_, [this] { return clock_.load(); });
        if (!session) {
            ADD_FAILURE() << session.error().line();
            return nullptr;
        }
        ZoneServer::Options options;
        options.deviceID = id;
        options.cacheFolder = home_.cacheHome() / "Tavlo" / id;
        options.pageSize = pageSize;
        // 2 << 20 is 2,097,152 bytes; ItemErrors writes a file one byte larger.
        options.assetLimit = 2 << 20;
        auto server = std::make_unique<ZoneServer>(std::move(session).value(), options);
        if (auto opened = server->open("tester"); !opened) {
            ADD_FAILURE() << opened.error().line();
            return nullptr;
        }
        return server;
    }

    // Returns the server's version of the one saved record, with its new tag and dates. On failure
    // it returns an empty Record after recording a non-fatal failure.
    Record save(ZoneServer& server, const Record& record) {
        auto reply = server.modifyRecords({record}, {});
        EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().line());
        return reply.ok() && !reply.value().saved.empty() ? reply.value().saved[0] : Record();
    }

    // nullopt covers both a failed call and a record the server does not have.
    std::optional<Record> fetch(ZoneServer& server, const std::string& name) {
        auto reply = server.fetchRecords({rid(name)}, std::nullopt);
        if (!reply.ok() || !reply.value()[0].record) return std::nullopt;
        return reply.value()[0].record;
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& contents) {
        const auto path = home_.root() / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    testsupport::TempHome home_;
    std::filesystem::path folder_;
    // Atomic because servers on several threads read it through the device clock lambda.
    std::atomic<int64_t> clock_{1'700'000'000'000};
    std::unique_ptr<ZoneServer> a_, b_;
    // Set only by the deletion-horizon row of ExpiredTokens; empty everywhere else.
    ServerChangeToken expired_;
};

// Names the typed instances; any type other than EmbeddedBackend is named "Postgres".
struct BackendNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, EmbeddedBackend> ? "Embedded" : "Postgres";
    }
};

using Backends = ::testing::Types<EmbeddedBackend, PostgresBackend>;
TYPED_TEST_SUITE(ZoneServerContractTest, Backends, BackendNames);

// MARK: Modify

TYPED_TEST(ZoneServerContractTest, ConflictingSavesFailTheWholeModify) {
    const Record first = this->save(*this->a_, makeRecord("C-1"));
    // B's save gives C-1 a new tag, so every later save based on first carries a tag the server no
    // longer has.
    this->save(*this->b_, edited(first, "text", std::string("b's")));  // a's tag is now stale

    struct Row {
        const char* name;
        Record conflicting;
    };
    // Two ways to conflict: sending the old tag, and sending no tag under a name that already
    // exists.
    const Row rows[] = {{"stale tag", edited(first, "text", std::string("a's"))},
                        {"no tag over an existing name", makeRecord("C-1", {{"text", std::string("new")}})}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One conflicting save, one harmless save and one deletion are sent together. The conflict
        // fails the whole modify: every other item is reported as failed with the batch, and
        // nothing is stored.
        auto reply = this->a_->modifyRecords({row.conflicting, makeRecord("C-2")}, {rid("C-3")});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, Error::kPartialFailure);
        const auto& items = reply.error().partialErrors;
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items.at(rid("C-1"))->code, Error::kServerRecordChanged);
        ASSERT_TRUE(items.at(rid("C-1"))->serverRecord);
        // The conflict error carries the server's current record, here B's text.
        EXPECT_EQ(std::get<std::string>(*items.at(rid("C-1"))->serverRecord->objectForKey("text")), "b's");
        EXPECT_EQ(items.at(rid("C-2"))->code, Error::kBatchRequestFailed);
        EXPECT_EQ(items.at(rid("C-3"))->code, Error::kBatchRequestFailed);
        EXPECT_FALSE(this->fetch(*this->a_, "C-2"));
    }
}

// C-1 is saved and then deleted, so its saved tag points at a record that no longer exists.
TYPED_TEST(ZoneServerContractTest, ItemErrors) {
    const Record saved = this->save(*this->a_, makeRecord("C-1"));
    ASSERT_TRUE(this->a_->modifyRecords({}, {rid("C-1")}).ok());
    const std::string big(ZoneServer::kMaxRecordFieldBytes + 1, 'x');
    // (2 << 20) + 1 is 2,097,153 bytes, one more than the devices' asset limit.
    const auto overLimit = this->writeFile("big.bin", std::string((2 << 20) + 1, 'y'));
    struct Row {
        const char* name;
        Record record;
        int64_t code;
    };
    const Row rows[] = {
        {"tag of a deleted record", edited(saved, "text", std::string("again")), Error::kUnknownItem},
        {"fields over 1 MiB", makeRecord("C-2", {{"text", big}}), Error::kLimitExceeded},
        {"asset over the limit", makeRecord("A-1", {{"data", cloud::Asset{overLimit}}}), Error::kLimitExceeded},
        {"asset file missing", makeRecord("A-2", {{"data", cloud::Asset{this->home_.root() / "none"}}}),
         Error::kAssetFileNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each failing record is paired with C-9, which must fail with the batch and never be
        // stored.
        auto reply = this->a_->modifyRecords({row.record, makeRecord("C-9")}, {});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, Error::kPartialFailure);
        EXPECT_EQ(reply.error().partialErrors.at(row.record.recordID())->code, row.code);
        EXPECT_EQ(reply.error().partialErrors.at(rid("C-9"))->code, Error::kBatchRequestFailed);
        EXPECT_FALSE(this->fetch(*this->a_, "C-9"));
    }
}

TYPED_TEST(ZoneServerContractTest, AssetChangedWhileReadIsRefused) {
    // A separate server over the same store, with A's options plus a hook that appends to each
    // asset file right after the server has read it.
    auto session = TypeParam::open(this->folder_, {});
    ASSERT_TRUE(session.ok());
    ZoneServer::Options options = this->a_->options();
    options.afterAssetRead = [](const std::filesystem::path& path) { std::ofstream(path, std::ios::app) << "more"; };
    ZoneServer server(std::move(session).value(), options);
    ASSERT_TRUE(server.open("tester").ok());
    const auto file = this->writeFile("growing.bin", "start");
    // The file no longer matches what was read, so the save is refused for that record.
    auto reply = server.modifyRecords({makeRecord("A-1", {{"data", cloud::Asset{file}}})}, {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().partialErrors.at(rid("A-1"))->code, Error::kAssetFileModified);
}

TYPED_TEST(ZoneServerContractTest, OperationErrors) {
    std::vector<Record> tooMany;
    // One record more than the 400 the row name allows per modify.
    for (int i = 0; i < 401; ++i) tooMany.push_back(makeRecord("C-" + std::to_string(i)));
    std::vector<Record> tooLarge;
    for (int i = 0; i < 5; ++i)
        tooLarge.push_back(makeRecord("L-" + std::to_string(i), {{"text", std::string(1000000, 'z')}}));
    Record elsewhere("Clipping", RecordID{"C-1", {"Missing Zone"}});
    struct Row {
        const char* name;
        std::vector<Record> records;
        int64_t code;
    };
    const Row rows[] = {{"401 items", tooMany, Error::kLimitExceeded},
                        {"over 4 MiB in several items", tooLarge, Error::kLimitExceeded},
                        {"zone missing", {elsewhere}, Error::kZoneNotFound}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = this->a_->modifyRecords(row.records, {});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, row.code);
        EXPECT_TRUE(reply.error().partialErrors.empty());
    }
    // The zone listed last still holds no records after all three refusals.
    EXPECT_EQ(this->a_->zones().value().back().records, 0);
}

TYPED_TEST(ZoneServerContractTest, QuotaRefusesSavesButNotDeletions) {
    this->save(*this->a_, makeRecord("C-1"));
    // The quota is set after C-1 exists, so the 200-byte save below is refused while deleting C-1
    // is still allowed.
    ASSERT_TRUE(this->a_->setQuota(100).ok());
    auto reply = this->a_->modifyRecords({makeRecord("C-2", {{"text", std::string(200, 'q')}})}, {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, Error::kQuotaExceeded);
    EXPECT_FALSE(this->fetch(*this->a_, "C-2"));
    EXPECT_TRUE(this->a_->modifyRecords({}, {rid("C-1")}).ok());
}

TYPED_TEST(ZoneServerContractTest, DeletingAMissingRecordSucceeds) {
    auto reply = this->a_->modifyRecords({}, {rid("never")});
    ASSERT_TRUE(reply.ok());
    // A deletion of a name the server never had is reported back as deleted, not as an error.
    EXPECT_EQ(reply.value().deleted, std::vector<RecordID>{rid("never")});
}

TYPED_TEST(ZoneServerContractTest, NilRemovesAndUnsetKeeps) {
    const Record saved =
        this->save(*this->a_, makeRecord("C-1", {{"text", std::string("t")}, {"url", std::string("u")}}));
    // url is sent as nil and text is not sent at all; the server removes url and keeps text.
    this->save(*this->a_, edited(saved, "url", std::nullopt));
    auto fetched = this->fetch(*this->b_, "C-1");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(std::get<std::string>(*fetched->objectForKey("text")), "t");
    EXPECT_FALSE(fetched->objectForKey("url"));
    // A fetched record arrives with no pending changes, so saving it back would send nothing.
    EXPECT_TRUE(fetched->changedKeys().empty());
}

TYPED_TEST(ZoneServerContractTest, DeleteSelfCascadeIsReportedAsDeletions) {
    // DeleteSelf ties the first record's life to C-1; L-1's None reference does not.
    const cloud::Reference owner{rid("C-1"), cloud::Reference::DeleteSelf};
    // The halves of a split may commit in either order: no target check.
    this->save(*this->a_, makeRecord("C-1.0.public.utf8-plain-text", {{"clipping", owner}}));
    this->save(*this->a_, makeRecord("C-1"));
    this->save(*this->a_, makeRecord("L-1", {{"clipping", cloud::Reference{rid("C-1"), cloud::Reference::None}}}));
    // B's token from before the deletion, so the next page holds exactly what the deletion caused.
    auto start = this->b_->fetchChanges(kZone, std::nullopt, std::nullopt);
    ASSERT_TRUE(start.ok());
    ASSERT_TRUE(this->a_->modifyRecords({}, {rid("C-1")}).ok());
    auto page = this->b_->fetchChanges(kZone, start.value().token, std::nullopt);
    ASSERT_TRUE(page.ok());
    std::set<std::string> deleted;
    for (const auto& deletion : page.value().deleted) deleted.insert(deletion.recordID.recordName);
    EXPECT_EQ(deleted, (std::set<std::string>{"C-1", "C-1.0.public.utf8-plain-text"}));
    // A None reference does not delete its holder when the target goes.
    EXPECT_TRUE(this->fetch(*this->b_, "L-1"));
}

// MARK: Change feed

TYPED_TEST(ZoneServerContractTest, ChangesComeInPagesWithOwnChangesAndDesiredKeys) {
    // A reader with two records per page. It saves C-0, C-2 and C-4 itself while A saves C-1 and
    // C-3, so its feed must include its own saves.
    auto reader = this->device("device-c", 2);
    for (int i = 0; i < 5; ++i)
        this->save(i % 2 ? *this->a_ : *reader,
                   makeRecord("C-" + std::to_string(i), {{"text", std::string("t")}, {"index", int64_t{i}}}));
    std::optional<ServerChangeToken> token;
    std::vector<std::string> names;
    int pages = 0, moreComing = 0;
    // pages is counted after each loop pass, the last included. Five records at two per page give
    // pages of 2, 2 and 1: three pages, with moreComing set on the first two.
    for (bool more = true; more; ++pages) {
        // Asking for "index" alone strips every other field from the records on the page.
        auto page = reader->fetchChanges(kZone, token, std::set<std::string>{"index"});
        ASSERT_TRUE(page.ok());
        for (const Record& record : page.value().changed) {
            names.push_back(record.recordID().recordName);
            EXPECT_FALSE(record.objectForKey("text"));
            EXPECT_TRUE(record.objectForKey("index"));
        }
        more = page.value().moreComing;
        moreComing += more;
        token = page.value().token;
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(moreComing, 2);
    // Records come in the order they were saved, whichever device saved them.
    EXPECT_EQ(names, (std::vector<std::string>{"C-0", "C-1", "C-2", "C-3", "C-4"}));
    auto after = reader->fetchChanges(kZone, token, std::nullopt);
    ASSERT_TRUE(after.ok());
    // A token from the last page yields an empty page with nothing more coming.
    EXPECT_TRUE(after.value().changed.empty());
    EXPECT_FALSE(after.value().moreComing);
}

// A record whose stored fields cannot be decoded (a damaged disk, a hand
// edit) is passed over by every fetch, logged once, named by the dump, and
// replaced as usual by a later sound version.
TYPED_TEST(ZoneServerContractTest, ADamagedRecordIsPassedOverAndASoundVersionReplacesIt) {
    // Page size 2 again, so C-2 falls among several pages.
    auto reader = this->device("device-c", 2);
    std::vector<Record> saved;
    for (int i = 0; i < 5; ++i) saved.push_back(this->save(*this->a_, makeRecord("C-" + std::to_string(i))));
    std::string noise(200, '\0');
    // A fixed byte pattern written straight into C-2's fields column through SQL, passing by the
    // server's encoding.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 151 + 7) % 256);
    ASSERT_TRUE(
        this->a_->session().query("UPDATE records SET fields = ? WHERE name = ?", {cloud::SqlBlob{noise}, "C-2"}).ok());
    testsupport::RecordingSystemLog::Scope log;
    auto fetchAll = [&](std::optional<ServerChangeToken>& token) {
        std::vector<std::string> names;
        for (bool more = true; more;) {
            auto page = reader->fetchChanges(kZone, token, std::nullopt);
            if (!page.ok()) {
                ADD_FAILURE() << page.error().line();
                break;
            }
            for (const Record& record : page.value().changed) names.push_back(record.recordID().recordName);
            more = page.value().moreComing;
            token = page.value().token;
        }
        return names;
    };
    std::optional<ServerChangeToken> token, full;
    // full and token both start empty, so the same full pass runs twice and both skip C-2.
    EXPECT_EQ(fetchAll(full), (std::vector<std::string>{"C-0", "C-1", "C-3", "C-4"}));
    EXPECT_EQ(fetchAll(token), (std::vector<std::string>{"C-0", "C-1", "C-3", "C-4"}));
    EXPECT_TRUE(fetchAll(token).empty());
    // The reader met C-2 on both passes but logged it once.
    ASSERT_EQ(log->messages().size(), 1u);
    EXPECT_NE(log->messages()[0].find("\"C-2\""), std::string::npos) << log->messages()[0];

    auto fetched = this->b_->fetchRecords({rid("C-1"), rid("C-2"), rid("C-3")}, std::nullopt);
    ASSERT_TRUE(fetched.ok());
    EXPECT_TRUE(fetched.value()[0].record && fetched.value()[2].record);
    EXPECT_FALSE(fetched.value()[1].record);
    ASSERT_TRUE(fetched.value()[1].error);
    // A direct fetch answers the damaged record as an unknown item, while its neighbours are
    // returned.
    EXPECT_EQ(fetched.value()[1].error->code, Error::kUnknownItem);
    auto dumped = this->b_->dump(kZone);
    ASSERT_TRUE(dumped.ok());
    ASSERT_EQ(dumped.value().size(), 5u);
    // The dump still lists all five records and marks only C-2 as damaged.
    for (const auto& stored : dumped.value())
        EXPECT_EQ(stored.damaged, stored.record.recordID().recordName == "C-2") << stored.record.recordID().recordName;
    // Once for each device, however often it meets the record.
    EXPECT_EQ(log->messages().size(), 2u);

    // The edit is built on C-2's last sound save, so its tag matches and the save replaces the
    // damaged fields.
    this->save(*this->a_, edited(saved[2], "text", FieldValue(std::string("sound"))));
    auto later = reader->fetchChanges(kZone, token, std::nullopt);
    ASSERT_TRUE(later.ok());
    ASSERT_EQ(later.value().changed.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*later.value().changed[0].objectForKey("text")), "sound");
    // The sound version brings no new log message.
    EXPECT_EQ(log->messages().size(), 2u);
}

TYPED_TEST(ZoneServerContractTest, ExpiredTokens) {
    this->save(*this->a_, makeRecord("C-1"));
    auto first = this->a_->fetchChanges(kZone, std::nullopt, std::nullopt);
    ASSERT_TRUE(first.ok());
    // A valid token of this zone, used by the rows that make it stale.
    const ServerChangeToken token = first.value().token;
    std::string garbage = "not a token at all";
    struct Row {
        const char* name;
        std::function<void()> change;
        ServerChangeToken token;
    };
    // The row lambdas capture the fixture by reference so they can call its members and move its
    // clock.
    auto& self = *this;
    // Rows run in order, so the last row already works on the zone as recreated by the second.
    const Row rows[] = {
        {"garbage bytes", [] {}, ServerChangeToken(foundation::Data::fromString(garbage))},
        {"another incarnation",
         [&self] {
             ASSERT_TRUE(self.a_->modifyZones({}, {kZone}).ok());
             ASSERT_TRUE(self.a_->modifyZones({kZone}, {}).ok());
         },
         token},
        {"past the deletion horizon",
         [&self] {
             // A token taken before the deletions below, which later becomes too old.
             auto fresh = self.a_->fetchChanges(kZone, std::nullopt, std::nullopt);
             self.save(*self.a_, makeRecord("C-2"));
             ASSERT_TRUE(self.a_->modifyRecords({}, {rid("C-2")}).ok());
             // Moves the server clock past the horizon, so C-2's deletion is now older than the
             // server keeps deletions.
             self.clock_ += ZoneServer::kDeletionHorizonMilliseconds + 1000;
             ASSERT_TRUE(self.a_->modifyRecords({}, {rid("C-3")}).ok());  // nothing to delete: no pruning
             self.save(*self.a_, makeRecord("C-4"));
             // A deletion that does remove a record. Once C-2's old deletion is gone, fresh can no
             // longer be followed.
             ASSERT_TRUE(self.a_->modifyRecords({}, {rid("C-4")}).ok());
             self.expired_ = fresh.value().token;
         },
         token},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        // expired_ is empty for the first two rows, so they use their own token.
        const ServerChangeToken& used = this->expired_.data().empty() ? row.token : this->expired_;
        auto reply = this->b_->fetchChanges(kZone, used, std::nullopt);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, Error::kChangeTokenExpired);
    }
    // Tokens issued before this call expire, a newer one included: latest is taken between the two
    // calls and fails after the second.
    ASSERT_TRUE(this->a_->expireTokens().ok());
    auto latest = this->b_->fetchChanges(kZone, std::nullopt, std::nullopt);
    ASSERT_TRUE(latest.ok());
    ASSERT_TRUE(this->a_->expireTokens().ok());
    EXPECT_EQ(this->b_->fetchChanges(kZone, latest.value().token, std::nullopt).error().code,
              Error::kChangeTokenExpired);
}

// The clock steps back a minute before each of five saves, which alternate between devices: B on
// even steps, A on odd. Each modification date must still be later than the one before.
TYPED_TEST(ZoneServerContractTest, DatesIncreaseWhileTheServerClockStepsBack) {
    Record record = this->save(*this->a_, makeRecord("C-1"));
    for (int step = 0; step < 5; ++step) {
        this->clock_ -= 60'000;
        // Each edit is built on the previous save, so its tag is always current.
        const Record next = this->save(step % 2 ? *this->a_ : *this->b_, edited(record, "index", int64_t{step}));
        EXPECT_GT(*next.modificationDate(), *record.modificationDate());
        record = next;
    }
    // Two saves in one millisecond still get two dates: equal dates would
    // read "already in sync" to the newer-record rule.
    const Record other = this->save(*this->b_, makeRecord("C-2"));
    EXPECT_GT(*other.modificationDate(), *record.modificationDate());
    // Dates are whole milliseconds and compare equal once read back.
    EXPECT_EQ(*this->fetch(*this->b_, "C-2")->modificationDate(), *other.modificationDate());
}

// Numbers are taken under the zone's lock: a fetch that has passed a number
// never misses a commit with a lower one.
TYPED_TEST(ZoneServerContractTest, ConcurrentWritersNeverSlipBehindAReader) {
    // A reader thread follows the feed while two writers save 60 records each. Every one of the
    // 120 records must be seen.
    auto reader = this->device("device-r");
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    std::thread readerThread([&] {
        std::optional<ServerChangeToken> token;
        for (bool last = false; !last;) {
            // done is read before the fetch starts. When it is true, both writers have finished,
            // so this pass reaches every commit.
            last = done.load();
            // An empty set of desired keys asks for records without their fields; only the names
            // are needed.
            auto page = reader->fetchChanges(kZone, token, std::set<std::string>{});
            if (!page.ok()) continue;
            for (const Record& record : page.value().changed) seen.insert(record.recordID().recordName);
            token = page.value().token;
            // A page with more coming keeps the loop going even after the writers are done.
            if (page.value().moreComing) last = false;
        }
    });
    auto write = [&](ZoneServer& server, const std::string& prefix) {
        // A failed save is retried until it succeeds, so each name is stored once however the
        // writers collide.
        for (int i = 0; i < 60; ++i)
            while (!server.modifyRecords({makeRecord(prefix + std::to_string(i))}, {}).ok()) {}
    };
    std::thread first([&] { write(*this->a_, "A-"); });
    std::thread second([&] { write(*this->b_, "B-"); });
    first.join();
    second.join();
    done = true;
    readerThread.join();
    EXPECT_EQ(seen.size(), 120u);
}

// MARK: Stored values

TYPED_TEST(ZoneServerContractTest, UnusualNamesAndUnknownKindsSurvive) {
    // Slashes, dot names and a 300-character name are kept exactly as record names and read back
    // unchanged by the other device.
    const std::string names[] = {"a/b", "..", "../../etc/passwd", std::string(300, 'n')};
    for (const std::string& name : names) {
        // Only the first 20 characters go into the trace, so the long name does not flood the
        // output.
        SCOPED_TRACE(name.substr(0, 20));
        this->save(*this->a_, makeRecord(name));
        auto fetched = this->fetch(*this->b_, name);
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->recordID().recordName, name);
    }
    // A kind a newer layer wrote is kept through a save of other keys.
    const cloud::UnknownValue newer{42, foundation::Data::fromString("future")};
    // A value of an unknown kind, stored by A.
    const Record saved = this->save(*this->a_, makeRecord("C-9", {{"future", newer}}));
    // B saves another key on top of it, and the unknown value still reads back unchanged.
    this->save(*this->b_, edited(saved, "text", std::string("later")));
    auto fetched = this->fetch(*this->a_, "C-9");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(std::get<cloud::UnknownValue>(*fetched->objectForKey("future")), newer);
}

TYPED_TEST(ZoneServerContractTest, NamesThatAreNotTextAreRefusedAlike) {
    // The explicit length keeps the NUL inside the name; a plain literal would stop at it. cut is
    // what the name would become if it were cut at the NUL.
    const std::string nul("C-a\0b", 5), cut("C-a"), broken("C-\xff\xfe"), replacement("C-\xEF\xBF\xBD");
    struct Row {
        const char* what;
        Record record;
    };
    const Row rows[] = {
        {"a NUL in the name", makeRecord(nul)},
        {"bytes that are not UTF-8", makeRecord(broken)},
        {"a reference to a name with a NUL",
         makeRecord("C-1", {{"list", cloud::Reference{rid(nul), cloud::Reference::None}}})},
        {"a NUL in a field key", makeRecord("C-2", {{std::string("te\0xt", 6), std::string("a")}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each bad row is sent with C-9, which must fail with the batch.
        auto reply = this->a_->modifyRecords({row.record, makeRecord("C-9")}, {});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().partialErrors.at(row.record.recordID())->code, Error::kInvalidArguments);
        EXPECT_EQ(reply.error().partialErrors.at(rid("C-9"))->code, Error::kBatchRequestFailed);
    }
    // Nothing was stored under the name cut at its NUL either.
    EXPECT_FALSE(this->fetch(*this->b_, cut));
    EXPECT_FALSE(this->fetch(*this->b_, nul));
    // No record has such a name: deleting one succeeds, fetching one finds nothing.
    ASSERT_TRUE(this->a_->modifyRecords({}, {rid(nul)}).ok());
    auto fetched = this->b_->fetchRecords({rid(nul)}, std::nullopt);
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(fetched.value().front().error->code, Error::kUnknownItem);
    // The replacement character itself is text.
    this->save(*this->a_, makeRecord(replacement));
    auto kept = this->fetch(*this->b_, replacement);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->recordID().recordName, replacement);
}

TYPED_TEST(ZoneServerContractTest, AssetsRoundTripAndDamagedChunksDropTheFile) {
    // One and a half chunks of data, so the file is stored as one full chunk and one shorter
    // chunk.
    const std::string contents(3 * ZoneServer::kAssetChunkBytes / 2, 'k');
    const auto file = this->writeFile("image.png", contents);
    this->save(*this->a_, makeRecord("A-1", {{"data", cloud::Asset{file}}, {"filename", std::string("../x")}}));
    // A-2 uses the same file and so the same chunks as A-1.
    this->save(*this->a_, makeRecord("A-2", {{"data", cloud::Asset{file}}}));  // the same chunks, shared
    auto fetched = this->fetch(*this->b_, "A-1");
    ASSERT_TRUE(fetched);
    const auto path = std::get<cloud::Asset>(*fetched->objectForKey("data")).fileURL;
    // The downloaded file lands directly in B's own cache folder.
    EXPECT_EQ(path.parent_path(), this->b_->options().cacheFolder);
    // The downloaded file holds a clipping: it and its folders are the user's alone.
    for (const auto& folder : {path.parent_path(), path.parent_path().parent_path()})
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << folder;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents);

    testsupport::RecordingSystemLog::Scope log;
    // Only the shorter chunk is smaller than a full chunk. This overwrite therefore damages
    // exactly the chunk that A-1 and A-2 share.
    ASSERT_TRUE(this->a_->session()
                    .query("UPDATE chunks SET data = ? WHERE size < ?",
                           {cloud::SqlBlob{"tampered"}, int64_t{ZoneServer::kAssetChunkBytes}})
                    .ok());
    auto damaged = this->fetch(*this->b_, "A-2");
    ASSERT_TRUE(damaged);
    // A record whose asset cannot be rebuilt is still returned, without its asset field, and one
    // message is logged.
    EXPECT_FALSE(damaged->objectForKey("data"));
    EXPECT_EQ(log->messages().size(), 1u);
    // With every chunk gone, the file B downloaded earlier does not take their place: A-1 also
    // loses its asset.
    ASSERT_TRUE(this->a_->session().query("DELETE FROM chunks", {}).ok());
    auto missing = this->fetch(*this->b_, "A-1");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->objectForKey("data"));
    // The filename field is kept as plain text, whatever path-like value it holds.
    EXPECT_EQ(std::get<std::string>(*missing->objectForKey("filename")), "../x");
    EXPECT_EQ(log->messages().size(), 2u);
}

TYPED_TEST(ZoneServerContractTest, AStoreOfANewerFormatIsLeftAsItIs) {
    // A's own session sets the format row directly to a value that opening does not accept.
    ASSERT_TRUE(this->a_->session().query("UPDATE meta SET value = '2' WHERE key = 'format'", {}).ok());
    auto newer = TypeParam::open(this->folder_, {});
    ASSERT_FALSE(newer.ok());
    EXPECT_EQ(newer.error().code, Error::kIncompatibleVersion);
    auto format = this->a_->session().query("SELECT value FROM meta WHERE key = 'format'", {});
    ASSERT_TRUE(format.ok());
    // The refused open did not rewrite the format row.
    EXPECT_EQ(cloud::sqlText(format.value().at(0).at(0)), "2");
    // A device that had it open before hears the same at its next open.
    EXPECT_EQ(this->b_->open("tester").error().code, Error::kIncompatibleVersion);
}

// MARK: Pushes

TYPED_TEST(ZoneServerContractTest, PushesGoToOtherSubscribedDevicesOnly) {
    // Both devices subscribe to kZone under one subscription ID.
    const cloud::Subscription subscription{"Tavlo Zone Subscription", kZone, true, ""};
    ASSERT_TRUE(this->a_->modifySubscriptions({subscription}, {}).ok());
    ASSERT_TRUE(this->b_->modifySubscriptions({subscription}, {}).ok());
    this->save(*this->a_, makeRecord("C-1"));
    // The saving device gets no push for its own change.
    EXPECT_FALSE(this->a_->takePush().value());
    EXPECT_TRUE(this->b_->takePush().value());
    // Taking a push clears it, so a second take finds none.
    EXPECT_FALSE(this->b_->takePush().value());
    for (int i = 0; i < 3; ++i) this->save(*this->a_, makeRecord("C-x" + std::to_string(i)));
    // Changes made before the push is taken add up to one pending push.
    EXPECT_TRUE(this->b_->takePush().value());  // three changes, one push
    EXPECT_FALSE(this->b_->takePush().value());
    EXPECT_EQ(this->b_->fetchSubscriptions().value(), std::vector<cloud::Subscription>{subscription});
    EXPECT_TRUE(this->b_->modifySubscriptions({}, {subscription.subscriptionID}).ok());
    EXPECT_TRUE(this->b_->fetchSubscriptions().value().empty());
    // Subscriptions belong to each device: B removing its own leaves A's in place.
    EXPECT_EQ(this->a_->fetchSubscriptions().value().size(), 1u);
}

// The fault is added through A but keyed to device-b, so it is stored with the zone that both
// devices share.
TYPED_TEST(ZoneServerContractTest, FaultsMatchOperationDeviceAndOccurrence) {
    ZoneServer::Fault fault;
    fault.operation = "modify";
    fault.device = "device-b";
    fault.occurrence = 2;
    fault.code = Error::kZoneBusy;
    fault.retryAfter = 3;
    ASSERT_TRUE(this->a_->addFault(fault).ok());
    // A's modify does not count toward device-b's occurrences.
    EXPECT_TRUE(this->a_->modifyRecords({makeRecord("C-1")}, {}).ok());
    // B's first modify is occurrence 1 and succeeds; the second is occurrence 2 and gets the
    // fault.
    EXPECT_TRUE(this->b_->modifyRecords({makeRecord("C-2")}, {}).ok());
    auto failed = this->b_->modifyRecords({makeRecord("C-3")}, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, Error::kZoneBusy);
    EXPECT_EQ(failed.error().retryAfter, 3.0);
    // The failed modify stored nothing.
    EXPECT_FALSE(this->fetch(*this->a_, "C-3"));
    EXPECT_TRUE(this->b_->modifyRecords({makeRecord("C-3")}, {}).ok());
    // hits is 3 for B's three modifies, C-2, the failed C-3 and the retried C-3. It counts every
    // matching call, not only the one the fault failed.
    EXPECT_EQ(this->a_->faults().value().at(0).hits, 3);
    ASSERT_TRUE(this->a_->clearFaults().ok());
    EXPECT_TRUE(this->a_->faults().value().empty());
}

}  // namespace
