#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class STVOperation;

// Runs asynchronous operations one at a time, in the order added: it starts the first, waits
// until that one reports finished (from whatever thread its work ends on), lets go of it and
// starts the next. An operation cancelled while waiting is still started, and finishes at once
// without running.
//
// The queue's own thread starts them, and while one runs it prepares the one after it (the reads
// its start would begin with, see STVOperation::prepare): that one, still freshly prepared when
// the running one ends, starts at once on the thread it ended on, rather than after a hand-over
// to the queue's thread and back. Still one operation at a time, in the same order.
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
    struct Entry {
        enum class State { Waiting, Preparing, Prepared, Started };
        std::shared_ptr<STVOperation> operation;
        State state = State::Waiting;
    };
    void run();
    // What the queue's thread has to do next, if anything.
    bool hasWorkLocked() const;
    bool frontHasFinishedLocked() const;
    std::shared_ptr<STVOperation> popFrontLocked();
    void operationStateChanged();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> operations_;
    bool stopping_ = false;
    std::thread thread_;
};
