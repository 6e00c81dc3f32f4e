#pragma once

#include <chrono>
#include <functional>
#include <memory>

// The settings programs' main thread, where every model and window works: work handed over
// from other threads, and timers. The programs use the toolkit's event loop (QtMainQueue);
// tests drive one by hand, in virtual time.
class MainQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // A scheduled timer; it fires until this handle goes.
    class Timer {
      public:
        virtual ~Timer() = default;
    };

    virtual ~MainQueue() = default;

    // Queues `work` to run on the main thread, after the work queued before it; from any
    // thread. Work still queued when the queue ends is dropped.
    virtual void perform(std::function<void()> work) = 0;
    // Calls `fire` on the main thread `first` from now, then every `interval` (once when the
    // interval is zero). Only on the main thread.
    virtual std::unique_ptr<Timer> schedule(Clock::duration first, Clock::duration interval,
                                            std::function<void()> fire) = 0;
};
