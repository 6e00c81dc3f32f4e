#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/workers/STVBaseWorker.h"
#include "agent/workers/SheduledArg.h"

class STVThreadContainer;
namespace platform {
class Scheduler;
}  // namespace platform

// A worker bound to a thread manager's thread (its container) and to one run-loop mode. Every
// call that reaches it from another thread is performed on that thread in that mode only: calls
// run one at a time, in the order queued, and only while the thread runs the worker's mode.
//
// A worker with no container or no mode drops its calls without a word (a waiting caller gets
// false / an empty result); so does a worker whose thread has ended, at once, never blocking
// the caller. A waiting call made on the bound thread itself runs at once.
//
// Its timed calls (delays, retries, repeats) come from its scheduler, so that tests run them in
// virtual time: the one given, else one on the bound thread's run loop in the worker's mode.
// That one goes, with every call still pending on it, when the worker is bound to another
// thread or unbound.
class STVActiveThreadClass : public STVBaseWorker {
  public:
    // For derived workers to fill.
    virtual void start() {}
    virtual void stop() {}

    // Performs `operation` on the bound thread in the worker's mode, waiting for it to finish
    // when `waitUntilDone`. True when queued (or, waiting, when it ran); false when dropped.
    bool performSelector(std::function<void()> operation, bool waitUntilDone);

    // The synchronous call pattern: runs `twin` on the bound thread with a box holding `arg`,
    // waits, and returns what the twin put into the box's result; empty when the call was
    // dropped or the result is not an R.
    template <class R>
    std::optional<R> performForResult(std::function<void(SheduledArg&)> twin, std::any arg = {}) {
        auto box = std::make_shared<SheduledArg>();
        box->setArg(std::move(arg));
        performSelector([box, twin = std::move(twin)] { twin(*box); }, true);
        if (const R* result = std::any_cast<R>(&box->result())) return *result;
        return std::nullopt;
    }

    std::shared_ptr<STVThreadContainer> threadContainer() const;
    // Binds the worker to a thread; nullptr unbinds it. A worker that keeps requests queued on
    // its thread asks the new thread again here: a thread that ended dropped what it held.
    virtual void setThreadContainer(std::shared_ptr<STVThreadContainer> threadContainer);
    // Empty when not set.
    std::string runLoopMode() const;
    void setRunLoopMode(std::string runLoopMode);

    // Set before the worker schedules anything; empty: the bound thread's.
    void setScheduler(std::shared_ptr<platform::Scheduler> scheduler);
    // The given one, else the bound thread's (made at the first call; while unbound, one on the
    // calling thread's run loop).
    std::shared_ptr<platform::Scheduler> scheduler() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<STVThreadContainer> threadContainer_;
    std::string runLoopMode_;
    std::shared_ptr<platform::Scheduler> givenScheduler_;
    mutable std::shared_ptr<platform::Scheduler> madeScheduler_;
};
