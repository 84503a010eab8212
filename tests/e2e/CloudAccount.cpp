/*
 * Sets up the cloud account a test's devices share: a folder holding the embedded store, or a
 * PostgreSQL database reached either over the socket or through a role, database and pg_hba.conf
 * line of its own. make builds the account and runs the tavlo-cloud tool's use command once so the
 * first connection makes the tables. After that, use points each device at it, and tool, dump,
 * addFault and sql act on the store as a third device or directly. The free functions at the end
 * read and write settings suites by pointing XDG_CONFIG_HOME at a device's folder for the length
 * of each call.
 */
#include "CloudAccount.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "DeviceProcess.h"
#include "platform/cloud/Configuration.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/LockedDatabase.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/Wait.h"

namespace e2e {

namespace fs = std::filesystem;
using foundation::PlistValue;

// Suffix for parameterized test names, so each back-end's runs are told apart.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Postgresql ? "Postgresql" : "Embedded";
}

using testsupport::PostgresServer;

// The README route has to make the role and database before prepareComputer runs, because
// prepareComputer writes database_, role_ and password_ into .pgpass. The socket route only
// borrows the database the shared server makes for the current test.
std::unique_ptr<CloudAccount> CloudAccount::make(Backend backend, const fs::path& root, std::string& whyNot,
                                                 Access access) {
    std::unique_ptr<CloudAccount> account(new CloudAccount(backend, root));
    fs::create_directories(root / "tool" / "config");
    if (backend == Backend::Postgresql) {
        account->access_ = access;
        auto* server =
            PostgresServer::shared(access == Access::AsTheReadmeSays ? PostgresServer::Transport::SocketAndTls
                                                                     : PostgresServer::Transport::Socket);
        if (!server) {
            whyNot = PostgresServer::skipReason();
            return nullptr;
        }
        if (access == Access::AsTheReadmeSays) {
            if (!account->makeRoleAndDatabase(whyNot)) return nullptr;
            if (auto prepared = account->prepareComputer(root / "tool", PostgresServer::certificateAuthority());
                !prepared) {
                whyNot = prepared.message();
                return nullptr;
            }
        } else {
            // Over the socket the devices and the superuser use one connection string, so
            // connection_ and administration_ are the same.
            account->connection_ = account->administration_ = server->databaseForCurrentTest();
            if (account->connection_.empty()) {
                whyNot = "the PostgreSQL server made no database for the test";
                return nullptr;
            }
        }
    }
    // The first connection makes the tables. A pg_hba.conf line just added
    // is taken by the server a moment after its reload is asked for.
    testsupport::CommandResult used;
    // The lambda's true ends the wait. A failure whose output mentions pg_hba.conf is retried
    // every 100 ms for up to 10 s, for the server's reload. Any other failure ends the wait at
    // once, and so does success.
    testsupport::waitUntil(
        [&] {
            used =
                testsupport::runCommand(account->useArguments(), std::chrono::seconds(30), account->toolEnvironment());
            return used.status == 0 || used.output.find("pg_hba.conf") == std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    // used holds the last attempt, so a failure that lasted past the 10 s is reported with that
    // attempt's output.
    if (used.status != 0) {
        whyNot = "tavlo-cloud use failed: " + used.output;
        return nullptr;
    }
    return account;
}

// The PostgreSQL form passes the connection string. The embedded form passes the store's folder,
// root_/storeFolder_.
std::vector<std::string> CloudAccount::useArguments() const {
    if (backend_ == Backend::Postgresql)
        return {TAVLO_CLOUD_TOOL, "use", "postgresql", connection_, "--account", accountName_};
    return {TAVLO_CLOUD_TOOL, "use", "embedded", (root_ / storeFolder_).string(), "--account", accountName_};
}

// The copy keeps the back-end, root and access, then takes its own name and its own tool and store
// folders. For example, another("two") uses tool-two and store-two. The README route is refused
// because its role, database and files are made for one account only.
std::unique_ptr<CloudAccount> CloudAccount::another(const std::string& name) const {
    std::unique_ptr<CloudAccount> account(new CloudAccount(*this));
    account->accountName_ = name;
    account->toolFolder_ = "tool-" + name;
    account->storeFolder_ = "store-" + name;
    if (backend_ == Backend::Postgresql) {
        if (access_ != Access::Socket) return nullptr;
        auto* server = PostgresServer::shared(PostgresServer::Transport::Socket);
        if (!server) return nullptr;
        account->connection_ = account->administration_ = server->databaseForCurrentTest();
        if (account->connection_.empty()) return nullptr;
    }
    // Run with the new account's tool environment, so its choice is kept in tool-<name>, apart
    // from the first account's tool.
    auto used = testsupport::runCommand(account->useArguments(), std::chrono::seconds(30), account->toolEnvironment());
    if (used.status != 0) return nullptr;
    return account;
}

// The static counter runs across every account the test program makes, so roles come out as e2e1,
// e2e2 and so on, with databases tavlo_e2e1, tavlo_e2e2. No two tests share a role on the shared
// server.
bool CloudAccount::makeRoleAndDatabase(std::string& whyNot) {
    auto* server = PostgresServer::shared(PostgresServer::Transport::SocketAndTls);
    // The server is the program's own: a role a test.
    static int accounts = 0;
    role_ = "e2e" + std::to_string(++accounts);
    database_ = "tavlo_" + role_;
    std::mt19937_64 random(std::random_device{}());
    password_ = "pw" + std::to_string(random());
    // The administrator's commands, run over the socket as postgres (the
    // README's sudo -u postgres). createuser asks the terminal for the
    // password twice, or standard input when there is none: setsid leaves
    // it none.
    const auto administrator = server->administratorEnvironment();
    const auto limit = std::chrono::seconds(30);
    auto step = [&](const std::vector<std::string>& command) {
        auto result = testsupport::runCommand(command, limit, administrator);
        // The last two arguments name the step. For the createdb step that is, for example, "e2e1
        // tavlo_e2e1: " followed by the tool's output.
        if (result.status != 0) whyNot = command[command.size() - 2] + " " + command.back() + ": " + result.output;
        return result.status == 0;
    };
    // In the script, $0 is createuser, $1 the role and $2 the password. printf feeds the password
    // twice, once for each prompt. setsid leaves createuser without a terminal so it reads the
    // pipe, -w makes the exit status createuser's, and 2>&1 puts its errors in the output.
    if (!step({"sh", "-c", "printf '%s\n%s\n' \"$2\" \"$2\" | setsid -w \"$0\" --pwprompt \"$1\" 2>&1", "createuser",
               role_, password_}) ||
        !step({"createdb", "--owner", role_, database_}))
        return false;
    {
        // The README's line, loopback in place of the network's addresses.
        std::ofstream hba(server->hbaFile(), std::ios::app);
        // hostssl admits only TLS connections, and scram-sha-256 asks for the password, which the
        // device finds in .pgpass.
        hba << "hostssl  " << database_ << "  " << role_ << "  127.0.0.1/32  scram-sha-256\n";
        if (!hba.good()) {
            whyNot = "pg_hba.conf was not written";
            return false;
        }
    }
    // Without the reload the server would not read the new line. make's retry covers the moment
    // before it takes effect.
    if (!step({"psql", "-c", "SELECT pg_reload_conf()"})) return false;
    // verify-full checks the server's certificate against root.crt and that it names localhost,
    // the host this string connects to.
    connection_ = "host=localhost port=" + std::to_string(server->port()) + " dbname=" + database_ + " user=" + role_ +
                  " sslmode=verify-full";
    administration_ = server->connection(database_);
    return true;
}

::testing::AssertionResult CloudAccount::prepareComputer(const fs::path& home, const std::string& authorityPEM) const {
    // Socket access needs no files on the computer, so it succeeds without writing any.
    if (access_ != Access::AsTheReadmeSays) return ::testing::AssertionSuccess();
    std::error_code error;
    fs::create_directories(home / ".postgresql", error);
    // ~/.postgresql/root.crt is where libpq looks for the authority when sslmode asks it to verify
    // the server. trunc replaces the file left by an earlier call.
    std::ofstream(home / ".postgresql" / "root.crt", std::ios::trunc) << authorityPEM;
    // .pgpass lines read host:port:database:user:password, matching the fields of connection_.
    std::ofstream(home / ".pgpass", std::ios::trunc) << "localhost:" << PostgresServer::shared()->port() << ":"
                                                     << database_ << ":" << role_ << ":" << password_ << "\n";
    // chmod 600 ~/.pgpass: libpq ignores a password file others may read.
    fs::permissions(home / ".pgpass", fs::perms::owner_read | fs::perms::owner_write, error);
    // Failed writes to the two files are not checked one by one. The error from the folder or the
    // permissions, or a missing root.crt, stands for them all.
    if (error || !fs::exists(home / ".postgresql" / "root.crt"))
        return ::testing::AssertionFailure() << "the PostgreSQL files of " << home << " were not written";
    return ::testing::AssertionSuccess();
}

// std::map::insert keeps a key that is already present, so XDG values already set by
// homeEnvironment are not replaced.
std::map<std::string, std::string> CloudAccount::toolEnvironment() const {
    const fs::path home = root_ / toolFolder_;
    auto environment = homeEnvironment(home);
    environment.insert({{"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()},
                        {"XDG_CACHE_HOME", (home / "cache").string()}});
    return environment;
}

::testing::AssertionResult CloudAccount::use(const DeviceProcess& device) {
    // On the socket route prepareComputer succeeds without writing anything, so this check only
    // matters on the README route.
    if (auto prepared = prepareComputer(device.home(), PostgresServer::certificateAuthority()); !prepared)
        return prepared;
    // Run in the device's own environment, so the choice lands in that device's folders and not
    // the tool's.
    auto used = testsupport::runCommand(useArguments(), std::chrono::seconds(30), device.environment());
    if (used.status != 0)
        return ::testing::AssertionFailure() << "tavlo-cloud use for " << device.name() << ": " << used.output;
    // Written after use succeeds, into the cloud configuration suite, so the device checks for
    // pushes every 2 s and waits at least 20 s between error reconciles.
    return writeSettings(device.configHome(), cloud::Configuration::kSuiteName,
                         {{cloud::Configuration::kPushCheckIntervalKey, PlistValue(kPushCheckInterval)},
                          {"ErrorReconcileInterval", PlistValue(kErrorReconcileInterval)}});
}

testsupport::CommandResult CloudAccount::tool(const std::vector<std::string>& arguments,
                                              std::chrono::seconds timeout) const {
    std::vector<std::string> argv{TAVLO_CLOUD_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testsupport::runCommand(argv, timeout, toolEnvironment());
}

::testing::AssertionResult CloudAccount::toolSucceeds(const std::vector<std::string>& arguments) const {
    auto result = tool(arguments);
    if (result.status == 0) return ::testing::AssertionSuccess();
    // Rebuilds the command line for the failure message, without the tool's path.
    std::string line = "tavlo-cloud";
    for (const auto& a : arguments) line += " " + a;
    return ::testing::AssertionFailure() << line << ": exit " << result.status << "\n" << result.output;
}

// The dump is one JSON value per line. Blank lines are skipped, and one line that does not parse
// makes the whole dump nothing, not a shorter list.
std::optional<std::vector<PlistValue>> CloudAccount::dump() const {
    auto result = tool({"dump", kZone});
    if (result.status != 0) return std::nullopt;
    std::vector<PlistValue> out;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        // The last line may have no newline; it is read up to the end of the output.
        if (end == std::string::npos) end = result.output.size();
        if (end > start) {
            auto value = foundation::JSON::read(std::string_view(result.output).substr(start, end - start));
            if (!value) return std::nullopt;
            out.push_back(value.value());
        }
        // Steps past the newline. After the last line start is size + 1, which ends the loop.
        start = end + 1;
    }
    return out;
}

::testing::AssertionResult CloudAccount::addFault(const Fault& fault) const {
    // The optional parts are passed only when set: occurrence 0 means every time, and a
    // retry-after of 0 or less is omitted.
    std::vector<std::string> args{"fault", "add", fault.operation, std::to_string(fault.code)};
    if (!fault.device.empty()) args.insert(args.end(), {"--device", fault.device});
    if (!fault.record.empty()) args.insert(args.end(), {"--record", fault.record});
    if (fault.occurrence) args.insert(args.end(), {"--occurrence", std::to_string(fault.occurrence)});
    if (fault.retryAfter > 0) args.insert(args.end(), {"--retry-after", std::to_string(fault.retryAfter)});
    return toolSucceeds(args);
}

::testing::AssertionResult CloudAccount::takeOffline(const std::string& deviceID, int code) const {
    if (deviceID.empty()) return ::testing::AssertionFailure() << "no device identifier";
    // One rule for each operation, device-scoped. The first failure is returned, and rules added
    // before it stay in place.
    for (const char* operation : {"modify", "fetch", "fetch-changes", "fetch-zone", "modify-zones",
                                  "modify-subscriptions", "fetch-subscriptions", "account-status"}) {
        Fault fault;
        fault.operation = operation;
        fault.code = code;
        fault.device = deviceID;
        auto added = addFault(fault);
        if (!added) return added;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CloudAccount::clearFaults() const { return toolSucceeds({"fault", "clear"}); }

::testing::AssertionResult CloudAccount::sql(const std::string& statement) const {
    // ON_ERROR_STOP makes psql's exit status non-zero when the statement fails. On the embedded
    // back-end, sqlite3 opens the store's cloud.sqlite file directly.
    auto result =
        backend_ == Backend::Postgresql
            ? testsupport::runCommand({"psql", "-q", "-v", "ON_ERROR_STOP=1", administration_, "-c", statement},
                                      std::chrono::seconds(30))
            : testsupport::runCommand({"sqlite3", (root_ / storeFolder_ / "cloud.sqlite").string(), statement},
                                      std::chrono::seconds(30));
    if (result.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << statement << ": exit " << result.status << "\n" << result.output;
}

namespace {

class EmbeddedHold : public CloudAccount::WriteHold {
public:
    // The lock is taken as a writer when the hold is made, and held() reports whether that worked.
    explicit EmbeddedHold(const fs::path& file) : lock_(file, testsupport::LockedDatabase::Mode::Writer) {}
    bool held() const { return lock_.locked(); }

private:
    testsupport::LockedDatabase lock_;
};

// A psql session holding the records table in a transaction; readers go on.
class PostgresHold : public CloudAccount::WriteHold {
public:
    // EXCLUSIVE mode lets plain reads of records go on but blocks writes. The SELECT prints "held"
    // only once the lock is granted, and -t -A leave that word alone on its line, so waitForLine
    // sees it.
    explicit PostgresHold(const std::string& connection) {
        session_ = testsupport::ChildProcess::start({"psql", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", connection}, {},
                                                    testsupport::ChildProcess::Input::Pipe);
        held_ = session_ && session_->writeInput("BEGIN;\nLOCK TABLE records IN EXCLUSIVE MODE;\nSELECT 'held';\n") &&
                session_->waitForLine("held", std::chrono::seconds(30));
    }
    // COMMIT ends the transaction and frees the table. Closing input lets psql exit, and the wait
    // lets it finish before the hold is gone.
    ~PostgresHold() override {
        if (!session_) return;
        session_->writeInput("COMMIT;\n");
        session_->closeInput();
        session_->wait(std::chrono::seconds(30));
    }
    bool held() const { return held_; }

private:
    std::unique_ptr<testsupport::ChildProcess> session_;
    bool held_ = false;
};

}  // namespace

// A hold that was not taken is dropped and the caller gets null, not a hold that blocks nothing.
std::unique_ptr<CloudAccount::WriteHold> CloudAccount::holdWrites() const {
    if (backend_ == Backend::Postgresql) {
        auto hold = std::make_unique<PostgresHold>(administration_);
        return hold->held() ? std::move(hold) : nullptr;
    }
    auto hold = std::make_unique<EmbeddedHold>(root_ / storeFolder_ / "cloud.sqlite");
    return hold->held() ? std::move(hold) : nullptr;
}

// On the embedded back-end both return false without touching any server.
bool CloudAccount::stopServer() const {
    auto* server = PostgresServer::shared();
    return backend_ == Backend::Postgresql && server && server->stop();
}

bool CloudAccount::startServer() const {
    auto* server = PostgresServer::shared();
    return backend_ == Backend::Postgresql && server && server->start();
}

namespace {

// Runs body with XDG_CONFIG_HOME pointing at configHome, where suites are found
// (read afresh for each path).
template <class Body>
auto inSettingsFolder(const fs::path& configHome, Body body) {
    // The previous value is copied because setenv may invalidate the pointer getenv returned.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    auto result = body();
    // Restores the caller's environment whatever body returned, unsetting the variable when it had
    // none.
    if (saved) ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    return result;
}

}  // namespace

::testing::AssertionResult writeSettings(const fs::path& configHome, const std::string& suite,
                                         const std::map<std::string, PlistValue>& values) {
    // The suite is opened inside the swap so it is found under configHome. The result is whether
    // synchronize wrote it.
    const bool written = inSettingsFolder(configHome, [&] {
        auto defaults = foundation::UserDefaults::suite(suite);
        for (const auto& [key, value] : values) defaults->setObject(value, key);
        return defaults->synchronize();
    });
    if (!written)
        return ::testing::AssertionFailure() << "the suite " << suite << " in " << configHome << " was not written";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult writeSettingsForRunningProgram(const fs::path& configHome, const std::string& suite,
                                                          const std::map<std::string, PlistValue>& values,
                                                          std::chrono::seconds timeout) {
    // Watched before the write, so the program's read cannot come unseen.
    // This process reads the file before it writes and not after: a file
    // closed unwritten after the last write of it is the program reading.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Closer closes the inotify descriptor on every return below.
    if (watch < 0) return ::testing::AssertionFailure() << "inotify: " << std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{watch};
    // The watch is on configHome/Tavlo, the folder where this code expects the suite's file.
    const fs::path folder = configHome / "Tavlo";
    // A read shows as a close without writing. A write shows as a close after writing or as a file
    // renamed into the folder.
    if (::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO) < 0)
        return ::testing::AssertionFailure() << "inotify on " << folder << ": " << std::strerror(errno);
    if (auto written = writeSettings(configHome, suite, values); !written) return written;
    // Events for any other file in the folder are ignored.
    const std::string file = suite + ".plist";
    // Events read so far: true for a write of the file, false for a read.
    std::vector<bool> events;
    auto readEvents = [&] {
        alignas(struct inotify_event) char buffer[16384];
        // The descriptor is non-blocking, so read fails once nothing is queued, and that ends the
        // loop.
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                // len is above zero only for events naming a file in the watched folder. A close
                // without writing counts as a read (false); anything else counts as a write
                // (true).
                if (event->len > 0 && file == event->name) events.push_back((event->mask & IN_CLOSE_NOWRITE) == 0);
                // Each event is its header followed by len bytes of name.
                at += sizeof(struct inotify_event) + event->len;
            }
        }
    };
    // Takes in this process's own read and write of the file, done by writeSettings.
    readEvents();
    const auto last = std::find(events.rbegin(), events.rend(), true);
    if (last == events.rend()) return ::testing::AssertionFailure() << "no write of " << file << " was seen";
    // from is the index just after the last write. For events {false, true, true, false} the last
    // true is at index 2, found one step from the back; rend − last = 3, so the read at index 3
    // counts.
    size_t from = static_cast<size_t>(events.rend() - last);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only a read after the last write counts: a read before it was this process reading
        // before it wrote.
        if (std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), false) != events.end())
            return ::testing::AssertionSuccess();
        // Checked after the scan, so events that arrived in the last wait still count before the
        // time-out fails.
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "the program did not read " << folder / file << " within "
                                                 << timeout.count() << " s of its change";
        // Waits up to 100 ms for events. Whatever poll returns, the loop reads and checks again.
        struct pollfd ready {
            watch, POLLIN, 0
        };
        ::poll(&ready, 1, 100);
        readEvents();
    }
}

// The suite is opened inside the swap on each call, so it is found under the configHome given each
// time.
PlistValue readSetting(const fs::path& configHome, const std::string& suite, const std::string& key) {
    return inSettingsFolder(configHome, [&] {
        // A read takes the file again once another process has replaced it.
        return foundation::UserDefaults::suite(suite)->objectForKey(key);
    });
}

}  // namespace e2e
