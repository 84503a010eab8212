#pragma once
// The PostgreSQL back-end, for devices on several machines: the account kept
// in one PostgreSQL database, reached through libpq. The tables are made on
// first connect under an advisory lock; a database whose tables of our names
// have other columns is refused and left as it is, one of a newer format
// answers 18. A writing transaction holds the account's write lock (the
// embedded store's one writer, so chunks shared between records are never
// removed under a concurrent save) and takes the zone's row with
// SELECT ... FOR UPDATE; reading ones see one snapshot. The server clock is
// clock_timestamp(). A commit that changed records notifies kChannel inside
// its transaction, so only committed changes are heard (PostgresListener).
// Every connection has a connect and statement timeout of kRequestLimit and
// TCP keepalives.
//
// Failures: a server refused or unknown 3; a connection lost mid-request 4
// (the server rolls the transaction back); serialisation failures, deadlocks
// and locks not available 23 after 1 s; too many connections 6 after 5 s; a
// full disk 25. One thread at a time.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SqlSession.h"

struct pg_conn;

namespace cloud {

class PostgresSession final : public SqlSession {
public:
    // The notification channel a commit notifies.
    static constexpr const char* kChannel = "tavlo_push";

    // Connects with the libpq keywords or URI of connection (refused as
    // connectionRefusal() says). clock replaces the server clock (tests).
    static Reply<std::unique_ptr<PostgresSession>> open(const std::string& connection,
                                                        std::function<int64_t()> clock = {});
    ~PostgresSession() override;

    // Why a connection setting is not taken, or nothing: it must carry no
    // password (that lives in the libpq password file), and a host that is
    // neither loopback nor a socket folder needs sslmode=verify-full. Loopback
    // is an address of 127.0.0.0/8 or ::1 as written, or the name
    // "localhost" (pinned to 127.0.0.1); any other name is judged remote by
    // its spelling alone, never looked up. Every entry of a host list is
    // judged, and an entry's hostaddr, when given, instead of its name.
    static std::optional<std::string> connectionRefusal(const std::string& connection);
    // What libpq made of a connection, whatever chose it: the setting, a
    // service file entry, or PGHOST, PGHOSTADDR and PGSSLMODE in the
    // environment, none of which the setting's text shows.
    struct MadeConnection {
        std::string host;         // PQhost: a name, an address, or a socket folder
        std::string hostAddress;  // PQhostaddr: the address reached over TCP, or empty
        std::string sslMode;      // the sslmode in effect
        bool sslInUse = false;
    };
    // Why such a connection is not kept, or nothing: one that reached a host
    // neither loopback nor a socket must use TLS under sslmode=verify-full.
    static std::optional<std::string> madeConnectionRefusal(const MadeConnection& made);
    // Where libpq would go for a connection setting, resolved by libpq itself
    // as it resolves it to connect (the setting, a service file entry, then
    // PGHOST, PGHOSTADDR, PGSSLMODE and the other variables, then its
    // defaults), with no host looked up and no socket opened.
    struct Destination {
        std::vector<std::string> hosts;      // host: names, addresses or socket folders
        std::vector<std::string> addresses;  // hostaddr, entry by entry, or empty
        std::string sslMode;
    };
    // Nothing, with libpq's reason in failure, when libpq cannot make one of it.
    static std::optional<Destination> destination(const std::string& connection, std::string& failure);
    // Why a connection must not be started there, or nothing: a host that is
    // neither loopback nor a socket needs sslmode=verify-full, or a password
    // or other credential could cross the network in the clear.
    static std::optional<std::string> destinationRefusal(const Destination& destination);
    // The destination with every entry that names "localhost" and gives no
    // address pinned to 127.0.0.1: what connect() hands libpq, so that no
    // resolver decides where the local name goes.
    static Destination pinned(Destination destination);
    // Tests only: loopback hosts count as remote (sockets stay local), so a
    // server on loopback can stand for one elsewhere.
    static void setLoopbackCountsAsRemote(bool remote);
    // Tests only: what connect() calls in place of PQconnectdbParams (with
    // expand_dbname) once it let a connection start; empty puts libpq back.
    using Starter = std::function<pg_conn*(const char* const* keywords, const char* const* values)>;
    static void setStarter(Starter starter);
    // "host H database D", the most of a connection setting that is shown or logged.
    static std::string describe(const std::string& connection);
    // A libpq connection with the layer's timeouts and keepalives (the
    // listener's), never started when destinationRefusal() refuses where it
    // would go, and closed again when madeConnectionRefusal() refuses it; null
    // with the reason in failure.
    static pg_conn* connect(const std::string& connection, std::string& failure);

    std::string backendName() const override { return "postgresql"; }
    std::string location() const override { return location_; }
    Reply<Done> begin(bool writing) override;
    Reply<Done> commit() override;
    void rollback() override;
    Reply<Done> lockZone(const std::string& zoneName) override;
    Reply<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& parameters) override;
    int64_t changes() override;
    int64_t serverMilliseconds() override;
    void announceCommit() override;

    // The connection itself, for tests.
    pg_conn* handle() const { return conn_; }

private:
    static pg_conn* start(const char* const* keywords, const char* const* values);
    PostgresSession(pg_conn* conn, std::string location, std::function<int64_t()> clock);
    Reply<Done> exec(const char* sql);
    Reply<Done> makeTables();

    pg_conn* conn_;
    std::string location_;
    std::function<int64_t()> clock_;
    // Statements prepared on this connection, by text and parameter kinds.
    std::map<std::string, std::string, std::less<>> prepared_;
    int64_t changes_ = 0;
};

}  // namespace cloud
