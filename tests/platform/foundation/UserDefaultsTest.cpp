/*
 * Tests UserDefaults suites stored as property-list files under a temporary home. They cover
 * values seen across processes, file mode and format, concurrent and killed writers, removal of
 * abandoned temporary files, waiting on another process's lock, scheduled writes, damaged files,
 * typed getters, registered defaults, observers and suite names from the bundle. Cross-process
 * tests re-run this binary through spawnChild, which passes a role in an environment variable to
 * the disabled UserDefaultsChild test. waitChild answers its exit status, and a failed assertion
 * in the child makes that status non-zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempHome.h"

extern char** environ;

using foundation::Data;
using foundation::PlistValue;
using foundation::UserDefaults;

namespace {

constexpr const char* kSuite = "group.test.suite";
constexpr const char* kChildRole = "TAVLO_DEFAULTS_CHILD";
// Large enough that each write takes a while, so a kill or a concurrent set can land in the middle
// of one.
constexpr size_t kPayloadSize = 200000;

// Runs this test program again as a separate process playing a role (see
// UserDefaultsChild.DISABLED_Run); answers its pid.
pid_t spawnChild(const std::string& role) {
    ::setenv(kChildRole, role.c_str(), 1);
    // Selects only the child test; a disabled test runs only with the extra flag.
    std::string filter = "--gtest_filter=UserDefaultsChild.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null so its test output does not mix with the
    // parent's; the role reaches it through environ, set just above and unset once the spawn is
    // done.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::unsetenv(kChildRole);
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal answers -1, which no exit status produces.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits on whitespace, so a value passed in a role cannot contain spaces.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    testsupport::TempHome home_;
    std::shared_ptr<UserDefaults> open() { return UserDefaults::suite(kSuite); }
};

}  // namespace

// The other process of the cross-process tests, which run it by name; never
// part of a normal run.
TEST(UserDefaultsChild, DISABLED_Run) {
    // Roles: "write key value" stores the value as a string and synchronizes. "expect key value"
    // checks the string, and "read" only loads the suite. "loop" rewrites a 200000-byte payload of
    // all A or all B, alternating, until killed.
    const char* role = std::getenv(kChildRole);
    ASSERT_TRUE(role) << "runs only as a child of the cross-process tests";
    auto args = words(role);
    auto suite = UserDefaults::suite(kSuite);
    if (args[0] == "write") {
        // setObject takes the value first, then the key.
        suite->setObject(args[2], args[1]);
        ASSERT_TRUE(suite->synchronize());
    } else if (args[0] == "expect") {
        ASSERT_EQ(suite->stringForKey(args[1]), args[2]);
    } else if (args[0] == "read") {
        (void)suite->dictionaryRepresentation();
    } else if (args[0] == "loop") {
        for (uint64_t i = 0;; ++i) {
            suite->setObject(std::string(kPayloadSize, i % 2 ? 'B' : 'A'), "payload");
            suite->synchronize();
        }
    }
}

TEST_F(UserDefaultsTest, WrittenAndSynchronisedValueIsReadByAFreshProcess) {
    auto suite = open();
    suite->setObject("hello", "TLUserDefaultsSelectedListID");
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(waitChild(spawnChild("expect TLUserDefaultsSelectedListID hello")), 0);

    // And the other way round, picked up without a synchronize() here.
    ASSERT_EQ(waitChild(spawnChild("write TLUserDefaultsClipboardSize 250")), 0);
    // The child stored "250" as a string, so this relies on integerForKey converting it; the
    // parent itself never synchronized before reading.
    EXPECT_EQ(open()->integerForKey("TLUserDefaultsClipboardSize"), 250);
}

TEST_F(UserDefaultsTest, FileIsPrivateXMLInThePreferencesFolder) {
    auto suite = open();
    suite->setBool(true, "TLUserDefaultsPlaySounds");
    ASSERT_TRUE(suite->synchronize());
    // The file lives at configHome/Tavlo/<suite>.plist.
    EXPECT_EQ(suite->filePath(), home_.configHome() / "Tavlo" / "group.test.suite.plist");
    struct stat st {};
    ASSERT_EQ(::stat(suite->filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(suite->filePath().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto data = Data::contentsOfFile(suite->filePath());
    // The file is XML, so the key appears as a <key> element.
    EXPECT_NE(data.value().toString().find("<key>TLUserDefaultsPlaySounds</key>"), std::string::npos);
}

TEST_F(UserDefaultsTest, ConcurrentWritersInTwoProcessesKeepEachOthersKeys) {
    auto suite = open();
    suite->setInteger(1, "mine");
    // Spawned before this process synchronizes, so the two writes can overlap; each must merge the
    // other's keys rather than overwrite the file.
    pid_t child = spawnChild("write theirs 2");
    ASSERT_TRUE(suite->synchronize());
    ASSERT_EQ(waitChild(child), 0);
    // The second synchronize picks up the key the child wrote.
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(suite->integerForKey("mine"), 1);
    EXPECT_EQ(suite->integerForKey("theirs"), 2);
    EXPECT_EQ(waitChild(spawnChild("expect mine 1")), 0);
}

TEST_F(UserDefaultsTest, KillDuringWriteLeavesTheOldOrTheNewFile) {
    // A fixed seed makes the kill delays repeat from run to run.
    std::mt19937 random(7);
    auto file = open()->filePath();
    int checked = 0;
    for (int round = 0; round < 8; ++round) {
        pid_t child = spawnChild("loop");
        // Let it get going, then kill it at some point of a write.
        for (int i = 0; i < 400 && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Waits up to about 2 s for the file to appear, then a further 0 to 19999 µs, so the kill
        // falls at varying points of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        waitChild(child);
        auto data = Data::contentsOfFile(file);
        // A round where no file exists yet is skipped, but at least one round must be checked.
        if (!data.ok()) continue;
        auto value = foundation::PropertyList::read(data.value().span());
        ASSERT_TRUE(value.ok()) << "torn file after round " << round;
        const std::string* payload = value.value().get("payload")->asString();
        ASSERT_NE(payload, nullptr);
        ASSERT_EQ(payload->size(), kPayloadSize);
        // The file must hold a whole payload of one letter, never a mix of an old and a new write.
        EXPECT_TRUE(*payload == std::string(kPayloadSize, 'A') || *payload == std::string(kPayloadSize, 'B'));
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A process killed between making its temporary file and renaming it over
// the settings leaves the file beside them, up to the suite's size: the next
// process to read the suite removes every such file, and nothing else.
TEST_F(UserDefaultsTest, TheNextProcessRemovesTheTemporaryFilesOfWritesThatDied) {
    auto file = open()->filePath();
    pid_t writer = spawnChild("loop");
    for (int i = 0; i < 400 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(writer, SIGKILL);
    waitChild(writer);
    const auto folder = file.parent_path();
    // The planted temporary name is "." + file name + "." + six characters. The others differ in
    // suffix length, belong to another suite, or are the lock file, and all of them must survive.
    const std::string abandoned = "." + file.filename().string() + ".Ab12Cd";
    const std::vector<std::string> others = {"." + file.filename().string() + ".keep", ".other.plist.Ab12Cd",
                                             file.filename().string() + ".lock"};
    for (const auto& name : others) std::ofstream(folder / name) << "x";
    std::ofstream(folder / abandoned) << std::string(kPayloadSize, 'A');

    ASSERT_EQ(waitChild(spawnChild("read")), 0);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename().string());
    // Any name with the temporary prefix and the same length counts as left over, which also
    // covers a file the killed writer may have left.
    for (const auto& name : left)
        EXPECT_FALSE(name.rfind("." + file.filename().string() + ".", 0) == 0 && name.size() == abandoned.size())
            << name << " was left";
    for (const auto& name : others) EXPECT_TRUE(left.count(name)) << name << " was removed";
}

// While another process holds the file for its write (a slow disk's flush),
// this process's synchronize waits for it on its own thread: the main
// thread's reads and settings go on meanwhile.
TEST_F(UserDefaultsTest, ASynchronizeWaitingForTheFileHoldsNoReaderOrSetter) {
    auto suite = open();
    suite->setInteger(1, "before");
    // Puts "before" on disk; "pending" below stays unwritten until the next synchronize.
    ASSERT_TRUE(suite->synchronize());
    suite->setInteger(2, "pending");
    // The other writer: an exclusive lock on the suite's lock file.
    const int other = ::open((suite->filePath().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto writer = std::async(std::launch::async, [&] { return suite->synchronize(); });
    // After 200 ms the writer must still be waiting for the lock.
    ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "waits for the file";
    auto reader = std::async(std::launch::async, [&] {
        suite->setInteger(3, "meanwhile");
        return suite->integerForKey("before") + suite->integerForKey("pending");
    });
    // The reader expects 1 + 2 = 3 while the writer waits. The lock is closed before the
    // assertion, so an early return cannot leave the writer future blocking forever.
    const bool answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(other);  // the other writer is done
    ASSERT_TRUE(answered) << "a read and a setting waited for the file";
    EXPECT_EQ(reader.get(), 3);
    EXPECT_TRUE(writer.get());
    // "meanwhile" may have been set after the blocked write took its values; this synchronize
    // makes sure it reaches the file.
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(waitChild(spawnChild("expect pending 2")), 0);
    EXPECT_EQ(waitChild(spawnChild("expect meanwhile 3")), 0);
}

// Values set on one thread while another writes the file: whatever the write
// took, the last value of each key reaches the file with the next write.
TEST_F(UserDefaultsTest, ValuesSetDuringAWriteReachTheFileWithTheNext) {
    auto suite = open();
    suite->setObject(std::string(kPayloadSize, 'A'), "payload");  // a write that takes a while
    std::atomic<bool> done = false;
    std::thread writer([&] {
        while (!done) suite->synchronize();
    });
    constexpr int kSets = 3000;
    // 3000 sets race the writer loop; whatever each write took, the final synchronize must store
    // 3000.
    for (int i = 1; i <= kSets; ++i) suite->setInteger(i, "counter");
    done = true;
    writer.join();
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(waitChild(spawnChild("expect counter " + std::to_string(kSets))), 0);
}

// What the suite's file holds now, read afresh.
PlistValue::Dictionary fileValues(const std::shared_ptr<UserDefaults>& suite) {
    // Answers an empty dictionary when the file is missing, does not parse, or has no dictionary
    // at its root.
    auto data = Data::contentsOfFile(suite->filePath());
    if (!data.ok()) return {};
    auto parsed = foundation::PropertyList::read(data.value().span());
    if (!parsed.ok() || !parsed.value().asDictionary()) return {};
    return *parsed.value().asDictionary();
}

TEST_F(UserDefaultsTest, EveryChangeUntilAScheduledWriteRunsGoesInThatOneWrite) {
    std::vector<std::function<void()>> writes;
    // The scheduler keeps each write closure instead of running it, so the test decides when
    // writes happen. Uninstall clears it even when an assertion returns early.
    UserDefaults::setWriteScheduler([&writes](std::function<void()> write) { writes.push_back(std::move(write)); });
    struct Uninstall {
        ~Uninstall() { UserDefaults::setWriteScheduler(nullptr); }
    } uninstall;
    auto suite = open();
    suite->setInteger(1, "slider");
    suite->setInteger(2, "slider");
    suite->setObject("Super+Shift+Z", "hotkey");
    // Three changes before the write runs ask for a single write.
    ASSERT_EQ(writes.size(), 1u) << "one write for the changes the file has not seen";
    EXPECT_FALSE(std::filesystem::exists(suite->filePath())) << "nothing is written before the write runs";
    suite->setInteger(3, "slider");
    // Running the write stores the values as they are now, including slider 3, which was set after
    // the write was scheduled.
    writes[0]();
    auto stored = fileValues(suite);
    EXPECT_EQ(stored["slider"].integerValue(), 3);
    EXPECT_EQ(stored["hotkey"].stringValue(), "Super+Shift+Z");

    // A value set again unchanged asks for nothing; a change after the write
    // began asks for the next one, and another suite for its own.
    suite->setInteger(3, "slider");
    // Setting an unchanged value asks for nothing, while removing a key asks for a new write and
    // another suite asks for its own.
    EXPECT_EQ(writes.size(), 1u);
    suite->removeObjectForKey("hotkey");
    ASSERT_EQ(writes.size(), 2u);
    UserDefaults::suite("group.test.other")->setBool(true, "flag");
    ASSERT_EQ(writes.size(), 3u);
    writes[1]();
    // writes[1] wrote only the first suite, so the other suite's flag reaches its file only with
    // writes[2].
    EXPECT_EQ(fileValues(suite).count("hotkey"), 0u);
    EXPECT_EQ(fileValues(UserDefaults::suite("group.test.other")).count("flag"), 0u);
    writes[2]();
    EXPECT_TRUE(fileValues(UserDefaults::suite("group.test.other"))["flag"].boolValue());

    // Without a scheduler only synchronize() writes.
    UserDefaults::setWriteScheduler(nullptr);
    suite->setInteger(4, "slider");
    EXPECT_EQ(writes.size(), 3u);
    // With the scheduler removed, the set schedules nothing and the file keeps 3 until
    // synchronize.
    EXPECT_EQ(fileValues(suite)["slider"].integerValue(), 3);
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(fileValues(suite)["slider"].integerValue(), 4);
}

TEST_F(UserDefaultsTest, DamagedFileReadsAsEmptyAndIsRewrittenWhole) {
    auto suite = open();
    std::filesystem::create_directories(suite->filePath().parent_path());
    // The damaged contents are an empty file, truncated XML, a ten-byte binary fragment, and a
    // property list whose root is an array rather than a dictionary.
    const std::string damaged[] = {"", "<?xml version=\"1.0\"?><plist><dict><key>a</key><integ",
                                   std::string("bplist00\x01\x02", 10), "<plist><array/></plist>"};
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(Data::fromString(bytes).writeToFile(suite->filePath()).ok());
        // Each reads as empty. Setting b and synchronizing replaces the file with a whole
        // dictionary holding only b, and removing b afterwards leaves the next round a clean
        // start.
        EXPECT_TRUE(open()->dictionaryRepresentation().empty());
        EXPECT_EQ(open()->integerForKey("a"), 0);
        open()->setInteger(5, "b");
        ASSERT_TRUE(open()->synchronize());
        auto reread = foundation::PropertyList::read(Data::contentsOfFile(suite->filePath()).value().span());
        ASSERT_TRUE(reread.ok());
        EXPECT_EQ(reread.value(), PlistValue(PlistValue::Dictionary{{"b", PlistValue(5)}}));
        open()->removeObjectForKey("b");
        ASSERT_TRUE(open()->synchronize());
    }
}

TEST_F(UserDefaultsTest, TypedGettersCoerceLikeFoundation) {
    auto suite = open();
    suite->setObject("12", "text");
    suite->setObject(PlistValue::Array{PlistValue("a")}, "array");
    suite->setBool(false, "TLDefaultRuleOption");
    suite->setDouble(-3600.5, "TLUserDefaultsServerTimeOffset");
    // Coercions: "12" gives 12 and true, an array or false gives 0, and -3600.5 gives -3600 as an
    // integer and "-3600.5" as a string. An array is no string, yet it is a string array. A string
    // is no array, and an absent key gives false and a null object.
    EXPECT_EQ(suite->integerForKey("text"), 12);
    EXPECT_EQ(suite->integerForKey("array"), 0);
    EXPECT_EQ(suite->integerForKey("TLDefaultRuleOption"), 0);
    EXPECT_EQ(suite->doubleForKey("TLUserDefaultsServerTimeOffset"), -3600.5);
    EXPECT_EQ(suite->integerForKey("TLUserDefaultsServerTimeOffset"), -3600);
    EXPECT_TRUE(suite->boolForKey("text"));
    EXPECT_EQ(suite->stringForKey("TLUserDefaultsServerTimeOffset"), "-3600.5");
    EXPECT_FALSE(suite->stringForKey("array"));
    EXPECT_EQ(suite->stringArrayForKey("array"), std::vector<std::string>{"a"});
    EXPECT_FALSE(suite->arrayForKey("text"));
    EXPECT_FALSE(suite->boolForKey("absent"));
    EXPECT_TRUE(suite->objectForKey("absent").isNull());
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreVolatileAndLoseToStoredValues) {
    auto suite = open();
    // Registered defaults live only in memory: a fresh open() in this process sees them, the file
    // does not hold them, and a stored value beats them until it is removed.
    suite->registerDefaults({{"TLHotkeyNextList", PlistValue(7)}, {"stored", PlistValue(1)}});
    suite->setInteger(2, "stored");
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(open()->integerForKey("TLHotkeyNextList"), 7);
    EXPECT_EQ(open()->integerForKey("stored"), 2);
    auto onDisk = foundation::PropertyList::read(Data::contentsOfFile(suite->filePath()).value().span());
    EXPECT_EQ(onDisk.value().get("TLHotkeyNextList"), nullptr);
    suite->removeObjectForKey("stored");
    EXPECT_EQ(suite->integerForKey("stored"), 1);
}

TEST_F(UserDefaultsTest, ObserversHearLocalAndExternalChanges) {
    auto suite = open();
    std::vector<std::string> heard;
    auto token = suite->addObserver("watched", [&](const std::string& key) {
        // The callback reads the suite again, which must not deadlock.
        heard.push_back(key + "=" + open()->stringForKey(key).value_or("nil"));  // reading inside is safe
    });
    int notified = 0;
    auto& center = foundation::NotificationCenter::defaultCenter();
    auto note = center.addObserver(UserDefaults::kDidChangeNotification, suite->notificationObject(),
                                   [&](const foundation::Notification&) { ++notified; });
    open()->setObject("one", "watched");
    open()->setObject("one", "watched");  // no change, no call
    open()->setObject("x", "other");
    ASSERT_TRUE(suite->synchronize());
    // Another process's write is seen at the next read, and observers hear it.
    ASSERT_EQ(waitChild(spawnChild("write watched two")), 0);
    // This read reloads the child's rewrite, which is when the key observer hears "two".
    EXPECT_EQ(suite->stringForKey("other"), "x");
    suite->removeObserver(token);
    open()->setObject("three", "watched");
    EXPECT_EQ(heard, (std::vector<std::string>{"watched=one", "watched=two"}));
    // "one", "x", the external "two" and "three" give four notifications. The unchanged set and
    // synchronize give none, and removing the key observer does not stop the center's observer.
    EXPECT_EQ(notified, 4);
    center.removeObserver(note);
}

TEST_F(UserDefaultsTest, UnsynchronisedLocalChangesWinOverAnExternalRewrite) {
    auto suite = open();
    suite->setInteger(1, "shared");
    ASSERT_TRUE(suite->synchronize());
    suite->setInteger(10, "shared");  // pending
    ASSERT_EQ(waitChild(spawnChild("write shared 20")), 0);
    ASSERT_EQ(waitChild(spawnChild("write extra 30")), 0);
    // The pending 10 beats the external 20, while the external-only key still shows through.
    EXPECT_EQ(suite->integerForKey("shared"), 10);
    EXPECT_EQ(suite->integerForKey("extra"), 30);
    ASSERT_TRUE(suite->synchronize());
    EXPECT_EQ(waitChild(spawnChild("expect shared 10")), 0);
}

TEST_F(UserDefaultsTest, StandardDefaultsAndTheApplicationGroupSuiteComeFromTheBundle) {
    auto folder = home_.root() / "bundle";
    std::filesystem::create_directories(folder);
    PlistValue::Dictionary info{{"CFBundleIdentifier", PlistValue("org.example.App")}};
    // The main bundle's Info.plist gives the identifier that names the standard suite's file and,
    // with "group." in front, the application group suite.
    ASSERT_TRUE(Data::fromString(foundation::PropertyList::writeXML(PlistValue(info)).value())
                    .writeToFile(folder / "Info.plist")
                    .ok());
    foundation::Bundle::setMainBundlePath(folder);
    EXPECT_EQ(UserDefaults::standard()->filePath().filename(), "org.example.App.plist");
    EXPECT_EQ(UserDefaults::applicationGroup()->suiteName(), "group.org.example.App");
    foundation::Bundle::setMainBundlePath({});
    // Passing an empty bundle path undoes the setting above; a suite name with ".." still keeps
    // its file directly in the preferences folder.
    EXPECT_EQ(UserDefaults::suite("../escape")->filePath().parent_path(), foundation::Paths::preferences());
}
