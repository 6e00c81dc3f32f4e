#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac107AndLater.h"

#include <algorithm>
#include <chrono>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVFSCRNode.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/watch/STVAppleFSEventWatcher.h"
#include "agent/watch/STVFileTester.h"
#include "agent/watch/STVItemOnDisk.h"
#include "common/MountPoints.h"
#include "common/STVFileTools.h"
#include "common/STVStovariTools.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"

namespace {

platform::Scheduler::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Scheduler::Duration>(
        std::chrono::duration<double>(value));
}

void erase(std::vector<std::string>& paths, const std::string& path) {
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

}  // namespace

STVRealtimeFileSystemEventMonitorForMac107AndLater::
    STVRealtimeFileSystemEventMonitorForMac107AndLater(
        STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry)
    : STVRealtimeFileSystemEventMonitorForMacOSXBase(databaseConnection, std::move(deviceEntry)) {}

STVRealtimeFileSystemEventMonitorForMac107AndLater::
    ~STVRealtimeFileSystemEventMonitorForMac107AndLater() {
    platform::Scheduler::cancel(pendingPop_);
    platform::Scheduler::cancel(pendingRenameFlush_);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::setScheduler(
    std::shared_ptr<platform::Scheduler> scheduler) {
    schedulerWasGiven_ = static_cast<bool>(scheduler);
    scheduler_ = std::move(scheduler);
}

platform::Scheduler& STVRealtimeFileSystemEventMonitorForMac107AndLater::scheduler() {
    if (!scheduler_)
        scheduler_ =
            platform::RunLoopScheduler::keeping(platform::RunLoop::current().shared_from_this());
    return *scheduler_;
}

// Selected folders.

void STVRealtimeFileSystemEventMonitorForMac107AndLater::recomputeSelectedFolders() {
    std::vector<std::string> selected;
    for (const auto& [path, fd] : fileDescriptorsBySavedPaths()) selected.push_back(path);
    selected.insert(selected.end(), fsPathsOfInaccessibleSelectedFolders_.begin(),
                    fsPathsOfInaccessibleSelectedFolders_.end());
    fsPathsOfSelectedFolders_ = std::move(selected);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::updateFDMappingForSavedFSPath(
    const std::string& savedPath, const std::string& newPath) {
    if (STVItemOnDisk::isReadable(newPath)) {
        erase(fsPathsOfInaccessibleSelectedFolders_, newPath);
        STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFDMappingForSavedFSPath(savedPath,
                                                                                      newPath);
    } else {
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
        const auto item = STVItemOnDisk::atPath(path);
        (item.exists && STVItemOnDisk::isReadable(path) ? readable : rest).push_back(path);
    }
    fsPathsOfInaccessibleSelectedFolders_ = std::move(rest);
    STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFileDescriptorsBySavedPathsWithFSPaths(
        readable);
    recomputeSelectedFolders();
}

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
    if (!paths.empty()) {
        appleFSEventWatcher()->setupFSEventsWithPaths({fileTester().createFSPathForDBPath("/")},
                                                      fsEventStreamFlags(),
                                                      fsEventCallbacksFrequency(), paths);
    }
    activateRescanOfFolders();
    if (savedRenamedEventFSPath_) setPendingRenamePath(savedRenamedEventFSPath_);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::releaseFSEvents() {
    invalidateRescanOfFolders();
    STVRealtimeFileSystemEventMonitorForMacOSXBase::releaseFSEvents();
}

bool STVRealtimeFileSystemEventMonitorForMac107AndLater::fileIsInsideStovariAtFSPath(
    const std::string& path) const {
    const auto& tester = fileTester();
    return tester.isOnVolume(path) && !tester.isAgentOwnFile(path) &&
           STVStovariTools::fileIsInsideStovariAtFSPath(path, tester.createFSPathForDBPath("/"),
                                                        fsPathsOfSelectedFolders_,
                                                        tester.exclusionsFSPaths());
}

// Callbacks.

unsigned STVRealtimeFileSystemEventMonitorForMac107AndLater::takenCallbacks() const {
    return kEventsWereDroppedInRootDirectory | kFileWasModified | kFileWasRemoved |
           kFileWasCreated | kFileWasRenamed | kPermissionsHaveBeenChanged |
           kSomethingHappenedWithExistentFile | kSomethingHappenedWithInexistentFile |
           kFileMightBeRenamed | kGoodRenamedEventInBrokenSequence;
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    didDetectThatSomethingHappenedWithExistentFile(STVAppleFSEventWatcher*, const std::string& path,
                                                   bool isDirectory) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleSomethingHappenedWithExistentFile(path, isDirectory);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    didDetectThatSomethingHappenedWithInexistentFile(STVAppleFSEventWatcher*,
                                                     const std::string& path) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleSomethingHappenedWithInexistentFile(path);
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
    handleGoodRenamedEventInBrokenSequence(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::didDetectThatFileWasModified(
    STVAppleFSEventWatcher*, const std::string& path, bool isDirectory) {
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    handleModificationOfFileWithFSPath(path, isDirectory, false);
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
    handlePermissionsHaveBeenChangedForFile(path);
}

// Handling.

STVRealtimeFileSystemEventMonitorForMac107AndLater::File
STVRealtimeFileSystemEventMonitorForMac107AndLater::rowAtFSPath(const std::string& fsPath) {
    const auto dbPath = fileTester().volume().fromLocal(fsPath);
    return dbPath ? databaseConnection()->fileHandler()->fileWithPath(*dbPath) : nullptr;
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::reportDeletion(const File& file) {
    if (delegate()) delegate()->didDetectDeletionOfFile(this, file);
}

bool STVRealtimeFileSystemEventMonitorForMac107AndLater::followSelectedFolderMadeAgain(
    const std::string& fsPath) {
    if (!fileTester().isOnVolume(fsPath) || fileIsInsideStovariAtFSPath(fsPath)) return false;
    const auto dbPath = fileTester().createDBPathForFSPath(fsPath);
    const auto rule = databaseConnection()->fscrHandler()->nodeWithPath(dbPath);
    if (!rule || rule->exclude() || !STVItemOnDisk::atPath(fsPath).isDirectory) return false;
    handleUpdateOfFolderTree();
    properlyAddFileWithDBPath(dbPath);
    return true;
}

bool STVRealtimeFileSystemEventMonitorForMac107AndLater::replaceRowOfOtherKind(
    const File& row, const STVItemOnDisk& item, const std::string& dbPath) {
    if (!item.exists || item.isDirectory == row->is_folder()) return false;
    reportDeletion(row);
    if (auto file = createNewDrivenFileWithDBPath(dbPath); file && delegate())
        delegate()->didDetectAdditionOfFile(this, file);
    return true;
}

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

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence() {
    if (!savedRenamedEventFSPath_) return;
    const std::string saved = *savedRenamedEventFSPath_;
    setPendingRenamePath(std::nullopt);
    const auto item = STVItemOnDisk::atPath(saved);
    if (item.exists)
        handleSomethingHappenedWithExistentFile(saved, item.isDirectory);
    else
        handleSomethingHappenedWithInexistentFile(saved);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleSomethingHappenedWithExistentFile(
    const std::string& path, bool isDirectory) {
    if (isDirectory && followSelectedFolderMadeAgain(path)) return;
    if (!fileIsInsideStovariAtFSPath(path)) return;
    scheduleRescanOfParentOfFile(path);
    if (!isDirectory) {
        handleModificationOfFileWithFSPath(path, false, false);
        return;
    }
    // A folder the table does not hold (moved in whole) is added, and the scanner takes what
    // it holds at once; a known one is compared with its rows.
    const auto dbPath = fileTester().createDBPathForFSPath(path);
    const auto row = rowAtFSPath(path);
    if (!row)
        properlyAddFileWithDBPath(dbPath);
    else if (!replaceRowOfOtherKind(row, STVItemOnDisk::atPath(path), dbPath))
        scanDirectory(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleSomethingHappenedWithInexistentFile(
    const std::string& path) {
    if (!fileIsInsideStovariAtFSPath(path)) return;
    scheduleRescanOfParentOfFile(path);
    handleRemovingOfFileInsideSelectedFolderWithFSPath(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleModificationOfFileWithFSPath(
    const std::string& path, bool isDirectory, bool permissionsHaveBeenChanged) {
    if (fileIsInsideStovariAtFSPath(path)) {
        handleModificationOfFileInsideSelectedFolderWithFSPath(path, isDirectory,
                                                               permissionsHaveBeenChanged);
    }
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    handleModificationOfFileInsideSelectedFolderWithFSPath(const std::string& path, bool,
                                                           bool permissionsHaveBeenChanged) {
    const auto dbPath = fileTester().createDBPathForFSPath(path);
    auto row = rowAtFSPath(path);
    const auto item = STVItemOnDisk::atPath(path);
    if (!item.exists) {
        if (!row) return;
        bool deleted = false;
        std::optional<std::string> moved;
        if (pathIsDBPathOfSelectedFolder(dbPath))
            testRootDirectoryAtSavedFSPath(path, &deleted, &moved);
        if (!deleted && !moved) reportDeletion(row);
        return;
    }
    if (!row) {
        properlyAddFileWithDBPath(dbPath);
        return;
    }
    if (replaceRowOfOtherKind(row, item, dbPath)) return;
    const bool readable = permissionsHaveBeenChanged && STVItemOnDisk::isReadable(path);
    const bool changed = row->updateFileWithAttributes(item.modifyDate, item.size);
    if (!changed && !readable) return;
    if (delegate()) delegate()->didDetectModificationOfFile(this, row);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleRemovingOfFileWithFSPath(
    const std::string& path) {
    if (fileIsInsideStovariAtFSPath(path)) handleRemovingOfFileInsideSelectedFolderWithFSPath(path);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::
    handleRemovingOfFileInsideSelectedFolderWithFSPath(const std::string& path) {
    if (STVItemOnDisk::atPath(path).exists) return;
    auto row = rowAtFSPath(path);
    if (!row) return;
    bool deleted = false;
    std::optional<std::string> moved;
    if (pathIsDBPathOfSelectedFolder(*row->filePath()))
        testRootDirectoryAtSavedFSPath(path, &deleted, &moved);
    if (!deleted && !moved) reportDeletion(row);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleCreationOfFileWithFSPath(
    const std::string& path) {
    if (followSelectedFolderMadeAgain(path)) return;
    if (!fileIsInsideStovariAtFSPath(path)) return;
    auto row = rowAtFSPath(path);
    if (!row) {
        properlyAddFileWithDBPath(fileTester().createDBPathForFSPath(path));
        return;
    }
    const auto item = STVItemOnDisk::atPath(path);
    if (replaceRowOfOtherKind(row, item, fileTester().createDBPathForFSPath(path))) return;
    const bool changed = item.exists && row->updateFileWithAttributes(item.modifyDate, item.size);
    // A file copied in with its folder is stored by the folder's scan before its creation comes
    // here, and waits for its upload already: unchanged since, it has nothing more to journal.
    // (Any row waiting to upload it sends the file as it is then.)
    if (item.exists && !changed && row->file_id() &&
        databaseConnection()->eventJournalHandler()->isThereLaterBackupEventForFileId(
            *row->file_id(), SQLiteDate{}, ""))
        return;
    if (delegate()) delegate()->didDetectModificationOfFile(this, row);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handlePermissionsHaveBeenChangedForFile(
    const std::string& path) {
    const auto item = STVItemOnDisk::atPath(path);
    if (!item.exists || !STVItemOnDisk::isReadable(path) || !fileIsInsideStovariAtFSPath(path))
        return;
    if (item.isDirectory)
        scanDirectory(path);
    else
        handleModificationOfFileWithFSPath(path, false, true);
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleRenamingOfFileFromFSPath(
    const std::string& from, const std::string& to) {
    const bool fromInside = fileIsInsideStovariAtFSPath(from);
    bool toInside = fileIsInsideStovariAtFSPath(to);
    if (fromInside) scheduleRescanOfParentOfFile(from);
    if (toInside) {
        scheduleRescanOfParentOfFile(to);
    } else if (fileTester().isOnVolume(to) &&
               databaseConnection()->fscrHandler()->isExistentNodeWithPath(
                   fileTester().createDBPathForFSPath(to))) {
        // A selected folder came back to its own path: follow it there at once.
        toInside = true;
        handleUpdateOfFolderTree();
    }
    if (fromInside) {
        auto row = rowAtFSPath(from);
        const bool fromRule = pathIsFSPathOfSelectedFolder(from);
        if (!toInside && !fromRule) {
            if (row && !STVItemOnDisk::atPath(from).exists) reportDeletion(row);
            return;
        }
        const auto toDBPath = fileTester().createDBPathForFSPath(to);
        if (!row) {
            properlyAddFileWithDBPath(toDBPath);
            return;
        }
        const STVFileMovingInformation information(row, toDBPath);
        if (fromRule) {
            if (STVFileTools::fileIsInsideTrashAtFSPath(to) || !fileTester().isOnVolume(to)) {
                reportDeletion(row);
                removeFDMappingForSavedFSPath(from);
            } else {
                if (delegate()) delegate()->didDetectMovingOfSelectedFolder(this, information);
                updateFDMappingForSavedFSPath(from, to);
                // The folder's exclusions moved with it.
                reloadExclusionsFSPaths();
            }
        } else if (delegate()) {
            delegate()->didDetectMovingOfFile(this, information);
        }
    } else if (toInside) {
        properlyAddFileWithDBPath(fileTester().createDBPathForFSPath(to));
    }
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::handleGoodRenamedEventInBrokenSequence(
    const std::string& path) {
    bool flushAtEnd = true;
    if (!fileIsInsideStovariAtFSPath(path)) {
        handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
        return;
    }
    scheduleRescanOfParentOfFile(path);
    const bool exists = STVItemOnDisk::atPath(path).exists;
    static const char* kRepairWarning =
        "Advanced renaiming repairing mechanism has worked out in realtime monitor for Mac OS X "
        "10.7. But it was suspected, that this subsystem is excess.";
    if (savedRenamedEventFSPath_) {
        const std::string saved = MountPoints::standardizedPath(*savedRenamedEventFSPath_);
        auto row = rowAtFSPath(saved);
        if (exists && row && pathIsFSPathOfSelectedFolder(saved)) {
            const auto dbPath = fileTester().createDBPathForFSPath(path);
            if (STVFileTools::fileIsInsideTrashAtFSPath(path)) {
                reportDeletion(row);
                removeFDMappingForSavedFSPath(saved);
            } else {
                if (delegate()) {
                    delegate()->didDetectMovingOfSelectedFolder(
                        this, STVFileMovingInformation(row, dbPath));
                }
                updateFDMappingForSavedFSPath(saved, path);
                reloadExclusionsFSPaths();
            }
            flushAtEnd = false;
        } else if (pathIsFSPathOfSelectedFolder(path) && !exists) {
            logWarning(kRepairWarning);
            handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
            setPendingRenamePath(path);
            flushAtEnd = false;
        }
    } else if (pathIsFSPathOfSelectedFolder(path) && !exists) {
        logWarning(kRepairWarning);
        setPendingRenamePath(path);
        flushAtEnd = false;
    }
    if (flushAtEnd) handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::scanDirectory(const std::string& path) {
    reportFolderTest(path);
}

// New rows.

void STVRealtimeFileSystemEventMonitorForMac107AndLater::properlyAddFileWithDBPath(
    const std::string& dbPath) {
    const auto fsPath = fileTester().createFSPathForDBPath(dbPath);
    const auto item = STVItemOnDisk::atPath(fsPath);
    if (!item.exists) return;
    // Moved onto an item the table holds: that item was replaced, whatever its size and date.
    if (auto row = rowAtFSPath(fsPath)) {
        if (replaceRowOfOtherKind(row, item, dbPath)) return;
        if (row->is_folder())
            scanDirectory(fsPath);
        else if (delegate())
            delegate()->didDetectModificationOfFile(this, row);
        return;
    }
    if (auto file = createNewDrivenFileWithDBPath(dbPath); file && delegate())
        delegate()->didDetectAdditionOfFile(this, file);
}

STVRealtimeFileSystemEventMonitorForMac107AndLater::File
STVRealtimeFileSystemEventMonitorForMac107AndLater::createNewDrivenFileWithDBPath(
    const std::string& dbPath) {
    // The root's row is the configurator's; it is never made here.
    if (dbPath == "/") return nullptr;
    const std::string parentPath = watch_paths::parentOf(dbPath);
    auto parent = databaseConnection()->fileHandler()->fileWithPath(
        VolumePath::parseLoosely(parentPath).value_or(VolumePath()));
    if (!parent) {
        parent = createNewDrivenFileWithDBPath(parentPath);
        if (!parent) {
            logError("Can not create parent file: `" + parentPath + "' for file: `" + dbPath + "'");
        } else {
            // The missing folder is found by a test of the folder that holds it.
            scheduleRescanOfParentOfFile(fileTester().createFSPathForDBPath(parentPath));
            // And reported first, so that it is stored before a row that points at it.
            if (delegate()) delegate()->didDetectAdditionOfFile(this, parent);
        }
    }
    if (!parent) {
        logError("Attempted to create a file with a parent that is not in the DB.");
        return nullptr;
    }
    return createNewDrivenFileWithDBPath(dbPath, parent->file_id());
}

STVRealtimeFileSystemEventMonitorForMac107AndLater::File
STVRealtimeFileSystemEventMonitorForMac107AndLater::createNewDrivenFileWithDBPath(
    const std::string& dbPath, const std::optional<std::string>& parentId) {
    const auto fsPath = fileTester().createFSPathForDBPath(dbPath);
    const auto item = STVItemOnDisk::atPath(fsPath);
    if (!item.exists || !parentId) return nullptr;
    STVDrivenFile parent;
    parent.setFile_id(parentId);
    return fileTester().properlyCreateDrivenFileWithFSPath(
        fsPath, item.isDirectory, item, watch_paths::lastComponentOf(dbPath), parent);
}

// Deferred rescans.

void STVRealtimeFileSystemEventMonitorForMac107AndLater::scheduleRescanOfParentOfFile(
    const std::string& path) {
    const std::string folder = watch_paths::parentOf(path);
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    auto& list = listOfFoldersThatShouldBeScanned_;
    auto& byPath = dictionaryOfFoldersThatShouldBeScanned_;
    const auto known = byPath.find(folder);
    if (known != byPath.end()) list.erase(std::find(list.begin(), list.end(), known->second));
    if (!fileIsInsideStovariAtFSPath(folder)) {
        if (known != byPath.end()) byPath.erase(known);
        return;
    }
    auto entry = known != byPath.end() ? known->second
                                       : std::make_shared<STVFolderThatDeferredForScanning>();
    entry->setFsPath(folder);
    entry->setRescanDate(scheduler().now() + seconds(kDeferredRescanDelay));
    list.push_front(entry);
    byPath[folder] = entry;
    if (!rescanWasScheduled_) popAndScanFolder();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::popAndScanFolder() {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    rescanWasScheduled_ = false;
    auto& list = listOfFoldersThatShouldBeScanned_;
    if (list.empty()) return;
    const auto entry = list.back();
    const auto due = entry->rescanDate() - scheduler().now();
    // Due at its very date too: a timer fires at its date, not after it.
    if (due <= platform::Scheduler::Duration::zero()) {
        reportFolderTest(entry->fsPath());
        list.erase(std::find(list.begin(), list.end(), entry));
        dictionaryOfFoldersThatShouldBeScanned_.erase(entry->fsPath());
        scheduleRescan(0.0);
    } else {
        scheduleRescan(std::chrono::duration<double>(due).count());
    }
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::scheduleRescan(double delay) {
    rescanWasScheduled_ = true;
    platform::Scheduler::cancel(pendingPop_);
    pendingPop_ = scheduler().after(seconds(delay), [this] { popAndScanFolder(); });
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::activateRescanOfFolders() {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    rescanWasScheduled_ = false;
    popAndScanFolder();
}

void STVRealtimeFileSystemEventMonitorForMac107AndLater::invalidateRescanOfFolders() {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    platform::Scheduler::cancel(pendingPop_);
    rescanWasScheduled_ = false;
    if (!schedulerWasGiven_) {
        // The stream is set up again on the file-watcher thread, which may be a new one by
        // then: the next scheduler is made on it. A pending rename half is flushed there too.
        platform::Scheduler::cancel(pendingRenameFlush_);
        scheduler_.reset();
    }
}

std::vector<std::string>
STVRealtimeFileSystemEventMonitorForMac107AndLater::foldersThatShouldBeScanned() const {
    std::lock_guard lock(listOfFoldersThatShouldBeScannedLock_);
    std::vector<std::string> paths;
    for (const auto& entry : listOfFoldersThatShouldBeScanned_) paths.push_back(entry->fsPath());
    return paths;
}
