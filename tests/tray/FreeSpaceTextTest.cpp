// The room left in the plan as the tray's menu shows it.
#include "tray/FreeSpaceText.h"

#include <gtest/gtest.h>

namespace {

// Checks the text for the room left in a plan: a signed difference in a fitting unit, together
// with the length of the part that marks an overrun.
constexpr long double kGiB = 1024.0L * 1024 * 1024;

TEST(FreeSpaceTextTest, RoomLeftAndThePlanInTheirUnits) {
    struct Case {
        int64_t planGB;
        long double used;
        const char* text;
        size_t red;
    };
    // With 60GB used of 50 the difference is -10, shown in brackets, and red counts the 9
    // characters of "(10.00GB)". One byte used of 1GB still reads 1024.00MB, because the unit is
    // chosen before rounding.
    const Case cases[] = {
        {50, 5 * kGiB, "45.00GB free of 50GB", 0},
        {50, 60 * kGiB, "(10.00GB) free of 50GB", 9},
        {50, 50 * kGiB, "0.00MB free of 50GB", 0},
        {5, 4.5L * kGiB, "512.00MB free of 5GB", 0},
        {2048, 1024 * kGiB, "1.00TB free of 2TB", 0},
        {1024, 0, "1.00TB free of 1024GB", 0},
        {1025, 0, "1.00TB free of 1TB", 0},
        {1024LL * 1024 * 2, 0, "2048.00TB free of 2PB", 0},
        {1, 1, "1024.00MB free of 1GB", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto shown = FreeSpaceText::withPlan(c.planGB, c.used);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.overLength, c.red);
    }
}

}  // namespace
