/*
 * Converts rectangles to and from text shaped like "{{x, y}, {w, h}}". Reading ignores the braces
 * and takes the first four numbers found in order, leaving any missing ones at zero: "{{1, 2}, {3"
 * gives 1, 2, 3, 0. Writing prints each field in the shortest form to_chars gives.
 */
#include "FrameString.h"

#include <array>
#include <charconv>
#include <cmath>

namespace foundation {

namespace {

// A digit starts a number, and so does a sign or dot followed by something that starts one. "-."
// also passes here, and the caller skips it once from_chars reads nothing.
bool startsNumber(std::string_view text, size_t at) {
    char c = text[at];
    if (c >= '0' && c <= '9') return true;
    if ((c == '-' || c == '+' || c == '.') && at + 1 < text.size())
        return startsNumber(text, at + 1) || text[at + 1] == '.';
    return false;
}

// NaN, infinities and both zeros print as "0". Otherwise to_chars gives the shortest text that
// reads back the same, so 0.5 prints "0.5" and 3 prints "3".
std::string number(double value) {
    if (!std::isfinite(value)) return "0";
    if (value == 0) return "0";  // never "-0"
    std::array<char, 32> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc()) return "0";
    return std::string(buffer.data(), end);
}

}  // namespace

FrameRect FrameString::rectFromString(std::string_view text) {
    std::array<double, 4> values{};
    size_t found = 0;
    size_t at = 0;
    while (found < values.size() && at < text.size()) {
        if (!startsNumber(text, at)) {
            ++at;
            continue;
        }
        // from_chars rejects a leading '+', so the plus sign is stepped over; a '-' is kept,
        // because from_chars reads it.
        size_t start = at + (text[at] == '+' ? 1 : 0);
        double value = 0;
        auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
        if (end == text.data() + start) {  // a lone sign or dot
            ++at;
            continue;
        }
        // An out-of-range number such as "1e999" still takes its slot, stored as 0, so the numbers
        // after it keep their positions.
        values[found++] = (error == std::errc() && std::isfinite(value)) ? value : 0;
        at = static_cast<size_t>(end - text.data());
    }
    return {values[0], values[1], values[2], values[3]};
}

std::string FrameString::stringFromRect(const FrameRect& rect) {
    return "{{" + number(rect.x) + ", " + number(rect.y) + "}, {" + number(rect.width) + ", " + number(rect.height) +
           "}}";
}

}  // namespace foundation
