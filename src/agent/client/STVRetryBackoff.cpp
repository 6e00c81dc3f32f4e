#include "agent/client/STVRetryBackoff.h"

#include <algorithm>

std::chrono::milliseconds STVRetryBackoff::nextInterval(bool reachable) {
    ++failures_;
    std::chrono::milliseconds interval = reachable ? kReachableInterval : kUnreachableInterval;
    for (int doubling = kQuickRetries; doubling < failures_ && interval < kCeiling; ++doubling)
        interval *= 2;
    return std::min(interval, kCeiling);
}
