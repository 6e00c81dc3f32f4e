#include "agent/watch/STVAppleFSEventWatcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/watch/RunLooks.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/workers/STVThreadContainer.h"
#include "common/ApplicationsPaths.h"
#include "common/STVLogger.h"
#include "common/VolumePath.h"
#include "platform/FileEventStream.h"
#include "platform/ReachedPath.h"
#include "platform/RunLoop.h"

using Stream = platform::FileEventStream;

namespace {

struct DiskFacts {
    bool exists;
    bool isDirectory;
};

// Present under exactly this name: on a file system that ignores case, "Readme.txt" still
// reaches the file renamed to "README.txt", and is gone all the same. An item whose file system
// held the look is not known to be gone: it counts as there (a file), and the delegate's own
// look, held too, has its folder tested again later.
DiskFacts onDisk(const std::string& path) {
    const auto look = RunLooks::at(path);
    if (!look) return {true, false};
    if (!look->onDisk.exists && !look->onDisk.isOtherKind) return {false, false};
    if (look->asListed != path) return {false, false};
    return {true, look->onDisk.isDirectory};
}

// The path under the name its folder lists; the path itself where its file system held the
// look.
std::string asListed(const std::string& path) {
    const auto look = RunLooks::at(path);
    return look ? look->asListed : path;
}

}  // namespace

std::shared_ptr<STVAppleFSEventWatcher> STVAppleFSEventWatcher::create() {
    auto watcher = std::shared_ptr<STVAppleFSEventWatcher>(new STVAppleFSEventWatcher());
    watcher->eventCollector_ = STVAppleFSEventCollector::create(watcher.get());
    return watcher;
}

STVAppleFSEventWatcher::STVAppleFSEventWatcher()
    : virtualDriveFolder_(
          plainLocalPath(ApplicationsPaths::stodrivePath().value_or("")).value_or("")) {}

STVAppleFSEventWatcher::~STVAppleFSEventWatcher() {
    platform::Scheduler::cancel(loneHalfTimer_);
    eventCollector_->setAppleFSEventventCollectorDelegate(nullptr);
    eventCollector_.reset();
    savedFilename_.reset();
}

void STVAppleFSEventWatcher::setRunLoopMode(std::string runLoopMode) {
    eventCollector_->setRunLoopMode(runLoopMode);
    STVActiveThreadClass::setRunLoopMode(std::move(runLoopMode));
}

void STVAppleFSEventWatcher::setThreadContainer(std::shared_ptr<STVThreadContainer> container) {
    const bool bound = container != nullptr;
    if (!bound) eventCollector_->pauseCollecting();
    STVActiveThreadClass::setThreadContainer(std::move(container));
    if (!bound) return;
    std::uint64_t handling = 0;
    {
        // Asked again even when asked already: a thread that ended dropped what it held.
        std::lock_guard lock(waitingLock_);
        if (waiting_.empty()) return;
        handling = ++lastHandling_;
        queuedWithLastHandling_.reset();
    }
    askForHandling(handling);
}

void STVAppleFSEventWatcher::setFsEventQueueThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    eventCollector_->setFsEventQueueThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer> STVAppleFSEventWatcher::fsEventQueueThreadContainer() const {
    return eventCollector_->fsEventQueueThreadContainer();
}

void STVAppleFSEventWatcher::setFsEventCollectorThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    eventCollector_->setThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer> STVAppleFSEventWatcher::fsEventCollectorThreadContainer()
    const {
    return eventCollector_->threadContainer();
}

void STVAppleFSEventWatcher::setupFSEventsWithPaths(const std::vector<std::string>& paths,
                                                    std::uint32_t flags, double callbacksLatency,
                                                    const std::vector<std::string>& watchScope) {
    ignoreAllRenamedEvents_ = false;
    if (paths.empty()) return;
    fileLevelEventsEnabled_ = flags & Stream::kFileEvents;
    auto options = std::make_shared<STVAppleFSEventCollectingOptions>(
        paths, eventCollector_->lastFSEventId(), callbacksLatency, flags);
    options->setWatchScope(watchScope);
    if (threadContainer())
        eventCollector_->startCollectingWithOptionsAndEnableFlushing(std::move(options));
    else
        eventCollector_->startCollectingWithOptionsAndDisableFlushing(std::move(options));
}

void STVAppleFSEventWatcher::releaseFSEvents() {
    eventCollector_->pauseCollecting();
}

void STVAppleFSEventWatcher::deliverEverythingReceived() {
    eventCollector_->deliverEverythingReceived();
}

namespace {

std::uint64_t performsQueuedOn(const std::shared_ptr<STVThreadContainer>& container) {
    return container && container->runLoop() ? container->runLoop()->performsQueued() : 0;
}

}  // namespace

void STVAppleFSEventWatcher::hasGotEvent(STVAppleFSEventCollector*,
                                         std::shared_ptr<STVAppleFSEvent> event) {
    const bool newPortion = event->portionId() != lastSeenEventPortionId_;
    lastSeenEventPortionId_ = event->portionId();
    const auto queued = performsQueuedOn(threadContainer());
    std::uint64_t handling = 0;
    {
        std::lock_guard lock(waitingLock_);
        if (queuedWithLastHandling_ == queued) {
            waiting_.push_back({std::move(event), newPortion, lastHandling_});
            return;
        }
        handling = ++lastHandling_;
        queuedWithLastHandling_.reset();
        waiting_.push_back({std::move(event), newPortion, handling});
    }
    askForHandling(handling);
}

void STVAppleFSEventWatcher::askForHandling(std::uint64_t handling) {
    const auto container = threadContainer();
    const auto before = performsQueuedOn(container);
    std::weak_ptr<STVAppleFSEventWatcher> weak = weak_from_this();
    const bool asked = performSelector(
        [weak, handling] {
            if (auto self = weak.lock()) self->handleWaitingEvents(handling);
        },
        false);
    std::lock_guard lock(waitingLock_);
    // Others may join it while nothing else is queued after it; should another call have been
    // queued in between, the count is past this one already and the next event asks anew.
    if (asked && handling == lastHandling_ && lastHandlingStarted_ < handling)
        queuedWithLastHandling_ = before + 1;
}

void STVAppleFSEventWatcher::handleWaitingEvents(std::uint64_t handling) {
    std::size_t left = 0;
    {
        std::lock_guard lock(waitingLock_);
        lastHandlingStarted_ = std::max(lastHandlingStarted_, handling);
        if (handling == lastHandling_) queuedWithLastHandling_.reset();
        while (left < waiting_.size() && waiting_[left].handling <= handling) ++left;
    }
    const auto clock = scheduler();
    while (left > 0) {
        // The run's items are looked at before it, in one bounded call (and before the delegate
        // opens its transaction for the run).
        {
            std::vector<std::string> paths;
            {
                std::lock_guard lock(waitingLock_);
                const auto count = std::min({left, kMostEventsInRun, waiting_.size()});
                for (std::size_t i = 0; i < count; ++i)
                    paths.push_back(waiting_[i].event->eventPath());
            }
            RunLooks::lookAt(paths);
        }
        const auto runEnds = clock->now() + kLongestRun;
        if (delegate_) delegate_->willHandleRunOfEvents(this);
        for (std::size_t handled = 0;
             left > 0 && handled < kMostEventsInRun && clock->now() < runEnds; ++handled) {
            WaitingEvent next;
            {
                std::lock_guard lock(waitingLock_);
                if (waiting_.empty()) {
                    left = 0;
                    break;
                }
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            --left;
            if (next.newPortion) handleChangeOfCurrentPortionOfEvents();
            handleAppleFSEvent(*next.event);
        }
        if (delegate_) delegate_->didHandleRunOfEvents(this, left > 0);
        RunLooks::forget();
    }
}

void STVAppleFSEventWatcher::handleChangeOfCurrentPortionOfEvents() {
    ignoreAllRenamedEvents_ = false;
}

void STVAppleFSEventWatcher::handleAppleFSEvent(const STVAppleFSEvent& event) {
    const auto flags = event.eventFlags();
    bool created, removed, modified, renamed;
    event.getFixedFileLevelEventFlagsCreated(&created, &removed, &modified, &renamed);
    // A change is about the item as its folder lists it ("echo > SAME.TXT" on a stick writes
    // "same.txt"); a rename's halves keep their names, whose presence tells them apart, and a
    // creation names the item as it was made.
    const std::string path = renamed || created ? event.eventPath() : asListed(event.eventPath());
    const bool fileLevelChange =
        fileLevelEventsEnabled_ &&
        (created || removed || renamed || modified || event.isFlagSet(Stream::kItemChangeOwner));
    const bool isDirectory = event.isFlagSet(Stream::kItemIsDir);
    // A held move comes before whatever follows it: the item that took its source's place is
    // handled after it left. So does a lone half whose item is there (moved in from where
    // nothing is watched): what is below a folder moved in is reported after the folder.
    if (!event.isFlagSet(Stream::kItemRenamed)) {
        handleHeldMove();
        if (savedFilename_ && savedHalfIsThere_) flushLoneHalf();
    }

    const bool ignored = (flags & (Stream::kMount | Stream::kUnmount | Stream::kHistoryDone)) ||
                         (fileLevelEventsEnabled_ && !fileLevelChange &&
                          (flags & (Stream::kItemFinderInfoMod | Stream::kItemInodeMetaMod |
                                    Stream::kItemXattrMod))) ||
                         isInsideVirtualDrive(path);
    if (!ignored) {
        if (!event.mustRescanSubdirs() && event.eventsWereDropped()) {
            logError(
                "Ambigous event with kFSEventStreamEventFlagMustScanSubDirs has been received "
                "from Apple FS Events.");
        }
        if (event.mustRescanSubdirs())
            handleEventsWereDroppedInRootDirectoryAtPath(path, event.eventsWereDropped());
        else if (fileLevelChange && created)
            handleFileWasCreated(path, isDirectory, event.isFlagSet(Stream::kItemSeen));
        else if (fileLevelChange && removed)
            handleFileWasRemoved(path, isDirectory);
        else if (fileLevelChange && renamed)
            handleFileWasRenamed(path, flags, event.renameCookie());
        else if (fileLevelChange && modified)
            handleFileWasModified(path, isDirectory);
        else if (fileLevelChange)
            handlePermissionsOnFileHaveBeenChanged(path);
        else if (event.isFlagSet(Stream::kRootChanged))
            handleRootDirectoryWasChanged(path);
        else if (!fileLevelEventsEnabled_)
            handleContentsOfDirectoryWasChanged(path, false);
    }
    if (!event.isFlagSet(Stream::kItemRenamed)) resetSourceFilePathAfterNonRename();
    armLoneHalfFlush();
}

void STVAppleFSEventWatcher::armLoneHalfFlush() {
    platform::Scheduler::cancel(loneHalfTimer_);
    if ((!savedFilename_ && !heldMove_) || !threadContainer()) return;
    std::weak_ptr<STVAppleFSEventWatcher> weak = weak_from_this();
    loneHalfTimer_ = scheduler()->after(kLoneHalfWait, [weak] {
        if (auto self = weak.lock()) self->flushLoneHalf();
    });
}

void STVAppleFSEventWatcher::flushLoneHalf() {
    loneHalfTimer_.reset();
    handleHeldMove();
    if (!savedFilename_) return;
    const auto saved = std::move(*savedFilename_);
    const bool movedHere = savedHalfMovedHere_;
    resetSourceFilePathAfterRename();
    handleLoneHalf(saved, movedHere);
}

bool STVAppleFSEventWatcher::takes(Callback callback) const {
    return delegate_ && (delegate_->takenCallbacks() & callback);
}

void STVAppleFSEventWatcher::handleRootDirectoryWasChanged(const std::string& path) {
    if (takes(Callback::kChangeOfRootDirectory))
        delegate_->didDetectChangeOfRootDirectoryAtPath(this, path);
}

void STVAppleFSEventWatcher::handleEventsWereDroppedInRootDirectoryAtPath(const std::string& path,
                                                                          bool dropped) {
    if (takes(Callback::kEventsWereDroppedInRootDirectory))
        delegate_->didDetectThatEventsWereDroppedInRootDirectoryAtPath(this, path, dropped);
}

void STVAppleFSEventWatcher::handleContentsOfDirectoryWasChanged(const std::string& path,
                                                                 bool mustRescanSubdirs) {
    if (takes(Callback::kChangeOfContentsInDirectory))
        delegate_->didDetectChangeOfContentsInDirectoryAtPath(this, path, mustRescanSubdirs);
}

void STVAppleFSEventWatcher::handleFileWasCreated(const std::string& path, bool isDirectory,
                                                  bool seen) {
    if (!takes(Callback::kFileWasCreated)) return;
    // The stream's own look at a new item is not made again; an item gone since is found so by
    // the delegate's look.
    if (seen || onDisk(path).exists)
        delegate_->didDetectThatFileWasCreated(this, path, isDirectory);
    else if (takes(Callback::kSomethingHappenedWithInexistentFile))
        delegate_->didDetectThatSomethingHappenedWithInexistentFile(this, path);
}

void STVAppleFSEventWatcher::handleFileWasModified(const std::string& path, bool isDirectory) {
    if (!takes(Callback::kFileWasModified)) return;
    if (onDisk(path).exists)
        delegate_->didDetectThatFileWasModified(this, path, isDirectory);
    else if (takes(Callback::kSomethingHappenedWithInexistentFile))
        delegate_->didDetectThatSomethingHappenedWithInexistentFile(this, path);
}

void STVAppleFSEventWatcher::handleFileWasRemoved(const std::string& path, bool) {
    if (!takes(Callback::kFileWasRemoved)) return;
    const auto disk = onDisk(path);
    if (!disk.exists)
        delegate_->didDetectThatFileWasRemoved(this, path);
    else if (takes(Callback::kSomethingHappenedWithExistentFile))
        delegate_->didDetectThatSomethingHappenedWithExistentFile(this, path, disk.isDirectory);
}

void STVAppleFSEventWatcher::handlePermissionsOnFileHaveBeenChanged(const std::string& path) {
    if (takes(Callback::kPermissionsHaveBeenChanged))
        delegate_->didDetectThatPermissionsHaveBeenChangedForFile(this, path);
}

void STVAppleFSEventWatcher::handleRenameHalfWithCookie(const std::string& path,
                                                        std::uint32_t cookie, bool movedHere) {
    veryGoodFirstRenamedEventDetected_ = false;
    if (savedFilename_ && savedCookie_ == cookie) {
        const auto from = std::move(*savedFilename_);
        resetSourceFilePathAfterRename();
        if (heldMove_ && heldMove_->from == path && heldMove_->to == from) {
            // The held move's way back: the two items traded places.
            heldMove_.reset();
            if (takes(Callback::kFilesWereExchanged))
                delegate_->didDetectThatFilesWereExchanged(this, path, from);
            return;
        }
        handleHeldMove();
        if (takes(Callback::kFilesWereExchanged) && onDisk(from).exists) {
            // Something is at the source again: either this is the first of the two moves of an
            // exchange, whose way back follows at once, or a new item is there, whose own event
            // follows. Held until the next event says which.
            heldMove_ = HeldMove{from, path};
            return;
        }
        if (takes(Callback::kFileWasRenamed))
            delegate_->didDetectThatFileWasRenamedFromPath(this, from, path);
        return;
    }
    if (savedFilename_) {
        // Its other half went where nothing is watched, or came from there.
        const auto previous = std::move(*savedFilename_);
        const bool previousMovedHere = savedHalfMovedHere_;
        resetSourceFilePathAfterRename();
        handleLoneHalf(previous, previousMovedHere);
    }
    if (heldMove_ && heldMove_->to == path) {
        // The way back of the held move begins.
        savedFilename_ = path;
        savedCookie_ = cookie;
        savedHalfMovedHere_ = movedHere;
        return;
    }
    handleHeldMove();
    if (!takes(Callback::kFilesWereExchanged) && onDisk(path).exists) {
        // The second half of a move from where nothing is watched, or a first half whose path
        // was taken again at once: either way what is there now is what counts.
        handleLoneHalf(path, movedHere);
        return;
    }
    // A first half whose path is taken again may be the first of an exchange's two moves: it
    // waits for its pair as any other. Alone (the second half of a move from where nothing is
    // watched), it is an item that arrived.
    savedHalfIsThere_ = onDisk(path).exists;
    savedHalfMovedHere_ = movedHere;
    savedFilename_ = path;
    savedCookie_ = cookie;
}

void STVAppleFSEventWatcher::handleLoneHalf(const std::string& path, bool movedHere) {
    // Nothing tells what was at the path before: what came is not compared with it.
    if (!movedHere || !takes(Callback::kItemArrived)) {
        handleSomethingMightHappenedWithFileAtPath(path);
        return;
    }
    if (const auto disk = onDisk(path); disk.exists)
        delegate_->didDetectThatItemArrivedAtPath(this, path, disk.isDirectory);
    else
        handleSomethingHappenedWithInexistentFile(path);
}

void STVAppleFSEventWatcher::handleHeldMove() {
    if (!heldMove_) return;
    const auto move = std::move(*heldMove_);
    heldMove_.reset();
    if (takes(Callback::kFileWasRenamed))
        delegate_->didDetectThatFileWasRenamedFromPath(this, move.from, move.to);
}

void STVAppleFSEventWatcher::handleFileWasRenamed(const std::string& path, std::uint32_t flags,
                                                  std::uint32_t cookie) {
    if (cookie != 0) {
        handleRenameHalfWithCookie(path, cookie, flags & Stream::kItemMovedHere);
        return;
    }
    savedHalfIsThere_ = false;
    const auto gone = [](const std::string& item) { return !onDisk(item).exists; };
    auto& saved = savedFilename_;
    if (!ignoreAllRenamedEvents_) {
        if (saved && gone(*saved) && !gone(path)) {
            if (takes(Callback::kFileWasRenamed))
                delegate_->didDetectThatFileWasRenamedFromPath(this, *saved, path);
            resetSourceFilePathAfterRename();
        } else if (!saved && gone(path)) {
            saved = path;
        } else {
            handleBrokenRenamedEventForCurrentFile(path);
        }
        veryGoodFirstRenamedEventDetected_ = false;
        return;
    }

    const bool pureRename =
        stvCheckFlag(flags, Stream::kItemRenamed) &&
        !(flags & (Stream::kItemModified | Stream::kItemRemoved | Stream::kItemCreated));
    bool goneFirstHalf = false;
    bool mightSent = false;
    auto& good = veryGoodFirstRenamedEventDetected_;
    if (pureRename && good && saved) {
        if (gone(*saved) && !gone(path)) {
            mightSent = true;
            if (takes(Callback::kFileMightBeRenamed))
                delegate_->didDetectThatFileMightBeRenamedFromPath(this, *saved, path);
        }
    } else if (pureRename && gone(path)) {
        goneFirstHalf = true;
    }
    if (!good || mightSent) {
        if (!goneFirstHalf && !mightSent) {
            if (!pureRename) {
                handleSomethingMightHappenedWithFileAtPath(path);
            } else if (takes(Callback::kGoodRenamedEventInBrokenSequence)) {
                delegate_->didDetectGoodRenamedEventInBrokenSequence(this, path);
            }
        }
    } else {
        if (gone(path)) goneFirstHalf = true;
        if (saved) {
            const auto previous = *saved;
            saved.reset();
            handleSomethingMightHappenedWithFileAtPath(previous);
        }
        if (goneFirstHalf) saved = path;
    }
    if (goneFirstHalf) {
        good = true;
        saved = path;
    } else {
        good = false;
    }
}

void STVAppleFSEventWatcher::handleSomethingMightHappenedWithFileAtPath(const std::string& path) {
    const auto disk = onDisk(path);
    if (disk.exists)
        handleSomethingHappenedWithExistentFile(path, disk.isDirectory);
    else
        handleSomethingHappenedWithInexistentFile(path);
}

void STVAppleFSEventWatcher::handleSomethingHappenedWithExistentFile(const std::string& path,
                                                                     bool isDirectory) {
    if (!takes(Callback::kSomethingHappenedWithExistentFile)) return;
    if (onDisk(path).exists) {
        delegate_->didDetectThatSomethingHappenedWithExistentFile(this, path, isDirectory);
    } else {
        logError(
            "ERROR: FS Monitor detected that file was modified, while file does not exist "
            "on FS. Path of file: " +
            path);
    }
}

void STVAppleFSEventWatcher::handleSomethingHappenedWithInexistentFile(const std::string& path) {
    if (!takes(Callback::kSomethingHappenedWithInexistentFile)) return;
    if (!onDisk(path).exists) {
        delegate_->didDetectThatSomethingHappenedWithInexistentFile(this, path);
    } else {
        logError(
            "FS Monitor did detect that file was removed, but file actually is present on "
            "FS. Path of file: " +
            path);
    }
}

void STVAppleFSEventWatcher::resetSourceFilePathAfterRename() {
    savedFilename_.reset();
    savedCookie_ = 0;
    savedHalfIsThere_ = false;
    savedHalfMovedHere_ = false;
    veryGoodFirstRenamedEventDetected_ = false;
}

void STVAppleFSEventWatcher::resetSourceFilePathAfterNonRename() {
    ignoreAllRenamedEvents_ = false;
    veryGoodFirstRenamedEventDetected_ = false;
    handleHeldMove();
    if (savedFilename_) handleBrokenRenamedEventForCurrentFile(std::nullopt);
    resetSourceFilePathAfterRename();
}

void STVAppleFSEventWatcher::handleBrokenRenamedEventForCurrentFile(
    const std::optional<std::string>& path) {
    ignoreAllRenamedEvents_ = true;
    if (path) handleSomethingMightHappenedWithFileAtPath(*path);
    const auto saved = std::move(savedFilename_);
    const bool movedHere = savedHalfMovedHere_;
    savedFilename_.reset();
    savedCookie_ = 0;
    savedHalfIsThere_ = false;
    savedHalfMovedHere_ = false;
    if (saved) handleLoneHalf(*saved, movedHere);
}

bool STVAppleFSEventWatcher::isInsideVirtualDrive(const std::string& path) const {
    // Whole path components: a sibling such as "sDriveOld" is an ordinary folder. The events'
    // paths are plain already, as the folder is made at the start.
    if (virtualDriveFolder_.empty()) return false;
    const auto relative = std::filesystem::path(path).lexically_relative(virtualDriveFolder_);
    return !relative.empty() && *relative.begin() != "..";
}

void STVAppleFSEventWatcher::logError(const std::string& message) const {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, workerDeviceId(), message, true);
}
