/*
 * Keeps a cloud record store in SQL tables reached through one SqlSession. It covers zones,
 * records with chunked and deduplicated asset files, per-zone change feeds answered with change
 * tokens, subscriptions that decide when a device gets a push, a small key-value store, and faults
 * injected from a table. Each public method holds mutex_, and most wrap their statements in a
 * Transaction that rolls back on any early return. Writes lock the zones they touch, number each
 * change from the zone's counter and leave tombstones for deletions. fetchChanges and takePush
 * later read back those change numbers, incarnations and horizons.
 */
#include "ZoneServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "ByteCodec.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NumberText.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UTF8.h"
#include "platform/foundation/UUID.h"

namespace cloud {

namespace {

// Assets live in the store as chunks; a record's field holds this internal
// kind (size and SHA-256 of the whole file) and is turned into a file when the
// record is delivered.
constexpr uint8_t kStoredAssetKind = 200;

// The SQL here is what SQLite and PostgreSQL both take (upserts with ON
// CONFLICT), so every back-end runs the same statements; "?" parameters are
// the back-end's to translate.
constexpr const char* kSetMeta =
    "INSERT INTO meta(key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Draws 64 random bits and writes them as 16 lowercase hex digits, lowest nibble first. For
// example, bits ending in 0x2f give a tag that starts "f2". The generator is per thread, so
// concurrent callers never share its state.
std::string randomTag() {
    thread_local std::mt19937_64 generator(std::random_device{}());
    static const char* kDigits = "0123456789abcdef";
    std::string tag;
    uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4) tag.push_back(kDigits[bits & 15]);
    return tag;
}

// Writes the size, then the hash, through ByteCodec; parseStoredAsset reads the same layout back.
std::string storedAssetBytes(int64_t size, const std::string& sha) {
    std::string out;
    ByteCodec::putI64(out, size);
    ByteCodec::putBytes(out, sha);
    return out;
}

// Reads a size and a hash, in that order. Any bytes left over make the value invalid, as does a
// missing part, so only the exact layout from storedAssetBytes is accepted.
std::optional<std::pair<int64_t, std::string>> parseStoredAsset(const foundation::Data& bytes) {
    std::string_view in(reinterpret_cast<const char*>(bytes.bytes()), bytes.length());
    auto size = ByteCodec::getI64(in);
    auto sha = ByteCodec::getBytes(in, 64);
    if (!size || !sha || !in.empty()) return std::nullopt;
    return std::pair(*size, *sha);
}

// Names are text: valid UTF-8 without NUL. PostgreSQL's text cannot hold
// anything else, so both back-ends refuse such a name rather than one of them
// keeping a different name than was sent.
bool storableName(std::string_view name) {
    // The loop relies on decodeUTF8 moving i past each sequence. Only a real U+FFFD, spelled as
    // its three bytes, may decode to the replacement character. Any other sequence that decodes to
    // it is malformed text and refuses the name. An empty name passes.
    for (size_t i = 0; i < name.size();) {
        if (name[i] == '\0') return false;
        const size_t at = i;
        if (foundation::decodeUTF8(name, i) == foundation::kReplacementCharacter &&
            name.substr(at, i - at) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

// Returns the field's UnknownValue only when its kind is the internal stored-asset kind, so
// callers can tell stored assets apart from other unknown values.
const UnknownValue* storedAsset(const FieldValue& value) {
    const auto* unknown = std::get_if<UnknownValue>(&value);
    return unknown && unknown->kind == kStoredAssetKind ? unknown : nullptr;
}

}  // namespace

// An integer is returned as is, and a real is truncated toward zero, so 3.9 gives 3. NULL, text
// and blobs give the fallback.
int64_t sqlInteger(const SqlValue& value, int64_t fallback) {
    if (const auto* v = std::get_if<int64_t>(&value)) return *v;
    if (const auto* v = std::get_if<double>(&value)) return static_cast<int64_t>(*v);
    return fallback;
}

// Integers widen to double. Anything else, NULL included, gives the fallback.
double sqlReal(const SqlValue& value, double fallback) {
    if (const auto* v = std::get_if<double>(&value)) return *v;
    if (const auto* v = std::get_if<int64_t>(&value)) return static_cast<double>(*v);
    return fallback;
}

// Blobs come back as their raw bytes and integers as decimal text. NULL and reals both give an
// empty string, so callers cannot tell them from stored empty text.
std::string sqlText(const SqlValue& value) {
    if (const auto* v = std::get_if<std::string>(&value)) return *v;
    if (const auto* v = std::get_if<SqlBlob>(&value)) return v->bytes;
    if (const auto* v = std::get_if<int64_t>(&value)) return std::to_string(*v);
    return {};
}

// A transaction that rolls back unless committed.
class ZoneServer::Transaction {
public:
    // Holds a reference to the session, so the session must outlive the transaction.
    explicit Transaction(SqlSession& session) : session_(session) {}
    // Rolls back only a transaction that began and was never committed. Every early return in a
    // method therefore undoes what it wrote.
    ~Transaction() {
        if (open_) session_.rollback();
    }
    // open_ is set only when begin succeeds, so a failed begin never leads to a rollback.
    Reply<Done> begin(bool writing) {
        auto reply = session_.begin(writing);
        open_ = reply.ok();
        return reply;
    }
    // open_ is cleared first, so a commit that fails is rolled back once, here, and not again by
    // the destructor.
    Reply<Done> commit() {
        open_ = false;
        auto reply = session_.commit();
        if (!reply) session_.rollback();
        return reply;
    }

private:
    SqlSession& session_;
    bool open_ = false;
};

// An asset read once: its bytes are held whole only here, and each chunk is
// copied out only while it is sent.
struct ZoneServer::PreparedAsset {
    // Length of the whole file in bytes; stored with the hash in the record's field and checked on
    // download.
    int64_t size = 0;
    // SHA-256 of the whole file as ByteCodec::sha256Hex gives it; compared with the joined chunks
    // on download.
    std::string sha;
    // The file's bytes; storeAsset slices the chunks out of this string.
    std::string contents;
    // A file of 2.5 chunks' length has three hashes, the last for a short chunk. An empty file has
    // none, so it stores no chunk rows.
    std::vector<std::string> hashes;  // of each kAssetChunkBytes chunk, in order
};

// Copy of one zones row. modifyRecords edits these copies and writes them back once at the end of
// its transaction.
struct ZoneServer::ZoneRow {
    // Random UUID text. Tokens and seen rows record it, and a new value makes every older token
    // and seen row stale.
    std::string incarnation;
    // Number the zone's next change will get, so the latest change is nextChange - 1. A new zone
    // starts at 1, so 0 means "nothing yet".
    int64_t nextChange = 1;
    // Milliseconds of the zone's last write; each later write in the zone is stamped at least one
    // above it.
    int64_t lastMilliseconds = 0;
    // Change number below which tokens are refused, because the tombstones for those changes have
    // been removed.
    int64_t horizon = 0;
};

// Owns the session from here on. Nothing touches the store until open is called.
ZoneServer::ZoneServer(std::unique_ptr<SqlSession> session, Options options)
    : session_(std::move(session)), options_(std::move(options)) {}

ZoneServer::~ZoneServer() = default;

// Passes straight to the session. It takes no lock, so callers must already hold mutex_.
Reply<std::vector<SqlRow>> ZoneServer::query(std::string_view sql, const std::vector<SqlValue>& parameters) {
    return session_->query(sql, parameters);
}

// Evaluates the expression once and returns its error from the enclosing function. A Transaction
// in scope then rolls back in its destructor.
#define TRY(expression)                                                                                                \
    do {                                                                                                               \
        auto reply_ = (expression);                                                                                    \
        if (!reply_) return reply_.error();                                                                            \
    } while (0)

// A format that is not a whole number also counts as newer. An unreadable store is refused rather
// than written with this program's format.
bool ZoneServer::isNewerFormat(const std::string& storedFormat) {
    auto format = foundation::NumberText::integer(storedFormat);
    return !format || *format > kFormatVersion;
}

// Runs as a write transaction, so the checks and the first-time inserts are committed together or
// not at all. On a new store it makes a store ID and records the account. It also makes sure the
// default zone exists; an existing one keeps its incarnation and counters.
Reply<Done> ZoneServer::open(const std::string& account) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    auto rows = query("SELECT key, value FROM meta", {});
    if (!rows) return rows.error();
    std::string storedAccount;
    for (const SqlRow& row : rows.value()) {
        const std::string key = sqlText(row[0]);
        // Refusing here rolls everything back through the Transaction, before anything is written
        // to a store this program cannot read.
        if (key == "format" && isNewerFormat(sqlText(row[1])))
            return Error(Error::kIncompatibleVersion,
                         "the store in " + session_->location() + " has a newer format than this program reads");
        if (key == "store") storeID_ = sqlText(row[1]);
        if (key == "account") storedAccount = sqlText(row[1]);
    }
    // A store with no account yet is claimed by the first account that opens it. Any other account
    // is refused afterwards.
    if (!storedAccount.empty() && storedAccount != account)
        return Error(Error::kNotAuthenticated,
                     "the store in " + session_->location() + " belongs to account \"" + storedAccount + "\"");
    if (storeID_.empty()) {
        storeID_ = foundation::UUID::random().string();
        TRY(query("INSERT INTO meta(key, value) VALUES ('store', ?)", {storeID_}));
    }
    if (storedAccount.empty()) TRY(query("INSERT INTO meta(key, value) VALUES ('account', ?)", {account}));
    TRY(query("INSERT INTO zones(name, incarnation, next_change, last_ms, horizon) VALUES (?, ?, 1, 0, 0) "
              "ON CONFLICT (name) DO NOTHING",
              {std::string(kDefaultZoneName), foundation::UUID::random().string()}));
    return transaction.commit();
}

// A fault on "account-status" answers instead of the store. Only a stored value of exactly "1"
// means restricted, and a missing row means not restricted.
Reply<bool> ZoneServer::isRestricted() {
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("account-status", {})) return *fault;
    auto rows = query("SELECT value FROM meta WHERE key = 'restricted'", {});
    if (!rows) return rows.error();
    return !rows.value().empty() && sqlText(rows.value()[0][0]) == "1";
}

// Looks at the faults for this operation that are for any device (empty device) or for this one,
// in the order the query returns them. The first fault that fires is returned, and faults after it
// are not counted this time.
std::optional<Error> ZoneServer::injectedFault(const std::string& operation, const std::vector<std::string>& records) {
    auto rows = query("SELECT id, record, occurrence, code, retry_after, hits FROM faults "
                      "WHERE operation = ? AND (device = '' OR device = ?)",
                      {operation, options_.deviceID});
    if (!rows || rows.value().empty()) return std::nullopt;
    for (const SqlRow& row : rows.value()) {
        const std::string record = sqlText(row[1]);
        // A fault that names a record matches only calls that pass that record's name. With an
        // empty records list, such faults never match.
        if (!record.empty() && std::find(records.begin(), records.end(), record) == records.end()) continue;
        // Every matching fault counts the call, whether or not it fires. The result of the update
        // is ignored.
        const int64_t hits = sqlInteger(row[5]) + 1;
        (void)query("UPDATE faults SET hits = ? WHERE id = ?", {hits, sqlInteger(row[0])});
        const int64_t occurrence = sqlInteger(row[2]);
        // Occurrence 0 fires on every matching call. Occurrence 3 fires only on the third, because
        // hits is 3 then.
        if (occurrence != 0 && occurrence != hits) continue;
        Error error(sqlInteger(row[3]), "injected fault on " + operation);
        if (const double retry = sqlReal(row[4]); retry > 0) error.retryAfter = retry;
        return error;
    }
    return std::nullopt;
}

// Returns an empty optional for a zone that does not exist and an error only when the store fails.
Reply<std::optional<ZoneServer::ZoneRow>> ZoneServer::zoneRow(const std::string& zoneName) {
    // A name that is not storable text can equal no stored name, so it is reported missing without
    // running a query.
    if (!storableName(zoneName)) return std::optional<ZoneRow>();
    auto rows = query("SELECT incarnation, next_change, last_ms, horizon FROM zones WHERE name = ?", {zoneName});
    if (!rows) return rows.error();
    if (rows.value().empty()) return std::optional<ZoneRow>();
    const SqlRow& row = rows.value()[0];
    return std::optional<ZoneRow>(ZoneRow{sqlText(row[0]), sqlInteger(row[1]), sqlInteger(row[2]), sqlInteger(row[3])});
}

// MARK: Zones

Reply<Done> ZoneServer::modifyZones(const std::vector<RecordZoneID>& saves, const std::vector<RecordZoneID>& deletes) {
    // Every saved name is checked before the transaction, so one bad name refuses the whole call
    // before anything is written.
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("modify-zones", {})) return *fault;
    for (const RecordZoneID& zone : saves)
        if (!storableName(zone.zoneName))
            return Error(Error::kInvalidArguments, "A zone name must be UTF-8 text without NUL");
    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    // Saving a zone that already exists leaves it as it is. DO NOTHING keeps its incarnation,
    // counters and records.
    for (const RecordZoneID& zone : saves) {
        TRY(query("INSERT INTO zones(name, incarnation, next_change, last_ms, horizon) VALUES (?, ?, 1, 0, 0) "
                  "ON CONFLICT (name) DO NOTHING",
                  {zone.zoneName, foundation::UUID::random().string()}));
    }
    for (const RecordZoneID& zone : deletes) {
        // The default zone cannot be deleted, and a name that is not text names no zone. Both are
        // skipped without an error.
        if (zone.zoneName == kDefaultZoneName || !storableName(zone.zoneName)) continue;
        // Locks the zone before clearing it, so the deletion takes its turn among modifies of the
        // same zone. The deletes then remove every row the zone owns, and the zone row itself goes
        // last.
        TRY(session_->lockZone(zone.zoneName));
        for (const char* sql : {"DELETE FROM records WHERE zone = ?", "DELETE FROM tombstones WHERE zone = ?",
                                "DELETE FROM refs WHERE zone = ?", "DELETE FROM assets WHERE zone = ?",
                                "DELETE FROM zones WHERE name = ?"})
            TRY(query(sql, {zone.zoneName}));
    }
    // Chunks can be shared by assets in any zone, so only chunks that no asset row still refers to
    // are removed, once after all deletions.
    if (!deletes.empty())
        TRY(query("DELETE FROM chunks WHERE NOT EXISTS (SELECT 1 FROM assets WHERE assets.hash = chunks.hash)", {}));
    TRY(transaction.commit());
    // Called only after a successful commit, and only when zones were deleted.
    if (!deletes.empty()) session_->announceCommit();
    return Done{};
}

// Returns the ID exactly as it was passed in, once the zone is known to exist.
Reply<RecordZoneID> ZoneServer::fetchZone(const RecordZoneID& zoneID) {
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("fetch-zone", {})) return *fault;
    auto row = zoneRow(zoneID.zoneName);
    if (!row) return row.error();
    if (!row.value()) return Error(Error::kZoneNotFound, "Zone \"" + zoneID.zoneName + "\" does not exist");
    return zoneID;
}

// Lists every zone by name with its live record count. Tombstones are not counted.
Reply<std::vector<ZoneServer::ZoneSummary>> ZoneServer::zones() {
    std::lock_guard lock(mutex_);
    auto rows = query("SELECT z.name, (SELECT COUNT(*) FROM records r WHERE r.zone = z.name) FROM zones z "
                      "ORDER BY z.name",
                      {});
    if (!rows) return rows.error();
    std::vector<ZoneSummary> zones;
    for (const SqlRow& row : rows.value()) zones.push_back({{sqlText(row[0])}, sqlInteger(row[1])});
    return zones;
}

// MARK: Records

namespace {

// Reads an asset file whole, checking that it did not change while read.
Reply<std::string> readAssetFile(const std::filesystem::path& path, int64_t limit,
                                 const std::function<void(const std::filesystem::path&)>& afterRead) {
    // Works on one descriptor from open to close, so the size check, the read and the change check
    // all see the same file even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat before {};
    // A missing file and a path that is not a regular file, such as a folder, are both reported as
    // not found.
    if (fd < 0 || ::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        if (fd >= 0) ::close(fd);
        return Error(Error::kAssetFileNotFound, "Asset file " + path.string() + " not found");
    }
    // The limit is checked against the size at open, before any bytes are read.
    if (before.st_size > limit) {
        ::close(fd);
        return Error(Error::kLimitExceeded,
                     "Asset file " + path.string() + " is over the limit of " + std::to_string(limit) + " bytes");
    }
    std::string bytes(static_cast<size_t>(before.st_size), '\0');
    size_t done = 0;
    // Stops at end of file or on a read error. A file that shrank leaves done short of the size,
    // and the check below reports it as changed.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Runs between the read and the checks below, so a change it makes to the file is caught as a
    // modification.
    if (afterRead) afterRead(path);
    char extra;
    // Reads one more byte: a file that grew after the size was taken yields it, and is then
    // reported as changed.
    const bool grew = ::read(fd, &extra, 1) > 0;
    struct stat after {};
    // The size and the modification time, down to nanoseconds, must match the values from before
    // the read.
    const bool same = ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
                      after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    ::close(fd);
    if (done != bytes.size() || grew || !same)
        return Error(Error::kAssetFileModified, "Asset file " + path.string() + " changed while it was read");
    return bytes;
}

}  // namespace

// Stores one prepared asset for a record field. Chunk i holds bytes from i * kAssetChunkBytes on,
// and the last chunk may be shorter. Chunks are keyed by hash, so identical chunks from any asset
// or zone are stored once. Each asset row ties zone, name, key and index to a chunk's hash.
Reply<Done> ZoneServer::storeAsset(const std::string& zone, const std::string& name, const std::string& key,
                                   const PreparedAsset& asset) {
    for (size_t i = 0; i < asset.hashes.size(); ++i) {
        SqlBlob chunk{asset.contents.substr(i * kAssetChunkBytes, kAssetChunkBytes)};
        const auto size = static_cast<int64_t>(chunk.bytes.size());
        TRY(query("INSERT INTO chunks(hash, size, data) VALUES (?, ?, ?) ON CONFLICT (hash) DO NOTHING",
                  {asset.hashes[i], size, std::move(chunk)}));
        // A plain insert with no conflict clause. writeRecord deletes the key's old asset rows
        // before the asset is stored again.
        TRY(query("INSERT INTO assets(zone, name, key, idx, hash) VALUES (?, ?, ?, ?, ?)",
                  {zone, name, key, static_cast<int64_t>(i), asset.hashes[i]}));
    }
    return Done{};
}

// Merges the changed keys into the stored fields and writes the row, its DeleteSelf references and
// its assets. Keys the save did not change keep their stored values. Existing columns are read by
// position: [2] created_ms, [3] fields, [4] has_refs.
Reply<Done> ZoneServer::writeRecord(const Record& record, const std::optional<SqlRow>& existing,
                                    const std::map<std::string, PreparedAsset>& assets, int64_t change, int64_t ms,
                                    Record& saved) {
    const std::string& zone = record.recordID().zoneID.zoneName;
    const std::string& name = record.recordID().recordName;
    std::map<std::string, FieldValue> fields;
    int64_t created = ms;
    bool hadRefs = false;
    if (existing) {
        auto decoded = ByteCodec::decodeFields(sqlText((*existing)[3]));
        // Stored fields that do not decode are dropped, so only the changed keys are written.
        if (decoded) fields = std::move(*decoded);
        // The creation time is kept from the existing row. A new record is created at this write's
        // timestamp.
        created = sqlInteger((*existing)[2]);
        hadRefs = sqlInteger((*existing)[4]) != 0;
    }
    std::map<std::string, FieldValue> delivered;
    for (const std::string& key : record.changedKeys()) {
        // When the old value was a stored asset, its asset rows are removed for every change to
        // the key, whether it is replaced, cleared or set to an ordinary value.
        const bool hadAsset = fields.count(key) && storedAsset(fields.at(key));
        if (hadAsset) {
            TRY(query("DELETE FROM assets WHERE zone = ? AND name = ? AND key = ?", {zone, name, key}));
            // Tells modifyRecords to sweep chunks that no asset row refers to any more, once all
            // items are written.
            assetsRemoved_ = true;
        }
        auto value = record.objectForKey(key);
        if (!value) {
            // A changed key with no value is a removal.
            fields.erase(key);
        } else if (std::holds_alternative<Asset>(*value)) {
            // modifyRecords prepared an asset for every asset field it let through, so this lookup
            // finds one.
            const PreparedAsset& asset = assets.at(key);
            TRY(storeAsset(zone, name, key, asset));
            const std::string bytes = storedAssetBytes(asset.size, asset.sha);
            // The stored field holds only the size and hash; the bytes live in the chunks.
            fields[key] = UnknownValue{kStoredAssetKind, foundation::Data(bytes.data(), bytes.size())};
            // The caller receives its own Asset back, pointing at its own file, not at a download.
            delivered[key] = *value;
        } else {
            fields[key] = *value;
        }
    }
    std::vector<std::string> targets;
    // Targets are gathered from every field, changed or not, because the refs rows are rewritten
    // whole below.
    for (const auto& [key, value] : fields)
        if (const auto* ref = std::get_if<Reference>(&value); ref && ref->action == Reference::DeleteSelf)
            targets.push_back(ref->recordID.recordName);
    // has_refs spares the delete for records that had no references.
    if (hadRefs) TRY(query("DELETE FROM refs WHERE zone = ? AND name = ?", {zone, name}));
    for (const std::string& target : targets)
        TRY(query("INSERT INTO refs(zone, name, target) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                  {zone, name, target}));
    const std::string encoded = ByteCodec::encodeFields(fields);
    const std::string tag = randomTag();
    // The upsert replaces the whole row, created_ms included, with the value kept above. Each save
    // gets a fresh random tag, so a later save that sends the old tag conflicts.
    TRY(query("INSERT INTO records(zone, name, type, tag, created_ms, modified_ms, change, writer, fields, bytes, "
              "has_refs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (zone, name) DO UPDATE SET "
              "type = excluded.type, tag = excluded.tag, created_ms = excluded.created_ms, "
              "modified_ms = excluded.modified_ms, change = excluded.change, writer = excluded.writer, "
              "fields = excluded.fields, bytes = excluded.bytes, has_refs = excluded.has_refs",
              {zone, name, record.recordType(), tag, created, ms, change, options_.deviceID, SqlBlob{encoded},
               static_cast<int64_t>(encoded.size()), static_cast<int64_t>(!targets.empty())}));
    // A name re-created after a deletion loses its tombstone, so a change feed cannot report it as
    // both deleted and changed.
    if (!existing) TRY(query("DELETE FROM tombstones WHERE zone = ? AND name = ?", {zone, name}));
    // The saved version as the caller knows it: its own asset files, no
    // download of assets it did not send.
    for (auto& [key, value] : fields)
        if (!storedAsset(value)) delivered.emplace(key, value);
    // Creation and modification times go through the same millisecond conversion as fetched
    // records.
    saved = Record::stored(record.recordType(), record.recordID(), std::move(delivered), tag,
                           Record::dateFromMilliseconds(created), Record::dateFromMilliseconds(ms));
    return Done{};
}

// Deletes a record and every record that depends on it through a DeleteSelf reference, depth first
// from a stack. The return value counts the rows removed. With nextChange at 10, deleting A that B
// and C point at gives tombstones 10, 11 and 12. The dependants are taken in reverse of the order
// the query returned them.
Reply<int64_t> ZoneServer::deleteCascade(const std::string& zone, const std::string& name, int64_t& nextChange,
                                         int64_t ms) {
    int64_t deleted = 0;
    std::vector<std::string> pending{name};
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        auto rows = query("SELECT type FROM records WHERE zone = ? AND name = ?", {zone, current});
        if (!rows) return rows.error();
        // A name already gone is skipped. This also ends cycles, because a revisited record no
        // longer exists.
        if (rows.value().empty()) continue;
        const std::string type = sqlText(rows.value()[0][0]);
        TRY(query("DELETE FROM records WHERE zone = ? AND name = ?", {zone, current}));
        // The record's own outgoing references go before its dependants are looked up, so in a
        // cycle the way back to it is already gone.
        TRY(query("DELETE FROM refs WHERE zone = ? AND name = ?", {zone, current}));
        TRY(query("DELETE FROM assets WHERE zone = ? AND name = ?", {zone, current}));
        // Asks the session for changes made by the asset delete. If it reports any, modifyRecords
        // sweeps orphan chunks.
        if (session_->changes() > 0) assetsRemoved_ = true;
        // The default zone has no change feed, so nothing remembers its deletions.
        if (zone != kDefaultZoneName)
            TRY(query("INSERT INTO tombstones(zone, name, type, change, writer, deleted_ms) VALUES (?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (zone, name) DO UPDATE SET type = excluded.type, change = excluded.change, "
                      "writer = excluded.writer, deleted_ms = excluded.deleted_ms",
                      {zone, current, type, nextChange++, options_.deviceID, ms}));
        // Counts the record even in the default zone, where no tombstone is written, so the caller
        // still sees that something was removed.
        ++deleted;
        auto dependants = query("SELECT name FROM refs WHERE zone = ? AND target = ?", {zone, current});
        if (!dependants) return dependants.error();
        for (const SqlRow& row : dependants.value()) pending.push_back(sqlText(row[0]));
    }
    return deleted;
}

// Runs a batch of saves and deletes as one transaction in which every item succeeds or none does.
// Checks that need no store run first. Then the zones are locked, tags are compared, records are
// written and deleted, old tombstones are trimmed and zone counters are written back. Last come
// the orphan-chunk sweep and the quota check.
Reply<ZoneServer::ModifyResult> ZoneServer::modifyRecords(const std::vector<Record>& saves,
                                                          const std::vector<RecordID>& deletes) {
    std::lock_guard lock(mutex_);
    if (saves.size() + deletes.size() > kMaxItems)
        return Error(Error::kLimitExceeded, "A modify carries at most " + std::to_string(kMaxItems) + " items");
    std::vector<std::string> names;
    for (const Record& record : saves) names.push_back(record.recordID().recordName);
    for (const RecordID& id : deletes) names.push_back(id.recordName);
    // Injected faults see every saved and deleted name, so a fault tied to one record fails the
    // whole batch.
    if (auto fault = injectedFault("modify", names)) return *fault;

    // Checks that need no store: sizes and asset files, read before the
    // transaction so the zone lock is not held over file reads.
    std::map<RecordID, Error> itemErrors;
    std::vector<std::map<std::string, PreparedAsset>> assets(saves.size());
    size_t requestBytes = 0;
    for (size_t i = 0; i < saves.size(); ++i) {
        const Record& record = saves[i];
        // Only the first problem per record is kept, because emplace does not replace an error
        // already there. A record with a bad name skips its field checks and asset reads.
        if (!storableName(record.recordID().recordName)) {
            itemErrors.emplace(record.recordID(),
                               Error(Error::kInvalidArguments, "A record name must be UTF-8 text without NUL"));
            continue;
        }
        size_t bytes = 0;
        for (const std::string& key : record.changedKeys()) {
            auto value = record.objectForKey(key);
            if (!value) continue;
            const auto* reference = std::get_if<Reference>(&*value);
            // Keys, and the record names inside references, must also be storable text. A
            // DeleteSelf target is written into the refs table.
            if (!storableName(key) || (reference && !storableName(reference->recordID.recordName))) {
                itemErrors.emplace(record.recordID(),
                                   Error(Error::kInvalidArguments, "Field keys and referenced names must be UTF-8 text "
                                                                   "without NUL"));
                break;
            }
            if (const auto* asset = std::get_if<Asset>(&*value)) {
                // Assets are read in full here, outside the transaction, and are bounded by
                // options_.assetLimit rather than by the field-size limits.
                auto contents = readAssetFile(asset->fileURL, options_.assetLimit, options_.afterAssetRead);
                if (!contents) {
                    itemErrors.emplace(record.recordID(), contents.error());
                    break;
                }
                PreparedAsset prepared;
                prepared.contents = std::move(contents).value();
                prepared.size = static_cast<int64_t>(prepared.contents.size());
                prepared.sha = ByteCodec::sha256Hex(prepared.contents);
                const std::string_view whole(prepared.contents);
                for (size_t at = 0; at < whole.size(); at += kAssetChunkBytes)
                    prepared.hashes.push_back(ByteCodec::sha256Hex(whole.substr(at, kAssetChunkBytes)));
                assets[i].emplace(key, std::move(prepared));
            } else {
                // A field's size is its key length plus its encoded value; asset bytes are not
                // counted.
                bytes += key.size() + ByteCodec::encodeValue(*value).size();
            }
        }
        // The size error is added only when the record has no earlier error, so the first problem
        // stays the one reported.
        if (bytes > kMaxRecordFieldBytes && !itemErrors.count(record.recordID()))
            itemErrors.emplace(record.recordID(),
                               Error(Error::kLimitExceeded,
                                     "Record \"" + record.recordID().recordName + "\" has more than 1 MiB of fields"));
        requestBytes += bytes;
    }
    // The request-wide limit applies only to batches. A lone save over the limit gets the
    // per-record error above, inside a partial failure.
    if (requestBytes > kMaxRequestFieldBytes && saves.size() > 1)
        return Error(Error::kLimitExceeded, "A modify carries at most 4 MiB of fields");

    std::set<std::string> zoneNames;
    for (const Record& record : saves) zoneNames.insert(record.recordID().zoneID.zoneName);
    for (const RecordID& id : deletes) zoneNames.insert(id.zoneID.zoneName);
    // A zone name that is not text stops the whole request, because no zone can be locked or read
    // under it.
    for (const std::string& zone : zoneNames)
        if (!storableName(zone)) return Error(Error::kZoneNotFound, "No zone has a name that is not UTF-8 text");

    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    // Read inside the transaction, so a restriction set by another writer applies from this
    // request on.
    auto settings = query("SELECT key, value FROM meta WHERE key IN ('quota', 'restricted')", {});
    if (!settings) return settings.error();
    int64_t quota = 0;
    for (const SqlRow& row : settings.value()) {
        // A quota that is not a whole number is none.
        if (sqlText(row[0]) == "quota") quota = foundation::NumberText::integer(sqlText(row[1])).value_or(0);
        // A restricted account is refused after the checks above, so bad input can still get its
        // own errors first.
        if (sqlText(row[0]) == "restricted" && sqlText(row[1]) == "1")
            return Error(Error::kNotAuthenticated, "The account is restricted");
    }
    std::map<std::string, ZoneRow> zones;
    // std::set gives the names in sorted order, so every request locks its zones in the same
    // order.
    for (const std::string& zone : zoneNames) {
        // The lock first: numbers and dates read after it follow commit order.
        TRY(session_->lockZone(zone));
        auto row = zoneRow(zone);
        if (!row) return row.error();
        if (!row.value()) return Error(Error::kZoneNotFound, "Zone \"" + zone + "\" does not exist");
        zones.emplace(zone, *row.value());
    }

    std::vector<std::optional<SqlRow>> existing(saves.size());
    for (size_t i = 0; i < saves.size(); ++i) {
        const Record& record = saves[i];
        const RecordID& id = record.recordID();
        // Refused already: nothing will be written, and its name may not even be text.
        if (itemErrors.count(id)) continue;
        auto rows = query("SELECT type, tag, created_ms, fields, has_refs, modified_ms FROM records "
                          "WHERE zone = ? AND name = ?",
                          {id.zoneID.zoneName, id.recordName});
        if (!rows) return rows.error();
        if (!rows.value().empty()) existing[i] = rows.value()[0];
        if (itemErrors.count(id)) continue;
        const std::string& tag = record.recordChangeTag();
        // A save that sends no tag for an existing record also conflicts, because an empty tag
        // differs from the stored one.
        if (existing[i] && tag != sqlText((*existing[i])[1])) {
            Error error(Error::kServerRecordChanged, "Record \"" + id.recordName + "\" was changed on the server");
            // The server's version with its fields; assets are left out (a
            // caller that needs them fetches the record).
            const SqlRow& row = *existing[i];
            // Reorders the columns into recordFromRow's layout: name, type, tag, created,
            // modified, fields. The server record carries no assets.
            auto server = recordFromRow(id.zoneID, {id.recordName, row[0], row[1], row[2], row[5], row[3]}, 0,
                                        std::nullopt, false);
            if (server && server.value()) error.serverRecord = std::make_shared<Record>(std::move(*server.value()));
            itemErrors.emplace(id, std::move(error));
        } else if (!existing[i] && !tag.empty()) {
            itemErrors.emplace(id, Error(Error::kUnknownItem, "Record \"" + id.recordName + "\" does not exist"));
        }
    }
    // Any item error fails the whole batch. The failed items carry their own errors and all the
    // others, deletes included, get kBatchRequestFailed. Nothing has been written yet, and the
    // Transaction rolls back the reads.
    if (!itemErrors.empty()) {
        Error error(Error::kPartialFailure, "Failed to modify some records");
        auto add = [&](const RecordID& id) {
            auto it = itemErrors.find(id);
            error.partialErrors[id] = std::make_shared<Error>(
                it != itemErrors.end() ? it->second
                                       : Error(Error::kBatchRequestFailed,
                                               "Record \"" + id.recordName + "\" was not saved: another item failed"));
        };
        for (const Record& record : saves) add(record.recordID());
        for (const RecordID& id : deletes) add(id);
        return error;
    }

    // The clock is read once, so every item in a zone gets the same stamp.
    const int64_t now = session_->serverMilliseconds();
    // Cleared just before writing, so the flag reflects only this batch's writes and deletions.
    assetsRemoved_ = false;
    std::map<std::string, int64_t> stamps;
    for (auto& [name, zone] : zones) {
        // Keeps each zone's times rising even if the clock goes back. With last 1000 and now 990,
        // the stamp is 1001.
        stamps[name] = std::max(now, zone.lastMilliseconds + 1);
        zone.lastMilliseconds = stamps[name];
    }
    ModifyResult result;
    for (size_t i = 0; i < saves.size(); ++i) {
        const std::string& zoneName = saves[i].recordID().zoneID.zoneName;
        ZoneRow& zone = zones.at(zoneName);
        // Default-zone saves get change 0, because that zone has no feed. In other zones each save
        // takes the next number, in the order the saves were given.
        const int64_t change = zoneName == kDefaultZoneName ? 0 : zone.nextChange++;
        Record saved;
        TRY(writeRecord(saves[i], existing[i], assets[i], change, stamps.at(zoneName), saved));
        result.saved.push_back(std::move(saved));
    }
    bool removed = false;
    for (const RecordID& id : deletes) {
        // No record has such a name: deleting a missing record succeeds.
        if (!storableName(id.recordName)) {
            result.deleted.push_back(id);
            continue;
        }
        ZoneRow& zone = zones.at(id.zoneID.zoneName);
        // Deletes take change numbers after every save in the same zone.
        auto count = deleteCascade(id.zoneID.zoneName, id.recordName, zone.nextChange, stamps.at(id.zoneID.zoneName));
        if (!count) return count.error();
        removed = removed || count.value() > 0;
        result.deleted.push_back(id);
    }
    // Trimming runs only when this batch removed something, and then for every zone it touched.
    if (removed) {
        // Deletions older than the horizon are forgotten; a token from before
        // the newest of them can no longer be answered.
        for (const auto& [name, zone] : zones) {
            // The limit is computed from now, so it does not depend on the stamps given above.
            const int64_t limit = now - kDeletionHorizonMilliseconds;
            auto old = query("SELECT MAX(change) FROM tombstones WHERE zone = ? AND deleted_ms < ?", {name, limit});
            if (!old) return old.error();
            // MAX over no rows is NULL, which becomes -1 here, so a zone with no old tombstones is
            // left alone. With old tombstones 5 and 8 and a recent one 12, tombstones 5 and 8 are
            // removed and the horizon becomes 8.
            if (!old.value().empty() && sqlInteger(old.value()[0][0], -1) >= 0) {
                TRY(query("DELETE FROM tombstones WHERE zone = ? AND deleted_ms < ?", {name, limit}));
                zones.at(name).horizon = std::max(zone.horizon, sqlInteger(old.value()[0][0]));
            }
        }
    }
    // The counters, times and horizons changed in memory above are stored here, inside the same
    // transaction.
    for (const auto& [name, zone] : zones)
        TRY(query("UPDATE zones SET next_change = ?, last_ms = ?, horizon = ? WHERE name = ?",
                  {zone.nextChange, zone.lastMilliseconds, zone.horizon, name}));
    if (assetsRemoved_)
        TRY(query("DELETE FROM chunks WHERE NOT EXISTS (SELECT 1 FROM assets WHERE assets.hash = chunks.hash)", {}));
    // Only batches with saves are checked, so a batch of deletes always fits. Usage is encoded
    // field bytes plus the size of every stored chunk. An excess rolls back the whole batch.
    if (quota > 0 && !saves.empty()) {
        auto usage = query("SELECT (SELECT COALESCE(SUM(bytes), 0) FROM records) + "
                           "(SELECT COALESCE(SUM(size), 0) FROM chunks)",
                           {});
        if (!usage) return usage.error();
        if (sqlInteger(usage.value()[0][0]) > quota)
            return Error(Error::kQuotaExceeded, "The account is over its quota of " + std::to_string(quota) + " bytes");
    }
    // A fault on "push" suppresses only the announcement: the batch still commits. The fault's hit
    // is counted either way.
    if (!injectedFault("push", names)) session_->announceCommit();
    TRY(transaction.commit());
    return result;
}

// Builds a record from columns that start at first: name, type, tag, created_ms, modified_ms and
// fields. Undecodable fields give an empty optional, not an error, so callers can pass over the
// record. Only a store failure while downloading assets is an error.
Reply<std::optional<Record>> ZoneServer::recordFromRow(const RecordZoneID& zoneID, const SqlRow& row, size_t first,
                                                       const std::optional<std::set<std::string>>& desiredKeys,
                                                       bool withAssets) {
    const std::string name = sqlText(row[first]);
    auto decoded = ByteCodec::decodeFields(sqlText(row[first + 5]));
    if (!decoded) {
        // Zone, name and tag identify one stored version, so a damaged record is logged once per
        // version. A later save with a new tag can be logged again.
        const std::string version = zoneID.zoneName + '\n' + name + '\n' + sqlText(row[first + 2]);
        if (damagedLogged_.insert(version).second)
            foundation::systemLog(foundation::format("Cloud record \"%@\" in zone \"%@\" is damaged in the store; "
                                                     "passed over until a sound version is saved",
                                                     name, zoneID.zoneName));
        return std::optional<Record>();
    }
    std::map<std::string, FieldValue> fields;
    for (auto& [key, value] : *decoded) {
        if (desiredKeys && !desiredKeys->count(key)) continue;
        // Without assets, stored-asset fields are dropped and not passed on in their internal
        // form.
        if (!withAssets && storedAsset(value)) continue;
        fields.emplace(key, std::move(value));
    }
    if (withAssets) {
        // Turns the stored-asset fields into Asset files in the cache folder and drops any that
        // are damaged.
        auto downloaded = downloadAssets(zoneID, name, std::move(fields));
        if (!downloaded) return downloaded.error();
        fields = std::move(downloaded).value();
    }
    return std::optional<Record>(Record::stored(sqlText(row[first + 1]), RecordID{name, zoneID}, std::move(fields),
                                                sqlText(row[first + 2]),
                                                Record::dateFromMilliseconds(sqlInteger(row[first + 3])),
                                                Record::dateFromMilliseconds(sqlInteger(row[first + 4]))));
}

// Takes the fields by value and returns them with each stored asset replaced by a file the caller
// can read. Fields that are not stored assets pass through unchanged.
Reply<std::map<std::string, FieldValue>> ZoneServer::downloadAssets(const RecordZoneID& zoneID, const std::string& name,
                                                                    std::map<std::string, FieldValue> fields) {
    std::vector<std::string> damaged;
    for (auto it = fields.begin(); it != fields.end();) {
        const UnknownValue* stored = storedAsset(it->second);
        if (!stored) {
            ++it;
            continue;
        }
        auto described = parseStoredAsset(stored->bytes);
        // The LEFT JOIN keeps asset rows whose chunk is gone. Their data column is NULL, which
        // marks the asset damaged.
        auto rows = query("SELECT a.hash, c.data FROM assets a LEFT JOIN chunks c ON c.hash = a.hash "
                          "WHERE a.zone = ? AND a.name = ? AND a.key = ? ORDER BY a.idx",
                          {zoneID.zoneName, name, it->first});
        if (!rows) return rows.error();
        std::string contents;
        bool sound = described.has_value();
        for (const SqlRow& row : rows.value()) {
            const std::string chunk = sqlText(row[1]);
            // Each chunk is checked against its own hash, and the first bad one ends the read.
            if (std::holds_alternative<std::monostate>(row[1]) || ByteCodec::sha256Hex(chunk) != sqlText(row[0])) {
                sound = false;
                break;
            }
            contents += chunk;
        }
        // The && stops before described is read when it failed to parse. An asset with no chunk
        // rows is sound only when its recorded size is 0 and its hash matches empty contents.
        sound = sound && static_cast<int64_t>(contents.size()) == described->first &&
                ByteCodec::sha256Hex(contents) == described->second;
        // The file's name is ours, never taken from the record: a record name
        // or field can hold "/" or "..".
        const std::filesystem::path path = options_.cacheFolder / ("asset-" + foundation::UUID::random().string());
        if (sound) {
            (void)foundation::Paths::createDirectory(options_.cacheFolder, 0700);
            const foundation::Data data(contents.data(), contents.size());
            // A failed write counts as damage, and the field is dropped like a bad chunk.
            sound = data.writeToFile(path, 0600).ok();
        }
        if (!sound) {
            damaged.push_back(it->first);
            it = fields.erase(it);
            continue;
        }
        it->second = Asset{path};
        ++it;
    }
    // All damaged keys of one record go into one log line, joined with ", ".
    if (!damaged.empty()) {
        std::string keys;
        for (const std::string& key : damaged) keys += (keys.empty() ? "" : ", ") + key;
        foundation::systemLog(foundation::format("Cloud record \"%@\": asset %@ missing or damaged in the store; "
                                                 "delivered without it",
                                                 name, keys));
    }
    return fields;
}

// Reads in one read-only transaction, so all the records come from the same point in the store.
// Missing zones, missing or damaged records and names that are not text are reported per item.
// Only a store failure fails the whole call.
Reply<std::vector<ZoneServer::FetchedRecord>>
ZoneServer::fetchRecords(const std::vector<RecordID>& ids, const std::optional<std::set<std::string>>& desiredKeys) {
    std::lock_guard lock(mutex_);
    if (ids.size() > kMaxItems)
        return Error(Error::kLimitExceeded, "A fetch carries at most " + std::to_string(kMaxItems) + " items");
    std::vector<std::string> names;
    for (const RecordID& id : ids) names.push_back(id.recordName);
    if (auto fault = injectedFault("fetch", names)) return *fault;
    Transaction transaction(*session_);
    TRY(transaction.begin(false));
    std::vector<FetchedRecord> fetched;
    for (const RecordID& id : ids) {
        FetchedRecord item{id, std::nullopt, std::nullopt};
        if (!storableName(id.zoneID.zoneName) || !storableName(id.recordName)) {
            item.error = Error(Error::kUnknownItem, "Record \"" + id.recordName + "\" does not exist");
            fetched.push_back(std::move(item));
            continue;
        }
        auto zone = zoneRow(id.zoneID.zoneName);
        if (!zone) return zone.error();
        if (!zone.value()) {
            item.error = Error(Error::kZoneNotFound, "Zone \"" + id.zoneID.zoneName + "\" does not exist");
            fetched.push_back(std::move(item));
            continue;
        }
        auto rows = query("SELECT name, type, tag, created_ms, modified_ms, fields FROM records "
                          "WHERE zone = ? AND name = ?",
                          {id.zoneID.zoneName, id.recordName});
        if (!rows) return rows.error();
        if (rows.value().empty()) {
            item.error = Error(Error::kUnknownItem, "Record \"" + id.recordName + "\" does not exist");
        } else {
            auto record = recordFromRow(id.zoneID, rows.value()[0], 0, desiredKeys, true);
            if (!record) return record.error();
            // A record whose fields do not decode is reported as an unknown item, and
            // recordFromRow logs it.
            if (record.value()) item.record = std::move(record).value();
            else item.error = Error(Error::kUnknownItem, "Record \"" + id.recordName + "\" is damaged in the store");
        }
        fetched.push_back(std::move(item));
    }
    TRY(transaction.commit());
    return fetched;
}

// Answers one page of a zone's change feed. Records and tombstones share the zone's change numbers
// and come back in order, and the returned token resumes after the last change returned.
Reply<ZoneServer::ChangePage> ZoneServer::fetchChanges(const RecordZoneID& zoneID,
                                                       const std::optional<ServerChangeToken>& token,
                                                       const std::optional<std::set<std::string>>& desiredKeys) {
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("fetch-changes", {})) return *fault;
    // Default-zone saves take change 0 and leave no tombstones, so the zone has nothing to page
    // through.
    if (zoneID.zoneName == kDefaultZoneName) return Error(Error::kZoneNotFound, "The default zone has no change feed");
    Transaction transaction(*session_);
    TRY(transaction.begin(false));
    auto zoneReply = zoneRow(zoneID.zoneName);
    if (!zoneReply) return zoneReply.error();
    if (!zoneReply.value()) return Error(Error::kZoneNotFound, "Zone \"" + zoneID.zoneName + "\" does not exist");
    const ZoneRow zone = *zoneReply.value();
    const int64_t latest = zone.nextChange - 1;
    int64_t after = 0;
    if (token) {
        auto contents = token->decode();
        // A token must name this store, this zone and its current incarnation, and a change from
        // the horizon up to the latest. Anything else, an undecodable token included, makes the
        // caller start over.
        if (!contents || contents->storeID != storeID_ || contents->zoneName != zoneID.zoneName ||
            contents->incarnation != zone.incarnation || contents->changeNumber < zone.horizon ||
            contents->changeNumber > latest)
            return Error(Error::kChangeTokenExpired, "The change token has expired");
        after = contents->changeNumber;
    }
    // At least one row per page, whatever pageSize says.
    const int pageSize = std::max(1, options_.pageSize);
    // Column 8 marks tombstones with 1, and ORDER BY 7 sorts by change. One row more than a page
    // is asked for, and its presence alone means more is coming.
    auto rows = query("SELECT name, type, tag, created_ms, modified_ms, fields, change, 0 FROM records "
                      "WHERE zone = ? AND change > ? "
                      "UNION ALL SELECT name, type, '', 0, 0, NULL, change, 1 FROM tombstones "
                      "WHERE zone = ? AND change > ? ORDER BY 7 LIMIT ?",
                      {zoneID.zoneName, after, zoneID.zoneName, after, int64_t{pageSize} + 1});
    if (!rows) return rows.error();
    ChangePage page;
    page.moreComing = rows.value().size() > static_cast<size_t>(pageSize);
    if (page.moreComing) rows.value().pop_back();
    // The last page jumps the token to the latest change, past records skipped as damaged.
    // Otherwise the token stops at the last row sent. With pageSize 2 after change 4 and changes
    // 5, 6 and 7, the third row is dropped and reached is 6.
    int64_t reached = rows.value().empty() || !page.moreComing ? latest : after;
    for (const SqlRow& row : rows.value()) {
        if (page.moreComing) reached = sqlInteger(row[6]);
        if (sqlInteger(row[7]) == 1) {
            page.deleted.push_back({RecordID{sqlText(row[0]), zoneID}, sqlText(row[1])});
            continue;
        }
        auto record = recordFromRow(zoneID, row, 0, desiredKeys, true);
        if (!record) return record.error();
        if (record.value()) page.changed.push_back(std::move(*record.value()));
    }
    TRY(transaction.commit());
    // The token is made from the zone row read in this transaction, so it names the incarnation
    // the page came from.
    page.token = ServerChangeToken::make({storeID_, zoneID.zoneName, zone.incarnation, reached});
    return page;
}

// MARK: Subscriptions and pushes

Reply<Done> ZoneServer::modifySubscriptions(const std::vector<Subscription>& saves,
                                            const std::vector<std::string>& deletes) {
    // Saves and deletes subscriptions for this device only. Each saved subscription's zone must
    // exist, or the whole call is rolled back.
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("modify-subscriptions", {})) return *fault;
    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    for (const Subscription& subscription : saves) {
        auto zone = zoneRow(subscription.zoneID.zoneName);
        if (!zone) return zone.error();
        if (!zone.value())
            return Error(Error::kZoneNotFound, "Zone \"" + subscription.zoneID.zoneName + "\" does not exist");
        TRY(query("INSERT INTO subscriptions(device, id, zone, content_available, alert_body) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT (device, id) DO UPDATE SET zone = excluded.zone, "
                  "content_available = excluded.content_available, alert_body = excluded.alert_body",
                  {options_.deviceID, subscription.subscriptionID, subscription.zoneID.zoneName,
                   int64_t{subscription.shouldSendContentAvailable}, subscription.alertBody}));
        // What happened before the first subscription is nobody's push; saving
        // it again keeps what the device has seen, so a restart catches up.
        TRY(query("INSERT INTO seen(device, zone, incarnation, change) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                  {options_.deviceID, subscription.zoneID.zoneName, zone.value()->incarnation,
                   zone.value()->nextChange - 1}));
    }
    // Deleting leaves the seen row in place, so subscribing again later resumes from it.
    for (const std::string& id : deletes)
        TRY(query("DELETE FROM subscriptions WHERE device = ? AND id = ?", {options_.deviceID, id}));
    return transaction.commit();
}

// Lists only this device's subscriptions, ordered by ID.
Reply<std::vector<Subscription>> ZoneServer::fetchSubscriptions() {
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("fetch-subscriptions", {})) return *fault;
    auto rows = query("SELECT id, zone, content_available, alert_body FROM subscriptions WHERE device = ? ORDER BY id",
                      {options_.deviceID});
    if (!rows) return rows.error();
    std::vector<Subscription> subscriptions;
    for (const SqlRow& row : rows.value())
        subscriptions.push_back({sqlText(row[0]), {sqlText(row[1])}, sqlInteger(row[2]) != 0, sqlText(row[3])});
    return subscriptions;
}

// Checks whether any subscribed zone changed through another writer since this device last looked,
// and marks everything up to now as seen. A zone that was deleted, re-created or given a new
// incarnation counts as a change. The own device's writes never do.
Reply<bool> ZoneServer::takePush() {
    std::lock_guard lock(mutex_);
    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    // DISTINCT keeps a zone with several subscriptions to one row. The LEFT JOINs leave NULLs for
    // a deleted zone or a zone not seen yet.
    auto subscribed = query("SELECT DISTINCT s.zone, z.incarnation, z.next_change, e.incarnation, e.change "
                            "FROM subscriptions s LEFT JOIN zones z ON z.name = s.zone "
                            "LEFT JOIN seen e ON e.device = s.device AND e.zone = s.zone WHERE s.device = ?",
                            {options_.deviceID});
    if (!subscribed) return subscribed.error();
    bool push = false;
    for (const SqlRow& row : subscribed.value()) {
        const std::string zone = sqlText(row[0]);
        const bool exists = !std::holds_alternative<std::monostate>(row[1]);
        const std::string incarnation = exists ? sqlText(row[1]) : std::string();
        const std::string seenIncarnation = sqlText(row[3]);
        // A missing seen row reads as an empty incarnation, so the first check triggers a push. A
        // deleted zone is stored as seen with an empty incarnation and change 0. Later checks then
        // match it and stay quiet.
        if (incarnation != seenIncarnation) {
            push = true;
        } else if (exists) {
            auto others =
                query("SELECT 1 FROM records WHERE zone = ? AND change > ? AND writer <> ? "
                      "UNION ALL SELECT 1 FROM tombstones WHERE zone = ? AND change > ? AND writer <> ? "
                      "LIMIT 1",
                      {zone, sqlInteger(row[4]), options_.deviceID, zone, sqlInteger(row[4]), options_.deviceID});
            if (!others) return others.error();
            push = push || !others.value().empty();
        }
        // Seen moves to the current latest change even when nothing triggered a push, so a later
        // check looks only at newer changes.
        TRY(query(
            "INSERT INTO seen(device, zone, incarnation, change) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (device, zone) DO UPDATE SET incarnation = excluded.incarnation, change = excluded.change",
            {options_.deviceID, zone, incarnation, exists ? sqlInteger(row[2]) - 1 : 0}));
    }
    TRY(transaction.commit());
    return push;
}

// MARK: Key-value store

Reply<int64_t> ZoneServer::putKeyValues(const std::vector<KeyValue>& values) {
    // Writes a batch of keys that share one change number, one above the highest so far, and
    // returns that number. A value left unset is stored as NULL with 0 bytes, so other devices see
    // the deletion as a change. Keys are checked before the transaction. The count and byte limits
    // count only keys with values, and an excess rolls back the batch.
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("kv-put", {})) return *fault;
    for (const KeyValue& value : values)
        if (value.key.empty() || value.key.size() > kMaxKeyValueKeyBytes)
            return Error(Error::kLimitExceeded, "A key holds 1 to " + std::to_string(kMaxKeyValueKeyBytes) + " bytes");
    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    auto last = query("SELECT COALESCE(MAX(change), 0) FROM kv", {});
    if (!last) return last.error();
    const int64_t change = sqlInteger(last.value().at(0).at(0)) + 1;
    for (const KeyValue& value : values)
        TRY(query(
            "INSERT INTO kv(key, value, bytes, change, writer) VALUES (?, ?, ?, ?, ?) ON CONFLICT (key) DO UPDATE "
            "SET value = excluded.value, bytes = excluded.bytes, change = excluded.change, "
            "writer = excluded.writer",
            {value.key, value.value ? SqlValue(SqlBlob{*value.value}) : SqlValue(), value.value ? value.bytes : 0,
             change, options_.deviceID}));
    auto totals = query("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM kv WHERE value IS NOT NULL", {});
    if (!totals) return totals.error();
    if (sqlInteger(totals.value()[0][0]) > static_cast<int64_t>(kMaxKeyValueKeys) ||
        sqlInteger(totals.value()[0][1]) > kMaxKeyValueBytes)
        return Error(Error::kLimitExceeded,
                     "The key-value store holds at most " + std::to_string(kMaxKeyValueKeys) + " keys and 1 MiB");
    // Announced before the commit; a commit that fails then still returns its error.
    session_->announceCommit();
    TRY(transaction.commit());
    return change;
}

// Returns key changes after a change number, in change order. With everyone false, this device's
// own writes are left out. latest is the highest change of any writer, so the caller can move past
// changes it was not sent.
Reply<ZoneServer::KeyValuePage> ZoneServer::keyValuesAfter(int64_t change, bool everyone) {
    std::lock_guard lock(mutex_);
    if (auto fault = injectedFault("kv-fetch", {})) return *fault;
    Transaction transaction(*session_);
    TRY(transaction.begin(false));
    auto rows = query("SELECT key, value, bytes, change FROM kv WHERE change > ? AND (? = 1 OR writer <> ?) "
                      "ORDER BY change",
                      {change, int64_t{everyone}, options_.deviceID});
    if (!rows) return rows.error();
    auto last = query("SELECT COALESCE(MAX(change), 0) FROM kv", {});
    if (!last) return last.error();
    TRY(transaction.commit());
    KeyValuePage page;
    page.latest = sqlInteger(last.value().at(0).at(0));
    for (const SqlRow& row : rows.value()) {
        KeyValue value{sqlText(row[0]), std::nullopt, sqlInteger(row[2]), sqlInteger(row[3])};
        // A NULL value is a deleted key and stays nullopt.
        if (!std::holds_alternative<std::monostate>(row[1])) value.value = sqlText(row[1]);
        page.values.push_back(std::move(value));
    }
    return page;
}

// MARK: Inspection and faults

Reply<std::vector<ZoneServer::StoredRecord>> ZoneServer::dump(const RecordZoneID& zoneID) {
    // Lists a zone's records by name without downloading assets. A record whose fields do not
    // decode is still listed, with its stored type, tag and dates, no fields and the damaged flag
    // set. The size and hash of each readable stored asset are listed by key.
    std::lock_guard lock(mutex_);
    auto zone = zoneRow(zoneID.zoneName);
    if (!zone) return zone.error();
    if (!zone.value()) return Error(Error::kZoneNotFound, "Zone \"" + zoneID.zoneName + "\" does not exist");
    auto rows = query("SELECT name, type, tag, created_ms, modified_ms, fields FROM records WHERE zone = ? "
                      "ORDER BY name",
                      {zoneID.zoneName});
    if (!rows) return rows.error();
    std::vector<StoredRecord> records;
    for (const SqlRow& row : rows.value()) {
        auto record = recordFromRow(zoneID, row, 0, std::nullopt, false);
        if (!record) return record.error();
        if (!record.value()) {
            records.push_back({Record::stored(sqlText(row[1]), RecordID{sqlText(row[0]), zoneID}, {}, sqlText(row[2]),
                                              Record::dateFromMilliseconds(sqlInteger(row[3])),
                                              Record::dateFromMilliseconds(sqlInteger(row[4]))),
                               {},
                               true});
            continue;
        }
        StoredRecord stored{std::move(*record.value()), {}};
        if (auto fields = ByteCodec::decodeFields(sqlText(row[5])))
            for (const auto& [key, value] : *fields)
                if (const UnknownValue* asset = storedAsset(value))
                    if (auto described = parseStoredAsset(asset->bytes)) stored.assets[key] = *described;
        records.push_back(std::move(stored));
    }
    return records;
}

// Gives every zone a new incarnation. Each token handed out so far then fails fetchChanges, and
// takePush reports a push for every subscribed zone.
Reply<Done> ZoneServer::expireTokens() {
    std::lock_guard lock(mutex_);
    Transaction transaction(*session_);
    TRY(transaction.begin(true));
    auto rows = query("SELECT name FROM zones", {});
    if (!rows) return rows.error();
    // A new incarnation: every token given so far names the old one.
    for (const SqlRow& row : rows.value())
        TRY(query("UPDATE zones SET incarnation = ? WHERE name = ?",
                  {foundation::UUID::random().string(), sqlText(row[0])}));
    return transaction.commit();
}

// The quota is stored as decimal text. modifyRecords treats 0, a negative value or text that is
// not a whole number as no quota. Any store failure comes back as kNetworkFailure.
Reply<Done> ZoneServer::setQuota(int64_t bytes) {
    std::lock_guard lock(mutex_);
    return query(kSetMeta, {std::string("quota"), std::to_string(bytes)}).ok()
               ? Reply<Done>(Done{})
               : Reply<Done>(Error(Error::kNetworkFailure, "The quota could not be stored"));
}

// Stores "1" or "0"; only "1" restricts, in isRestricted and modifyRecords.
Reply<Done> ZoneServer::setRestricted(bool restricted) {
    std::lock_guard lock(mutex_);
    auto reply = query(kSetMeta, {std::string("restricted"), std::string(restricted ? "1" : "0")});
    if (!reply) return reply.error();
    return Done{};
}

// An empty device matches every device and an empty record matches any call. Occurrence 0 fires on
// every match. Hits start at 0.
Reply<Done> ZoneServer::addFault(const Fault& fault) {
    std::lock_guard lock(mutex_);
    auto reply = query("INSERT INTO faults(device, operation, record, occurrence, code, retry_after, hits) "
                       "VALUES (?, ?, ?, ?, ?, ?, 0)",
                       {fault.device, fault.operation, fault.record, fault.occurrence, fault.code, fault.retryAfter});
    if (!reply) return reply.error();
    return Done{};
}

// Lists every fault for every device in the order they were added, with their hit counts.
Reply<std::vector<ZoneServer::Fault>> ZoneServer::faults() {
    std::lock_guard lock(mutex_);
    auto rows = query("SELECT id, operation, device, record, occurrence, code, retry_after, hits FROM faults "
                      "ORDER BY id",
                      {});
    if (!rows) return rows.error();
    std::vector<Fault> faults;
    for (const SqlRow& row : rows.value())
        faults.push_back({sqlInteger(row[0]), sqlText(row[1]), sqlText(row[2]), sqlText(row[3]), sqlInteger(row[4]),
                          sqlInteger(row[5]), sqlReal(row[6]), sqlInteger(row[7])});
    return faults;
}

// Removes the faults of every device, not only this one's.
Reply<Done> ZoneServer::clearFaults() {
    std::lock_guard lock(mutex_);
    auto reply = query("DELETE FROM faults", {});
    if (!reply) return reply.error();
    return Done{};
}

}  // namespace cloud
