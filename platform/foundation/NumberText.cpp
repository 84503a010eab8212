/*
 * Parses numbers with std::from_chars through one helper that accepts a result only when the
 * conversion succeeded and used every character; real() also refuses the infinities and NaN that
 * from_chars can produce.
 */
#include "NumberText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace foundation {

namespace {

// The whole text read as one T, or nothing.
template <class T, class... Options>
std::optional<T> whole(std::string_view text, Options... options) {
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, options...);
    // Text too large for T fails here with result_out_of_range, and "12 " fails because the
    // trailing space is left over.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int64_t> NumberText::integer(std::string_view text) { return whole<int64_t>(text, 10); }

std::optional<uint64_t> NumberText::unsignedInteger(std::string_view text, int base) {
    return whole<uint64_t>(text, base);
}

std::optional<double> NumberText::real(std::string_view text) {
    auto value = whole<double>(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

}  // namespace foundation
