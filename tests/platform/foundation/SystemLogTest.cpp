/*
 * Tests the process-wide system log. They cover swapping in a recording replacement and getting
 * the earlier log back, logging from a detached thread while the process exits, the real log's
 * datagrams to a journal socket, its behaviour when no socket is listening, and restoring the real
 * log by setting null. FakeJournalSocket binds a Unix datagram socket at a path under a temporary
 * home, and that path is handed to makeDefault. The socket then decodes each datagram that
 * arrives, so a test can compare the field list the real log sent.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/foundation/SystemLog.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

using foundation::SystemLog;

TEST(SystemLogTest, AReplacementReceivesTheLinesUntilTheOldOneIsBack) {
    // Captured outside the braces so the last check can show that the scope's end put this exact
    // log back.
    auto before = SystemLog::current();
    {
        testsupport::RecordingSystemLog::Scope recording;
        foundation::systemLog("first");
        SystemLog::current()->write(SystemLog::Priority::Error, "second", {{"LKLOG", "1"}});
        auto entries = recording->entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].message, "first");
        // A bare systemLog call is expected at Warning priority, unlike the explicit write just
        // above it at Error.
        EXPECT_EQ(entries[0].priority, SystemLog::Priority::Warning);
        EXPECT_EQ(entries[1].priority, SystemLog::Priority::Error);
        ASSERT_EQ(entries[1].fields.size(), 1u);
        EXPECT_EQ(entries[1].fields[0].name, "LKLOG");
    }
    EXPECT_EQ(SystemLog::current(), before);
}

// The kits' network completions log from their own threads, and one may
// still be logging while the process exits and its statics are destroyed.
TEST(SystemLogTest, ALineLoggedFromAnotherThreadWhileTheProcessExitsIsSafe) {
    // With the threadsafe style the child re-runs the test binary instead of forking this
    // multithreaded process, so the logging thread exists only in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("TAVLO_SYSTEM_LOG_FILE", "/dev/null", 1);
            SystemLog::setCurrent(SystemLog::makeDefault());
            static std::atomic<bool> logging{false};
            std::thread([] {
                // Loops without end so a line is certainly being logged while exit destroys
                // statics; an exit code of 0 shows the process did not crash on the way out.
                for (;;) {
                    foundation::systemLog("leaving");
                    logging = true;
                }
            }).detach();
            while (!logging) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A journal socket of the test's own, bound where the real log is told to send.
class FakeJournalSocket {
public:
    // bound_ records whether bind succeeded, and tests assert it before relying on the socket. The
    // strncpy keeps one byte for the terminating zero, so a longer path is cut short.
    explicit FakeJournalSocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeJournalSocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    // The fields of the next datagram, in order, decoded as journald does.
    std::vector<std::pair<std::string, std::string>> receive() {
        std::vector<std::pair<std::string, std::string>> fields;
        pollfd p{fd_, POLLIN, 0};
        // Waits up to 5000 ms; on timeout or error the list comes back empty, so a missing
        // datagram fails the comparison instead of hanging the test.
        if (::poll(&p, 1, 5000) != 1) return fields;
        std::string datagram(65536, '\0');
        ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
        datagram.resize(n > 0 ? size_t(n) : 0);
        // Each field is either NAME=value ending in a newline, or NAME and a newline followed by
        // an 8-byte length, the value bytes and a newline. For a value "a\nb" under MESSAGE, the
        // line "MESSAGE" has no '=', the length reads as 3, the value is the 3 bytes after the
        // length, and `at` moves past the closing newline.
        for (size_t at = 0; at < datagram.size();) {
            size_t lineEnd = datagram.find('\n', at);
            std::string line = datagram.substr(at, lineEnd - at);
            if (size_t eq = line.find('='); eq != std::string::npos) {
                fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
                at = lineEnd + 1;
                continue;
            }
            uint64_t length = 0;
            // The length is little-endian, so byte i is shifted left by 8*i bits.
            for (int i = 0; i < 8; ++i) length |= uint64_t(uint8_t(datagram[lineEnd + 1 + i])) << (8 * i);
            fields.emplace_back(line, datagram.substr(lineEnd + 9, length));
            at = lineEnd + 9 + length + 1;
        }
        return fields;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(SystemLogTest, TheRealLogSendsEachLineWithItsFieldsToTheJournal) {
    testsupport::TempHome home;
    FakeJournalSocket journal(home.root() / "journal.socket");
    ASSERT_TRUE(journal.bound());
    // makeDefault is given the fake socket's path in place of the usual journal, so the real code
    // path sends to this test.
    auto real = SystemLog::makeDefault((home.root() / "journal.socket").string());
    EXPECT_TRUE(real->carriesFields());
    real->write(SystemLog::Priority::Notice, "tavlo system log test\nsecond line", {{"TAVLO_TEST", "1"}});
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The two-line message must arrive whole, and PRIORITY carries the syslog number (5 for
    // notice, 3 for error). Fields come in the order PRIORITY, MESSAGE, then the caller's fields.
    EXPECT_EQ(journal.receive(),
              (Fields{{"PRIORITY", "5"}, {"MESSAGE", "tavlo system log test\nsecond line"}, {"TAVLO_TEST", "1"}}));
    real->write(SystemLog::Priority::Error, "one line", {});
    EXPECT_EQ(journal.receive(), (Fields{{"PRIORITY", "3"}, {"MESSAGE", "one line"}}));
}

TEST(SystemLogTest, WithoutAJournalTheLineGoesToSyslogAndTheCallerGoesOn) {
    testsupport::TempHome home;
    // Nothing is bound at this path, so carriesFields is false; the test passes only if the write
    // below returns.
    auto real = SystemLog::makeDefault((home.root() / "no-journal.socket").string());
    EXPECT_FALSE(real->carriesFields());
    real->write(SystemLog::Priority::Notice, "tavlo system log test without a journal", {});
}

TEST(SystemLogTest, SettingNullRestoresTheRealLog) {
    auto recording = std::make_shared<testsupport::RecordingSystemLog>();
    // setCurrent answers the log it replaced, which lets the test put the original back at the end
    // so later tests see it.
    auto previous = SystemLog::setCurrent(recording);
    EXPECT_EQ(SystemLog::setCurrent(nullptr), recording);
    // Setting null installs some other log rather than keeping the recording.
    EXPECT_NE(SystemLog::current(), recording);
    SystemLog::setCurrent(previous);
}
