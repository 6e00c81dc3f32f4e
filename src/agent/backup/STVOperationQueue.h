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
// While one runs, the one after it is prepared (the reads its start would begin with, see
// STVOperation::prepare) by whoever makes it the next: the thread that adds it behind the running
// one, or the one on which the operation before it ended; prepare() only sets that work going.
// The next, still freshly prepared when the running one ends, starts at once on the thread it
// ended on. The queue's own thread starts the others (the first, one whose preparation is not
// over or no longer fresh) and is woken only for that: a file after file goes on without it.
// Still one operation at a time, in the same order.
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
    // What the queue's thread has to do next, if anything: start the front, let go of it once it
    // finished, or prepare the one after it (when nobody else did).
    bool hasWorkLocked() const;
    bool frontIsToStartLocked() const;
    bool frontHasFinishedLocked() const;
    bool nextIsToPrepareLocked() const;
    // Whether a change must wake the queue's thread or a caller waiting for the queue to empty.
    bool needsWakingLocked() const;
    // The one after the running front, marked as being prepared, when it is still to be prepared;
    // prepareOutside() then prepares it on the caller's thread, with no lock held.
    std::shared_ptr<STVOperation> nextToPrepareLocked();
    void prepareOutside(std::shared_ptr<STVOperation> operation);
    std::shared_ptr<STVOperation> popFrontLocked();
    void operationStateChanged();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> operations_;
    bool stopping_ = false;
    std::thread thread_;
};
