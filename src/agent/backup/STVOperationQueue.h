#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class STVOperation;

// Runs asynchronous operations one at a time, in the order added, on a thread of its own: it
// starts the first, waits until that one reports finished (from whatever thread its work ends
// on), lets go of it and starts the next. An operation cancelled while waiting is still started,
// and finishes at once without running.
//
// Destroying the queue cancels every operation and waits until the last has finished.
class STVOperationQueue {
  public:
    STVOperationQueue();
    ~STVOperationQueue();
    STVOperationQueue(const STVOperationQueue&) = delete;
    STVOperationQueue& operator=(const STVOperationQueue&) = delete;

    void addOperation(std::shared_ptr<STVOperation> operation);
    // The operations queued or running, the running one first.
    std::vector<std::shared_ptr<STVOperation>> operations() const;
    std::size_t operationCount() const;
    void cancelAllOperations();
    // Blocks the caller; must not be called from the work of a queued operation.
    void waitUntilAllOperationsAreFinished();

  private:
    void run();
    void operationStateChanged();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<STVOperation>> operations_;
    bool stopping_ = false;
    std::thread thread_;
};
