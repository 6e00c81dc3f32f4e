#include "agent/client/STVRetryBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(STVRetryBackoffTest, QuickRetriesFirstThenDoublingUpToTheCeiling) {
    struct Case {
        const char* what;
        std::vector<bool> reachable;
        std::vector<long> seconds;
    } cases[] = {
        {"reachable", std::vector<bool>(12, true), {1, 1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300}},
        {"unreachable", std::vector<bool>(8, false), {10, 10, 10, 20, 40, 80, 160, 300}},
        // The count of failures goes on whatever the reachability of each.
        {"mixed", {false, true, true, false, true}, {10, 1, 1, 20, 4}},
    };
    for (const auto& c : cases) {
        STVRetryBackoff backoff;
        std::vector<long> waited;
        for (bool reachable : c.reachable)
            waited.push_back(backoff.nextInterval(reachable).count() / 1000);
        EXPECT_EQ(waited, c.seconds) << c.what;
    }
}

TEST(STVRetryBackoffTest, ResetStartsQuickRetriesAgainAndTheCeilingHoldsForEver) {
    STVRetryBackoff backoff;
    for (int i = 0; i < 1000; ++i) backoff.nextInterval(true);
    EXPECT_EQ(backoff.nextInterval(true), STVRetryBackoff::kCeiling);
    backoff.reset();
    EXPECT_EQ(backoff.nextInterval(true), milliseconds(1000));
}

}  // namespace
