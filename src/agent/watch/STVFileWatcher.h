#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/client/ServiceListing.h"
#include "agent/database/STVDeviceEntry.h"
#include "agent/watch/IProgressiveDirectoryScannerDelegate.h"
#include "agent/watch/IRealtimeFileSystemEventMonitorDelegate.h"
#include "agent/watch/RunLooks.h"
#include "agent/watch/STVDeviceConfiguratorDelegate.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/watch/STVMonitorSystemVersion.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "platform/Scheduler.h"

class ConfirmedSequence;
class STVDatabaseTransaction;
class STVDeviceConfigurator;
class STVDeviceDatabaseConnection;
class STVFileEventGenerator;
class STVProgressiveDirectoryScanner;
class STVRealtimeFileSystemEventMonitorForMacOSXBase;

// Keeps one device's file table in step with the disk: owns the progressive scanner and the
// realtime monitor, applies their reports to the file table and hands the same rows to the
// event generator (which journals them) and, for new files and moved selected folders, to the
// configurator. Rows of folders that left the selection are removed (files never uploaded) or
// marked deleted and journalled (folders, uploaded files), everything below them included.
// Additions, and changes the monitor reports, take only items readable at that moment.
//
// Nothing that may have changed goes unseen: a device start compares every selected folder with
// the file table (through the scanner); so do lost events (an overflow, watches that ran out),
// at once, and every kComparisonInterval while it runs (writes through a mapping raise no
// event); and a change whose journal row could not be written (a full volume) leaves the file
// table as it was, and the folders are compared again a little later.
//
// Threads: every report and queued call runs on the device's file-watcher thread, one at a
// time; start, stop, watchedDirectoriesWasDeleted and folderTreeWasUpdated may be called from
// any thread and are queued there. The connection, generator and configurator must outlive it;
// it must outlive the thread it is bound to, or be destroyed on it (queued calls hold a plain
// pointer).
class STVFileWatcher : public STVActiveThreadClass,
                       public STVDeviceConfiguratorDelegate,
                       public IProgressiveDirectoryScannerDelegate,
                       public IRealtimeFileSystemEventMonitorDelegate {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    // None without a device row, for one without a mount point (nothing of the device has a
    // place to watch; said once in the log), or for a system version without a realtime
    // monitor.
    static std::unique_ptr<STVFileWatcher> create(
        STVDeviceDatabaseConnection* databaseConnection,
        STVMonitorSystemVersion version = STVMonitorSystemVersion::current());
    ~STVFileWatcher() override;

    void setDatabaseConnection(STVDeviceDatabaseConnection* connection);
    STVDeviceDatabaseConnection* databaseConnection() const { return databaseConnection_; }
    void setThreadContainer(std::shared_ptr<STVThreadContainer> container) override;
    void setFsEventQueueThreadContainer(std::shared_ptr<STVThreadContainer> container);
    std::shared_ptr<STVThreadContainer> fsEventQueueThreadContainer() const;
    void setFsEventCollectorThreadContainer(std::shared_ptr<STVThreadContainer> container);
    std::shared_ptr<STVThreadContainer> fsEventCollectorThreadContainer() const;
    void setRunLoopMode(std::string mode);
    void setWorkerDeviceId(std::string deviceId);
    bool isMac106() const { return version_.isMac106(); }
    bool isMac107OrLater() const { return version_.isMac107OrLater(); }

    // How long after a journal row could not be written the folders are compared again.
    static constexpr std::chrono::seconds kLostChangesRescanDelay{15};
    // How long the lock is left free between two runs of reports when another connection
    // waited for it meanwhile: longer than such a wait's pause between two tries.
    static constexpr std::chrono::milliseconds kLockHandOver{3};
    // Writes through a shared mapping (a program that keeps its file mapped, as some databases
    // and mail stores do) raise no file event: while the device runs, every selected folder is
    // compared with its rows once in this period. The preference kComparisonIntervalKey (in
    // seconds) sets another period.
    static constexpr std::chrono::seconds kComparisonInterval{3600};
    static constexpr const char* kComparisonIntervalKey = "FolderComparisonInterval";
    // The period from the agent's per-user preferences.
    static std::chrono::seconds comparisonInterval();

    // A file table older than what the service confirmed (see ConfirmedSequence) is compared
    // with what the service holds below the selected folders, listed by the function given
    // (its answer may come on any thread); a listing that fails is asked again after this.
    using ServiceLister =
        std::function<void(const std::vector<VolumePath>& folders, ServiceListing::Done done)>;
    void setConfirmedSequence(std::shared_ptr<ConfirmedSequence> confirmed) {
        confirmed_ = std::move(confirmed);
    }
    void setServiceLister(ServiceLister lister) { serviceLister_ = std::move(lister); }
    static constexpr std::chrono::seconds kServiceListingRetryDelay{60};
    // What the service holds below the selected folders against the file table, for a table
    // older than what the service confirmed (see LossComparison): a file the service lacks, or
    // holds with an older date, is journalled "Changed" with its checksum and upload date
    // forgotten (so it is sent, as a delta over the service's copy); what the disk lost stays at
    // the service as it is, with no row, and one WARN line a folder names it. One INFO line
    // says what was done, and the table counts as level with the service again. On the
    // file-watcher thread.
    void compareWithService(const ServiceListing::Items& items);

    // Every start (agent start, volume mounted, wake, after a repair, the end of a
    // configuration) looks for what changed while nothing watched: a new stream knows nothing
    // of the time before its watches were in place. It also asks whether the file table is
    // older than what the service confirmed (one number in the database, one in a record off
    // the volume): where it is, the selected folders are compared with the service.
    void start() override;
    void stop() override;
    void startInRunLoop();
    void stopInRunLoop();
    // After a repair of the database: every folder is scanned again. On the caller's thread.
    void handleRepairingOfDatabase();

    // STVDeviceConfiguratorDelegate.
    void watchedDirectoriesWasDeleted(const Files& files) override;
    void folderTreeWasUpdated() override;
    void processDeletedDrivenFilesInRunLoop(const Files& files);

    // IProgressiveDirectoryScannerDelegate.
    void didScanContentsOfFolder(STVProgressiveDirectoryScanner* scanner,
                                 const File& folder) override;
    void didDetectAdditionOfMultipleFiles(STVProgressiveDirectoryScanner* scanner,
                                          const Files& files) override;
    void didDetectModificationOfMultipleFiles(STVProgressiveDirectoryScanner* scanner,
                                              const Files& files) override;
    void didDetectDeletionOfMultipleFiles(STVProgressiveDirectoryScanner* scanner,
                                          const Files& files) override;

    // IRealtimeFileSystemEventMonitorDelegate. A run of reports is one write transaction
    // where the journal rows go through the watcher's connection (each change's own commit is
    // a part of it), committed at the run's end.
    void willReportRunOfChanges(Monitor* monitor) override;
    void didReportRunOfChanges(Monitor* monitor, bool moreFollow) override;
    void didDetectAdditionOfFile(Monitor* monitor, const File& file) override;
    void didDetectModificationOfFile(Monitor* monitor, const File& file) override;
    void didDetectDeletionOfFile(Monitor* monitor, const File& file) override;
    void didDetectMovingOfFile(Monitor* monitor,
                               const STVFileMovingInformation& information) override;
    void didDetectMovingOfSelectedFolder(Monitor* monitor,
                                         const STVFileMovingInformation& information) override;
    void didDetectAdditionOfMultipleFiles(Monitor* monitor, const Files& files) override;
    void didDetectModificationOfMultipleFiles(Monitor* monitor, const Files& files) override;
    void didDetectDeletionOfMultipleFiles(Monitor* monitor, const Files& files) override;
    void didDetectThatChangesWereLost(Monitor* monitor, const std::string& fsPath,
                                      bool dropped) override;

    // A folder's rows below it, each with its path: the direct children first, then each
    // subfolder's subtree. Rows already marked deleted are left out with what lies below them.
    void getChildrenRecursivelyForFolder(const STVDrivenFile& folder, Files& result);

    STVProgressiveDirectoryScanner& scanner() const { return *scanner_; }
    STVRealtimeFileSystemEventMonitorForMacOSXBase& monitor() const { return *monitor_; }
    STVFileEventGenerator* eventGenerator() const { return eventGenerator_; }
    // A generator on the watcher's own connection lets the scanner commit each folder at once.
    void setEventGenerator(STVFileEventGenerator* generator);
    STVDeviceConfigurator* deviceConfigurator() const { return deviceConfigurator_; }
    void setDeviceConfigurator(STVDeviceConfigurator* configurator) {
        deviceConfigurator_ = configurator;
    }
    const STVDeviceEntry& deviceEntry() const { return deviceEntry_; }

  private:
    STVFileWatcher(STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry,
                   MountedVolume volume, STVMonitorSystemVersion version);

    // Empty for a row without a path (a deleted one), which names no item on the disk.
    std::string fsPathOf(const STVDrivenFile& file) const;
    // The looks at the files' items: the run's where it named them (see RunLooks), the others
    // in one bounded call. A file whose file system held the look has none: it rests, its row
    // as it is, and its folder is compared again later (restHeld).
    std::vector<std::optional<RunLooks::Look>> looksAt(const Files& files);
    // The size and date the look found taken into the row.
    static void takeAttributes(STVDrivenFile& file, const STVItemOnDisk& item);
    // The other names of a changed file known under several (hard links), as rows holding the
    // disk's size and date: the kernel reports only the name written through. They are the rows
    // that had the file's stored size and date and whose paths hold the same file. Asked
    // before the file's own row takes its new size and date. Rows in `known` are left out. In a
    // run (whose write transaction is open) the other names are not looked at: the file is
    // kept, and its other names are looked at and recorded once the run is committed.
    Files otherNamesOf(const STVDrivenFile& file, const STVItemOnDisk& item,
                       const std::set<std::string>& known);
    // The other names of the files kept in the run, looked at now in one bounded call and
    // recorded in a commit of their own.
    void recordOtherNamesAfterRun();
    // A file whose look its file system held: its folder is compared again within the reads'
    // limit (and again so while its file system holds it), when the comparison finds what
    // changed.
    void restHeld(const STVDrivenFile& file);
    // Changed files the monitor reported, with their new sizes and dates: stored and journalled.
    void recordChanges(const Files& changed);
    void deleteRow(const File& file);
    // The table holds the move: its news goes out, and a moved folder is compared again.
    void moveDone(const STVFileMovingInformation& information);
    void deleteRows(const Files& files);
    // Whether the journal took the change; when not, the folders are compared again later.
    // Stores the rows whose names can be stored, and returns those.
    Files addRows(const Files& files);
    bool journalled(bool stored);
    // Whether the journal rows go through this connection too: a change's rows can then be
    // stored in one commit.
    bool journalsThroughOwnConnection() const;
    class OneCommit;
    void beginRun();
    // Commits the run of reports under way, if any.
    void endRun();
    // A call that writes, or reads what the run wrote, through another connection on this
    // thread (a write would wait for the run's lock) is made between two runs.
    void outsideRun(const std::function<void()>& call);
    // Every selected folder is compared with its rows again, now or after the delay; the
    // warning is logged when given.
    void rescanSelection(const std::string& warning, bool later);
    // Lets go of the rows the rules leave out that are still held: a withdrawal lost after
    // the new rules were stored (the agent ended in between, or the journal could not take
    // it) is never found by a comparison of the selected folders.
    void letGoOfRowsLeftOut();
    void logError(const std::string& message) const;
    // The selected folders, none inside another.
    std::vector<VolumePath> selectedPlaces();
    // Asks for the service's listing of the selected folders, unless one is on its way.
    void askForServiceListing();
    void serviceListed(const std::optional<ServiceListing::Items>& items,
                       const std::optional<STVError>& error);
    void retryServiceListingLater(const std::string& why);

    STVDeviceDatabaseConnection* databaseConnection_ = nullptr;
    STVDeviceEntry deviceEntry_;
    MountedVolume volume_;  // where the device row says the volume is mounted
    STVMonitorSystemVersion version_;
    std::unique_ptr<STVProgressiveDirectoryScanner> scanner_;
    std::unique_ptr<STVRealtimeFileSystemEventMonitorForMacOSXBase> monitor_;
    STVFileEventGenerator* eventGenerator_ = nullptr;
    STVDeviceConfigurator* deviceConfigurator_ = nullptr;
    std::shared_ptr<platform::Scheduler::Task> rescanTimer_;
    std::shared_ptr<platform::Scheduler::Task> comparisonTimer_;
    // The journal refused a row and has not taken one since.
    bool journalFailing_ = false;
    // The write transaction of the run of reports under way; none between runs.
    std::unique_ptr<STVDatabaseTransaction> run_;
    // Lock waits in the process when it began (see didReportRunOfChanges).
    std::uint64_t lockWaitsAtRunStart_ = 0;
    std::shared_ptr<ConfirmedSequence> confirmed_;
    ServiceLister serviceLister_;
    // Hands the listing's answer to the watcher's thread while the watcher exists.
    struct ListingReceiver;
    std::shared_ptr<ListingReceiver> listingReceiver_;
    bool listingAsked_ = false;
    std::shared_ptr<platform::Scheduler::Task> listingRetryTimer_;
    // Changed files of the run under way whose other names are to be looked at once it is
    // committed, with the row each had before (whose size and date the other names share).
    std::vector<std::pair<File, File>> otherNamesAfterRun_;
    // The folders (their rows' ids) of files whose looks were held, and the timer that has them
    // compared again.
    std::set<std::string> heldFolders_;
    std::shared_ptr<platform::Scheduler::Task> heldTimer_;
};
