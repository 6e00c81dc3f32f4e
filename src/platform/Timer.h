#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/RunLoop.h"

namespace platform {

// A one-shot or repeating timer on one run loop, firing on the loop's thread whenever the loop
// runs a mode the timer is scheduled for (its mode, or any common mode for kCommonModes).
// The loop keeps the timer until it is invalidated; a one-shot timer is invalidated as it fires.
// A repeating timer that falls behind fires once and then keeps to its interval from its
// original fire date. invalidate() and setFireDate() may be called from any thread; invalidated
// on the loop's thread, the timer never fires again. A timer scheduled on a dead loop is
// invalid from the start.
class Timer {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    using Clock = RunLoop::Clock;
    using Callback = std::function<void(Timer&)>;

    static std::shared_ptr<Timer> scheduleOnce(RunLoop& loop, Clock::duration delay,
                                               Callback callback,
                                               std::string_view mode = RunLoop::kDefaultMode);
    // An interval not above zero stands for 0.1 ms.
    static std::shared_ptr<Timer> scheduleRepeating(RunLoop& loop, Clock::duration interval,
                                                    Callback callback,
                                                    std::string_view mode = RunLoop::kDefaultMode);
    // The same, first firing after `first` instead of one interval.
    static std::shared_ptr<Timer> scheduleRepeating(RunLoop& loop, Clock::duration first,
                                                    Clock::duration interval, Callback callback,
                                                    std::string_view mode = RunLoop::kDefaultMode);

    Timer(Passkey, std::shared_ptr<RunLoop> loop, std::string_view mode, Clock::time_point fireDate,
          Clock::duration interval, Callback callback);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void invalidate();
    bool isValid() const { return valid_; }
    // Moves the next firing; the loop's current wait is shortened when needed.
    void setFireDate(Clock::time_point fireDate);
    Clock::time_point fireDate() const;
    Clock::duration interval() const { return interval_; }
    bool repeats() const { return interval_ > Clock::duration::zero(); }

  private:
    friend class RunLoop;

    static std::shared_ptr<Timer> schedule(RunLoop& loop, Clock::duration delay,
                                           Clock::duration interval, Callback callback,
                                           std::string_view mode);

    const std::weak_ptr<RunLoop> loop_;
    const std::string mode_;
    const Clock::duration interval_;
    // Released at invalidation, so that a timer no longer holds what its callback captured.
    std::shared_ptr<const Callback> callback_;  // guarded by the loop's mutex
    std::atomic<Clock::rep> fireDate_;
    std::atomic<bool> valid_{true};
    std::uint64_t order_ = 0;  // ties between equal fire dates go to the older timer
};

}  // namespace platform
