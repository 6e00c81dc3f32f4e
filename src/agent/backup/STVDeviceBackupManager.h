#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup/STVCachedDeviceStatusInfo.h"
#include "agent/backup/STVDeviceBackupManagerDelegate.h"
#include "agent/database/IDatabaseRepairerDelegate.h"
#include "agent/database/STVDeviceInformationHandlerDelegate.h"
#include "agent/workers/DeviceThreadMap.h"
#include "connector/STVDevice.h"
#include "connector/STVFolderTree.h"
#include "platform/RankedMutex.h"
#include "platform/RunLoop.h"
#include "platform/Scheduler.h"

class STVActiveThreadManager;
class STVClient;
class STVDatabaseRepairer;
class STVDeviceConfigurator;
class STVDeviceInformationHandler;
class STVDeviceStatusInfoProvider;
class STVEventDispatcher;
class STVEventWatcher;
class STVFileEventGenerator;
class STVFileWatcher;
class STVOperationManager;
namespace platform {
class NotificationCenter;
}  // namespace platform

// The owner of one backed-up device's backup pipeline. It opens six connections to the
// device's database (one per thread that uses it), builds the workers (file watcher,
// configurator, event generator, status provider, operation manager, event dispatcher, event
// watcher), wires them together and places them on their threads; it starts and stops the
// device around system sleep and database back-ups, backs the database up every 900 s once its
// owner has scheduled that, rebuilds the workers around a database repair, and answers its
// owner's questions about progress, counters and the folder selection. It runs from its
// creation on.
//
// A folder tree that arrives while the device is stopped (for a database back-up, a repair or
// sleep) is kept and applied once the device runs again; only the last one is kept.
//
// Threads: the owner calls from the main thread and the IPC thread; the repairer asks on its
// queue, sleep and wake arrive on the power-events thread, the back-up timer on the scheduler's
// thread. One recursive lock serialises building, starting, stopping and the
// questions. The repairer holds the manager as its delegate until invalidate(): the owner calls
// invalidate() and deinitialize() before letting it go.
class STVDeviceBackupManager : public IDatabaseRepairerDelegate,
                               public STVDeviceInformationHandlerDelegate,
                               public std::enable_shared_from_this<STVDeviceBackupManager> {
  public:
    static constexpr std::chrono::seconds kDatabaseBackupInterval{900};
    // The longest getFolderTree() waits for a device that can be configured.
    static constexpr std::chrono::seconds kFolderTreeWait{30};
    // How long a database whose folder was removed waits before it is written back again,
    // when it could not be.
    static constexpr std::chrono::seconds kWriteBackRetryDelay{60};

    // `powerEvents` is where the system's will-sleep and did-wake notifications are posted
    // (empty: the workspace centre); `scheduler` times the database's back-ups (empty: the main
    // run loop's).
    static std::shared_ptr<STVDeviceBackupManager> create(
        std::shared_ptr<const STVDevice> device, std::shared_ptr<STVClient> client,
        platform::NotificationCenter* powerEvents = nullptr,
        std::shared_ptr<platform::Scheduler> scheduler = nullptr);
    ~STVDeviceBackupManager() override;
    STVDeviceBackupManager(const STVDeviceBackupManager&) = delete;
    STVDeviceBackupManager& operator=(const STVDeviceBackupManager&) = delete;

    void deinitialize();
    // Deletes the device's database files and adds the backup event "Removed".
    void cleanup();

    void initWorkers();
    void destroyWorkers();
    void start();
    void stop();
    bool isStarted() const;
    void stopCollectingEvents();
    void sync();

    void startObservSleepNotification();
    void stopToObserveSleepNotifications();
    void makeSleep();
    void makeWake();
    // Between a will-sleep and its did-wake.
    bool isAsleep();

    // A back-up of the database every kDatabaseBackupInterval on the manager's scheduler,
    // replacing an earlier one.
    void scheduleBackingUpOfDatabase();
    void invalidateBackingUpOfDatabase();
    void performBackupOfDatabase();
    void invalidateDatabaseRepairer();
    void invalidate();
    bool isBackingUpDatabase() const;

    void deviceInformationHandlerDatabaseHasBeenBroken(
        STVDeviceInformationHandler* handler) override;

    std::optional<bool> shouldBeginRepairingBrokenDatabaseAtPath(STVDatabaseRepairer* repairer,
                                                                 const std::string& path) override;
    std::optional<bool> shouldRetryRepairingAfterItHasFailedToRepairBrokenDatabaseAtPath(
        STVDatabaseRepairer* repairer, const std::string& path) override;
    void hasRepairedBrokenDatabaseAtPath(STVDatabaseRepairer* repairer,
                                         const std::string& path) override;
    std::optional<bool> shouldBeginBackingUpDatabaseAtPath(STVDatabaseRepairer* repairer,
                                                           const std::string& path) override;
    std::optional<bool> shouldRetryBackingUpAfterItHasFailedToBackUpDatabaseAtPath(
        STVDatabaseRepairer* repairer, const std::string& path) override;
    void hasBackedUpDatabaseAtPath(STVDatabaseRepairer* repairer, const std::string& path) override;
    void hasFailedToRepairBrokenDatabaseAtPath(STVDatabaseRepairer* repairer,
                                               const std::string& path) override;

    // Returns once the tree is stored, or kept for later while the device is stopped.
    void setFolderTree(const STVFolderTree::Node& tree);
    // Waits until the device can be configured, at most kFolderTreeWait; none after that.
    STVFolderTree::Node getFolderTree();
    bool isConfigurationUnavailable();

    int64_t percentUploaded();
    std::optional<std::string> processingFileFullPath();
    std::optional<std::string> currentOperationName();
    std::optional<STVDeviceMetrics> deviceMetrics();
    std::optional<STVDeviceCommonInfo> deviceCommonInfo();

    const std::shared_ptr<const STVDevice>& device() const { return device_; }
    const std::shared_ptr<STVClient>& client() const { return client_; }
    // Not owned; the owner clears it before it goes.
    void setDelegate(STVDeviceBackupManagerDelegate* delegate) { delegate_ = delegate; }
    STVDeviceBackupManagerDelegate* delegate() const { return delegate_; }

    // Whether the workers are built (they are not while the database cannot be opened).
    bool hasWorkers() const;

  private:
    STVDeviceBackupManager(std::shared_ptr<const STVDevice> device,
                           std::shared_ptr<STVClient> client,
                           platform::NotificationCenter& powerEvents,
                           std::shared_ptr<platform::Scheduler> scheduler);
    void buildWorkers();
    // Starts the device unless the computer sleeps.
    void resume();
    void reportBroken();
    // Whether the database file the workers have open was deleted (alone or with its folder).
    bool databaseWasRemoved();
    // The database file was deleted while the workers had it open: SQLite reads it on but
    // writes nothing more. Off the caller's thread, the workers stop, the database is written
    // back at its path from a connection still open on the deleted file (its folders made
    // again where they are missing), and the workers start again on it and compare the
    // selected folders with the disk: the device keeps its identity and its rows. Retried
    // after kWriteBackRetryDelay while that cannot be done.
    void writeBackRemovedDatabase();
    bool carryOnWithWrittenBackDatabase();
    void setFileWatcherThreadMode(int32_t mode);
    // Until the device can be configured (true) or the deadline has passed (false).
    bool waitUntilConfigurable(std::chrono::steady_clock::time_point deadline);

    const std::shared_ptr<const STVDevice> device_;
    const std::shared_ptr<STVClient> client_;
    platform::NotificationCenter& powerEvents_;
    const std::shared_ptr<platform::Scheduler> scheduler_;
    // Ranked locks (agent/workers/DeviceThreadMap.h).
    mutable platform::RankedMutex<std::recursive_mutex> initializationLockObject_{
        lock_rank::kDeviceBackupManager, "STVDeviceBackupManager::initializationLockObject_"};

    // The workers, guarded by the lock; all present or all absent.
    std::shared_ptr<STVOperationManager> operationManager_;
    std::shared_ptr<STVEventDispatcher> eventDispatcher_;
    std::shared_ptr<STVEventWatcher> eventWatcher_;
    std::unique_ptr<STVFileWatcher> fileWatcher_;
    std::shared_ptr<STVDeviceConfigurator> deviceConfigurator_;
    std::shared_ptr<STVFileEventGenerator> eventGenerator_;
    std::shared_ptr<STVDeviceStatusInfoProvider> statusInfoProvider_;
    std::vector<std::shared_ptr<STVDeviceInformationHandler>> deviceInfoHandlers_;

    // Told of every change that may make the device configurable (a start, the end of a
    // configuration), for getFolderTree's wait; shared with the configurator's thread.
    class ConfigurableSignal;
    const std::shared_ptr<ConfigurableSignal> configurable_;

    std::shared_ptr<STVActiveThreadManager> fsEventQueueThread_;
    std::shared_ptr<STVActiveThreadManager> fsEventCollectorThread_;
    std::shared_ptr<STVActiveThreadManager> fileWatcherThread_;
    // What the threads of the last start left unrun, for the next start.
    std::vector<platform::RunLoop::LeftOver> fileWatcherThreadWork_;
    std::vector<platform::RunLoop::LeftOver> fsEventQueueThreadWork_;

    STVCachedDeviceStatusInfo cachedDeviceStatusInfo_;
    std::unique_ptr<STVDatabaseRepairer> databaseRepairer_;
    std::shared_ptr<platform::Scheduler::Task> periodicDatabaseBackupTimer_;
    STVFolderTree::Node deferredFolderTree_;
    bool isStarted_ = false;
    bool backingUpDB_ = false;
    // A connection to the deleted database, kept from the workers' until it is written back.
    std::shared_ptr<STVDeviceInformationHandler> removedDatabase_;
    std::shared_ptr<platform::Scheduler::Task> writeBackRetryTimer_;
    // Why the last write-back failed, while it does (one thread at a time writes back).
    std::optional<std::string> writeBackFailure_;
    // A write-back runs on a thread of its own. The manager's invalidation (its removal, the
    // agent's end) lets none begin and waits for the one under way (kLongestWaitForWriteBack at
    // most): the process must not end under it, nor a removed device's database come back.
    std::mutex writeBackMutex_;
    std::condition_variable writeBackEnded_;
    bool writingBack_ = false;  // the three under writeBackMutex_
    bool invalidated_ = false;
    static constexpr std::chrono::seconds kLongestWaitForWriteBack{30};
    bool isInvalidated();
    std::atomic<STVDeviceBackupManagerDelegate*> delegate_{nullptr};

    // The handlers' addresses, for the broken-database reports, which must not wait for the
    // manager's lock.
    platform::RankedMutex<std::mutex> ownHandlersLock_{lock_rank::kDeviceLeaf,
                                                       "STVDeviceBackupManager::ownHandlersLock_"};
    std::vector<const STVDeviceInformationHandler*> ownHandlers_;

    // The two tokens.
    platform::RankedMutex<std::mutex> sleepObservationLock_{
        lock_rank::kDeviceLeaf, "STVDeviceBackupManager::sleepObservationLock_"};
    std::optional<uint64_t> willSleepObservation_;
    std::optional<uint64_t> didWakeObservation_;
};
