#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs queued work on threads of its own, at most a given number at once; waiting work starts
// in order of its priority (higher first), then in the order queued. While suspended, work
// waits and none starts. Any thread may queue, count, cancel and wait, but never from inside
// a queued task (cancelAllAndWait would wait for itself). The destructor cancels what waits
// and joins the threads after the running tasks end.
class OperationQueue {
  public:
    explicit OperationQueue(std::size_t maxConcurrentOperations);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void addOperation(std::function<void()> operation, int priority);
    // Waiting and running together.
    std::size_t operationCount() const;
    void setSuspended(bool suspended);
    // Drops the waiting work and returns once the running work has ended.
    void cancelAllAndWait();
    // Returns once nothing waits (or the queue is suspended) and nothing runs.
    void waitUntilAllOperationsAreFinished();

  private:
    struct Entry {
        std::function<void()> operation;
        int priority;
        unsigned long long order;
    };
    void work();
    bool startable() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> waiting_;
    std::size_t running_ = 0;
    unsigned long long queued_ = 0;
    bool suspended_ = false;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};
