#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/database/STVDeviceEntry.h"
#include "agent/watch/IProgressiveDirectoryScannerDelegate.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "common/VolumePath.h"
#include "platform/Scheduler.h"

class STVDeviceDatabaseConnection;

// Keeps a device's file table in step with the disk beside the realtime monitor: one folder a
// pass, the folders never scanned or scanned more than three days ago first, each compared with
// its rows by the file tester and reported in slices of at most 5000 files; then the next pass
// on the next turn of the run loop, until no folder is due. Files never uploaded and without a
// journal row are reconciled with the disk for each scanned folder, and for the whole device
// once a day when the journal is empty.
//
// Threads: everything runs on the file-watcher thread; its timers and passes come from the
// scheduler (the thread's run loop in the scanner's mode unless one is given), and stop while
// the scanner is not active. A cancelled thread ends a pass between slices and reports, and the
// folder is not marked scanned. The connection must outlive the scanner.
class STVProgressiveDirectoryScanner : public STVActiveThreadClass {
  public:
    using File = IProgressiveDirectoryScannerDelegate::File;
    using Files = IProgressiveDirectoryScannerDelegate::Files;

    static constexpr std::size_t kSliceSize = 5000;
    static constexpr double kReconcileFirstFire = 2.0;
    static constexpr double kReconcileInterval = 86400.0;
    // A rescan is never armed sooner than this: rows no pass will take (a deleted folder's scan
    // date, say) must not make the timer fire again and again.
    static constexpr double kShortestRescanDelay = 60.0;
    // The connection's page cache while folders are due: a pass's inserts land all over the
    // file table's indexes (their keys are random ids), which spill from a smaller cache in the
    // middle of a pass. Handed back once no folder is due.
    static constexpr int kScanningPageCacheKiB = 16384;

    STVProgressiveDirectoryScanner(STVDeviceDatabaseConnection* databaseConnection,
                                   STVDeviceEntry deviceEntry);
    ~STVProgressiveDirectoryScanner() override;

    // Whether a folder's reports are committed together, in one transaction of the scanner's
    // connection. Only where everything the delegate writes goes through that connection: a
    // write on another one would wait for this transaction's lock.
    void setCommitsFolderAtOnce(bool atOnce) { commitsFolderAtOnce_ = atOnce; }

    void activate();
    void invalidate();
    void handleUpdateOfFolderTree();
    void timerFire();
    void reconcileTimerAction();
    void reconcile();
    Files getFoldersToScan();
    void scanUnscannedFolders();

    // Whether a rescan timer is armed, and when it fires (on the scheduler's steady clock).
    bool hasRescanTimer() const { return static_cast<bool>(waitForLastScannedFolderTimer_); }
    platform::Scheduler::Clock::time_point rescanFireDate() const { return rescanFireDate_; }

    IProgressiveDirectoryScannerDelegate* delegate() const { return delegate_; }
    void setDelegate(IProgressiveDirectoryScannerDelegate* delegate) { delegate_ = delegate; }
    STVDeviceDatabaseConnection* databaseConnection() const { return databaseConnection_; }
    // The connection given up is left as it is (it may be gone already).
    void setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
        databaseConnection_ = connection;
        pageCacheWidened_ = false;
    }
    const STVDeviceEntry& deviceEntry() const { return deviceEntry_; }
    void setDeviceEntry(STVDeviceEntry entry) { deviceEntry_ = std::move(entry); }

  private:
    using Report = void (IProgressiveDirectoryScannerDelegate::*)(STVProgressiveDirectoryScanner*,
                                                                  const Files&);

    // The connection's page cache for a scan, or its usual one.
    void widenPageCache(bool widened);
    // The first candidate inside the selection; those before it that lie outside are stamped
    // scanned, so that they are not offered again for three days.
    File filterAndUpdateExcludedFolders(const Files& folders);
    std::vector<std::string> selectedFolders();
    // The local path of the folder (its path worked out) when it is a selected folder, not
    // inside another one, that is gone from the mounted volume; otherwise nothing.
    std::optional<std::string> goneSelectedFolder(const STVDrivenFile& folder,
                                                  const std::vector<VolumePath>& selected,
                                                  const std::vector<VolumePath>& excluded) const;
    // Works out the folder's path too.
    bool isInsideSelection(const File& folder, const std::vector<std::string>& selected);
    // Scans the first of the candidates and those after it, while their files fill less than a
    // slice, and reports them together. False when the pass ended early (cancelled, or a folder
    // could not be compared: those before it are reported and stamped).
    bool scanFolders(const Files& candidates);
    // False when the thread was cancelled between slices.
    bool flushFilesToDelegate(const Files& files, Report report);
    // The files' rows sorted by what the disk shows of each now (there: modified; gone:
    // deleted); `place` (a local path: the folder, or the mount point) names the bounded call
    // that looks at them. Held past the limit, none is sorted.
    void sortReconciled(Files& files, const std::string& place, Files& modified, Files& deleted);
    // Sorts `files`, the folder's unsynchronized files without a journal row as read (their
    // paths worked out) with the folder's other rows.
    void synchronizeNotSynchronizedFilesWithinFolder(const STVDrivenFile& folder, Files files,
                                                     Files& modified, Files& deleted);
    // The paths of the rows that have a name and no path yet (read from the rows above each).
    void workOutPaths(Files& files);
    void armRescanTimer(double delay);
    void queueNextPass();
    std::optional<std::string> mountPoint() const;

    std::shared_ptr<platform::Scheduler::Task> waitForLastScannedFolderTimer_;
    platform::Scheduler::Clock::time_point rescanFireDate_{};
    std::shared_ptr<platform::Scheduler::Task> reconcileTimer_;
    std::shared_ptr<platform::Scheduler::Task> nextPass_;
    IProgressiveDirectoryScannerDelegate* delegate_ = nullptr;
    STVDeviceDatabaseConnection* databaseConnection_;
    STVDeviceEntry deviceEntry_;
    bool pageCacheWidened_ = false;
    bool commitsFolderAtOnce_ = false;
    // The folders (row ids) whose file systems held their comparison: left out of the passes
    // until the rescan timer fires, within the reads' limit.
    std::set<std::string> heldFolders_;
};
