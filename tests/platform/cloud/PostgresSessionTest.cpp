// What only the PostgreSQL back-end has: its connection setting, a database
// it does not own, notices sent only by commits, and libpq's failures as the
// layer's codes. Each test gets a database of the program's one server.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/cloud/PostgresSession.h"
#include "platform/cloud/ZoneServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

using cloud::Error;
using cloud::PostgresSession;
using testsupport::PostgresServer;

TEST(PostgresSessionSettingTest, RefusesPasswordsAndUnprotectedHosts) {
    struct Row {
        const char* connection;
        bool refused;
        const char* because;
    };
    const Row rows[] = {
        {"host=/run/postgresql dbname=tavlo", false, ""},
        {"dbname=tavlo", false, ""},
        {"host=localhost dbname=tavlo", false, ""},
        {"host=127.0.0.1 port=5433 dbname=tavlo", false, ""},
        {"host=db.example.org dbname=tavlo sslmode=verify-full", false, ""},
        {"postgresql://db.example.org/tavlo?sslmode=verify-full", false, ""},
        {"host=db.example.org dbname=tavlo", true, "sslmode=verify-full"},
        {"host=db.example.org dbname=tavlo sslmode=require", true, "sslmode=verify-full"},
        {"host=localhost,db.example.org dbname=tavlo", true, "db.example.org"},
        {"host=localhost hostaddr=192.0.2.7 dbname=tavlo", true, "192.0.2.7"},
        {"host=localhost dbname=tavlo password=s3cret", true, "libpq password file"},
        {"postgresql://me:s3cret@localhost/tavlo", true, "libpq password file"},
        {"host='unclosed", true, "not a libpq connection string"},
        // A name is a name, however it begins: only an address as written, or
        // localhost, is loopback; every entry of a list and a given hostaddr count.
        {"host=127.evil.example dbname=tavlo sslmode=disable", true, "\"127.evil.example\""},
        {"host=127.0.0.1.evil.example dbname=tavlo", true, "127.0.0.1.evil.example"},
        {"host=localhost.evil.example dbname=tavlo sslmode=disable", true, "localhost.evil.example"},
        {"host=::1.evil.example dbname=tavlo", true, "::1.evil.example"},
        {"host=127.0.0.1,127.evil.example port=5432,5433 dbname=tavlo", true, "127.evil.example"},
        {"host=localhost hostaddr=127.evil.example dbname=tavlo", true, "127.evil.example"},
        {"host=127.1.2.3 hostaddr=192.0.2.7 dbname=tavlo", true, "192.0.2.7"},
        {"host=127.0.0.1 dbname=tavlo sslmode=disable", false, ""},
        {"host=127.1.2.3 dbname=tavlo sslmode=disable", false, ""},
        {"host=::1 dbname=tavlo sslmode=disable", false, ""},
        {"host=localhost dbname=tavlo sslmode=disable", false, ""},
        {"host=@tavlo dbname=tavlo sslmode=disable", false, ""},
        {"host=/run/postgresql,localhost,::1 port=1,2,3 dbname=tavlo sslmode=disable", false, ""},
        {"host=db.example.org hostaddr=127.0.0.1 dbname=tavlo sslmode=disable", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.connection);
        const auto refusal = PostgresSession::connectionRefusal(row.connection);
        EXPECT_EQ(refusal.has_value(), row.refused);
        if (!refusal) continue;
        EXPECT_NE(refusal->find(row.because), std::string::npos) << *refusal;
        EXPECT_EQ(refusal->find("s3cret"), std::string::npos);
        auto session = PostgresSession::open(row.connection);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().code, Error::kNetworkUnavailable);
        EXPECT_EQ(session.error().description.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(PostgresSession::describe("host=db.example.org dbname=tavlo user=me password=s3cret"),
              "host db.example.org database tavlo");
}

// A service file entry or PGHOST/PGSSLMODE can point a harmless setting at a
// remote host without TLS: the connection libpq made is what is judged.
TEST(PostgresSessionSettingTest, RefusesAConnectionMadeToAnUnprotectedHostWhateverChoseIt) {
    struct Row {
        PostgresSession::MadeConnection made;
        bool refused;
    };
    const Row rows[] = {
        {{"/run/postgresql", "", "prefer", false}, false},
        {{"@tavlo", "", "disable", false}, false},
        {{"localhost", "127.0.0.1", "prefer", false}, false},
        {{"localhost", "::1", "disable", false}, false},
        {{"db.example.org", "192.0.2.7", "verify-full", true}, false},
        {{"db.example.org", "192.0.2.7", "prefer", false}, true},
        {{"db.example.org", "192.0.2.7", "require", true}, true},
        {{"db.example.org", "192.0.2.7", "verify-ca", true}, true},
        {{"localhost", "192.0.2.7", "disable", false}, true},
        {{"192.0.2.7", "192.0.2.7", "verify-full", false}, true},
        // Only an address reached says where it went, never a name.
        {{"127.0.0.1", "", "disable", false}, false},
        {{"127.evil.example", "", "disable", false}, true},
        {{"localhost", "", "disable", false}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.made.host + " " + row.made.hostAddress + " " + row.made.sslMode);
        const auto refusal = PostgresSession::madeConnectionRefusal(row.made);
        EXPECT_EQ(refusal.has_value(), row.refused);
        if (refusal) {
            EXPECT_NE(refusal->find(row.made.hostAddress), std::string::npos) << *refusal;
        }
    }
}

// Environment variables set for a scope, and put back as they were.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Where libpq would go is decided before it connects, from the setting, a
// service file entry and the environment as libpq itself resolves them: a
// harmless-looking setting pointed elsewhere by PGHOST or a service entry is
// refused before any byte leaves, where it was judged after the password had
// crossed.
TEST(PostgresSessionSettingTest, DecidesWhereLibpqWouldGoBeforeConnecting) {
    testsupport::TempHome home;
    const auto serviceFile = home.root() / "pg_service.conf";
    std::ofstream(serviceFile) << "[remote]\nhost=db.example.org\ndbname=tavlo\nsslmode=disable\n"
                               << "[verified]\nhost=db.example.org\nsslmode=verify-full\n"
                               << "[address]\nhost=localhost\nhostaddr=192.0.2.7\n"
                               << "[socket]\nhost=/run/postgresql\n";
    struct Row {
        const char* connection;
        std::map<std::string, std::string> environment;
        bool refused;
        const char* because;
    };
    const Row rows[] = {
        {"dbname=tavlo", {}, false, ""},
        {"dbname=tavlo", {{"PGHOST", "db.example.org"}}, true, "db.example.org"},
        {"dbname=tavlo", {{"PGHOST", "db.example.org"}, {"PGSSLMODE", "disable"}}, true, "sslmode disable"},
        {"dbname=tavlo", {{"PGHOST", "db.example.org"}, {"PGSSLMODE", "verify-full"}}, false, ""},
        {"dbname=tavlo sslmode=verify-full", {{"PGHOST", "db.example.org"}, {"PGSSLMODE", "disable"}}, false, ""},
        {"host=db.example.org sslmode=verify-full", {{"PGSSLMODE", "disable"}}, false, ""},
        {"host=localhost dbname=tavlo", {{"PGHOSTADDR", "192.0.2.7"}}, true, "192.0.2.7"},
        {"host=127.0.0.1 dbname=tavlo", {{"PGSSLMODE", "disable"}}, false, ""},
        {"dbname=tavlo", {{"PGHOST", "/run/postgresql"}, {"PGSSLMODE", "disable"}}, false, ""},
        {"service=remote", {}, true, "db.example.org"},
        {"service=remote sslmode=verify-full", {}, false, ""},
        {"service=verified", {{"PGSSLMODE", "disable"}}, false, ""},
        {"service=address", {}, true, "192.0.2.7"},
        {"service=socket", {}, false, ""},
        {"dbname=tavlo", {{"PGSERVICE", "remote"}}, true, "db.example.org"},
        {"host=localhost dbname=tavlo", {{"PGSERVICE", "remote"}}, false, ""},
        {"service=missing", {}, true, "missing"},
        {"host=localhost,db.example.org port=5432,5433 dbname=tavlo", {}, true, "db.example.org"},
        {"dbname=tavlo", {{"PGHOST", "127.evil.example"}, {"PGSSLMODE", "disable"}}, true, "127.evil.example"},
        {"host=localhost dbname=tavlo", {{"PGHOSTADDR", "127.0.0.1"}}, false, ""},
        {"host=127.1.2.3,::1 port=1,2 dbname=tavlo", {{"PGSSLMODE", "disable"}}, false, ""},
    };
    for (const Row& row : rows) {
        std::string trace = row.connection;
        for (const auto& [name, value] : row.environment) trace += " " + name + "=" + value;
        SCOPED_TRACE(trace);
        // Only the file of the test, and nothing of the machine's.
        std::map<std::string, std::string> environment{{"PGSERVICEFILE", serviceFile.string()},
                                                       {"PGSYSCONFDIR", home.root().string()}};
        for (const char* name : {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGSERVICE", "PGPORT"})
            environment[name] = row.environment.count(name) ? row.environment.at(name) : "";
        ScopedEnvironment scoped(environment);
        for (const char* name : {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGSERVICE", "PGPORT"})
            if (!row.environment.count(name)) ::unsetenv(name);
        std::string failure;
        const auto destination = PostgresSession::destination(row.connection, failure);
        const auto refusal = destination ? PostgresSession::destinationRefusal(*destination) : failure;
        EXPECT_EQ(refusal.has_value(), row.refused);
        if (!refusal) continue;
        EXPECT_NE(refusal->find(row.because), std::string::npos) << *refusal;
        // Refused before it starts: no name is looked up, nothing is sent.
        auto session = PostgresSession::open(row.connection);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().code, Error::kNetworkUnavailable);
        EXPECT_NE(session.error().description.find(row.because), std::string::npos) << session.error().description;
    }
}

// A name other than localhost is refused before libpq is started to connect
// (libpq's resolving of the setting stops before any lookup), so no resolver
// is asked and no socket opened; localhost is handed to libpq with its
// loopback address, so no resolver decides where it goes either.
TEST(PostgresSessionSettingTest, NoNameIsLookedUpAndLocalhostGoesToItsLoopbackAddress) {
    std::map<std::string, std::string> environment;
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGSERVICE", "PGPORT"}) environment[name] = "";
    ScopedEnvironment scoped(environment);
    for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
    std::vector<std::map<std::string, std::string>> started;
    PostgresSession::setStarter([&](const char* const* keywords, const char* const* values) -> pg_conn* {
        std::map<std::string, std::string> arguments;
        for (size_t i = 0; keywords[i]; ++i) arguments[keywords[i]] = values[i];
        started.push_back(arguments);
        return nullptr;
    });

    // connect() is the listener's way in; open() the session's.
    for (const char* connection :
         {"host=127.evil.example dbname=tavlo sslmode=disable", "host=127.evil.example dbname=tavlo",
          "host=localhost,127.evil.example port=1,2 dbname=tavlo sslmode=disable",
          "host=localhost hostaddr=127.evil.example dbname=tavlo"}) {
        SCOPED_TRACE(connection);
        std::string failure;
        EXPECT_EQ(PostgresSession::connect(connection, failure), nullptr);
        EXPECT_NE(failure.find("127.evil.example"), std::string::npos) << failure;
        auto session = PostgresSession::open(connection);
        ASSERT_FALSE(session.ok());
        EXPECT_NE(session.error().description.find("127.evil.example"), std::string::npos);
    }
    EXPECT_TRUE(started.empty());

    struct Row {
        const char* connection;
        const char* hostaddr;  // what libpq is handed beside the setting; null for none
    };
    const Row rows[] = {
        {"host=localhost dbname=tavlo sslmode=disable", "127.0.0.1"},
        {"host=localhost,/run/postgresql,localhost port=1,2,3 dbname=tavlo", "127.0.0.1,,127.0.0.1"},
        {"host=localhost,::1 hostaddr=,127.0.0.2 port=1,2 dbname=tavlo", "127.0.0.1,127.0.0.2"},
        {"host=localhost hostaddr=127.0.0.2 dbname=tavlo", nullptr},
        {"host=127.1.2.3 dbname=tavlo sslmode=disable", nullptr},
        {"host=::1 dbname=tavlo sslmode=disable", nullptr},
        {"host=/run/postgresql dbname=tavlo", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.connection);
        started.clear();
        std::string failure;
        EXPECT_EQ(PostgresSession::connect(row.connection, failure), nullptr);
        ASSERT_EQ(started.size(), 1u) << failure;
        EXPECT_EQ(started[0]["dbname"], row.connection);
        if (row.hostaddr) {
            EXPECT_EQ(started[0]["hostaddr"], row.hostaddr);
        } else {
            EXPECT_EQ(started[0].count("hostaddr"), 0u);
        }
    }
    PostgresSession::setStarter({});
}

class PostgresSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = PostgresServer::shared();
        TAVLO_SKIP_WITHOUT_SETUP(server_, PostgresServer::skipReason());
        connection_ = server_->databaseForCurrentTest();
        ASSERT_FALSE(connection_.empty());
    }

    // A plain connection beside the layer's, as another client of the database.
    PGconn* client() {
        PGconn* conn = PQconnectdb(connection_.c_str());
        EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        clients_.push_back(conn);
        return conn;
    }
    static std::string exec(PGconn* conn, const std::string& sql) {
        PGresult* result = PQexec(conn, sql.c_str());
        std::string answer = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                                 ? PQgetvalue(result, 0, 0)
                                 : PQresultErrorMessage(result);
        PQclear(result);
        return answer;
    }
    // Notifications on conn within timeout.
    static int notifications(PGconn* conn, int timeoutMs) {
        int count = 0;
        pollfd fd{PQsocket(conn), POLLIN, 0};
        while (::poll(&fd, 1, timeoutMs) > 0) {
            PQconsumeInput(conn);
            while (PGnotify* notify = PQnotifies(conn)) {
                ++count;
                PQfreemem(notify);
            }
            timeoutMs = 50;
        }
        return count;
    }

    std::unique_ptr<cloud::ZoneServer> device(const std::string& id) {
        auto session = PostgresSession::open(connection_);
        if (!session) {
            ADD_FAILURE() << session.error().line();
            return nullptr;
        }
        cloud::ZoneServer::Options options;
        options.deviceID = id;
        options.cacheFolder = home_.cacheHome() / id;
        auto server = std::make_unique<cloud::ZoneServer>(std::move(session).value(), options);
        EXPECT_TRUE(server->open("tester").ok());
        return server;
    }

    void TearDown() override {
        for (PGconn* conn : clients_) PQfinish(conn);
    }

    testsupport::TempHome home_;
    PostgresServer* server_ = nullptr;
    std::string connection_;
    std::vector<PGconn*> clients_;
};

TEST_F(PostgresSessionTest, ADatabaseWithOtherTablesOfOurNamesIsLeftAsItIs) {
    PGconn* other = client();
    exec(other, "CREATE TABLE records(id serial PRIMARY KEY, title text)");
    exec(other, "INSERT INTO records(title) VALUES ('mine')");
    auto session = PostgresSession::open(connection_);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().code, Error::kNetworkUnavailable);
    EXPECT_NE(session.error().description.find("\"records\""), std::string::npos) << session.error().line();
    EXPECT_EQ(exec(other, "SELECT string_agg(table_name::text, ',') FROM information_schema.tables "
                          "WHERE table_schema = 'public'"),
              "records");
    EXPECT_EQ(exec(other, "SELECT string_agg(column_name::text, ',' ORDER BY column_name) FROM "
                          "information_schema.columns WHERE table_name = 'records'"),
              "id,title");
    EXPECT_EQ(exec(other, "SELECT title FROM records"), "mine");
}

// A notice sent outside the transaction would announce changes that may roll
// back; ours goes inside it, so only a commit is heard.
TEST_F(PostgresSessionTest, OnlyCommittedModifiesAreHeard) {
    auto writer = device("device-a");
    ASSERT_TRUE(writer && writer->modifyZones({{"Tavlo Zone"}}, {}).ok());
    PGconn* listener = client();
    exec(listener, std::string("LISTEN ") + PostgresSession::kChannel);
    ASSERT_TRUE(writer->setQuota(100).ok());
    cloud::Record big("Clipping", {"C-1", {"Tavlo Zone"}});
    big.setObject("text", std::string(500, 'q'));
    auto refused = writer->modifyRecords({big}, {});  // written, then rolled back over the quota
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, Error::kQuotaExceeded);
    EXPECT_EQ(notifications(listener, 300), 0);
    ASSERT_TRUE(writer->setQuota(0).ok());
    ASSERT_TRUE(writer->modifyRecords({big}, {}).ok());
    EXPECT_EQ(notifications(listener, 5000), 1);
}

TEST_F(PostgresSessionTest, ServerFailuresBecomeTheLayersCodes) {
    auto opened = PostgresSession::open(connection_);
    ASSERT_TRUE(opened.ok()) << opened.error().line();
    auto& session = *opened.value();
    struct Row {
        const char* state;
        int64_t code;
        std::optional<double> retryAfter;
    };
    const Row rows[] = {{"40001", Error::kZoneBusy, 1},       {"40P01", Error::kZoneBusy, 1},
                        {"55P03", Error::kZoneBusy, 1},       {"53300", Error::kServiceUnavailable, 5},
                        {"53100", Error::kQuotaExceeded, {}}, {"57014", Error::kNetworkFailure, {}},
                        {"XX000", Error::kNetworkFailure, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        auto reply = session.query(
            std::string("DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") + row.state + "'; END $$", {});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, row.code);
        EXPECT_EQ(reply.error().retryAfter, row.retryAfter);
    }
    // A lock another client holds, asked for without waiting.
    PGconn* other = client();
    exec(other, "INSERT INTO zones VALUES ('Tavlo Zone', 'i', 1, 0, 0)");
    exec(other, "BEGIN");
    exec(other, "SELECT name FROM zones FOR UPDATE");
    auto busy = session.query("SELECT name FROM zones WHERE name = ? FOR UPDATE NOWAIT", {std::string("Tavlo Zone")});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code, Error::kZoneBusy);
    exec(other, "ROLLBACK");

    // The connection cut mid-transaction: 4, and the server rolled it back.
    ASSERT_TRUE(session.begin(true).ok());
    ASSERT_TRUE(session.query("INSERT INTO meta(key, value) VALUES ('lost', 'x')", {}).ok());
    exec(other, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'tavlo'");
    auto lost = session.query("SELECT 1", {});
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().code, Error::kNetworkFailure);
    session.rollback();
    EXPECT_EQ(exec(other, "SELECT count(*) FROM meta WHERE key = 'lost'"), "0");

    auto unreachable = PostgresSession::open("host=" + (home_.root() / "nowhere").string() + " dbname=none");
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().code, Error::kNetworkUnavailable);
}

// The program's server on loopback stands for one elsewhere: a setting, the
// environment or a service entry that would reach it without verify-full
// never connects (its log, which notes every connection, shows none), where
// one under verify-full goes in over TLS.
TEST_F(PostgresSessionTest, ARefusedDestinationIsNeverConnectedTo) {
    server_ = PostgresServer::shared(PostgresServer::Transport::SocketAndTls);
    ASSERT_TRUE(server_);
    PGconn* administrator = client();
    ASSERT_EQ(exec(administrator, "ALTER SYSTEM SET log_connections = on"), "");
    {
        // The remote server of the fault: a clear-text password over plain TCP, trusted over TLS.
        std::ofstream hba(server_->hbaFile(), std::ios::app);
        hba << "hostssl all all 127.0.0.1/32 trust\nhostnossl all all 127.0.0.1/32 password\n";
    }
    ASSERT_EQ(exec(administrator, "SELECT pg_reload_conf()"), "t");
    const auto log = server_->folder() / "server.log";
    auto connectionsReceived = [&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t count = 0;
        for (size_t at = 0; (at = text.find("connection received: host=127.0.0.1", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    const std::string port = std::to_string(server_->port());
    const std::string database = connection_.substr(connection_.find("dbname="));
    const auto serviceFile = home_.root() / "pg_service.conf";
    std::ofstream(serviceFile) << "[remote]\nhost=127.0.0.1\nport=" << port << "\nsslmode=require\n";
    const auto authority = home_.root() / "root.crt";
    std::ofstream(authority) << PostgresServer::certificateAuthority();
    ScopedEnvironment files({{"PGSERVICEFILE", serviceFile.string()}, {"PGSYSCONFDIR", home_.root().string()}});

    PostgresSession::setLoopbackCountsAsRemote(true);
    const size_t before = connectionsReceived();
    struct Row {
        std::string connection;
        std::map<std::string, std::string> environment;
    };
    const Row refused[] = {
        {"host=127.0.0.1 port=" + port + " " + database + " sslmode=disable", {}},
        {database, {{"PGHOST", "127.0.0.1"}, {"PGPORT", port}, {"PGSSLMODE", "disable"}}},
        {"service=remote " + database, {}},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.connection);
        ScopedEnvironment scoped(row.environment);
        auto session = PostgresSession::open(row.connection);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().code, Error::kNetworkUnavailable);
        EXPECT_NE(session.error().description.find("127.0.0.1"), std::string::npos) << session.error().description;
    }
    auto verified =
        PostgresSession::open("service=remote " + database + " sslmode=verify-full sslrootcert=" + authority.string());
    PostgresSession::setLoopbackCountsAsRemote(false);
    EXPECT_TRUE(verified.ok()) << verified.error().line();
    // The verified connection is in the log, and nothing before it.
    EXPECT_TRUE(testsupport::waitUntil([&] { return connectionsReceived() > before; }, std::chrono::seconds(30)));
    EXPECT_EQ(connectionsReceived(), before + 1);
    EXPECT_EQ(exec(administrator, "ALTER SYSTEM RESET log_connections"), "");
    EXPECT_EQ(exec(administrator, "SELECT pg_reload_conf()"), "t");
}

TEST_F(PostgresSessionTest, TheToolKeepsPasswordsOutAndShowsHostAndDatabaseOnly) {
    auto tool = [](std::vector<std::string> args) {
        // Its complaints go to standard error: read both.
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", TAVLO_CLOUD_TOOL});
        return testsupport::runCommand(args, std::chrono::seconds(20));
    };
    const auto refused = tool({"use", "postgresql", connection_ + " password=s3cret", "--account", "alice"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("put the password in the libpq password file"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("s3cret"), std::string::npos);
    EXPECT_EQ(tool({"status"}).output.find("postgresql"), std::string::npos);  // nothing was stored

    const auto used = tool({"use", "postgresql", connection_, "--account", "alice"});
    ASSERT_EQ(used.status, 0) << used.output;
    const std::string place = "host " + server_->folder().string() + " database ";
    EXPECT_NE(used.output.find("using postgresql " + place), std::string::npos) << used.output;
    ASSERT_EQ(tool({"zone", "add", "Tavlo Zone"}).status, 0);
    ASSERT_EQ(tool({"save", "Tavlo Zone", "Clipping", "C-1", "text=hi"}).status, 0);
    const auto status = tool({"status"});
    EXPECT_NE(status.output.find("back-end: postgresql " + place), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("status 1 (available)"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("zone Tavlo Zone: 1 records"), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find("user=postgres"), std::string::npos);
}

}  // namespace
