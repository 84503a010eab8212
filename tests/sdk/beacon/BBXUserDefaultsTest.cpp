/*
 * Exercises BBXUserDefaults, a key/value store held in memory that only synchronize writes to a
 * property-list file, which a new store on the same folder then reads back. Each test gets its own
 * temporary home and a recording of system-log lines from the fixture. Tests build stores with
 * makeStore and inspect the file directly through fileValues and modeOf. They cover the file's
 * location, typed reads, what survives a reopen, recovery from damaged files, taking keys over
 * from the standard defaults suite, failing writes, and concurrent use from eight threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "sdk/beacon/BBXUserDefaults.h"
#include "tests/platform/foundation/BinaryPlistBuilder.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

using foundation::PlistValue;
using testsupport::RecordingSystemLog;

namespace {

// Every path is derived from home_, so each test works in its own data home; standard() is the
// suite the migration tests fill and the store takes keys from.
class BBXUserDefaultsTest : public ::testing::Test {
protected:
    // The data home plus the company folder and the escaped bundle identifier, the same path
    // generateDirectoryURL must give in the first test.
    std::filesystem::path directory() const { return home_.dataHome() / "com.blackbox" / "com.tavlo.Tavlo"; }
    std::filesystem::path file() const { return directory() / "BBXUserDefaults.plist"; }
    // Looked up on each call; the migration tests write through one call and read through another,
    // so they rely on the name giving the same contents each time.
    std::shared_ptr<foundation::UserDefaults> standard() const { return foundation::UserDefaults::suite("standard"); }
    // A new store on each call reads the file afresh, which is how the tests see what an earlier
    // synchronize left behind.
    std::unique_ptr<BBXUserDefaults> makeStore() const {
        return std::make_unique<BBXUserDefaults>(directory(), standard());
    }

    // The file's values, or nullopt when it is no property-list dictionary.
    std::optional<PlistValue::Dictionary> fileValues() const {
        auto bytes = foundation::Data::contentsOfFile(file());
        if (!bytes.ok()) return std::nullopt;
        auto value = foundation::PropertyList::read(bytes.value().span());
        // A readable file whose top level is an array or a scalar also yields nullopt.
        if (!value.ok() || !value.value().asDictionary()) return std::nullopt;
        return *value.value().asDictionary();
    }

    // A regular file where the store's folder belongs, so no write can succeed
    // (chmod would not stop a test run as root).
    void blockFolder() const {
        // Only the parent is created; the store's folder path is then taken by a regular file, so
        // neither the folder nor a file beneath it can be made.
        std::filesystem::create_directories(directory().parent_path());
        std::ofstream(directory()) << "in the way";
    }

    testsupport::TempHome home_;
    RecordingSystemLog::Scope log_;
};

// Permission bits of path with the file-type bits masked off; a failed stat leaves st zeroed, so a
// missing path reads as 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// The base gets the company folder and, when an identifier is given, that identifier beneath it;
// nullopt stops at the company folder.
TEST_F(BBXUserDefaultsTest, PlacesItsFileUnderApplicationSupport) {
    EXPECT_EQ(BBXUserDefaults::generateDirectoryURLForBaseURL("/base", std::string("a_b")),
              std::filesystem::path("/base/com.blackbox/a_b"));
    EXPECT_EQ(BBXUserDefaults::generateDirectoryURLForBaseURL("/base", std::nullopt),
              std::filesystem::path("/base/com.blackbox"));
    EXPECT_EQ(BBXUserDefaults::generateDirectoryURL(), directory());
    auto store = makeStore();
    EXPECT_EQ(store->fileURL(), file());
    // standardUserDefaults hands out the same instance on each call.
    EXPECT_EQ(BBXUserDefaults::standardUserDefaults(), BBXUserDefaults::standardUserDefaults());
}

TEST_F(BBXUserDefaultsTest, TypedAccessors) {
    auto store = makeStore();
    store->setObject("text", "string");
    store->setObject(int64_t{7}, "number");
    // A plain int 0 is stored as a number, which boolForKey reads as false.
    store->setObject(0, "zero");
    store->setBool(true, "flag");
    struct Case {
        const char* key;
        std::optional<std::string> string;
        bool flag;
    };
    // The number 7 reads as true, 0 and an absent key as false, and only the string key yields a
    // string.
    const Case cases[] = {
        {"string", "text", false},  // a string is no number, whatever it says
        {"number", std::nullopt, true}, {"zero", std::nullopt, false},
        {"flag", std::nullopt, true},   {"absent", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store->stringForKey(c.key), c.string) << c.key;
        EXPECT_EQ(store->boolForKey(c.key), c.flag) << c.key;
    }
    // Setting a null value removes the key: of string, number, zero and flag, removing number as
    // well leaves zero and flag, hence the size of 2.
    store->setObject(PlistValue(), "string");
    EXPECT_TRUE(store->objectForKey("string").isNull());
    store->removeObjectForKey("number");
    EXPECT_EQ(store->dictionaryRepresentation().size(), 2u);
    store->removeAllObjects();
    EXPECT_TRUE(store->dictionaryRepresentation().empty());
}

TEST_F(BBXUserDefaultsTest, OnlySynchronizeReachesTheFile) {
    {
        auto store = makeStore();
        // Set without synchronize, the value lives only in memory, and this store goes out of
        // scope without creating the file.
        store->setString("lost", "unsynchronized");
        EXPECT_EQ(store->stringForKey("unsynchronized"), "lost");
    }
    EXPECT_FALSE(std::filesystem::exists(file()));
    // A date, data and a nested array check that non-string property-list types survive both the
    // file and the reopen.
    PlistValue::Dictionary values{{"date", foundation::Date(1.5e9)},
                                  {"data", foundation::Data::fromString("x")},
                                  {"list", PlistValue::Array{PlistValue(1.25), PlistValue(false)}}};
    {
        auto store = makeStore();
        for (const auto& [key, value] : values) store->setObject(value, key);
        EXPECT_TRUE(store->synchronize());
    }
    EXPECT_EQ(makeStore()->dictionaryRepresentation(), values);
    EXPECT_EQ(fileValues(), values);
    // The file is readable by its owner only (0600) and its folder 0700, and a clean write logs
    // nothing.
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(directory()), 0700u);
    EXPECT_TRUE(log_->messages().empty());
}

// Each kind of damage must leave the store empty with one specific log line, and the next
// synchronize must replace the damage with a good file.
TEST_F(BBXUserDefaultsTest, DamagedFileStartsEmptyAndIsReplacedAtTheNextSynchronize) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::vector<std::string> lines;
    };
    const std::string directoryLine =
        "[Beacon:UserDefaults] found directory where file expected. Removing conflicting directory";
    const std::string readLine = "[Beacon:UserDefaults] failed to read existing UserDefaults file";
    const Case cases[] = {
        {"folder in the file's place",
         [](const std::filesystem::path& path) { std::filesystem::create_directories(path / "inside"); },
         {directoryLine}},
        {"not a property list",
         [](const std::filesystem::path& path) { std::ofstream(path) << "<plist><dict><key>"; },
         {readLine}},
        {"a property list of an array",
         [](const std::filesystem::path& path) {
             std::ofstream(path) << foundation::PropertyList::writeXML(PlistValue::Array{PlistValue(1)}).value();
         },
         {readLine}},
        {"empty file", [](const std::filesystem::path& path) { std::ofstream{path}; }, {readLine}},
    };
    for (const auto& c : cases) {
        // Each case starts from a freshly made folder, so the previous case's file or folder is
        // gone.
        std::filesystem::remove_all(directory());
        std::filesystem::create_directories(directory());
        c.damage(file());
        // Clearing here keeps earlier lines out of the comparison; only what opening the store
        // logs is checked.
        log_->clear();
        auto store = makeStore();
        EXPECT_TRUE(store->dictionaryRepresentation().empty()) << c.name;
        EXPECT_EQ(log_->messages(), c.lines) << c.name;
        store->setString("value", "key");
        EXPECT_TRUE(store->synchronize()) << c.name;
        // In the folder case the store has removed the conflicting folder, so the file can be
        // written in its place.
        EXPECT_EQ(fileValues(), (PlistValue::Dictionary{{"key", "value"}})) << c.name;
    }
}

// Binary property lists are read as well as XML; top is the builder's reference to a one-entry
// dictionary of ASCII strings, which build makes the root.
TEST_F(BBXUserDefaultsTest, ReadsABinaryFile) {
    testsupport::BinaryPlistBuilder builder;
    uint64_t top = builder.addDictionary({builder.addASCII("k")}, {builder.addASCII("v")});
    std::filesystem::create_directories(directory());
    ASSERT_TRUE(foundation::Data(builder.build(top)).writeToFile(file()).ok());
    EXPECT_EQ(makeStore()->stringForKey("k"), "v");
}

// The store's own value wins and leaves the standard suite alone; only a key the store lacks is
// taken from the standard suite, removed there and written to the file.
TEST_F(BBXUserDefaultsTest, MigratingReadTakesTheKeyOver) {
    standard()->setObject("ABC", "iuuid");
    standard()->setObject("standard's", "both");
    ASSERT_TRUE(standard()->synchronize());
    auto store = makeStore();
    store->setString("store's", "both");

    EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("both"), PlistValue("store's"));
    EXPECT_EQ(standard()->stringForKey("both"), "standard's");  // untouched

    EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("iuuid"), PlistValue("ABC"));
    EXPECT_TRUE(standard()->objectForKey("iuuid").isNull());
    // The taken-over key reached the file without an explicit synchronize.
    EXPECT_EQ(fileValues()->count("iuuid"), 1u);
    // A key found in neither place yields null.
    EXPECT_TRUE(store->objectForKeyByMigratingFromNSUserDefaults("nowhere").isNull());
}

TEST_F(BBXUserDefaultsTest, ListMigrationRemovesEveryListedKeyOnlyWhenOneWasTakenOver) {
    standard()->setObject("kept", "other");
    standard()->setObject(int64_t{3}, "b");
    auto store = makeStore();

    // Neither a nor c is in the standard suite, so nothing is taken over, no file is written and
    // both standard keys remain.
    store->migrateFromNSUserDefaults({"a", "c"});
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(standard()->dictionaryRepresentation().size(), 2u);

    // Now b is taken over, so the listed keys are removed from the standard suite, leaving only
    // other, which was not listed.
    store->migrateFromNSUserDefaults({"a", "b", "c"});
    EXPECT_EQ(store->objectForKey("b"), PlistValue(int64_t{3}));
    EXPECT_EQ(standard()->dictionaryRepresentation(), (PlistValue::Dictionary{{"other", "kept"}}));
}

// With the folder blocked, the taken-over values are still returned and kept in memory, but the
// standard suite keeps them too; each of the two failed writes logs one line.
TEST_F(BBXUserDefaultsTest, AFailedWriteKeepsTheKeyInTheStandardDefaults) {
    blockFolder();
    standard()->setObject("ABC", "iuuid");
    standard()->setObject("XYZ", "listed");
    auto store = makeStore();

    EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("iuuid"), PlistValue("ABC"));
    store->migrateFromNSUserDefaults({"listed"});

    EXPECT_EQ(standard()->stringForKey("iuuid"), "ABC");
    EXPECT_EQ(standard()->stringForKey("listed"), "XYZ");
    EXPECT_EQ(store->stringForKey("listed"), "XYZ");
    EXPECT_EQ(log_->count("[Beacon:UserDefaults] Unable to open file for writing at path " + file().string()), 2u);
}

// The company folder's path is a regular file, so creating the folder fails with a POSIX-domain
// error, the write that follows fails too, and the value stays in memory.
TEST_F(BBXUserDefaultsTest, FolderCreationFailureIsLoggedAndWriteFails) {
    std::filesystem::create_directories(home_.dataHome());
    std::ofstream(home_.dataHome() / "com.blackbox") << "in the way";
    auto store = makeStore();
    store->setString("v", "k");
    EXPECT_FALSE(store->synchronize());
    EXPECT_TRUE(
        log_->contains("[Beacon:UserDefaults] failed to create directory with error:Error Domain=NSPOSIXErrorDomain"));
    EXPECT_TRUE(log_->contains("[Beacon:UserDefaults] Unable to open file for writing at path"));
    EXPECT_EQ(store->stringForKey("k"), "v");
}

TEST_F(BBXUserDefaultsTest, ConcurrentUseLeavesTheFileEqualToMemory) {
    // Each write syncs to disk; a memory file system keeps 800 of them quick,
    // and what is checked here is their order, not their durability.
    std::filesystem::path folder = home_.root() / "store";
    std::error_code error;
    // /dev/shm is used only when it exists and mkdtemp succeeds; otherwise the store lives under
    // the temp home.
    if (std::filesystem::is_directory("/dev/shm", error)) {
        std::string pattern = "/dev/shm/tavlo-store-XXXXXX";
        if (::mkdtemp(pattern.data())) folder = pattern;
    }
    // Removes the folder at scope exit, ignoring errors, because a folder made in /dev/shm is not
    // under home_.
    struct Remove {
        std::filesystem::path path;
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove{folder};
    auto store = std::make_unique<BBXUserDefaults>(folder, standard());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 1; i <= 10000; ++i) {
                // i % 37 gives each thread 37 keys, each rewritten many times; the thread number
                // in the key keeps threads apart, so 8 threads give 8 × 37 = 296 keys.
                std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 37);
                store->setObject(int64_t{i}, key);
                // Only this thread writes this key, so reading it back must give the value just
                // set, whatever the other threads do.
                if (store->objectForKey(key).asInteger() != i) ADD_FAILURE() << key;
                // Every hundredth write synchronizes, 100 times per thread and 800 in all.
                if (i % 100 == 0) store->synchronize();
            }
        });
    for (auto& thread : threads) thread.join();
    auto memory = store->dictionaryRepresentation();
    EXPECT_EQ(memory.size(), 8u * 37u);
    // A store reopened from the file must equal memory, so no synchronize may leave an older state
    // behind a newer one.
    EXPECT_EQ(BBXUserDefaults(folder, standard()).dictionaryRepresentation(), memory);
}
