/*
 * Formats printf-style text from a list of FormatArg values, each of which knows its own kind
 * (null, signed, unsigned, double, text or pointer). formatArgs walks the format, copies plain
 * runs whole, collects flags, width and precision, discards length modifiers, and then converts
 * the next argument to whatever the conversion character asks for. Text under %@ or %s, and
 * integers with no flags, are appended directly. Other cases go through printfOne, which calls
 * snprintf with a rebuilt spec, or through padText, which pads text that is already made. %@ uses
 * objectText, the argument's own description.
 */
#include "Format.h"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>

namespace foundation {

namespace {

// Formats into a stack buffer first. When the output needs 128 characters or more, snprintf still
// reports the full length n, so the value is formatted again into a string of n+1 bytes, which
// leaves room for the terminator, and the terminator is then cut off by the resize. A negative n,
// which is an encoding failure, gives empty text.
std::string printfOne(const std::string& spec, auto value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Width and precision of a "%-10.3s"-style spec applied to text we already have.
std::string padText(const std::string& flags, const std::string& text) {
    // With flags "-6" and text "ab" the spec is "%-6s" and the result is "ab    ". Empty flags
    // return the text unchanged and skip snprintf.
    if (flags.empty()) return text;
    return printfOne("%" + flags + "s", text.c_str());
}

// 24 characters hold any 64-bit integer in decimal, which is at most 20 digits plus a sign, so
// to_chars never runs short here.
template <class T>
void appendInteger(std::string& out, T value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

}  // namespace

// Renders a string list as a parenthesised block with one item per line and a four-space indent:
// {"a","b"} becomes "(\n    a,\n    b\n)", and an empty list becomes "(\n)".
FormatArg::FormatArg(const std::vector<std::string>& v) : kind_(Kind::Text), owns_(true) {
    owned_ = "(\n";
    for (size_t i = 0; i < v.size(); ++i) {
        owned_ += "    " + v[i];
        owned_ += (i + 1 < v.size()) ? ",\n" : "\n";
    }
    owned_ += ")";
}

// The argument's own description, used by %@, by %s with flags, and by %p.
std::string FormatArg::objectText() const {
    switch (kind_) {
    case Kind::Null: return "(null)";
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Double: {
        // Shortest text that reads back as the same number.
        std::string shortText = printfOne("%.15g", d_);
        // %.15g is tried first so that values such as 0.1 don't print with noise digits. When that
        // text doesn't read back as exactly the same double, 17 significant digits are used
        // instead.
        return std::strtod(shortText.c_str(), nullptr) == d_ ? shortText : printfOne("%.17g", d_);
    }
    case Kind::Text: return std::string(text());
    case Kind::Pointer: return printfOne("%p", p_);
    }
    return {};
}

// next counts the arguments consumed so far, in order.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            // The text up to the next conversion, in one piece.
            size_t percent = format.find('%', i);
            if (percent == std::string_view::npos) percent = format.size();
            out.append(format.substr(i, percent - i));
            // Set one before the '%' so that the loop's ++i lands on it.
            i = percent - 1;
            continue;
        }
        size_t start = i + 1;
        size_t j = start;
        // Flags, width and precision.
        while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos) ++j;
        while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) ++j;
        // Everything between '%' and the length modifiers: for "%-08.3lld" this is "-08.3", which
        // is replayed into the snprintf spec.
        std::string flags(format.substr(start, j - start));
        // Length modifiers carry no meaning here: the argument knows its type.
        while (j < format.size() && std::string_view("hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
        // A format that ends mid-directive, such as "50%" or "%-5", is copied out as written, and
        // the loop ends.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conv = format[j];
        i = j;
        // "%%" gives a literal percent and takes no argument.
        if (conv == '%') {
            out += '%';
            continue;
        }
        // Past the end of the list, next still advances and the directive is dropped from the
        // output, so every later conversion also writes nothing.
        const FormatArg* arg = next < args.size() ? &args[next] : nullptr;
        ++next;
        if (!arg) continue;
        using K = FormatArg::Kind;
        switch (conv) {
        case '@':
            if (flags.empty() && arg->kind_ == K::Text) out.append(arg->text());
            else if (flags.empty() && arg->kind_ == K::Signed) appendInteger(out, arg->i_);
            else if (flags.empty() && arg->kind_ == K::Unsigned) appendInteger(out, arg->u_);
            else out += padText(flags, arg->objectText());
            break;
        case 'd':
        case 'i': {
            // A double argument is truncated toward zero, so 2.9 prints as 2.
            int64_t v = arg->kind_ == K::Unsigned ? static_cast<int64_t>(arg->u_)
                        : arg->kind_ == K::Double ? static_cast<int64_t>(arg->d_)
                                                  : arg->i_;
            if (flags.empty()) appendInteger(out, v);
            else out += printfOne("%" + flags + PRId64, v);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v = arg->kind_ == K::Signed    ? static_cast<uint64_t>(arg->i_)
                         : arg->kind_ == K::Double  ? static_cast<uint64_t>(arg->d_)
                         : arg->kind_ == K::Pointer ? reinterpret_cast<uintptr_t>(arg->p_)
                                                    : arg->u_;
            // The spec is rebuilt with the 64-bit macro for the conversion, so "%08x" is passed as
            // "%08" PRIx64 and always receives a uint64_t.
            std::string spec = "%" + flags +
                               (conv == 'u'   ? PRIu64
                                : conv == 'x' ? PRIx64
                                : conv == 'X' ? PRIX64
                                              : PRIo64);
            out += printfOne(spec, v);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // Integers are widened to double, so "%f" with 3 prints "3.000000".
            double v = arg->kind_ == K::Signed     ? static_cast<double>(arg->i_)
                       : arg->kind_ == K::Unsigned ? static_cast<double>(arg->u_)
                                                   : arg->d_;
            out += printfOne("%" + flags + conv, v);
            break;
        }
        case 'c': {
            // Only the low byte of the integer is kept.
            char ch = static_cast<char>(arg->kind_ == K::Unsigned ? arg->u_ : arg->i_);
            out += padText(flags, std::string(1, ch));
            break;
        }
        case 's':
            if (flags.empty() && arg->kind_ == K::Text) out.append(arg->text());
            else out += padText(flags, arg->kind_ == K::Null ? std::string("(null)") : arg->objectText());
            break;
        case 'p': out += padText(flags, arg->objectText()); break;
        default:
            // Unknown directive: keep it as written and do not consume an argument.
            out.append(format.substr(start - 1, j - start + 2));
            // Takes back the ++next above, so this argument goes to the next directive instead.
            --next;
            break;
        }
    }
    return out;
}

}  // namespace foundation
