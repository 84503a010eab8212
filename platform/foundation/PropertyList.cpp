/*
 * Reads and writes property lists. read() checks for the binary magic and hands binary lists to
 * BinaryPlistReader; all other input goes to readXML, which parses with pugixml, refuses internal
 * DTD subsets, extra roots and stray text, unwraps an optional <plist> element and lets XMLReader
 * turn the element tree into a PlistValue. XMLReader and XMLWriter recurse with a depth cap, keep
 * the first failure reason in error_ and return false up the recursion; the public functions wrap
 * that reason in an Error. writeXML writes the header, then XMLWriter's tab-indented text, then
 * the closing tag.
 */
#include "PropertyList.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>

#include "BinaryPlistReader.h"
#include "UTF8.h"

namespace foundation {

namespace {

// All read failures share one domain and the code kReadCorruptError; only the message text
// differs.
Error plistReadError(const std::string& reason) {
    return Error(PropertyList::kErrorDomain, PropertyList::kReadCorruptError,
                 "The property list could not be read: " + reason);
}

// Only XML's four white-space characters count, independent of locale.
bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Character data is parsed with entity expansion off and decoded here, so only
// XML's five predefined entities and character references are accepted; any
// other entity (which a document type could define to expand into gigabytes)
// is an error.
bool decodeEntities(std::string_view raw, std::string& out) {
    // Every entity decodes to fewer bytes than its source text, so this reserve covers the whole
    // output.
    out.reserve(out.size() + raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        size_t semicolon = raw.find(';', i);
        // Limits entity names to 11 characters; a character reference padded with many leading
        // zeros is refused as well.
        if (semicolon == std::string_view::npos || semicolon - i > 12) return false;
        std::string_view name = raw.substr(i + 1, semicolon - i - 1);
        // Moves i onto the ';' so the loop's ++i resumes right after the entity.
        i = semicolon;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            // Only a lowercase 'x' marks hexadecimal; "&#X41;" keeps the 'X' among the digits and
            // fails in from_chars.
            bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t cp = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // Also refuses "&#x;" (no digits) and "&#12a;" (trailing non-digit).
            if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
            // NUL, values above U+10FFFF and UTF-16 surrogate halves are refused; any other value,
            // control characters included, is appended as UTF-8, so "&#233;" adds the bytes C3 A9.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            appendUTF8(out, cp);
        } else {
            return false;
        }
    }
    return true;
}

class XMLReader {
public:
    // Concatenates the element's text and CDATA children in order, so "a<![CDATA[&]]>b" yields
    // "a&b"; any child element fails, and other node kinds are skipped.
    bool text(const pugi::xml_node& node, std::string& out) {
        for (pugi::xml_node child : node.children()) {
            if (child.type() == pugi::node_pcdata) {
                if (!decodeEntities(child.value(), out))
                    return fail("unknown entity in <" + std::string(node.name()) + ">");
            } else if (child.type() == pugi::node_cdata) {
                // CDATA is taken verbatim, without entity decoding.
                out += child.value();
            } else if (child.type() == pugi::node_element) {
                return fail("unexpected element inside <" + std::string(node.name()) + ">");
            }
        }
        return true;
    }

    // Elements of a container; stray text is an error, white space between
    // elements is not.
    bool elements(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
        for (pugi::xml_node child : node.children()) {
            if (child.type() == pugi::node_element) {
                out.push_back(child);
            } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                // Text made only of white space is allowed, so "<array> </array>" reads as an
                // empty array.
                if (!trim(child.value()).empty()) return fail("text inside <" + std::string(node.name()) + ">");
            }
        }
        return true;
    }

    bool value(const pugi::xml_node& node, int depth, PlistValue& out) {
        // The top value is depth 0 and each array or dictionary level adds one; the check runs
        // before recursing, which bounds stack use on hostile input.
        if (depth > PropertyList::kMaxDepth) return fail("nested too deeply");
        const std::string_view name = node.name();
        if (name == "string") {
            std::string s;
            if (!text(node, s)) return false;
            out = PlistValue(std::move(s));
        } else if (name == "integer") {
            std::string s;
            if (!text(node, s)) return false;
            // Integer, real and date text is trimmed, so "<integer> 42 </integer>" reads 42;
            // string and key text is kept exactly as written.
            auto number = parseInteger(trim(s));
            if (!number) return fail("bad integer \"" + s + "\"");
            out = PlistValue(*number);
        } else if (name == "real") {
            std::string s;
            if (!text(node, s)) return false;
            auto number = parseReal(trim(s));
            if (!number) return fail("bad real \"" + s + "\"");
            out = PlistValue(*number);
        } else if (name == "true" || name == "false") {
            // The content of <true/> and <false/> is not examined.
            out = PlistValue(name == "true");
        } else if (name == "date") {
            std::string s;
            if (!text(node, s)) return false;
            auto date = Date::fromISO8601(trim(s));
            if (!date) return fail("bad date \"" + s + "\"");
            out = PlistValue(*date);
        } else if (name == "data") {
            std::string s;
            if (!text(node, s)) return false;
            // The text goes in untrimmed, including the line breaks and tabs that XMLWriter places
            // around its 68-character lines.
            auto data = Data::fromBase64(s);
            if (!data) return fail("bad base64 data");
            out = PlistValue(std::move(*data));
        } else if (name == "array") {
            std::vector<pugi::xml_node> children;
            if (!elements(node, children)) return false;
            PlistValue::Array array;
            array.reserve(children.size());
            for (const auto& child : children) {
                PlistValue item;
                if (!value(child, depth + 1, item)) return false;
                array.push_back(std::move(item));
            }
            out = PlistValue(std::move(array));
        } else if (name == "dict") {
            std::vector<pugi::xml_node> children;
            if (!elements(node, children)) return false;
            // Children alternate key and value, so an odd count is refused before any pairing.
            if (children.size() % 2 != 0) return fail("a dictionary key without a value");
            PlistValue::Dictionary dictionary;
            for (size_t i = 0; i < children.size(); i += 2) {
                // Only even positions are checked for <key>; a <key> in a value position reaches
                // value() and fails there as an unknown element.
                if (std::strcmp(children[i].name(), "key") != 0) return fail("a dictionary value without a key");
                std::string key;
                if (!text(children[i], key)) return false;
                PlistValue item;
                if (!value(children[i + 1], depth + 1, item)) return false;
                // A repeated key replaces the earlier value, and std::map keeps keys sorted rather
                // than in document order.
                dictionary[key] = std::move(item);
            }
            out = PlistValue(std::move(dictionary));
        } else {
            return fail("unknown element <" + std::string(name) + ">");
        }
        return true;
    }

    // Only the first reason is kept, so the message names the innermost failure; callers further
    // up only return false.
    bool fail(const std::string& reason) {
        if (error_.empty()) error_ = reason;
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Accepts an optional sign and an optional "0x"/"0X" prefix, reading the magnitude unsigned;
    // "0x" alone is not treated as hex, and from_chars stops after its "0", so it fails.
    static std::optional<int64_t> parseInteger(std::string_view s) {
        bool negative = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
        if (negative) {
            if (magnitude > kMax + 1) return std::nullopt;
            // The magnitude 2^63 is returned as INT64_MIN directly, because negating it as int64_t
            // would overflow; "-0x8000000000000000" therefore reads as INT64_MIN.
            return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        }
        if (magnitude > kMax) return std::nullopt;
        return static_cast<int64_t>(magnitude);
    }

    static std::optional<double> parseReal(std::string_view s) {
        std::string lower;
        // Lowercases only ASCII letters, so "NaN" and "INF" match below.
        for (char ch : s) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (lower == "nan") return NAN;
        if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return INFINITY;
        if (lower == "-inf" || lower == "-infinity") return -INFINITY;
        // from_chars takes no leading '+', so it is stripped here; out-of-range text such as
        // "1e400" fails with result_out_of_range.
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        double value = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return value;
    }

    std::string error_;
};

class XMLWriter {
public:
    // Applies the same depth limit as the reader, so a nested value is refused here rather than
    // written out in a form readXML would refuse; each level adds one tab of indentation.
    bool write(const PlistValue& value, int depth) {
        if (depth > PropertyList::kMaxDepth) return fail("nested too deeply");
        const std::string pad(static_cast<size_t>(depth), '\t');
        switch (value.type()) {
        // Null has no plist element, so a null anywhere fails the whole write.
        case PlistValue::Type::Null: return fail("a null value cannot be written");
        case PlistValue::Type::String: out_ += pad + "<string>" + escape(*value.asString()) + "</string>\n"; break;
        case PlistValue::Type::Integer:
            out_ += pad + "<integer>" + std::to_string(*value.asInteger()) + "</integer>\n";
            break;
        case PlistValue::Type::Real: out_ += pad + "<real>" + realText(*value.asReal()) + "</real>\n"; break;
        case PlistValue::Type::Boolean: out_ += pad + (*value.asBoolean() ? "<true/>\n" : "<false/>\n"); break;
        case PlistValue::Type::Date: out_ += pad + "<date>" + value.asDate()->iso8601() + "</date>\n"; break;
        case PlistValue::Type::Data: {
            std::string base64 = value.asData()->base64Encoded();
            out_ += pad + "<data>\n";
            // Base64 is split into 68-character lines at the element's indentation.
            for (size_t i = 0; i < base64.size(); i += 68) out_ += pad + base64.substr(i, 68) + "\n";
            out_ += pad + "</data>\n";
            break;
        }
        case PlistValue::Type::Array: {
            const auto& array = *value.asArray();
            // Empty containers are written as self-closing elements, which the reader accepts as
            // empty.
            if (array.empty()) {
                out_ += pad + "<array/>\n";
                break;
            }
            out_ += pad + "<array>\n";
            for (const auto& item : array)
                if (!write(item, depth + 1)) return false;
            out_ += pad + "</array>\n";
            break;
        }
        case PlistValue::Type::Dictionary: {
            const auto& dictionary = *value.asDictionary();
            if (dictionary.empty()) {
                out_ += pad + "<dict/>\n";
                break;
            }
            out_ += pad + "<dict>\n";
            for (const auto& [key, item] : dictionary) {
                // Keys are indented one tab deeper than <dict>, the same as their values at depth
                // + 1, and come out in std::map order.
                out_ += pad + "\t<key>" + escape(key) + "</key>\n";
                if (!write(item, depth + 1)) return false;
            }
            out_ += pad + "</dict>\n";
            break;
        }
        }
        return true;
    }

    bool fail(const std::string& reason) {
        if (error_.empty()) error_ = reason;
        return false;
    }

    // Public because writeXML adds the header and closing tag to out_ directly.
    std::string out_;
    std::string error_;

private:
    // Control characters go out as character references, which our reader takes
    // back; a raw carriage return would be folded into a line feed.
    static std::string escape(const std::string& text) {
        std::string out;
        out.reserve(text.size());
        for (char ch : text) {
            switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                // The cast to unsigned char keeps bytes at 0x80 and above, which are negative when
                // char is signed, from being escaped, so UTF-8 passes through; '\r' becomes
                // "&#13;".
                if (static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t')
                    out += "&#" + std::to_string(static_cast<int>(ch)) + ";";
                else out += ch;
            }
        }
        return out;
    }

    static std::string realText(double value) {
        // NaN and infinities are written as words that parseReal accepts.
        if (std::isnan(value)) return "nan";
        if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
        char buffer[64];
        // to_chars with no format gives the shortest text that reads back as the same double, so
        // 0.1 is written as "0.1"; 64 bytes is ample.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        return ec == std::errc() ? std::string(buffer, end) : std::string("0");
    }
};

}  // namespace

Result<PlistValue> PropertyList::read(std::span<const uint8_t> bytes, Format* format) {
    // Needs at least 8 bytes starting with "bplist"; the two bytes that follow it are not checked
    // here. Anything else, including empty input, is read as XML.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist", 6) == 0) {
        if (format) *format = Format::Binary;
        return readBinary(bytes);
    }
    if (format) *format = Format::XML;
    return readXML(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<PlistValue> PropertyList::readBinary(std::span<const uint8_t> bytes) { return BinaryPlistReader::read(bytes); }

Result<PlistValue> PropertyList::readXML(std::string_view text) {
    if (text.empty()) return plistReadError("empty");
    pugi::xml_document document;
    // parse_escapes is left out so decodeEntities decodes entities itself; parse_cdata keeps CDATA
    // as nodes; parse_eol turns "\r\n" into "\n"; parse_ws_pcdata_single keeps "<string>
    // </string>" as " "; parse_doctype keeps the DOCTYPE as a node so it can be checked below.
    const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata_single | pugi::parse_doctype;
    pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
    if (!parsed) return plistReadError(parsed.description());

    pugi::xml_node root;
    for (pugi::xml_node node : document.children()) {
        if (node.type() == pugi::node_doctype) {
            // An internal subset is where entity definitions would live.
            if (std::strchr(node.value(), '[')) return plistReadError("document type with an internal subset");
        } else if (node.type() == pugi::node_element) {
            if (root) return plistReadError("more than one root element");
            root = node;
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            // White space around the root element is allowed.
            if (!trim(node.value()).empty()) return plistReadError("text outside the root element");
        }
    }
    if (!root) return plistReadError("no root element");

    XMLReader reader;
    pugi::xml_node top = root;
    // The <plist> wrapper is optional and its attributes are not checked; a bare value element is
    // read as the top value.
    if (std::strcmp(root.name(), "plist") == 0) {
        std::vector<pugi::xml_node> children;
        if (!reader.elements(root, children)) return plistReadError(reader.error());
        if (children.size() != 1) return plistReadError("<plist> must hold exactly one value");
        top = children[0];
    }
    PlistValue value;
    if (!reader.value(top, 0, value)) return plistReadError(reader.error());
    return value;
}

Result<std::string> PropertyList::writeXML(const PlistValue& value) {
    XMLWriter writer;
    writer.out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // On failure the partly written text is discarded and only the first reason is reported.
    if (!writer.write(value, 0))
        return Error(kErrorDomain, kWriteInvalidError, "The property list could not be written: " + writer.error_);
    writer.out_ += "</plist>\n";
    return std::move(writer.out_);
}

}  // namespace foundation
