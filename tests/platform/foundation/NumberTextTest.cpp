// Numbers in others' text: the whole text is the number and it fits, or there
// is none; nothing throws.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/foundation/NumberText.h"

namespace {

using foundation::NumberText;

// integer accepts only an optional leading minus and decimal digits that fill the whole text and
// fit int64_t. A plus sign, spaces, an exponent, a fraction or trailing letters give nullopt, as
// does one past INT64_MAX.
TEST(NumberTextTest, WholeNumbersFitOrAreNone) {
    struct Row {
        const char* text;
        std::optional<int64_t> value;
    };
    const Row rows[] = {
        {"0", 0},
        {"12", 12},
        {"-7", -7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1e3", std::nullopt},
        {"12abc", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+1", std::nullopt},
        {"1.0", std::nullopt},
        {"-", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(NumberText::integer(row.text), row.value) << row.text;
}

// unsignedInteger reads bare digits in the given base. So "ff" in base 16 is 255, a 0x prefix is
// refused, and one past UINT64_MAX or any sign gives nullopt.
TEST(NumberTextTest, UnsignedNumbersTakeTheirBaseAndNoSign) {
    EXPECT_EQ(NumberText::unsignedInteger("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(NumberText::unsignedInteger("18446744073709551616"), std::nullopt);
    EXPECT_EQ(NumberText::unsignedInteger("-1"), std::nullopt);
    EXPECT_EQ(NumberText::unsignedInteger("ff", 16), 255u);
    EXPECT_EQ(NumberText::unsignedInteger("0xff", 16), std::nullopt);
}

// real refuses results that are not finite. So 1e999, which overflows double, and the words inf
// and nan give nullopt, while a bare integer such as 7 reads as 7.0.
TEST(NumberTextTest, RealNumbersAreFinite) {
    struct Row {
        const char* text;
        std::optional<double> value;
    };
    const Row rows[] = {
        {"1.5", 1.5},
        {"-2e3", -2000.0},
        {"7", 7.0},
        {"1e999", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1.5x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(NumberText::real(row.text), row.value) << row.text;
}

}  // namespace
