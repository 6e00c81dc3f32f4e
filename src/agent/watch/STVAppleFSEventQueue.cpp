/*
 * Puts events back into id order before they are delivered. A push only appends to a fast queue;
 * the queue's thread moves one event a pass into a queue sorted by id, where it is held for
 * kHoldTime so that a late event with a lower id can still go in front. An event that breaks the
 * id sequence closes the sorted queue and starts another, and closed queues are emptied first.
 * Each of the two stages has its own lock, and the code here takes them one after the other, not
 * nested.
 */
#include "agent/watch/STVAppleFSEventQueue.h"

#include "agent/workers/STVThreadContainer.h"
#include "common/STVLogger.h"
#include "platform/FileEventBacklog.h"
#include "platform/RunLoop.h"

// The queue must live in a shared_ptr, since its queued calls and its timer take weak_from_this().
std::shared_ptr<STVAppleFSEventQueue> STVAppleFSEventQueue::create(
    IAppleFSEventQueueDelegate* delegate) {
    return std::shared_ptr<STVAppleFSEventQueue>(new STVAppleFSEventQueue(delegate));
}

STVAppleFSEventQueue::STVAppleFSEventQueue(IAppleFSEventQueueDelegate* delegate)
    : idOfLastReceivedFSEvent_(~std::uint64_t{0}), appleFSEventQueueDelegate_(delegate) {}

STVAppleFSEventQueue::~STVAppleFSEventQueue() {
    platform::Scheduler::cancel(notification_);
}

// Pushes the batch under one lock and asks for at most one move: fifty events cause one request,
// and the passes then ask for each other. The flags and ids must be at least as long as count;
// missing rename cookies become 0.
void STVAppleFSEventQueue::pushNumberOfFilesystemEvents(
    std::size_t count, const std::vector<std::string>& paths,
    const std::vector<std::uint32_t>& flags, const std::vector<std::uint64_t>& ids,
    std::uint64_t portionId, const std::vector<std::uint32_t>& renameCookies,
    const std::shared_ptr<platform::FileEventBacklog>& backlog) {
    bool request;
    {
        std::lock_guard lock(queueForFastCollectionLockObject_);
        for (std::size_t i = 0; i < count; ++i) {
            addFSEventToQueueForFastCollection(platform::FileEventBacklog::hold(
                backlog, std::make_unique<STVAppleFSEvent>(
                             paths[i], flags[i], ids[i], portionId,
                             i < renameCookies.size() ? renameCookies[i] : 0)));
        }
        request = !movePending_;
        movePending_ = true;
    }
    // Called after the lock is let go, because requestMove() takes it again when the call cannot
    // be queued.
    if (request) requestMove();
}

void STVAppleFSEventQueue::pushFSEvent(std::shared_ptr<STVAppleFSEvent> event) {
    bool request;
    {
        std::lock_guard lock(queueForFastCollectionLockObject_);
        addFSEventToQueueForFastCollection(std::move(event));
        request = !movePending_;
        movePending_ = true;
    }
    if (request) requestMove();
}

// The caller holds the fast queue's lock. The marker for the end of the history is no change, so
// it is dropped and its id is not recorded.
void STVAppleFSEventQueue::addFSEventToQueueForFastCollection(
    std::shared_ptr<STVAppleFSEvent> event) {
    if (event->historyHasBeenLoaded()) return;
    // Recorded on arrival, not on delivery, so a reopened stream does not ask again for events
    // that still wait here.
    idOfLastReceivedFSEvent_ = event->eventId();
    queueForFastCollection_.push_back(std::move(event));
}

void STVAppleFSEventQueue::handlePushingOfSomeEvents() {
    std::shared_ptr<STVAppleFSEvent> event;
    {
        std::lock_guard lock(queueForFastCollectionLockObject_);
        // Cleared before the event is taken, so a push that comes during the rest of this pass can
        // ask for a move of its own.
        movePending_ = false;
        if (queueForFastCollection_.empty()) return;
        event = std::move(queueForFastCollection_.front());
        queueForFastCollection_.pop_front();
    }
    // The hold is counted from this move, not from the push.
    Node node(event, now());
    // Must come before the insertion: after 100 and 101, a wrapped event with id 3 closes that
    // queue and opens the next one. Sorted into the same queue it would be delivered ahead of
    // both.
    if (event->idsSequenceHasBeenExpired())
        handlePushingOfSeparatorOfEventQueuesWithRightOrdering();
    // The delegate is told once the queue's lock is let go: it pops under locks of its own, which
    // a popper on another thread takes before this one.
    bool tell;
    {
        std::lock_guard lock(queueOfEventsLockObject_);
        const auto id = event->eventId();
        // An event already held may be due, and popping it, or finding it not due, also arranges
        // the next timer. Only the first event of an empty queue has to set the timer itself.
        tell = !queueOfEvents_.empty();
        if (!tell) {
            queueOfEvents_.push_back(std::move(node));
            notifyLater(kHoldTime.count());
            idOfLastFSEventInQueue_ = id;
        } else if (id > idOfLastFSEventInQueue_) {
            queueOfEvents_.push_back(std::move(node));
            idOfLastFSEventInQueue_ = id;
        } else {
            // Reached when the id is not above the highest one queued, so idOfLastFSEventInQueue_
            // stays as it is.
            const auto position =
                bsearchForPositionForEvent(*event, -1, static_cast<long>(queueOfEvents_.size()));
            queueOfEvents_.insert(queueOfEvents_.begin() + static_cast<long>(position),
                                  std::move(node));
        }
    }
    if (tell) tellDelegate();
    bool more;
    {
        std::lock_guard lock(queueForFastCollectionLockObject_);
        more = !queueForFastCollection_.empty() && !movePending_;
        if (more) movePending_ = true;
    }
    // One event a pass, so that other work on the thread runs between events.
    if (more) requestMove();
}

void STVAppleFSEventQueue::handlePushingOfSeparatorOfEventQueuesWithRightOrdering() {
    std::lock_guard lock(queueOfEventsLockObject_);
    // An empty queue is not stored, since popping relies on each closed queue holding an event.
    if (queueOfEvents_.empty()) return;
    queueOfQueuesOfEventsWithRightOrdering_.push_back(std::move(queueOfEvents_));
    queueOfEvents_ = SubQueue();
}

// Finds the place after the last event whose id is not greater; the caller holds the lock. Both
// bounds lie outside the queue. With ids 10, 20, 30 and a new 20, the bounds -1 and 3 become 1 and
// 3, then 1 and 2, and the result 2 puts it behind its equal. A new 5 gives 0.
std::size_t STVAppleFSEventQueue::bsearchForPositionForEvent(const STVAppleFSEvent& event,
                                                             long left, long right) const {
    while (right - left > 1) {
        const long middle = (left + right) / 2;
        if (event.eventId() >=
            queueOfEvents_[static_cast<std::size_t>(middle)].fsEvent()->eventId())
            left = middle;
        else
            right = middle;
    }
    return static_cast<std::size_t>(right);
}

std::shared_ptr<STVAppleFSEvent> STVAppleFSEventQueue::popFSEvent() {
    double wait = 0;
    const auto event = getFirstEventOrSleepTimeIntervalInMicroseconds(&wait);
    // The wait stays 0 when nothing is queued, so an empty queue sets no timer.
    if (!event && wait > 0) notifyLater(wait);
    return event;
}

std::shared_ptr<STVAppleFSEvent>
STVAppleFSEventQueue::getFirstEventOrSleepTimeIntervalInMicroseconds(double* seconds) {
    std::lock_guard lock(queueOfEventsLockObject_);
    if (queueOfQueuesOfEventsWithRightOrdering_.empty()) {
        return getFirstEventOrSleepTimeIntervalInMicroseconds(seconds, queueOfEvents_);
    }
    auto& oldest = queueOfQueuesOfEventsWithRightOrdering_.front();
    if (oldest.empty()) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, workerDeviceId(),
                                                "Queue of events with right ordering is empty.",
                                                true);
        return nullptr;
    }
    // Only the oldest closed queue is looked at. While its front is held, newer queues wait too,
    // which keeps the order across a break in the ids.
    auto event = getFirstEventOrSleepTimeIntervalInMicroseconds(seconds, oldest);
    // Removed as soon as it is empty, so the next pop goes on with the following queue.
    if (oldest.empty()) queueOfQueuesOfEventsWithRightOrdering_.pop_front();
    return event;
}

std::shared_ptr<STVAppleFSEvent>
STVAppleFSEventQueue::getFirstEventOrSleepTimeIntervalInMicroseconds(double* seconds,
                                                                     SubQueue& queue) {
    if (queue.empty()) return nullptr;
    // Only the front is tested: a late event sorted to the front makes those behind it wait for
    // its own hold, even when theirs is over.
    const double delay = delayTimeIntervalInMicrosecondsForNode(queue.front());
    if (delay > 0) {
        *seconds = delay;
        return nullptr;
    }
    auto event = queue.front().fsEvent();
    queue.pop_front();
    return event;
}

// Gives the seconds left of the hold; zero or less means due.
double STVAppleFSEventQueue::delayTimeIntervalInMicrosecondsForNode(const Node& node) const {
    if (node.lastObservationTime() <= dueAtOnceUntil_) return 0;
    const auto due =
        node.lastObservationTime() + std::chrono::duration_cast<TimePoint::duration>(kHoldTime);
    return std::chrono::duration<double>(due - now()).count();
}

// For the queue's thread. The moves are made directly instead of one a pass, and the lock is let
// go before each, because the move takes it itself.
void STVAppleFSEventQueue::releaseEverythingReceived() {
    for (;;) {
        {
            std::lock_guard lock(queueForFastCollectionLockObject_);
            if (queueForFastCollection_.empty()) break;
        }
        handlePushingOfSomeEvents();
    }
    std::lock_guard lock(queueOfEventsLockObject_);
    // Set after the last move, so that the nodes just made fall under it; events moved later are
    // held as usual.
    dueAtOnceUntil_ = now();
}

void STVAppleFSEventQueue::notifyDelegateAboutNewFSEventsAfterDelay(double seconds) {
    const auto scheduler = this->scheduler();
    const auto delay = std::chrono::duration_cast<platform::Scheduler::Duration>(
        std::chrono::duration<double>(seconds));
    const auto due = scheduler->now() + delay;
    // One notification serves every request: it comes at the earliest time asked for, and a
    // notification that finds nothing due asks for the next one itself. One on the scheduler of
    // a thread that ended went with it.
    if (notification_ && notification_->isPending() && notificationScheduler_.lock() == scheduler) {
        // With a timer due at 5.0 s, a request for 5.4 s changes nothing, while one for 4.8 s
        // replaces it.
        if (notificationDue_ <= due) return;
        notification_->cancel();
    }
    std::weak_ptr<STVAppleFSEventQueue> weak = weak_from_this();
    notificationScheduler_ = scheduler;
    notificationDue_ = due;
    notification_ = scheduler->after(delay, [weak] {
        if (auto self = weak.lock()) self->tellDelegate();
    });
}

// The timer's fields have no lock, so from another thread the call is passed on to the queue's
// thread.
void STVAppleFSEventQueue::notifyLater(double seconds) {
    // Already on the queue's thread (moving or popping) the timer is set at once.
    const auto container = threadContainer();
    if (container && container->runLoop() && container->runLoop()->isCurrent()) {
        notifyDelegateAboutNewFSEventsAfterDelay(seconds);
        return;
    }
    std::weak_ptr<STVAppleFSEventQueue> weak = weak_from_this();
    performSelector(
        [weak, seconds] {
            if (auto self = weak.lock()) self->notifyDelegateAboutNewFSEventsAfterDelay(seconds);
        },
        false);
}

void STVAppleFSEventQueue::tellDelegate() {
    // The getter has let the lock go again before the call, which matters because the delegate
    // pops from this queue under that lock.
    if (auto* delegate = appleFSEventQueueDelegate()) {
        delegate->newFSEventsHaveToAppearedInAppleFSEventQueue(this);
    }
}

// The caller has already set movePending_, which keeps other pushes from asking while this move is
// queued.
void STVAppleFSEventQueue::requestMove() {
    std::weak_ptr<STVAppleFSEventQueue> weak = weak_from_this();
    const bool queued = performSelector(
        [weak] {
            if (auto self = weak.lock()) self->handlePushingOfSomeEvents();
        },
        false);
    if (queued) return;
    // Not queued (no thread yet): the next push or thread asks again.
    std::lock_guard lock(queueForFastCollectionLockObject_);
    movePending_ = false;
}

void STVAppleFSEventQueue::setThreadContainer(std::shared_ptr<STVThreadContainer> container) {
    const bool bound = container != nullptr;
    // Bound first, so that the requests below go to the new thread.
    STVActiveThreadClass::setThreadContainer(std::move(container));
    if (!bound) return;
    // A move queued on a thread that ended was dropped with it, and so was the timer of the
    // held events: without asking again the queue would take no event ever after.
    bool move;
    {
        std::lock_guard lock(queueForFastCollectionLockObject_);
        move = !queueForFastCollection_.empty();
        // Set from what is really queued, because a dropped move leaves the old flag true.
        movePending_ = move;
    }
    if (move) requestMove();
    bool held;
    {
        std::lock_guard lock(queueOfEventsLockObject_);
        held = !queueOfEvents_.empty() || !queueOfQueuesOfEventsWithRightOrdering_.empty();
    }
    // No delay is worked out here: the pop that follows finds how long the front is still held and
    // sets the timer for it.
    if (held) notifyLater(0);
}

std::uint64_t STVAppleFSEventQueue::lastFSEventId() const {
    std::lock_guard lock(queueForFastCollectionLockObject_);
    return idOfLastReceivedFSEvent_;
}

IAppleFSEventQueueDelegate* STVAppleFSEventQueue::appleFSEventQueueDelegate() const {
    std::lock_guard lock(queueOfEventsLockObject_);
    return appleFSEventQueueDelegate_;
}

void STVAppleFSEventQueue::setAppleFSEventQueueDelegate(IAppleFSEventQueueDelegate* delegate) {
    std::lock_guard lock(queueOfEventsLockObject_);
    appleFSEventQueueDelegate_ = delegate;
}

// Hold times, the release point and the timer all use the scheduler's clock, so they can be
// compared.
STVAppleFSEventQueue::TimePoint STVAppleFSEventQueue::now() const {
    return scheduler()->now();
}
