/*
 * Fixes the content of the errors built by the helper functions and their dictionary form. The
 * code is written every time, domain and user info just when they are set. Decoding returns an
 * error by value and so cannot signal failure: unusable input yields a default error with code 0
 * and no domain. The same errors then pass through XML and binary property lists and must compare
 * equal afterwards.
 */
#include "connector/STVError.h"

#include <gtest/gtest.h>

#include "platform/PropertyList.h"

using platform::Value;

namespace {

const Value kNameOnly = Value::dictionary({{kSTVDeviceErrorDeviceNameKey, "Photos"}});

}  // namespace

// Client errors carry no user info, while device errors carry a dictionary even if it is empty;
// the two states are different and compared as such. A network flag of false adds no key, so
// readers must take its absence as false.
TEST(STVErrorTest, ConstructorsFillDomainCodeAndUserInfo) {
    struct Case {
        const char* what;
        STVError error;
        const char* domain;
        int64_t code;
        std::optional<Value> userInfo;
    } cases[] = {
        {"client error", clientErrorWithCode(5), kSTVClientErrorDomain, 5, std::nullopt},
        {"device error", deviceErrorWithCode(3), kSTVDeviceErrorDomain, 3, Value::Dictionary{}},
        {"no name given", deviceErrorWithCodeAndDeviceName(3, std::nullopt), kSTVDeviceErrorDomain,
         3, Value::Dictionary{}},
        {"with name", deviceErrorWithCodeAndDeviceName(3, "Photos"), kSTVDeviceErrorDomain, 3,
         kNameOnly},
        {"flag false", deviceErrorWithCodeAndDeviceNameIsNetwork(1, std::nullopt, false),
         kSTVDeviceErrorDomain, 1, Value::Dictionary{}},
        {"network", deviceErrorWithCodeAndDeviceNameIsNetwork(2, "Disk", true),
         kSTVDeviceErrorDomain, 2,
         Value::dictionary({{kSTVDeviceErrorDeviceNameKey, "Disk"},
                            {kSTVDeviceErrorIsNetworkPropertyKey, true}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.domain(), c.domain);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.userInfo(), c.userInfo);
    }
}

// The domain texts are spelled out instead of using the constants, so a changed constant fails
// here before it breaks stored errors.
TEST(STVErrorTest, DictionaryHoldsOnlyWhatIsSet) {
    struct Case {
        STVError error;
        Value dictionary;
    } cases[] = {
        {STVError(), Value::dictionary({{"kCodeKey", 0}})},
        {STVError(std::nullopt, -3), Value::dictionary({{"kCodeKey", -3}})},
        {clientErrorWithCode(1),
         Value::dictionary({{"kDomainKey", "kSTVClientErrorDomain"}, {"kCodeKey", 1}})},
        {deviceErrorWithCodeAndDeviceName(3, "Photos"),
         Value::dictionary({{"kDomainKey", "kSTVDeviceErrorDomain"},
                            {"kCodeKey", 3},
                            {"kUserInfoKey", kNameOnly}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.dictionary(), c.dictionary) << c.dictionary;
        EXPECT_EQ(STVError::fromDictionary(c.dictionary), c.error) << c.dictionary;
    }
}

// Each entry is judged alone: a domain of 17 is dropped while the code 2 beside it is kept.
// Fractions are cut off, so 4.9 gives 4, and the text "4" leaves the code at 0.
TEST(STVErrorTest, EntriesOfTheWrongKindReadAsAbsent) {
    struct Case {
        Value input;
        STVError expected;
    } cases[] = {
        {Value::dictionary({{"kCodeKey", "4"}}), STVError()},
        {Value::dictionary({{"kCodeKey", 4.9}}), STVError(std::nullopt, 4)},
        {Value::dictionary({{"kDomainKey", 17}, {"kCodeKey", 2}}), STVError(std::nullopt, 2)},
        {Value::dictionary({{"kUserInfoKey", Value::array({"a"})}}), STVError()},
        {Value::dictionary({{"kUserInfoKey", "text"}, {"kDomainKey", "D"}}), STVError("D", 0)},
        {Value(), STVError()},
        {Value::array({Value::dictionary({{"kCodeKey", 1}})}), STVError()},
        {Value("kCodeKey"), STVError()},
    };
    for (const auto& c : cases) {
        STVError decoded = STVError::fromDictionary(c.input);
        EXPECT_EQ(decoded, c.expected) << c.input;
    }
    // The constructor applies the same rule as the decoder: user info that is not a dictionary
    // counts as unset.
    EXPECT_EQ(STVError("D", 1, Value::array({})).userInfo(), std::nullopt);
}

TEST(STVErrorTest, SurvivesBothPropertyListForms) {
    // Picked for what encodings tend to break: markup characters that XML must escape, letters
    // outside ASCII, and the lowest signed 64-bit number.
    const STVError errors[] = {
        clientErrorWithCode(4),
        deviceErrorWithCodeAndDeviceNameIsNetwork(1, "Bäckup ✓", true),
        STVError("kSTVServiceErrorDomain", 3,
                 Value::dictionary({{kSTVServiceErrorDescriptionKey, "fault <x> & y"}})),
        STVError(std::nullopt, INT64_MIN),
    };
    for (const auto& error : errors) {
        // Both writers share one signature, so the loop can hold them as function pointers. The
        // reader is not told the form and has to recognise it from the bytes.
        for (auto writer : {platform::plist::toXml, platform::plist::toBinary}) {
            auto bytes = writer(error.dictionary());
            ASSERT_TRUE(bytes) << error.dictionary();
            auto read = platform::plist::fromBytes(*bytes);
            ASSERT_TRUE(read);
            EXPECT_EQ(STVError::fromDictionary(*read), error) << *read;
        }
    }
}
