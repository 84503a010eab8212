/*
 * Tests how the store treats its file across opens, saves and damage. Stores of an older model
 * that only adds or removes entities and attributes open with their rows; a changed type, an older
 * model version, a missing table, column or index, or a file that is not the model's database is
 * refused as unusable, while an empty file opens as an empty store. Several tests edit the file
 * through SQLite directly, planting stale large-value keys or values past
 * Statement::kMaxValueBytes, and check that the store rekeys, skips, logs or refuses to overwrite
 * them. Others measure SQLite's memory during large saves, expect Busy from a locked file, and
 * kill a saving child process to check that committed rows survive.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "StoreFixture.h"
#include "platform/store/Schema.h"
#include "platform/store/StoreError.h"
#include "tests/support/LockedDatabase.h"
#include "tests/support/RecordingSystemLog.h"

using namespace store;

namespace {

// Builds a Notes model as JSON: a Note entity with title and rank, indexed on rank, plus an
// optional string attribute and an optional entity with a date x. For example modelJSON(2, "", "")
// has Note with title and rank alone; textType "binary" changes title's type and stops it being
// searchable.
std::string modelJSON(int version, const std::string& extraAttribute, const std::string& extraEntity,
                      const std::string& textType = "string") {
    std::string attributes = R"({"name": "title", "type": ")" + textType + R"(", "searchable": )" +
                             (textType == "string" ? "true" : "false") + R"(}, {"name": "rank", "type": "integer"})";
    if (!extraAttribute.empty()) attributes += R"(, {"name": ")" + extraAttribute + R"(", "type": "string"})";
    std::string entities = R"({"name": "Note", "attributes": [)" + attributes + R"(], "indexes": [["rank"]]})";
    if (!extraEntity.empty())
        entities += R"(, {"name": ")" + extraEntity + R"(", "attributes": [{"name": "x", "type": "date"}]})";
    return R"({"name": "Notes", "version": )" + std::to_string(version) + R"(, "entities": [)" + entities + "]}";
}

class StoreFileTest : public storetest::StoreTest {
protected:
    // Parses a model; a parse failure shows as a test failure carrying its description.
    std::shared_ptr<const Model> model(const std::string& json) {
        auto m = Model::fromJSON(json);
        EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().description());
        return m.value();
    }
    // Adds the store at storePath to a new Coordinator and returns only the outcome; busyTimeoutMs
    // bounds how long the open waits for a lock.
    foundation::Result<void> open(const std::shared_ptr<const Model>& m, int busyTimeoutMs = 5000) {
        Coordinator coordinator(m);
        StoreOptions options;
        options.busyTimeoutMs = busyTimeoutMs;
        return coordinator.addSQLiteStore(storePath(), options);
    }
    // Replaces the store file with the given bytes.
    void writeFile(const std::string& bytes) { std::ofstream(storePath(), std::ios::binary) << bytes; }
};

TEST_F(StoreFileTest, AStoreOfAnOlderModelOpensAndKeepsItsRows) {
    // Version 1 has an obsolete attribute and a Gone entity; version 2 drops both and adds an
    // attribute and a Fresh entity instead.
    auto v1 = model(modelJSON(1, "obsolete", "Gone"));
    {
        Context context(openCoordinator(v1));
        for (int i = 0; i < 3; ++i) {
            auto note = context.insertNewObject("Note");
            note->setValueForKey("title", Value("Note " + std::to_string(i)));
            note->setValueForKey("rank", Value(i));
            note->setValueForKey("obsolete", Value("x"));
        }
        ASSERT_TRUE(context.save().ok());
    }
    auto v2 = model(modelJSON(2, "added", "Fresh"));
    Context context(openCoordinator(v2));
    FetchRequest request("Note");
    // Sorted by rank, so element 2 is the note saved with rank 2.
    request.sortDescriptors = {{"rank", true}};
    auto notes = context.fetch(request);
    ASSERT_TRUE(notes.ok());
    ASSERT_EQ(notes.value().size(), 3u);
    EXPECT_EQ(notes.value()[2]->valueForKey("title").string(), "Note 2");
    // The attribute added by version 2 reads as nil in the old rows.
    EXPECT_TRUE(notes.value()[2]->valueForKey("added").isNull());
    notes.value()[0]->setValueForKey("added", Value("new"));
    context.insertNewObject("Fresh")->setValueForKey("x", Value::date(1));
    ASSERT_TRUE(context.save().ok());
    request.predicate = Predicate::withFormat("title contains[cd] %@", Value("NOTE 1")).value();
    // Through a fresh coordinator the folded search for "NOTE 1" finds only "Note 1", so the
    // migrated rows remain searchable.
    EXPECT_EQ(Context(openCoordinator(v2)).fetch(request).value().size(), 1u);  // still searchable
}

// A store whose large values were keyed by an older hash (it has no key
// version mark) keys them again when it opens: an equality test still finds
// its rows.
TEST_F(StoreFileTest, AStoreKeyedByAnOlderHashIsKeyedAgain) {
    {
        Context context(openCoordinator());
        context.insertNewObject("Clipping")->setValueForKey("text", Value("the same words"));
        ASSERT_TRUE(context.save().ok());
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        // Overwrites every text key with an arbitrary number and deletes the keyVersion mark, so
        // the open must treat the keys as stale and compute them again, or the equality fetch
        // below finds nothing.
        EXPECT_EQ(sqlite3_exec(db,
                               "UPDATE \"Clipping\" SET \"text$key\" = 12345; "
                               "DELETE FROM \"$metadata\" WHERE key = 'keyVersion'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    FetchRequest request("Clipping");
    request.predicate = Predicate::withFormat("text == %@", Value("the same words")).value();
    auto found = Context(openCoordinator()).fetch(request);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().size(), 1u);
}

// A large text's save holds SQLite's copy of its row and a small page cache,
// not every page of the text as well: SQLite's own memory peaks well under
// 1.3 times the text (its record of the row and 2 MiB of pages), and the text reads back whole.
TEST_F(StoreFileTest, ALargeTextIsSavedWithoutHoldingItsPagesInTheCache) {
    auto coordinator = openCoordinator();
    // A 10 MiB text whose every seventh byte is replaced by a letter that cycles with the
    // position; for i = 7 that is 'b' + 7, 'i'.
    const std::string text = [] {
        std::string t(10u << 20, 'a');
        for (size_t i = 0; i < t.size(); i += 7) t[i] = char('b' + i % 23);
        return t;
    }();
    Context context(coordinator);
    ASSERT_TRUE(context.save().ok());
    for (int round = 0; round < 2; ++round) {
        auto clipping = context.insertNewObject("Clipping");
        // The round number keeps the two texts different and makes round 1's text sort last.
        clipping->setValueForKey("text", Value(text + std::to_string(round)));
        sqlite3_int64 current = 0, before = 0;
        // With its reset flag set, sqlite3_status64 stores current usage in before and resets the
        // high-water mark to it.
        ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &current, 1), SQLITE_OK);
        ASSERT_TRUE(context.save().ok());
        sqlite3_int64 peak = 0;
        // Without a reset, peak receives the high-water mark reached since the reset, so peak -
        // before is what this save added.
        ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &peak, 0), SQLITE_OK);
        EXPECT_LT(double(peak - before), 1.3 * double(text.size())) << "round " << round;
    }
    FetchRequest request("Clipping");
    request.sortDescriptors = {{"text", true}};
    auto saved = Context(openCoordinator()).fetch(request);
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved.value().size(), 2u);
    // Compares the whole text of the row that sorts last, round 1's.
    EXPECT_TRUE(saved.value()[1]->valueForKey("text").string() == text + "1");
}

// A value past what the store reads (only a damaged or hand-edited store has
// one) is never read whole: fetches and counts pass over its row, which is
// logged once, a fault of it answers TooLarge, the rest of the history reads
// as before, and a sound value written over it brings the row back.
TEST_F(StoreFileTest, ARowHoldingAValuePastTheLimitIsPassedOverNotRead) {
    {
        Context context(openCoordinator());
        for (int i = 0; i < 5; ++i)
            context.insertNewObject("Clipping")->setValueForKey("text", Value("clipping " + std::to_string(i)));
        ASSERT_TRUE(context.save().ok());
    }
    auto edit = [this](const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // Looks up the primary key of "clipping 2" with SQLite directly, since the planted value goes
    // into that row.
    int64_t pk = 0;
    {
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pk FROM Clipping WHERE text = 'clipping 2'", -1, &stmt, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        pk = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    // The row's description, which both the log message and the TooLarge error must contain.
    const std::string row = "Clipping row " + std::to_string(pk);
    // Writes a zero-filled text one byte longer than Statement::kMaxValueBytes into that row.
    edit("UPDATE Clipping SET text = CAST(zeroblob(" + std::to_string(Statement::kMaxValueBytes + 1) +
         ") AS TEXT) WHERE pk = " + std::to_string(pk));

    // Records system log messages for the rest of the test.
    testsupport::RecordingSystemLog::Scope log;
    auto coordinator = openCoordinator();
    Context context(coordinator);
    auto texts = [&](FetchRequest request) {
        std::vector<std::string> out;
        auto fetched = context.fetch(request);
        EXPECT_TRUE(fetched.ok()) << (fetched.ok() ? "" : fetched.error().description());
        if (fetched.ok())
            for (const auto& clipping : fetched.value()) out.push_back(clipping->valueForKey("text").string());
        return out;
    };
    FetchRequest byText("Clipping");
    byText.sortDescriptors = {{"text", true}};
    EXPECT_EQ(texts(byText), (std::vector<std::string>{"clipping 0", "clipping 1", "clipping 3", "clipping 4"}));
    FetchRequest firstThree("Clipping");
    // Three sound texts come back, so the planted row does not use up a place within the fetch
    // limit.
    firstThree.fetchLimit = 3;
    EXPECT_EQ(texts(firstThree), (std::vector<std::string>{"clipping 0", "clipping 1", "clipping 3"}));
    auto counted = context.count(FetchRequest("Clipping"));
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted.value(), 4);
    // Two fetches and a count passed over the row, yet it was logged only once.
    ASSERT_EQ(log->messages().size(), 1u);
    EXPECT_NE(log->messages()[0].find(row), std::string::npos) << log->messages()[0];

    const Entity& clipping = *coordinator->model()->entity("Clipping");
    // Loading the row's values directly answers TooLarge, and the error names the row.
    auto damaged = coordinator->loadRow(clipping, pk, ~uint64_t{0});
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(isStoreError(damaged.error(), ErrorCode::TooLarge)) << damaged.error().description();
    EXPECT_NE(damaged.error().description().find(row), std::string::npos);

    // Writing a sound value over the planted one makes the row read again, sorting last as
    // "mended", and adds no log message.
    edit("UPDATE Clipping SET text = 'mended' WHERE pk = " + std::to_string(pk));
    EXPECT_EQ(texts(byText),
              (std::vector<std::string>{"clipping 0", "clipping 1", "clipping 3", "clipping 4", "mended"}));
    EXPECT_EQ(log->messages().size(), 1u);
}

// A fault of a row the store refuses to read reads as nil and says so, and
// nothing of the object is written: a nil that stands for a value never read
// never replaces the value stored, even where the write would succeed.
TEST_F(StoreFileTest, AFaultOfARowPastTheLimitIsUnreadableAndNeverWrittenBack) {
    {
        Context context(openCoordinator());
        context.insertNewObject("Clipping")->setValueForKey("text", Value("damaged"));
        context.insertNewObject("Clipping")->setValueForKey("text", Value("sound"));
        ASSERT_TRUE(context.save().ok());
    }
    const std::string size = std::to_string(Statement::kMaxValueBytes + 1);
    // Runs one statement with SQLite directly and returns the first column of its first row as
    // text, or an empty string when there is no row.
    auto sql = [this](const std::string& statement) {
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::string answer;
        if (sqlite3_step(stmt) == SQLITE_ROW) answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return answer;
    };
    // The "damaged" row gets a text one byte past Statement::kMaxValueBytes; the next line
    // confirms its stored size.
    sql("UPDATE Clipping SET text = CAST(zeroblob(" + size + ") AS TEXT) WHERE text = 'damaged'");
    const std::string storedSize = "SELECT max(length(CAST(text AS BLOB))) FROM Clipping";
    ASSERT_EQ(sql(storedSize), size);

    Context context(openCoordinator());
    auto fetched = context.fetch(FetchRequest("Clipping"));  // faults: no value read yet
    ASSERT_TRUE(fetched.ok());
    ASSERT_EQ(fetched.value().size(), 2u);
    std::shared_ptr<ManagedObject> damaged, sound;
    // hasReadableRow tells the two apart: the damaged object is the one whose row cannot be read.
    for (const auto& object : fetched.value()) (object->hasReadableRow() ? sound : damaged) = object;
    ASSERT_TRUE(damaged && sound);
    // The unreadable text reads as nil, where the sound one reads in full.
    EXPECT_TRUE(damaged->valueForKey("text").isNull());
    EXPECT_EQ(sound->valueForKey("text").string(), "sound");

    // What a copy or an edit of the row would do: the text it read (nil) and
    // a sound value for another key.
    damaged->setValueForKey("text", Value());
    damaged->setValueForKey("url", Value("https://example.org/"));
    sound->setValueForKey("url", Value("https://example.org/sound"));
    // The save succeeds, yet for the damaged row neither the nil text nor the new url is written,
    // while the sound row's url is.
    ASSERT_TRUE(context.save().ok());
    EXPECT_EQ(sql(storedSize), size) << "the damaged row keeps its text";
    EXPECT_EQ(sql("SELECT count(*) FROM Clipping WHERE url = 'https://example.org/'"), "0");
    EXPECT_EQ(sql("SELECT url FROM Clipping WHERE text = 'sound'"), "https://example.org/sound");

    // Deleting it still deletes it.
    context.deleteObject(damaged);
    // Deleting needs no value of the row, so the damaged row goes, leaving one.
    ASSERT_TRUE(context.save().ok());
    EXPECT_EQ(sql("SELECT count(*) FROM Clipping"), "1");
}

// Keys are kept in store files: the same bytes give the same key on every
// machine and in every run, whether text or data, and other bytes another.
TEST(LargeValueKeyTest, IsStableAndTellsValuesApart) {
    // A fixed key for one text: any change to how keys are computed fails this line.
    EXPECT_EQ(Schema::largeValueKey(Value("clipboard history")).integerValue(), 4595152242319896723);
    // Lengths around 8 and 32 bytes, with the empty text and a long one.
    const std::string lengths[] = {"",
                                   "a",
                                   "abcdefgh",
                                   "abcdefghi",
                                   std::string(31, 'x'),
                                   std::string(32, 'x'),
                                   std::string(33, 'x'),
                                   std::string(1000, 'x')};
    std::set<int64_t> keys;
    for (const auto& text : lengths) {
        Value key = Schema::largeValueKey(Value(text));
        // Text and bytes with the same content must give the same key.
        EXPECT_EQ(key.integerValue(),
                  Schema::largeValueKey(Value(Value::Bytes(text.begin(), text.end()))).integerValue());
        keys.insert(key.integerValue());
    }
    // All eight lengths give different keys.
    EXPECT_EQ(keys.size(), std::size(lengths));
    // Two texts differing only in their last byte give different keys.
    EXPECT_NE(Schema::largeValueKey(Value(std::string(40, 'x'))).integerValue(),
              Schema::largeValueKey(Value(std::string(39, 'x') + "y")).integerValue());
    // Nil has no key: the result is nil.
    EXPECT_TRUE(Schema::largeValueKey(Value()).isNull());
}

TEST_F(StoreFileTest, AnythingButAddingOrRemovingIsAnIncompatibleModel) {
    // The store is created with version 2 of the model.
    ASSERT_TRUE(open(model(modelJSON(2, "", ""))).ok());
    struct Row {
        const char* name;
        std::string json;
    };
    const Row rows[] = {
        {"changed type", modelJSON(3, "", "", "binary")},
        {"newer store", modelJSON(1, "", "")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto opened = open(model(row.json));
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(isStoreError(opened.error(), ErrorCode::IncompatibleModel));
        EXPECT_TRUE(isUnusableStoreError(opened.error()));
    }
    // The failed opens changed nothing: version 2 still opens the file.
    EXPECT_TRUE(open(model(modelJSON(2, "", ""))).ok());  // untouched by the failed attempts
}

// A store whose model description matches but that another program changed
// would fail every save: what the model needs is checked at open.
TEST_F(StoreFileTest, AStoreLackingATableColumnOrIndexOfTheModelIsUnusable) {
    // Each edit removes or renames one thing the model needs: the search table, a column, a table,
    // or an index.
    const char* damages[] = {
        "DROP TABLE \"Clipping$search\"",
        "ALTER TABLE Clipping RENAME COLUMN url TO link",
        "DROP TABLE List",
        "DROP INDEX (SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'Clipping' AND sql IS NOT NULL LIMIT 1)",
    };
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        // Each damage starts from a newly created store.
        std::filesystem::remove_all(storePath());
        ASSERT_TRUE(open(storetest::tavloModel()).ok());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
        std::string sql = damage;
        // substr(12, size - 13) drops "DROP INDEX (" (12 characters) and the closing parenthesis,
        // leaving the inner SELECT, whose answer is quoted into the statement run below.
        if (sql.rfind("DROP INDEX (", 0) == 0) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, sql.substr(12, sql.size() - 13).c_str(), -1, &stmt, nullptr);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            sql = "DROP INDEX \"" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "\"";
            sqlite3_finalize(stmt);
        }
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
        auto opened = open(storetest::tavloModel());
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(isStoreError(opened.error(), ErrorCode::IncompatibleModel)) << opened.error().description();
        EXPECT_TRUE(isUnusableStoreError(opened.error()));
    }
}

TEST_F(StoreFileTest, BadFilesAreUnusableAndAnEmptyFileIsAnEmptyStore) {
    struct Row {
        const char* name;
        void (*make)(const std::filesystem::path&);
        ErrorCode code;
    };
    const Row rows[] = {
        {"random bytes",
         [](const std::filesystem::path& p) {
             // A fixed seed, so the bytes are the same in every run.
             std::mt19937 random(7);
             std::string bytes(8192, '\0');
             for (char& c : bytes) c = static_cast<char>(random());
             std::ofstream(p, std::ios::binary) << bytes;
         },
         ErrorCode::NotADatabase},
        {"text file", [](const std::filesystem::path& p) { std::ofstream(p) << "just some notes\n"; },
         ErrorCode::NotADatabase},
        {"foreign database",
         [](const std::filesystem::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE songs (title TEXT)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         ErrorCode::IncompatibleModel},
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         ErrorCode::NotADatabase},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(storePath());
        row.make(storePath());
        auto opened = open(storetest::tavloModel());
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(isStoreError(opened.error(), row.code)) << opened.error().description();
        EXPECT_TRUE(isUnusableStoreError(opened.error()));
    }
    std::filesystem::remove_all(storePath());
    // A file of zero bytes opens as an empty store.
    writeFile("");
    EXPECT_TRUE(open(storetest::tavloModel()).ok());
}

TEST_F(StoreFileTest, AStoreLockedByAnotherProcessIsBusyNotUnusable) {
    ASSERT_TRUE(open(storetest::tavloModel()).ok());
    // Set inside the block while the lock is held, checked after it is released.
    foundation::Result<void> opened;
    {
        testsupport::LockedDatabase lock(storePath());
        ASSERT_TRUE(lock.locked());
        // A short 100 ms busy timeout, so the open gives up quickly while the lock is held.
        opened = open(storetest::tavloModel(), 100);
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(isStoreError(opened.error(), ErrorCode::Busy)) << opened.error().description();
    EXPECT_FALSE(isUnusableStoreError(opened.error()));
    // Once the lock is released the store opens, so Busy left the file usable.
    EXPECT_TRUE(open(storetest::tavloModel()).ok());
}

TEST_F(StoreFileTest, AProcessKilledDuringSavesLeavesEveryCommittedClipping) {
    { ASSERT_TRUE(open(storetest::tavloModel()).ok()); }
    int committed[2];
    // The child sends each clipping ID through this pipe only after that clipping's save has
    // succeeded.
    ASSERT_EQ(pipe(committed), 0);
    pid_t child = fork();
    // The child saves clippings one at a time without end, until it is killed; exit code 3 means a
    // failed save and 4 a failed write.
    if (child == 0) {
        close(committed[0]);
        Context context(openCoordinator());
        for (int i = 0;; ++i) {
            auto c = context.insertNewObject("Clipping");
            std::string id = "C-" + std::to_string(i);
            c->setValueForKey("clippingID", Value(id));
            // Texts of 2000 to 2699 bytes, with a letter that cycles every 26 clippings.
            c->setValueForKey("text", Value(std::string(2000 + i % 700, 'a' + i % 26)));
            if (!context.save().ok()) _exit(3);
            id += "\n";
            if (write(committed[1], id.data(), id.size()) < 0) _exit(4);
        }
    }
    // With its copy of the write end closed, the parent reads end of file if the child dies, which
    // fails the ASSERT_GT below rather than hanging.
    close(committed[1]);
    std::set<std::string> ids;
    std::string line;
    char buf[256];
    // A read can end inside an ID, so characters gather in line until a newline completes one.
    while (ids.size() < 300) {
        ssize_t n = read(committed[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                ids.insert(line);
                line.clear();
            } else {
                line += buf[i];
            }
        }
    }
    // Killed while it may be in the middle of a save, after at least 300 confirmed commits.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(committed[0]);

    auto context = newContext();
    auto stored = idsOf(context->fetch(FetchRequest("Clipping")).value());
    // Every ID the child reported as committed must be in the store.
    for (const auto& id : ids) EXPECT_TRUE(stored.count(id)) << id;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    // SQLite's integrity check of the file must answer "ok".
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

}  // namespace
