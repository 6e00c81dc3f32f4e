/*
 * Hands operations to the run loop of a bound thread, in a set mode. The binding and the mode sit
 * behind one mutex and may be changed from other threads; performSelector works on copies of both.
 */
#include "agent/watch/STVActiveThreadClass.h"

#include "agent/watch/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

bool STVActiveThreadClass::performSelector(std::function<void()> operation, bool waitUntilDone) {
    // The getters release the mutex before the operation runs, so an operation run at once may
    // call the setters here without a deadlock, and the copied pointer keeps the container alive
    // meanwhile.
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
    std::lock_guard lock(mutex_);
    threadContainer_ = std::move(threadContainer);
}

std::string STVActiveThreadClass::runLoopMode() const {
    std::lock_guard lock(mutex_);
    return runLoopMode_;
}

void STVActiveThreadClass::setRunLoopMode(std::string runLoopMode) {
    std::lock_guard lock(mutex_);
    runLoopMode_ = std::move(runLoopMode);
}
