#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/WallClockTrace.h"

namespace platform {

// Time as timed work sees it, and calls made later: once after a delay, or again and again at
// an interval. Code that waits, retries, holds back or repeats takes a Scheduler instead of
// reading a clock or setting a timer of its own, so that tests run it in virtual time
// (ManualScheduler); the agent's is RunLoopScheduler.
//
// Clocks: now() is steady and measures intervals; date() is the wall clock, for dates that are
// stored or compared with stored ones. Both may be read from any thread. Records dated by the
// wall clock that must reach an age (journal rows) are dated by tracedDate() and aged by
// dateOfAge(), so that a step of the wall clock either way changes no record's age.
//
// Threads: after(), every() and Task::cancel() may be called from any thread. Every call-back
// runs on the scheduler's own thread (RunLoopScheduler: the thread of its run loop, while the loop
// runs the scheduler's mode; ManualScheduler: the thread that calls advance()), with no lock of
// the scheduler held, so it may schedule and cancel, itself included. Calls due at the same
// moment run in the order they were scheduled.
//
// Cancelling: cancel() withdraws the call and releases the call-back, and what it captured, at
// once. Cancelled on the scheduler's thread, the call never runs again. Cancelled on another
// thread, a call that has begun or is just beginning may still run once, and none begins after
// that; an owner that must know its call-back is not running cancels on the scheduler's thread.
// Dropping a Task does not cancel it.
//
// Lifetime: destroying a scheduler cancels everything still pending on it; none of it runs
// afterwards. A scheduler must outlive the code that schedules on it, so owners hold it by
// shared_ptr.
class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;
    using Duration = Clock::duration;

    // One scheduled call.
    class Task {
      public:
        virtual ~Task() = default;
        virtual void cancel() = 0;
        // A one-shot call is pending until it begins; a repeating one until it is cancelled.
        virtual bool isPending() const = 0;
    };

    // The agent's scheduler: the main run loop, default mode; it lives as long as the process.
    static std::shared_ptr<Scheduler> main();

    virtual ~Scheduler() = default;

    virtual Clock::time_point now() const = 0;
    virtual WallClock::time_point date() const = 0;

    // date(), noted in the scheduler's trace of the wall clock (see WallClockTrace).
    WallClock::time_point tracedDate() const;
    // The date a record dated by tracedDate() bears that is `age` old now on the steady clock:
    // records dated before it are older.
    WallClock::time_point dateOfAge(Duration age) const;
    // How long until a record dated `date` is older than `age`: at most `age`, never below zero.
    Duration untilOlderThan(WallClock::time_point date, Duration age) const;
    // The wall clock's steps back seen by tracedDate() and dateOfAge().
    WallClockTrace::StepBack latestStepBack() const { return trace_.latestStepBack(); }

    // A delay below zero counts as zero.
    std::shared_ptr<Task> after(Duration delay, std::function<void()> call);
    // A call at once, as a message to the scheduler's thread rather than a timer: for an answer
    // from another thread that nobody withdraws. Performs run in the order made, ahead of the
    // timers due (RunLoopScheduler: one wake-up of its loop, nothing to arm or to look through).
    virtual void perform(std::function<void()> call) { after(Duration::zero(), std::move(call)); }
    // First after `first` (one interval when not given), then at every interval from there. An
    // interval not above zero stands for 0.1 ms.
    std::shared_ptr<Task> every(Duration interval, std::function<void()> call);
    std::shared_ptr<Task> every(Duration interval, std::function<void()> call, Duration first);

    // Cancels `task`, when there is one, and lets go of it.
    static void cancel(std::shared_ptr<Task>& task);

  protected:
    // `interval` zero: once.
    virtual std::shared_ptr<Task> schedule(Duration first, Duration interval,
                                           std::function<void()> call) = 0;

  private:
    mutable WallClockTrace trace_;
};

}  // namespace platform
