/*
 * Runs a fixed set of worker threads over one shared list of waiting entries. Adding, suspending,
 * cancelling and finishing all change state under mutex_ and then signal changed_, the one
 * condition variable on which both the workers and the waiting callers sleep. That sharing is why
 * notify_all is used: a single wake-up could go to a thread whose condition is still false.
 */
#include "badges/OperationQueue.h"

#include <algorithm>

OperationQueue::OperationQueue(std::size_t maxConcurrentOperations) {
    // A limit of 0 still gives one thread, so queued work can run.
    for (std::size_t i = 0; i < std::max<std::size_t>(maxConcurrentOperations, 1); ++i)
        threads_.emplace_back([this] { work(); });
}

OperationQueue::~OperationQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        waiting_.clear();
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void OperationQueue::addOperation(std::function<void()> operation, int priority) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back({std::move(operation), priority, queued_++});
    }
    changed_.notify_all();
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + running_;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    changed_.notify_all();
}

void OperationQueue::cancelAllAndWait() {
    std::unique_lock lock(mutex_);
    waiting_.clear();
    changed_.notify_all();
    // Work queued by another thread during this wait is not dropped and can prolong it.
    changed_.wait(lock, [this] { return running_ == 0; });
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0 && (waiting_.empty() || suspended_); });
}

bool OperationQueue::startable() const {
    return !suspended_ && !waiting_.empty();
}

void OperationQueue::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return ending_ || startable(); });
        // Tested before the list, so a suspended queue can end too.
        if (ending_) return;
        // The smallest entry under this ordering is the next to run: with priorities 1, 5, 5
        // queued as 0, 1, 2, entry 1 wins.
        auto next = std::min_element(waiting_.begin(), waiting_.end(),
                                     [](const Entry& left, const Entry& right) {
                                         if (left.priority != right.priority)
                                             return left.priority > right.priority;
                                         return left.order < right.order;
                                     });
        auto operation = std::move(next->operation);
        waiting_.erase(next);
        ++running_;
        lock.unlock();
        operation();
        // Destroys the captured objects while the lock is free and before the task stops counting
        // as running.
        operation = nullptr;
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}
