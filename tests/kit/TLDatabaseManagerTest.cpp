/*
 * Tests how TLDatabaseManager opens its SQLite store in the container. They check where the store
 * is made and with what mode, and how an unusable file and its -wal and -shm companions move to a
 * free backup name while a fresh store takes their place. They also check the fall back to an
 * in-memory store when nothing can move or a path is a symbolic link, that a store locked by
 * another process is left alone, and that failing and recovered writes are each announced once.
 * The fixture counts "Store Configuration Failure: " log lines through a RecordingLogger. Heard
 * collects the texts of the manager's notifications, which the tests read only after pumping the
 * main queue.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <any>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kit/Clipping.h"
#include "kit/TLDatabaseManager.h"
#include "logging/LKLog.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Context.h"
#include "platform/store/StoreError.h"
#include "tests/logging/RecordingLogger.h"
#include "tests/support/LockedDatabase.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;

fs::path modelResource() { return fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd"; }

// The texts of one notification the manager announces to the user.
class Heard {
public:
    // Observes the named notification from any sender (nullptr). A value that is not a std::string
    // is recorded as an empty string, so texts.size() still counts every post.
    explicit Heard(const char* name)
        : registration_(foundation::NotificationCenter::defaultCenter(),
                        foundation::NotificationCenter::defaultCenter().addObserver(
                            name, nullptr, [this](const foundation::Notification& n) {
                                const auto* text = std::any_cast<std::string>(&n.value);
                                texts.push_back(text ? *text : std::string());
                            })) {}
    std::vector<std::string> texts;

private:
    foundation::ObserverRegistration registration_;
};

// Runs SQL on a connection of its own, as another program would. If the open fails, the ASSERT_EQ
// returns from this void helper early; sqlite3_free accepts the null left by a successful exec.
void execute(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

class TLDatabaseManagerTest : public ::testing::Test {
protected:
    // The logger is added before any manager is made, so configurationFailures() sees every line a
    // manager logs.
    void SetUp() override {
        container_ = home_.dataHome() / "Tavlo";
        fs::create_directories(container_);
        logger_ = std::make_shared<RecordingLogger>();
        LKLog::addLogger(logger_);
    }
    void TearDown() override {
        LKLog::removeLogger(logger_);
        dispatch::MainQueue::runUntilIdle();  // what the managers announced, for no later test to hear
    }

    fs::path store() const { return container_ / "datastore"; }
    // Each call builds a new manager, so tests can open the same container more than once.
    std::unique_ptr<TLDatabaseManager> manager() {
        return std::make_unique<TLDatabaseManager>(TLDatabaseManager::Configuration{modelResource(), container_, 200});
    }
    // Inserts and saves a clipping through the manager's coordinator, then reads
    // it back through a fresh manager.
    void expectUsableStore() {
        {
            auto coordinator = manager()->persistentStoreCoordinator();
            ASSERT_TRUE(coordinator && coordinator->hasStore());
            store::Context context(coordinator);
            auto clipping = std::static_pointer_cast<Clipping>(context.insertNewObject("Clipping"));
            clipping->setClippingID("C-saved");
            ASSERT_TRUE(context.save().ok());
        }
        store::Context context(manager()->persistentStoreCoordinator());
        auto found = context.fetch(store::FetchRequest("Clipping"));
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found.value().size(), 1u);
        EXPECT_EQ(std::static_pointer_cast<Clipping>(found.value()[0])->clippingID(), "C-saved");
    }
    size_t configurationFailures() {
        size_t n = 0;
        // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
        for (const auto& line : logger_->lines()) n += line.rfind("Store Configuration Failure: ", 0) == 0;
        return n;
    }

    testsupport::TempHome home_;
    fs::path container_;
    std::shared_ptr<RecordingLogger> logger_;
};

TEST_F(TLDatabaseManagerTest, MakesTheStoreInTheContainer) {
    auto m = manager();
    EXPECT_EQ(m->databaseURL().filePath(), store());
    auto coordinator = m->persistentStoreCoordinator();
    ASSERT_TRUE(coordinator);
    // Asking twice gives the same pointer: the coordinator is made once and kept.
    EXPECT_EQ(coordinator, m->persistentStoreCoordinator());
    EXPECT_EQ(coordinator->storePath(), store());
    // Masked to permission bits: expects mode 0600, read and write for the owner only.
    EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    expectUsableStore();
    EXPECT_EQ(configurationFailures(), 0u);
}

struct BadStore {
    const char* name;
    // Writes one kind of bad content at the given path.
    void (*make)(const fs::path& store);
    bool sqlite;  // a valid SQLite file, whose own write-ahead log SQLite checks
};

const BadStore kBadStores[] = {
    {"random bytes",
     [](const fs::path& p) {
         // A fixed seed makes the same 4096 bytes on every run.
         std::mt19937 random(3);
         std::string bytes(4096, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         std::ofstream(p, std::ios::binary) << bytes;
     },
     false},
    {"text file", [](const fs::path& p) { std::ofstream(p) << "not a database"; }, false},
    {"foreign database",
     [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
     },
     true},
    {"foreign rollback-journal database",
     [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
     },
     true},
    {"foreign database with a live write-ahead log",
     [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         // As a writer killed before its checkpoint leaves it.
         sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         sqlite3_exec(db,
                      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x); "
                      "INSERT INTO t VALUES (1);",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
     },
     true},
    {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
    {"newer model",
     [](const fs::path& p) {
         std::ifstream in(modelResource() / "Tavlo.json");
         std::string json((std::istreambuf_iterator<char>(in)), {});
         // Swaps the version in the model JSON; 12 is the length of "version": 1 with its quotes,
         // colon and space. The coordinator then writes a valid SQLite store under that changed
         // model.
         json.replace(json.find("\"version\": 1"), 12, "\"version\": 9");
         auto model = store::Model::fromJSON(json);
         store::Coordinator coordinator(model.value());
         (void)coordinator.addSQLiteStore(p);
     },
     true},
};

std::optional<std::string> bytesOf(const fs::path& file) {
    // A missing path or a folder gives nullopt, so the folder case compares nullopt against the
    // backup folder's nullopt.
    if (!fs::is_regular_file(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(TLDatabaseManagerTest, AnUnusableStoreIsMovedAsideWithItsCompanionsAndAFreshOneTakesItsPlace) {
    // Each case starts from an empty container, so backups from an earlier case never take a name.
    for (const BadStore& bad : kBadStores) {
        SCOPED_TRACE(bad.name);
        fs::remove_all(container_);
        fs::create_directories(container_);
        bad.make(store());
        // SQLite files keep their own log; the other cases get fake companions so the test can
        // check that they move too.
        if (!bad.sqlite) {
            std::ofstream(store().string() + "-wal") << "stale log";
            std::ofstream(store().string() + "-shm") << "stale index";
        }
        // Nothing rewrites the file or its log before they move aside.
        auto original = bytesOf(store()), originalLog = bytesOf(store().string() + "-wal");
        size_t before = configurationFailures();
        expectUsableStore();
        // Each bad store adds exactly one configuration failure to the log.
        EXPECT_EQ(configurationFailures(), before + 1);
        EXPECT_TRUE(fs::exists(container_ / "datastore.backup"));
        EXPECT_EQ(bytesOf(container_ / "datastore.backup"), original);
        if (originalLog) {
            EXPECT_EQ(bytesOf(container_ / "datastore.backup-wal"), originalLog);
        }
        if (!bad.sqlite) {
            std::ifstream wal(container_ / "datastore.backup-wal");
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(wal)), {}), "stale log");
            EXPECT_TRUE(fs::exists(container_ / "datastore.backup-shm"));
        }
        // The fresh store's log must hold none of the stale text: a missing file reads as empty
        // and passes.
        std::ifstream wal(store().string() + "-wal");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(wal)), {}).find("stale"), std::string::npos);
    }
}

TEST_F(TLDatabaseManagerTest, UnderAWideUmaskTheStoreItsLogAndABackupAreTheUsersAlone) {
    // Starts the container at 0755 and the bad file at 0644; with umask 022 a new file would also
    // be 0644.
    fs::permissions(container_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(store()) << "not a database";  // moves aside as a backup
    fs::permissions(store(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    mode_t previous = ::umask(022);
    auto m = manager();
    auto coordinator = m->persistentStoreCoordinator();
    ASSERT_TRUE(coordinator && coordinator->hasStore());
    store::Context context(coordinator);
    std::static_pointer_cast<Clipping>(context.insertNewObject("Clipping"))->setClippingID("C-private");
    ASSERT_TRUE(context.save().ok());
    ::umask(previous);
    const auto userOnly = fs::perms::owner_read | fs::perms::owner_write;
    for (const char* name : {"datastore", "datastore-wal", "datastore-shm", "datastore.backup"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(container_ / name));
        // Store, log, index and the moved-aside backup must all end as 0600, whatever mode the
        // backup had.
        EXPECT_EQ(fs::status(container_ / name).permissions() & fs::perms::all, userOnly);
    }
    // The container itself is narrowed to 0700.
    EXPECT_EQ(fs::status(container_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TLDatabaseManagerTest, AnExistingBackupTakesTheNextFreeNameAndNothingIsDeleted) {
    std::ofstream(container_ / "datastore.backup") << "older backup";
    // Only a companion holds "backup 2", yet that name is skipped: the bad store is expected to
    // land at "datastore.backup 3".
    std::ofstream(container_ / "datastore.backup 2-wal") << "a companion of another backup";
    std::ofstream(store()) << "bad";
    expectUsableStore();
    std::ifstream older(container_ / "datastore.backup");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(older)), {}), "older backup");
    std::ifstream moved(container_ / "datastore.backup 3");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), "bad");
    EXPECT_TRUE(fs::exists(container_ / "datastore.backup 2-wal"));
}

TEST_F(TLDatabaseManagerTest, AZeroLengthFileIsAnEmptyStore) {
    // An empty file, not missing: expected to open as a new store, with no backup and no failure
    // logged.
    std::ofstream(store()).flush();
    expectUsableStore();
    EXPECT_FALSE(fs::exists(container_ / "datastore.backup"));
    EXPECT_EQ(configurationFailures(), 0u);
}

TEST_F(TLDatabaseManagerTest, WhenNothingCanBeMovedTheHistoryLivesInMemory) {
    std::ofstream(store()) << "bad";
    std::ofstream(container_ / "datastore.backup").flush();
    // Fills every backup name from "datastore.backup" up to "datastore.backup 1000".
    for (int n = 2; n <= 1000; ++n) std::ofstream(container_ / ("datastore.backup " + std::to_string(n))).flush();
    auto coordinator = manager()->persistentStoreCoordinator();
    ASSERT_TRUE(coordinator && coordinator->hasStore());
    // The store is expected in memory, where saves still work, while the bad file keeps its bytes.
    EXPECT_EQ(coordinator->storePath(), ":memory:");
    store::Context context(coordinator);
    context.insertNewObject("Clipping");
    EXPECT_TRUE(context.save().ok());
    std::ifstream kept(store());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "bad");
}

TEST_F(TLDatabaseManagerTest, AStoreBusyInAnotherProcessIsNeverMovedAside) {
    expectUsableStore();
    std::shared_ptr<store::Coordinator> coordinator;
    {
        // The lock is held only while the manager opens the store; it is released before the save
        // below.
        testsupport::LockedDatabase lock(store());
        ASSERT_TRUE(lock.locked());
        coordinator = manager()->persistentStoreCoordinator();
    }
    ASSERT_TRUE(coordinator);
    // The coordinator has no store at all rather than an in-memory one, one failure is logged, and
    // no backup exists.
    EXPECT_FALSE(coordinator->hasStore());
    EXPECT_EQ(configurationFailures(), 1u);
    EXPECT_FALSE(fs::exists(container_ / "datastore.backup"));
    store::Context context(coordinator);
    context.insertNewObject("Clipping");
    auto saved = context.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(store::isStoreError(saved.error(), store::ErrorCode::NoStore));
    // The history is still there for the next start.
    store::Context later(manager()->persistentStoreCoordinator());
    EXPECT_EQ(later.count(store::FetchRequest("Clipping")).value(), 1);
}

TEST_F(TLDatabaseManagerTest, WithoutTheModelThereIsNoCoordinator) {
    TLDatabaseManager m({container_ / "Missing.momd", container_});
    EXPECT_EQ(m.managedObjectModel(), nullptr);
    EXPECT_EQ(m.persistentStoreCoordinator(), nullptr);
    // Without a model, nothing is written to the container.
    EXPECT_FALSE(fs::exists(store()));
}

// A link in the store's place would put the history wherever it points,
// with the umask's mode: the history then lives in memory, and the user hears why.
TEST_F(TLDatabaseManagerTest, AStoreOrCompanionThatIsASymbolicLinkIsRefused) {
    // A dangling link for the store or for its -wal, each pointing into an empty folder outside
    // the container.
    for (const char* name : {"datastore", "datastore-wal"}) {
        SCOPED_TRACE(name);
        fs::remove_all(container_);
        fs::create_directories(container_);
        const fs::path elsewhere = home_.root() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_symlink(elsewhere / name, container_ / name);
        // Delivers earlier announcements before Heard subscribes, so only this manager's are
        // counted.
        dispatch::MainQueue::runUntilIdle();
        Heard unusable(TLDatabaseManager::kStoreUnusableNotification);
        auto m = manager();
        auto coordinator = m->persistentStoreCoordinator();
        ASSERT_TRUE(coordinator && coordinator->hasStore());
        EXPECT_EQ(coordinator->storePath(), ":memory:");
        // Neither the link's target nor the link may be touched, and exactly one announcement must
        // name the linked path.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "a file was made where the link points";
        EXPECT_TRUE(fs::is_symlink(container_ / name));
        dispatch::MainQueue::runUntilIdle();
        ASSERT_EQ(unusable.texts.size(), 1u);
        EXPECT_NE(unusable.texts[0].find((container_ / name).string() + " is a symbolic link"), std::string::npos)
            << unusable.texts[0];
    }
}

// Another program takes a table away under the running store: every write
// fails from then on. The user hears it once, and once when writes work again;
// nothing saved meanwhile is lost.
TEST_F(TLDatabaseManagerTest, WritesThatKeepFailingAreAnnouncedOnceAndSoIsTheirRecovery) {
    auto m = manager();
    auto main = m->managedObjectContext();
    auto parent = m->parentManagedObjectContext();
    ASSERT_TRUE(main && parent);
    Heard failing(TLDatabaseManager::kStoreWritesFailingNotification);
    Heard recovered(TLDatabaseManager::kStoreWritesRecoveredNotification);
    // Waits for the parent write the save starts and pumps the main queue, so announcements are
    // delivered before the counts are read.
    auto saveOne = [&](const std::string& id) {
        auto clipping = std::static_pointer_cast<Clipping>(main->insertNewObject("Clipping"));
        clipping->setClippingID(id);
        clipping->setText("text of " + id);
        ASSERT_TRUE(main->save().ok());
        parent->performBlockAndWait([] {});  // the write the save started
        dispatch::MainQueue::runUntilIdle();
    };
    saveOne("C-1");
    std::string create;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        // Saves the CREATE statement of Clipping$search so the table can be restored after the
        // drop.
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'Clipping$search'", -1, &statement, nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW)
            create = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    ASSERT_FALSE(create.empty());
    execute(store(), "DROP TABLE \"Clipping$search\"");
    // Both saves succeed in the main context; only the parent's writes to the file fail, and only
    // one failure is announced.
    saveOne("C-2");
    saveOne("C-3");
    ASSERT_EQ(failing.texts.size(), 1u);
    EXPECT_NE(failing.texts[0].find("cannot write the history"), std::string::npos) << failing.texts[0];
    EXPECT_TRUE(recovered.texts.empty());

    // Restoring the table lets the next write succeed. One recovery is announced, and all four
    // clippings reach the file, including C-2 and C-3 from the failing period.
    execute(store(), create);
    saveOne("C-4");
    EXPECT_EQ(failing.texts.size(), 1u);
    EXPECT_EQ(recovered.texts.size(), 1u);
    store::Context reader(manager()->persistentStoreCoordinator());
    auto found = reader.fetch(store::FetchRequest("Clipping"));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().size(), 4u);
}

}  // namespace
