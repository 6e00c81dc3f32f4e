#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/watch/IAppleFSEventCollectorDelegate.h"
#include "agent/watch/IAppleFSEventWatcherDelegate.h"
#include "agent/watch/STVAppleFSEvent.h"
#include "agent/watch/STVAppleFSEventCollector.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "platform/Scheduler.h"

// The front of the file-system event pipeline: opens the stream through its collector, receives
// the ordered events and decodes each one's flags into calls of its delegate. The two halves of
// a rename arrive as two events; they are paired into one rename, and a sequence that does not
// pair falls back to might-have-happened reports for its paths, but for a new path's half alone
// (an item that arrived from where nothing is watched), reported as an arrival. Nothing under
// the virtual drive's folder is reported.
//
// Events wait for the file-watcher thread in arrival order and are handled there together: an
// event that arrives while nothing was queued on that thread since the last handling was asked
// for joins that handling, else it asks for one of its own, so every event is handled after
// what was queued there before it arrived and before what was queued after, as one call each
// would be. A handling takes its events in runs of at most kMostEventsInRun events (and
// kLongestRun of time), and tells the delegate where each run begins and ends, so that what the
// run's calls store can be kept in one commit.
//
// Threads: set up on the file-watcher thread (its container); events arrive on the queue's
// thread and are decoded, and the delegate called, on the file-watcher thread in the decoder's
// mode. Made with create(); requests queued on the thread keep only a weak reference.
class STVAppleFSEventWatcher : public STVActiveThreadClass,
                               public IAppleFSEventCollectorDelegate,
                               public std::enable_shared_from_this<STVAppleFSEventWatcher> {
  public:
    // How long a first half of a rename waits for its pair.
    static constexpr std::chrono::seconds kLoneHalfWait{1};
    // The most one run of events may take: the delegate may hold a write lock over a run.
    static constexpr std::size_t kMostEventsInRun = 150;
    static constexpr std::chrono::milliseconds kLongestRun{40};

    static std::shared_ptr<STVAppleFSEventWatcher> create();
    ~STVAppleFSEventWatcher() override;

    void setRunLoopMode(std::string runLoopMode);
    // None first pauses the collector: nothing is delivered to a decoder without a thread.
    // Events still waiting are asked for again on the new thread.
    void setThreadContainer(std::shared_ptr<STVThreadContainer> container) override;
    void setFsEventQueueThreadContainer(std::shared_ptr<STVThreadContainer> container);
    std::shared_ptr<STVThreadContainer> fsEventQueueThreadContainer() const;
    void setFsEventCollectorThreadContainer(std::shared_ptr<STVThreadContainer> container);
    std::shared_ptr<STVThreadContainer> fsEventCollectorThreadContainer() const;

    // A watch scope that is not empty limits the folders watched below the paths (see
    // STVAppleFSEventCollectingOptions).
    void setupFSEventsWithPaths(const std::vector<std::string>& paths, std::uint32_t flags,
                                double callbacksLatency,
                                const std::vector<std::string>& watchScope = {});
    void releaseFSEvents();
    // The events received so far are queued on the file-watcher thread when it returns.
    void deliverEverythingReceived();

    IAppleFSEventWatcherDelegate* appleFSEventWatcherDelegate() const { return delegate_; }
    void setAppleFSEventWatcherDelegate(IAppleFSEventWatcherDelegate* delegate) {
        delegate_ = delegate;
    }
    const std::optional<std::string>& savedFilename() const { return savedFilename_; }
    void setSavedFilename(std::optional<std::string> savedFilename) {
        savedFilename_ = std::move(savedFilename);
    }
    const std::shared_ptr<STVAppleFSEventCollector>& eventCollector() const {
        return eventCollector_;
    }

    // On the queue's thread.
    void hasGotEvent(STVAppleFSEventCollector* collector,
                     std::shared_ptr<STVAppleFSEvent> event) override;

    // On the file-watcher thread.
    void handleChangeOfCurrentPortionOfEvents();
    void handleAppleFSEvent(const STVAppleFSEvent& event);
    // The events that joined the handling numbered `handling` and those before it, in runs.
    void handleWaitingEvents(std::uint64_t handling);

  private:
    using Callback = IAppleFSEventWatcherDelegate::Callback;

    // An event on its way to the file-watcher thread, with the number of the handling that
    // takes it; `newPortion` when it is the first of a stream call-back.
    struct WaitingEvent {
        std::shared_ptr<STVAppleFSEvent> event;
        bool newPortion = false;
        std::uint64_t handling = 0;
    };

    STVAppleFSEventWatcher();

    // Queues handleWaitingEvents(handling) on the file-watcher thread. Without a thread the
    // events wait, and the next event or thread asks again.
    void askForHandling(std::uint64_t handling);

    bool takes(Callback callback) const;
    void handleRootDirectoryWasChanged(const std::string& path);
    void handleEventsWereDroppedInRootDirectoryAtPath(const std::string& path, bool dropped);
    void handleContentsOfDirectoryWasChanged(const std::string& path, bool mustRescanSubdirs);
    // `seen`: the stream found the item there as it read the event.
    void handleFileWasCreated(const std::string& path, bool isDirectory, bool seen);
    void handleFileWasModified(const std::string& path, bool isDirectory);
    void handleFileWasRemoved(const std::string& path, bool isDirectory);
    void handlePermissionsOnFileHaveBeenChanged(const std::string& path);
    void handleFileWasRenamed(const std::string& path, std::uint32_t flags,
                              std::uint32_t cookie = 0);
    // The halves of a move carry one cookie: only halves with the same cookie pair, and a half
    // whose partner never came is a deletion, or an item that arrived (`movedHere`: the half
    // names the new path). Two items exchanged in one step (renameat2 with RENAME_EXCHANGE)
    // arrive as two moves, each onto the other's path, whose sources are both taken again: one
    // exchange.
    void handleRenameHalfWithCookie(const std::string& path, std::uint32_t cookie, bool movedHere);
    // A half whose pair never came: the new path's half of an item moved in from where nothing is
    // watched is an arrival, whatever is there; any other, a change of its path.
    void handleLoneHalf(const std::string& path, bool movedHere);
    // A held move that turned out to be no exchange is handed on as the move it is.
    void handleHeldMove();
    void handleSomethingMightHappenedWithFileAtPath(const std::string& path);
    void handleSomethingHappenedWithExistentFile(const std::string& path, bool isDirectory);
    void handleSomethingHappenedWithInexistentFile(const std::string& path);
    void resetSourceFilePathAfterRename();
    void resetSourceFilePathAfterNonRename();
    void handleBrokenRenamedEventForCurrentFile(const std::optional<std::string>& path);
    // A first half of a rename whose pair does not come soon (the item went where nothing is
    // watched) is handled as a change of its path, never kept until some other event arrives;
    // a held move is handed on as a move.
    void armLoneHalfFlush();
    void flushLoneHalf();
    bool isInsideVirtualDrive(const std::string& path) const;
    void logError(const std::string& message) const;

    bool fileLevelEventsEnabled_ = false;
    IAppleFSEventWatcherDelegate* delegate_ = nullptr;
    std::optional<std::string> savedFilename_;
    std::uint32_t savedCookie_ = 0;
    // The saved half's item was there when it came; the saved half names a new path.
    bool savedHalfIsThere_ = false;
    bool savedHalfMovedHere_ = false;
    // A move whose source was taken again by the time its pair came: held until the next event
    // tells whether the way back follows (an exchange).
    struct HeldMove {
        std::string from;
        std::string to;
    };
    std::optional<HeldMove> heldMove_;
    bool ignoreAllRenamedEvents_ = false;
    bool veryGoodFirstRenamedEventDetected_ = false;
    std::uint64_t lastSeenEventPortionId_ = ~std::uint64_t{0};  // queue thread only
    // Guarded by waitingLock_: the events in arrival order, the last handling asked for, the
    // last one started, and the file-watcher thread's count of queued performs just after the
    // last one asked for was queued, while it has not started (none when an event arriving now
    // must ask for a handling of its own).
    std::mutex waitingLock_;
    std::deque<WaitingEvent> waiting_;
    std::uint64_t lastHandling_ = 0;
    std::uint64_t lastHandlingStarted_ = 0;
    std::optional<std::uint64_t> queuedWithLastHandling_;
    std::shared_ptr<platform::Scheduler::Task> loneHalfTimer_;  // file-watcher thread only
    std::shared_ptr<STVAppleFSEventCollector> eventCollector_;
    // The virtual drive's folder; empty when the user's folders are unknown.
    std::string virtualDriveFolder_;
};
