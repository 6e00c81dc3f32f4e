#pragma once

#include <memory>
#include <mutex>

#include "agent/workers/STVBaseWorker.h"

namespace platform {
class Scheduler;
class Thread;
}  // namespace platform

// A worker with a thread of its own, which runs the thread's run loop in the default mode in
// runs of at most 1 s with a 1 ms pause between them, until the thread is cancelled. Calls reach
// it as plain performs on activeThread()->runLoop() (common modes); the worker schedules its own
// timers there. With nothing scheduled each run returns at once and the thread wakes every 1 ms.
//
// start() starts the thread without waiting for it; stop() cancels the thread, ends its run in
// progress and returns once the thread has ended, so nothing the worker does on it outlives
// stop() (from the worker's own thread it cannot wait for itself and only cancels). The running
// thread keeps its worker alive, so a worker must be made with std::make_shared and is
// destroyed only after stop().
//
// Its timed calls come from its scheduler, so that tests run them in virtual time: the one
// given, else one on its thread's run loop (default mode) from start() to stop().
class STVActiveClass : public STVBaseWorker, public std::enable_shared_from_this<STVActiveClass> {
  public:
    ~STVActiveClass() override;

    virtual void start();
    virtual void stop();
    // Empty while stopped.
    std::shared_ptr<platform::Thread> activeThread() const;
    // Set while stopped; empty: the worker's thread's.
    void setScheduler(std::shared_ptr<platform::Scheduler> scheduler);
    // The given one, else the thread's; empty while stopped.
    std::shared_ptr<platform::Scheduler> scheduler() const;

  protected:
    virtual void internalThread();

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Thread> activeThread_;
    std::shared_ptr<platform::Scheduler> givenScheduler_;
    std::shared_ptr<platform::Scheduler> threadScheduler_;
};
