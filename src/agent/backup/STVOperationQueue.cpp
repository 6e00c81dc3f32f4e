#include "agent/backup/STVOperationQueue.h"

#include "agent/backup/STVOperation.h"

STVOperationQueue::STVOperationQueue() : thread_([this] { run(); }) {}

STVOperationQueue::~STVOperationQueue() {
    cancelAllOperations();
    waitUntilAllOperationsAreFinished();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void STVOperationQueue::addOperation(std::shared_ptr<STVOperation> operation) {
    if (!operation) return;
    operation->setStateObserver([this] { operationStateChanged(); });
    {
        std::lock_guard<std::mutex> guard(mutex_);
        operations_.push_back(std::move(operation));
    }
    changed_.notify_all();
}

std::vector<std::shared_ptr<STVOperation>> STVOperationQueue::operations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {operations_.begin(), operations_.end()};
}

std::size_t STVOperationQueue::operationCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return operations_.size();
}

void STVOperationQueue::cancelAllOperations() {
    for (const auto& operation : operations()) operation->cancel();
}

void STVOperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return operations_.empty(); });
}

void STVOperationQueue::operationStateChanged() {
    // Taking the lock orders the wake-up after the runner's test of the flag.
    { std::lock_guard<std::mutex> guard(mutex_); }
    changed_.notify_all();
}

void STVOperationQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !operations_.empty(); });
        if (operations_.empty()) return;
        auto operation = operations_.front();
        lock.unlock();
        operation->start();
        lock.lock();
        changed_.wait(lock, [&] { return operation->isFinished(); });
        operations_.pop_front();
        operation->setStateObserver({});
        lock.unlock();
        // The last reference may go here, outside the lock.
        operation.reset();
        changed_.notify_all();
        lock.lock();
    }
}
