/*
 * Checks how a connection name is built from a user name and a seed, and how the seed follows from
 * the clock.
 */
#include "connector/DaemonConnectionName.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(DaemonConnectionNameTest, NameHoldsUserAndSeed) {
    EXPECT_EQ(daemonConnectionNameAndSeed("alice", 7), "com.Stovari.client.connection.alice.7");
    // A user name containing "%u" must come through unchanged, so it can't be used as part of a
    // format string.
    EXPECT_EQ(daemonConnectionNameAndSeed("al%u.ce", 29),
              "com.Stovari.client.connection.al%u.ce.29");
    EXPECT_EQ(daemonConnectionNameAndSeed("", 7), std::nullopt);
    EXPECT_EQ(daemonConnectionNameMaximalSeed(), 30u);
    EXPECT_STREQ(kIDaemonConnectionNameTemplate, "com.Stovari.client.connection.%@.%u");
}

TEST(DaemonConnectionNameTest, SeedIsWholeSecondsSince2001ModuloThirty) {
    const sys_seconds reference = sys_days(year(2001) / January / 1);
    // 818,942,400 is 30 times 27,298,080, so that moment gives 0 and seven seconds later gives 7.
    // A moment before 2001 gives 0, not a negative remainder.
    struct Case {
        system_clock::time_point moment;
        unsigned seed;
    } cases[] = {
        {reference, 0},
        {reference + milliseconds(29999), 29},  // whole seconds only
        {reference + seconds(30), 0},
        {reference + seconds(31), 1},
        {sys_days(year(2026) / December / 14) + hours(12), 0},  // 818,942,400 s
        {sys_days(year(2026) / December / 14) + hours(12) + seconds(7), 7},
        {reference - seconds(1), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(daemonConnectionNameSeed(c.moment), c.seed)
            << duration_cast<seconds>(c.moment - reference).count();
    }
    EXPECT_LT(daemonConnectionNameSeed(), daemonConnectionNameMaximalSeed());
}
