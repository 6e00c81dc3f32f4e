#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Scheduler.h"

namespace platform {

// A scheduler whose time stands still until a test moves it. advance() runs, on the calling
// thread, every call that comes due within the span, in order of due time (then of scheduling),
// with now() and date() showing each call's due time while it runs; calls scheduled meanwhile run
// too when they come due within the span. A repeating call runs at every beat the span passes, as
// on a loop that is never late. Nothing runs outside advance(); advance() is not to be called
// from one of its own call-backs. Destroyed, it drops what is pending without running it.
class ManualScheduler : public Scheduler {
  public:
    // The steady clock starts at its epoch; the wall clock at `date`.
    explicit ManualScheduler(WallClock::time_point date = WallClock::now());
    ~ManualScheduler() override;
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    Clock::time_point now() const override;
    WallClock::time_point date() const override;

    void advance(Duration span);
    // Sets the wall clock, as a user or a time service would; the steady clock and what is due
    // stay as they are.
    void setDate(WallClock::time_point date);

    // What is pending, earliest first: when each call comes due, and its interval (zero: once).
    struct Pending {
        Duration dueIn;
        Duration interval;
    };
    std::vector<Pending> pending() const;

  protected:
    std::shared_ptr<Task> schedule(Duration first, Duration interval,
                                   std::function<void()> call) override;

  private:
    struct Entry;
    struct Core;
    class EntryTask;

    std::shared_ptr<Core> core_;
};

}  // namespace platform
