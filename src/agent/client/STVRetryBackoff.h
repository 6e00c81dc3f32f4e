#pragma once

#include <chrono>

// The waits between retries of a request that keeps failing: the first few come quickly
// (1 s while the service is reachable, 10 s while it is not), later ones twice as long each
// time, up to a ceiling, so a lasting failure neither floods the service nor the log.
class STVRetryBackoff {
  public:
    static constexpr int kQuickRetries = 3;
    static constexpr std::chrono::milliseconds kReachableInterval{1000};
    static constexpr std::chrono::milliseconds kUnreachableInterval{10000};
    static constexpr std::chrono::milliseconds kCeiling{300000};

    // The wait before the retry that follows one more failure.
    std::chrono::milliseconds nextInterval(bool reachable);
    // After a success, or when the network changed: quick retries again.
    void reset() { failures_ = 0; }

  private:
    int failures_ = 0;
};
