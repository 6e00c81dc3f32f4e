/*
 * Feeds transfer samples, each a byte count and a duration, to a bandwidth limiter and checks the
 * chunk size it derives. That size is one second's worth of bytes times the multiplier, held
 * between 5120 and the largest signed 32-bit value, or 102400 while nothing has been recorded.
 * Only the last 32 samples count. A separate test covers the gate that forbids connections above
 * the plan size.
 */
#include "agent/client/STVBandwidthLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Sample {
    std::uint32_t size;
    double seconds;
    int times = 1;
};

struct ChunkCase {
    const char* name;
    std::vector<Sample> samples;
    double multiplier;
    std::int32_t chunk;
};

// GoogleTest finds this through the namespace of its argument and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ChunkCase& c, std::ostream* out) {
    *out << c.name;
}

class ChunkSizeTest : public ::testing::TestWithParam<ChunkCase> {};

}  // namespace

TEST_P(ChunkSizeTest, FollowsTheMeasuredThroughput) {
    STVBandwidthLimiter limiter;
    limiter.setBandwidthMultiplier(GetParam().multiplier);
    for (const auto& sample : GetParam().samples)
        for (int i = 0; i < sample.times; ++i)
            limiter.addStatementWithSize(sample.size, sample.seconds);
    EXPECT_EQ(limiter.getNewCunkSize(), GetParam().chunk);
}

// For example, 1000000 bytes in 2 seconds is 500000 a second, and times 0.4 that gives 200000. At
// 10000 a second and 0.25 the result would be 2500, so it is raised to 5120.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ChunkSizeTest,
    ::testing::Values(
        ChunkCase{"NoSample", {}, 0.5, 102400}, ChunkCase{"NoSampleMultiplierZero", {}, 0, 102400},
        ChunkCase{"OneSecondsWorthScaled", {{1000000, 2.0}}, 0.4, 200000},
        ChunkCase{"MultiplierZeroGivesTheMinimum", {{1000000, 2.0}}, 0, 5120},
        ChunkCase{"RaisedToTheMinimum", {{10000, 1.0}}, 0.25, 5120},
        ChunkCase{"OnlyTheLast32Count", {{1, 1.0}, {100000, 0.5, 40}}, 0.5, 100000},
        ChunkCase{"ExactlyTheMinimumIsNotRecorded", {{5120, 0.001}}, 1, 102400},
        ChunkCase{"UnderOneMillisecondIsNotRecorded", {{100000, 0.0009}}, 1, 102400},
        ChunkCase{"NegativeOrNaNTimeIsNotRecorded", {{100000, -1}, {100000, NAN}}, 1, 102400},
        ChunkCase{"HugeRateHeldAtTheLargestSize",
                  {{4000000000u, 0.001, 32}},
                  1,
                  std::numeric_limits<std::int32_t>::max()},
        ChunkCase{"MultiplierAboveOneIsHeldAtOne", {{1000000, 1.0}}, 7.5, 1000000},
        ChunkCase{"NegativeMultiplierIsHeldAtZero", {{1000000, 1.0}}, -3, 5120},
        ChunkCase{"EndlessTimeIsHeldAtTheLargestMilliseconds", {{100000, 1e300}}, 1, 5120}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(STVBandwidthLimiterTest, The33rdSampleReplacesTheFirst) {
    STVBandwidthLimiter limiter;
    limiter.setBandwidthMultiplier(1);
    limiter.addStatementWithSize(1000000, 0.01);  // a fast outlier
    for (int i = 0; i < 31; ++i) limiter.addStatementWithSize(10000, 1.0);
    // With the outlier among the 32 samples the rate is above 10000; one more slow sample pushes
    // it out.
    EXPECT_GT(limiter.getNewCunkSize(), 10000);
    limiter.addStatementWithSize(10000, 1.0);
    EXPECT_EQ(limiter.getNewCunkSize(), 10000);
}

TEST(STVBandwidthLimiterTest, PlanSizeGate) {
    STVBandwidthLimiter limiter;
    limiter.forbidConnectionIfNeeded(INT64_MAX);
    EXPECT_FALSE(limiter.connectionForbidden());  // no plan size
    limiter.setPlanSizeGB(1.0);
    // One gigabyte is 1073741824 bytes here. Exactly that much is allowed, one byte more is not,
    // and a later smaller size lifts the ban.
    limiter.forbidConnectionIfNeeded(1073741825);
    EXPECT_TRUE(limiter.connectionForbidden());
    limiter.forbidConnectionIfNeeded(1073741824);
    EXPECT_FALSE(limiter.connectionForbidden());
    limiter.setBandwidthMultiplier(0.755);
    EXPECT_EQ(static_cast<int>(std::floor(limiter.bandwidthMultiplier() * 100)), 75);
}
