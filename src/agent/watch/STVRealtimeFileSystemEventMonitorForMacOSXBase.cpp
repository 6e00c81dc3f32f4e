/*
 * Keeps one open descriptor per selected folder beside a file-system event stream, so that a
 * folder that is renamed or deleted can still be traced from its saved path. updateFSPathsToWatch
 * drives a restart: it stops the stream, follows the mount table, rebuilds the descriptors,
 * reloads the exclusions and opens the stream again. Differences found by the file tester and by
 * the descriptors go to the delegate as deletions, additions, changes or moves. The descriptor map
 * is shared under fileDescriptorsLock_, which must be re-entrant because the rebuild holds it
 * while calling methods that take it again.
 */
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMacOSXBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/watch/OtherFileSystems.h"
#include "agent/watch/STVAppleFSEventWatcher.h"
#include "agent/watch/STVFileTester.h"
#include "agent/watch/STVItemOnDisk.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "platform/FileFacts.h"
#include "platform/RunLoop.h"

// The tester is built from the member deviceEntry_ because the parameter has been moved from by
// then. Members are initialised in declaration order, so deviceEntry_ has to stay declared ahead
// of fileTester_.
STVRealtimeFileSystemEventMonitorForMacOSXBase::STVRealtimeFileSystemEventMonitorForMacOSXBase(
    STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry)
    : databaseConnection_(databaseConnection),
      deviceEntry_(std::move(deviceEntry)),
      fileTester_(std::make_unique<STVFileTester>(databaseConnection, deviceEntry_)),
      appleFSEventWatcher_(STVAppleFSEventWatcher::create()) {
    appleFSEventWatcher_->setAppleFSEventWatcherDelegate(this);
}

STVRealtimeFileSystemEventMonitorForMacOSXBase::~STVRealtimeFileSystemEventMonitorForMacOSXBase() {
    // The mount table callback holds a weak pointer to alive_ and does nothing once it has
    // expired, so this goes first, before the watch itself is dropped.
    alive_.reset();
    mountTableWatch_.reset();
    // The watcher holds a plain pointer to this object. It is cleared before the stream is
    // released, so that nothing delivered during the release reaches an object half destroyed.
    appleFSEventWatcher_->setAppleFSEventWatcherDelegate(nullptr);
    appleFSEventWatcher_->releaseFSEvents();
    // Named with its class because a derived override can no longer run here: the derived part is
    // already destroyed.
    STVRealtimeFileSystemEventMonitorForMacOSXBase::resetFileDescriptorsBySavedPaths();
}

// The mode and the thread containers live in the watcher alone, with no copy here. An empty mode
// is read by mountTableChanged as a stopped device.
std::string STVRealtimeFileSystemEventMonitorForMacOSXBase::runLoopMode() const {
    return appleFSEventWatcher_->runLoopMode();
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::setRunLoopMode(std::string mode) {
    appleFSEventWatcher_->setRunLoopMode(std::move(mode));
}

std::shared_ptr<STVThreadContainer>
STVRealtimeFileSystemEventMonitorForMacOSXBase::threadContainer() const {
    return appleFSEventWatcher_->threadContainer();
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::setThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    appleFSEventWatcher_->setThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer>
STVRealtimeFileSystemEventMonitorForMacOSXBase::fsEventQueueThreadContainer() const {
    return appleFSEventWatcher_->fsEventQueueThreadContainer();
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::setFsEventQueueThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    appleFSEventWatcher_->setFsEventQueueThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer>
STVRealtimeFileSystemEventMonitorForMacOSXBase::fsEventCollectorThreadContainer() const {
    return appleFSEventWatcher_->fsEventCollectorThreadContainer();
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::setFsEventCollectorThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    appleFSEventWatcher_->setFsEventCollectorThreadContainer(std::move(container));
}

// The tester keeps a connection of its own, so both are switched together; otherwise rows would be
// looked up through one connection and selected folders through another.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::setDatabaseConnection(
    STVDeviceDatabaseConnection* connection) {
    databaseConnection_ = connection;
    fileTester_->setDatabaseConnection(connection);
}

// Returns a copy taken under the lock. The descriptors in it still belong to the monitor, which
// may close them at any later moment, so a caller must not close them or keep them.
std::map<std::string, int>
STVRealtimeFileSystemEventMonitorForMacOSXBase::fileDescriptorsBySavedPaths() const {
    std::lock_guard lock(fileDescriptorsLock_);
    return fileDescriptorsBySavedPaths_;
}

// Builds a new map beside the old one, carrying over descriptors that still fit and opening the
// others. For example, with /v/a renamed to /v/c, the test of /v/a moves its entry to /v/c and
// returns that path; the key becomes /v/c, the entry is found there and the same descriptor is
// kept. The lock is held throughout, including while the delegate is told of moves and deletions.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFileDescriptorsBySavedPathsWithFSPaths(
    const std::vector<std::string>& paths) {
    std::lock_guard lock(fileDescriptorsLock_);
    std::map<std::string, int> rebuilt;
    for (const auto& path : paths) {
        // A descriptor there would hold the other file system's mount: it could not be
        // unmounted while the agent runs.
        if (isCoveredByAnotherFileSystem(path)) continue;
        const bool exists = STVItemOnDisk::atPath(path).exists;
        bool deleted = false;
        std::optional<std::string> movedTo;
        if (!exists) testRootDirectoryAtSavedFSPath(path, &deleted, &movedTo);
        if (deleted && movedTo) {
            logError("Monitor did detect that folder was renamed and deleted simultaneously.");
        }
        // Gone, with no new place known: there is nothing to open, and a descriptor left under the
        // path is closed.
        if (!exists && !movedTo) {
            removeFDMappingForSavedFSPath(path);
            continue;
        }
        const std::string key = movedTo.value_or(path);
        // A path listed twice, or one whose folder moved to a path already handled, must stop
        // here: emplace would not store a second descriptor, and it would stay open with no owner.
        if (rebuilt.count(key)) continue;
        // A descriptor is kept while it holds the folder at the path; one of a folder deleted
        // and made again there would tell nothing of the new one.
        if (const auto kept = fileDescriptorsBySavedPaths_.find(key);
            kept != fileDescriptorsBySavedPaths_.end() &&
            currentPathOfFolder(kept->second) == key) {
            rebuilt.emplace(key, kept->second);
            // Erased without being closed, as the new map now owns the descriptor. Left here, it
            // would be closed by the reset after the loop.
            fileDescriptorsBySavedPaths_.erase(kept);
            continue;
        }
        // O_DIRECTORY makes the open fail when a file has taken the folder's name, and O_CLOEXEC
        // keeps the descriptor out of programs the agent starts.
        const int fd = open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            // Closes an older descriptor under this key, one that failed the check above because
            // its folder is no longer the one at the path.
            removeFDMappingForSavedFSPath(key);
            rebuilt.emplace(key, fd);
        } else if (STVItemOnDisk::isReadable(key)) {
            // Reached when the open failed on a folder that counts as readable. An unreadable one
            // is passed over without a log entry and simply has no descriptor.
            if (movedTo) {
                logError(
                    "Detected that folder was renamed by an opened file descriptor. But in the map "
                    "there is no file descriptor.");
            }
            logError("Can not open folder at path that should be present (`" + key + "').");
        }
    }
    // What is left in the old map belongs to paths no longer followed. It has to be closed before
    // the assignment, which would drop the numbers and leave the descriptors open.
    resetFileDescriptorsBySavedPaths();
    fileDescriptorsBySavedPaths_ = std::move(rebuilt);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::resetFileDescriptorsBySavedPaths() {
    std::lock_guard lock(fileDescriptorsLock_);
    for (const auto& [path, fd] : fileDescriptorsBySavedPaths_) close(fd);
    fileDescriptorsBySavedPaths_.clear();
}

// Only the key changes: the descriptor refers to the folder itself, so it stays valid across the
// rename.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFDMappingForSavedFSPath(
    const std::string& savedPath, const std::string& newPath) {
    std::lock_guard lock(fileDescriptorsLock_);
    const auto entry = fileDescriptorsBySavedPaths_.find(savedPath);
    if (entry == fileDescriptorsBySavedPaths_.end()) {
        logError("There is not mapping to file descriptor for path `" + savedPath + "'");
        return;
    }
    const int fd = entry->second;
    // Erased before newPath is looked up. If both paths are equal, the lookup then finds nothing,
    // and the descriptor about to be stored is not closed.
    fileDescriptorsBySavedPaths_.erase(entry);
    // A folder already followed under the new path keeps one descriptor.
    if (const auto other = fileDescriptorsBySavedPaths_.find(newPath);
        other != fileDescriptorsBySavedPaths_.end()) {
        close(other->second);
    }
    fileDescriptorsBySavedPaths_[newPath] = fd;
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::removeFDMappingForSavedFSPath(
    const std::string& savedPath) {
    std::lock_guard lock(fileDescriptorsLock_);
    const auto entry = fileDescriptorsBySavedPaths_.find(savedPath);
    if (entry == fileDescriptorsBySavedPaths_.end()) return;
    close(entry->second);
    fileDescriptorsBySavedPaths_.erase(entry);
}

std::optional<std::string> STVRealtimeFileSystemEventMonitorForMacOSXBase::currentPathOfFolder(
    int fd) {
    auto path = platform::files::pathOfDescriptor(fd);
    if (!path) return std::nullopt;
    // A removed folder reads as "<path> (deleted)"; a name can also end so. The path counts
    // only while the item there is the descriptor's own.
    struct stat open {
    }, there{};
    // Device and inode together identify the item. lstat does not follow links, so a symbolic link
    // now standing at the path counts as another item, even if it leads to the same folder.
    if (fstat(fd, &open) != 0 || lstat(path->c_str(), &there) != 0 || open.st_dev != there.st_dev ||
        open.st_ino != there.st_ino) {
        return std::nullopt;
    }
    return path;
}

// Finds out what became of a selected folder, through its descriptor if there is one and otherwise
// through the file table, and reports it. Either result pointer may be null. deletionOccured is
// set just where handleFileWasDeleted was called, and newFSPath where the descriptor leads to a
// different path and the folder has a row.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::testRootDirectoryAtSavedFSPath(
    const std::string& savedPath, bool* deletionOccured, std::optional<std::string>* newFSPath) {
    bool deleted = false;
    std::optional<std::string> moved;
    const auto finish = [&] {
        if (deletionOccured) *deletionOccured = deleted;
        if (newFSPath) *newFSPath = moved;
    };
    std::optional<int> fd;
    {
        // The number is copied out so that this method does not itself hold the lock during the
        // reports to the delegate below.
        std::lock_guard lock(fileDescriptorsLock_);
        const auto entry = fileDescriptorsBySavedPaths_.find(savedPath);
        if (entry != fileDescriptorsBySavedPaths_.end()) fd = entry->second;
    }
    // Without a descriptor a move cannot be recognised, so the outcome is either a deletion, when
    // the tester returns a row for one, or nothing.
    if (!fd) {
        if (auto row = fileTester_->drivenFileThatWasDeletedAtFSPath(savedPath)) {
            handleFileWasDeleted(row);
            deleted = true;
        }
        return finish();
    }
    const auto current = currentPathOfFolder(*fd);
    if (!current) {
        if (auto row = fileTester_->drivenFileThatWasDeletedAtFSPath(savedPath)) {
            handleFileWasDeleted(row);
            deleted = true;
            // handleFileWasDeleted has already dropped the mapping if the folder was still among
            // the selected ones; a second removal finds no entry and does nothing.
            removeFDMappingForSavedFSPath(savedPath);
        }
        return finish();
    }
    if (*current == savedPath) return finish();
    const auto savedDBPath = fileTester_->placeOf(savedPath);
    auto row =
        savedDBPath ? databaseConnection_->fileHandler()->fileWithPath(*savedDBPath) : nullptr;
    // Both kinds of report need the row. Without it nothing is reported, newFSPath stays empty and
    // the descriptor remains under the saved path.
    if (!row) {
        logError("Expected that file for selected folder is in the DB.");
        return finish();
    }
    moved = *current;
    // A folder that left the volume's own paths (through another mount of it) is gone from the
    // volume as much as one in the Trash.
    const auto destination = fileTester_->createDBPathForFSPath(*current);
    if (STVFileTools::fileIsInsideTrashAtFSPath(*current) || !destination) {
        if (delegate_) delegate_->didDetectDeletionOfFile(this, row);
        removeFDMappingForSavedFSPath(savedPath);
    } else {
        const STVFileMovingInformation information(row, *destination);
        if (delegate_) delegate_->didDetectMovingOfSelectedFolder(this, information);
        updateFDMappingForSavedFSPath(savedPath, *current);
        // Read again after the delegate has heard of the move, so that exclusion paths it may have
        // changed in the database are taken in their new form.
        reloadExclusionsFSPaths();
    }
    finish();
}

// A path that has no place on the volume is not a selected folder, so the answer is false.
bool STVRealtimeFileSystemEventMonitorForMacOSXBase::pathIsFSPathOfSelectedFolder(
    const std::string& fsPath) {
    const auto dbPath = fileTester_->createDBPathForFSPath(fsPath);
    return dbPath && pathIsDBPathOfSelectedFolder(*dbPath);
}

bool STVRealtimeFileSystemEventMonitorForMacOSXBase::pathIsDBPathOfSelectedFolder(
    const std::string& dbPath) {
    return databaseConnection_->fscrHandler()->nodeWithPath(dbPath).has_value();
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::willHandleRunOfEvents(
    STVAppleFSEventWatcher*) {
    if (delegate_) delegate_->willReportRunOfChanges(this);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::didHandleRunOfEvents(STVAppleFSEventWatcher*,
                                                                          bool moreFollow) {
    if (delegate_) delegate_->didReportRunOfChanges(this, moreFollow);
}

// The flag false asks for the selected folders; reloadExclusionsFSPaths makes the same call with
// true for the excluded ones.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::handleUpdateOfFolderTree() {
    updateFSPathsToWatch(databaseConnection_->fscrHandler()->pathsOfNodesWithMountPointOrNil(
        deviceEntry_.mountPoint(), false));
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::deliverEverythingReceived() {
    appleFSEventWatcher_->deliverEverythingReceived();
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::releaseFSEvents() {
    appleFSEventWatcher_->releaseFSEvents();
}

// Flags and frequency come from virtual methods, so each derived monitor decides what kind of
// stream is opened.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::setupFSEventsWithPaths(
    const std::vector<std::string>& paths) {
    appleFSEventWatcher_->setupFSEventsWithPaths(paths, fsEventStreamFlags(),
                                                 fsEventCallbacksFrequency());
}

// While the tester has no volume, nothing counts as covered.
bool STVRealtimeFileSystemEventMonitorForMacOSXBase::isCoveredByAnotherFileSystem(
    const std::string& fsPath) const {
    const auto& volume = fileTester_->volume();
    return volume && other_file_systems::holding(*volume, fsPath).has_value();
}

std::set<std::string> STVRealtimeFileSystemEventMonitorForMacOSXBase::coveredAmong(
    const std::vector<std::string>& paths) const {
    std::set<std::string> covered;
    for (const auto& path : paths)
        if (isCoveredByAnotherFileSystem(path)) covered.insert(path);
    return covered;
}

// The watch is tied to the run loop of the calling thread, so a call from another thread replaces
// it. The loop is remembered weakly: once it is destroyed, lock() gives null and cannot match,
// even if a new loop occupies the same address.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::followMountTable() {
    auto& loop = platform::RunLoop::current();
    const std::shared_ptr<void> loopHere = loop.shared_from_this();
    if (mountTableWatch_ && mountTableWatchLoop_.lock() == loopHere) return;
    mountTableWatch_.reset();
    mountTableWatchLoop_ = loopHere;
    mountTableWatch_ =
        platform::MountTable::current()->watch(loop, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) mountTableChanged();
        });
}

// Restarts the stream when the set of covered selected folders differs from the last one. For
// example, if /v/a was covered and its mount goes away, the set shrinks from {/v/a} to {}, the
// folders are set up again, and /v/a is reported as having lost changes. A folder that has just
// become covered is not reported.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::mountTableChanged() {
    // A device that stopped sets its folders up when it starts again.
    if (runLoopMode().empty()) return;
    const auto covered =
        coveredAmong(databaseConnection_->fscrHandler()->pathsOfNodesWithMountPointOrNil(
            deviceEntry_.mountPoint(), false));
    // A mount or unmount that covers or uncovers no selected folder ends here, without the cost of
    // a stream restart.
    if (covered == coveredSelectedFolders_) return;
    // This has to be a copy: the update below overwrites coveredSelectedFolders_.
    const auto before = coveredSelectedFolders_;
    handleUpdateOfFolderTree();
    // Nothing watched the folder's own files while they were hidden.
    for (const auto& path : before)
        if (!coveredSelectedFolders_.contains(path)) reportChangesLost(path, false);
}

// The order matters. The old stream is released first, so that it does not run while descriptors
// and exclusions are being replaced, and the new one is opened last, when both are ready to judge
// its events.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::updateFSPathsToWatch(
    const std::vector<std::string>& paths) {
    releaseFSEvents();
    followMountTable();
    coveredSelectedFolders_ = coveredAmong(paths);
    updateFileDescriptorsBySavedPathsWithFSPaths(paths);
    reloadExclusionsFSPaths();
    setupFSEventsWithPaths(paths);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::reloadExclusionsFSPaths() {
    fileTester_->setExclusionsFSPaths(
        databaseConnection_->fscrHandler()->pathsOfNodesWithMountPointOrNil(
            deviceEntry_.mountPoint(), true));
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::reportChangesLost(const std::string& fsPath,
                                                                       bool dropped) {
    if (delegate_) delegate_->didDetectThatChangesWereLost(this, fsPath, dropped);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::handleFileWasDeleted(const File& file) {
    const auto dbPath = file->filePath().value_or("");
    // Asked before the delegate is told, since the delegate may take the folder out of the
    // selection and the descriptor would then be left open.
    if (pathIsDBPathOfSelectedFolder(dbPath)) {
        if (const auto fsPath = fileTester_->createFSPathForDBPath(dbPath))
            removeFDMappingForSavedFSPath(*fsPath);
    }
    if (delegate_) delegate_->didDetectDeletionOfFile(this, file);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::reportFolderTest(
    const std::string& folderFSPath) {
    Files added, changed, deleted;
    fileTester_->testFolderAtFSPathAppendingArraysOfFiles(folderFSPath, added, changed, deleted);
    reportFolderDifferences(added, changed, deleted);
    // Folders whose test was held up are handed on after the differences that were found have been
    // reported, so a derived monitor can test them again later.
    for (const auto& held : fileTester_->takeHeldFolders()) folderTestWasHeld(held);
}

// Deletions go first. When a folder is replaced by a file of the same name, the old row is then
// reported gone before the new item is added under that name. Empty lists are not reported.
void STVRealtimeFileSystemEventMonitorForMacOSXBase::reportFolderDifferences(const Files& added,
                                                                             const Files& changed,
                                                                             const Files& deleted) {
    if (!delegate_) return;
    if (!deleted.empty()) delegate_->didDetectDeletionOfMultipleFiles(this, deleted);
    if (!added.empty()) delegate_->didDetectAdditionOfMultipleFiles(this, added);
    if (!changed.empty()) delegate_->didDetectModificationOfMultipleFiles(this, changed);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::logError(const std::string& message) const {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, workerDeviceId(), message, true);
}

void STVRealtimeFileSystemEventMonitorForMacOSXBase::logWarning(const std::string& message) const {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, workerDeviceId(), message, true);
}
