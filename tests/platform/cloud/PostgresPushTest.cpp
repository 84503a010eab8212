// Devices of one PostgreSQL account in this process: pushes through the
// process's LISTEN connection, notices from other clients of the database,
// the server stopped in the middle of a modify, and the program run as an
// ordinary user.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "CloudTestSupport.h"
#include "platform/cloud/PostgresListener.h"
#include "platform/cloud/PushChannel.h"
#include "platform/cloud/ZoneServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

using cloud::Error;
using cloud::Record;
using testsupport::PostgresServer;

using cloudtest::kZone;
using cloudtest::kSubscription;

// Returns the first cell of the first row when rows came back, otherwise the result's error
// message, which is empty for a command that succeeded; for several statements PQexec hands back
// the last one's result.
std::string exec(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    std::string answer = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                             ? PQgetvalue(result, 0, 0)
                             : PQresultErrorMessage(result);
    PQclear(result);
    return answer;
}

class PostgresPushTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = PostgresServer::shared();
        // Skips when no PostgreSQL server could be set up; otherwise each test gets a database of
        // its own.
        TAVLO_SKIP_WITHOUT_SETUP(server_, PostgresServer::skipReason());
        connection_ = server_->databaseForCurrentTest();
        ASSERT_FALSE(connection_.empty());
        a_ = device("device-a");
        b_ = device("device-b");
        ASSERT_TRUE(a_->server().ok()) << a_->server().error().line();
        ASSERT_TRUE(a_->server().value()->modifyZones({kZone}, {}).ok());
        for (auto* container : {&a_, &b_})
            ASSERT_TRUE((*container)->server().value()->modifySubscriptions({kSubscription}, {}).ok());
        bool registered = false;
        // b_ counts as the other device; a_'s own pushes go to ownPushes_, which must stay 0.
        b_->pushChannel()->registerForRemoteNotifications([&](const std::string&) { registered = true; },
                                                          [this](auto&) { ++pushes_; });
        a_->pushChannel()->registerForRemoteNotifications({}, [this](auto&) { ++ownPushes_; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return registered; }));
        // The registration's own check, and the listener up.
        auto listener = cloud::PostgresListener::forConnection(connection_);
        // forConnection gives the listener for this connection string, the same one the tests
        // below ask for again.
        ASSERT_TRUE(testsupport::waitUntil([&] { return listener->isListening(); }));
        testsupport::pumpFor(std::chrono::milliseconds(300));
    }

    void TearDown() override {
        // SetUp may stop before the devices exist, so empty pointers are passed over.
        for (auto* container : {&a_, &b_})
            if (*container) (*container)->pushChannel()->unregister();
    }

    // A device on the PostgreSQL backend with this test's connection; no folder is set.
    std::shared_ptr<cloud::Container> device(const std::string& id) {
        cloud::Configuration configuration;
        configuration.account = "tester";
        configuration.backend = cloud::Configuration::kPostgreSQLBackend;
        configuration.connection = connection_;
        return cloud::Container::make("com.tavlo.Tavlo", configuration, id);
    }

    // Names are the prefix plus an index, so records("C-", 3) gives C-0, C-1 and C-2, each with a
    // 1000-character text.
    static std::vector<Record> records(const std::string& prefix, int count) {
        std::vector<Record> list;
        for (int i = 0; i < count; ++i) {
            Record record("Clipping", {prefix + std::to_string(i), kZone});
            record.setObject("text", std::string(1000, 'r'));
            list.push_back(record);
        }
        return list;
    }

    testsupport::TempHome home_;
    PostgresServer* server_ = nullptr;
    std::string connection_;
    std::shared_ptr<cloud::Container> a_, b_;
    std::atomic<int> pushes_{0}, ownPushes_{0};
};

TEST_F(PostgresPushTest, ACommitReachesTheOtherDeviceAndForeignNoticesCostOneCheck) {
    ASSERT_TRUE(a_->server().value()->modifyRecords(records("C-", 3), {}).ok());
    // Three records in one modify give exactly one push; the pause after the wait gives a second
    // push time to show if there were one.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pushes_ == 1; }, std::chrono::seconds(5)));
    testsupport::pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(pushes_, 1);
    EXPECT_EQ(ownPushes_, 0);

    // Anyone with access to the database can notify our channel, with any
    // text: a flood in one transaction makes one check and no push.
    const int before = b_->pushChannel()->checkCount();
    // A separate client connection, outside the program, sends the notices.
    PGconn* other = PQconnectdb(connection_.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    std::string flood = "BEGIN;";
    // Notices sent inside one transaction reach listeners only at commit; the last payload, 7000
    // characters, stays below PostgreSQL's default limit of 8000 bytes.
    for (int i = 0; i < 100; ++i) flood += "NOTIFY tavlo_push, 'not yours " + std::to_string(i) + "';";
    flood += "NOTIFY tavlo_push, '" + std::string(7000, 'x') + "'; COMMIT;";
    exec(other, flood);
    PQfinish(other);
    testsupport::pumpFor(std::chrono::seconds(1));
    // One check for the whole flood, and the push count is unchanged.
    EXPECT_EQ(b_->pushChannel()->checkCount() - before, 1);
    EXPECT_EQ(pushes_, 1);
}

TEST_F(PostgresPushTest, AServerStoppedMidModifyLosesItAndTheListenerCatchesUp) {
    // Another client holds the last record's name in an open transaction, so
    // the modify stops there with 399 rows written, until the server goes.
    PGconn* holder = PQconnectdb(connection_.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    // With no COMMIT the transaction stays open and holds R-399 until the server stops.
    exec(holder, "BEGIN; INSERT INTO records VALUES ('Tavlo Zone', 'R-399', 'Clipping', 't', 0, 0, 0, 'x', '', 0, 0)");
    std::optional<Error> failure;
    // On its own thread, because the modify blocks on R-399 until the server goes away.
    std::thread modify([&] {
        auto reply = a_->server().value()->modifyRecords(records("R-", 400), {});
        if (!reply) failure = reply.error();
    });
    PGconn* watcher = PQconnectdb(connection_.c_str());
    bool waiting = false;
    // Polls up to 200 times, 50 ms apart, about 10 seconds in all, for one session named tavlo
    // waiting on a lock: the modify stuck on R-399.
    for (int i = 0; i < 200 && !waiting; ++i) {
        waiting = exec(watcher, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tavlo' AND "
                                "wait_event_type = 'Lock'") == "1";
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PQfinish(watcher);
    EXPECT_TRUE(waiting);
    // Stopping the server while the modify waits cuts its connection in the middle of the
    // transaction.
    ASSERT_TRUE(server_->stop());
    modify.join();
    PQfinish(holder);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, Error::kNetworkFailure) << failure->line();
    // The container is told its store failed, after which the listener must stop listening.
    a_->storeFailed(*failure);
    auto listener = cloud::PostgresListener::forConnection(connection_);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !listener->isListening(); }, std::chrono::seconds(5)));

    ASSERT_TRUE(server_->start());
    PGconn* after = PQconnectdb(connection_.c_str());
    // None of the 399 rows written before the stop remain: the modify was lost as a whole.
    EXPECT_EQ(exec(after, "SELECT count(*) FROM records WHERE name LIKE 'R-%'"), "0");
    PQfinish(after);
    ASSERT_TRUE(a_->server().ok());
    ASSERT_TRUE(a_->server().value()->modifyRecords(records("S-", 1), {}).ok());
    // After the restart, a single new record gives b_ exactly one push; the 40-second waits leave
    // room for the listener to reconnect.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pushes_ == 1; }, std::chrono::seconds(40)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return listener->isListening(); }, std::chrono::seconds(40)));
    testsupport::pumpFor(std::chrono::seconds(1));
    EXPECT_EQ(pushes_, 1);
    EXPECT_EQ(ownPushes_, 0);
    // At least two connections shows that the listener connected again after the stop.
    EXPECT_GE(listener->connections(), 2);
}

// initdb refuses root, so as root the server runs as the postgres user; as
// an ordinary user it runs as that user. One case shows the second way.
TEST(PostgresAsAnOrdinaryUserTest, AContractCaseRunsUnderNobody) {
    // Only root needs this case; an ordinary user already runs every case that way.
    if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user";
    TAVLO_SKIP_WITHOUT_SETUP(PostgresServer::shared(), PostgresServer::skipReason());
    // The same test binary is run again from /proc/self/exe as the nobody user, with one contract
    // case selected; TMPDIR and HOME point at /tmp, which any user can write to.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto result =
        testsupport::runCommand({"runuser", "-u", "nobody", "--", self,
                                 "--gtest_filter=ZoneServerContractTest/Postgres.ConflictingSavesFailTheWholeModify"},
                                std::chrono::seconds(90), {{"TMPDIR", "/tmp"}, {"HOME", "/tmp"}});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
    // No SKIPPED line: the case must really run under nobody, not skip for lack of a server.
    EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

}  // namespace
