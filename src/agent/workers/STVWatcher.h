#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/workers/STVBaseWorker.h"
#include "platform/Scheduler.h"

namespace platform {
class RunLoop;
class Thread;
}  // namespace platform

// A polling worker: between start() and stop() it runs doIdle() once at once and then again
// after each wait. The wait starts at 2 s; sleep() doubles it up to 6 s (2, 4, 6, 6, ...),
// awake() puts it back to 2 s. fireNow() ends the wait in progress (or the next one, when a pass
// is running) and puts the wait back to 2 s; fireAfter() does the same but holds the next pass
// back until the delay has passed, also a pass that would have come sooner. passWithin() brings
// the next pass forward to the delay from now, where it would come later, and leaves the wait
// as it is: the work sets the pace, the wait stays the fallback.
//
// Threads: passes run on the scheduler's thread. Without a given scheduler, start() makes a
// thread of the watcher's own with a run loop, and passes and waits are timers on that loop;
// stop() ends and waits for it. start() and stop() from one controlling thread, never from a
// pass; fireNow(), fireAfter(), sleep() and awake() from any thread.
class STVWatcher : public STVBaseWorker {
  public:
    using Duration = platform::Scheduler::Duration;

    static constexpr std::uint64_t kShortestWait = 2;
    static constexpr std::uint64_t kLongestWait = 6;

    STVWatcher() = default;
    ~STVWatcher() override;

    // Set while stopped; by default a scheduler on the watcher's own thread.
    void setScheduler(std::shared_ptr<platform::Scheduler> scheduler);

    void start();
    void stop();
    bool isStarted() const;

    // The shortest wait, in seconds.
    static double minimalSleepTime() { return static_cast<double>(kShortestWait); }
    // Whole seconds until the next pass once a pass has ended.
    std::uint64_t localAwaitTime() const;

    void sleep();
    void awake();
    void fireNow() { fireAfter(Duration::zero()); }
    void fireAfter(Duration delay);
    void passWithin(Duration delay);

    static std::uint64_t clamp(std::uint64_t value, std::uint64_t min, std::uint64_t max);

  protected:
    // One pass of work. A subclass calls stop() in its destructor, so that no pass runs into
    // a half-destroyed object.
    virtual void doIdle() {}
    // The wall clock of the given scheduler, else the system's.
    platform::Scheduler::WallClock::time_point date() const;
    // The steady clock of the given scheduler, else the system's: for waits.
    platform::Scheduler::Clock::time_point now() const;

  private:
    struct Session;

    std::shared_ptr<Session> currentSession() const;
    static void schedulePass(const std::shared_ptr<Session>& session, Duration delay);
    // With the session's lock held.
    static void armLocked(const std::shared_ptr<Session>& session, Duration delay);
    static void runPass(const std::shared_ptr<Session>& session);

    mutable std::mutex mutex_;  // the fields below
    std::uint64_t localAwaitTime_ = kShortestWait;
    std::shared_ptr<platform::Scheduler> givenScheduler_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<platform::Thread> localThread_;
    std::shared_ptr<platform::RunLoop> localRunLoop_;
};
