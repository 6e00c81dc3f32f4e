/*
 * Checks the Safe helpers that read loosely typed dictionaries without failing on a missing key or
 * a wrong kind. The getters for dictionaries, texts and numbers answer with a pointer or nullptr,
 * and the integer, unsigned and flag getters answer with a plain value that is 0 or false when no
 * number is found. Numbers too large or too small for the result stop at its nearest limit.
 */
#include "connector/Safe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::Value;

namespace {

constexpr auto kInt64Max = std::numeric_limits<int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<int64_t>::min();
constexpr auto kUint64Max = std::numeric_limits<uint64_t>::max();

}  // namespace

TEST(SafeTest, GettersAnswerOnlyForTheirKind) {
    const Value dictionary = Value::dictionary({{"text", "5"},
                                                {"number", 5},
                                                {"flag", true},
                                                {"real", 2.5},
                                                {"nested", Value::dictionary({{"a", 1}})},
                                                {"list", Value::array({1})},
                                                {"null", nullptr}});
    // A flag counts as a number, a list is found by none of the three getters, and a stored null
    // looks the same as an absent key.
    struct Case {
        const char* key;
        bool isDictionary, isText, isNumber;
    } cases[] = {
        {"text", false, true, false},   {"number", false, false, true},
        {"flag", false, false, true},   {"real", false, false, true},
        {"nested", true, false, false}, {"list", false, false, false},
        {"null", false, false, false},  {"absent", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Safe::dictionaryForKey(dictionary, c.key) != nullptr, c.isDictionary);
        EXPECT_EQ(Safe::stringForKey(dictionary, c.key) != nullptr, c.isText);
        EXPECT_EQ(Safe::numberForKey(dictionary, c.key) != nullptr, c.isNumber);
    }
    // Looking up in something that is no dictionary finds nothing.
    EXPECT_EQ(Safe::stringForKey(Value::array({"text"}), "text"), nullptr);
    // The text equals the key, yet it is no dictionary, so the lookup gives 0.
    EXPECT_EQ(Safe::integerForKey(Value("number"), "number"), 0);
}

TEST(SafeTest, SetterIgnoresAMissingObject) {
    Value dictionary = Value::dictionary({{"kept", 1}});
    // A missing object neither overwrites nor removes an entry that is there, and the next call
    // shows that it adds none either.
    Safe::safeSetObject(dictionary, std::nullopt, "kept");
    Safe::safeSetObject(dictionary, std::nullopt, "new");
    EXPECT_EQ(dictionary, Value::dictionary({{"kept", 1}}));
    Safe::safeSetObject(dictionary, Value("x"), "new");
    EXPECT_EQ(dictionary["new"], Value("x"));
}

TEST(SafeTest, NumbersSaturateIntoTheFieldsRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Reals are cut towards zero, so -2.9 gives -2 as a signed and 0 as an unsigned number. The
    // flag looks at the number before cutting: 0.25 is true though its integer is 0. NaN gives 0
    // and false, although C++ itself converts NaN to true. The real 9223372036854775808.0 is 2^63,
    // one above the signed maximum, so it saturates there but fits the unsigned range exactly. C++
    // leaves conversion of an out-of-range real undefined, so the limits must be tested before the
    // cast.
    struct Case {
        Value number;
        int64_t integer;
        uint64_t unsignedInteger;
        bool flag;
    } cases[] = {
        {Value(-1), -1, 0, true},
        {Value(kInt64Min), kInt64Min, 0, true},
        {Value(kUint64Max), kInt64Max, kUint64Max, true},
        {Value(uint64_t{7}), 7, 7, true},
        {Value(0), 0, 0, false},
        {Value(true), 1, 1, true},
        {Value(false), 0, 0, false},
        {Value(2.9), 2, 2, true},
        {Value(-2.9), -2, 0, true},
        {Value(0.25), 0, 0, true},
        {Value(nan), 0, 0, false},
        {Value(infinity), kInt64Max, kUint64Max, true},
        {Value(-infinity), kInt64Min, 0, true},
        {Value(1e300), kInt64Max, kUint64Max, true},
        {Value(9223372036854775808.0), kInt64Max, uint64_t{1} << 63, true},
        {Value("7"), 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number.description());
        EXPECT_EQ(Safe::integerValue(c.number), c.integer);
        EXPECT_EQ(Safe::unsignedValue(c.number), c.unsignedInteger);
        EXPECT_EQ(Safe::boolValue(c.number), c.flag);
        // The lookups by key must give the same results as the direct conversions above, for the
        // text "7" too.
        const Value dictionary = Value::dictionary({{"k", c.number}});
        EXPECT_EQ(Safe::integerForKey(dictionary, "k"), c.integer);
        EXPECT_EQ(Safe::unsignedForKey(dictionary, "k"), c.unsignedInteger);
        EXPECT_EQ(Safe::boolForKey(dictionary, "k"), c.flag);
    }
}
