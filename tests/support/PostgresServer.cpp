/*
 * Runs one throwaway PostgreSQL cluster per test process, using server binaries found through
 * PATH, pg_config or a fixed folder. shared builds it on its first call under a lock: a temporary
 * folder, a watchdog shell that stops the server and deletes the folder once the program's end
 * closes its pipe, initdb with trust authentication, and pg_ctl start on a Unix socket, with TCP
 * and TLS added if asked. Later calls return the same server and switch it to TLS when asked.
 * After a failure every call returns null and skipReason says why. Under root, each server command
 * runs as the postgres user.
 */
#include "PostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "tests/support/TestCertificates.h"

namespace testsupport {

namespace {

// Single-quotes text for /bin/sh and turns each ' into '\''; it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A folder counts only if both initdb and pg_ctl in it are executable by this process.
bool hasServerBinaries(const std::filesystem::path& folder) {
    return !folder.empty() && ::access((folder / "initdb").c_str(), X_OK) == 0 &&
           ::access((folder / "pg_ctl").c_str(), X_OK) == 0;
}

std::filesystem::path findBinaries() {
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        // An empty entry between colons gives an empty path, which hasServerBinaries rejects;
        // start runs up to size() so the last entry is tried too.
        for (size_t start = 0; start <= list.size();) {
            const size_t colon = std::min(list.find(':', start), list.size());
            const std::filesystem::path folder = list.substr(start, colon - start);
            if (hasServerBinaries(folder)) return folder;
            start = colon + 1;
        }
    }
    // pg_config --bindir prints the folder of the server programs; its trailing newline is trimmed
    // before the check.
    if (FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        std::string folder = read ? line : "";
        while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) folder.pop_back();
        if (hasServerBinaries(folder)) return folder;
    }
    if (hasServerBinaries("/usr/lib/postgresql/15/bin")) return "/usr/lib/postgresql/15/bin";
    return {};
}

// A port of 127.0.0.1 free now, chosen by the system; 0 when none.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Binding port 0 lets the kernel choose; the port is released again when fd closes, and the
    // server binds it later.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Truncates the file, writes it, then sets exact permissions; returns false if the write or the
// permission change failed.
bool writeFile(const std::filesystem::path& file, const std::string& text, std::filesystem::perms perms) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    std::error_code error;
    std::filesystem::permissions(file, perms, error);
    return out.good() && !error;
}

// State behind shared: the server, whether a start was tried, and the reason a null was returned;
// shared changes it only under sharedMutex.
std::mutex sharedMutex;
std::unique_ptr<PostgresServer> sharedServer;
bool sharedTried = false;
std::string sharedReason;

}  // namespace

std::filesystem::path PostgresServer::binaries() {
    // Searched once per process; an empty path means no server binaries were found.
    static const std::filesystem::path folder = findBinaries();
    return folder;
}

const std::string& PostgresServer::skipReason() { return sharedReason; }

PostgresServer* PostgresServer::shared(Transport transport) {
    std::lock_guard lock(sharedMutex);
    if (sharedTried) {
        // A server first started without TLS is restarted with it the first time TLS is asked for;
        // if that fails, the server is dropped and every later call returns null.
        if (sharedServer && transport == Transport::SocketAndTls && !sharedServer->tls_ && !sharedServer->useTls()) {
            sharedReason =
                "the PostgreSQL server did not start again with TLS; its log is in " + sharedServer->folder_.string();
            sharedServer.reset();
        }
        return sharedServer.get();
    }
    // Only one attempt is made per process; a failure is remembered and reported to every later
    // caller.
    sharedTried = true;
    std::unique_ptr<PostgresServer> server(new PostgresServer());
    server->bin_ = binaries();
    if (server->bin_.empty()) {
        sharedReason = kMissingBinaries;
        return nullptr;
    }
    server->uid_ = ::getuid();
    server->gid_ = ::getgid();
    // PostgreSQL refuses to run as root, so under root every command runs as the postgres account,
    // and its folder is handed over to that account.
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("postgres");
        if (!user) {
            sharedReason = "PostgreSQL cannot run as root and there is no postgres user: run scripts/setup";
            return nullptr;
        }
        server->uid_ = user->pw_uid;
        server->gid_ = user->pw_gid;
        server->switchUser_ = true;
    }
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the path of the new folder.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavlo-pg-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        sharedReason = "no temporary folder for the PostgreSQL server";
        return nullptr;
    }
    server->folder_ = pattern;
    if (server->switchUser_ && ::chown(pattern.c_str(), server->uid_, server->gid_) != 0) {
        std::filesystem::remove_all(server->folder_);
        sharedReason = "the PostgreSQL server's folder cannot be given to the postgres user";
        return nullptr;
    }

    // The watchdog: when this program's end closes the pipe, it stops the
    // server and removes the folder, after a crash too.
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0) {
        std::filesystem::remove_all(server->folder_);
        sharedReason = "no pipe for the PostgreSQL watchdog";
        return nullptr;
    }
    // The shell blocks on cat until every write end of the pipe is closed, then stops the server
    // at once and removes the folder.
    const std::string script =
        "cat >/dev/null; " +
        server->asServerUser(quoted((server->bin_ / "pg_ctl").string()) + " stop -m immediate -D " +
                             quoted((server->folder_ / "data").string())) +
        " >/dev/null 2>&1; rm -rf " + quoted(server->folder_.string());
    const pid_t watchdog = ::fork();
    if (watchdog == 0) {
        ::dup2(pipes[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setsid();  // not stopped with the program's process group
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipes[0]);
    // Both ends were made close-on-exec, so the exec'd shell holds only the read end; its cat ends
    // when this process exits or the destructor closes this end.
    server->watchdog_ = pipes[1];
    server->watchdogPid_ = watchdog;

    const std::string data = (server->folder_ / "data").string();
    // A port is chosen even in socket-only mode, because it also names the Unix socket file.
    server->port_ = freePort();
    // Trust authentication with user postgres lets tests connect without a password; --no-sync
    // makes initdb faster.
    if (!server->run({(server->bin_ / "initdb").string(), "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                      "--no-locale", "--no-sync", "--no-instructions"}) ||
        // The socket only: a TCP client is let in by a line a test adds.
        !writeFile(server->hbaFile(), "local all all trust\n",
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) ||
        server->port_ == 0 || (transport == Transport::SocketAndTls && !server->useTls()) ||
        (!server->tls_ && !server->start())) {
        sharedReason = "the PostgreSQL server did not start; its log is in " + server->folder_.string();
        return nullptr;  // the watchdog cleans up at exit
    }
    sharedServer = std::move(server);
    // Stopped at a normal exit before the static objects go.
    std::atexit([] {
        std::lock_guard lock(sharedMutex);
        sharedServer.reset();
    });
    return sharedServer.get();
}

// Wraps a shell command with setpriv only when running as root, and clears the supplementary
// groups.
std::string PostgresServer::asServerUser(const std::string& command) const {
    if (!switchUser_) return command;
    return "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) + " --clear-groups " +
           command;
}

// Runs a program directly, without a shell, and waits for it; its output is appended to the
// folder's log, and true means exit status 0. When switching user, the groups, then the gid, then
// the uid are dropped in that order, because setgid needs root.
bool PostgresServer::run(const std::vector<std::string>& arguments) {
    const std::string log = (folder_ / "log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (switchUser_) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
        }
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A failed fork gives pid -1, which counts as failure.
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the certificate and key, stops the server if it is running, then starts it again with TLS
// options; tls_ is set before start so those options include ssl.
bool PostgresServer::useTls() {
    // The chain (leaf and intermediate) and its key, readable by the server's user only.
    const ServerIdentity identity = TestCertificates::shared().identity(TestCertificates::Leaf::Good);
    const auto owner = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const auto certificate = folder_ / "server.crt", key = folder_ / "server.key";
    if (!writeFile(certificate, identity.chainPEM, owner) || !writeFile(key, identity.privateKeyPEM, owner) ||
        (switchUser_ && (::chown(certificate.c_str(), uid_, gid_) != 0 || ::chown(key.c_str(), uid_, gid_) != 0)))
        return false;
    // The server is treated as running if TLS was already on or pg_ctl's pid file exists in the
    // data folder.
    const bool running = tls_ || ::access((folder_ / "data" / "postmaster.pid").c_str(), F_OK) == 0;
    if (running && !run({(bin_ / "pg_ctl").string(), "stop", "-m", "fast", "-D", (folder_ / "data").string()}))
        return false;
    tls_ = true;
    return start();
}

std::string PostgresServer::certificateAuthority() { return TestCertificates::shared().rootA().certificatePEM; }

std::map<std::string, std::string> PostgresServer::administratorEnvironment() const {
    // A PGHOST that is a folder path makes libpq connect over the Unix socket in that folder.
    return {{"PGHOST", folder_.string()}, {"PGPORT", std::to_string(port_)}, {"PGUSER", "postgres"}};
}

// -k puts the socket in the private folder, and the durability settings are turned off to make
// tests faster; without TLS, listen_addresses is empty, so only the socket is open.
bool PostgresServer::start() {
    std::string options = "-k " + folder_.string() + " -p " + std::to_string(port_) +
                          " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    if (tls_)
        options += " -c listen_addresses=127.0.0.1 -c ssl=on -c ssl_cert_file=" + (folder_ / "server.crt").string() +
                   " -c ssl_key_file=" + (folder_ / "server.key").string();
    else options += " -c listen_addresses=''";
    // -w makes pg_ctl wait up to 60 seconds for the server to accept connections before it
    // returns.
    return run({(bin_ / "pg_ctl").string(), "start", "-w", "-t", "60", "-D", (folder_ / "data").string(), "-l",
                (folder_ / "server.log").string(), "-o", options});
}

bool PostgresServer::stop() {
    return run({(bin_ / "pg_ctl").string(), "stop", "-m", "immediate", "-D", (folder_ / "data").string()});
}

PostgresServer::~PostgresServer() {
    // Closing the write end lets the watchdog's cat finish, so it stops the server and removes the
    // folder; the wait below lets that finish before the destructor returns.
    if (watchdog_ >= 0) ::close(watchdog_);
    if (watchdogPid_ > 0) {
        int status = 0;
        while (::waitpid(watchdogPid_, &status, 0) < 0 && errno == EINTR) {}
    }
}

std::string PostgresServer::connection(const std::string& database) const {
    // Connects over the Unix socket in folder_ as postgres, which the pg_hba line trusts.
    return "host=" + folder_.string() + " port=" + std::to_string(port_) + " dbname=" + database + " user=postgres";
}

bool PostgresServer::createDatabase(const std::string& database) {
    PGconn* conn = PQconnectdb(connection("postgres").c_str());
    bool made = false;
    if (PQstatus(conn) == CONNECTION_OK) {
        // The name is double-quoted as given; a failure is reported to the test as a non-fatal
        // failure, and false is returned.
        PGresult* result = PQexec(conn, ("CREATE DATABASE \"" + database + "\" STRATEGY = FILE_COPY").c_str());
        made = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!made) ADD_FAILURE() << PQresultErrorMessage(result);
        PQclear(result);
    } else {
        ADD_FAILURE() << PQerrorMessage(conn);
    }
    PQfinish(conn);
    return made;
}

std::string PostgresServer::databaseForCurrentTest() {
    // The name is t plus a counter for this server, followed by the suite and test names
    // lowercased with every non-alphanumeric character dropped, for at most 60 characters; the
    // third call in Store.Save gives t3storesave. An empty string means the database was not made.
    std::string name = "t" + std::to_string(++databases_);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        for (char c : std::string(info->test_suite_name()) + "_" + info->name())
            if (std::isalnum(static_cast<unsigned char>(c)) && name.size() < 60)
                name += static_cast<char>(std::tolower(c));
    }
    return createDatabase(name) ? connection(name) : std::string();
}

}  // namespace testsupport
