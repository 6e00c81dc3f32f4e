#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/watch/IAppleFSEventQueueDelegate.h"
#include "agent/watch/STVAppleFSEvent.h"
#include "agent/watch/STVAppleFSEventQueueNode.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "platform/Scheduler.h"

namespace platform {
class FileEventBacklog;
}

// Orders the events of the file-system event stream by id and holds each for 1 s after it
// entered the ordered part, so that a late event with a smaller id still goes in front of it.
// An event that says events were dropped or ids wrapped closes the current sub-queue: nothing is
// ever reordered across it, and everything before it is released first.
//
// Threads: the stream's thread only pushes (into a list of its own, under a short lock); moving,
// ordering, the timer and popping run on the queue's thread. Made with create(); requests
// queued on the thread keep only a weak reference, so they do nothing once it is gone. Time and
// the timer come from the worker's scheduler (STVActiveThreadClass), which tests replace.
class STVAppleFSEventQueue : public STVActiveThreadClass,
                             public std::enable_shared_from_this<STVAppleFSEventQueue> {
  public:
    using TimePoint = STVAppleFSEventQueueNode::TimePoint;
    using Node = STVAppleFSEventQueueNode;
    using SubQueue = std::deque<Node>;
    static constexpr std::chrono::duration<double> kHoldTime{1.0};

    static std::shared_ptr<STVAppleFSEventQueue> create(IAppleFSEventQueueDelegate* delegate);
    ~STVAppleFSEventQueue() override;

    // On the stream's thread.
    // Each event counts in `backlog`, when given, until its last owner lets it go.
    void pushNumberOfFilesystemEvents(
        std::size_t count, const std::vector<std::string>& paths,
        const std::vector<std::uint32_t>& flags, const std::vector<std::uint64_t>& ids,
        std::uint64_t portionId, const std::vector<std::uint32_t>& renameCookies = {},
        const std::shared_ptr<platform::FileEventBacklog>& backlog = nullptr);
    void pushFSEvent(std::shared_ptr<STVAppleFSEvent> event);

    // On the queue's thread.
    void handlePushingOfSomeEvents();
    void handlePushingOfSeparatorOfEventQueuesWithRightOrdering();
    // Where a node of `event` goes in the open sub-queue between the indices left and right
    // (-1 and the size cover it all): after every node with an id not above its own.
    std::size_t bsearchForPositionForEvent(const STVAppleFSEvent& event, long left,
                                           long right) const;
    // The next event that is due, or none (then a notification is scheduled for when one is).
    std::shared_ptr<STVAppleFSEvent> popFSEvent();
    // Seconds until the node is due; zero or less when it is.
    double delayTimeIntervalInMicrosecondsForNode(const Node& node) const;
    // Makes every event received so far due at once, in its order; a start of the device's
    // threads has them before it looks at the disk.
    void releaseEverythingReceived();
    void notifyDelegateAboutNewFSEventsAfterDelay(double seconds);

    // The id of the last event received from the stream; all ones before the first.
    std::uint64_t lastFSEventId() const;

    IAppleFSEventQueueDelegate* appleFSEventQueueDelegate() const;
    void setAppleFSEventQueueDelegate(IAppleFSEventQueueDelegate* delegate);

    // Moving and the notification timer live on the queue's thread: a new thread takes up
    // what the one before left unfinished.
    void setThreadContainer(std::shared_ptr<STVThreadContainer> container) override;

  private:
    explicit STVAppleFSEventQueue(IAppleFSEventQueueDelegate* delegate);

    void addFSEventToQueueForFastCollection(std::shared_ptr<STVAppleFSEvent> event);
    std::shared_ptr<STVAppleFSEvent> getFirstEventOrSleepTimeIntervalInMicroseconds(
        double* seconds);
    std::shared_ptr<STVAppleFSEvent> getFirstEventOrSleepTimeIntervalInMicroseconds(
        double* seconds, SubQueue& queue);
    void tellDelegate();
    // Requests notifyDelegateAboutNewFSEventsAfterDelay on the queue's thread.
    void notifyLater(double seconds);
    // Queues a move on the queue's thread for as long as the queue lives; once the one asked
    // for is queued (movePending_), the stream's pushes ask for no other.
    void requestMove();
    TimePoint now() const;

    std::deque<SubQueue> queueOfQueuesOfEventsWithRightOrdering_;
    SubQueue queueOfEvents_;
    std::uint64_t idOfLastReceivedFSEvent_;
    std::uint64_t idOfLastFSEventInQueue_ = 0;
    mutable std::recursive_mutex queueOfEventsLockObject_;
    mutable std::mutex queueForFastCollectionLockObject_;
    std::deque<std::shared_ptr<STVAppleFSEvent>> queueForFastCollection_;
    IAppleFSEventQueueDelegate* appleFSEventQueueDelegate_;
    // A move request is queued at most once at a time.
    bool movePending_ = false;
    // Nodes that entered the ordered part by then are due without their hold.
    TimePoint dueAtOnceUntil_ = TimePoint::min();
    // One notification serves every request (queue thread only): the scheduler it is on, which
    // goes with the thread it was made for, and when it is due.
    std::shared_ptr<platform::Scheduler::Task> notification_;
    std::weak_ptr<platform::Scheduler> notificationScheduler_;
    TimePoint notificationDue_;
};
