#include "connector/STVError.h"

#include <gtest/gtest.h>

using platform::Value;

TEST(STVErrorTest, DictionaryFormWritesOnlyWhatIsSet) {
    EXPECT_EQ(STVError().dictionary(), Value::dictionary({{"kCodeKey", 0}}));
    EXPECT_EQ(STVError(std::nullopt, -3).dictionary(), Value::dictionary({{"kCodeKey", -3}}));
    STVError full(kSTVServiceErrorDomain, 3,
                  STVError::UserInfo{{"kSTVServiceErrorDescriptionKey", Value("FileNotFound")}});
    EXPECT_EQ(full.dictionary(),
              Value::dictionary(
                  {{"kDomainKey", "kSTVServiceErrorDomain"},
                   {"kCodeKey", 3},
                   {"kUserInfoKey",
                    Value::dictionary({{"kSTVServiceErrorDescriptionKey", "FileNotFound"}})}}));
    // The dictionary form brings the same error back.
    EXPECT_EQ(STVError(full.dictionary()), full);
    EXPECT_EQ(STVError(full.dictionary()).error(), full);
}

TEST(STVErrorTest, EntriesOfTheWrongKindReadAsUnset) {
    struct Case {
        Value dictionary;
        std::optional<std::string> domain;
        std::int64_t code;
        bool hasUserInfo;
    } cases[] = {
        {Value::dictionary({{"kCodeKey", "4"}}), std::nullopt, 0, false},
        {Value::dictionary({{"kCodeKey", 4u}, {"kUserInfoKey", Value::array({1})}}), std::nullopt,
         4, false},
        {Value::dictionary({{"kDomainKey", "d"}, {"kCodeKey", 2.0}}), "d", 0, false},
        {Value::dictionary({{"kUserInfoKey", Value::dictionary({})}}), std::nullopt, 0, true},
        {Value(), std::nullopt, 0, false},
        {Value::array({1, 2}), std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        STVError error(c.dictionary);
        EXPECT_EQ(error.domain(), c.domain) << c.dictionary;
        EXPECT_EQ(error.code(), c.code) << c.dictionary;
        EXPECT_EQ(error.userInfo().has_value(), c.hasUserInfo) << c.dictionary;
    }
}

TEST(STVErrorTest, LoginAndDeviceErrors) {
    EXPECT_EQ(clientErrorWithCode(5), STVError(kSTVClientErrorDomain, 5));
    EXPECT_EQ(deviceErrorWithCode(3), STVError(kSTVDeviceErrorDomain, 3, STVError::UserInfo{}));
    EXPECT_EQ(deviceErrorWithCodeAndDeviceNameIsNetwork(1, std::nullopt, false).userInfo(),
              STVError::UserInfo{});
    EXPECT_EQ(deviceErrorWithCodeAndDeviceName(3, "Photos").userInfo(),
              (STVError::UserInfo{{kSTVDeviceErrorDeviceNameKey, Value("Photos")}}));
    EXPECT_EQ(deviceErrorWithCodeAndDeviceNameIsNetwork(2, "USB", true).userInfo(),
              (STVError::UserInfo{{kSTVDeviceErrorDeviceNameKey, Value("USB")},
                                  {kSTVDeviceErrorIsNetworkPropertyKey, Value(true)}}));
}
