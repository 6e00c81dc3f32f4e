/*
 * Compares the clock with the two bounds of the remembered day, and replaces both together when a
 * reading falls outside them.
 */
#include "common/UTCDayChangeDetector.h"

using namespace std::chrono;

UTCDayChangeDetector::UTCDayChangeDetector(Clock clock) : clock_(std::move(clock)) {
    // Reads the member, as the parameter has been moved from. The first check thus compares with
    // the day of construction.
    rememberDayOf(clock_());
}

bool UTCDayChangeDetector::dayHasBeenChanged() {
    TimePoint now = clock_();
    if (now > dayAlternationInFutureUTCDate_ || now < dayAlternationInPastUTCDate_) {
        rememberDayOf(now);
        return true;
    }
    return false;
}

UTCDayChangeDetector::TimePoint UTCDayChangeDetector::beginningOfDay(TimePoint date) {
    // floor rounds down even before 1970, where a plain cast would give the next day.
    return time_point_cast<system_clock::duration>(floor<days>(date));
}

UTCDayChangeDetector::TimePoint UTCDayChangeDetector::endOfDay(TimePoint date) {
    return beginningOfDay(date) + hours(23) + minutes(59) + seconds(59);
}

void UTCDayChangeDetector::rememberDayOf(TimePoint now) {
    dayAlternationInPastUTCDate_ = beginningOfDay(now);
    dayAlternationInFutureUTCDate_ = endOfDay(now);
}
