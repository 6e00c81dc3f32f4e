/*
 * Checks, mostly through tables of inputs, how a byte count becomes text and how a link gets its
 * style. A count is divided down to a number and a unit, and the text then adds the format: two
 * decimals from KB upwards or none at all, and a substitute when the count is not positive. The
 * representation mode picks the divisor and the unit names. The tests share no state, so their
 * order does not matter.
 */
#include "pane/HumanReadable.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pane/LinkText.h"

using namespace HumanReadable;

namespace {

TEST(HumanReadableTest, SizeTexts) {
    struct Case {
        double bytes;
        std::optional<std::string> substitute;
        bool withoutDecimals;
        const char* expected;
    };
    // With no substitute given, zero and negative counts read "0 bytes". The divisor is 1024
    // although the units read KB and MB: 1000000000 / 1048576 = 953.67. YB is 1024^8, so 3 *
    // 1024^9 stays in that unit as 3 * 1024 = 3072.
    const Case cases[] = {
        {0, "0 bytes", false, "0 bytes"},
        {0, "-", false, "-"},
        {0, std::nullopt, false, "0 bytes"},
        {-5, "0 bytes", false, "0 bytes"},
        {-1073741824, std::nullopt, false, "0 bytes"},
        {512, "0 bytes", false, "512 bytes"},
        {1023, "0 bytes", false, "1023 bytes"},
        {1024, "0 bytes", false, "1.00 KB"},
        {1536, "0 bytes", false, "1.50 KB"},
        {1048576, "0 bytes", false, "1.00 MB"},
        {1000000000, "0 bytes", false, "953.67 MB"},
        {1073741824, "0 bytes", true, "1 GB"},
        {1073741824, "0 bytes", false, "1.00 GB"},
        {1.5 * 1099511627776.0, "-", true, "2 TB"},
        {std::pow(1024.0, 9) * 3, "0 bytes", false, "3072.00 YB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(humanReadableSizeNonPositiveValueSubstitutionOrNil(c.bytes, c.substitute,
                                                                     c.withoutDecimals),
                  c.expected)
            << c.bytes;
    }
    EXPECT_EQ(humanReadableSize(1536), "1.50 KB");
    // Dropping the decimals rounds the number instead of cutting it: 1536 / 1024 = 1.5 becomes 2.
    EXPECT_EQ(humanReadableSize(1536, true), "2 KB");
}

TEST(HumanReadableTest, UnitsAndShortenedSizesOfEachMode) {
    struct Case {
        double bytes;
        RepresentationMode mode;
        const char* unit;
        float size;
        int unitId;
    };
    // unitId counts the divisions made. kDecimal divides by 1000 and the other two modes by 1024,
    // so 2000 and 2048 both come to 2 with unitId 1.
    const Case cases[] = {
        {2048, RepresentationMode::kIEC, "KiB", 2, 1},
        {2000, RepresentationMode::kDecimal, "KB", 2, 1},
        {2048, RepresentationMode::kBinaryShortNames, "KB", 2, 1},
        {0, RepresentationMode::kBinaryShortNames, "bytes", 0, 0},
        {-3, RepresentationMode::kDecimal, "bytes", 0, 0},
        // Past the last unit the size keeps growing instead.
        {std::pow(1024.0, 9), RepresentationMode::kIEC, "YiB", 1024, 8},
    };
    for (const Case& c : cases) {
        ShortenedSize shortened = fillUnit(c.bytes, c.mode);
        EXPECT_EQ(shortened.unit, c.unit) << c.bytes;
        EXPECT_FLOAT_EQ(shortened.size, c.size) << c.bytes;
        EXPECT_EQ(shortened.unitId, c.unitId) << c.bytes;
    }
    EXPECT_EQ(humanReadableSizeUnit(3 * 1048576.0), "MB");
    EXPECT_FLOAT_EQ(humanReadableSizeShortenSize(3 * 1048576.0), 3);
}

TEST(LinkTextTest, ALinkIsCentredUnderlinedAndBlue) {
    LinkText link = makeLinkWithSize("Sign up", 11);
    EXPECT_EQ(link.text, "Sign up");
    EXPECT_TRUE(link.underline);
    EXPECT_TRUE(link.centred);
    EXPECT_EQ(link.font, "LucidaGrande");
    EXPECT_FLOAT_EQ(link.size, 11);
    EXPECT_EQ(link.color, kLinkBlueColor);

    // The third argument turns the underline off and the fourth picks the darker highlight blue.
    LinkText highlighted = makeLinkWithSize("Sign up", 13, false, true);
    EXPECT_FALSE(highlighted.underline);
    EXPECT_EQ(highlighted.color, (Color{0, 0, 0.5, 1}));
}

}  // namespace
