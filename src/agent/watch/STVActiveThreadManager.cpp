/*
 * Runs one thread whose run loop is turned in short slices until a stop is asked for. The thread
 * publishes its container on entering and withdraws it on leaving, and start and stop wait for
 * those two moments on startedChanged_. lifecycleMutex_ keeps a start and a waiting stop from
 * overlapping, while mutex_ guards only the container and isStarted_.
 */
#include "agent/watch/STVActiveThreadManager.h"

#include <chrono>
#include <thread>

#include "agent/watch/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace {
// The slices are single-precision values, as the thread always had them.
constexpr auto kConfiguratorSlice = std::chrono::duration_cast<platform::RunLoop::Clock::duration>(
    std::chrono::duration<float>(0.01f));
constexpr auto kLongSlice = std::chrono::duration_cast<platform::RunLoop::Clock::duration>(
    std::chrono::duration<float>(0.1f));
constexpr auto kPauseBetweenTurns = std::chrono::microseconds(100);
}  // namespace

STVActiveThreadManager::STVActiveThreadManager() = default;

STVActiveThreadManager::~STVActiveThreadManager() {
    // The running thread holds a shared reference to the manager, so this cannot run while the
    // loop still turns.
    STVActiveThreadManager::stop();
}

void STVActiveThreadManager::setThreadManagerMode(std::int32_t threadManagerMode) {
    threadManagerMode_ = threadManagerMode;
}

std::int32_t STVActiveThreadManager::threadManagerMode() const {
    return threadManagerMode_;
}

std::shared_ptr<STVThreadContainer> STVActiveThreadManager::threadContainer() const {
    std::lock_guard lock(mutex_);
    return threadContainer_;
}

void STVActiveThreadManager::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (threadContainer()) return;
    // Must be cleared before the thread is made, or a restart after a stop would leave the loop at
    // once.
    stopping_ = false;
    // shared_from_this throws unless the manager is already owned by a shared_ptr.
    auto thread = platform::Thread::start("STVActiveThread",
                                          [self = shared_from_this()] { self->internalThread(); });
    std::unique_lock lock(mutex_);
    // A thread that could not be made never starts.
    startedChanged_.wait(lock, [&] { return isStarted_ || thread->isFinished(); });
}

void STVActiveThreadManager::stop() {
    const auto container = threadContainer();
    if (!container) return;
    // On its own thread a stop can only ask: waiting here for leaveThread, which runs on this same
    // thread, would never end. The loop ends once the current call returns.
    if (container->runLoop()->isCurrent()) {
        requestStop();
        return;
    }
    std::lock_guard lifecycle(lifecycleMutex_);
    // Looks for the container again, as another stop may have finished while this one waited for
    // the lifecycle lock.
    if (!requestStop()) return;
    std::unique_lock lock(mutex_);
    startedChanged_.wait(lock, [this] { return !isStarted_; });
}

bool STVActiveThreadManager::requestStop() {
    const auto container = threadContainer();
    if (!container) return false;
    stopping_ = true;
    container->thread()->cancel();
    return true;
}

void STVActiveThreadManager::enterThread() {
    auto container = std::make_shared<STVThreadContainer>(
        platform::Thread::current(), platform::RunLoop::current().shared_from_this());
    {
        std::lock_guard lock(mutex_);
        // Container and flag change under one lock, so whoever wakes from the wait in start finds
        // the container set.
        threadContainer_ = std::move(container);
        isStarted_ = true;
    }
    startedChanged_.notify_all();
}

void STVActiveThreadManager::leaveThread() {
    std::shared_ptr<STVThreadContainer> container;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that a last reference is released after the lock, not under it.
        container = std::move(threadContainer_);
        isStarted_ = false;
    }
    startedChanged_.notify_all();
}

void STVActiveThreadManager::internalThread() {
    auto& runLoop = platform::RunLoop::current();
    const auto thread = platform::Thread::current();
    enterThread();

    // Never signalled: they keep either mode waiting for its time limit instead of returning.
    runLoop.addEmptySource(kActiveModeConfigurator);
    runLoop.addEmptySource(platform::RunLoop::kDefaultMode);
    runLoop.addCommonMode(kActiveModeConfigurator);
    runLoop.addCommonMode(platform::RunLoop::kDefaultMode);

    while (!thread->isCancelled() && !stopping_) {
        // Read anew each turn, so a changed mode takes effect on the next one. Mode 1 gives the
        // configurator mode up to 0.01 s and then the default mode up to 0.1 s; mode 0 serves the
        // configurator mode alone. With another value no run loop mode is run, and the thread just
        // sleeps between checks.
        switch (threadManagerMode_) {
            case 1:
                if (!stopping_) runLoop.runMode(kActiveModeConfigurator, kConfiguratorSlice);
                // stopping_ is tested again between the slices, so a stop made during the first
                // one does not wait for the longer second.
                if (!stopping_) runLoop.runMode(platform::RunLoop::kDefaultMode, kLongSlice);
                break;
            case 0:
                if (!stopping_) runLoop.runMode(kActiveModeConfigurator, kLongSlice);
                break;
            default:
                break;
        }
        std::this_thread::sleep_for(kPauseBetweenTurns);
    }
    leaveThread();
}
