/*
 * Tests the JSON reader and writer that convert between text and PlistValue. It covers round trips
 * in compact and pretty form, how document types map to value types, the inputs the reader refuses
 * with kReadCorruptError, and what the writer refuses with kWriteInvalidError. It also checks that
 * compact output matches nlohmann::json's dump byte for byte. A random mutation test feeds damaged
 * documents to the reader and requires that whatever it accepts survives a write and a second read
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/foundation/JSON.h"

using foundation::Data;
using foundation::Date;
using foundation::JSON;
using foundation::PlistValue;

namespace {

PlistValue sample() {
    PlistValue::Dictionary app;
    app["status"] = "activated";
    app["update_required"] = false;
    app["icon"] = nullptr;
    PlistValue::Dictionary root;
    root["app"] = app;
    // INT64_MIN is written as -9223372036854775807 - 1 because the literal 9223372036854775808
    // does not fit int64_t before it is negated.
    root["numbers"] = PlistValue::Array{PlistValue(0), PlistValue(int64_t{-9223372036854775807 - 1}),
                                        PlistValue(int64_t{9223372036854775807}), PlistValue(0.5), PlistValue(-1e-300)};
    // Quote, backslash, control characters and multi-byte UTF-8 each need escaping or exact
    // copying, so the round trip checks that writer and reader agree on all of them.
    root["text"] = "quote \" backslash \\ newline \n tab \t control \x01 ünï ✓ 😀";
    root["empty"] = PlistValue::Array{};
    root["emptyObject"] = PlistValue::Dictionary{};
    root["on"] = true;
    return root;
}

// nested(3) gives "[[[]]]": depth arrays, with the innermost one empty.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JSONTest, RoundTripKeepsTypesAndNull) {
    // Both the compact and the pretty writer must produce text that reads back to the identical
    // value, null included.
    for (bool pretty : {false, true}) {
        auto text = JSON::write(sample(), pretty);
        ASSERT_TRUE(text.ok()) << text.error().description();
        auto back = JSON::read(text.value());
        ASSERT_TRUE(back.ok()) << back.error().description();
        EXPECT_EQ(back.value(), sample());
    }
}

TEST(JSONTest, ReadsTheDocumentsTypes) {
    auto value =
        JSON::read(R"({"a": null, "b": [1, 2.5, true, "x"], "big": 18446744073709551615, "d": {"a": 1, "a": 2}})");
    ASSERT_TRUE(value.ok());
    const PlistValue& root = value.value();
    ASSERT_NE(root.get("a"), nullptr);
    EXPECT_TRUE(root.get("a")->isNull());
    EXPECT_EQ(root.get("b")->asArray()->at(0).type(), PlistValue::Type::Integer);
    EXPECT_EQ(root.get("b")->asArray()->at(1).type(), PlistValue::Type::Real);
    EXPECT_EQ(root.get("b")->asArray()->at(2).type(), PlistValue::Type::Boolean);
    EXPECT_EQ(root.get("big")->type(), PlistValue::Type::Real);
    EXPECT_EQ(root.get("d")->get("a")->asInteger(), 2);
}

TEST(JSONTest, RefusesWhatIsNoDocument) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each case is read without Fragments::Allowed, so a bare string or number at top level is
    // refused like malformed text. Every case must fail with the same domain and code and give a
    // non-empty description.
    const Case cases[] = {
        {"empty", ""},
        {"white space", "  \n"},
        {"fragment string", "\"text\""},
        {"fragment number", "42"},
        {"trailing garbage", "{} x"},
        {"two documents", "{}{}"},
        {"unterminated", "{\"a\": [1, 2"},
        {"trailing comma", "[1,]"},
        {"comment", "[1] // no"},
        {"NaN literal", "[NaN]"},
        {"infinity literal", "[Infinity]"},
        {"number out of range", "[1e400]"},
        {"invalid UTF-8", "[\"\xff\xfe\"]"},
        {"truncated UTF-8", "[\"\xe2\x82\"]"},
        {"lone surrogate escape", "[\"\\ud800\"]"},
        {"raw control character", "[\"a\x01\"]"},
        {"10,000 deep", nested(10000)},
        {"one past the limit", nested(JSON::kMaxDepth + 1)},
    };
    for (const auto& c : cases) {
        auto value = JSON::read(c.text);
        ASSERT_FALSE(value.ok()) << c.name;
        EXPECT_EQ(value.error().domain, JSON::kErrorDomain) << c.name;
        EXPECT_EQ(value.error().code, JSON::kReadCorruptError) << c.name;
        EXPECT_FALSE(value.error().localizedDescription().empty()) << c.name;
    }
    // The depth limit is inclusive: kMaxDepth nested arrays read, while kMaxDepth + 1 do not. A
    // bare number reads once fragments are allowed.
    EXPECT_TRUE(JSON::read(nested(JSON::kMaxDepth)).ok());
    EXPECT_TRUE(JSON::read("42", JSON::Fragments::Allowed).ok());
}

TEST(JSONTest, WritingReplacesInvalidUTF8) {
    auto text = JSON::write(PlistValue::Array{PlistValue(std::string("a\xff"
                                                                     "b\xe2\x82"))});
    ASSERT_TRUE(text.ok());
    // Each invalid or truncated byte run becomes one U+FFFD, and the output is itself valid JSON.
    EXPECT_EQ(text.value(), "[\"a\xef\xbf\xbd"
                            "b\xef\xbf\xbd\"]");
    EXPECT_TRUE(JSON::read(text.value()).ok());
}

// The compact writer writes what the library's own dump() writes, escapes,
// replaced bytes and number forms alike.
TEST(JSONTest, CompactTextIsTheLibrarysText) {
    // The strings cover every escape, an embedded NUL (hence the explicit length of 16) and
    // several kinds of malformed UTF-8.
    const std::string texts[] = {
        "plain",
        "quote \" back \\ slash",
        std::string("nul\0 \x01 \x1f \x7f \b\f\n\r\t", 16),
        "ünï ✓ 😀",
        "\xff",
        "a\xe2\x82",
        "\xe2\x82z",
        "\xed\xa0\x80",
        "\xc0\xaf",
        "\xf4\x90\x80\x80",
        "\xf0\x9f\x98",
        "\xef\xbf\xbd",
    };
    for (const auto& text : texts) {
        auto ours = JSON::write(PlistValue::Array{PlistValue(text)});
        ASSERT_TRUE(ours.ok());
        // The arguments are: indent -1 for compact output, ensure_ascii false so non-ASCII stays
        // raw UTF-8, and the replace handler, which turns bad bytes into U+FFFD.
        EXPECT_EQ(ours.value(),
                  nlohmann::json::array({text}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << text;
    }
    // Whole reals such as 3.0 and large or small ones such as 1e30 and 1.5e-7 check that the
    // writer chooses the same textual form as the library.
    const double reals[] = {0.5, 3.0, -2.25, 1e30, 1.5e-7, 1e15, 123456789.125};
    for (double real : reals)
        EXPECT_EQ(JSON::write(PlistValue::Array{PlistValue(real)}).value(), nlohmann::json::array({real}).dump());
    // Compact output holds no newline even though sample's text contains one, since that newline
    // is written escaped.
    EXPECT_EQ(JSON::write(sample()).value().find('\n'), std::string::npos);
}

TEST(JSONTest, WritingRefusesWhatJSONCannotHold) {
    // NaN, the infinities, Date and Data have no JSON form. Each must fail with
    // kWriteInvalidError, whether it sits in an array or a dictionary.
    const PlistValue cases[] = {
        PlistValue::Array{PlistValue(std::numeric_limits<double>::quiet_NaN())},
        PlistValue::Array{PlistValue(std::numeric_limits<double>::infinity())},
        PlistValue::Dictionary{{"x", PlistValue(-std::numeric_limits<double>::infinity())}},
        PlistValue::Array{PlistValue(Date(0))},
        PlistValue::Array{PlistValue(Data::fromString("x"))},
    };
    for (const auto& value : cases) {
        auto text = JSON::write(value);
        ASSERT_FALSE(text.ok()) << value.description();
        EXPECT_EQ(text.error().code, JSON::kWriteInvalidError);
    }
    // Wrapping an empty array kMaxDepth + 1 times gives kMaxDepth + 2 levels, one more than the
    // reader refuses, so the writer must refuse it too.
    PlistValue deep = PlistValue::Array{};
    for (int i = 0; i < JSON::kMaxDepth + 1; ++i) {
        PlistValue::Array outer;
        outer.push_back(std::move(deep));
        deep = PlistValue(std::move(outer));
    }
    EXPECT_FALSE(JSON::write(deep).ok());
}

// Mutations of valid documents: every one either reads or fails with an error,
// and whatever reads writes back and reads again to the same value.
TEST(JSONTest, MutatedInputsNeverCrash) {
    // A fixed seed makes the 20000 mutations the same on every run, so a failure repeats.
    std::mt19937 random(20261211);
    const std::string seeds[] = {JSON::write(sample()).value(), R"({"app":{"status":"new","update_required":true}})",
                                 R"([1,-2.5e3,"\u00e9\ud83d\ude00",null,{"k":[[]]}])"};
    // The alphabet mixes JSON punctuation, digits, letters of the literals and a few non-ASCII
    // bytes. sizeof - 1 leaves out the terminating NUL.
    const char alphabet[] = "{}[]\",:\\0123456789eE+-.tfnul \x80\xff\xc3";
    int read = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[i % 3];
        int edits = 1 + static_cast<int>(random() % 4);
        // Each text gets one to four edits: a byte replaced, one to three bytes erased, or one
        // byte inserted. The empty check keeps random() % size from dividing by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
            case 1: text.erase(at, 1 + random() % 3); break;
            default: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
            }
        }
        auto value = JSON::read(text);
        // Refusal is an accepted outcome; only texts that read must round trip.
        if (!value.ok()) continue;
        ++read;
        auto again = JSON::write(value.value());
        ASSERT_TRUE(again.ok()) << text;
        auto back = JSON::read(again.value());
        ASSERT_TRUE(back.ok()) << again.value();
        EXPECT_EQ(back.value(), value.value()) << text;
    }
    // Guards against mutations so harsh that nothing reads, which would leave the round trip check
    // untested.
    EXPECT_GT(read, 0);
}
