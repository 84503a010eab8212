/*
 * Keeps an entity model's rows in an SQLite file. open checks the file's header, then inspects its
 * metadata over a reading connection before the writing connection switches it to a write-ahead
 * log, and then creates, migrates or checks the schema. Reads (forEachRow, fetchRows, countRows,
 * loadRow) and writes (commit, updateRows) build their SQL from Schema names and from conditions
 * the caller prepares, and bind every value. oversized_ tracks, per entity, the rows holding a
 * value past Statement::kMaxValueBytes: a read or update that fails with TooLarge searches for
 * those rows once and runs again without them. Writes run inside inTransaction, and a large save
 * swaps the reading cache and mapping for a small cache until it ends.
 */
#include "platform/store/SQLiteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "platform/store/Migration.h"
#include "platform/store/SQLFunctions.h"
#include "platform/store/Schema.h"
#include "platform/store/StoreError.h"

namespace store {

using foundation::Result;

namespace {

// Prepares the statement, binds the values 1-based in order, steps once, and returns column 0 of
// the first row, or 0 when there is no row.
Result<int64_t> queryInteger(Database& db, const std::string& sql, const std::vector<Value>& binds = {}) {
    auto stmt = db.prepareOnce(sql);
    if (!stmt) return stmt.error();
    for (size_t i = 0; i < binds.size(); ++i) stmt.value()->bind(static_cast<int>(i + 1), binds[i]);
    auto row = stmt.value()->step();
    if (!row) return row.error();
    return row.value() ? stmt.value()->int64(0) : 0;
}

// Tables and indexes by name, each with its type and, for a table, its columns.
struct Structure {
    // Maps each name in sqlite_master to "table" or "index".
    std::map<std::string, std::string> types;
    // Maps each table name to the names of its columns.
    std::map<std::string, std::set<std::string>> columns;
};

Result<Structure> structureOf(Database& db) {
    Structure structure;
    auto objects = db.prepareOnce("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index')");
    if (!objects) return objects.error();
    while (true) {
        auto row = objects.value()->step();
        if (!row) return row.error();
        if (!row.value()) break;
        structure.types[objects.value()->rawValue(1).string()] = objects.value()->rawValue(0).string();
    }
    for (const auto& [name, type] : structure.types) {
        if (type != "table") continue;
        auto columns = db.prepareOnce("SELECT name FROM pragma_table_info(?)");
        if (!columns) return columns.error();
        columns.value()->bind(1, Value(name));
        auto& names = structure.columns[name];
        while (true) {
            auto row = columns.value()->step();
            if (!row) return row.error();
            if (!row.value()) break;
            names.insert(columns.value()->rawValue(0).string());
        }
    }
    return structure;
}

}  // namespace

SQLiteStore::~SQLiteStore() = default;

Result<std::unique_ptr<SQLiteStore>>
SQLiteStore::open(const std::filesystem::path& path, std::shared_ptr<const Model> model, const StoreOptions& options) {
    auto store = std::unique_ptr<SQLiteStore>(new SQLiteStore);
    store->path_ = path;
    store->model_ = std::move(model);
    // A path that exists but is not a regular file, such as a directory, is refused before
    // anything opens it.
    if (path != kInMemoryPath) {
        std::error_code ec;
        auto status = std::filesystem::status(path, ec);
        if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            return makeError(ErrorCode::NotADatabase, path.string() + " is not a regular file");
        // Other bytes are told apart before SQLite opens them: opening would
        // already reset a write-ahead log lying beside them, which must move
        // aside with the file as it is.
        if (!ec && std::filesystem::exists(status)) {
            // These are the 16 bytes every SQLite database file begins with. A file of at least
            // one byte must start with them; an empty file passes this check.
            static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
            std::ifstream in(path, std::ios::binary);
            char header[16] = {};
            in.read(header, sizeof header);
            if (in.gcount() > 0 && (in.gcount() < 16 || std::memcmp(header, kHeader, 16) != 0))
                return makeError(ErrorCode::NotADatabase, path.string() + " is not an SQLite database");
        }
    }
    if (path != kInMemoryPath) {
        // Whether the file is ours and usable is read without writing: the
        // switch to a write-ahead log below rewrites the file's header, and a
        // file that is not ours must move aside as it was.
        std::error_code ec;
        // Only a non-empty file is inspected over the reading connection. Any refusal from
        // inspect, such as another program's database or a model it cannot migrate, returns here
        // before the writing connection touches the file.
        if (std::filesystem::file_size(path, ec) > 0 && !ec) {
            auto reader = Database::open(path.string(), options.busyTimeoutMs, true);
            if (!reader) return reader.error();
            if (auto state = store->inspect(*reader.value(), options); !state) return state.error();
        }
    }
    auto db = Database::open(path.string(), options.busyTimeoutMs);
    if (!db) return db.error();
    store->db_ = std::move(db.value());
    // The functions are registered on each connection before any statement that may call them
    // runs.
    if (!registerSQLFunctions(store->db_->handle()))
        return makeError(ErrorCode::Internal, "Cannot register the store's SQL functions");
    // The first query makes SQLite read the file, so a file it cannot read fails here, before the
    // journal switch.
    if (auto probe = queryInteger(*store->db_, "SELECT count(*) FROM sqlite_master"); !probe) return probe.error();
    if (auto mode = queryInteger(*store->db_, "PRAGMA journal_mode=WAL"); !mode) return mode.error();
    if (auto sync = store->db_->exec("PRAGMA synchronous=NORMAL"); !sync) return sync.error();
    if (auto reading = store->setUpReading(); !reading) return reading.error();
    if (auto schema = store->prepareSchema(options); !schema) return schema.error();
    const Model& m = *store->model_;
    // Holds, per entity index, the largest pk stored when the store opened, or 0 for an empty
    // table.
    store->maxKeys_.assign(m.entities().size(), 0);
    for (const Entity& e : m.entities()) {
        auto max = queryInteger(*store->db_, "SELECT ifnull(max(pk), 0) FROM " + Schema::table(e));
        if (!max) return max.error();
        store->maxKeys_[e.index()] = max.value();
    }
    return store;
}

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::openReader(const std::filesystem::path& path,
                                                             std::shared_ptr<const Model> model,
                                                             const StoreOptions& options) {
    // An SQLite in-memory database exists only within its one connection, so a second connection
    // could not see it.
    if (path == kInMemoryPath) return makeError(ErrorCode::Internal, "An in-memory store has one connection");
    auto store = std::unique_ptr<SQLiteStore>(new SQLiteStore);
    store->path_ = path;
    store->model_ = std::move(model);
    // The reading connection only sets up reading: no schema is checked or written, and maxKeys_
    // stays empty.
    auto db = Database::open(path.string(), options.busyTimeoutMs, true);
    if (!db) return db.error();
    store->db_ = std::move(db.value());
    if (!registerSQLFunctions(store->db_->handle()))
        return makeError(ErrorCode::Internal, "Cannot register the store's SQL functions");
    if (auto reading = store->setUpReading(); !reading) return reading.error();
    return store;
}

Result<void> SQLiteStore::setUpReading() {
    // Enough page cache to keep the indexes a full fetch walks (a covering index
    // of 100,000 rows is a few MB) between fetches instead of reading them again,
    // and the file mapped into memory: a search too short for the full-text index
    // reads every folded text, which through read(2) costs twice as long. (A
    // mapped file that another program truncates faults the process; the store
    // file is the application's own.)
    if (auto cache = db_->exec("PRAGMA cache_size=" + std::to_string(kReadingCacheKiB)); !cache) return cache.error();
    return db_->exec("PRAGMA mmap_size=2147418112");
}

Result<void> SQLiteStore::inTransaction(const std::function<Result<void>()>& work) {
    // BEGIN IMMEDIATE takes the write lock at the start, so a busy database is met before work
    // runs rather than partway through it.
    if (auto begin = db_->exec("BEGIN IMMEDIATE"); !begin) return begin.error();
    auto result = work();
    // A failed work and a failed COMMIT both roll back. The rollback's own error is dropped, so
    // the first error is the one returned.
    if (result) result = db_->exec("COMMIT");
    if (!result) {
        (void)db_->exec("ROLLBACK");
        return result.error();
    }
    return {};
}

Result<void> SQLiteStore::prepareSchema(const StoreOptions& options) {
    // Inspects again, now on the writing connection. An empty database gets its schema and
    // metadata in one transaction. Without a stored model, inspect found everything current and
    // has already checked the structure. Otherwise the migration runs in one transaction, and the
    // result is checked against what the model needs.
    auto state = inspect(*db_, options);
    if (!state) return state.error();
    if (state.value().empty) return inTransaction([this] { return createSchema(); });
    if (!state.value().stored) return {};
    const Model& storedModel = *state.value().stored;
    bool refold = state.value().refold, rekey = state.value().rekey;
    if (auto migrated =
            inTransaction([this, &storedModel, refold, rekey] { return migrate(storedModel, refold, rekey); });
        !migrated)
        return migrated;
    return checkStructure(*db_);
}

Result<SQLiteStore::SchemaState> SQLiteStore::inspect(Database& db, const StoreOptions& options) const {
    SchemaState state;
    // SQLite reads the file lazily: the first query tells a database from other bytes.
    auto tables = queryInteger(db, "SELECT count(*) FROM sqlite_master");
    if (!tables) return tables.error();
    if (tables.value() == 0) {
        state.empty = true;
        return state;
    }
    // A database without the metadata table is refused rather than altered.
    auto hasMetadata = queryInteger(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                    {Value(Schema::kMetadataTable)});
    if (!hasMetadata) return hasMetadata.error();
    if (hasMetadata.value() == 0)
        return makeError(ErrorCode::IncompatibleModel, path_.string() + " is a database of another program");
    auto stmt = db.prepareOnce("SELECT key, value FROM " + quoted(Schema::kMetadataTable));
    if (!stmt) return stmt.error();
    std::string storedJSON;
    // A missing foldVersion row counts as 0 and a missing keyVersion row as 1; both are then
    // compared with Schema's current versions.
    int64_t foldVersion = 0, keyVersion = 1;
    while (true) {
        auto row = stmt.value()->step();
        if (!row) return row.error();
        if (!row.value()) break;
        Value key = stmt.value()->rawValue(0), value = stmt.value()->rawValue(1);
        if (key.string() == "model") storedJSON = value.string();
        if (key.string() == "foldVersion") foldVersion = value.integerValue();
        if (key.string() == "keyVersion") keyVersion = value.integerValue();
    }
    // The two models are compared by their canonical JSON text.
    bool sameModel = storedJSON == model_->canonicalJSON();
    state.refold = foldVersion != Schema::kFoldVersion;
    state.rekey = keyVersion != Schema::kKeyVersion;
    // Nothing to change: only the structure is checked, and stored stays unset, which
    // prepareSchema reads as no migration.
    if (sameModel && !state.refold && !state.rekey) {
        if (auto checked = checkStructure(db); !checked) return checked.error();
        return state;
    }
    auto stored = Model::fromJSON(storedJSON);
    if (!stored) return makeError(ErrorCode::IncompatibleModel, "The store's model cannot be read");
    // A model change is migrated only when both options are on; a version change with the same
    // model needs neither. The plan is made here, so an impossible migration fails before anything
    // is written.
    if (!sameModel && !(options.migrateAutomatically && options.inferMappingModelAutomatically))
        return makeError(ErrorCode::IncompatibleModel, "The store was written by another version of the model");
    if (auto plan = Migration::plan(*stored.value(), *model_); !plan) return plan.error();
    state.stored = stored.value();
    return state;
}

// Lists, entity by entity, its table, its indexes, and then its search table if it has one.
// createSchema and checkStructure use the same list.
std::vector<std::string> SQLiteStore::schemaStatements() const {
    std::vector<std::string> sql;
    for (const Entity& e : model_->entities()) {
        for (auto& s : Schema::createTable(e)) sql.push_back(s);
        for (auto& s : Schema::createIndexes(e)) sql.push_back(s);
        if (e.hasSearchIndex()) sql.push_back(Schema::createSearchTable(e));
    }
    return sql;
}

Result<void> SQLiteStore::checkStructure(Database& db) const {
    // What the model needs, as an empty database made from it shows it.
    auto blank = Database::open(kInMemoryPath, 0);
    if (!blank) return blank.error();
    if (!registerSQLFunctions(blank.value()->handle()))
        return makeError(ErrorCode::Internal, "Cannot register the store's SQL functions");
    for (const auto& s : schemaStatements())
        if (auto r = blank.value()->exec(s); !r) return r.error();
    auto needed = structureOf(*blank.value());
    if (!needed) return needed.error();
    auto found = structureOf(db);
    if (!found) return found.error();
    for (const auto& [name, type] : needed.value().types) {
        auto it = found.value().types.find(name);
        if (it == found.value().types.end() || it->second != type)
            return makeError(ErrorCode::IncompatibleModel,
                             path_.string() + " lacks the " + type + " \"" + name + "\" that the model needs");
    }
    for (const auto& [table, columns] : needed.value().columns) {
        const auto& present = found.value().columns[table];
        for (const auto& column : columns)
            if (!present.count(column))
                return makeError(ErrorCode::IncompatibleModel, path_.string() + " lacks the column \"" + column +
                                                                   "\" of \"" + table + "\" that the model needs");
    }
    return {};
}

Result<void> SQLiteStore::createSchema() {
    for (const auto& s : schemaStatements())
        if (auto r = db_->exec(s); !r) return r.error();
    // key is the metadata table's primary key, so the INSERT OR REPLACE in writeMetadata
    // overwrites each key's row.
    if (auto r = db_->exec("CREATE TABLE " + quoted(Schema::kMetadataTable) + " (key TEXT PRIMARY KEY, value)"); !r)
        return r.error();
    return writeMetadata();
}

Result<void> SQLiteStore::writeMetadata() {
    // Writes four keys through the numbered parameters ?1 to ?4, each bound below.
    auto stmt = db_->prepareOnce("INSERT OR REPLACE INTO " + quoted(Schema::kMetadataTable) +
                                 " (key, value) VALUES ('model', ?1), ('modelVersion', ?2), ('foldVersion', ?3), "
                                 "('keyVersion', ?4)");
    if (!stmt) return stmt.error();
    stmt.value()->bind(1, Value(model_->canonicalJSON()));
    stmt.value()->bind(2, Value(model_->version()));
    stmt.value()->bind(3, Value(Schema::kFoldVersion));
    stmt.value()->bind(4, Value(Schema::kKeyVersion));
    return stmt.value()->run();
}

Result<void> SQLiteStore::migrate(const Model& stored, bool refold, bool rekey) {
    auto plan = Migration::plan(stored, *model_);
    if (!plan) return plan.error();
    // A new fold version means every search copy must be folded again, so every entity with a
    // search index is added to the search tables to rebuild.
    if (refold)
        for (const Entity& e : model_->entities())
            if (e.hasSearchIndex()) plan.value().researchedEntities.insert(e.name());
    // Indexes go first: SQLite refuses to drop an indexed column.
    for (const std::string& name : plan.value().reindexedEntities) {
        // Only the indexes whose name contains "$" are dropped before the plan's statements; any
        // other index of the table stays.
        auto stmt = db_->prepareOnce("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
                                     "instr(name, '$') > 0");
        if (!stmt) return stmt.error();
        stmt.value()->bind(1, Value(name));
        std::vector<std::string> indexes;
        while (true) {
            auto row = stmt.value()->step();
            if (!row) return row.error();
            if (!row.value()) break;
            indexes.push_back(stmt.value()->rawValue(0).string());
        }
        for (const auto& index : indexes)
            if (auto r = db_->exec("DROP INDEX " + quoted(index)); !r) return r.error();
    }
    // The steps run in this order: indexes dropped, the plan's statements, indexes and search
    // tables rebuilt from the new model, key columns recomputed, and the metadata last. All of it
    // runs inside prepareSchema's one transaction, so a failure anywhere rolls the file back.
    for (const auto& sql : plan.value().statements)
        if (auto r = db_->exec(sql); !r) return r.error();
    for (const std::string& name : plan.value().reindexedEntities)
        if (auto r = rebuildIndexes(*model_->entity(name)); !r) return r.error();
    for (const std::string& name : plan.value().researchedEntities)
        if (auto r = rebuildSearchTable(*model_->entity(name)); !r) return r.error();
    if (rekey)
        if (auto r = rekeyLargeValues(); !r) return r.error();
    return writeMetadata();
}

// Recomputes every large attribute's key column from its value with tl_key, in every row of every
// entity.
Result<void> SQLiteStore::rekeyLargeValues() {
    for (const Entity& e : model_->entities())
        for (const Property& p : e.properties()) {
            if (!p.large || !p.hasColumn()) continue;
            if (auto r = db_->exec("UPDATE " + Schema::table(e) + " SET " + Schema::keyColumn(p) + " = tl_key(" +
                                   Schema::column(p) + ")");
                !r)
                return r.error();
        }
    return {};
}

Result<void> SQLiteStore::rebuildIndexes(const Entity& entity) {
    for (const auto& sql : Schema::createIndexes(entity))
        if (auto r = db_->exec(sql); !r) return r.error();
    return {};
}

Result<void> SQLiteStore::rebuildSearchTable(const Entity& entity) {
    // Drops the search table and refills it from the entity's rows. Each row's searchable columns
    // are stored as Schema::searchText under rowid = pk, the same rowid that writeRow and
    // deleteRows use.
    if (auto r = db_->exec("DROP TABLE IF EXISTS " + Schema::searchTable(entity)); !r) return r.error();
    if (auto r = db_->exec(Schema::createSearchTable(entity)); !r) return r.error();
    std::string columns, placeholders;
    std::vector<const Property*> searchable;
    for (const Property& p : entity.properties())
        if (p.searchable) {
            searchable.push_back(&p);
            columns += ", " + Schema::column(p);
            placeholders += ", ?";
        }
    auto select = db_->prepareOnce("SELECT pk" + columns + " FROM " + Schema::table(entity));
    auto insert = db_->prepareOnce("INSERT INTO " + Schema::searchTable(entity) + " (rowid" + columns + ") VALUES (?" +
                                   placeholders + ")");
    if (!select) return select.error();
    if (!insert) return insert.error();
    while (true) {
        auto row = select.value()->step();
        if (!row) return row.error();
        if (!row.value()) break;
        // The insert is reset before each row's binds, so one statement serves every row.
        insert.value()->reset();
        insert.value()->bind(1, Value(select.value()->int64(0)));
        for (size_t i = 0; i < searchable.size(); ++i)
            insert.value()->bind(static_cast<int>(i + 2), Schema::searchText(select.value()->value(
                                                              static_cast<int>(i + 1), AttributeType::String)));
        if (auto r = insert.value()->run(); !r) return r.error();
    }
    return {};
}

Value SQLiteStore::readColumn(const Statement& s, int column, const Property& p) const {
    // An attribute is read as its type. A relationship column holds the destination's pk, read as
    // an ObjectID of the destination entity, or nil when the column is NULL.
    if (p.isAttribute()) return s.value(column, p.type);
    if (s.isNull(column)) return {};
    return Value(ObjectID{s.int64(column), p.destinationEntity});
}

namespace {

// The condition over "t" and the exclusion of the rows in skipped, whose
// list is bound after the condition's own values.
std::string withoutRows(const std::string& where, const std::set<int64_t>& skipped) {
    // With no skipped rows the condition is returned as given. Otherwise the exclusion is ANDed
    // after it, so its list bind follows the condition's binds; with no condition the exclusion
    // stands alone.
    if (skipped.empty()) return where;
    const std::string exclusion = "t.pk NOT IN (SELECT value FROM json_each(?))";
    return where.empty() ? exclusion : "(" + where + ") AND " + exclusion;
}

Value rowList(const std::set<int64_t>& rows) {
    // Writes the keys as a JSON array for json_each: {3, 7} gives "[3,7]".
    std::string list = "[";
    for (int64_t pk : rows) list += (list.size() > 1 ? "," : "") + std::to_string(pk);
    return Value(list + "]");
}

}  // namespace

void SQLiteStore::tellPassedOver(const Entity& entity, int64_t pk) const {
    foundation::systemLog(
        foundation::format("Store: %@ row %@ holds a value larger than %@ MiB, which only a damaged or hand-edited "
                           "store has; it is passed over and not read",
                           entity.name(), pk, int64_t{Statement::kMaxValueBytes >> 20}));
}

// Without search and with no rows known, this returns at once. Without search, only the known rows
// are checked again, which drops rows since shrunk or deleted. With search, every row of the table
// is checked. Either way, the set found replaces the known one, and a row found for the first time
// is logged.
Result<std::set<int64_t>> SQLiteStore::oversizedRows(const Entity& entity, bool search) {
    std::set<int64_t>& known = oversized_[entity.index()];
    if (!search && known.empty()) return known;
    std::vector<const Property*> columns;
    for (const Property& p : entity.properties())
        if (p.isAttribute() && p.hasColumn() && (p.type == AttributeType::String || p.type == AttributeType::Binary))
            columns.push_back(&p);
    auto oversized = [&](int64_t pk) {
        for (const Property* p : columns) {
            // A handle on the value reads its size from the row's header, not the value.
            sqlite3_blob* blob = nullptr;
            if (sqlite3_blob_open(db_->handle(), "main", entity.name().c_str(), p->name.c_str(), pk, 0, &blob) !=
                SQLITE_OK) {
                sqlite3_blob_close(blob);
                continue;  // nil, or not text
            }
            // sqlite3_blob_bytes gives the value's size from the handle; one column over the limit
            // marks the whole row.
            const bool over = sqlite3_blob_bytes(blob) > Statement::kMaxValueBytes;
            sqlite3_blob_close(blob);
            if (over) return true;
        }
        return false;
    };
    std::set<int64_t> found;
    if (search) {
        auto rows = db_->prepare("SELECT pk FROM " + Schema::table(entity));
        if (!rows) return rows.error();
        while (true) {
            auto row = rows.value()->step();
            if (!row) return row.error();
            if (!row.value()) break;
            const int64_t pk = rows.value()->int64(0);
            if (!oversized(pk)) continue;
            found.insert(pk);
            if (!known.count(pk)) tellPassedOver(entity, pk);
        }
        rows.value()->reset();
    } else {
        for (int64_t pk : known)
            if (oversized(pk)) found.insert(pk);
    }
    known = found;
    return found;
}

Result<void> SQLiteStore::forEachRow(const RowQuery& q, const RowSink& sink) {
    // A row holding a value past the limit fails the read where it stands:
    // the rows that hold one are found, and the read starts again without
    // them, after the rows it has handed over already.
    size_t given = 0;
    bool searched = false;
    // At most two reads. The first skips the rows already known; if it fails with TooLarge, every
    // row is searched once and the read repeats without those found. A second failure, or a search
    // that finds nothing, returns the error.
    while (true) {
        auto skipped = oversizedRows(*q.entity, false);
        if (!skipped) return skipped.error();
        // given carries over between attempts, so the retry passes over as many leading rows as
        // the first attempt had already handed to sink.
        auto read = readRows(q, skipped.value(), given, sink);
        if (read || searched || !isStoreError(read.error(), ErrorCode::TooLarge)) return read;
        searched = true;
        auto found = oversizedRows(*q.entity, true);
        if (!found) return found.error();
        if (found.value().empty()) return read;
    }
}

Result<void> SQLiteStore::readRows(const RowQuery& q, const std::set<int64_t>& skipped, size_t& given,
                                   const RowSink& sink) {
    const Entity& e = *q.entity;
    // DISTINCT selects only the requested columns, with no pk and no ORDER BY. Otherwise t.pk is
    // column 0 and rows come in orderBy order, or pk order when orderBy is empty.
    std::string sql = q.distinct ? "SELECT DISTINCT " : "SELECT t.pk";
    bool first = q.distinct;
    for (int p : q.properties) {
        sql += first ? "" : ", ";
        sql += "t." + Schema::column(e.property(p));
        first = false;
    }
    sql += " FROM " + Schema::table(e) + " AS t";
    const std::string where = withoutRows(q.where, skipped);
    if (!where.empty()) sql += " WHERE " + where;
    if (!q.distinct) sql += " ORDER BY " + (q.orderBy.empty() ? std::string("t.pk") : q.orderBy);
    // OFFSET needs a LIMIT clause. With only an offset, the limit is bound as -1, which SQLite
    // takes as no limit.
    if (q.limit > 0 || q.offset > 0) sql += " LIMIT ? OFFSET ?";
    auto stmt = db_->prepare(sql);
    if (!stmt) return stmt.error();
    Statement& s = *stmt.value();
    int n = 0;
    // Binds follow the text: the condition's own values, then the skipped list, then limit and
    // offset.
    for (const Value& v : q.binds) s.bind(++n, v);
    if (!skipped.empty()) s.bind(++n, rowList(skipped));
    if (q.limit > 0 || q.offset > 0) {
        s.bind(++n, Value(q.limit > 0 ? q.limit : int64_t(-1)));
        s.bind(++n, Value(q.offset));
    }
    const int base = q.distinct ? 0 : 1;
    // One row buffer is reused. Every column is reassigned before sink is called, so sink may move
    // the values out, as fetchRows does.
    std::vector<Value> row(q.properties.size());
    for (size_t seen = 0;; ++seen) {
        auto step = s.step();
        if (!step) return step.error();
        if (!step.value()) break;
        // Rows that an earlier attempt already delivered are stepped over rather than delivered
        // again.
        if (seen < given) continue;
        for (size_t i = 0; i < q.properties.size(); ++i)
            row[i] = readColumn(s, base + static_cast<int>(i), e.property(q.properties[i]));
        // For DISTINCT rows, sink receives pk 0.
        sink(q.distinct ? 0 : s.int64(0), row);
        ++given;
    }
    s.reset();
    return {};
}

Result<RowSet> SQLiteStore::fetchRows(const RowQuery& q) {
    // values is flat, holding width values per row in row order. pks is filled only for
    // non-DISTINCT queries.
    RowSet rows;
    rows.width = q.properties.size();
    auto read = forEachRow(q, [&rows, &q](int64_t pk, std::vector<Value>& values) {
        if (!q.distinct) rows.pks.push_back(pk);
        for (auto& v : values) rows.values.push_back(std::move(v));
    });
    if (!read) return read.error();
    return rows;
}

Result<int64_t> SQLiteStore::countRows(const Entity& entity, const std::string& where, const std::vector<Value>& binds,
                                       const std::vector<int>& distinct) {
    std::string columns;
    for (int p : distinct) columns += (columns.empty() ? "t." : ", t.") + Schema::column(entity.property(p));
    // With distinct columns, the count is of distinct combinations, through a subquery that is
    // closed after the condition.
    std::string sql = columns.empty() ? "SELECT count(*) FROM " + Schema::table(entity) + " AS t"
                                      : "SELECT count(*) FROM (SELECT DISTINCT " + columns + " FROM " +
                                            Schema::table(entity) + " AS t";
    // The rows every read passes over are not counted either.
    auto skipped = oversizedRows(entity, false);
    if (!skipped) return skipped.error();
    const std::string condition = withoutRows(where, skipped.value());
    if (!condition.empty()) sql += " WHERE " + condition;
    if (!columns.empty()) sql += ")";
    auto stmt = db_->prepare(sql);
    if (!stmt) return stmt.error();
    for (size_t i = 0; i < binds.size(); ++i) stmt.value()->bind(static_cast<int>(i + 1), binds[i]);
    // The skipped list's placeholder comes after the caller's binds, as in the text.
    if (!skipped.value().empty()) stmt.value()->bind(static_cast<int>(binds.size() + 1), rowList(skipped.value()));
    auto row = stmt.value()->step();
    if (!row) return row.error();
    int64_t count = stmt.value()->int64(0);
    stmt.value()->reset();
    return count;
}

Result<std::optional<std::vector<Value>>> SQLiteStore::loadRow(const Entity& e, int64_t pk, uint64_t mask) {
    // "SELECT 1" keeps the query valid when the mask selects no column, and still tells a missing
    // row from a present one. Bit i of mask selects property i, which is read only if it has a
    // column, so only the first 64 properties can be selected.
    std::string sql = "SELECT 1";
    std::vector<int> properties;
    for (size_t i = 0; i < e.properties().size(); ++i)
        if (mask & (uint64_t(1) << i) && e.properties()[i].hasColumn()) {
            properties.push_back(static_cast<int>(i));
            sql += ", " + Schema::column(e.properties()[i]);
        }
    sql += " FROM " + Schema::table(e) + " WHERE pk = ?";
    auto stmt = db_->prepare(sql);
    if (!stmt) return stmt.error();
    Statement& s = *stmt.value();
    s.bind(1, Value(pk));
    auto row = s.step();
    // A TooLarge step becomes an error that names the entity and the row.
    if (!row && isStoreError(row.error(), ErrorCode::TooLarge))
        return makeError(ErrorCode::TooLarge,
                         e.name() + " row " + std::to_string(pk) + " holds a value larger than the store reads (" +
                             std::to_string(Statement::kMaxValueBytes >> 20) + " MiB): it is damaged and is not read");
    if (!row) return row.error();
    // A pk with no row gives an empty optional, not an error.
    if (!row.value()) return std::optional<std::vector<Value>>();
    std::vector<Value> values;
    values.reserve(properties.size());
    for (size_t i = 0; i < properties.size(); ++i)
        values.push_back(readColumn(s, static_cast<int>(i + 1), e.property(properties[i])));
    s.reset();
    return std::optional<std::vector<Value>>(std::move(values));
}

Result<void> SQLiteStore::writeRow(const ChangeSet::Row& row, bool insert) {
    const Entity& e = model_->entity(row.entity);
    std::string columns, placeholders, assignments;
    std::vector<Value> binds;
    bool searchChanged = false;
    // Only properties with a column are written. A large attribute also writes its key column,
    // computed from the same value.
    for (const auto& [index, value] : row.values) {
        const Property& p = e.property(index);
        if (!p.hasColumn()) continue;
        auto add = [&](const std::string& column, Value v) {
            columns += ", " + column;
            placeholders += ", ?";
            assignments += (assignments.empty() ? "" : ", ") + column + " = ?";
            binds.push_back(std::move(v));
        };
        add(Schema::column(p), value);
        if (p.large) add(Schema::keyColumn(p), Schema::largeValueKey(value));
        searchChanged = searchChanged || p.searchable;
    }
    std::shared_ptr<Statement> stmt;
    if (insert) {
        auto s =
            db_->prepare("INSERT INTO " + Schema::table(e) + " (pk" + columns + ") VALUES (?" + placeholders + ")");
        if (!s) return s.error();
        stmt = s.value();
        stmt->bind(1, Value(row.pk));
        for (size_t i = 0; i < binds.size(); ++i) stmt->bindKept(static_cast<int>(i + 2), binds[i]);
    } else {
        // An update that names no column-backed property writes nothing and leaves the search
        // table alone too.
        if (binds.empty()) return {};
        auto s = db_->prepare("UPDATE " + Schema::table(e) + " SET " + assignments + " WHERE pk = ?");
        if (!s) return s.error();
        stmt = s.value();
        for (size_t i = 0; i < binds.size(); ++i) stmt->bindKept(static_cast<int>(i + 1), binds[i]);
        stmt->bind(static_cast<int>(binds.size() + 1), Value(row.pk));
    }
    // The values are bound in place (a large text is not copied once more):
    // the statement lets go of them before they go.
    auto ran = stmt->run();
    stmt->reset();
    // Only an update is passed over this way; an insert that fails with TooLarge still returns the
    // error.
    if (!ran && !insert && isStoreError(ran.error(), ErrorCode::TooLarge)) {
        // The row holds a value past the limit, which its rewrite would read
        // whole: its change is left out, as every read leaves the row out,
        // and the rest of the save goes on.
        if (oversized_[e.index()].insert(row.pk).second) tellPassedOver(e, row.pk);
        return {};
    }
    if (!ran) return ran.error();
    // For an entity with a search index, an insert always adds a search row, while an update
    // rewrites it only when a searchable property changed.
    if (!e.hasSearchIndex() || (!insert && !searchChanged)) return {};
    // The search table holds folded copies of the row's searchable strings.
    std::string searchColumns, searchPlaceholders, searchAssignments;
    std::vector<Value> searchBinds;
    // Only the searchable values in this change are written, so an update keeps the search row's
    // other columns as they were.
    for (const auto& [index, value] : row.values) {
        const Property& p = e.property(index);
        if (!p.searchable) continue;
        searchColumns += ", " + Schema::column(p);
        searchPlaceholders += ", ?";
        searchAssignments += (searchAssignments.empty() ? "" : ", ") + Schema::column(p) + " = ?";
        searchBinds.push_back(Schema::searchText(value));
    }
    std::string sql = insert ? "INSERT INTO " + Schema::searchTable(e) + " (rowid" + searchColumns + ") VALUES (?" +
                                   searchPlaceholders + ")"
                             : "UPDATE " + Schema::searchTable(e) + " SET " + searchAssignments + " WHERE rowid = ?";
    auto s = db_->prepare(sql);
    if (!s) return s.error();
    int n = 0;
    // Binds follow the text: the rowid comes first for an insert and last, in WHERE, for an
    // update.
    if (insert) s.value()->bind(++n, Value(row.pk));
    for (const Value& v : searchBinds) s.value()->bind(++n, v);
    if (!insert) s.value()->bind(++n, Value(row.pk));
    return s.value()->run();
}

Result<void> SQLiteStore::deleteRows(const Entity& entity, std::vector<int64_t>& pks) {
    if (pks.empty()) return {};
    // In key order the deletions walk each b-tree forwards; a key named twice is
    // deleted once.
    std::sort(pks.begin(), pks.end());
    pks.erase(std::unique(pks.begin(), pks.end()), pks.end());
    // A few fixed chunk sizes, so the cache holds a few statements per table
    // whatever the count.
    static constexpr size_t kChunks[] = {256, 16, 1};
    size_t done = 0;
    // Each size takes as many whole chunks as remain. For 300 keys: one chunk of 256, two of 16,
    // then twelve single deletions.
    for (size_t chunk : kChunks) {
        if (pks.size() - done < chunk) continue;
        std::string list = chunk == 1 ? " = ?" : " IN (?";
        if (chunk > 1) {
            for (size_t i = 1; i < chunk; ++i) list += ", ?";
            list += ")";
        }
        auto rows = db_->prepare("DELETE FROM " + Schema::table(entity) + " WHERE pk" + list);
        if (!rows) return rows.error();
        std::shared_ptr<Statement> search;
        if (entity.hasSearchIndex()) {
            auto s = db_->prepare("DELETE FROM " + Schema::searchTable(entity) + " WHERE rowid" + list);
            if (!s) return s.error();
            search = s.value();
        }
        // Each chunk's keys are bound to the table statement and then to the search statement,
        // each reset before use.
        for (; pks.size() - done >= chunk; done += chunk)
            for (Statement* stmt : {rows.value().get(), search.get()}) {
                if (!stmt) continue;
                stmt->reset();
                for (size_t i = 0; i < chunk; ++i) stmt->bind(static_cast<int>(i + 1), Value(pks[done + i]));
                if (auto r = stmt->run(); !r) return r.error();
            }
    }
    return {};
}

Result<void> SQLiteStore::commit(const ChangeSet& changes) {
    if (changes.empty()) return {};
    // A save of megabytes (a large text or image) would otherwise keep every
    // page it writes in the page cache until it commits: a third copy of the
    // value beside the caller's and SQLite's record of the row. With a small
    // cache for that save, SQLite writes the pages to the log as it goes.
    // Such a save also brings a long search text, whose index entries make the
    // full-text index merge older segments at the commit, megabytes of the
    // file read through the mapping (and resident from then on); without the
    // mapping that save reads them through the small cache. The reads' cache
    // and mapping are back for the next statement.
    size_t written = 0;
    // Sums each value's text bytes and data bytes over every insert and update.
    for (const auto* rows : {&changes.inserts, &changes.updates})
        for (const auto& row : *rows)
            for (const auto& [index, value] : row.values) written += value.string().size() + value.data().size();
    const bool large = written >= kLargeSaveBytes;
    if (large) (void)db_->exec("PRAGMA cache_size=" + std::to_string(kLargeSaveCacheKiB) + "; PRAGMA mmap_size=0");
    auto result = inTransaction([&]() -> Result<void> {
        // Inside one transaction the order is inserts, then updates, then deletions grouped by
        // entity index. Any failure rolls the whole save back.
        for (const auto& row : changes.inserts)
            if (auto r = writeRow(row, true); !r) return r.error();
        for (const auto& row : changes.updates)
            if (auto r = writeRow(row, false); !r) return r.error();
        // Deletions go by entity in chunks of keys, each chunk one statement for
        // the table and one for its search entries, rather than two statements
        // per row: trimming a long history deletes a thousand rows in one save.
        std::vector<std::vector<int64_t>> keys(model_->entities().size());
        for (const auto& row : changes.deletes) keys[row.entity].push_back(row.pk);
        for (size_t entity = 0; entity < keys.size(); ++entity)
            if (auto r = deleteRows(model_->entity(static_cast<uint32_t>(entity)), keys[entity]); !r) return r.error();
        return {};
    });
    // The reading settings come back whether the save succeeded or not.
    if (large) (void)setUpReading();
    return result;
}

Result<std::vector<int64_t>> SQLiteStore::updateRows(const Entity& entity,
                                                     const std::vector<std::pair<int, Value>>& values,
                                                     const std::string& where, const std::vector<Value>& binds) {
    std::vector<int64_t> updated;
    // With no assignment, nothing is updated and no statement runs.
    if (values.empty()) return updated;
    std::string assignments;
    std::vector<Value> assigned;
    for (const auto& [index, value] : values) {
        const Property& p = entity.property(index);
        assignments += (assignments.empty() ? "" : ", ") + Schema::column(p) + " = ?";
        assigned.push_back(value);
        // As in writeRow, a large attribute's key column is set alongside its value.
        if (p.large) {
            assignments += ", " + Schema::keyColumn(p) + " = ?";
            assigned.push_back(Schema::largeValueKey(value));
        }
    }
    // Rewriting a row reads it whole: one holding a value past the limit fails
    // the update, which then runs again without the rows that hold one.
    for (bool searched = false;; searched = true) {
        // At most two attempts, each in its own transaction so a failed one leaves nothing behind.
        // The first skips the known oversized rows; the second searches every row first.
        auto skipped = oversizedRows(entity, searched);
        if (!skipped) return skipped.error();
        const std::string condition = withoutRows(where, skipped.value());
        std::string sql = "UPDATE " + Schema::table(entity) + " AS t SET " + assignments;
        if (!condition.empty()) sql += " WHERE " + condition;
        sql += " RETURNING pk";
        // Cleared because a failed attempt may already have collected keys.
        updated.clear();
        auto result = inTransaction([&]() -> Result<void> {
            auto stmt = db_->prepareOnce(sql);
            if (!stmt) return stmt.error();
            Statement& s = *stmt.value();
            int n = 0;
            // Binds follow the text: the assigned values, then the condition's binds, then the
            // skipped list.
            for (const Value& v : assigned) s.bind(++n, v);
            for (const Value& v : binds) s.bind(++n, v);
            if (!skipped.value().empty()) s.bind(++n, rowList(skipped.value()));
            for (;;) {
                auto row = s.step();
                if (!row) return row.error();
                if (!row.value()) break;
                updated.push_back(s.int64(0));
            }
            return {};
        });
        if (result) break;
        if (searched || !isStoreError(result.error(), ErrorCode::TooLarge)) return result.error();
    }
    // SQLite does not specify the order of RETURNING rows, so the keys are sorted before they are
    // returned.
    std::sort(updated.begin(), updated.end());
    return updated;
}

}  // namespace store
