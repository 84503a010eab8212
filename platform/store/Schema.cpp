/*
 * Builds the SQL names and statements for one entity's tables and indexes, and the derived values
 * stored beside its large and searchable columns. Names are the quoted entity or property names,
 * with "$key", "$search", "$search_content" and "$index" suffixes marking companion columns,
 * tables and indexes. createTable gives each large property an integer key column among the small
 * ones, and createIndexes indexes that key column in place of the large value. largeValueKey turns
 * a string or binary value into a 64-bit hash, and searchText gives the folded, length-limited
 * copy for the trigram search table.
 */
#include "platform/store/Schema.h"

#include <bit>
#include <cstring>

#include "platform/store/Database.h"
#include "platform/store/TextMatching.h"

namespace store {

std::string Schema::table(const Entity& entity) { return quoted(entity.name()); }
std::string Schema::column(const Property& property) { return quoted(property.name); }
std::string Schema::keyColumn(const Property& property) { return quoted(property.name + "$key"); }
std::string Schema::searchTable(const Entity& entity) { return quoted(entity.name() + "$search"); }
std::string Schema::searchContentTable(const Entity& entity) { return quoted(entity.name() + "$search_content"); }

// The column is numbered by how many searchable properties come before this one: with properties a
// (searchable), b and c (searchable), c gets "c1".
std::string Schema::searchContentColumn(const Entity& entity, const Property& property) {
    int n = 0;
    for (const Property& p : entity.properties()) {
        if (&p == &property) break;
        if (p.searchable) ++n;
    }
    return "c" + std::to_string(n);
}

// Properties that are not attributes, such as to-one relationships, are stored as integers.
const char* Schema::columnType(const Property& property) {
    if (!property.isAttribute()) return "INTEGER";
    switch (property.type) {
    case AttributeType::String: return "TEXT";
    case AttributeType::Integer:
    case AttributeType::Boolean: return "INTEGER";
    case AttributeType::Double:
    case AttributeType::Date: return "REAL";
    case AttributeType::Binary: return "BLOB";
    }
    return "";
}

std::vector<std::string> Schema::createTable(const Entity& entity) {
    // Small columns first and large ones last: SQLite then reads the small ones
    // from a row's first page, without following a long text's overflow pages.
    std::string columns = "pk INTEGER PRIMARY KEY";
    std::string large;
    for (const Property& p : entity.properties()) {
        if (!p.hasColumn()) continue;
        std::string definition = ", " + column(p) + " " + columnType(p);
        if (p.large) {
            // The key column sits among the small columns, so an index or a comparison on it never
            // reads the large value, which goes last.
            columns += ", " + keyColumn(p) + " INTEGER";
            large += definition;
        } else {
            columns += definition;
        }
    }
    std::vector<std::string> sql{"CREATE TABLE " + table(entity) + " (" + columns + large + ")"};
    return sql;
}

std::vector<std::string> Schema::createIndexes(const Entity& entity) {
    std::vector<std::string> sql;
    // Indexes are named "$index1", "$index2" and so on, in the model's order.
    int n = 0;
    for (const auto& index : entity.indexes()) {
        std::string columns, included;
        for (const IndexElement& e : index) {
            const Property& p = entity.property(e.property);
            const std::string name = p.large ? keyColumn(p) : column(p);
            if (e.included) included += ", " + name;
            else columns += (columns.empty() ? "" : ", ") + name + (e.descending ? " DESC" : "");
        }
        // Included elements follow pk and take no DESC: elements (a descending, b included) give
        // "(a DESC, pk, b)".
        if (!included.empty()) columns += ", pk" + included;
        sql.push_back("CREATE INDEX " + quoted(entity.name() + "$index" + std::to_string(++n)) + " ON " +
                      table(entity) + " (" + columns + ")");
    }
    // Each to-one relationship gets its own index unless some model index already starts with it
    // as a non-included element.
    for (size_t i = 0; i < entity.properties().size(); ++i) {
        const Property& p = entity.properties()[i];
        if (!p.isToOne()) continue;
        bool covered = false;
        for (const auto& index : entity.indexes())
            if (index.front().property == static_cast<int>(i) && !index.front().included) covered = true;
        if (!covered)
            sql.push_back("CREATE INDEX " + quoted(entity.name() + "$" + p.name) + " ON " + table(entity) + " (" +
                          column(p) + ")");
    }
    return sql;
}

std::string Schema::createSearchTable(const Entity& entity) {
    std::string columns;
    for (const Property& p : entity.properties())
        if (p.searchable) columns += (columns.empty() ? "" : ", ") + column(p);
    // The copies are folded already, so the tokenizer must not fold again.
    return "CREATE VIRTUAL TABLE " + searchTable(entity) + " USING fts5(" + columns +
           ", tokenize='trigram case_sensitive 1')";
}

namespace {

// Eight bytes as a little-endian number, whatever the machine.
uint64_t word(const uint8_t* p) {
    uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w, p, sizeof w);
    } else {
        // Starting from the last byte leaves p[0] in the lowest byte, as on a little-endian
        // machine.
        for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    }
    return w;
}

// A 64-bit hash, plenty to narrow an equality test to a row or two. Each lane
// takes every fourth word (a multiply, then a rotation that brings its high
// bits down for the next one); the lanes do not wait for each other.
uint64_t keyHash(const uint8_t* p, size_t n) {
    constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
    uint64_t lanes[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    auto take = [](uint64_t lane, uint64_t w) { return std::rotl((lane ^ w) * kPrime, 29); };
    size_t i = 0;
    // Whole 32-byte blocks feed one word to each lane.
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) lanes[k] = take(lanes[k], word(p + i + 8 * k));
    // At most three whole words are left, and they go to lanes 0, 1 and 2 in turn. With n = 45:
    // one block, then bytes 32 to 39 go to lane 0, then the last 5 bytes go to lane 3.
    for (int k = 0; i + 8 <= n; i += 8, ++k) lanes[k] = take(lanes[k], word(p + i));
    if (i < n) {
        // The tail is zero-padded. Mixing n in below keeps "ab" and "ab\0" apart.
        uint8_t last[8] = {};
        std::memcpy(last, p + i, n - i);
        lanes[3] = take(lanes[3], word(last));
    }
    uint64_t h = lanes[0] ^ std::rotl(lanes[1], 17) ^ std::rotl(lanes[2], 31) ^ std::rotl(lanes[3], 47) ^ n;
    // The finish of MurmurHash3: every input bit reaches every output bit.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace

Value Schema::largeValueKey(const Value& value) {
    // A null value gets a null key, not a hash.
    if (value.isNull()) return {};
    uint64_t h = value.kind() == Value::Kind::String
                     ? keyHash(reinterpret_cast<const uint8_t*>(value.string().data()), value.string().size())
                     : keyHash(value.data().data(), value.data().size());
    // The cast keeps all 64 bits, so the key may be negative.
    return Value(static_cast<int64_t>(h));
}

Value Schema::searchText(const Value& value) {
    if (value.kind() != Value::Kind::String) return {};
    std::string_view text = value.string();
    // Text up to the limit is folded whole.
    if (text.size() <= kSearchCopyLimit) return Value(foldText(text, {true, true}));
    size_t cut = kSearchCopyLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    return Value(foldText(text.substr(0, cut), {true, true}) + kSearchCopyCut);
}

}  // namespace store
