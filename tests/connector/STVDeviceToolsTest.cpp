/*
 * Checks the mapping between device type codes 1 to 5 and their texts in both directions, with 0
 * as the answer for whatever is not recognised.
 */
#include "connector/STVDeviceTools.h"

#include <gtest/gtest.h>

using platform::Value;

TEST(STVDeviceToolsTest, TextsAndCodesMapBothWays) {
    const char* texts[] = {"ONLINE", "WINDOWS_SYSTEM", "WINDOWS_FIXED", "WINDOWS_REMOVABLE",
                           "OSX_SYSTEM"};
    // Codes start at 1 and the array at 0, hence `code - 1`: code 3 belongs to "WINDOWS_FIXED".
    for (uint64_t code = 1; code <= 5; ++code) {
        EXPECT_EQ(STVDeviceTools::stringFromDeviceType(code), texts[code - 1]);
        EXPECT_EQ(STVDeviceTools::deviceTypeFromString(texts[code - 1]), code);
        const Value text(texts[code - 1]);
        EXPECT_EQ(STVDeviceTools::deviceTypeFromString(&text), code);
    }
    for (uint64_t code : {uint64_t{0}, uint64_t{6}, UINT64_MAX}) {
        EXPECT_EQ(STVDeviceTools::stringFromDeviceType(code), std::nullopt) << code;
    }
}

TEST(STVDeviceToolsTest, AnythingElseIsTheUnknownType) {
    // Matching is exact: case, trailing blanks, a line break or a mere prefix all give 0.
    for (const char* text : {"", "online", "ONLINE ", "WINDOWS", "OSX_SYSTEM\n"}) {
        EXPECT_EQ(STVDeviceTools::deviceTypeFromString(text), 0u) << text;
    }
    // A text inside an array is not unwrapped.
    const Value others[] = {Value(), Value(1), Value(true), Value::array({"ONLINE"})};
    for (const auto& value : others) {
        EXPECT_EQ(STVDeviceTools::deviceTypeFromString(&value), 0u) << value;
    }
    EXPECT_EQ(STVDeviceTools::deviceTypeFromString(nullptr), 0u);
}
