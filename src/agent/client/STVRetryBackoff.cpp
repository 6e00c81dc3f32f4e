/*
 * Works out how long to wait before a failed request is tried again, from the count of failures so
 * far and the wait the service may have asked for in a Retry-After value, which is parsed here
 * too.
 */
#include "agent/client/STVRetryBackoff.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string>

std::chrono::milliseconds STVRetryBackoff::nextInterval(bool reachable) {
    ++failures_;
    std::chrono::milliseconds interval = reachable ? kReachableInterval : kUnreachableInterval;
    // With the defaults, reachable failures 1 to 3 wait 1 s, the 4th 2 s and the 5th 4 s. Stopping
    // at the ceiling also keeps a long run of failures from overflowing the interval.
    for (int doubling = kQuickRetries; doubling < failures_ && interval < ceiling_; ++doubling)
        interval *= 2;
    return std::min(interval, ceiling_);
}

std::chrono::milliseconds STVRetryBackoff::nextInterval(
    bool reachable, std::optional<std::chrono::seconds> askedFor) {
    const auto interval = nextInterval(reachable);
    if (!askedFor) return interval;
    // An asked 3600 s becomes 300 s, whatever this object's own ceiling.
    const std::chrono::milliseconds asked =
        std::min<std::chrono::milliseconds>(*askedFor, kCeiling);
    return std::max(interval, asked);
}

std::optional<std::chrono::seconds> STVRetryBackoff::retryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(value.front()))) {
        long long seconds = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), seconds);
        // Longer than any wait is honoured for.
        if (error == std::errc::result_out_of_range && end == value.data() + value.size())
            return std::chrono::duration_cast<std::chrono::seconds>(kCeiling);
        // Trailing text, as in "12x", voids the value.
        if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return std::chrono::seconds(seconds);
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT": the one form a server sends today.
    std::tm date{};
    // strptime needs a terminated string, which a string_view does not promise.
    const std::string text(value);
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
    if (!end || *end) return std::nullopt;
    const auto at = std::chrono::system_clock::from_time_t(timegm(&date));
    // A date already past means no wait, not a negative one.
    return std::max(std::chrono::seconds(0),
                    std::chrono::duration_cast<std::chrono::seconds>(at - now));
}
