/*
 * Builds immutable predicate trees through factory functions, evaluates them against a
 * KeyValueSource, writes them back as format text, and gathers the key paths they read. Parsing
 * goes to PredicateParser, and value comparison and text folding go to the Comparison helpers. A
 * comparison is normalised when it is built: a constant compared with a key path is turned so the
 * key path is on the left, and a string constant that the operator folds is folded once then, so
 * evaluate can skip folding it for every object.
 */
#include "platform/store/Predicate.h"

#include "platform/store/PredicateParser.h"

namespace store {

namespace {

// Splits on every dot and keeps empty pieces. The loop test is <= so the piece after the last dot
// is still taken. For example, "list.name" gives "list" at dot 4, then find fails, dot becomes 9,
// it takes "name", and start 10 ends the loop. "a..b" gives {"a","","b"}. No component is checked
// here.
Predicate::Expression keyPathExpression(std::string_view keyPath) {
    Predicate::Expression e;
    e.isKeyPath = true;
    size_t start = 0;
    while (start <= keyPath.size()) {
        size_t dot = keyPath.find('.', start);
        if (dot == std::string_view::npos) dot = keyPath.size();
        e.keyPath.emplace_back(keyPath.substr(start, dot - start));
        start = dot + 1;
    }
    return e;
}

// A dot goes in front of a component only once out is non-empty, so {"list","name"} joins back to
// "list.name".
std::string joinKeyPath(const KeyPath& path) {
    std::string out;
    for (const auto& c : path) out += (out.empty() ? "" : ".") + c;
    return out;
}

std::string expressionText(const Predicate::Expression& e) {
    return e.isKeyPath ? joinKeyPath(e.keyPath) : e.constant.description();
}

// Comparisons written "value op key" are turned around so that the key comes
// first, which is the one shape the SQL translation needs to know.
bool flipped(Operator op, Operator& out) {
    // Reverses the operator for swapped operands: "5 < age" becomes "age > 5". Equality is
    // symmetric and is kept as is. Any other operator returns false, which tells the caller to
    // leave the operands in their written order.
    switch (op) {
    case Operator::Equal:
    case Operator::NotEqual: out = op; return true;
    case Operator::Less: out = Operator::Greater; return true;
    case Operator::LessEqual: out = Operator::GreaterEqual; return true;
    case Operator::Greater: out = Operator::Less; return true;
    case Operator::GreaterEqual: out = Operator::LessEqual; return true;
    default: return false;
    }
}

}  // namespace

// A fresh parser for each call, since one parser instance handles only one parse.
foundation::Result<std::shared_ptr<const Predicate>> Predicate::withFormatArguments(std::string_view format,
                                                                                    std::vector<Value> arguments) {
    return PredicateParser(format, std::move(arguments)).parse();
}

std::shared_ptr<const Predicate> Predicate::constant(bool value) {
    auto p = std::make_shared<Predicate>();
    p->type_ = value ? Type::True : Type::False;
    return p;
}

std::shared_ptr<const Predicate> Predicate::comparison(Expression lhs, Operator op, Expression rhs,
                                                       TextOptions options) {
    auto p = std::make_shared<Predicate>();
    p->type_ = Type::Comparison;
    Operator turned;
    // The swap happens only for constant-versus-key-path. Two key paths, or two constants, keep
    // their order. It also needs flipped to know the operator.
    if (!lhs.isKeyPath && rhs.isKeyPath && flipped(op, turned)) {
        std::swap(lhs, rhs);
        op = turned;
    }
    p->lhs_ = std::move(lhs);
    p->rhs_ = std::move(rhs);
    p->op_ = op;
    p->options_ = options;
    // The pre-fold applies only to a constant string on the right whose operator and options fold
    // that side. When it is set, evaluate uses compareFolded and never reads rhs_.
    if (!p->rhs_.isKeyPath && p->rhs_.constant.kind() == Value::Kind::String && foldsRightHandSide(op, options))
        p->foldedConstant_ = std::make_shared<const std::string>(foldText(p->rhs_.constant.string(), options));
    return p;
}

// The key path is split on dots without the empty-component check the parser makes.
std::shared_ptr<const Predicate> Predicate::comparison(std::string_view keyPath, Operator op, Value value,
                                                       TextOptions options) {
    Expression rhs;
    rhs.constant = std::move(value);
    return comparison(keyPathExpression(keyPath), op, std::move(rhs), options);
}

// Neither the type nor the number of subpredicates is checked. A Not node reads only its first
// subpredicate.
std::shared_ptr<const Predicate> Predicate::compound(Type type,
                                                     std::vector<std::shared_ptr<const Predicate>> subpredicates) {
    auto p = std::make_shared<Predicate>();
    p->type_ = type;
    p->subpredicates_ = std::move(subpredicates);
    return p;
}

// And stops at the first false and Or at the first true. An empty And is true and an empty Or is
// false.
bool Predicate::evaluate(const KeyValueSource& source) const {
    switch (type_) {
    case Type::True: return true;
    case Type::False: return false;
    case Type::And:
        for (const auto& p : subpredicates_)
            if (!p->evaluate(source)) return false;
        return true;
    case Type::Or:
        for (const auto& p : subpredicates_)
            if (p->evaluate(source)) return true;
        return false;
    // A Not node with no subpredicate evaluates to true.
    case Type::Not: return subpredicates_.empty() || !subpredicates_[0]->evaluate(source);
    case Type::Comparison: {
        Value l = lhs_.isKeyPath ? source.valueForKeyPath(lhs_.keyPath) : lhs_.constant;
        if (foldedConstant_) return compareFolded(op_, options_, l, *foldedConstant_);
        Value r = rhs_.isKeyPath ? source.valueForKeyPath(rhs_.keyPath) : rhs_.constant;
        return compareValues(op_, options_, l, r);
    }
    }
    return false;
}

// Nested And/Or operands are put in parentheses, so reading the text back gives the same grouping.
// For example, And(a, Or(b, c)) becomes "a AND (b OR c)".
std::string Predicate::format() const {
    switch (type_) {
    case Type::True: return "TRUEPREDICATE";
    case Type::False: return "FALSEPREDICATE";
    case Type::And:
    case Type::Or: {
        std::string out;
        for (const auto& p : subpredicates_) {
            if (!out.empty()) out += type_ == Type::And ? " AND " : " OR ";
            bool wrap = p->type_ == Type::And || p->type_ == Type::Or;
            out += wrap ? "(" + p->format() + ")" : p->format();
        }
        return out;
    }
    case Type::Not: return "NOT (" + (subpredicates_.empty() ? std::string() : subpredicates_[0]->format()) + ")";
    case Type::Comparison: {
        std::string options;
        // Options are written as the bracket suffix the parser reads, such as "[cd]" after the
        // operator.
        if (options_.caseInsensitive || options_.diacriticInsensitive)
            options = std::string("[") + (options_.caseInsensitive ? "c" : "") +
                      (options_.diacriticInsensitive ? "d" : "") + "]";
        return expressionText(lhs_) + " " + operatorText(op_) + options + " " + expressionText(rhs_);
    }
    }
    return {};
}

// Appends to out without clearing it. Paths are added depth first and duplicates are kept, so "a
// == 1 OR a == 2" adds {"a"} twice.
void Predicate::collectKeyPaths(std::vector<KeyPath>& out) const {
    if (type_ == Type::Comparison) {
        if (lhs_.isKeyPath) out.push_back(lhs_.keyPath);
        if (rhs_.isKeyPath) out.push_back(rhs_.keyPath);
        return;
    }
    for (const auto& p : subpredicates_) p->collectKeyPaths(out);
}

}  // namespace store
