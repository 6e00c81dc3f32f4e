#pragma once

#include <chrono>
#include <functional>

// Notices that the current UTC day is no longer the one it last saw, so that the log file can
// move on to the new day's file. A clock set back before the day's start counts as a change.
class UTCDayChangeDetector {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    explicit UTCDayChangeDetector(Clock clock = std::chrono::system_clock::now);

    // True (once) when now lies outside the remembered day; the day then moves to now's.
    bool dayHasBeenChanged();

    // 00:00:00 and 23:59:59 UTC of the day that holds the given moment.
    static TimePoint beginningOfDay(TimePoint date);
    static TimePoint endOfDay(TimePoint date);

  private:
    void rememberDayOf(TimePoint now);

    Clock clock_;
    TimePoint dayAlternationInPastUTCDate_;
    TimePoint dayAlternationInFutureUTCDate_;
};
