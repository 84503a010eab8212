/*
 * Builds the SQL WHERE text for a predicate over one entity, together with its bind values in
 * order, by walking the predicate tree recursively. node handles the logical forms. comparison and
 * pathCondition follow key paths through to-one relationships into nested IN subqueries, and
 * columnCondition writes the test for one column. Each builder pushes a bind exactly where it
 * writes a "?", so the values stay in placeholder order. A builder returns false for what it
 * cannot express: the caller then either drops that part and marks the condition incomplete
 * (top-level AND) or fails its whole subtree.
 */
#include "platform/store/SQLTranslator.h"

#include <map>
#include <optional>

#include "platform/store/Schema.h"
#include "platform/store/StoreError.h"

namespace store {

namespace {

// The options that contains[cd] folds with, both on. The search copies, the needles and the
// tl_fold of a cut copy all use these bits, so they compare alike.
constexpr TextOptions kFolded{true, true};

// A whole-value pattern that only the empty value matches.
bool matchesOnlyEmpty(const std::string& pattern) { return pattern.empty() || pattern == ".{0}"; }

bool kindMatches(AttributeType type, const Value& v) { return SQLTranslator::valueFitsAttribute(type, v); }

// Only the four ordering operators reach this switch, so the "=" fallback is never used by them.
const char* sqlOperator(Operator op) {
    switch (op) {
    case Operator::Less: return "<";
    case Operator::LessEqual: return "<=";
    case Operator::Greater: return ">";
    case Operator::GreaterEqual: return ">=";
    default: return "=";
    }
}

// A contains[cd] of a searchable attribute of the entity itself, with a string.
const Property* searchedProperty(const Entity& entity, const Predicate& p) {
    // Each test returns nullptr for a form the search table cannot answer: another operator,
    // either fold option off, a path of more than one key, a key on the right, a non-string
    // needle, or a needle holding a NUL byte. The caller then treats the comparison as an ordinary
    // one.
    if (p.type() != Predicate::Type::Comparison || p.op() != Operator::Contains) return nullptr;
    if (!p.options().caseInsensitive || !p.options().diacriticInsensitive) return nullptr;
    if (!p.lhs().isKeyPath || p.lhs().keyPath.size() != 1 || p.rhs().isKeyPath) return nullptr;
    if (p.rhs().constant.kind() != Value::Kind::String) return nullptr;
    if (p.rhs().constant.string().find('\0') != std::string::npos) return nullptr;
    const Property* property = entity.property(p.lhs().keyPath[0]);
    return property && property->searchable ? property : nullptr;
}

// The search copies of long strings are cut: the rows whose copy was cut
// (found through the index by the mark at its end) are searched in their
// whole folded text as well.
std::string beyondSearchCopies(const Entity& entity, const std::string& alias,
                               const std::vector<const Property*>& columns, const std::string& folded,
                               std::vector<Value>& binds) {
    // Adds one OR term per column, each with two binds in placeholder order: first a
    // column-filtered query for the cut mark, then the folded needle that tl_has looks for in the
    // row's whole folded value.
    std::string sql;
    for (const Property* p : columns) {
        sql += " OR (+" + alias + ".pk IN (SELECT rowid FROM " + Schema::searchTable(entity) + " WHERE " +
               Schema::searchTable(entity) + " MATCH ?) AND tl_has(tl_fold(" + std::to_string(kFolded.bits()) + ", " +
               alias + "." + Schema::column(*p) + "), ?))";
        binds.emplace_back("{" + Schema::column(*p) + "} : \"" + Schema::kSearchCopyCut + "\"");
        binds.emplace_back(folded);
    }
    return sql;
}

// A long needle is looked up by its first kLookupCharacters characters, and the
// few rows found are checked for the whole of it in their folded copies: a
// phrase of every trigram of a 10 KB needle costs the full-text module an
// iterator and its memory per trigram, for no better answer.
constexpr size_t kLookupCharacters = 32;

// The first count characters of UTF-8 text.
std::string firstCharacters(const std::string& text, size_t count) {
    // Counts lead bytes (those not of the form 10xxxxxx) and cuts just before the (count+1)th one.
    // For count 2 and "abc", the cut falls at byte 2, giving "ab". Text of count characters or
    // fewer is returned whole.
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
    return text;
}

// One lookup in the entity's search table for a needle in any of the columns.
// The copies there are folded, so folding the needle the same way makes the
// lookup answer contains[cd] exactly. The trigram index needs three characters;
// shorter needles scan the folded copies. The unary "+" keeps SQLite from
// answering the lookup row by row through the primary key: a common needle
// matches most rows, and walking the ordered (covering) index while probing the
// lookup's result costs far less. A long needle: see kLookupCharacters.
std::string searchCondition(const Entity& entity, const std::string& alias, const std::vector<const Property*>& columns,
                            const std::string& needle, std::vector<Value>& binds) {
    // An empty folded needle gives "0", a condition that no row meets.
    std::string folded = foldText(needle, kFolded);
    if (folded.empty()) return "0";
    if (characterCount(folded) >= 3) {
        // Builds a column filter "{c1 c2} : ", so the MATCH looks only in the columns asked about,
        // not in every searchable column of the table.
        std::string filter = "{";
        for (const Property* p : columns) filter += (filter.size() > 1 ? " " : "") + Schema::column(*p);
        const std::string head = firstCharacters(folded, kLookupCharacters);
        // The head becomes one quoted phrase, and each double quote inside it is doubled. A needle
        // like a"b is therefore searched as written instead of ending the phrase.
        std::string phrase = "\"";
        for (char c : head) {
            if (c == '"') phrase += '"';
            phrase += c;
        }
        binds.emplace_back(filter + "} : " + phrase + "\"");
        std::string lookup =
            "SELECT rowid FROM " + Schema::searchTable(entity) + " WHERE " + Schema::searchTable(entity) + " MATCH ?";
        // Only the head was looked up, so the found rows are narrowed by tl_has on the whole
        // folded needle in each column's folded copy. Each column adds one bind after the MATCH
        // bind, in the order the placeholders appear.
        if (head.size() < folded.size()) {
            lookup = "SELECT id FROM " + Schema::searchContentTable(entity) + " WHERE id IN (" + lookup + ") AND (";
            for (size_t i = 0; i < columns.size(); ++i) {
                lookup += (i ? " OR " : "") + std::string("tl_has(") +
                          Schema::searchContentColumn(entity, *columns[i]) + ", ?)";
                binds.emplace_back(folded);
            }
            lookup += ")";
        }
        // The lookup and the cut-copy terms sit inside one parenthesis, so the result is one term
        // for the enclosing AND or OR.
        return "(+" + alias + ".pk IN (" + lookup + ")" + beyondSearchCopies(entity, alias, columns, folded, binds) +
               ")";
    }
    // Fewer than three characters: tl_has checks every folded copy in the content table, with one
    // placeholder and one bind per column.
    std::string sql = "(+" + alias + ".pk IN (SELECT id FROM " + Schema::searchContentTable(entity) + " WHERE ";
    for (size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? " OR " : "") + std::string("tl_has(") + Schema::searchContentColumn(entity, *columns[i]) + ", ?)";
        binds.emplace_back(folded);
    }
    return sql + ")" + beyondSearchCopies(entity, alias, columns, folded, binds) + ")";
}

}  // namespace

// Collects every key path of the predicate and walks each one key by key from this entity. For
// example, "author.name" needs author to be a to-one relationship here and name to be a property
// of its destination. The first key that fails stops the check, and the message names the path up
// to that key.
foundation::Result<void> SQLTranslator::validate(const Predicate& predicate) const {
    std::vector<KeyPath> paths;
    predicate.collectKeyPaths(paths);
    for (const KeyPath& path : paths) {
        const Entity* e = &entity_;
        std::string text;
        for (size_t i = 0; i < path.size(); ++i) {
            text += (i ? "." : "") + path[i];
            const Property* p = e->property(path[i]);
            if (!p) return makeError(ErrorCode::InvalidPredicate, "Unknown key " + text + " of " + entity_.name());
            if (p->isToMany())
                return makeError(ErrorCode::InvalidPredicate, "To-many key paths are not supported: " + text);
            if (i + 1 < path.size()) {
                if (!p->isToOne()) return makeError(ErrorCode::InvalidPredicate, text + " is not a relationship");
                e = &model_.entity(p->destinationEntity);
            }
        }
    }
    return {};
}

// Integer, Double and Boolean attributes accept any numeric value; the other types accept only
// their own kind. A type outside the switch gives false.
bool SQLTranslator::valueFitsAttribute(AttributeType type, const Value& v) {
    switch (type) {
    case AttributeType::String: return v.kind() == Value::Kind::String;
    case AttributeType::Integer:
    case AttributeType::Double:
    case AttributeType::Boolean: return v.isNumeric();
    case AttributeType::Date: return v.kind() == Value::Kind::Date;
    case AttributeType::Binary: return v.kind() == Value::Kind::Data;
    }
    return false;
}

// The alias counter starts at 0 for each translation, so the subquery aliases s1, s2, … are unique
// within one statement. If the top node fails, the result is an empty condition (every row) marked
// incomplete, so every row goes to Predicate::evaluate. A bare "1" is also returned as an empty
// condition.
SQLCondition SQLTranslator::translate(const Predicate& predicate) const {
    SQLCondition c;
    int alias = 0;
    std::string sql;
    if (!node(predicate, true, sql, c.binds, c.complete, alias)) return SQLCondition{{}, {}, false};
    c.sql = sql == "1" ? std::string() : sql;
    return c;
}

bool SQLTranslator::node(const Predicate& p, bool topLevel, std::string& sql, std::vector<Value>& binds, bool& complete,
                         int& alias) const {
    switch (p.type()) {
    case Predicate::Type::True: sql = "1"; return true;
    case Predicate::Type::False: sql = "0"; return true;
    case Predicate::Type::Not: {
        std::string inner;
        bool innerComplete = true;
        if (p.subpredicates().empty()) {
            sql = "0";
            return true;
        }
        // The child is translated as not top-level, so any part it cannot express fails the whole
        // NOT: dropping a part under a negation would lose matching rows.
        if (!node(*p.subpredicates()[0], false, inner, binds, innerComplete, alias)) return false;
        sql = "NOT (" + inner + ")";
        return true;
    }
    case Predicate::Type::And: {
        std::vector<std::string> parts;
        // Each child writes into its own bind list, and the list is added only on success, so a
        // child that fails midway leaves no stray values. At the top level a failing child is left
        // out and complete turns false, while the other children still narrow the rows. Deeper
        // down, a failing child fails this whole AND.
        for (const auto& child : p.subpredicates()) {
            std::string s;
            std::vector<Value> b;
            bool childComplete = true;
            if (node(*child, topLevel, s, b, childComplete, alias)) {
                parts.push_back(s);
                binds.insert(binds.end(), b.begin(), b.end());
                complete = complete && childComplete;
            } else if (topLevel) {
                complete = false;
            } else {
                return false;
            }
        }
        // When every child was dropped, the AND becomes "1", every row, and complete is already
        // false.
        if (parts.empty()) {
            sql = "1";
            return true;
        }
        sql = "(";
        for (size_t i = 0; i < parts.size(); ++i) sql += (i ? " AND " : "") + parts[i];
        sql += ")";
        return true;
    }
    case Predicate::Type::Or: {
        // Searchable contains[cd] children that share a needle are merged first and flagged in
        // used, and the rest are translated one by one. Leaving out an OR branch would lose its
        // rows, so any failure fails the whole OR. b holds the merged binds first, as the merged
        // term leads parts, and reaches binds only once every child has succeeded.
        std::vector<bool> used(p.subpredicates().size(), false);
        std::string merged;
        std::vector<Value> b;
        mergedSearch(p.subpredicates(), used, merged, b);
        std::vector<std::string> parts;
        if (!merged.empty()) parts.push_back(merged);
        for (size_t i = 0; i < p.subpredicates().size(); ++i) {
            if (used[i]) continue;
            std::string s;
            bool childComplete = true;
            if (!node(*p.subpredicates()[i], false, s, b, childComplete, alias)) return false;
            parts.push_back(s);
        }
        binds.insert(binds.end(), b.begin(), b.end());
        sql = "(";
        for (size_t i = 0; i < parts.size(); ++i) sql += (i ? " OR " : "") + parts[i];
        sql += ")";
        return true;
    }
    case Predicate::Type::Comparison: return comparison(p, sql, binds, alias);
    }
    return false;
}

bool SQLTranslator::mergedSearch(const std::vector<std::shared_ptr<const Predicate>>& parts, std::vector<bool>& used,
                                 std::string& sql, std::vector<Value>& binds) const {
    // "url contains[cd] %@ OR text contains[cd] %@ OR ..." with one search text
    // becomes one lookup over those columns instead of one per column.
    std::map<std::string, std::vector<size_t>> byNeedle;
    // Groups children by the needle exactly as written, before folding. std::map keeps the groups
    // in needle order, so the same predicate always gives the same SQL text. A needle met only
    // once is left to columnCondition, which gives it its own lookup.
    for (size_t i = 0; i < parts.size(); ++i)
        if (searchedProperty(entity_, *parts[i])) byNeedle[parts[i]->rhs().constant.string()].push_back(i);
    std::vector<std::string> lookups;
    for (const auto& [needle, indexes] : byNeedle) {
        if (indexes.size() < 2) continue;
        std::vector<const Property*> columns;
        for (size_t i : indexes) {
            columns.push_back(searchedProperty(entity_, *parts[i]));
            used[i] = true;
        }
        lookups.push_back(searchCondition(entity_, "t", columns, needle, binds));
    }
    for (size_t i = 0; i < lookups.size(); ++i) sql += (i ? " OR " : "") + lookups[i];
    return !lookups.empty();
}

bool SQLTranslator::comparison(const Predicate& p, std::string& sql, std::vector<Value>& binds, int& alias) const {
    // With two constants, the comparison is decided now by evaluating it against a source that
    // answers nil for every key, giving "1" or "0".
    if (!p.lhs().isKeyPath && !p.rhs().isKeyPath) {
        struct None : KeyValueSource {
            Value valueForKeyPath(const KeyPath&) const override { return {}; }
        } none;
        sql = p.evaluate(none) ? "1" : "0";
        return true;
    }
    // A key on the right side (key against key, or constant against key) is left to in-memory
    // evaluation.
    if (!p.lhs().isKeyPath || p.rhs().isKeyPath) return false;
    // nilResult is what the comparison answers for a nil left side; pathCondition uses it where a
    // relationship on the path is NULL.
    bool nilResult = compareValues(p.op(), p.options(), Value(), p.rhs().constant);
    return pathCondition(entity_, "t", p.lhs().keyPath, 0, p, nilResult, sql, binds, alias);
}

bool SQLTranslator::pathCondition(const Entity& entity, const std::string& alias, const KeyPath& path, size_t i,
                                  const Predicate& p, bool nilResult, std::string& sql, std::vector<Value>& binds,
                                  int& aliasCounter) const {
    // Recurses one key at a time. The last key gets its column test, and each earlier key must be
    // to-one and becomes an IN subquery over the destination table. For example, "author.name"
    // with the counter at 0 gives "+t.<author> IN (SELECT s1.pk FROM <table> AS s1 WHERE <test on
    // s1.name>)", wrapped by the NULL test below.
    const Property* property = entity.property(path[i]);
    if (!property || property->isToMany()) return false;
    if (i + 1 == path.size()) return columnCondition(entity, alias, *property, p, sql, binds);
    if (!property->isToOne()) return false;
    const Entity& destination = model_.entity(property->destinationEntity);
    // The counter is shared by the whole translation, so two paths never reuse an alias.
    std::string inner = "s" + std::to_string(++aliasCounter);
    std::string sub;
    if (!pathCondition(destination, inner, path, i + 1, p, nilResult, sub, binds, aliasCounter)) return false;
    // A nil relationship gives the last key nil, so the comparison then answers
    // as it does for nil.
    const std::string column = alias + "." + Schema::column(*property);
    const std::string in = "+" + column + " IN (SELECT " + inner + ".pk FROM " + Schema::table(destination) + " AS " +
                           inner + " WHERE " + sub + ")";
    // When nilResult is true, a NULL relationship counts as a match. Otherwise NULL is excluded
    // explicitly, which turns SQL's NULL result from IN into 0 and keeps the condition two-valued.
    sql = nilResult ? "(" + column + " IS NULL OR " + in + ")" : "(" + column + " IS NOT NULL AND " + in + ")";
    return true;
}

bool SQLTranslator::columnCondition(const Entity& entity, const std::string& alias, const Property& property,
                                    const Predicate& p, std::string& sql, std::vector<Value>& binds) const {
    const std::string column = alias + "." + Schema::column(property);
    const Value& v = p.rhs().constant;
    const Operator op = p.op();
    const int bits = p.options().bits();
    auto constant = [&sql](bool b) {
        sql = b ? "1" : "0";
        return true;
    };
    // Hands the comparison to the tl_cmp SQL function, passing the operator's numeric value, the
    // option bits, the column and the bound constant.
    auto function = [&]() {
        sql = "tl_cmp(" + std::to_string(static_cast<int>(op)) + ", " + std::to_string(bits) + ", " + column + ", ?)";
        binds.push_back(v);
        return true;
    };
    // "x IN array": the array's elements that can equal the column (as keep
    // gives them, or nothing), as JSON.
    auto membership = [&](const std::string& expression, auto&& keep) {
        // A right side that is not an array matches nothing. A data or array element, or a string
        // with a NUL byte, makes the whole membership untranslatable. Nil elements are kept apart,
        // because NULL never matches in SQL IN, and keep drops or transforms the others. Example:
        // a string column IN {"a", nil, 3} drops 3, sets hasNil and gives "(t.c IS NULL OR (t.c IS
        // NOT NULL AND t.c IN (SELECT value FROM json_each(?))))" bound to ["a"].
        if (v.kind() != Value::Kind::Array) return constant(false);
        std::vector<Value> elements;
        bool hasNil = false;
        for (const Value& e : v.array()) {
            if (e.isNull()) hasNil = true;
            else if (e.kind() == Value::Kind::Data || e.kind() == Value::Kind::Array) return false;
            else if (e.kind() == Value::Kind::String && e.string().find('\0') != std::string::npos) return false;
            else if (std::optional<Value> kept = keep(e)) elements.push_back(std::move(*kept));
        }
        if (elements.empty() && !hasNil) return constant(false);
        std::string in = "(" + column + " IS NOT NULL AND " + expression + " IN (SELECT value FROM json_each(?)))";
        binds.emplace_back(std::move(elements));
        sql = hasNil ? "(" + column + " IS NULL OR " + in + ")" : in;
        return true;
    };

    // A to-one column stores the destination's pk. Only equality and membership are translated,
    // and every other operator answers "0".
    if (property.isToOne()) {
        const uint32_t destination = property.destinationEntity;
        auto isDestination = [destination](const Value& e) {
            return e.kind() == Value::Kind::Object && e.objectID().entity == destination;
        };
        auto keepDestination = [&isDestination](const Value& e) {
            return isDestination(e) ? std::optional<Value>(e) : std::nullopt;
        };
        switch (op) {
        case Operator::Equal:
        case Operator::NotEqual: {
            const bool equal = op == Operator::Equal;
            if (v.isNull()) {
                sql = column + (equal ? " IS NULL" : " IS NOT NULL");
                return true;
            }
            // An object of another entity, or a non-object, can never equal the column: Equal
            // gives "0" and NotEqual gives "1".
            if (!isDestination(v)) return constant(!equal);
            sql = column + (equal ? " IS ?" : " IS NOT ?");
            binds.push_back(v);
            return true;
        }
        case Operator::In: return membership(column, keepDestination);
        default: return constant(false);
        }
    }

    // folded means a string attribute compared with at least one option set; its tests go through
    // tl_cmp or tl_fold.
    const bool text = property.type == AttributeType::String;
    const bool folded = text && bits != 0;
    switch (op) {
    case Operator::Equal:
    case Operator::NotEqual: {
        const bool equal = op == Operator::Equal;
        if (v.isNull()) {
            // For a large attribute, the nil test reads the key column instead of the value, so a
            // value of megabytes is not touched.
            sql = (property.large ? alias + "." + Schema::keyColumn(property) : column) +
                  (equal ? " IS NULL" : " IS NOT NULL");
            return true;
        }
        // A constant of the wrong kind is decided without the row: for a string attribute, "== 5"
        // gives "0" and "!= 5" gives "1".
        if (!kindMatches(property.type, v)) return constant(!equal);
        if (folded) return function();
        if (property.large) {
            // The hash column finds the candidates through its index.
            std::string same = "(" + alias + "." + Schema::keyColumn(property) + " IS ? AND " + column + " IS ?)";
            // Binds follow placeholder order, key first and then the value. The value comparison
            // settles rows whose keys agree but whose values differ.
            binds.push_back(Schema::largeValueKey(v));
            binds.push_back(v);
            // NOT of the pair gives NotEqual. Both sides use IS, so a NULL column still gives 0 or
            // 1.
            sql = equal ? same : "NOT " + same;
            return true;
        }
        sql = column + (equal ? " IS ?" : " IS NOT ?");
        binds.push_back(v);
        return true;
    }
    case Operator::Less:
    case Operator::LessEqual:
    case Operator::Greater:
    case Operator::GreaterEqual:
        // Ordering against nil or a mismatched kind answers "0". The IS NOT NULL guard turns SQL's
        // NULL result on an empty column into 0.
        if (v.isNull() || !kindMatches(property.type, v)) return constant(false);
        if (folded) return function();
        sql = "(" + column + " IS NOT NULL AND " + column + " " + sqlOperator(op) + " ?)";
        binds.push_back(v);
        return true;
    case Operator::In:
        // Without folding, candidates of the wrong kind are dropped, since they could never equal
        // the column.
        if (!folded)
            return membership(column, [&](const Value& e) {
                return kindMatches(property.type, e) ? std::optional<Value>(e) : std::nullopt;
            });
        // Fold the candidates once here, the column per row in SQL.
        return membership("tl_fold(" + std::to_string(bits) + ", " + column + ")", [&](const Value& e) {
            return e.kind() == Value::Kind::String ? std::optional<Value>(foldText(e.string(), p.options()))
                                                   : std::nullopt;
        });
    case Operator::Contains:
        if (!text || v.kind() != Value::Kind::String) return constant(false);
        // Only a one-key path on a searchable property of this entity uses the search table. Any
        // other contains goes through tl_cmp row by row.
        if (searchedProperty(entity, p) && property.searchable) {
            sql = searchCondition(entity, alias, {&property}, v.string(), binds);
            return true;
        }
        return function();
    case Operator::BeginsWith:
    case Operator::EndsWith:
    case Operator::Like:
        if (!text || v.kind() != Value::Kind::String) return constant(false);
        return function();
    case Operator::Matches:
        if (!(text || property.type == AttributeType::Binary) || v.kind() != Value::Kind::String)
            return constant(false);
        if (property.large && matchesOnlyEmpty(v.string())) {
            // "Empty" needs no look at a value that may be megabytes: the
            // hash column names the empty value's hash, and length() reads
            // only the size.
            sql = "(" + alias + "." + Schema::keyColumn(property) + " IS ? AND length(" + column + ") = 0)";
            binds.push_back(Schema::largeValueKey(Value(std::string())));
            return true;
        }
        return function();
    }
    return false;
}

}  // namespace store
