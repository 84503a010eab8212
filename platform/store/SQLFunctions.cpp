/*
 * Registers four scalar SQL functions on a SQLite connection, so statements can apply the store's
 * comparison, folding, large-value-key and substring rules in SQL. Each function turns its
 * sqlite3_value arguments into Value with toValue, calls the shared C++ helper, and sets an
 * integer, text or null result. The functions are registered per connection, and statements that
 * name them can only be prepared on a connection where registerSQLFunctions succeeded.
 */
#include "platform/store/SQLFunctions.h"

#include <sqlite3.h>
#include <string.h>

#include "platform/store/Comparison.h"
#include "platform/store/Schema.h"

namespace store {

namespace {

// SQLite NULL, and any type not listed, becomes nil. Text is copied using its byte length, so
// embedded NUL bytes are kept.
Value toValue(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Value(int64_t(sqlite3_value_int64(v)));
    case SQLITE_FLOAT: return Value(sqlite3_value_double(v));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return Value(std::string(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_value_blob(v));
        int n = sqlite3_value_bytes(v);
        return Value(Value::Bytes(bytes, bytes + n));
    }
    default: return {};
    }
}

// The arguments are (operator as int, option bits, left value, right value), and the result is 1
// or 0. The operator integer is cast straight to Operator, so the SQL must pass the enum's own
// values.
void compareFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto op = static_cast<Operator>(sqlite3_value_int(argv[0]));
    auto options = TextOptions::fromBits(sqlite3_value_int(argv[1]));
    if (foldsRightHandSide(op, options) && sqlite3_value_type(argv[3]) == SQLITE_TEXT) {
        // The needle is the statement's bound value: folded at the first row and
        // kept with the statement (SQLite drops it when the value changes), not
        // folded again for each of many rows.
        auto* folded = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 3));
        // The destructor passed with the string lets SQLite own it, and the second lookup shows
        // whether SQLite kept it.
        if (!folded) {
            sqlite3_set_auxdata(ctx, 3, new std::string(foldText(toValue(argv[3]).string(), options)),
                                [](void* p) { delete static_cast<std::string*>(p); });
            // Out of memory, SQLite has already let it go.
            folded = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 3));
            if (!folded) {
                // With no cached needle, the row is still compared, just without the pre-fold.
                sqlite3_result_int(ctx, compareValues(op, options, toValue(argv[2]), toValue(argv[3])) ? 1 : 0);
                return;
            }
        }
        sqlite3_result_int(ctx, compareFolded(op, options, toValue(argv[2]), *folded) ? 1 : 0);
        return;
    }
    // A needle that is not text, or an operator that does not fold, is compared as given.
    sqlite3_result_int(ctx, compareValues(op, options, toValue(argv[2]), toValue(argv[3])) ? 1 : 0);
}

// The arguments are (option bits, value). Values that are not text are returned unchanged.
// SQLITE_TRANSIENT makes SQLite copy the local folded string before it is destroyed.
void foldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[1]);
        return;
    }
    std::string folded = foldText(toValue(argv[1]).string(), TextOptions::fromBits(sqlite3_value_int(argv[0])));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Returns Schema::largeValueKey of the argument as an integer, or NULL when that key is nil.
void keyFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Value key = Schema::largeValueKey(toValue(argv[0]));
    if (key.isNull()) sqlite3_result_null(ctx);
    else sqlite3_result_int64(ctx, key.integerValue());
}

// A raw byte substring test on two text arguments, with no folding. If either argument is not
// text, or the needle is empty, the result is 0. The text is fetched before its byte count so that
// the length matches the UTF-8 form.
void hasFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const void* text = sqlite3_value_text(argv[0]);
    int textLength = sqlite3_value_bytes(argv[0]);
    const void* needle = sqlite3_value_text(argv[1]);
    int needleLength = sqlite3_value_bytes(argv[1]);
    bool found = needleLength > 0 &&
                 ::memmem(text, static_cast<size_t>(textLength), needle, static_cast<size_t>(needleLength)) != nullptr;
    sqlite3_result_int(ctx, found ? 1 : 0);
}

}  // namespace

// Returns false at the first registration that fails. Because of &&, the later ones are then not
// attempted, and the earlier ones stay registered. SQLITE_DETERMINISTIC states that each result
// depends only on the arguments.
bool registerSQLFunctions(sqlite3* db) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    return sqlite3_create_function_v2(db, "tl_cmp", 4, flags, nullptr, compareFunction, nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function_v2(db, "tl_fold", 2, flags, nullptr, foldFunction, nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function_v2(db, "tl_key", 1, flags, nullptr, keyFunction, nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function_v2(db, "tl_has", 2, flags, nullptr, hasFunction, nullptr, nullptr, nullptr) ==
               SQLITE_OK;
}

}  // namespace store
