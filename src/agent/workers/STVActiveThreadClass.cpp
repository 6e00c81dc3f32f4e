/*
 * Carries calls over to the bound thread's run loop and makes the worker's scheduler when first
 * asked for. Container, mode and schedulers share one mutex, held only to read or change them, not
 * while a call runs. A made scheduler fits one container and one mode, so changing either discards
 * it and the next scheduler() builds another.
 */
#include "agent/workers/STVActiveThreadClass.h"

#include "agent/workers/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"
#include "platform/Thread.h"

bool STVActiveThreadClass::performSelector(std::function<void()> operation, bool waitUntilDone) {
    // Local copies, so a rebind from another thread during the call does not change where it goes,
    // and the operation may use this worker's getters without a deadlock.
    const auto container = threadContainer();
    const auto mode = runLoopMode();
    if (!container || !container->thread() || !container->runLoop() || mode.empty()) return false;
    try {
        auto& runLoop = *container->runLoop();
        return waitUntilDone ? runLoop.performAndWait(std::move(operation), mode)
                             : runLoop.perform(std::move(operation), mode);
    } catch (...) {
        // A call that fails while queued, or while run at once on the bound thread, is dropped.
        return false;
    }
}

std::shared_ptr<STVThreadContainer> STVActiveThreadClass::threadContainer() const {
    std::lock_guard lock(mutex_);
    return threadContainer_;
}

void STVActiveThreadClass::setThreadContainer(std::shared_ptr<STVThreadContainer> threadContainer) {
    // Let go of outside the lock: going, it withdraws its pending calls.
    std::shared_ptr<platform::Scheduler> dropped;
    std::lock_guard lock(mutex_);
    if (threadContainer != threadContainer_) dropped = std::move(madeScheduler_);
    threadContainer_ = std::move(threadContainer);
}

std::string STVActiveThreadClass::runLoopMode() const {
    std::lock_guard lock(mutex_);
    return runLoopMode_;
}

void STVActiveThreadClass::setRunLoopMode(std::string runLoopMode) {
    // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
    // released first, then the scheduler goes.
    std::shared_ptr<platform::Scheduler> dropped;
    std::lock_guard lock(mutex_);
    // Setting the same mode again keeps the scheduler and its pending calls.
    if (runLoopMode != runLoopMode_) dropped = std::move(madeScheduler_);
    runLoopMode_ = std::move(runLoopMode);
}

void STVActiveThreadClass::setScheduler(std::shared_ptr<platform::Scheduler> scheduler) {
    std::lock_guard lock(mutex_);
    givenScheduler_ = std::move(scheduler);
}

std::shared_ptr<platform::Scheduler> STVActiveThreadClass::scheduler() const {
    std::lock_guard lock(mutex_);
    if (givenScheduler_) return givenScheduler_;
    if (!madeScheduler_) {
        // Made under the lock, so two threads asking first at once share one scheduler. One made
        // while unbound stays on that caller's run loop until a container is set or the mode
        // changes.
        madeScheduler_ = platform::RunLoopScheduler::keeping(
            threadContainer_ && threadContainer_->runLoop()
                ? threadContainer_->runLoop()
                : platform::RunLoop::current().shared_from_this(),
            runLoopMode_.empty() ? platform::RunLoop::kDefaultMode : runLoopMode_);
    }
    return madeScheduler_;
}
