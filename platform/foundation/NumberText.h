#pragma once
// Numbers in text that others wrote: a store's rows, a record, a settings or
// lock file, a server's reply, a script's argument. The whole text is the
// number (no space, no sign '+', nothing after it) and it fits its type;
// anything else is no number, never an exception, so a hostile value can only
// be refused. Any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace foundation {

class NumberText {
public:
    // A whole number in base 10, '-' allowed.
    static std::optional<int64_t> integer(std::string_view text);
    // A whole number that is not negative, in base 10 or 16 (no "0x").
    static std::optional<uint64_t> unsignedInteger(std::string_view text, int base = 10);
    // A finite number in decimal or exponent notation.
    static std::optional<double> real(std::string_view text);
};

}  // namespace foundation
