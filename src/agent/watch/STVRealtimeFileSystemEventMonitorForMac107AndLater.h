#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVDBFileTableHandler.h"
#include "agent/watch/ObservedItem.h"
#include "agent/watch/STVFolderThatDeferredForScanning.h"
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMacOSXBase.h"
#include "platform/Scheduler.h"

// The file-level realtime monitor. The stream is opened on the volume's mount point; every
// event's path is tested against the backup set (under a selected folder, under no excluded
// one, not a name never backed up, not one of the agent's own database files, and on the
// volume at all) and looked up in the file table, and additions, modifications, deletions and
// moves are reported one row at a time. Selected folders are followed through rename events as
// well as through their descriptors; a move into the Trash is their deletion.
//
// On Linux the stream watches only the selected trees and the folders on the way down to them
// from the mount point: every event that could pass the membership test is still seen, and a
// selected folder moved anywhere on the volume is seen leaving through its parent.
//
// For the items of the something-happened, rename and rename-repair notices the parent folder is
// tested again 60 s after the last notice that touched it (deferred rescans); the schedule keeps
// its dates across stream restarts. Time comes from the scheduler (the file-watcher thread's run
// loop unless one is given), so that tests run it in virtual time.
//
// Threads: as the base; the deferral state has a re-entrant lock of its own.
class STVRealtimeFileSystemEventMonitorForMac107AndLater
    : public STVRealtimeFileSystemEventMonitorForMacOSXBase {
  public:
    static constexpr double kDeferredRescanDelay = 60.0;
    // How long a rename half waits for its pair before it is handled as an ordinary change.
    static constexpr double kPendingRenameWait = 1.0;

    STVRealtimeFileSystemEventMonitorForMac107AndLater(
        STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry);
    ~STVRealtimeFileSystemEventMonitorForMac107AndLater() override;

    // Set before the stream starts; the default is a scheduler on the run loop of the thread
    // that first needs one (the file-watcher thread).
    void setScheduler(std::shared_ptr<platform::Scheduler> scheduler);

    std::uint32_t fsEventStreamFlags() const override { return 0x17; }
    double fsEventCallbacksFrequency() const override { return 0.0; }

    void updateFDMappingForSavedFSPath(const std::string& savedPath,
                                       const std::string& newPath) override;
    void updateFileDescriptorsBySavedPathsWithFSPaths(
        const std::vector<std::string>& paths) override;
    void resetFileDescriptorsBySavedPaths() override;
    void removeFDMappingForSavedFSPath(const std::string& savedPath) override;
    void setupFSEventsWithPaths(const std::vector<std::string>& paths) override;
    void releaseFSEvents() override;

    // IAppleFSEventWatcherDelegate.
    unsigned takenCallbacks() const override;
    // The folder tests a run of events asks for are made once the run's changes are committed:
    // a listing its file system holds takes up to the reads' limit, and the run's write
    // transaction held meanwhile would make every other writer wait past its lock wait.
    void willHandleRunOfEvents(STVAppleFSEventWatcher*) override;
    void didHandleRunOfEvents(STVAppleFSEventWatcher*, bool moreFollow) override;
    void didDetectThatSomethingHappenedWithExistentFile(STVAppleFSEventWatcher*,
                                                        const std::string& path,
                                                        bool isDirectory) override;
    void didDetectThatSomethingHappenedWithInexistentFile(STVAppleFSEventWatcher*,
                                                          const std::string& path) override;
    void didDetectThatFileWasRenamedFromPath(STVAppleFSEventWatcher*, const std::string& from,
                                             const std::string& to) override;
    void didDetectThatFileWasCreated(STVAppleFSEventWatcher*, const std::string& path,
                                     bool isDirectory) override;
    void didDetectThatFileMightBeRenamedFromPath(STVAppleFSEventWatcher*, const std::string& from,
                                                 const std::string& to) override;
    void didDetectThatFileWasRemoved(STVAppleFSEventWatcher*, const std::string& path) override;
    void didDetectGoodRenamedEventInBrokenSequence(STVAppleFSEventWatcher*,
                                                   const std::string& path) override;
    void didDetectThatFileWasModified(STVAppleFSEventWatcher*, const std::string& path,
                                      bool isDirectory) override;
    void didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                                             const std::string& path,
                                                             bool dropped) override;
    void didDetectThatPermissionsHaveBeenChangedForFile(STVAppleFSEventWatcher*,
                                                        const std::string& path) override;
    void didDetectThatFilesWereExchanged(STVAppleFSEventWatcher*, const std::string& first,
                                         const std::string& second) override;
    void didDetectThatItemArrivedAtPath(STVAppleFSEventWatcher*, const std::string& path,
                                        bool isDirectory) override;

    // The membership test.
    bool fileIsInsideStovariAtFSPath(const std::string& path);

    // Deferred rescans: the folder that holds the item.
    void scheduleRescanOfParentOf(const ObservedItem& item);
    void popAndScanFolder();
    void activateRescanOfFolders();
    void invalidateRescanOfFolders();
    // The deferred folders, the one due first last.
    std::vector<std::string> foldersThatShouldBeScanned() const;

    const std::vector<std::string>& fsPathsOfSelectedFolders() const {
        return fsPathsOfSelectedFolders_;
    }
    const std::vector<std::string>& fsPathsOfInaccessibleSelectedFolders() const {
        return fsPathsOfInaccessibleSelectedFolders_;
    }
    const std::optional<std::string>& savedRenamedEventFSPath() const {
        return savedRenamedEventFSPath_;
    }

  private:
    using File = STVRealtimeFileSystemEventMonitorForMacOSXBase::File;

    // The item an event names, looked at once; nothing when the path is off the volume, or when
    // its file system held the look past BoundedRead's limit (its folder is then tested again
    // later, nothing of it taken for gone). Each event's handling observes its item once and
    // hands it on. The items of a run of events are looked at before the run, in one bounded
    // call off this thread (RunLooks); any other in a bounded call of its own.
    std::optional<ObservedItem> observe(const std::string& fsPath);
    // The folder's test, due within BoundedRead's limit: its file system held a look at it or
    // at an item in it.
    void deferHeldFolder(const std::string& folderFSPath);
    void folderTestWasHeld(const std::string& folderFSPath) override;
    bool isInsideSelection(const ObservedItem& item) const;

    void handleWatcherDidNotDetectGoodRenamedEventInBrokenSequence();
    void handleSomethingHappenedWithExistentFile(const ObservedItem& item, bool isDirectory);
    void handleSomethingHappenedWithInexistentFile(const ObservedItem& item);
    void handleModificationOfFileWithFSPath(const std::string& path,
                                            bool permissionsHaveBeenChanged);
    void handleModificationOfFileInsideSelectedFolder(const ObservedItem& item,
                                                      bool permissionsHaveBeenChanged);
    void handleRemovingOfFileWithFSPath(const std::string& path);
    void handleRemovingOfFileInsideSelectedFolder(const ObservedItem& item);
    void handleCreationOfFileWithFSPath(const std::string& path);
    void handlePermissionsHaveBeenChangedForFile(const std::string& path);
    void handleRenamingOfFileFromFSPath(const std::string& fromPath, const std::string& toPath);
    void handleGoodRenamedEventInBrokenSequence(const std::string& path);
    // Items that came to these paths (two exchanged, or one moved in from where nothing is
    // watched) replaced what was there. A selected folder's rules stay on its path, whatever came
    // there: its descriptor is opened again on what is there now.
    void handleReplacementOfItemsAtFSPaths(const std::vector<std::string>& paths);
    // The item at the path is another than the table's row there, whatever its size and date: a
    // file is journalled changed, a folder's whole tree compared with its rows as replaced.
    void handleReplacementOfItemAtFSPath(const std::string& path);
    void compareReplacedTree(const std::string& folderFSPath);
    void scanDirectory(const std::string& path);

    // The rows at a path, carrying their paths: one walk of the table.
    File rowAt(const VolumePath& path);
    STVDBFileTableHandler::RowsAtPath rowsAt(const VolumePath& path);
    // The item added, given the table's rows at its path: a row there already is the item
    // replaced (a move onto it); else a new row below its folder's, the missing folders first.
    void properlyAddItem(const ObservedItem& item, const STVDBFileTableHandler::RowsAtPath& rows);
    // The row of a folder the table misses (and of those it misses above it), reported added;
    // `below` names the item it is made for.
    File addMissingFolder(const VolumePath& folder, const VolumePath& below);
    // The new row model of the item below the parent's row; none when the item is gone, or is
    // a file the agent cannot read.
    File createNewDrivenFile(const ObservedItem& item, const STVDrivenFile& parent);
    void reportDeletion(const File& file);
    // A selected folder made again at its own path after it was deleted: followed there again
    // at once (the stream no longer watched it), and added, so that the scanner takes what it
    // holds. True when so. `inside`: whether the item passed the membership test.
    bool followSelectedFolderMadeAgain(const ObservedItem& item, bool inside);
    // An item replaced by one of the other kind under the row's name (a folder by a file, or
    // the reverse): the row is reported deleted, with all below it, and the new item added, in
    // that order, so that the service drops the old item before it is sent the new one. False
    // when the kinds agree.
    bool replaceRowOfOtherKind(const File& row, const ObservedItem& item);
    void recomputeSelectedFolders();
    void setPendingRenamePath(std::optional<std::string> path);
    void scheduleRescan(double seconds);
    platform::Scheduler& scheduler();

    std::vector<std::string> fsPathsOfSelectedFolders_;
    std::vector<VolumePath> selectedFolders_;  // the same folders' places on the volume
    std::vector<std::string> fsPathsOfInaccessibleSelectedFolders_;
    std::optional<std::string> savedRenamedEventFSPath_;
    std::shared_ptr<platform::Scheduler::Task> pendingRenameFlush_;

    mutable std::recursive_mutex listOfFoldersThatShouldBeScannedLock_;
    // Newest first; the last entry is due first.
    std::deque<std::shared_ptr<STVFolderThatDeferredForScanning>> listOfFoldersThatShouldBeScanned_;
    std::map<std::string, std::shared_ptr<STVFolderThatDeferredForScanning>>
        dictionaryOfFoldersThatShouldBeScanned_;
    bool rescanWasScheduled_ = false;
    std::shared_ptr<platform::Scheduler::Task> pendingPop_;

    std::shared_ptr<platform::Scheduler> scheduler_;
    bool schedulerWasGiven_ = false;

    // Inside a run of events; the folder tests it asked for, in their order.
    bool inRun_ = false;
    std::vector<std::string> foldersToTestAfterRun_;
};
