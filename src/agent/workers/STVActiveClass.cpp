/*
 * Gives a worker a thread that serves its run loop in short slices until it is cancelled. One
 * mutex guards the thread handle and both schedulers, which other threads read. start() fills the
 * handle, stop() takes it out again, and the loop in internalThread() ends at its next look at the
 * cancel flag.
 */
#include "agent/workers/STVActiveClass.h"

#include <chrono>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"
#include "platform/Thread.h"

namespace {
constexpr auto kSlice = std::chrono::duration_cast<platform::RunLoop::Clock::duration>(
    std::chrono::duration<float>(1.0f));
constexpr auto kPauseBetweenRuns = std::chrono::milliseconds(1);
}  // namespace

STVActiveClass::~STVActiveClass() {
    STVActiveClass::stop();
}

void STVActiveClass::start() {
    std::lock_guard lock(mutex_);
    if (activeThread_) return;
    activeThread_ = platform::Thread::start(
        "STVActiveClass", [self = shared_from_this()] { self->internalThread(); });
    if (!givenScheduler_)
        threadScheduler_ = platform::RunLoopScheduler::keeping(activeThread_->runLoop());
}

void STVActiveClass::stop() {
    std::shared_ptr<platform::Thread> thread;
    // Its calls go with it.
    std::shared_ptr<platform::Scheduler> scheduler;
    {
        // Taken out under the lock, so a second stop() finds no thread and returns. The wait below
        // runs without the lock, since the ending thread may still call scheduler() or
        // activeThread().
        std::lock_guard lock(mutex_);
        thread = std::move(activeThread_);
        scheduler = std::move(threadScheduler_);
    }
    if (!thread) return;
    // Cancelled before the run is ended: the other way round, the loop could see no cancel and
    // begin another slice of up to 1 s.
    thread->cancel();
    thread->runLoop()->stop();
    if (thread->runLoop()->isCurrent()) return;
    while (!thread->waitUntilFinished(std::chrono::seconds(1))) thread->runLoop()->stop();
}

std::shared_ptr<platform::Thread> STVActiveClass::activeThread() const {
    std::lock_guard lock(mutex_);
    return activeThread_;
}

void STVActiveClass::setScheduler(std::shared_ptr<platform::Scheduler> scheduler) {
    std::lock_guard lock(mutex_);
    givenScheduler_ = std::move(scheduler);
}

std::shared_ptr<platform::Scheduler> STVActiveClass::scheduler() const {
    std::lock_guard lock(mutex_);
    return givenScheduler_ ? givenScheduler_ : threadScheduler_;
}

void STVActiveClass::internalThread() {
    auto& runLoop = platform::RunLoop::current();
    const auto thread = platform::Thread::current();
    while (!thread->isCancelled()) {
        runLoop.runMode(platform::RunLoop::kDefaultMode, kSlice);
        std::this_thread::sleep_for(kPauseBetweenRuns);
    }
}
