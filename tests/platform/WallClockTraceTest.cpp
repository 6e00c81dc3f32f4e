// The trace of the wall clock against the steady clock: what counts as the clock set back.
#include "platform/WallClockTrace.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using platform::WallClockTrace;

// A clock set back is a step back, and what was dated before it counts as older than what is
// dated after it; a reading only a fraction of a second earlier than the last (a clock that
// wavers, readings that crossed) reads the last date again and dates nothing back.
TEST(WallClockTrace, OnlyAClockSetBackIsAStepBack) {
    const struct {
        const char* name;
        WallClockTrace::WallClock::duration back;
        bool stepBack;
    } cases[] = {{"0.1 ms", 100us, false},
                 {"50 ms", 50ms, false},
                 {"100 ms", 100ms, true},
                 {"two hours", 2h, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WallClockTrace trace;
        const WallClockTrace::Clock::time_point start{};
        const WallClockTrace::WallClock::time_point noon{std::chrono::hours(24 * 365 * 56)};
        const auto first = trace.note([&] { return WallClockTrace::Reading{start, noon}; });
        const auto second = trace.note([&] {
            return WallClockTrace::Reading{start + 10us, noon - c.back};
        });
        EXPECT_EQ(trace.latestStepBack().count, c.stepBack ? 1u : 0u);
        if (c.stepBack) {
            EXPECT_EQ(second, noon - c.back);
            EXPECT_LE(*trace.dateAt(start), second);
        } else {
            EXPECT_EQ(second, first);
        }
    }
}
