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
        operations_.push_back({std::move(operation)});
    }
    changed_.notify_all();
}

std::vector<std::shared_ptr<STVOperation>> STVOperationQueue::operations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::shared_ptr<STVOperation>> operations;
    operations.reserve(operations_.size());
    for (const auto& entry : operations_) operations.push_back(entry.operation);
    return operations;
}

std::size_t STVOperationQueue::operationCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return operations_.size();
}

void STVOperationQueue::cancelAllOperations() {
    // The last first: the running one, cancelled last, starts none that is still to be cancelled.
    const auto all = operations();
    for (auto operation = all.rbegin(); operation != all.rend(); ++operation)
        (*operation)->cancel();
}

void STVOperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return operations_.empty(); });
}

bool STVOperationQueue::frontHasFinishedLocked() const {
    return !operations_.empty() && operations_.front().state == Entry::State::Started &&
           operations_.front().operation->isFinished();
}

bool STVOperationQueue::hasWorkLocked() const {
    if (operations_.empty()) return false;
    return operations_.front().state != Entry::State::Started || frontHasFinishedLocked() ||
           (operations_.size() > 1 && operations_[1].state == Entry::State::Waiting);
}

std::shared_ptr<STVOperation> STVOperationQueue::popFrontLocked() {
    auto operation = std::move(operations_.front().operation);
    operations_.pop_front();
    operation->setStateObserver({});
    return operation;
}

// Runs on the thread on which the running operation ended (or on which a cancelled one was
// started). The lock orders the wake-up after the queue thread's test of the flags.
void STVOperationQueue::operationStateChanged() {
    std::shared_ptr<STVOperation> ended, next;
    bool wake = true;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (frontHasFinishedLocked() && operations_.size() > 1 &&
            operations_[1].state == Entry::State::Prepared &&
            operations_[1].operation->takePrepared()) {
            ended = popFrontLocked();
            operations_.front().state = Entry::State::Started;
            next = operations_.front().operation;
            // The queue's thread has nothing to do for this hand-over unless an operation
            // waits to be prepared: it is woken only then, not once a file to find nothing.
            wake = hasWorkLocked();
        }
    }
    if (wake) changed_.notify_all();
    if (next) next->start();
}

void STVOperationQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock,
                      [this] { return (stopping_ && operations_.empty()) || hasWorkLocked(); });
        if (operations_.empty()) return;
        if (frontHasFinishedLocked()) {
            auto ended = popFrontLocked();
            lock.unlock();
            // The last reference may go here, outside the lock.
            ended.reset();
            changed_.notify_all();
        } else if (auto& front = operations_.front(); front.state != Entry::State::Started) {
            front.state = Entry::State::Started;
            auto operation = front.operation;
            lock.unlock();
            operation->start();
        } else {
            // The front runs: the one after it is prepared meanwhile (one cancelled already
            // will not run, and reads nothing). Its preparation may go on after the call: the
            // operation knows when it is made.
            operations_[1].state = Entry::State::Preparing;
            auto operation = operations_[1].operation;
            lock.unlock();
            if (!operation->isCancelled()) operation->prepare({});
            lock.lock();
            for (auto& entry : operations_) {
                if (entry.operation == operation && entry.state == Entry::State::Preparing)
                    entry.state = Entry::State::Prepared;
            }
            continue;
        }
        lock.lock();
    }
}
