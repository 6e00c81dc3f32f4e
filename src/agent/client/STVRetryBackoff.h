#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Where a service error (kSTVServiceErrorDomain, code 2) carries the seconds the service's
// Retry-After asked to wait, as an integer.
inline constexpr const char* kSTVServiceErrorRetryAfterKey = "kSTVServiceErrorRetryAfterKey";

// The waits between retries of a request that keeps failing: the first few come quickly
// (1 s while the service is reachable, 10 s while it is not), later ones twice as long each
// time, up to a ceiling, so a lasting failure neither floods the service nor the log.
class STVRetryBackoff {
  public:
    static constexpr int kQuickRetries = 3;
    static constexpr std::chrono::milliseconds kReachableInterval{1000};
    static constexpr std::chrono::milliseconds kUnreachableInterval{10000};
    static constexpr std::chrono::milliseconds kCeiling{300000};

    explicit STVRetryBackoff(std::chrono::milliseconds ceiling = kCeiling) : ceiling_(ceiling) {}

    // The wait before the retry that follows one more failure.
    std::chrono::milliseconds nextInterval(bool reachable);
    // The same, but no shorter than the service asked for (its Retry-After, up to kCeiling).
    std::chrono::milliseconds nextInterval(bool reachable,
                                           std::optional<std::chrono::seconds> askedFor);
    // After a success, or when the network changed: quick retries again.
    void reset() { failures_ = 0; }

    // The wait an HTTP Retry-After value asks for: delay seconds, or a date (as HTTP writes
    // dates) that lies that long after `now`; nothing for a value that is neither.
    static std::optional<std::chrono::seconds> retryAfter(
        std::string_view value, std::chrono::system_clock::time_point now);

  private:
    std::chrono::milliseconds ceiling_;
    int failures_ = 0;
};
