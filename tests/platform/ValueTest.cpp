/*
 * These tests pin down how platform::Value picks a kind from a C++ literal, which accessors then
 * answer, when two values are equal, and how copies, dictionary edits, dates and descriptions
 * behave. Most are tables of cases run through one loop, with SCOPED_TRACE naming the failing row.
 * The accessors answer with an empty optional or a null pointer when the kind does not match, and
 * the checks rely on that.
 */
#include "platform/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using platform::Value;
using Kind = Value::Kind;

namespace {

struct KindCase {
    const char* name;
    Value value;
    Kind kind;
};

// Several rows guard against C++ conversions: a text literal could turn into a bool, and a null
// text pointer must become Null and not be read as text.
const KindCase kKindCases[] = {
    {"default", Value(), Kind::Null},
    {"nullptr", Value(nullptr), Kind::Null},
    {"null text pointer", Value(static_cast<const char*>(nullptr)), Kind::Null},
    {"bool", Value(true), Kind::Bool},
    {"int", Value(1), Kind::Integer},
    {"char", Value('a'), Kind::Integer},
    {"unsigned", Value(1u), Kind::Unsigned},
    {"size_t", Value(std::size_t{7}), Kind::Unsigned},
    {"double", Value(1.0), Kind::Real},
    {"float", Value(0.5f), Kind::Real},
    {"text literal", Value("text"), Kind::Text},
    {"std::string", Value(std::string("text")), Kind::Text},
    {"data", Value::data("text"), Kind::Data},
    {"date", Value(Value::Date{1.5}), Kind::Date},
    {"array", Value::array({1, "two", true}), Kind::Array},
    {"dictionary", Value::dictionary({{"k", 1}}), Kind::Dictionary},
};

TEST(ValueTest, LiteralsKeepTheirKindAndOnlyTheMatchingAccessorAnswers) {
    for (const auto& c : kKindCases) {
        SCOPED_TRACE(c.name);
        const Value& v = c.value;
        EXPECT_EQ(v.kind(), c.kind);
        // The numbers in the table are all small and positive, so both integer accessors answer
        // whichever signedness the value was made with.
        bool isInteger = c.kind == Kind::Integer || c.kind == Kind::Unsigned;
        EXPECT_EQ(v.isNull(), c.kind == Kind::Null);
        EXPECT_EQ(v.asBool().has_value(), c.kind == Kind::Bool);
        EXPECT_EQ(v.asInteger().has_value(), isInteger);
        EXPECT_EQ(v.asUnsigned().has_value(), isInteger);
        EXPECT_EQ(v.asReal().has_value(), c.kind == Kind::Real);
        EXPECT_EQ(v.asText() != nullptr, c.kind == Kind::Text);
        EXPECT_EQ(v.asData() != nullptr, c.kind == Kind::Data);
        EXPECT_EQ(v.asDate().has_value(), c.kind == Kind::Date);
        EXPECT_EQ(v.asArray() != nullptr, c.kind == Kind::Array);
        EXPECT_EQ(v.asDictionary() != nullptr, c.kind == Kind::Dictionary);
        // Only the dictionary row has the key "k"; on the other kinds find() has to give null.
        EXPECT_EQ(v.find("k") != nullptr, c.kind == Kind::Dictionary);
    }
}

TEST(ValueTest, IntegersAnswerInEitherSignednessOnlyWhenTheNumberFits) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
    // The rows meet at the signed limit: 2^63 - 1 fits both types, while 2^63 fits only the
    // unsigned one. Negative numbers have no unsigned form and must not wrap around.
    struct Case {
        Value value;
        std::optional<std::int64_t> asInteger;
        std::optional<std::uint64_t> asUnsigned;
    } cases[] = {
        {Value(-1), -1, std::nullopt},
        {Value(kMin), kMin, std::nullopt},
        {Value(kMax), kMax, std::uint64_t{kMax}},
        {Value(std::uint64_t{kMax} + 1), std::nullopt, std::uint64_t{kMax} + 1},
        {Value(kUnsignedMax), std::nullopt, kUnsignedMax},
        {Value(0u), 0, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(c.value.asInteger(), c.asInteger);
        EXPECT_EQ(c.value.asUnsigned(), c.asUnsigned);
    }
}

TEST(ValueTest, EqualityKeepsBooleansNumbersAndTextApart) {
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value("a"), Value::data("a"));
    EXPECT_NE(Value(Value::Date{1}), Value(1.0));
    EXPECT_NE(Value(), Value(false));
    // Both have the same 64 bits, so a comparison that merely cast one to the other's type would
    // call them equal.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
    // Signedness is how the number was made, not a different number.
    EXPECT_EQ(Value(5), Value(5u));
    // Equality goes down into nested content, where 1 and 1u are still the same number.
    EXPECT_EQ(Value::dictionary({{"a", Value::array({1, "x"})}}),
              Value::dictionary({{"a", Value::array({1u, "x"})}}));
    EXPECT_NE(Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 1}, {"b", 2}}));
}

TEST(ValueTest, ACopyIsNotChangedThroughTheOriginal) {
    Value original = Value::dictionary({{"keep", 1}, {"drop", 2}});
    Value copy = original;
    // This compares the addresses of the dictionaries, not their content, so it holds only while
    // both values share one storage.
    EXPECT_EQ(copy.asDictionary(), original.asDictionary());  // shared until one changes

    // Writing to the original must first give it storage of its own, or the copy would change with
    // it.
    ASSERT_TRUE(original.set("keep", "changed"));
    ASSERT_TRUE(original.remove("drop"));
    EXPECT_EQ(copy, Value::dictionary({{"keep", 1}, {"drop", 2}}));
    EXPECT_EQ(original, Value::dictionary({{"keep", "changed"}}));
}

TEST(ValueTest, DictionaryHelpers) {
    Value value;
    // Reading a missing key gives a null value, and does so on a value that is not a dictionary
    // yet.
    EXPECT_TRUE(value["missing"].isNull());
    ASSERT_TRUE(value.set("KeepAlive", false));  // null becomes a dictionary
    ASSERT_TRUE(value.isDictionary());
    EXPECT_EQ(value["KeepAlive"].asBool(), false);
    EXPECT_TRUE(value["missing"].isNull());
    EXPECT_FALSE(value.remove("missing"));

    Value text("x");
    // A value that already holds something else is not turned into a dictionary: set() reports
    // false and the text stays.
    EXPECT_FALSE(text.set("k", 1));
    EXPECT_EQ(text, Value("x"));
    EXPECT_FALSE(text.remove("k"));
}

TEST(ValueTest, DatesCountFromTheStartOf2001) {
    using namespace std::chrono;
    // From 1970 to 2001 there are 31 years with 8 leap days, which is 11323 days of 86400 seconds,
    // or 978307200.
    auto start2001 = system_clock::time_point(seconds(978307200));
    EXPECT_EQ(Value::Date::fromTimePoint(start2001).secondsSinceReferenceDate, 0);
    // One day and a quarter of a second. The fraction is exact in binary, so the result can be
    // compared without a tolerance, and the description leaves it out.
    Value::Date later{86400.25};
    EXPECT_EQ(later.timePoint() - start2001, milliseconds(86400250));
    EXPECT_EQ(Value(later).description(), "2001-01-02 00:00:00 +0000");
}

TEST(ValueTest, DescriptionShowsNestedContent) {
    // The keys are given as b, a, c but are expected in sorted order. The data needs its explicit
    // length of 2, because it begins with a zero byte.
    Value value = Value::dictionary({{"b", Value::array({1, -2.5, "say \"hi\""})},
                                     {"a", true},
                                     {"c", Value::data(std::string("\x00\xff", 2))}});
    EXPECT_EQ(value.description(), R"({a = true; b = (1, -2.5, "say \"hi\""); c = <00ff>})");
}

}  // namespace

TEST(ValueDateTest, DatesOutsideTheClocksRangeArePinnedNotConvertedUndefined) {
    using platform::Value;
    using std::chrono::system_clock;
    // Converting a double that is out of range to an integer is undefined in C++, so such dates
    // are pinned to the clock's nearest end. NaN has no nearest end and becomes the reference
    // date.
    struct Case {
        double seconds;
        system_clock::time_point expected;
    } cases[] = {
        {std::nan(""), Value::Date{0}.timePoint()},
        {1e300, system_clock::time_point::max()},
        {-1e300, system_clock::time_point::min()},
        {std::numeric_limits<double>::infinity(), system_clock::time_point::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Value::Date{c.seconds}.timePoint(), c.expected) << c.seconds;
    // Ties the reference date to an absolute time, since the NaN row compares only with whatever
    // Date{0} yields.
    EXPECT_EQ(Value::Date{0}.timePoint(), system_clock::from_time_t(978307200));
}
