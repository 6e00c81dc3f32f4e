/*
 * Plays out a pretend operation on a repeating timer: operationMain starts the ticks, firedTimer
 * counts them and reports to the base class, and cancelOperation or the destructor cancels the
 * timer. mutex_ guards timer_ and counter_ throughout.
 */
#include "agent/backup/STVStubOperation.h"

#include <chrono>

STVStubOperation::STVStubOperation(std::shared_ptr<platform::Scheduler> scheduler)
    : STVOperation("Backup"), scheduler_(std::move(scheduler)) {}

STVStubOperation::~STVStubOperation() {
    std::lock_guard<std::mutex> guard(mutex_);
    platform::Scheduler::cancel(timer_);
}

void STVStubOperation::operationMain() {
    STVOperation::operationMain();
    std::lock_guard<std::mutex> guard(mutex_);
    timer_ = scheduler_->every(std::chrono::milliseconds(500), [this] { firedTimer(); });
}

void STVStubOperation::cancelOperation() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        platform::Scheduler::cancel(timer_);
    }
    STVOperation::cancelOperation();
}

void STVStubOperation::firedTimer() {
    std::uint64_t counter;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!timer_) return;
        // The count is copied under the lock, so that the base class is called below with mutex_
        // released.
        counter = ++counter_;
        if (counter >= 10) platform::Scheduler::cancel(timer_);
    }
    if (counter < 10) {
        setOperationProgress(static_cast<double>(counter) / 10);
    } else {
        setFinishedSuccessful(true, std::nullopt);
    }
}
