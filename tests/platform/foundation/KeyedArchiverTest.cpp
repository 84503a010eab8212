/*
 * Tests the keyed archiver for types registered by name. A registered type encodes its fields
 * under string keys, round trips through Data and comes back as the same type inside a std::any.
 * Unregistered or empty values do not archive, and data naming an unknown class opens but does not
 * unarchive. The file also checks that the named unarchive transformer converts values to archived
 * data and back, and that transformers can be set, found and removed by name. Point supplies
 * encodeWithCoder to write its fields and a static initWithCoder to rebuild them.
 */
#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/ValueTransformer.h"

using foundation::Data;
using foundation::KeyedArchiver;
using foundation::KeyedUnarchiver;
using foundation::ValueTransformer;

namespace {

struct Point {
    int64_t x = 0, y = 0;
    void encodeWithCoder(KeyedArchiver& archiver) const {
        archiver.encodeInteger(x, "X");
        archiver.encodeInteger(y, "Y");
    }
    static std::optional<Point> initWithCoder(const KeyedUnarchiver& unarchiver) {
        auto x = unarchiver.decodeIntegerForKey("X");
        auto y = unarchiver.decodeIntegerForKey("Y");
        // A missing key makes the whole decode fail rather than yield a Point with a zero field.
        if (!x || !y) return std::nullopt;
        return Point{*x, *y};
    }
};

struct Unregistered {};

// CTest runs each test in a process of its own, so each registers.
void registerPoint() { KeyedArchiver::registerClass<Point>("TestPoint"); }

TEST(KeyedArchiverTest, RegisteredClassesRoundTripAndOthersDoNot) {
    registerPoint();
    std::optional<Data> data = KeyedArchiver::archivedData(Point{3, -4});
    ASSERT_TRUE(data);
    std::optional<KeyedUnarchiver> unarchiver = KeyedUnarchiver::forReadingFromData(*data);
    ASSERT_TRUE(unarchiver);
    EXPECT_EQ(unarchiver->className(), "TestPoint");
    EXPECT_TRUE(unarchiver->containsValueForKey("X"));
    // The class name is available through className() but is not visible as an ordinary key.
    EXPECT_FALSE(unarchiver->containsValueForKey("$class"));
    std::any back = KeyedUnarchiver::unarchivedObject(*data);
    ASSERT_TRUE(std::any_cast<Point>(&back));
    EXPECT_EQ(std::any_cast<Point>(back).y, -4);

    EXPECT_FALSE(KeyedArchiver::archivedData(Unregistered{}));
    EXPECT_FALSE(KeyedArchiver::archivedData(std::any()));
    // An archive built by hand under a name that was never registered parses as an archive, yet
    // unarchiving it gives an empty any.
    KeyedArchiver unknown("NoSuchClass");
    unknown.encodeInteger(1, "X");
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(unknown.encodedData()).has_value());
    EXPECT_TRUE(KeyedUnarchiver::forReadingFromData(unknown.encodedData()));
}

TEST(KeyedArchiverTest, TransformersByName) {
    registerPoint();
    auto keyed = ValueTransformer::valueTransformerForName(ValueTransformer::kKeyedUnarchiveFromDataTransformerName);
    ASSERT_TRUE(keyed);
    // reverseTransformedValue archives the Point and transformedValue unarchives it, so for
    // registered types the pair returns the original value. An unregistered value gives an empty
    // any.
    std::any stored = keyed->reverseTransformedValue(Point{1, 2});
    std::any value = keyed->transformedValue(stored);
    ASSERT_TRUE(std::any_cast<Point>(&value));
    EXPECT_EQ(std::any_cast<Point>(value).x, 1);
    EXPECT_FALSE(keyed->reverseTransformedValue(Unregistered{}).has_value());

    // Twice overrides only transformedValue, so the base class reports no reverse transformation
    // and returns empty from reverseTransformedValue.
    struct Twice : ValueTransformer {
        std::any transformedValue(const std::any& v) const override { return std::any_cast<int>(v) * 2; }
    };
    ValueTransformer::setValueTransformer(std::make_shared<Twice>(), "Twice");
    auto twice = ValueTransformer::valueTransformerForName("Twice");
    ASSERT_TRUE(twice);
    EXPECT_EQ(std::any_cast<int>(twice->transformedValue(21)), 42);
    EXPECT_FALSE(twice->allowsReverseTransformation());
    EXPECT_FALSE(twice->reverseTransformedValue(42).has_value());
    // Setting nullptr under a name removes the transformer registered there.
    ValueTransformer::setValueTransformer(nullptr, "Twice");
    EXPECT_FALSE(ValueTransformer::valueTransformerForName("Twice"));
}

}  // namespace
