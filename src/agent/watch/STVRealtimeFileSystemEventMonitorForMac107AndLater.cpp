/*
 * Turns notices about single paths into reports of rows added, modified, deleted or moved. A path
 * is first observed on the disk and judged against the selection, then compared with its row in
 * the table. Folders that need a second look go onto a list that one scheduler timer works off
 * from the back, while tests asked for during a run of events wait for its end. One half of a
 * rename can be held until its other half comes; the callbacks other than those for permissions
 * and broken rename sequences settle it before their own work, which keeps the reports in order.
 */
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac107AndLater.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVFSCRNode.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/watch/RunLooks.h"
#include "agent/watch/STVAppleFSEventWatcher.h"
#include "agent/watch/STVFileTester.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/watch/Selection.h"
#include "agent/workers/BoundedRead.h"
#include "common/STVFileTools.h"
#include "common/STVStovariTools.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"

namespace {

// Going through a double lets callers pass fractions of a second; the cast cuts off what is finer
// than the scheduler's tick.
platform::Scheduler::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Scheduler::Duration>(
        std::chrono::duration<double>(value));
}

// Takes out every equal entry, so a path listed twice is gone after one call; a path that is not
// listed leaves the list as it was.
void erase(std::vector<std::string>& paths, const std::string& path) {
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

}  // namespace

STVRealtimeFileSystemEventMonitorForMac107AndLater::
    STVRealtimeFileSystemEventMonitorForMac107AndLater(
        STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry)
    : STVRealtimeFileSystemEventMonitorForMacOSXBase(databaseConnection, std::move(deviceEntry)) {}

// Both timers capture the bare `this`, so they are cancelled before the members they use are gone.
STVRealtimeFileSystemEventMonitorForMac107AndLater::
    ~STVRealtimeFileSystemEventMonitorForMac107AndLater() {
    platform::Scheduler::cancel(pendingPop_);
    platform::Scheduler::cancel(pendingRenameFlush_);
}

// A null scheduler counts as none given: the next use makes one, and invalidateRescanOfFolders()
// drops that one again. A scheduler that was given survives that call.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::setScheduler(
    std::shared_ptr<platform::Scheduler> scheduler) {
    schedulerWasGiven_ = static_cast<bool>(scheduler);
    scheduler_ = std::move(scheduler);
}

// Made on first use, so the thread of the first caller decides on which run loop the timers fire.
platform::Scheduler& STVRealtimeFileSystemEventMonitorForMac107AndLater::scheduler() {
    if (!scheduler_)
        scheduler_ =
            platform::RunLoopScheduler::keeping(platform::RunLoop::current().shared_from_this());
    return *scheduler_;
}

// Selected folders.

void STVRealtimeFileSystemEventMonitorForMac107AndLater::recomputeSelectedFolders() {
    // The selection is the followed folders together with the inaccessible ones. It has to be
    // worked out again after a change to either, because isInsideSelection() reads the places
    // stored here. Without a volume there are no places, so no item counts as selected, but the
    // file system paths are kept.
    std::vector<std::string> selected;
    for (const auto& [path, fd] : fileDescriptorsBySavedPaths()) selected.push_back(path);
    selected.insert(selected.end(), fsPathsOfInaccessibleSelectedFolders_.begin(),
                    fsPathsOfInaccessibleSelectedFolders_.end());
    fsPathsOfSelectedFolders_ = std::move(selected);
    const auto& volume = fileTester().volume();
    selectedFolders_ = volume ? selection::placesOn(*volume, fsPathsOfSelectedFolders_)
                              : std::vector<VolumePath>{};
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::updateFDMappingForSavedFSPath(
    const std::string& savedPath, const std::string& newPath) {
    if (STVItemOnDisk::isReadable(newPath)) {
        erase(fsPathsOfInaccessibleSelectedFolders_, newPath);
        STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFDMappingForSavedFSPath(savedPath,
                                                                                      newPath);
    } else {
        // Both paths are taken out first, so that the new one is listed once however often the
        // folder is moved or reported.
        erase(fsPathsOfInaccessibleSelectedFolders_, newPath);
        erase(fsPathsOfInaccessibleSelectedFolders_, savedPath);
        fsPathsOfInaccessibleSelectedFolders_.push_back(newPath);
    }
    recomputeSelectedFolders();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    updateFileDescriptorsBySavedPathsWithFSPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> readable, rest;
    for (const auto& path : paths) {
        // One that another file system covers stays selected, unfollowed until the mount goes.
        if (isCoveredByAnotherFileSystem(path)) {
            rest.push_back(path);
            continue;
        }
        // A missing or unreadable folder joins the rest: it still belongs to the selection, but
        // the base class is given the readable ones alone to follow.
        const auto item = STVItemOnDisk::atPath(path);
        (item.exists && STVItemOnDisk::isReadable(path) ? readable : rest).push_back(path);
    }
    fsPathsOfInaccessibleSelectedFolders_ = std::move(rest);
    STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFileDescriptorsBySavedPathsWithFSPaths(
        readable);
    recomputeSelectedFolders();
}

// The list of inaccessible folders is left as it is, so those folders stay in the selection that
// is worked out afterwards.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::resetFileDescriptorsBySavedPaths() {
    STVRealtimeFileSystemEventMonitorForMacOSXBase::resetFileDescriptorsBySavedPaths();
    recomputeSelectedFolders();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::removeFDMappingForSavedFSPath(
    const std::string& savedPath) {
    STVRealtimeFileSystemEventMonitorForMacOSXBase::removeFDMappingForSavedFSPath(savedPath);
    erase(fsPathsOfInaccessibleSelectedFolders_, savedPath);
    recomputeSelectedFolders();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::setupFSEventsWithPaths(
    const std::vector<std::string>& paths) {
    // The whole volume is the stream's path; the selected trees are what it watches. Without a
    // selected folder nothing is watched at all.
    const auto volumeRoot = fileTester().createFSPathForDBPath("/");
    if (!paths.empty() && volumeRoot) {
        appleFSEventWatcher()->setupFSEventsWithPaths({*volumeRoot}, fsEventStreamFlags(),
                                                      fsEventCallbacksFrequency(), paths);
    }
    // The deferred tests start whether or not a stream was set up. A rename half kept from before
    // gets a new timer, since its old one may have been cancelled together with the scheduler.
    activateRescanOfFolders();
    if (savedRenamedEventFSPath_) setPendingRenamePath(savedRenamedEventFSPath_);
}

// The deferred tests are stopped before the stream is released. Their folders stay listed, and the
// next setupFSEventsWithPaths() takes them up again.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::releaseFSEvents() {
    invalidateRescanOfFolders();
    STVRealtimeFileSystemEventMonitorForMacOSXBase::releaseFSEvents();
}

// A path that cannot be observed counts as outside. Asking is not free of effects: when the file
// system holds the look, observe() may queue the path's folder for a later test.
bool STVRealtimeFileSystemEventMonitorForMac107AndLater::fileIsInsideStovariAtFSPath(
    const std::string& path) {
    const auto item = observe(path);
    return item && isInsideSelection(*item);
}

// Turns the path into its place on the volume and back again, so that localPath has the volume's
// own form and not the caller's. Nothing is returned without a volume, for a path off the volume,
// or when the look was held. A missing item is still returned, with onDisk.exists false, because
// the handlers need it to report a deletion.
std::optional<ObservedItem> STVRealtimeFileSystemEventMonitorForMac107AndLater::observe(
    const std::string& fsPath) {
    const auto& volume = fileTester().volume();
    if (!volume) return std::nullopt;
    auto place = volume->fromLocal(fsPath);
    if (!place) return std::nullopt;
    std::string localPath = volume->toLocal(*place);
    const auto look = RunLooks::at(localPath);
    if (!look) {
        // Held by its file system: not known to be there, nor gone. Its folder is tested again
        // when it lies in the selection (the test of a folder outside it would add what it
        // holds).
        STVItemOnDisk folder;
        // Taken to be a present directory without a look at it, since a look could be held just as
        // the item's was.
        folder.exists = folder.isDirectory = true;
        if (!place->isRoot() && selection::contains(place->parent(), folder, selectedFolders_,
                                                    fileTester().exclusions()))
            deferHeldFolder(std::filesystem::path(localPath).parent_path().native());
        return std::nullopt;
    }
    return ObservedItem{std::move(*place), std::move(localPath), look->onDisk, look->readable};
}

bool STVRealtimeFileSystemEventMonitorForMac107AndLater::isInsideSelection(
    const ObservedItem& item) const {
    const auto& tester = fileTester();
    // A file of the agent's own counts as outside even when it lies in a selected folder, so the
    // handlers that ask here do not report it.
    return !tester.isAgentOwnFile(item.localPath) &&
           selection::contains(item.path, item.onDisk, selectedFolders_, tester.exclusions());
}

// Callbacks.

unsigned STVRealtimeFileSystemEventMonitorForMac107AndLater::takenCallbacks() const {
    // The bits for a changed root and for changed contents of a folder are left out: this monitor
    // works from notices about single items. An override added below needs its bit here as well.
    return kEventsWereDroppedInRootDirectory | kFileWasModified | kFileWasRemoved |
           kFileWasCreated | kFileWasRenamed | kPermissionsHaveBeenChanged |
           kSomethingHappenedWithExistentFile | kSomethingHappenedWithInexistentFile |
           kFileMightBeRenamed | kGoodRenamedEventInBrokenSequence | kFilesWereExchanged |
           kItemArrived;
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    didDetectThatSomethingHappenedWithExistentFile(STVAppleFSEventWatcher*, const std::string& path,
                                                   bool isDirectory) {
    // The held rename half is older than this notice, so it is settled first; otherwise its
    // deletion or change would be reported after what came later.
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    if (const auto item = observe(path))
        handleSomethingHappenedWithExistentFile(*item, isDirectory);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    didDetectThatSomethingHappenedWithInexistentFile(STVAppleFSEventWatcher*,
                                                     const std::string& path) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    if (const auto item = observe(path)) handleSomethingHappenedWithInexistentFile(*item);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFileWasRenamedFromPath(
    STVAppleFSEventWatcher*, const std::string& from, const std::string& to) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleRenamingOfFileFromFSPath(from, to);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFileWasCreated(
    STVAppleFSEventWatcher*, const std::string& path, bool) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleCreationOfFileWithFSPath(path);
}

// Handled just as a certain rename is, because handleRenamingOfFileFromFSPath() looks at both
// paths itself and goes by what it finds.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFileMightBeRenamedFromPath(
    STVAppleFSEventWatcher*, const std::string& from, const std::string& to) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleRenamingOfFileFromFSPath(from, to);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFileWasRemoved(
    STVAppleFSEventWatcher*, const std::string& path) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleRemovingOfFileWithFSPath(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectGoodRenamedEventInBrokenSequence(
    STVAppleFSEventWatcher*, const std::string& path) {
    // The held half is not settled beforehand as in the other callbacks: this path may be the very
    // pair it waits for.
    handleGoodRenamedEventInBrokenSequence(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFileWasModified(
    STVAppleFSEventWatcher*, const std::string& path, bool) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleModificationOfFileWithFSPath(path, false);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                                        const std::string& path, bool dropped) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    reportChangesLost(path, dropped);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    didDetectThatPermissionsHaveBeenChangedForFile(STVAppleFSEventWatcher*,
                                                   const std::string& path) {
    // A change of permissions leaves the held rename half alone; it goes on waiting for its pair
    // or its timer.
    handlePermissionsHaveBeenChangedForFile(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFilesWereExchanged(
    STVAppleFSEventWatcher*, const std::string& first, const std::string& second) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    // Each path is treated by itself, as a place whose item was replaced. No row is moved from one
    // to the other.
    handleReplacementOfItemsAtFSPaths({first, second});
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatItemArrivedAtPath(
    STVAppleFSEventWatcher*, const std::string& path, bool) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleReplacementOfItemsAtFSPaths({path});
}

// Handling.

STVRealtimeFileSystemEventMonitorForMac107AndLater::File
STVRealtimeFileSystemEventMonitorForMac107AndLater::rowAt(const VolumePath& path) {
    return databaseConnection()->fileHandler()->fileWithPath(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::reportDeletion(const File& file) {
    if (delegate()) delegate()->didDetectDeletionOfFile(this, file);
}

// Catches a selected folder that was gone and has been made again: it is outside the current
// selection, yet a rule that does not exclude still names its path. The folder tree is brought up
// to date first, then the folder is added. True tells the caller that the item is dealt with; a
// file, an item already inside, or a path without such a rule gives false.
bool STVRealtimeFileSystemEventMonitorForMac107AndLater::followSelectedFolderMadeAgain(
    const ObservedItem& item, bool inside) {
    if (inside || !item.onDisk.isDirectory) return false;
    const auto rule = databaseConnection()->fscrHandler()->nodeWithPath(item.path.text());
    if (!rule || rule->exclude()) return false;
    handleUpdateOfFolderTree();
    properlyAddItem(item, rowsAt(item.path));
    return true;
}

// A file and a folder cannot share a row, so when the kind at a path has changed the old row is
// reported deleted and the new item added after it. True means the old row is done with, even if
// no new one could be made, as for a file that cannot be read. A missing item gives false and is
// left to the caller.
bool STVRealtimeFileSystemEventMonitorForMac107AndLater::replaceRowOfOtherKind(
    const File& row, const ObservedItem& item) {
    if (!item.onDisk.exists || item.onDisk.isDirectory == row->is_folder()) return false;
    reportDeletion(row);
    // The row's folder is the new item's.
    STVDrivenFile parent;
    parent.setFile_id(row->parent_id());
    if (auto file = createNewDrivenFile(item, parent); file && delegate())
        delegate()->didDetectAdditionOfFile(this, file);
    return true;
}

// The held path and its timer change together: a new path starts the wait from the beginning, and
// passing nothing clears both.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::setPendingRenamePath(
    std::optional<std::string> path) {
    savedRenamedEventFSPath_ = std::move(path);
    platform::Scheduler::cancel(pendingRenameFlush_);
    if (!savedRenamedEventFSPath_) return;
    // Its pair may never come (the folder went where nothing is watched); it is then handled
    // as an ordinary change, not kept until some other notice happens to arrive.
    pendingRenameFlush_ = scheduler().after(seconds(kPendingRenameWait), [this] {
        handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    });
}

// Stops waiting for the other half and treats the held path by what the disk shows now: a change
// if the item is there, a removal if it is gone. Without a held path it does nothing.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence() {
    if (!savedRenamedEventFSPath_) return;
    // Copied and cleared before it is handled, so that the same half is not settled a second time
    // by its timer or by a later notice.
    const std::string saved = *savedRenamedEventFSPath_;
    setPendingRenamePath(std::nullopt);
    const auto item = observe(saved);
    // The half is given up when it cannot be observed. If its file system held the look, observe()
    // has already queued its folder where that lies in the selection.
    if (!item) return;
    if (item->onDisk.exists)
        handleSomethingHappenedWithExistentFile(*item, item->onDisk.isDirectory);
    else
        handleSomethingHappenedWithInexistentFile(*item);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleSomethingHappenedWithExistentFile(
    const ObservedItem& item, bool isDirectory) {
    const bool inside = isInsideSelection(item);
    // Asked before the check for the selection ends the method, because a folder made again is not
    // inside it yet.
    if (isDirectory && followSelectedFolderMadeAgain(item, inside)) return;
    if (!inside) return;
    // The notice speaks of one item; the later test of the folder around it compares the
    // neighbours too.
    scheduleRescanOfParentOf(item);
    if (!isDirectory) {
        // The flag from the notice merely picks the route. The method called goes by the look at
        // the disk, so a file that has gone since the notice is still found missing.
        handleModificationOfFileInsideSelectedFolder(item, false);
        return;
    }
    // A folder the table does not hold (moved in whole) is added, and the scanner takes what
    // it holds at once; a known one is compared with its rows.
    const auto rows = rowsAt(item.path);
    if (!rows.row)
        properlyAddItem(item, rows);
    else if (!replaceRowOfOtherKind(rows.row, item))
        scanDirectory(item.localPath);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleSomethingHappenedWithInexistentFile(
    const ObservedItem& item) {
    if (!isInsideSelection(item)) return;
    scheduleRescanOfParentOf(item);
    // If the item is there again by the time of the look, this reports nothing, and the folder
    // test queued above compares it with its row.
    handleRemovingOfFileInsideSelectedFolder(item);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleModificationOfFileWithFSPath(
    const std::string& path, bool permissionsHaveBeenChanged) {
    const auto item = observe(path);
    if (item && isInsideSelection(*item))
        handleModificationOfFileInsideSelectedFolder(*item, permissionsHaveBeenChanged);
}

// Settles one item against its row. Gone with a row means a deletion, there without a row an
// addition, and a change of kind a replacement. What is left is reported as modified when its date
// or size differs, or when new permissions have made it readable.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    handleModificationOfFileInsideSelectedFolder(const ObservedItem& item,
                                                 bool permissionsHaveBeenChanged) {
    const auto rows = rowsAt(item.path);
    const auto& row = rows.row;
    if (!item.onDisk.exists) {
        if (!row) return;
        // A selected folder missing from its path may have been moved, so the test of its saved
        // path is asked first. The deletion is reported here only if that test found neither a
        // deletion nor a move; otherwise the same loss would be handled twice.
        bool deleted = false;
        std::optional<std::string> moved;
        if (pathIsDBPathOfSelectedFolder(item.path.text()))
            testRootDirectoryAtSavedFSPath(item.localPath, &deleted, &moved);
        if (!deleted && !moved) reportDeletion(row);
        return;
    }
    if (!row) {
        properlyAddItem(item, rows);
        return;
    }
    if (replaceRowOfOtherKind(row, item)) return;
    // New permissions alone do not alter the modification date or the size, so being readable
    // counts as a reason of its own. For a file still 100 bytes long with its old date, `changed`
    // is false and `readable` true, and it is reported. An ordinary notice with the same values
    // ends here without a report.
    const bool readable = permissionsHaveBeenChanged && item.isReadable();
    const bool changed = row->updateFileWithAttributes(item.onDisk.modifyDate, item.onDisk.size);
    if (!changed && !readable) return;
    if (delegate()) delegate()->didDetectModificationOfFile(this, row);
}

// Unlike handleSomethingHappenedWithInexistentFile(), this does not queue a test of the folder
// around the item.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleRemovingOfFileWithFSPath(
    const std::string& path) {
    const auto item = observe(path);
    if (item && isInsideSelection(*item)) handleRemovingOfFileInsideSelectedFolder(*item);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleRemovingOfFileInsideSelectedFolder(
    const ObservedItem& item) {
    if (item.onDisk.exists) return;
    auto row = rowAt(item.path);
    if (!row) return;
    // Both stay unset for an item that is no selected folder, which therefore goes straight to the
    // report of its deletion.
    bool deleted = false;
    std::optional<std::string> moved;
    if (pathIsDBPathOfSelectedFolder(item.path.text()))
        testRootDirectoryAtSavedFSPath(item.localPath, &deleted, &moved);
    if (!deleted && !moved) reportDeletion(row);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleCreationOfFileWithFSPath(
    const std::string& path) {
    const auto item = observe(path);
    if (!item) return;
    // Gone again since the event was read: a change of a missing item.
    if (!item->onDisk.exists && !item->onDisk.isOtherKind) {
        handleSomethingHappenedWithInexistentFile(*item);
        return;
    }
    const bool inside = isInsideSelection(*item);
    // A folder made again is tried first because it is still outside the selection; the order of
    // the two conditions matters, since the first one does the work as well as answering.
    if (followSelectedFolderMadeAgain(*item, inside) || !inside) return;
    const auto rows = rowsAt(item->path);
    const auto& row = rows.row;
    if (!row) {
        properlyAddItem(*item, rows);
        return;
    }
    if (replaceRowOfOtherKind(row, *item)) return;
    const auto& onDisk = item->onDisk;
    // An item of another kind can come this far with `exists` false. Its row is then not updated,
    // and the modification is reported all the same.
    const bool changed =
        onDisk.exists && row->updateFileWithAttributes(onDisk.modifyDate, onDisk.size);
    // A file copied in with its folder is stored by the folder's scan before its creation comes
    // here, and waits for its upload already: unchanged since, it has nothing more to journal.
    // (Any row waiting to upload it sends the file as it is then.)
    if (onDisk.exists && !changed && row->file_id() &&
        databaseConnection()->eventJournalHandler()->isThereLaterBackupEventForFileId(
            *row->file_id(), SQLiteDate{}, ""))
        return;
    if (delegate()) delegate()->didDetectModificationOfFile(this, row);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handlePermissionsHaveBeenChangedForFile(
    const std::string& path) {
    const auto item = observe(path);
    // Losing access needs nothing here, so an item goes on only if it can be read now. A folder is
    // compared with its rows, as its contents may have come within reach; a file is reported even
    // with its date and size unchanged.
    if (!item || !item->onDisk.exists || !item->isReadable() || !isInsideSelection(*item)) return;
    if (item->onDisk.isDirectory)
        scanDirectory(item->localPath);
    else
        handleModificationOfFileInsideSelectedFolder(*item, true);
}

// Which ends lie in the selection decides the outcome: from inside to inside is a move, from
// inside to outside a deletion, and from outside to inside an addition. A selected folder is the
// exception, as it is followed even to a place outside the selection. Both ends are looked at now,
// so the result rests on the disk and not on the notice alone.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleRenamingOfFileFromFSPath(
    const std::string& fromPath, const std::string& toPath) {
    const auto from = observe(fromPath);
    const auto to = observe(toPath);
    const bool fromInside = from && isInsideSelection(*from);
    bool toInside = to && isInsideSelection(*to);
    if (fromInside) scheduleRescanOfParentOf(*from);
    if (toInside) {
        scheduleRescanOfParentOf(*to);
    } else if (to && databaseConnection()->fscrHandler()->isExistentNodeWithPath(to->path.text())) {
        // A selected folder came back to its own path: follow it there at once.
        toInside = true;
        handleUpdateOfFolderTree();
    }
    if (fromInside) {
        auto row = rowAt(from->path);
        // True when the renamed item is itself a selected folder and not merely something inside
        // one.
        const bool fromRule = pathIsFSPathOfSelectedFolder(fromPath);
        if (!toInside && !fromRule) {
            // If something is at the old path again, the row is kept, and the folder test queued
            // above compares the two.
            if (row && !from->onDisk.exists) reportDeletion(row);
            return;
        }
        // Without a row there is nothing to move, so the item is added at its new path instead.
        if (!row) {
            if (to) properlyAddItem(*to, rowsAt(to->path));
            return;
        }
        // Off the volume the item is gone from it: only a selected folder is followed there,
        // to be reported deleted.
        const STVFileMovingInformation information(row, to ? to->path.text() : "/");
        if (fromRule) {
            // A selected folder put in the Trash, or one whose new path cannot be observed, counts
            // as deleted and is no longer followed.
            if (!to || STVFileTools::fileIsInsideTrashAtFSPath(toPath)) {
                reportDeletion(row);
                removeFDMappingForSavedFSPath(fromPath);
            } else {
                if (delegate()) delegate()->didDetectMovingOfSelectedFolder(this, information);
                updateFDMappingForSavedFSPath(fromPath, toPath);
                // The folder's exclusions moved with it.
                reloadExclusionsFSPaths();
            }
        } else if (delegate()) {
            delegate()->didDetectMovingOfFile(this, information);
        }
    } else if (toInside) {
        properlyAddItem(*to, rowsAt(to->path));
    }
}

// Joins the two halves of a selected folder's rename when they come as separate notices. With /V/A
// and /V/W selected, moving A into W first brings /V/A, which is gone and is held; then /V/W/A,
// which is there, is taken as its pair, and one move is reported.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleGoodRenamedEventInBrokenSequence(
    const std::string& path) {
    bool flushAtEnd = true;
    const auto item = observe(path);
    // A path outside the selection is not taken as the other half, so whatever is held becomes an
    // ordinary change.
    if (!item || !isInsideSelection(*item)) {
        handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
        return;
    }
    scheduleRescanOfParentOf(*item);
    const bool exists = item->onDisk.exists;
    static const char* kRepairWarning =
        "Advanced renaiming repairing mechanism has worked out in realtime monitor for Mac OS X "
        "10.7. But it was suspected, that this subsystem is excess.";
    if (savedRenamedEventFSPath_) {
        // The held path goes through the volume so that it is compared in the volume's own form.
        // If it has no place there, `row` is null and no pair is made.
        const auto saved = fileTester().placeOf(*savedRenamedEventFSPath_);
        const std::string savedPath = saved ? fileTester().volume()->toLocal(*saved) : "";
        auto row = saved ? rowAt(*saved) : nullptr;
        // A pair needs all three: the new path is there, the held path still has its row, and the
        // held path is that of a selected folder.
        if (exists && row && pathIsFSPathOfSelectedFolder(savedPath)) {
            if (STVFileTools::fileIsInsideTrashAtFSPath(path)) {
                reportDeletion(row);
                removeFDMappingForSavedFSPath(savedPath);
            } else {
                if (delegate()) {
                    delegate()->didDetectMovingOfSelectedFolder(
                        this, STVFileMovingInformation(row, item->path.text()));
                }
                updateFDMappingForSavedFSPath(savedPath, path);
                reloadExclusionsFSPaths();
            }
            flushAtEnd = false;
        } else if (pathIsFSPathOfSelectedFolder(path) && !exists) {
            logWarning(kRepairWarning);
            // Only one half can be held at a time, so the earlier one is settled before this path
            // takes its place.
            handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
            setPendingRenamePath(path);
            flushAtEnd = false;
        }
    } else if (pathIsFSPathOfSelectedFolder(path) && !exists) {
        logWarning(kRepairWarning);
        setPendingRenamePath(path);
        flushAtEnd = false;
    }
    // The notice was neither a pair nor a new half. What is held is settled, and this path itself
    // is left to the test of its folder queued above.
    if (flushAtEnd) handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleReplacementOfItemsAtFSPaths(
    const std::vector<std::string>& paths) {
    // Not followed as a rename is: the rules would name the folder's new place while the service
    // keeps the rules it was given, and what came to the selected path would be outside them.
    bool selectedAmongThem = false;
    for (const auto& path : paths) {
        // Asked before the path is handled, since the handling can change which folders are
        // selected. The tree is then updated once, after all the paths.
        selectedAmongThem = selectedAmongThem || pathIsFSPathOfSelectedFolder(path);
        handleReplacementOfItemAtFSPath(path);
    }
    if (selectedAmongThem) handleUpdateOfFolderTree();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleReplacementOfItemAtFSPath(
    const std::string& path) {
    const auto item = observe(path);
    if (!item) return;
    if (!item->onDisk.exists) {
        handleSomethingHappenedWithInexistentFile(*item);
        return;
    }
    const bool inside = isInsideSelection(*item);
    if (item->onDisk.isDirectory && followSelectedFolderMadeAgain(*item, inside)) return;
    if (!inside) return;
    scheduleRescanOfParentOf(*item);
    const auto rows = rowsAt(item->path);
    const auto& row = rows.row;
    if (!row) {
        properlyAddItem(*item, rows);
        return;
    }
    if (replaceRowOfOtherKind(row, *item)) return;
    // The same size and date prove nothing about an item that was replaced, so a file is reported
    // without comparing them, and a folder is compared at every level.
    if (row->is_folder())
        compareReplacedTree(item->localPath);
    else if (delegate())
        delegate()->didDetectModificationOfFile(this, row);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::compareReplacedTree(
    const std::string& folderFSPath) {
    // Every level: a file of the same name, size and date below the other folder is still
    // another file.
    std::vector<std::string> folders{folderFSPath};
    // A list of folders still to visit takes the place of recursion: each test hands back in
    // `below` the rows of the subfolders to go down into.
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        Files added, changed, deleted, below;
        // A failed test ends the walk only when work has been told to stop. After another failure,
        // such as a folder held by its file system, what was found is still reported, the held
        // folders are put off, and the walk goes on.
        if (!fileTester().testReplacedFolderAtFSPathAppendingArraysOfFiles(folder, added, changed,
                                                                           deleted, below) &&
            !STVFileTester::shouldContinueAnyOperation())
            return;
        reportFolderDifferences(added, changed, deleted);
        for (const auto& held : fileTester().takeHeldFolders()) deferHeldFolder(held);
        for (const auto& row : below) {
            if (const auto local = fileTester().createFSPathForDBPath(row->filePath().value_or("")))
                folders.push_back(*local);
        }
    }
}

// Outside a run of events the folder is tested at once. During a run the path is noted and tested
// at the end, once however many events ask for it: three events for one folder lead to one test.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::scanDirectory(const std::string& path) {
    if (!inRun_) {
        reportFolderTest(path);
        return;
    }
    if (std::find(foldersToTestAfterRun_.begin(), foldersToTestAfterRun_.end(), path) ==
        foldersToTestAfterRun_.end())
        foldersToTestAfterRun_.push_back(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::willHandleRunOfEvents(
    STVAppleFSEventWatcher* watcher) {
    // Set before the base class opens the run and cleared after it has closed it, so a test asked
    // for in between is put off.
    inRun_ = true;
    STVRealtimeFileSystemEventMonitorForMacOSXBase::willHandleRunOfEvents(watcher);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didHandleRunOfEvents(
    STVAppleFSEventWatcher* watcher, bool moreFollow) {
    STVRealtimeFileSystemEventMonitorForMacOSXBase::didHandleRunOfEvents(watcher, moreFollow);
    inRun_ = false;
    // Taken out and emptied in one step, so the next run starts with an empty list and a run
    // without folders ends here.
    const auto folders = std::exchange(foldersToTestAfterRun_, {});
    if (folders.empty()) return;
    // Every folder is compared first, then what they found is reported as one run of its own
    // (one commit), as it was inside the run of events.
    struct Found {
        Files added, changed, deleted;
    };
    std::vector<Found> found(folders.size());
    // Each result keeps the index of its folder, so the reports go out in the order in which the
    // folders were asked for.
    for (std::size_t i = 0; i < folders.size(); ++i)
        fileTester().testFolderAtFSPathAppendingArraysOfFiles(folders[i], found[i].added,
                                                              found[i].changed, found[i].deleted);
    for (const auto& held : fileTester().takeHeldFolders()) deferHeldFolder(held);
    // The watcher looks at the new and changed files again as it stores them: they are looked
    // at here, in one bounded call, before the run's transaction opens.
    std::vector<std::string> paths;
    // The deleted rows are left out because there is nothing on the disk to look at, and so are
    // rows without a path, which would otherwise lead to a place that is not theirs.
    if (const auto& volume = fileTester().volume()) {
        for (const auto& each : found)
            for (const auto* files : {&each.added, &each.changed})
                for (const auto& file : *files)
                    if (const auto place = VolumePath::parseLoosely(file->filePath().value_or(""));
                        place && !file->filePath()->empty())
                        paths.push_back(volume->toLocal(*place));
    }
    // Kept to the end of the method, so that the looks stay at hand while the reports below are
    // made.
    const RunLooks::Also looks(paths);
    if (delegate()) delegate()->willReportRunOfChanges(this);
    for (const auto& each : found) reportFolderDifferences(each.added, each.changed, each.deleted);
    if (delegate()) delegate()->didReportRunOfChanges(this, moreFollow);
}

// New rows.

STVDBFileTableHandler::RowsAtPath STVRealtimeFileSystemEventMonitorForMac107AndLater::rowsAt(
    const VolumePath& path) {
    return databaseConnection()->fileHandler()->rowsAtPath(path);
}

// Expects the rows the caller has just read for the same path. With a row there, the item is
// handled as a replacement; without a row for its folder, the missing folders above are made
// first, because a new row needs its parent's id. An item gone in the meantime is passed over.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::properlyAddItem(
    const ObservedItem& item, const STVDBFileTableHandler::RowsAtPath& rows) {
    if (!item.onDisk.exists) return;
    // Moved onto an item the table holds: that item was replaced, whatever its size and date.
    if (const auto& row = rows.row) {
        if (replaceRowOfOtherKind(row, item)) return;
        if (row->is_folder())
            scanDirectory(item.localPath);
        else if (delegate())
            delegate()->didDetectModificationOfFile(this, row);
        return;
    }
    // The root's row is the configurator's; it is never made here.
    if (item.path.isRoot()) return;
    auto parent = rows.parent ? rows.parent : addMissingFolder(item.path.parent(), item.path);
    if (!parent) {
        logError("Attempted to create a file with a parent that is not in the DB.");
        return;
    }
    if (auto file = createNewDrivenFile(item, *parent); file && delegate())
        delegate()->didDetectAdditionOfFile(this, file);
}

// Climbs by calling itself until it meets a folder that has a row, then makes and reports the
// missing ones on the way back down. For /a/b/c/f with only /a in the table, the call for /a/b/c
// calls itself for /a/b, which finds /a; so /a/b is reported first and /a/b/c second. The root is
// not made, so a table without its row gives null all the way back.
STVRealtimeFileSystemEventMonitorForMac107AndLater::File
STVRealtimeFileSystemEventMonitorForMac107AndLater::addMissingFolder(const VolumePath& folder,
                                                                     const VolumePath& below) {
    // Only an item observed on the volume leads here.
    const auto& volume = fileTester().volume();
    if (!volume) return nullptr;
    File parent;
    if (!folder.isRoot()) {
        const auto rows = rowsAt(folder.parent());
        parent = rows.row ? rows.row : addMissingFolder(folder.parent(), folder);
    }
    const auto item = ObservedItem::at(*volume, folder);
    File added = parent ? createNewDrivenFile(item, *parent) : nullptr;
    if (!added) {
        logError("Can not create parent file: `" + folder.text() + "' for file: `" + below.text() +
                 "'");
        return nullptr;
    }
    // The missing folder is found by a test of the folder that holds it.
    scheduleRescanOfParentOf(item);
    // And reported first, so that it is stored before a row that points at it.
    if (delegate()) delegate()->didDetectAdditionOfFile(this, added);
    return added;
}

// Null comes back for an item that is gone, a file that cannot be read, or a parent without an id;
// callers then report no addition.
STVRealtimeFileSystemEventMonitorForMac107AndLater::File
STVRealtimeFileSystemEventMonitorForMac107AndLater::createNewDrivenFile(
    const ObservedItem& item, const STVDrivenFile& parent) {
    // Only a file the agent can read is backed up; its folder is followed all the same.
    if (!item.onDisk.exists || !parent.file_id() ||
        (!item.onDisk.isDirectory && !item.isReadable()))
        return nullptr;
    return fileTester().properlyCreateDrivenFileWithFSPath(item, parent);
}

// Deferred rescans.

void STVRealtimeFileSystemEventMonitorForMac107AndLater::scheduleRescanOfParentOf(
    const ObservedItem& item) {
    // The folder of an item is there while the item is, and is judged by its path alone; its
    // local path is the item's folder.
    const std::string folder = std::filesystem::path(item.localPath).parent_path().native();
    STVItemOnDisk folderOnDisk;
    folderOnDisk.exists = folderOnDisk.isDirectory = true;
    // The root has no folder above it, so it is ruled out before its parent is asked for.
    const bool inside =
        !item.path.isRoot() && selection::contains(item.path.parent(), folderOnDisk,
                                                   selectedFolders_, fileTester().exclusions());
    // popAndScanFolder() takes this lock again on the same thread while it is held here, so it has
    // to be a recursive one.
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    auto& list = listOfFoldersThatShouldBeScanned_;
    auto& byPath = dictionaryOfFoldersThatShouldBeScanned_;
    const auto known = byPath.find(folder);
    // A folder already listed is taken out and put back at the front with a new date, so each
    // notice pushes its test further off. With notices at 0 and 1 seconds, the test is due one
    // full delay after the second.
    if (known != byPath.end()) list.erase(std::find(list.begin(), list.end(), known->second));
    // A folder that is no longer in the selection also loses the test it was waiting for.
    if (!inside) {
        if (known != byPath.end()) byPath.erase(known);
        return;
    }
    auto entry = known != byPath.end() ? known->second
                                       : std::make_shared<STVFolderThatDeferredForScanning>();
    entry->setFsPath(folder);
    entry->setRescanDate(scheduler().now() + seconds(kDeferredRescanDelay));
    list.push_front(entry);
    byPath[folder] = entry;
    // If a timer is set, it reaches this folder in its turn. If none is, this call sets one for
    // the entry at the back of the list.
    if (!rescanWasScheduled_) popAndScanFolder();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::deferHeldFolder(
    const std::string& folderFSPath) {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    auto& list = listOfFoldersThatShouldBeScanned_;
    auto& byPath = dictionaryOfFoldersThatShouldBeScanned_;
    // Due one read limit from now, which gives the file system that held the folder time to answer
    // before it is tried again.
    const auto due = scheduler().now() + BoundedRead::limit();
    const auto known = byPath.find(folderFSPath);
    // A test due sooner stays as it is.
    if (known != byPath.end()) {
        if (known->second->rescanDate() <= due) return;
        list.erase(std::find(list.begin(), list.end(), known->second));
    }
    auto entry = known != byPath.end() ? known->second
                                       : std::make_shared<STVFolderThatDeferredForScanning>();
    entry->setFsPath(folderFSPath);
    entry->setRescanDate(due);
    // Newest first, the one due first last: in its place by its date.
    const auto place = std::find_if(list.begin(), list.end(),
                                    [&](const auto& other) { return other->rescanDate() <= due; });
    // With dates 20, 12, 8 and 3 in the list and 10 for this folder, the search stops at 8 and the
    // entry goes in before it, giving 20, 12, 10, 8, 3. If no date is that early, it goes to the
    // very end and is the next one tested.
    list.insert(place, entry);
    byPath[folderFSPath] = entry;
    if (!rescanWasScheduled_) popAndScanFolder();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::folderTestWasHeld(
    const std::string& folderFSPath) {
    deferHeldFolder(folderFSPath);
}

// Tests the folder at the back of the list if it is due, then comes back through a timer without
// delay, so that the run loop gets a turn between two tests. An empty list leaves no timer set;
// the next folder put on the list starts one.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::popAndScanFolder() {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    rescanWasScheduled_ = false;
    auto& list = listOfFoldersThatShouldBeScanned_;
    if (list.empty()) return;
    // A copy of the pointer and not a reference, because the entry is still used after it has left
    // both the list and the map.
    const auto entry = list.back();
    const auto due = entry->rescanDate() - scheduler().now();
    // Due at its very date too: a timer fires at its date, not after it.
    if (due <= platform::Scheduler::Duration::zero()) {
        // Taken off the list first: a test its file system holds puts the folder back on it.
        list.erase(std::find(list.begin(), list.end(), entry));
        dictionaryOfFoldersThatShouldBeScanned_.erase(entry->fsPath());
        reportFolderTest(entry->fsPath());
        scheduleRescan(0.0);
    } else {
        // Not due yet, so the timer is set for what remains: at 27 seconds with a date of 30, it
        // is set for 3.
        scheduleRescan(std::chrono::duration<double>(due).count());
    }
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::scheduleRescan(double delay) {
    rescanWasScheduled_ = true;
    // Cancelling the earlier timer keeps it to one at a time, whichever path leads here.
    platform::Scheduler::cancel(pendingPop_);
    pendingPop_ = scheduler().after(seconds(delay), [this] { popAndScanFolder(); });
}

// Takes up the folders still listed from before the stream was released. Those whose dates have
// passed by now are tested one after another.
void STVRealtimeFileSystemEventMonitorForMac107AndLater::activateRescanOfFolders() {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    rescanWasScheduled_ = false;
    popAndScanFolder();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::invalidateRescanOfFolders() {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    platform::Scheduler::cancel(pendingPop_);
    rescanWasScheduled_ = false;
    // A scheduler that was given is kept, and the timer of a held rename half goes on running on
    // it.
    if (!schedulerWasGiven_) {
        // The stream is set up again on the file-watcher thread, which may be a new one by
        // then: the next scheduler is made on it. A pending rename half is flushed there too.
        platform::Scheduler::cancel(pendingRenameFlush_);
        scheduler_.reset();
    }
}

std::vector<std::string>
STVRealtimeFileSystemEventMonitorForMac107AndLater::foldersThatShouldBeScanned() const {
    // The lock covers the copying. The paths run from the front of the list to the back, so the
    // folder to be tested next comes last.
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    std::vector<std::string> paths;
    for (const auto& entry : listOfFoldersThatShouldBeScanned_) paths.push_back(entry->fsPath());
    return paths;
}
