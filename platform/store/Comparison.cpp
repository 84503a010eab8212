/*
 * Implements the comparison rules in Comparison.h for predicate evaluation and for sorting.
 * compareValues dispatches on the operator. Equality and the ordering operators go through
 * comparableKinds and one three-way compareSame, while the string operators hand off to the text
 * matching functions. orderValues ranks kinds first, so any two values have an order, even values
 * that compareValues would call incomparable.
 */
#include "platform/store/Comparison.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace store {

const char* operatorText(Operator op) {
    switch (op) {
    case Operator::Equal: return "==";
    case Operator::NotEqual: return "!=";
    case Operator::Less: return "<";
    case Operator::LessEqual: return "<=";
    case Operator::Greater: return ">";
    case Operator::GreaterEqual: return ">=";
    case Operator::In: return "IN";
    case Operator::Contains: return "CONTAINS";
    case Operator::BeginsWith: return "BEGINSWITH";
    case Operator::EndsWith: return "ENDSWITH";
    case Operator::Like: return "LIKE";
    case Operator::Matches: return "MATCHES";
    }
    return "?";
}

namespace {

using Kind = Value::Kind;

// memcmp promises only the sign of its result; this reduces it to -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int compareNumbers(const Value& a, const Value& b) {
    // Booleans and integers compare exactly as int64. If either side is a double, both sides
    // compare as doubles, so 3 and 3.0 are equal.
    bool aInt = a.kind() != Kind::Double, bInt = b.kind() != Kind::Double;
    if (aInt && bInt) {
        int64_t x = a.integerValue(), y = b.integerValue();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.doubleValue(), y = b.doubleValue();
    return x < y ? -1 : (x > y ? 1 : 0);
}

int compareBytes(const Value::Bytes& a, const Value::Bytes& b) {
    size_t n = std::min(a.size(), b.size());
    // memcmp is skipped when n is 0. When the common prefix is equal, the shorter value is lower:
    // {1,2} sorts before {1,2,3}.
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return sign(c);
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Lets MATCHES read data as well as strings: the data's bytes are viewed as text without a copy.
std::string_view bytesText(const Value& v) {
    if (v.kind() == Kind::String) return v.string();
    const auto& d = v.data();
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// Three-way comparison of comparable values; options apply to strings.
int compareSame(const Value& a, const Value& b, TextOptions options) {
    // Callers first check comparableKinds, so b is numeric when a is, and otherwise of a's kind.
    // Arrays and any kind not listed compare as 0.
    if (a.isNumeric()) return compareNumbers(a, b);
    switch (a.kind()) {
    case Kind::String: return textCompare(a.string(), b.string(), options);
    case Kind::Date: {
        double x = a.dateSeconds(), y = b.dateSeconds();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Kind::Data: return compareBytes(a.data(), b.data());
    case Kind::Object: {
        ObjectID x = a.objectID(), y = b.objectID();
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    default: return 0;
    }
}

bool equalValues(const Value& a, const Value& b, TextOptions options) {
    // Nil equals only nil. Arrays never compare equal, so == between arrays is false and != is
    // true.
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    if (!comparableKinds(a, b)) return false;
    if (a.kind() == Kind::Array) return false;
    return compareSame(a, b, options) == 0;
}

}  // namespace

bool comparableKinds(const Value& a, const Value& b) {
    if (a.isNull() || b.isNull()) return false;
    if (a.isNumeric() && b.isNumeric()) return true;
    if (a.kind() != b.kind()) return false;
    // Objects compare only within one entity; objects of different entities are never equal.
    if (a.kind() == Kind::Object) return a.objectID().entity == b.objectID().entity;
    return true;
}

bool foldsRightHandSide(Operator op, TextOptions options) {
    // For example, CONTAINS[c] folds its right side, but ==[c] and LIKE[c] do not and always go
    // through compareValues.
    return (options.caseInsensitive || options.diacriticInsensitive) &&
           (op == Operator::Contains || op == Operator::BeginsWith || op == Operator::EndsWith);
}

bool compareFolded(Operator op, TextOptions options, const Value& lhs, std::string_view foldedRhs) {
    // A left side that is not a string matches nothing, as in compareValues.
    if (lhs.kind() != Kind::String) return false;
    switch (op) {
    case Operator::Contains: return foldedTextContains(lhs.string(), foldedRhs, options);
    case Operator::BeginsWith: return foldedTextBeginsWith(lhs.string(), foldedRhs, options);
    case Operator::EndsWith: return foldedTextEndsWith(lhs.string(), foldedRhs, options);
    default: return false;
    }
}

bool compareValues(Operator op, TextOptions options, const Value& lhs, const Value& rhs) {
    switch (op) {
    case Operator::Equal: return equalValues(lhs, rhs, options);
    case Operator::NotEqual: return !equalValues(lhs, rhs, options);
    case Operator::Less:
    case Operator::LessEqual:
    case Operator::Greater:
    case Operator::GreaterEqual: {
        // Objects are refused even within one entity, and nil on either side makes all four
        // operators false.
        if (!comparableKinds(lhs, rhs) || lhs.kind() == Kind::Array || lhs.kind() == Kind::Object) return false;
        int c = compareSame(lhs, rhs, options);
        if (op == Operator::Less) return c < 0;
        if (op == Operator::LessEqual) return c <= 0;
        if (op == Operator::Greater) return c > 0;
        return c >= 0;
    }
    case Operator::In: {
        // Each element is tested with equality, so nil IN {nil} is true, while anything IN {} or
        // IN a non-array value is false.
        if (rhs.kind() != Kind::Array) return false;
        for (const Value& element : rhs.array())
            if (equalValues(lhs, element, options)) return true;
        return false;
    }
    case Operator::Contains:
        return lhs.kind() == Kind::String && rhs.kind() == Kind::String &&
               textContains(lhs.string(), rhs.string(), options);
    case Operator::BeginsWith:
        return lhs.kind() == Kind::String && rhs.kind() == Kind::String &&
               textBeginsWith(lhs.string(), rhs.string(), options);
    case Operator::EndsWith:
        return lhs.kind() == Kind::String && rhs.kind() == Kind::String &&
               textEndsWith(lhs.string(), rhs.string(), options);
    case Operator::Like:
        return lhs.kind() == Kind::String && rhs.kind() == Kind::String &&
               textLike(lhs.string(), rhs.string(), options);
    case Operator::Matches:
        return (lhs.kind() == Kind::String || lhs.kind() == Kind::Data) && rhs.kind() == Kind::String &&
               textMatches(bytesText(lhs), rhs.string(), options);
    }
    return false;
}

// Ranks are nil 0, numbers and dates 1, strings 2, data 3 and anything else 4. A difference in
// rank decides alone, so every number sorts before every string.
int orderValues(const Value& a, const Value& b) {
    auto rank = [](const Value& v) {
        if (v.isNull()) return 0;
        if (v.isNumeric() || v.kind() == Kind::Date) return 1;
        if (v.kind() == Kind::String) return 2;
        if (v.kind() == Kind::Data) return 3;
        return 4;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        double x = a.doubleValue(), y = b.doubleValue();
        // Integers and booleans on both sides compare exactly. If either side is a double or a
        // date, both compare as doubles, which places dates among numbers.
        if (a.kind() != Kind::Double && a.kind() != Kind::Date && b.kind() != Kind::Double && b.kind() != Kind::Date)
            return compareNumbers(a, b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Strings and data compare here with default text options, so sorting ignores [c] and [d].
    return compareSame(a, b, {});
}

}  // namespace store
