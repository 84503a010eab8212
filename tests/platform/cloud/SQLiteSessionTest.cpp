// The embedded store's folder and file: what it refuses, and that it leaves
// what it refuses as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/cloud/SQLiteSession.h"
#include "platform/cloud/ZoneServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {

using cloud::Error;
using cloud::SQLiteSession;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream is already at its
// end and the result is empty. The tests compare these bytes before and after a refused open.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Neither the folder nor its parents exist beforehand, so open has to create the whole chain. The
// checks then look only at the store folder and its file.
TEST(SQLiteSessionTest, MakesAPrivateStore) {
    testsupport::TempHome home;
    const auto folder = home.dataHome() / "Tavlo" / "Cloud";
    ASSERT_TRUE(SQLiteSession::open(folder).ok());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Masking with 0777 keeps just the owner, group and other permission bits. It drops the
    // file-type and special bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / SQLiteSession::kFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A 5000-byte file of plain characters stands where the store file belongs. The open must fail,
// name that exact path in its description, and leave every byte in place.
TEST(SQLiteSessionTest, AFileThatIsNotAStoreIsNamedAndKept) {
    testsupport::TempHome home;
    const auto folder = home.root() / "cloud";
    std::filesystem::create_directories(folder);
    const std::string text(5000, 'x');
    std::ofstream(folder / SQLiteSession::kFileName) << text;
    auto session = SQLiteSession::open(folder);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().code, Error::kNetworkUnavailable);
    EXPECT_NE(session.error().description.find((folder / SQLiteSession::kFileName).string()), std::string::npos);
    EXPECT_EQ(contents(folder / SQLiteSession::kFileName), text);
}

TEST(SQLiteSessionTest, AStoreOfANewerFormatAnswers18) {
    testsupport::TempHome home;
    const auto folder = home.root() / "cloud";
    {
        // The first session lives only inside this block. It is closed before the snapshot is
        // taken, so the later comparison sees no writes of its own.
        auto session = SQLiteSession::open(folder);
        ASSERT_TRUE(session.ok());
        ASSERT_TRUE(session.value()->query("UPDATE meta SET value = '99' WHERE key = 'format'", {}).ok());
    }
    const std::string before = contents(folder / SQLiteSession::kFileName);
    auto session = SQLiteSession::open(folder);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().code, Error::kIncompatibleVersion);
    EXPECT_EQ(contents(folder / SQLiteSession::kFileName), before);
}

TEST(SQLiteSessionTest, AnUnreadableFolderIsNamed) {
    // Permission bits do not stop the superuser, so the refused open this test expects could not
    // happen.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
    testsupport::TempHome home;
    const auto folder = home.root() / "locked";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0);
    // The folder gets its permissions back right after the call and before any assertion can end
    // the test. This way the temporary home can still be removed.
    auto session = SQLiteSession::open(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().code, Error::kNetworkUnavailable);
    EXPECT_NE(session.error().description.find(folder.string()), std::string::npos);
}

// Both sessions share one store file. The holder keeps a write transaction open while the waiter
// tries to start one.
TEST(SQLiteSessionTest, AWriterWaitingPastTheTimeoutAnswersBusy) {
    testsupport::TempHome home;
    const auto folder = home.root() / "cloud";
    auto holder = SQLiteSession::open(folder);
    auto waiter = SQLiteSession::open(folder);
    ASSERT_TRUE(holder.ok() && waiter.ok());
    ASSERT_TRUE(holder.value()->begin(true).ok());
    // Shortens the waiter's wait for the lock to 50 ms through the raw SQLite handle, so the
    // refusal comes quickly.
    sqlite3_busy_timeout(waiter.value()->handle(), 50);
    auto reply = waiter.value()->begin(true);
    // The lock is released before the assertions, so a failing check does not leave the store
    // locked.
    holder.value()->rollback();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, Error::kZoneBusy);
    EXPECT_EQ(reply.error().retryAfter, 1.0);
}

TEST(SQLiteSessionTest, AnotherSessionInTheSameProcessKeepsTheJournalOfTheFirst) {
    testsupport::TempHome home;
    const auto folder = home.root() / "cloud";
    auto first = SQLiteSession::open(folder);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.value()->query("INSERT INTO meta(key, value) VALUES ('first', '1')", {}).ok());
    // The temporary reply is destroyed at the end of this statement. That session therefore opens
    // and closes while the first is still open.
    ASSERT_TRUE(SQLiteSession::open(folder).ok());  // opened and closed again
    // Another program writes and closes: the first session still holds the
    // store, so the journal stays.
    const auto tool = testsupport::runCommand(
        {"sqlite3", (folder / SQLiteSession::kFileName).string(), "INSERT INTO meta(key, value) VALUES ('tool', '1')"},
        std::chrono::seconds(30));
    ASSERT_EQ(tool.status, 0) << tool.output;
    // The "-wal" file beside the store is SQLite's write-ahead log. It still exists after the
    // other program has exited.
    EXPECT_TRUE(std::filesystem::exists(folder / (std::string(SQLiteSession::kFileName) + "-wal")));
    // The first session was opened before the other program wrote, and it reads that program's
    // row.
    auto rows = first.value()->query("SELECT value FROM meta WHERE key = 'tool'", {});
    ASSERT_TRUE(rows.ok()) << rows.error().line();
    EXPECT_EQ(rows.value().size(), 1u);
}

}  // namespace
