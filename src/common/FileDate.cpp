/*
 * Converts between 100 ns units and the times of the kernel, the system clock and nanosecond
 * records, rounding down and holding values to the range of the target.
 */
#include "common/FileDate.h"

#include <limits>

namespace FileDate {

namespace {
constexpr std::int64_t kNanosecondsPerTick = 100;
// 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t kFirstSecond = -62'135'596'800;
constexpr std::int64_t kLastSecond = 253'402'300'799;
}  // namespace

Date of(const struct timespec& time) {
    if (time.tv_sec < kFirstSecond) return Date(std::chrono::seconds(kFirstSecond));
    // One unit before the year 10000: 9999-12-31 23:59:59.9999999.
    if (time.tv_sec > kLastSecond) return Date(std::chrono::seconds(kLastSecond + 1)) - Tick(1);
    // Seconds and fraction (0 to 10^9 - 1 ns) apart, so nothing passes through nanoseconds.
    return Date(std::chrono::seconds(time.tv_sec)) +
           Tick(static_cast<std::int64_t>(time.tv_nsec) / kNanosecondsPerTick);
}

Date of(std::chrono::system_clock::time_point time) {
    // A plain cast would round towards zero; floor takes -150 ns to -2 units, not -1.
    return std::chrono::floor<Tick>(time);
}

Date now() {
    return of(std::chrono::system_clock::now());
}

std::int64_t nanosecondsSince1970(Date date) {
    constexpr auto kMost = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerTick;
    const std::int64_t ticks = date.time_since_epoch().count();
    // Compared before multiplying, since the product would overflow.
    if (ticks > kMost) return std::numeric_limits<std::int64_t>::max();
    if (ticks < -kMost) return std::numeric_limits<std::int64_t>::min();
    return ticks * kNanosecondsPerTick;
}

Date ofNanosecondsSince1970(std::int64_t nanoseconds) {
    const auto ticks = nanoseconds / kNanosecondsPerTick;
    // Division drops the fraction towards zero, so a negative remainder needs one unit less: -250
    // gives -2 remainder -50, hence -3, while -200 stays -2.
    return Date(Tick(nanoseconds % kNanosecondsPerTick < 0 ? ticks - 1 : ticks));
}

}  // namespace FileDate
