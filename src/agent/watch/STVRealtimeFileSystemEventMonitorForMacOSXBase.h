#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/database/STVDeviceEntry.h"
#include "agent/watch/IAppleFSEventWatcherDelegate.h"
#include "agent/watch/IRealtimeFileSystemEventMonitor.h"
#include "agent/watch/IRealtimeFileSystemEventMonitorDelegate.h"
#include "agent/workers/STVBaseWorker.h"
#include "platform/MountTable.h"

class STVAppleFSEventWatcher;
class STVDrivenFile;
class STVFileTester;

// What both realtime monitors share: the event decoder whose delegate they are, the file tester,
// and the selected folders followed by open descriptors, so that when a selected folder's path
// stops existing the descriptor tells where the folder went (moved, into the Trash, or gone).
// A descriptor's current path is read from /proc/self/fd; it counts only while the item there is
// the descriptor's own folder. A selected folder that another file system is mounted on (or lies
// below such a mount) is not backed up and holds no descriptor, which would keep that mount
// busy: the mount table is followed, and when such a mount comes or goes the folders are set up
// again; one whose mount went is compared with its rows, as its own files are there again.
//
// Threads: everything runs on the device's file-watcher thread; the descriptor map's rebuild is
// guarded by a re-entrant lock. Reports go to the delegate synchronously. The monitor never
// writes the database. The connection and the delegate must outlive it.
class STVRealtimeFileSystemEventMonitorForMacOSXBase : public STVBaseWorker,
                                                       public IAppleFSEventWatcherDelegate,
                                                       public IRealtimeFileSystemEventMonitor {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    ~STVRealtimeFileSystemEventMonitorForMacOSXBase() override;

    // IAppleFSEventWatcherDelegate: a run of events is a run of reports.
    void willHandleRunOfEvents(STVAppleFSEventWatcher*) override;
    void didHandleRunOfEvents(STVAppleFSEventWatcher*, bool moreFollow) override;

    // IRealtimeFileSystemEventMonitor.
    void handleUpdateOfFolderTree() override;
    // The stream's events received so far are queued on this thread when it returns, ahead of
    // what is queued after.
    void deliverEverythingReceived();
    IRealtimeFileSystemEventMonitorDelegate* realtimeFileSystemEventMonitorDelegate()
        const override {
        return delegate_;
    }
    void setRealtimeFileSystemEventMonitorDelegate(
        IRealtimeFileSystemEventMonitorDelegate* delegate) override {
        delegate_ = delegate;
    }
    std::string runLoopMode() const override;
    void setRunLoopMode(std::string mode) override;
    std::shared_ptr<STVThreadContainer> threadContainer() const override;
    void setThreadContainer(std::shared_ptr<STVThreadContainer> container) override;
    std::shared_ptr<STVThreadContainer> fsEventQueueThreadContainer() const override;
    void setFsEventQueueThreadContainer(std::shared_ptr<STVThreadContainer> container) override;
    std::shared_ptr<STVThreadContainer> fsEventCollectorThreadContainer() const override;
    void setFsEventCollectorThreadContainer(std::shared_ptr<STVThreadContainer> container) override;
    STVDeviceDatabaseConnection* databaseConnection() const override { return databaseConnection_; }
    void setDatabaseConnection(STVDeviceDatabaseConnection* connection) override;

    // The selected folders followed by descriptors.
    virtual void updateFileDescriptorsBySavedPathsWithFSPaths(
        const std::vector<std::string>& paths);
    virtual void resetFileDescriptorsBySavedPaths();
    virtual void updateFDMappingForSavedFSPath(const std::string& savedPath,
                                               const std::string& newPath);
    virtual void removeFDMappingForSavedFSPath(const std::string& savedPath);
    // What became of a selected folder whose saved path changed; reports it. The out arguments,
    // when given, tell whether a deletion was reported and where the folder is now.
    void testRootDirectoryAtSavedFSPath(const std::string& savedPath,
                                        bool* deletionOccured = nullptr,
                                        std::optional<std::string>* newFSPath = nullptr);
    bool pathIsFSPathOfSelectedFolder(const std::string& fsPath);
    bool pathIsDBPathOfSelectedFolder(const std::string& dbPath);

    // The stream.
    virtual void releaseFSEvents();
    virtual void setupFSEventsWithPaths(const std::vector<std::string>& paths);
    virtual void updateFSPathsToWatch(const std::vector<std::string>& paths);
    virtual std::uint32_t fsEventStreamFlags() const { return 0; }
    virtual double fsEventCallbacksFrequency() const { return 0.0; }

    void handleFileWasDeleted(const File& file);

    const STVDeviceEntry& deviceEntry() const { return deviceEntry_; }
    STVFileTester& fileTester() const { return *fileTester_; }
    const std::shared_ptr<STVAppleFSEventWatcher>& appleFSEventWatcher() const {
        return appleFSEventWatcher_;
    }
    // A copy of the saved paths and their descriptors.
    std::map<std::string, int> fileDescriptorsBySavedPaths() const;

  protected:
    STVRealtimeFileSystemEventMonitorForMacOSXBase(STVDeviceDatabaseConnection* databaseConnection,
                                                   STVDeviceEntry deviceEntry);

    void logError(const std::string& message) const;
    void logWarning(const std::string& message) const;
    // Whether another file system is mounted on the selected folder at `fsPath`, or on a folder
    // on its way from the volume's root (said once in the log). Nothing inside such a mount is
    // looked at.
    bool isCoveredByAnotherFileSystem(const std::string& fsPath) const;
    // Folder tests: the non-empty lists, in the order deleted, added, changed (an item replaced
    // by one of the other kind frees its name first).
    void reportFolderTest(const std::string& folderFSPath);
    // A folder whose test its file system held past BoundedRead's limit (its rows were left as
    // they are): to be tested again later.
    virtual void folderTestWasHeld(const std::string& /*folderFSPath*/) {}
    // A folder test's findings, reported as reportFolderTest does.
    void reportFolderDifferences(const Files& added, const Files& changed, const Files& deleted);
    IRealtimeFileSystemEventMonitorDelegate* delegate() const { return delegate_; }
    void reportChangesLost(const std::string& fsPath, bool dropped);
    // The tester's excluded folders as the rules now have them.
    void reloadExclusionsFSPaths();

  private:
    // The current path of the folder open at `fd`; nothing when it is gone.
    static std::optional<std::string> currentPathOfFolder(int fd);
    // The selected folders among `paths` that another file system covers.
    std::set<std::string> coveredAmong(const std::vector<std::string>& paths) const;
    // Follows the mount table from the current thread's run loop (once per loop).
    void followMountTable();
    // The mount table changed: the folders are set up again when a selected folder was covered
    // or uncovered, and those uncovered are compared.
    void mountTableChanged();

    IRealtimeFileSystemEventMonitorDelegate* delegate_ = nullptr;
    STVDeviceDatabaseConnection* databaseConnection_;
    STVDeviceEntry deviceEntry_;
    std::unique_ptr<STVFileTester> fileTester_;
    std::shared_ptr<STVAppleFSEventWatcher> appleFSEventWatcher_;
    mutable std::recursive_mutex fileDescriptorsLock_;
    std::map<std::string, int> fileDescriptorsBySavedPaths_;
    std::set<std::string> coveredSelectedFolders_;
    std::unique_ptr<platform::MountTable::Watch> mountTableWatch_;
    std::weak_ptr<void> mountTableWatchLoop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
