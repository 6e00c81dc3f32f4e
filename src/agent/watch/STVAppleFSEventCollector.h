#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/watch/IAppleFSEventCollectorDelegate.h"
#include "agent/watch/IAppleFSEventQueueDelegate.h"
#include "agent/watch/STVAppleFSEventCollectingOptions.h"
#include "agent/watch/STVAppleFSEventQueue.h"
#include "agent/workers/STVActiveThreadClass.h"

namespace platform {
class FileEventBacklog;
class FileEventStream;
}  // namespace platform

// Owns the file-system event stream of one device: opens it on the collector's thread, pushes
// every batch it delivers into the reordering queue, and, while flushing is enabled, hands the
// events the queue releases to its delegate on the queue's thread, one at a time and in order.
// A reopened stream starts after the last event received, so what happened meanwhile is
// replayed. Every event counts as waiting from the stream's delivery until the delegate has
// finished with it (its last owner lets it go): while kMostWaitingEvents wait, the stream reads
// no more, and a burst larger than that and the kernel's queue is reported as changes lost, so
// that the folders are compared with the disk instead. A stream that cannot be made is logged and
// collecting stays stopped until the next start.
//
// Made with create(); the stream and the requests queued on the threads keep only a weak
// reference. Destroy it after its threads have stopped, or anywhere: the stream is then closed
// on its own thread while that thread still runs.
class STVAppleFSEventCollector : public STVActiveThreadClass,
                                 public IAppleFSEventQueueDelegate,
                                 public std::enable_shared_from_this<STVAppleFSEventCollector> {
  public:
    using Options = std::shared_ptr<STVAppleFSEventCollectingOptions>;
    // Some 750 bytes each while they wait (the event, its path and the call queued for it).
    static constexpr std::size_t kMostWaitingEvents = 4096;

    static std::shared_ptr<STVAppleFSEventCollector> create(
        IAppleFSEventCollectorDelegate* delegate);
    ~STVAppleFSEventCollector() override;

    void setFsEventQueueThreadContainer(std::shared_ptr<STVThreadContainer> container);
    std::shared_ptr<STVThreadContainer> fsEventQueueThreadContainer() const;
    // The collector's own mode and the queue's.
    void setRunLoopMode(std::string runLoopMode);

    // The queue's id of the last event received; all ones (since now) before the first.
    std::uint64_t lastFSEventId() const;

    // Ask the collector's thread to (re)open the stream with the options; they return once it
    // has (the stream's watches are then in place), or at once when there is no such thread.
    void startCollectingWithOptionsAndEnableFlushing(Options options);
    void startCollectingWithOptionsAndDisableFlushing(Options options);
    // No more deliveries after it returns; the stream goes on and the queue keeps collecting.
    void pauseCollecting();
    // Hands every event received so far to the delegate now, without the queue's hold, and
    // returns once they are handed over; while flushing is enabled.
    void deliverEverythingReceived();

    Options options() const;
    void setOptions(Options options);
    IAppleFSEventCollectorDelegate* appleFSEventventCollectorDelegate() const;
    void setAppleFSEventventCollectorDelegate(IAppleFSEventCollectorDelegate* delegate);
    const std::shared_ptr<STVAppleFSEventQueue>& eventQueue() const { return eventQueue_; }
    // The stream's limit of events read and not yet delivered; for tests and tuning.
    void setPendingEventLimit(std::size_t limit);
    // How many events may wait for the delegate (see above); taken by the next stream. For tests.
    void setMostWaitingEvents(std::size_t most);
    // The events delivered by the stream that the delegate has not finished with.
    std::size_t waitingEvents() const;
    // The stream's own limit of watches (0: the kernel's) and how often watches it could not
    // have are tried again (and the folders compared); for tests. Taken by the next stream.
    void setWatchLimits(std::size_t mostWatches, std::chrono::milliseconds retryInterval);

    // On the collector's thread.
    void startCollectingWithOptionsAndEnableFlushingInRunLoop(Options options);
    void startCollectingWithOptionsAndDisableFlushingInRunLoop(Options options);
    void setCollectingOptionsInRunLoop(Options options);
    std::unique_ptr<platform::FileEventStream> createFSEventsStream();
    void startCollectingInRunLoopWithLocalOptions();
    void stopCollectingInRunLoop();
    void numberOfFilesystemEventsOccured(std::size_t count, const std::vector<std::string>& paths,
                                         const std::vector<std::uint32_t>& flags,
                                         const std::vector<std::uint64_t>& ids,
                                         const std::vector<std::uint32_t>& renameCookies = {});

    // On the queue's thread (requestNewEvents from any).
    void requestNewEvents();
    void requestNewEventsInRunLoopImmediately();
    void newFSEventsHaveToAppearedInAppleFSEventQueue(STVAppleFSEventQueue* queue) override;

  private:
    explicit STVAppleFSEventCollector(IAppleFSEventCollectorDelegate* delegate);
    void startCollecting(Options options, bool enableFlushing);
    void setFlushing(bool enabled);
    void log(unsigned level, const std::string& message) const;

    IAppleFSEventCollectorDelegate* appleFSEventventCollectorDelegate_;
    bool flushingIsEnable_ = false;
    mutable std::recursive_mutex flushingIsEnableLockObject_;
    std::shared_ptr<STVAppleFSEventQueue> eventQueue_;
    mutable std::mutex optionsLock_;
    Options options_;
    std::unique_ptr<platform::FileEventStream> eventStreamRef_;  // collector thread only
    std::uint64_t portionId_ = 0;                                // collector thread only
    std::size_t pendingEventLimit_;
    std::shared_ptr<platform::FileEventBacklog> backlog_;  // set before the stream is made
    std::size_t mostWatches_ = 0;
    std::optional<std::chrono::milliseconds> watchRetryInterval_;
};
