/*
 * Holds an exact decimal as a 64-bit mantissa times a power of ten, kept normalized so that equal
 * values have equal fields. fromString parses text into that form, multipliedByPowerOf10 shifts
 * only the exponent, and numberValue and stringValue turn it back into a plist number or plain
 * decimal text. Both kMaxDigits and kMaxExponent bound every value made by parsing or shifting.
 */
#include "sdk/tally/Decimal.h"

#include <cstdlib>
#include <limits>

namespace tally {

// Zero always has exponent 0, so any two zeros compare equal.
Decimal::Decimal(int64_t mantissa, int exponent) : mantissa_(mantissa), exponent_(exponent) {
    if (mantissa_ == 0) {
        exponent_ = 0;
        return;
    }
    // Trailing zeros move into the exponent: (1500, -3) becomes (15, 0). The loop ends because the
    // mantissa is nonzero.
    while (mantissa_ % 10 == 0) {
        mantissa_ /= 10;
        ++exponent_;
    }
}

std::optional<Decimal> Decimal::fromString(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    // Only one leading sign is read; a second one stops the digit loop and sawDigit rejects the
    // text.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t mantissa = 0;
    int digits = 0;  // significant digits kept
    int exponent = 0;
    bool sawDigit = false;
    bool afterPoint = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && !afterPoint) {
            afterPoint = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        sawDigit = true;
        // Leading zeros keep no digit, but after the point they still move the exponent: "0.05"
        // gives mantissa 5, exponent -2.
        if (mantissa == 0 && c == '0') {
            if (afterPoint) --exponent;
            continue;
        }
        // Once kMaxDigits are kept, later digits are cut off without rounding.
        if (digits < kMaxDigits) {
            mantissa = mantissa * 10 + (c - '0');
            ++digits;
            if (afterPoint) --exponent;
        } else if (!afterPoint) {
            ++exponent;  // a dropped digit before the point still counts its place
        }
    }
    // Text such as "", "-" or "." has no digit and is rejected.
    if (!sawDigit) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        // "1e" and "1e-" are rejected; "1e+x" gets past here but fails the end check below.
        if (i == text.size()) return std::nullopt;
        int power = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            power = power * 10 + (text[i] - '0');
            // The cap keeps power from overflowing int on a long run of digits.
            if (power > 1000) return std::nullopt;
        }
        exponent += negativeExponent ? -power : power;
    }
    // Anything left over, as in "1.5kg" or "1.2.3", rejects the whole text.
    if (i != text.size()) return std::nullopt;
    // Zero skips the range check, so "0e9999" parses as zero.
    if (mantissa != 0 && (exponent > kMaxExponent || exponent < -kMaxExponent)) return std::nullopt;
    return Decimal(negative ? -mantissa : mantissa, exponent);
}

std::optional<Decimal> Decimal::multipliedByPowerOf10(int power) const {
    // Zero stays zero with no range check.
    if (mantissa_ == 0) return *this;
    int exponent = exponent_ + power;
    // The range is checked before construction; the constructor's normalizing can only raise the
    // exponent further.
    if (exponent > kMaxExponent || exponent < -kMaxExponent) return std::nullopt;
    return Decimal(mantissa_, exponent);
}

// Gives an integer when the value is whole and fits in 64 bits, otherwise a double.
foundation::PlistValue Decimal::numberValue() const {
    if (exponent_ >= 0) {
        int64_t value = mantissa_;
        int e = exponent_;
        for (; e > 0; --e) {
            // Overflow is checked before each multiply; an early break leaves e above zero.
            if (value > std::numeric_limits<int64_t>::max() / 10 || value < std::numeric_limits<int64_t>::min() / 10)
                break;
            value *= 10;
        }
        // (199, 4) gives the integer 1990000; (9, 30) breaks early and falls through to the
        // double.
        if (e == 0) return foundation::PlistValue(value);
    }
    // The text's nearest double, correctly rounded by strtod.
    std::string text = std::to_string(mantissa_) + "e" + std::to_string(exponent_);
    // (15, -1) becomes "15e-1" and then 1.5.
    return foundation::PlistValue(std::strtod(text.c_str(), nullptr));
}

// Writes plain digits, never an exponent: (15, 2) gives "1500" and (-15, -1) gives "-1.5".
std::string Decimal::stringValue() const {
    bool negative = mantissa_ < 0;
    std::string digits = std::to_string(mantissa_);
    // to_string includes the minus sign, which is put back once at the end.
    if (negative) digits.erase(0, 1);
    std::string out;
    if (exponent_ >= 0) {
        out = digits + std::string(static_cast<size_t>(exponent_), '0');
    } else {
        size_t fraction = static_cast<size_t>(-exponent_);
        // Pads so one digit stays before the point: (5, -3) pads "5" to "0005" and gives "0.005".
        if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
        out = digits.substr(0, digits.size() - fraction) + "." + digits.substr(digits.size() - fraction);
    }
    return negative ? "-" + out : out;
}

// This is a field-by-field comparison, correct only because the constructor normalizes; 1.50 and
// 1.5 both become (15, -1).
bool Decimal::operator==(const Decimal& other) const {
    return mantissa_ == other.mantissa_ && exponent_ == other.exponent_;
}

}  // namespace tally
