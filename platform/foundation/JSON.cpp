/*
 * Reads JSON text into PlistValue and writes PlistValue back as JSON. Reading feeds nlohmann's SAX
 * parser into Builder, which keeps a stack of open containers and a stack of pending dictionary
 * keys, and which refuses nesting past kMaxDepth, binary values and non-finite reals. Writing
 * walks the value recursively into compact text and fails on dates, data, non-finite reals and too
 * deep a nesting. Pretty output parses that compact text again with the library and dumps it
 * indented. Failures come back as Error values in the JSON domain.
 */
#include "JSON.h"

#include <cmath>
#include <limits>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "UTF8.h"

namespace foundation {

namespace {

using nlohmann::json;

Error jsonReadError(std::string description) {
    return Error(JSON::kErrorDomain, JSON::kReadCorruptError, std::move(description));
}

Error writeError(std::string description) {
    return Error(JSON::kErrorDomain, JSON::kWriteInvalidError, std::move(description));
}

// Builds the value while the parser reads, so no intermediate document is made
// and the nesting is counted as it grows: a handler answer of false ends the
// parse at once.
class Builder : public nlohmann::json_sax<json> {
public:
    bool null() override { return add(PlistValue()); }
    bool boolean(bool value) override { return add(PlistValue(value)); }
    bool number_integer(number_integer_t value) override { return add(PlistValue(int64_t{value})); }
    bool number_unsigned(number_unsigned_t value) override {
        // Unsigned values that fit in int64 stay integers. Larger ones, up to 2^64-1, become reals
        // and can lose precision.
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()))
            return add(PlistValue(static_cast<int64_t>(value)));
        return add(PlistValue(static_cast<double>(value)));
    }
    bool number_float(number_float_t value, const string_t&) override {
        // A literal such as 1e400 overflows to infinity and is refused rather than stored.
        if (!std::isfinite(value)) return fail("Number out of range.");
        return add(PlistValue(double{value}));
    }
    bool string(string_t& value) override { return add(PlistValue(std::move(value))); }
    bool binary(binary_t&) override { return fail("Unexpected binary value."); }
    bool start_object(std::size_t) override { return open(PlistValue(PlistValue::Dictionary{})); }
    // The key waits on this stack until its value is added. A nested container's key stays
    // underneath until that container closes, which keeps keys paired with the right dictionary.
    bool key(string_t& value) override {
        keys_.push_back(std::move(value));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(PlistValue(PlistValue::Array{})); }
    bool end_array() override { return close(); }
    // Only the first message is kept; returning false stops the parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        if (error_.empty()) error_ = "Invalid JSON at byte " + std::to_string(position) + ": " + error.what();
        return false;
    }

    const std::string& error() const { return error_; }
    bool done() const { return done_; }
    PlistValue& result() { return result_; }

private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    // Stores a finished value in its container, or as the result.
    bool add(PlistValue value) {
        // The top-level value finishes with an empty stack. done_ records that a value arrived,
        // even when that value is null.
        if (stack_.empty()) {
            result_ = std::move(value);
            done_ = true;
            return true;
        }
        PlistValue& top = stack_.back();
        if (auto* array = top.asArray()) {
            array->push_back(std::move(value));
        } else {
            (*top.asDictionary())[keys_.back()] = std::move(value);  // a repeated key: the last wins
            keys_.pop_back();
        }
        return true;
    }
    bool open(PlistValue container) {
        // At most kMaxDepth containers can be open at once; starting one more fails and ends the
        // parse.
        if (static_cast<int>(stack_.size()) >= JSON::kMaxDepth) return fail("Nesting too deep.");
        stack_.push_back(std::move(container));
        return true;
    }
    bool close() {
        // The closed container is then added like any finished value: into its parent, or as the
        // result.
        PlistValue value = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(value));
    }

    std::vector<PlistValue> stack_;
    std::vector<std::string> keys_;
    PlistValue result_;
    std::string error_;
    bool done_ = false;
};

// Compact text written straight from the value, as the library's dump() writes
// it (the same escapes, invalid UTF-8 replaced the same way, reals formatted by
// the library itself), without building a document of the library's first.
void appendString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // Printable bytes are copied in runs; control bytes, the quote and the backslash are
        // escaped in the switch below.
        if (c >= 0x20 && c != '"' && c != '\\') {
            size_t start = i;
            // An ASCII run is copied up to the next byte that needs an escape or is non-ASCII.
            if (c < 0x80) {
                while (i < text.size()) {
                    auto next = static_cast<unsigned char>(text[i]);
                    if (next < 0x20 || next >= 0x80 || next == '"' || next == '\\') break;
                    ++i;
                }
                out.append(text.substr(start, i - start));
                continue;
            }
            // A non-ASCII sequence is decoded while i moves past it. If it decodes to U+FFFD
            // without being that character's own bytes, it was invalid and becomes one U+FFFD;
            // otherwise its bytes are copied as they were.
            uint32_t cp = decodeUTF8(text, i);
            if (cp == kReplacementCharacter && text.substr(start, i - start) != "\xEF\xBF\xBD") out += "\xEF\xBF\xBD";
            else out.append(text.substr(start, i - start));
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
}

std::optional<Error> appendDictionary(std::string& out, const PlistValue::Dictionary& dictionary, int depth);

std::optional<Error> appendCompact(std::string& out, const PlistValue& value, int depth) {
    // depth counts nesting from 0 at the root; any value nested deeper than kMaxDepth fails the
    // whole write.
    if (depth > JSON::kMaxDepth) return writeError("Nesting too deep.");
    switch (value.type()) {
    case PlistValue::Type::Null: out += "null"; return std::nullopt;
    case PlistValue::Type::String: appendString(out, *value.asString()); return std::nullopt;
    case PlistValue::Type::Integer: {
        char digits[24];
        // 24 characters hold any int64 in decimal.
        out.append(digits, std::to_chars(digits, digits + sizeof digits, *value.asInteger()).ptr);
        return std::nullopt;
    }
    case PlistValue::Type::Boolean: out += *value.asBoolean() ? "true" : "false"; return std::nullopt;
    case PlistValue::Type::Real: {
        double number = *value.asReal();
        if (!std::isfinite(number)) return writeError("Invalid number value (NaN or infinity) in JSON write.");
        // The library formats the number, so reals come out exactly as its dump() writes them.
        out += json(number).dump();
        return std::nullopt;
    }
    case PlistValue::Type::Date:
    case PlistValue::Type::Data:
        return writeError("Invalid type in JSON write (" +
                          std::string(value.type() == PlistValue::Type::Date ? "date" : "data") + ").");
    case PlistValue::Type::Array: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.asArray()) {
            if (!first) out += ',';
            first = false;
            if (auto error = appendCompact(out, element, depth + 1)) return error;
        }
        out += ']';
        return std::nullopt;
    }
    // Shares appendDictionary with the public entry point that writes a bare Dictionary.
    case PlistValue::Type::Dictionary: return appendDictionary(out, *value.asDictionary(), depth);
    }
    return writeError("Invalid type in JSON write.");
}

std::optional<Error> appendDictionary(std::string& out, const PlistValue::Dictionary& dictionary, int depth) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : dictionary) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        if (auto error = appendCompact(out, element, depth + 1)) return error;
    }
    out += '}';
    return std::nullopt;
}

}  // namespace

Result<PlistValue> JSON::read(std::string_view text, Fragments fragments) {
    Builder builder;
    try {
        // The final true asks for a strict parse, so text left after the value is an error.
        json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& error) {
        // Anything the library throws is caught here and returned as a read error carrying its
        // message.
        return jsonReadError(std::string("Invalid JSON: ") + error.what());
    }
    if (!builder.error().empty()) return jsonReadError(builder.error());
    if (!builder.done()) return jsonReadError("No value.");
    PlistValue& result = builder.result();
    // With fragments refused, a top-level scalar such as 42 or "a" is an error even though it
    // parsed.
    if (fragments == Fragments::Refused && result.type() != PlistValue::Type::Dictionary &&
        result.type() != PlistValue::Type::Array)
        return jsonReadError("JSON text did not start with array or object and option to allow fragments not set.");
    return std::move(result);
}

std::optional<Error> JSON::appendValue(std::string& out, const PlistValue& value) {
    return appendCompact(out, value, 0);
}

std::optional<Error> JSON::appendValue(std::string& out, const PlistValue::Dictionary& dictionary) {
    return appendDictionary(out, dictionary, 0);
}

void JSON::appendQuoted(std::string& out, std::string_view text) { appendString(out, text); }

Result<std::string> JSON::write(const PlistValue& value, bool pretty) {
    std::string out;
    out.reserve(256);  // most documents written are small: one allocation
    if (auto error = appendCompact(out, value, 0)) return *error;
    if (!pretty) return out;
    try {
        // Our own compact text always reads back; the library lays it out.
        return json::parse(out).dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return writeError(std::string("JSON write failed: ") + error.what());
    }
}

}  // namespace foundation
