/*
 * Connects a file-system event stream to the reordering queue and the queue to a delegate. Opening
 * and closing run on the collector's thread, where each batch is also pushed into the queue; the
 * queue's thread then pops the events that are due and hands them over. The flushing flag, tested
 * under its lock before each pop, decides whether events leave the queue or stay in it. Stored
 * options stand for the stream that is open, so equal options leave it alone and a failed start
 * clears them.
 */
#include "agent/watch/STVAppleFSEventCollector.h"

#include "agent/workers/STVThreadContainer.h"
#include "common/STVLogger.h"
#include "platform/FileEventBacklog.h"
#include "platform/FileEventStream.h"
#include "platform/RunLoop.h"

std::shared_ptr<STVAppleFSEventCollector> STVAppleFSEventCollector::create(
    IAppleFSEventCollectorDelegate* delegate) {
    auto collector =
        std::shared_ptr<STVAppleFSEventCollector>(new STVAppleFSEventCollector(delegate));
    // The queue needs the collector's address, so it is made after the constructor has run; the
    // constructor itself must not touch eventQueue_.
    collector->eventQueue_ = STVAppleFSEventQueue::create(collector.get());
    return collector;
}

STVAppleFSEventCollector::STVAppleFSEventCollector(IAppleFSEventCollectorDelegate* delegate)
    : appleFSEventventCollectorDelegate_(delegate),
      pendingEventLimit_(platform::FileEventStream::Limits{}.pendingEvents),
      backlog_(std::make_shared<platform::FileEventBacklog>(kMostWaitingEvents)) {}

STVAppleFSEventCollector::~STVAppleFSEventCollector() {
    // Takes the flushing lock, so a delivery in progress on another thread ends before the stream
    // is taken down.
    pauseCollecting();
    if (eventStreamRef_) {
        // The stream lives on the collector's thread; closed here only when that has ended.
        auto stream = std::move(eventStreamRef_);
        const auto container = threadContainer();
        const bool closed = container && container->runLoop() &&
                            container->runLoop()->performAndWait([&stream] { stream.reset(); },
                                                                 platform::RunLoop::kDefaultMode);
        if (!closed) stream.reset();
    } else {
        stopCollectingInRunLoop();
    }
    // The queue may outlive the collector, as eventQueue() hands out its shared pointer, and it
    // knows the collector only by a raw pointer.
    eventQueue_->setAppleFSEventQueueDelegate(nullptr);
}

void STVAppleFSEventCollector::setFsEventQueueThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    eventQueue_->setThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer> STVAppleFSEventCollector::fsEventQueueThreadContainer() const {
    return eventQueue_->threadContainer();
}

void STVAppleFSEventCollector::setRunLoopMode(std::string runLoopMode) {
    // The queue gets its copy first, because the next line moves the string away.
    eventQueue_->setRunLoopMode(runLoopMode);
    STVActiveThreadClass::setRunLoopMode(std::move(runLoopMode));
}

std::uint64_t STVAppleFSEventCollector::lastFSEventId() const {
    return eventQueue_->lastFSEventId();
}

void STVAppleFSEventCollector::startCollectingWithOptionsAndEnableFlushing(Options options) {
    startCollecting(std::move(options), true);
}

void STVAppleFSEventCollector::startCollectingWithOptionsAndDisableFlushing(Options options) {
    startCollecting(std::move(options), false);
}

void STVAppleFSEventCollector::startCollecting(Options options, bool enableFlushing) {
    std::weak_ptr<STVAppleFSEventCollector> weak = weak_from_this();
    performSelector(
        [weak, options = std::move(options), enableFlushing] {
            auto self = weak.lock();
            if (!self) return;
            // The caller's id may lag behind what this thread delivered since it asked. What
            // was received is not asked for again: asking for it from a history that has let it
            // go would report every change below the paths lost.
            const auto received = self->lastFSEventId();
            // A caller asking from 100 when 140 has been received gets a stream from 140. Both
            // "since now" tests are needed: that value is all ones, so a queue that has received
            // nothing would otherwise replace the caller's 100 with "now" and skip the changes
            // since. The options object is shared, so the caller sees the new id too.
            if (options && options->sinceWhen() != platform::FileEventStream::kSinceNow &&
                received != platform::FileEventStream::kSinceNow && received > options->sinceWhen())
                options->setSinceWhen(received);
            if (enableFlushing)
                self->startCollectingWithOptionsAndEnableFlushingInRunLoop(options);
            else
                self->startCollectingWithOptionsAndDisableFlushingInRunLoop(options);
        },
        // Waited for: the watches are in place when the caller goes on to list the folders, so
        // that a change made after the listing cannot also come before the watch.
        true);
}

void STVAppleFSEventCollector::deliverEverythingReceived() {
    std::weak_ptr<STVAppleFSEventCollector> weak = weak_from_this();
    eventQueue_->performSelector(
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            // The release comes first: it sorts in what was just pushed and lifts the hold,
            // without which the popping below would stop at the first event still held. With
            // flushing off the events stay in the queue, already due.
            self->eventQueue_->releaseEverythingReceived();
            self->requestNewEventsInRunLoopImmediately();
        },
        true);
}

// The popping loop holds the flushing lock during each call to the delegate, so from another
// thread this waits for the current call. The lock is recursive, so the delegate may also pause
// from inside hasGotEvent().
void STVAppleFSEventCollector::pauseCollecting() {
    setFlushing(false);
}

void STVAppleFSEventCollector::setFlushing(bool enabled) {
    std::lock_guard lock(flushingIsEnableLockObject_);
    flushingIsEnable_ = enabled;
}

void STVAppleFSEventCollector::startCollectingWithOptionsAndEnableFlushingInRunLoop(
    Options options) {
    setCollectingOptionsInRunLoop(std::move(options));
    // Flushing is enabled after the options are set, because replacing an open stream goes through
    // stopCollectingInRunLoop(), which turns it off.
    setFlushing(true);
    // Events that came due while flushing was off are still queued and their notification has
    // passed, so they are asked for here.
    requestNewEvents();
}

void STVAppleFSEventCollector::startCollectingWithOptionsAndDisableFlushingInRunLoop(
    Options options) {
    setCollectingOptionsInRunLoop(std::move(options));
    // Needed even though a stop also pauses: with unchanged options the stream is not stopped and
    // flushing could still be on.
    setFlushing(false);
    requestNewEvents();
}

void STVAppleFSEventCollector::setCollectingOptionsInRunLoop(Options options) {
    const auto stored = this->options();
    // Equal options keep the stream and its position. Two null pointers do not count as equal:
    // that case goes on to the failed start, which logs it.
    if (stored && options && stored->isEqual(*options)) return;
    if (eventStreamRef_) stopCollectingInRunLoop();
    setOptions(std::move(options));
    startCollectingInRunLoopWithLocalOptions();
}

std::unique_ptr<platform::FileEventStream> STVAppleFSEventCollector::createFSEventsStream() {
    const auto stored = options();
    if (!stored) return nullptr;
    // The collector owns the stream, so a strong reference in these call-backs would form a cycle
    // and neither would be destroyed.
    std::weak_ptr<STVAppleFSEventCollector> weak = weak_from_this();
    platform::FileEventStream::Limits limits;
    limits.pendingEvents = pendingEventLimit_;
    limits.watchScope = stored->watchScope();
    limits.mostWatches = mostWatches_;
    limits.backlog = backlog_;
    // When no interval was set, the default in Limits stays.
    if (watchRetryInterval_) limits.watchRetryInterval = *watchRetryInterval_;
    limits.warn = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->log(STVLogLevelWarn, message);
    };
    limits.note = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->log(STVLogLevelInfo, message);
    };
    return platform::FileEventStream::create(
        stored->pathsToWatch(), stored->sinceWhen(), stored->latency(), stored->flags(),
        [weak](const auto& paths, const auto& flags, const auto& ids, const auto& cookies) {
            if (auto self = weak.lock()) {
                self->numberOfFilesystemEventsOccured(paths.size(), paths, flags, ids, cookies);
            }
        },
        std::move(limits));
}

void STVAppleFSEventCollector::startCollectingInRunLoopWithLocalOptions() {
    if (eventStreamRef_) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, workerDeviceId(),
            "Has attempted to start collecting of events, while collection is running.", true);
        return;
    }
    const auto container = threadContainer();
    auto stream = container && container->runLoop() ? createFSEventsStream() : nullptr;
    if (stream) {
        stream->scheduleWithRunLoop(*container->runLoop(), platform::RunLoop::kDefaultMode);
        // The stream is stored once it has started, so a non-null eventStreamRef_ means a started
        // stream. One that fails to start is destroyed with the local pointer.
        if (stream->start()) {
            eventStreamRef_ = std::move(stream);
            return;
        }
    }
    // Nothing to schedule. The options are forgotten, so that the next start tries again.
    const auto failed = options();
    log(STVLogLevelError,
        "Could not create the file-system event stream; collecting stays "
        "stopped. " +
            (failed ? failed->description() : std::string("No options.")));
    setOptions(nullptr);
}

// Leaves flushing off, and the queue keeps its events and last id, so a later start can go on from
// there. The stream is stopped before it is invalidated and released.
void STVAppleFSEventCollector::stopCollectingInRunLoop() {
    if (!eventStreamRef_) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, workerDeviceId(),
            "Has attempted to stop collecting of events, while collection is stopped.", true);
        return;
    }
    pauseCollecting();
    eventStreamRef_->stop();
    eventStreamRef_->invalidate();
    eventStreamRef_.reset();
}

void STVAppleFSEventCollector::numberOfFilesystemEventsOccured(
    std::size_t count, const std::vector<std::string>& paths,
    const std::vector<std::uint32_t>& flags, const std::vector<std::uint64_t>& ids,
    const std::vector<std::uint32_t>& renameCookies) {
    // All events of one call-back carry the same portion number: the first batch gets 0, the next
    // 1. The count runs on when the stream is reopened.
    eventQueue_->pushNumberOfFilesystemEvents(count, paths, flags, ids, portionId_, renameCookies,
                                              backlog_);
    ++portionId_;
}

// Only queues the work and does not wait for it, so the delegate is called on the queue's thread
// whichever thread asks.
void STVAppleFSEventCollector::requestNewEvents() {
    std::weak_ptr<STVAppleFSEventCollector> weak = weak_from_this();
    eventQueue_->performSelector(
        [weak] {
            if (auto self = weak.lock()) self->requestNewEventsInRunLoopImmediately();
        },
        false);
}

void STVAppleFSEventCollector::requestNewEventsInRunLoopImmediately() {
    for (;;) {
        // Locked anew for each event, so that another thread can pause between two of them. The
        // flag is tested before the pop, so a pause leaves the next event in the queue.
        std::lock_guard lock(flushingIsEnableLockObject_);
        if (!flushingIsEnable_) return;
        auto event = eventQueue_->popFSEvent();
        // Null means empty or still held; for a held event popFSEvent() has already arranged the
        // next notification.
        if (!event) return;
        // The getter locks the same mutex again, which is why it must be recursive. Without a
        // delegate the popped event is dropped.
        if (auto* delegate = appleFSEventventCollectorDelegate()) {
            delegate->hasGotEvent(this, std::move(event));
        }
    }
}

void STVAppleFSEventCollector::newFSEventsHaveToAppearedInAppleFSEventQueue(STVAppleFSEventQueue*) {
    requestNewEventsInRunLoopImmediately();
}

STVAppleFSEventCollector::Options STVAppleFSEventCollector::options() const {
    std::lock_guard lock(optionsLock_);
    return options_;
}

void STVAppleFSEventCollector::setOptions(Options options) {
    std::lock_guard lock(optionsLock_);
    options_ = std::move(options);
}

IAppleFSEventCollectorDelegate* STVAppleFSEventCollector::appleFSEventventCollectorDelegate()
    const {
    std::lock_guard lock(flushingIsEnableLockObject_);
    return appleFSEventventCollectorDelegate_;
}

// Shares the lock of the delivery loop: once this returns to another thread, the former delegate
// gets no further events from that loop.
void STVAppleFSEventCollector::setAppleFSEventventCollectorDelegate(
    IAppleFSEventCollectorDelegate* delegate) {
    std::lock_guard lock(flushingIsEnableLockObject_);
    appleFSEventventCollectorDelegate_ = delegate;
}

void STVAppleFSEventCollector::setPendingEventLimit(std::size_t limit) {
    pendingEventLimit_ = limit;
}

void STVAppleFSEventCollector::setMostWaitingEvents(std::size_t most) {
    // To be called before the stream is made: an open stream was given the former backlog, while
    // later batches would be counted on this one.
    backlog_ = std::make_shared<platform::FileEventBacklog>(most);
}

std::size_t STVAppleFSEventCollector::waitingEvents() const {
    return backlog_->waiting();
}

void STVAppleFSEventCollector::setWatchLimits(std::size_t mostWatches,
                                              std::chrono::milliseconds retryInterval) {
    mostWatches_ = mostWatches;
    watchRetryInterval_ = retryInterval;
}

void STVAppleFSEventCollector::log(unsigned level, const std::string& message) const {
    STVLogger::defaultLogger().logWithLevel(level, workerDeviceId(), message,
                                            level >= STVLogLevelError);
}
