/*
 * Turns store Values into SQLite bindings, and column results back into Values. bind and bindKept
 * choose whether SQLite copies string and byte storage. A refused bind is remembered in
 * bindFailure_ instead of being reported, so step reports it before running anything. Callers
 * bind, then step until false (or run), then reset to clear the bindings and any remembered
 * failure. jsonArrayText lets an array bind as one JSON text parameter.
 */
#include "platform/store/Statement.h"

#include <sqlite3.h>

#include <cstdio>

#include "platform/store/StoreError.h"

namespace store {

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Scalars are written bare and strings quoted. Elements of any other kind hit continue before the
// separator is added, so first stays correct and no stray comma appears. Booleans come out as 1/0
// through integerValue.
std::string jsonArrayText(const Value& array) {
    std::string out = "[";
    bool first = true;
    char buf[40];
    for (const Value& v : array.array()) {
        std::string item;
        switch (v.kind()) {
        case Value::Kind::Bool:
        case Value::Kind::Integer: item = std::to_string(v.integerValue()); break;
        case Value::Kind::Double:
        case Value::Kind::Date:
            // %.17g keeps enough digits for the double to read back unchanged.
            std::snprintf(buf, sizeof buf, "%.17g", v.doubleValue());
            item = buf;
            break;
        case Value::Kind::Object: item = std::to_string(v.objectID().pk); break;
        case Value::Kind::String: {
            item = "\"";
            for (unsigned char c : v.string()) {
                if (c == '"' || c == '\\') {
                    item += '\\';
                    item += static_cast<char>(c);
                } else if (c < 0x20) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    item += buf;
                } else {
                    item += static_cast<char>(c);
                }
            }
            item += "\"";
            break;
        }
        default: continue;
        }
        out += first ? "" : ",";
        out += item;
        first = false;
    }
    return out + "]";
}

void Statement::bind(int index, const Value& value) { bind(index, value, false); }

void Statement::bindKept(int index, const Value& value) { bind(index, value, true); }

void Statement::bind(int index, const Value& value, bool kept) {
    // With SQLITE_STATIC, SQLite reads the caller's buffer in place. With SQLITE_TRANSIENT, it
    // copies the buffer before the call returns.
    const auto lifetime = kept ? SQLITE_STATIC : SQLITE_TRANSIENT;
    int rc = SQLITE_OK;
    switch (value.kind()) {
    case Value::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
    case Value::Kind::Bool:
    case Value::Kind::Integer: rc = sqlite3_bind_int64(stmt_, index, value.integerValue()); break;
    case Value::Kind::Double:
    case Value::Kind::Date: rc = sqlite3_bind_double(stmt_, index, value.doubleValue()); break;
    case Value::Kind::String:
        rc = sqlite3_bind_text64(stmt_, index, value.string().data(), value.string().size(), lifetime, SQLITE_UTF8);
        break;
    case Value::Kind::Data:
        // Empty data stays data (a null pointer would bind nil).
        if (value.data().empty()) rc = sqlite3_bind_zeroblob(stmt_, index, 0);
        else rc = sqlite3_bind_blob64(stmt_, index, value.data().data(), value.data().size(), lifetime);
        break;
    case Value::Kind::Object: rc = sqlite3_bind_int64(stmt_, index, value.objectID().pk); break;
    case Value::Kind::Array: {
        // The JSON text is a local, so it always binds transient, whatever kept asks.
        std::string json = jsonArrayText(value);
        rc = sqlite3_bind_text64(stmt_, index, json.data(), json.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    }
    // Only the first refusal is kept. Later binds still run, and the stored code waits for step.
    if (rc != SQLITE_OK && bindFailure_ == SQLITE_OK) bindFailure_ = rc;
}

foundation::Result<bool> Statement::step() {
    // A remembered bind failure ends the statement without stepping: reset clears it and the
    // bindings before the error returns. SQLITE_TOOBIG gets a message naming the limit,
    // kMaxValueBytes >> 20 = 128 MiB.
    if (bindFailure_ != SQLITE_OK) {
        const int failure = bindFailure_;
        reset();
        return sqliteError(failure, failure == SQLITE_TOOBIG ? "A value is larger than the store takes (" +
                                                                   std::to_string(kMaxValueBytes >> 20) + " MiB)"
                                                             : sqlite3_errstr(failure));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The extended code and message are read from the connection before sqlite3_reset, so the
    // error describes the failed step.
    sqlite3* db = sqlite3_db_handle(stmt_);
    auto error = sqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    sqlite3_reset(stmt_);
    return error;
}

foundation::Result<void> Statement::run() {
    // Each row is stepped past and dropped. The loop ends at SQLITE_DONE or at the first error.
    while (true) {
        auto r = step();
        if (!r) return r.error();
        if (!r.value()) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bindFailure_ = SQLITE_OK;
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Value Statement::value(int column, AttributeType type) const {
    // NULL is nil whatever type is asked for, so a Boolean column never reads NULL as NO.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return {};
    switch (type) {
    case AttributeType::String: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // The length comes from sqlite3_column_bytes, called after the text call, so embedded zero
        // bytes are kept. A null text pointer becomes an empty string.
        return Value(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column))));
    }
    case AttributeType::Integer: return Value(int64_t(sqlite3_column_int64(stmt_, column)));
    case AttributeType::Double: return Value(sqlite3_column_double(stmt_, column));
    case AttributeType::Boolean: return Value(sqlite3_column_int64(stmt_, column) != 0);
    case AttributeType::Date: return Value::date(sqlite3_column_double(stmt_, column));
    case AttributeType::Binary: {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
        int n = sqlite3_column_bytes(stmt_, column);
        return Value(Value::Bytes(bytes, bytes + n));
    }
    }
    return {};
}

// Maps SQLite's storage class to the matching attribute type, so a column of unknown type still
// reads as an integer, double, string or bytes. NULL and any other class give nil.
Value Statement::rawValue(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return value(column, AttributeType::Integer);
    case SQLITE_FLOAT: return value(column, AttributeType::Double);
    case SQLITE_TEXT: return value(column, AttributeType::String);
    case SQLITE_BLOB: return value(column, AttributeType::Binary);
    default: return {};
    }
}

}  // namespace store
