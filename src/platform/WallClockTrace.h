#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

// The wall clock's readings traced against the steady clock, for records dated by the wall clock
// that must reach an age: what date a record must bear to be a given age now, measured on the
// steady clock, so that a step of the wall clock either way neither ages young records at once
// nor holds old ones. Between two readings the wall clock is taken to have run with the steady
// clock (never past the next reading); before the first, to have run so too.
//
// A reading earlier than the latest one by 100 ms or more is a step back (a clock put right after
// it was ahead; one a little earlier reads the latest date again):
// every earlier reading then counts as having read the new date at most, so that what was dated
// before the step is older than what is dated after it. The steps back are counted, so that the
// owners of records dated ahead of the new date can date them back to it (see latestStepBack).
//
// Threads: any; readings are taken and noted under one lock, so that they are noted in the order
// taken. Readings older than kKept are let go (ages up to kKept are told exactly).
class WallClockTrace {
  public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    struct Reading {
        Clock::time_point now;
        WallClock::time_point date;
    };
    struct StepBack {
        std::uint64_t count = 0;     // steps back seen so far
        WallClock::time_point to{};  // the date the latest went back to
    };

    static constexpr std::chrono::minutes kKept{1};

    // Takes a reading (`read` reads both clocks) and notes it; answers its date.
    WallClock::time_point note(const std::function<Reading()>& read);
    // The date the wall clock read at `at`, as traced; nothing when nothing was noted.
    std::optional<WallClock::time_point> dateAt(Clock::time_point at) const;
    // When the trace passed `date`: from then on it reads later dates; nothing when nothing was
    // noted.
    std::optional<Clock::time_point> passedAt(WallClock::time_point date) const;
    StepBack latestStepBack() const;

  private:
    mutable std::mutex mutex_;  // the fields below
    // Where the wall clock stopped running with the steady clock, oldest first.
    std::deque<Reading> points_;
    std::optional<WallClock::time_point> latest_;
    StepBack stepBack_;
};

}  // namespace platform
