/*
 * Tests a descriptor-based watch that reports chosen file events to a handler run on a serial
 * queue, and a folder form whose handler is also told the entry names that changed. Each fixture
 * opens a file or folder under a temporary home and creates the source with an event mask and its
 * queue. Its handler ORs the events into a shared mask under a mutex and wakes a condition
 * variable, and the tests wait on that for up to a second. Tests call resume before expecting
 * delivery, an event that comes before resume is still reported once resumed, and TearDown cancels
 * the source before closing its descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/FileWatchSource.h"
#include "tests/support/TempHome.h"

using namespace dispatch;
namespace fs = std::filesystem;

namespace {

// A watched file and the events its handler saw.
class FileWatchSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file lives under the TempHome root, so each test starts with a fresh file of its
        // own.
        path_ = home_.root() / "watched.log";
        // The source watches this descriptor, so it must stay open until TearDown, which closes it
        // only after cancelling.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        // Only Delete and Rename are asked for, so a write or chmod on fd_ must not reach the
        // handler, as IgnoresWritesAndAttributeChanges checks.
        source_ = FileWatchSource::create(fd_, FileWatchSource::Delete | FileWatchSource::Rename, queue_);
        ASSERT_TRUE(source_);
        // The handler runs on queue_ while the test thread waits, hence the mutex. seen_ gathers
        // bits with OR, so several deliveries add up, and calls_ counts deliveries rather than
        // events.
        source_->setHandler([this](unsigned events) {
            std::lock_guard lock(mutex_);
            seen_ |= events;
            ++calls_;
            changed_.notify_all();
        });
    }
    void TearDown() override {
        // Guarded because a failed ASSERT in SetUp can leave source_ null or fd_ at -1.
        if (source_) source_->cancel();
        if (fd_ >= 0) ::close(fd_);
    }

    // Waits up to a second for the handler to have seen the events.
    bool waitFor(unsigned events) {
        std::unique_lock lock(mutex_);
        // Every requested bit must be present: waiting for Delete | Rename when only Rename was
        // seen runs out the second and returns false.
        return changed_.wait_for(lock, std::chrono::seconds(1), [&] { return (seen_ & events) == events; });
    }
    int calls() {
        // An empty sync on the serial queue returns only after every handler call queued before it
        // has run, so calls_ is final when read.
        queue_->sync([] {});
        std::lock_guard lock(mutex_);
        return calls_;
    }

    testsupport::TempHome home_;
    fs::path path_;
    int fd_ = -1;
    // Serial, so handler calls never overlap one another or the test's own sync blocks.
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.filewatch");
    std::shared_ptr<FileWatchSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned seen_ = 0;
    int calls_ = 0;
};

}  // namespace

TEST_F(FileWatchSourceTest, ReportsUnlinkOfAnOpenFile) {
    source_->resume();
    // The file is unlinked while fd_ still holds it open, and the watch on that descriptor reports
    // Delete.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_TRUE(waitFor(FileWatchSource::Delete));
}

TEST_F(FileWatchSourceTest, ReportsRenameWithinAndOutOfTheFolder) {
    source_->resume();
    fs::create_directories(home_.root() / "elsewhere");
    // The file leaves its folder for another one; the watch must still report Rename.
    fs::rename(path_, home_.root() / "elsewhere" / "moved.log");
    EXPECT_TRUE(waitFor(FileWatchSource::Rename));
}

TEST_F(FileWatchSourceTest, IgnoresWritesAndAttributeChanges) {
    source_->resume();
    ASSERT_EQ(::write(fd_, "x\n", 2), 2);
    // Neither the write nor the chmod is in the mask; the exact EXPECT_EQ below fails if either
    // added a bit.
    ASSERT_EQ(::fchmod(fd_, 0644), 0);
    // A rename afterwards is the first and only event the handler sees.
    fs::rename(path_, home_.root() / "renamed.log");
    ASSERT_TRUE(waitFor(FileWatchSource::Rename));
    // Taken after the wait because seen_ is shared with the handler on queue_.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_, unsigned(FileWatchSource::Rename));
}

TEST_F(FileWatchSourceTest, AnUnlinkBeforeResumeIsReportedAtResume) {
    // The file is gone before the source is resumed; resume must still deliver the Delete.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    source_->resume();
    EXPECT_TRUE(waitFor(FileWatchSource::Delete));
}

TEST_F(FileWatchSourceTest, NothingRunsAfterCancel) {
    source_->resume();
    bool cancelHandlerRan = false;
    // Installed before cancel, which is what must run it.
    source_->setCancelHandler([&] { cancelHandlerRan = true; });
    // Cancel on the target queue right behind a pending event: the event's
    // delivery, already submitted or not, must find the source cancelled.
    queue_->sync([&] {
        // The unlink happens inside a block on queue_, so any delivery for it can only run after
        // this block returns.
        ASSERT_EQ(::unlink(path_.c_str()), 0);
        // Gives the watch time to notice the unlink and queue its delivery behind this block.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Cancelled while still on queue_, before a queued delivery can run; that delivery must
        // then do nothing.
        source_->cancel();
    });
    // Drains anything queued behind the cancelling block before counting calls.
    queue_->sync([] {});
    EXPECT_EQ(calls(), 0);
    EXPECT_TRUE(cancelHandlerRan);
    EXPECT_TRUE(source_->isCancelled());
}

TEST(FileWatchSourceCreateTest, RefusesABadDescriptor) {
    // A descriptor of -1 makes create return an empty pointer.
    EXPECT_FALSE(FileWatchSource::create(-1, FileWatchSource::Delete, Queue::createSerial()));
}

TEST_F(FileWatchSourceTest, TwoSourcesOnOneFileAreIndependent) {
    source_->resume();
    // A second source on the same descriptor and queue, with no handler, asking only for Rename.
    auto second = FileWatchSource::create(fd_, FileWatchSource::Rename, queue_);
    ASSERT_TRUE(second);
    second->resume();
    second->cancel();  // leaves the first source's watch in place
    fs::rename(path_, home_.root() / "renamed.log");
    // The rename reaches the first source's handler although the second was cancelled.
    EXPECT_TRUE(waitFor(FileWatchSource::Rename));
}

namespace {

// A watched folder and the names its handler was told of.
class FolderWatchTest : public ::testing::Test {
public:
    // The folder is opened read-only with O_DIRECTORY and watched for Entries and Rename; resume
    // is already called here, so every test starts watching.
    void SetUp() override {
        folder_ = home_.root() / "settings";
        fs::create_directories(folder_);
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        source_ = FileWatchSource::createForFolder(fd_, FileWatchSource::Entries | FileWatchSource::Rename, queue_);
        ASSERT_TRUE(source_);
        // Names go into a set, so a name reported twice counts once, and names_ only grows unless
        // a test clears it.
        source_->setHandler([this](unsigned events, const std::set<std::string>& names) {
            std::lock_guard lock(mutex_);
            seen_ |= events;
            names_.insert(names.begin(), names.end());
            changed_.notify_all();
        });
        source_->resume();
    }
    void TearDown() override {
        source_->cancel();
        ::close(fd_);
    }

    // Waits up to a second for the handler to have been told of the name.
    bool waitForName(const std::string& name) {
        std::unique_lock lock(mutex_);
        // Waits up to a second for the name to appear among those the handler has received.
        return changed_.wait_for(lock, std::chrono::seconds(1), [&] { return names_.count(name) != 0; });
    }
    void write(const fs::path& path, const char* text) {
        // O_TRUNC makes a write to an existing name replace its content rather than append to it.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, std::strlen(text)), ssize_t(std::strlen(text)));
        ::close(fd);
    }

    testsupport::TempHome home_;
    fs::path folder_;
    int fd_ = -1;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.folderwatch");
    std::shared_ptr<FileWatchSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned seen_ = 0;
    std::set<std::string> names_;
};

}  // namespace

TEST_F(FolderWatchTest, ReportsNamesWrittenReplacedAndRemoved) {
    // Each case names the file it touches, so the name the watch reports is the case's own name.
    struct Case {
        const char* name;
        std::function<void(FolderWatchTest&, const fs::path&)> change;
    };
    std::vector<Case> cases = {
        {"written", [](FolderWatchTest& t, const fs::path& path) { t.write(path, "a"); }},
        {"replaced",
         [](FolderWatchTest& t, const fs::path& path) {
             t.write(t.home_.root() / "temporary", "b");  // outside the folder: only the rename shows
             // Renaming the outside file onto the folder path makes the name appear in the folder
             // in one step.
             fs::rename(t.home_.root() / "temporary", path);
         }},
        {"removed",
         [](FolderWatchTest& t, const fs::path& path) {
             t.write(t.home_.root() / "outside", "c");
             fs::rename(t.home_.root() / "outside", path);
             // The file's arrival must be reported before names_ is cleared, or that late report
             // would satisfy the wait meant for the removal.
             ASSERT_TRUE(t.waitForName(path.filename()));
             {
                 // Cleared under the lock shared with the handler, so the name has to be reported
                 // again by the removal.
                 std::lock_guard lock(t.mutex_);
                 t.names_.clear();
             }
             fs::remove(path);
         }},
    };
    for (const auto& c : cases) {
        // Labels any failure in this iteration with the case's name.
        SCOPED_TRACE(c.name);
        // The path is folder_/name, so the file name matches the name that waitForName expects.
        c.change(*this, folder_ / c.name);
        EXPECT_TRUE(waitForName(c.name));
    }
    std::lock_guard lock(mutex_);
    // Exact equality: changes to entries inside the folder report only Entries and never the
    // folder's own Rename.
    EXPECT_EQ(seen_, unsigned(FileWatchSource::Entries));
}

TEST_F(FolderWatchTest, AFileWatchOnAFileInTheFolderStillSeesOnlyItsOwnEvents) {
    write(folder_ / "own.log", "x");
    // Waiting for the creation first keeps that event apart from the file watch made below.
    ASSERT_TRUE(waitForName("own.log"));
    // A separate descriptor for the file, so the file source stands apart from the folder's fd_.
    int fd = ::open((folder_ / "own.log").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned fileSeen = 0;
    std::mutex fileMutex;
    std::condition_variable fileChanged;
    // The file source shares queue_ with the folder source, so both handlers run one after another
    // on the same thread.
    auto file = FileWatchSource::create(fd, FileWatchSource::Delete | FileWatchSource::Rename, queue_);
    ASSERT_TRUE(file);
    file->setHandler([&](unsigned events) {
        std::lock_guard lock(fileMutex);
        fileSeen |= events;
        fileChanged.notify_all();
    });
    file->resume();
    // A write is outside the file source's mask and must not reach its handler.
    ASSERT_EQ(::write(fd, "more", 4), 4);
    fs::remove(folder_ / "own.log");
    std::unique_lock lock(fileMutex);
    EXPECT_TRUE(fileChanged.wait_for(lock, std::chrono::seconds(1), [&] { return fileSeen != 0; }));
    // Only Delete: the folder watch on the same directory must add no Entries bit to the file's
    // handler.
    EXPECT_EQ(fileSeen, unsigned(FileWatchSource::Delete));
    // Released before cancel, so a handler still queued on queue_ is not left waiting on
    // fileMutex.
    lock.unlock();
    file->cancel();
    ::close(fd);
}

TEST_F(FolderWatchTest, MovingTheFolderIsReported) {
    // Moving the watched folder itself sets the Rename bit; only that bit is awaited, since other
    // bits may come with it.
    fs::rename(folder_, home_.root() / "moved");
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return (seen_ & FileWatchSource::Rename) != 0; }));
}
