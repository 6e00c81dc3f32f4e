#include "platform/WallClockTrace.h"

#include <algorithm>

namespace platform {

namespace {
// A reading that differs less than this from the trace as it runs adds no point: the two clocks
// drift apart by a little all the time (the wall clock is slewed), and jump only when set.
constexpr auto kDrift = std::chrono::milliseconds(1);
// A clock is set back by more than this (time services step the clock only past 128 ms, and
// slew it below); a reading a little earlier than the latest is taken to read the latest date
// again, so that a clock that wavers by a fraction of a millisecond dates no record back.
constexpr auto kLeastStepBack = std::chrono::milliseconds(100);
}  // namespace

WallClockTrace::WallClock::time_point WallClockTrace::note(const std::function<Reading()>& read) {
    std::lock_guard lock(mutex_);
    Reading reading = read();
    if (latest_ && reading.date < *latest_ && *latest_ - reading.date < kLeastStepBack)
        reading.date = *latest_;
    if (latest_ && reading.date < *latest_) {
        for (auto& point : points_) point.date = std::min(point.date, reading.date);
        ++stepBack_.count;
        stepBack_.to = reading.date;
        points_.push_back(reading);
    } else if (points_.empty()) {
        points_.push_back(reading);
    } else {
        const auto& last = points_.back();
        const auto traced = last.date + (reading.now - last.now);
        const auto off = reading.date - traced;
        if (off > kDrift || off < -kDrift) points_.push_back(reading);
    }
    latest_ = reading.date;
    while (points_.size() > 1 && points_[1].now <= reading.now - kKept) points_.pop_front();
    return reading.date;
}

std::optional<WallClockTrace::WallClock::time_point> WallClockTrace::dateAt(
    Clock::time_point at) const {
    std::lock_guard lock(mutex_);
    if (points_.empty()) return std::nullopt;
    // The last point at or before `at`.
    auto next = std::upper_bound(
        points_.begin(), points_.end(), at,
        [](Clock::time_point when, const Reading& point) { return when < point.now; });
    if (next == points_.begin()) return next->date - (next->now - at);
    const auto& point = *std::prev(next);
    const auto date = point.date + (at - point.now);
    return next == points_.end() ? date : std::min(date, next->date);
}

std::optional<WallClockTrace::Clock::time_point> WallClockTrace::passedAt(
    WallClock::time_point date) const {
    std::lock_guard lock(mutex_);
    if (points_.empty()) return std::nullopt;
    const auto& first = points_.front();
    if (date < first.date) return first.now - (first.date - date);
    // The dates of the points only grow; between two, the trace runs with the steady clock up to
    // the next one's date, or stands at a date it reached until the next point.
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
        const auto& point = points_[i];
        const auto& next = points_[i + 1];
        if (next.date > date) return std::min(point.now + (date - point.date), next.now);
    }
    const auto& last = points_.back();
    return last.now + (date - last.date);
}

WallClockTrace::StepBack WallClockTrace::latestStepBack() const {
    std::lock_guard lock(mutex_);
    return stepBack_;
}

}  // namespace platform
