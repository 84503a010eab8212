#pragma once
// One PostgreSQL server per test program, with a database per test: initdb
// and pg_ctl (found on PATH, in `pg_config --bindir` or
// /usr/lib/postgresql/15/bin) in a temporary folder, listening on a Unix
// socket in that folder, run as the `postgres` user when the program runs as
// root (initdb refuses root). Asked for TLS, it also listens on a free port of
// 127.0.0.1 with ssl on and a certificate for localhost and 127.0.0.1 issued
// under the tests' authority (TestCertificates, root A); pg_hba.conf lets the
// socket in only, so a TCP client needs a line a test adds, as an
// administrator would. A watchdog process stops it with `-m immediate` and
// removes the folder when the program ends, however it ends. Without the
// binaries, shared() is null and skipReason() says why.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PostgresServer {
public:
    static constexpr const char* kMissingBinaries = "PostgreSQL server binaries not found: run scripts/setup";

    enum class Transport { Socket, SocketAndTls };

    // The program's server, started on first use; null when it cannot run. A
    // server running without TLS when it is asked for is restarted with it
    // (same data, port and socket).
    static PostgresServer* shared(Transport transport = Transport::Socket);
    static const std::string& skipReason();
    // The folder holding initdb and pg_ctl, or empty.
    static std::filesystem::path binaries();

    // The socket folder (also the server's temporary folder).
    const std::filesystem::path& folder() const { return folder_; }
    // libpq keywords reaching database on this server's socket as its superuser.
    std::string connection(const std::string& database) const;
    // The port: of the socket's name and, with TLS, of 127.0.0.1.
    int port() const { return port_; }
    // The authority (PEM) the TLS certificate is issued under: a client's root.crt.
    static std::string certificateAuthority();
    // The server's pg_hba.conf; a line added takes effect at the next reload.
    std::filesystem::path hbaFile() const { return folder_ / "data" / "pg_hba.conf"; }
    // PGHOST, PGPORT and PGUSER for the server's own programs (createuser,
    // psql) run as its administrator over the socket.
    std::map<std::string, std::string> administratorEnvironment() const;
    // Makes an empty database; false when the server refused.
    bool createDatabase(const std::string& database);
    // A fresh database for the running test (its name from the suite and test,
    // made unique), answered as its connection; empty on failure.
    std::string databaseForCurrentTest();

    // Stops the server at once (-m immediate), as a crash would; start()
    // brings it back over the same data and socket.
    bool stop();
    bool start();

    ~PostgresServer();

private:
    PostgresServer() = default;
    bool run(const std::vector<std::string>& arguments);
    bool useTls();
    std::string asServerUser(const std::string& command) const;

    std::filesystem::path bin_;
    std::filesystem::path folder_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool switchUser_ = false;
    int watchdog_ = -1;
    pid_t watchdogPid_ = -1;
    int databases_ = 0;
    int port_ = 0;
    bool tls_ = false;
};

}  // namespace testsupport
