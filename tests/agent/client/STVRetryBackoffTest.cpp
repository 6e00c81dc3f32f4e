/*
 * Checks how long to wait before the next try after a failure, and how a service's own Retry-After
 * value is read. Each call of nextInterval counts one more failure and returns the wait for it,
 * until reset starts the count again. The results depend on the calls made before, so the order
 * within a test matters.
 */
#include "agent/client/STVRetryBackoff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(STVRetryBackoffTest, QuickRetriesFirstThenDoublingUpToTheCeiling) {
    // The first three waits are the base, 1 s when reachable and 10 s when not; then each doubles,
    // and 512 is cut to 300. In the mixed row the fourth failure gives 10 * 2 = 20 and the fifth 1
    // * 4 = 4.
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
    // So many failures would overflow a plain doubling, yet the wait must stay at the ceiling.
    for (int i = 0; i < 1000; ++i) backoff.nextInterval(true);
    EXPECT_EQ(backoff.nextInterval(true), STVRetryBackoff::kCeiling);
    backoff.reset();
    EXPECT_EQ(backoff.nextInterval(true), milliseconds(1000));
}

TEST(STVRetryBackoffTest, ALowerCeilingStopsTheGrowthThereButNotWhatTheServiceAskedFor) {
    STVRetryBackoff backoff(seconds(60));
    std::vector<long> waited;
    for (int i = 0; i < 10; ++i) waited.push_back(backoff.nextInterval(true).count() / 1000);
    EXPECT_EQ(waited, (std::vector<long>{1, 1, 1, 2, 4, 8, 16, 32, 60, 60}));
    // The service's wait counts where it is the longer one, up to the overall ceiling.
    EXPECT_EQ(backoff.nextInterval(true, seconds(90)), seconds(90));
    // The own wait has reached 60 by now, so a requested 5 does not shorten it.
    EXPECT_EQ(backoff.nextInterval(true, seconds(5)), seconds(60));
    EXPECT_EQ(backoff.nextInterval(true, seconds(86400)), STVRetryBackoff::kCeiling);
    backoff.reset();
    // After the reset the own wait is 1 s, so the longer 20 wins, and that failure is still
    // counted.
    EXPECT_EQ(backoff.nextInterval(true, seconds(20)), seconds(20));
    EXPECT_EQ(backoff.nextInterval(true, std::nullopt), seconds(1));
}

TEST(STVRetryBackoffTest, RetryAfterIsReadAsSecondsOrAsADate) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto now = std::chrono::system_clock::from_time_t(784111777);
    // The time is passed in, so the date two minutes after it gives exactly 120. A number too
    // large to hold is cut to 300, while a sign, a fraction, trailing text or a date without its
    // zone makes the value unreadable.
    struct Case {
        std::string value;
        std::optional<long> seconds;
    } cases[] = {
        {"120", 120},
        {" 30 ", 30},
        {"0", 0},
        {"99999999999999999999999", 300},
        {"Sun, 06 Nov 1994 08:51:37 GMT", 120},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0},  // in the past: at once
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"12 s", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:51:37", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = STVRetryBackoff::retryAfter(c.value, now);
        EXPECT_EQ(read ? std::optional<long>(read->count()) : std::nullopt, c.seconds)
            << "'" << c.value << "'";
    }
}

}  // namespace
