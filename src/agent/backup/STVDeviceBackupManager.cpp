#include "agent/backup/STVDeviceBackupManager.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <utility>

#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/backup/STVDeviceStatusInfoProvider.h"
#include "agent/backup/STVEventDispatcher.h"
#include "agent/backup/STVEventWatcher.h"
#include "agent/backup/STVOperationManager.h"
#include "agent/backup/STVOperationManagerDBAccessor.h"
#include "agent/client/STVClient.h"
#include "agent/client/STVDeviceMetrics.h"
#include "agent/client/STVService.h"
#include "agent/client/ServiceListing.h"
#include "agent/database/ConfirmedSequence.h"
#include "agent/database/JournalNotices.h"
#include "agent/database/STVDatabaseRepairer.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/watch/STVDeviceConfigurator.h"
#include "agent/watch/STVFileEventGenerator.h"
#include "agent/watch/STVFileWatcher.h"
#include "agent/workers/STVActiveThreadManager.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "common/STVLogger.h"
#include "common/STVStovariTools.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/SystemPowerEvents.h"
#include "platform/Thread.h"

namespace {

constexpr size_t kHandlerCount = 5;
// Which handler serves which workers; see buildWorkers(). The event generator writes through
// the file watcher's connection: the watcher's rows and the journal rows they cause are written
// on the same thread, and on one connection a change's rows can go in one commit and neither
// connection reads back the pages the other just wrote.
enum Handler : size_t {
    kConfiguratorHandler = 0,
    kJournalHandler = 1,
    kFileWatcherHandler = 2,
    kStatusHandler = 3,
    kReadOnlyHandler = 4,
};

// The handler's connection, keeping the handler alive as long as the connection is used.
std::shared_ptr<STVDeviceDatabaseConnection> sharedConnectionOf(
    const std::shared_ptr<STVDeviceInformationHandler>& handler) {
    if (!handler || !handler->deviceDBConnection()) return nullptr;
    return {handler, handler->deviceDBConnection()};
}

void logError(const std::string& message, bool backtrace = false) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", message, backtrace);
}

}  // namespace

// A count of the changes told, and a wait for the next one.
class STVDeviceBackupManager::ConfigurableSignal {
  public:
    uint64_t changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    void tell() {
        {
            std::lock_guard lock(mutex_);
            ++changes_;
        }
        changed_.notify_all();
    }
    // False when the deadline passed with no change after the `seen`th.
    bool waitPast(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return changes_ != seen; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t changes_ = 0;
};

std::shared_ptr<STVDeviceBackupManager> STVDeviceBackupManager::create(
    std::shared_ptr<const STVDevice> device, std::shared_ptr<STVClient> client,
    platform::NotificationCenter* powerEvents, std::shared_ptr<platform::Scheduler> scheduler) {
    std::shared_ptr<STVDeviceBackupManager> manager(new STVDeviceBackupManager(
        std::move(device), std::move(client),
        powerEvents ? *powerEvents : platform::SystemPowerEvents::workspaceCenter(),
        scheduler ? std::move(scheduler) : platform::Scheduler::main()));
    // The same file the database handlers open (the start-up volume keeps it in its folder).
    auto path = STVDeviceInformationHandler::dbFilePathForMountPoint(
        manager->device_ ? manager->device_->lastKnownMountPoint() : std::nullopt,
        manager->client_ ? std::optional<std::string>(manager->client_->accountId()) : std::nullopt,
        manager->device_ && manager->device_->specificMacFileSystem());
    if (path) {
        manager->databaseRepairer_ = std::make_unique<STVDatabaseRepairer>(*path);
        manager->databaseRepairer_->setDatabaseRepairerDelegate(manager);
    }
    manager->initWorkers();
    manager->start();
    return manager;
}

STVDeviceBackupManager::STVDeviceBackupManager(std::shared_ptr<const STVDevice> device,
                                               std::shared_ptr<STVClient> client,
                                               platform::NotificationCenter& powerEvents,
                                               std::shared_ptr<platform::Scheduler> scheduler)
    : device_(std::move(device)),
      client_(std::move(client)),
      powerEvents_(powerEvents),
      scheduler_(std::move(scheduler)),
      configurable_(std::make_shared<ConfigurableSignal>()) {}

STVDeviceBackupManager::~STVDeviceBackupManager() {
    stopToObserveSleepNotifications();
    platform::Scheduler::cancel(periodicDatabaseBackupTimer_);
    platform::Scheduler::cancel(writeBackRetryTimer_);
    if (databaseRepairer_) databaseRepairer_->invalidate();
    destroyWorkers();
}

void STVDeviceBackupManager::deinitialize() {
    stopToObserveSleepNotifications();
}

void STVDeviceBackupManager::cleanup() {
    if (device_ && client_) STVDeviceInformationHandler::cleanUpForDevice(*device_, *client_);
    if (device_ && device_->serverID()) ConfirmedSequence::removeRecord(*device_->serverID());
}

void STVDeviceBackupManager::initWorkers() {
    startObservSleepNotification();
    std::vector<std::shared_ptr<STVDeviceInformationHandler>> handlers;
    for (size_t i = 0; i < kHandlerCount; ++i) {
        // Reopen only: the database is made when the device is registered, never here. The
        // first opening checks the whole file; the others only its tables.
        const auto check =
            i == 0 || !handlers.front()
                ? STVDeviceDatabaseConnection::FileCheck::kFull
                : STVDeviceDatabaseConnection::FileCheck::kCheckedByAnotherConnection;
        std::shared_ptr<STVDeviceInformationHandler> handler =
            device_ ? STVDeviceInformationHandler::create(device_, client_, false, check) : nullptr;
        if (handler) handler->setDelegate(this);
        handlers.push_back(std::move(handler));
    }
    bool built = false;
    {
        std::lock_guard lock(initializationLockObject_);
        deviceInfoHandlers_ = std::move(handlers);
        {
            std::lock_guard own(ownHandlersLock_);
            ownHandlers_.clear();
            for (const auto& handler : deviceInfoHandlers_) ownHandlers_.push_back(handler.get());
        }
        // Every worker needs its own connection: one that failed to open leaves the device
        // without workers, as a failed first one does, and the file is checked.
        const bool allOpened = std::all_of(
            deviceInfoHandlers_.begin(), deviceInfoHandlers_.end(),
            [](const auto& handler) { return handler && handler->deviceDBConnection(); });
        if (allOpened) buildWorkers();
        built = fileWatcher_ != nullptr;
    }
    if (built || !databaseRepairer_) return;
    const std::string device = device_ && device_->localID() ? *device_->localID() : "";
    // A volume that went away is no damage: repairing would end in deleting the device.
    if (!std::filesystem::is_directory(
            std::filesystem::path(databaseRepairer_->dbPath()).parent_path())) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "",
                                                "The database folder of the device " + device +
                                                    " cannot be reached: it is not "
                                                    "backed up until its volume is mounted again.",
                                                false);
        return;
    }
    logError("Could not open the database of the device " + device + "; it is checked for damage.");
    databaseRepairer_->checkAndRepairDatabaseAsynchronously();
}

void STVDeviceBackupManager::buildWorkers() {
    const std::string workerId = device_->serverID().value_or("");
    auto& configuratorHandler = deviceInfoHandlers_[kConfiguratorHandler];
    auto& journalHandler = deviceInfoHandlers_[kJournalHandler];
    STVDeviceDatabaseConnection* journalConnection = journalHandler->deviceDBConnection();

    // Every connection of the device tells the running uploads of the journal rows it wrote and
    // removed, once stored: they ask the database nothing about their rows.
    const auto notices = JournalNotices::create();
    for (const auto& handler : deviceInfoHandlers_)
        handler->deviceDBConnection()->setJournalNotices(notices);

    eventGenerator_ = std::make_shared<STVFileEventGenerator>();
    eventGenerator_->setDataBaseConnection(
        deviceInfoHandlers_[kFileWatcherHandler]->deviceDBConnection());
    eventGenerator_->setWorkerDeviceId(workerId);
    eventGenerator_->setChangedPathsFeed([](std::vector<std::string> paths) {
        STVBackupEventProcessor::defaultProcessor().filesScanned(std::move(paths));
    });

    deviceConfigurator_ = std::make_shared<STVDeviceConfigurator>();
    deviceConfigurator_->setDatabaseConnection(configuratorHandler->deviceDBConnection());
    deviceConfigurator_->setEventGenerator(eventGenerator_.get());
    if (auto entry = configuratorHandler->deviceDBConnection()->deviceHandler()->getDeviceEntry())
        deviceConfigurator_->setDeviceEntry(*entry);
    deviceConfigurator_->setWorkerDeviceId(workerId);
    deviceConfigurator_->setConfigurationEnded([signal = configurable_] { signal->tell(); });

    statusInfoProvider_ = std::make_shared<STVDeviceStatusInfoProvider>();
    statusInfoProvider_->setDatabaseConnection(
        deviceInfoHandlers_[kStatusHandler]->deviceDBConnection());
    statusInfoProvider_->setWorkerDeviceId(workerId);

    operationManager_ = std::make_shared<STVOperationManager>();
    operationManager_->setWorkerDeviceId(workerId);
    operationManager_->dbAccessor()->setDbConnection(sharedConnectionOf(configuratorHandler));
    operationManager_->dbAccessor()->setReadonlydbConnection(
        sharedConnectionOf(deviceInfoHandlers_[kReadOnlyHandler]));

    const auto& journalDevice = journalHandler->device();
    eventDispatcher_ = std::make_shared<STVEventDispatcher>(
        journalDevice && journalDevice->localID() ? *journalDevice->localID() : std::string(),
        configuratorHandler->client());
    eventDispatcher_->setOperationManager(operationManager_);
    eventDispatcher_->setDelegate(eventGenerator_);
    if (auto entry = journalConnection->deviceHandler()->getDeviceEntry())
        eventDispatcher_->setDeviceEntry(*entry);
    eventDispatcher_->setWorkerDeviceId(workerId);

    operationManager_->setDelegate(eventDispatcher_);
    operationManager_->setDeviceUDID(device_->localID().value_or(""));

    eventWatcher_ = std::make_shared<STVEventWatcher>();
    eventWatcher_->setEventJournalAccessor(journalConnection->eventJournalHandler());
    eventWatcher_->setDelegate(eventDispatcher_.get());
    eventWatcher_->setDatabaseConnection(journalConnection);
    eventWatcher_->setWorkerDeviceId(workerId);
    eventWatcher_->setJournalNotices(notices);
    eventDispatcher_->setEventWatcher(eventWatcher_);
    // A row written is taken once it has rested, not at the watcher's next poll.
    deviceInfoHandlers_[kFileWatcherHandler]
        ->deviceDBConnection()
        ->eventJournalHandler()
        ->setRowWritten([watcher = std::weak_ptr<STVEventWatcher>(eventWatcher_)](SQLiteDate date) {
            if (auto alive = watcher.lock()) alive->rowWritten(date);
        });

    operationManager_->setActivityStopDelay(
        std::chrono::duration<double>(STVEventWatcher::minimalSleepTime()));

    fileWatcher_ =
        STVFileWatcher::create(deviceInfoHandlers_[kFileWatcherHandler]->deviceDBConnection());
    if (fileWatcher_) {
        fileWatcher_->setDeviceConfigurator(deviceConfigurator_.get());
        fileWatcher_->setEventGenerator(eventGenerator_.get());
        fileWatcher_->setWorkerDeviceId(workerId);
        // How far the service confirmed, kept with the table and off the volume: the
        // generator raises it as operations settle, the watcher compares the two at each start
        // (both on the watcher's thread and connection).
        auto confirmed = std::make_shared<ConfirmedSequence>(
            *deviceInfoHandlers_[kFileWatcherHandler]->deviceDBConnection()->databaseHandler(),
            workerId);
        eventGenerator_->setConfirmedSequence(confirmed);
        fileWatcher_->setConfirmedSequence(std::move(confirmed));
        fileWatcher_->setServiceLister(
            [client = client_, workerId](const std::vector<VolumePath>& folders,
                                         ServiceListing::Done done) {
                ServiceListing::list(STVService::defaultService(), client, workerId, folders,
                                     std::move(done));
            });
        deviceConfigurator_->setDelegate(fileWatcher_.get());
        deviceConfigurator_->setFileWatcher(fileWatcher_.get());
    }
    // A selection that the last agent stored but did not apply is applied at the start, or its
    // folders would never be scanned. One this agent stored (a volume just enabled) is on its
    // way: applying it early does no harm, and nothing ended.
    if (!deferredFolderTree_) {
        if (auto selection = deviceConfigurator_->selectionNotAppliedYet()) {
            if (!STVDeviceInformationHandler::storedSelectionInThisRun(
                    configuratorHandler->deviceDBConnection()->dbFilePath())) {
                STVLogger::defaultLogger().logWithLevel(
                    STVLogLevelWarn, workerId,
                    "The folder selection of the device had not been applied to its files when "
                    "the agent ended; it is applied now.",
                    false);
            }
            deferredFolderTree_ = std::move(selection);
        }
    }
}

void STVDeviceBackupManager::destroyWorkers() {
    stopCollectingEvents();
    stop();
    std::shared_ptr<STVOperationManager> operationManager;
    {
        std::lock_guard lock(initializationLockObject_);
        operationManager = operationManager_;
    }
    // Outside the lock: a finishing operation reports to the dispatcher, which may ask for it.
    if (operationManager) operationManager->cancelAllOperations();

    std::lock_guard lock(initializationLockObject_);
    // A start that came in meanwhile (a wake, the end of a back-up) is undone: nothing below is
    // freed while a thread of the device runs.
    stop();
    // The delegates of the operation manager and the dispatcher stay: they are held weakly, and
    // a finish report under way keeps what it reaches alive until it has returned.
    if (operationManager_) {
        operationManager_->dbAccessor()->setDbConnection(nullptr);
        operationManager_->dbAccessor()->setReadonlydbConnection(nullptr);
    }
    if (fileWatcher_) fileWatcher_->setDeviceConfigurator(nullptr);
    if (deviceConfigurator_) {
        deviceConfigurator_->setFileWatcher(nullptr);
        deviceConfigurator_->setDelegate(nullptr);
        deviceConfigurator_->setDatabaseConnection(nullptr);
    }
    if (statusInfoProvider_) statusInfoProvider_->setDatabaseConnection(nullptr);
    for (const auto& handler : deviceInfoHandlers_) {
        if (handler) handler->setDelegate(nullptr);
    }
    {
        std::lock_guard own(ownHandlersLock_);
        ownHandlers_.clear();
    }

    // Work left for the workers that go now goes with them; new workers start afresh (a
    // repair scans every folder again).
    fileWatcherThreadWork_.clear();
    fsEventQueueThreadWork_.clear();
    eventGenerator_.reset();
    deviceConfigurator_.reset();
    statusInfoProvider_.reset();
    operationManager_.reset();
    eventDispatcher_.reset();
    eventWatcher_.reset();
    // The file watcher still points at its connection; it goes before the handlers do.
    fileWatcher_.reset();
    deviceInfoHandlers_.clear();
}

void STVDeviceBackupManager::start() {
    std::lock_guard lock(initializationLockObject_);
    if (isStarted_) return;
    // A thread left over from a start without its stop is replaced, with a word in the log.
    const auto replace = [](std::shared_ptr<STVActiveThreadManager>& thread, const char* leftOver) {
        if (thread) {
            logError(leftOver, true);
            thread->stop();
        }
        thread = std::make_shared<STVActiveThreadManager>();
    };
    replace(fileWatcherThread_, "File Watcher's thread does already exist.");
    replace(fsEventQueueThread_, "Event Queue's thread does already exist.");
    fileWatcherThread_->start();
    fsEventQueueThread_->start();
    // What the last threads were handed and had not run yet runs first, before the workers
    // are bound to the new threads.
    fileWatcherThread_->adoptWork(std::exchange(fileWatcherThreadWork_, {}));
    fsEventQueueThread_->adoptWork(std::exchange(fsEventQueueThreadWork_, {}));
    if (!fsEventCollectorThread_) {
        fsEventCollectorThread_ = std::make_shared<STVSimpleActiveThreadManager>();
        fsEventCollectorThread_->start();
        fsEventCollectorThread_->setThreadManagerMode(1);
        if (fileWatcher_)
            fileWatcher_->setFsEventCollectorThreadContainer(
                fsEventCollectorThread_->threadContainer());
    }

    const auto container = fileWatcherThread_->threadContainer();
    const std::string defaultMode(platform::RunLoop::kDefaultMode);
    if (operationManager_) {
        operationManager_->dbAccessor()->setThreadContainer(container);
        operationManager_->dbAccessor()->setRunLoopMode(defaultMode);
    }
    if (fileWatcher_) {
        fileWatcher_->setThreadContainer(container);
        fileWatcher_->setFsEventQueueThreadContainer(fsEventQueueThread_->threadContainer());
        fileWatcher_->setRunLoopMode(defaultMode);
    }
    if (deviceConfigurator_) {
        deviceConfigurator_->setThreadContainer(container);
        deviceConfigurator_->setRunLoopMode(std::string(kActiveModeConfigurator));
    }
    if (eventGenerator_) {
        eventGenerator_->setThreadContainer(container);
        eventGenerator_->setRunLoopMode(defaultMode);
    }
    fileWatcherThread_->setThreadManagerMode(1);
    fsEventQueueThread_->setThreadManagerMode(1);

    if (deviceConfigurator_) deviceConfigurator_->start();
    if (statusInfoProvider_) statusInfoProvider_->start();
    if (eventGenerator_) eventGenerator_->start();
    if (eventWatcher_) eventWatcher_->start();
    if (fileWatcher_) fileWatcher_->start();
    isStarted_ = true;
    // A folder tree that waited for the start (the device stopped, or its selection found not
    // applied) is applied now.
    if (deferredFolderTree_) setFolderTree(std::exchange(deferredFolderTree_, nullptr));
    configurable_->tell();
}

void STVDeviceBackupManager::stop() {
    std::lock_guard lock(initializationLockObject_);
    if (!isStarted_) return;
    if (fsEventQueueThread_) fsEventQueueThread_->stop();
    if (fileWatcher_) {
        fileWatcher_->setThreadContainer(nullptr);
        fileWatcher_->setFsEventQueueThreadContainer(nullptr);
    }
    if (deviceConfigurator_) deviceConfigurator_->setThreadContainer(nullptr);
    if (eventGenerator_) eventGenerator_->setThreadContainer(nullptr);
    if (fileWatcherThread_) fileWatcherThread_->stop();
    // Events and requests already handed to the threads are kept for the next start.
    const auto keep = [](std::shared_ptr<STVActiveThreadManager>& thread,
                         STVActiveThreadManager::Work& kept) {
        if (!thread) return;
        auto work = thread->takeUnfinishedWork();
        kept.insert(kept.end(), std::make_move_iterator(work.begin()),
                    std::make_move_iterator(work.end()));
        thread.reset();
    };
    keep(fileWatcherThread_, fileWatcherThreadWork_);
    keep(fsEventQueueThread_, fsEventQueueThreadWork_);

    if (eventWatcher_) eventWatcher_->stop();
    if (fileWatcher_) fileWatcher_->stop();
    if (deviceConfigurator_) deviceConfigurator_->stop();
    if (statusInfoProvider_) statusInfoProvider_->stop();
    isStarted_ = false;
}

bool STVDeviceBackupManager::isStarted() const {
    std::lock_guard lock(initializationLockObject_);
    return isStarted_;
}

void STVDeviceBackupManager::stopCollectingEvents() {
    std::lock_guard lock(initializationLockObject_);
    if (fileWatcher_) fileWatcher_->setFsEventCollectorThreadContainer(nullptr);
    if (fsEventCollectorThread_) fsEventCollectorThread_->stop();
    fsEventCollectorThread_.reset();
}

void STVDeviceBackupManager::sync() {
    std::lock_guard lock(initializationLockObject_);
    if (eventGenerator_) eventGenerator_->sync();
}

void STVDeviceBackupManager::resume() {
    std::lock_guard lock(initializationLockObject_);
    // A back-up or repair that ends while the computer sleeps leaves the device stopped: it
    // starts when the computer wakes.
    if (isAsleep()) return;
    start();
}

void STVDeviceBackupManager::startObservSleepNotification() {
    std::lock_guard lock(sleepObservationLock_);
    if (willSleepObservation_) return;
    std::weak_ptr<STVDeviceBackupManager> weak = weak_from_this();
    willSleepObservation_ =
        powerEvents_.addObserver(platform::SystemPowerEvents::kWillSleepNotification, nullptr,
                                 [weak](const platform::Notification&) {
                                     if (auto self = weak.lock()) self->makeSleep();
                                 });
}

void STVDeviceBackupManager::stopToObserveSleepNotifications() {
    std::lock_guard lock(sleepObservationLock_);
    for (auto* token : {&willSleepObservation_, &didWakeObservation_}) {
        if (*token) powerEvents_.removeObserver(**token);
        token->reset();
    }
}

void STVDeviceBackupManager::makeSleep() {
    {
        std::lock_guard lock(sleepObservationLock_);
        if (!didWakeObservation_) {
            std::weak_ptr<STVDeviceBackupManager> weak = weak_from_this();
            didWakeObservation_ =
                powerEvents_.addObserver(platform::SystemPowerEvents::kDidWakeNotification, nullptr,
                                         [weak](const platform::Notification&) {
                                             if (auto self = weak.lock()) self->makeWake();
                                         });
        }
    }
    stop();
}

void STVDeviceBackupManager::makeWake() {
    {
        std::lock_guard lock(sleepObservationLock_);
        if (didWakeObservation_) powerEvents_.removeObserver(*didWakeObservation_);
        didWakeObservation_.reset();
    }
    startObservSleepNotification();
    resume();
}

void STVDeviceBackupManager::scheduleBackingUpOfDatabase() {
    std::lock_guard lock(initializationLockObject_);
    platform::Scheduler::cancel(periodicDatabaseBackupTimer_);
    std::weak_ptr<STVDeviceBackupManager> weak = weak_from_this();
    periodicDatabaseBackupTimer_ = scheduler_->every(kDatabaseBackupInterval, [weak] {
        if (auto self = weak.lock()) self->performBackupOfDatabase();
    });
}

void STVDeviceBackupManager::invalidateBackingUpOfDatabase() {
    std::lock_guard lock(initializationLockObject_);
    platform::Scheduler::cancel(periodicDatabaseBackupTimer_);
}

void STVDeviceBackupManager::performBackupOfDatabase() {
    if (databaseRepairer_) databaseRepairer_->backupDatabaseAsynchronously();
}

void STVDeviceBackupManager::invalidateDatabaseRepairer() {
    if (databaseRepairer_) databaseRepairer_->invalidate();
}

void STVDeviceBackupManager::invalidate() {
    {
        std::unique_lock lock(writeBackMutex_);
        invalidated_ = true;
        writeBackEnded_.wait_for(lock, kLongestWaitForWriteBack, [this] { return !writingBack_; });
    }
    invalidateBackingUpOfDatabase();
    invalidateDatabaseRepairer();
}

bool STVDeviceBackupManager::isBackingUpDatabase() const {
    std::lock_guard lock(initializationLockObject_);
    return backingUpDB_;
}

void STVDeviceBackupManager::deviceInformationHandlerDatabaseHasBeenBroken(
    STVDeviceInformationHandler* handler) {
    if (!delegate_.load() || !databaseRepairer_) return;
    bool removed = false;
    {
        // Not the manager's lock: the report comes on the thread whose statement failed, which
        // a stop holding that lock may be waiting for.
        std::lock_guard lock(ownHandlersLock_);
        if (std::find(ownHandlers_.begin(), ownHandlers_.end(), handler) == ownHandlers_.end())
            return;
        removed = handler->deviceDBConnection() && handler->deviceDBConnection()->fileWasRemoved();
    }
    // A file deleted while open is sound: it is written back, never repaired from its copy.
    if (removed)
        writeBackRemovedDatabase();
    else
        databaseRepairer_->checkAndRepairDatabaseAsynchronously();
}

std::optional<bool> STVDeviceBackupManager::shouldBeginRepairingBrokenDatabaseAtPath(
    STVDatabaseRepairer*, const std::string& path) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "",
        "The database `" + path + "' is damaged: the device stops while it is restored.", false);
    stop();
    destroyWorkers();
    return true;
}

std::optional<bool>
STVDeviceBackupManager::shouldRetryRepairingAfterItHasFailedToRepairBrokenDatabaseAtPath(
    STVDatabaseRepairer*, const std::string&) {
    {
        std::lock_guard lock(initializationLockObject_);
        // Without workers nothing holds the file any more: a retry can only help.
        if (!fileWatcher_) return true;
    }
    reportBroken();
    return false;
}

void STVDeviceBackupManager::hasRepairedBrokenDatabaseAtPath(STVDatabaseRepairer*,
                                                             const std::string& path) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "",
        "The database `" + path +
            "' was restored from its back-up copy; every folder is "
            "scanned again.",
        false);
    initWorkers();
    {
        // Before the threads run, so that the scanner's first pass already sees every folder
        // as unscanned and nobody else uses the watcher's connection meanwhile.
        std::lock_guard lock(initializationLockObject_);
        if (fileWatcher_) fileWatcher_->handleRepairingOfDatabase();
    }
    resume();
}

std::optional<bool> STVDeviceBackupManager::shouldBeginBackingUpDatabaseAtPath(STVDatabaseRepairer*,
                                                                               const std::string&) {
    std::lock_guard lock(initializationLockObject_);
    if (!isStarted_) return false;
    // Nothing to copy at the path (a failed copy would be taken for damage): the open file is
    // written back there instead, which is backed up afterwards.
    if (databaseWasRemoved()) {
        writeBackRemovedDatabase();
        return false;
    }
    backingUpDB_ = true;
    stop();
    return true;
}

std::optional<bool>
STVDeviceBackupManager::shouldRetryBackingUpAfterItHasFailedToBackUpDatabaseAtPath(
    STVDatabaseRepairer* repairer, const std::string& path) {
    std::lock_guard lock(initializationLockObject_);
    if (databaseRepairer_) databaseRepairer_->checkAndRepairDatabase();
    hasBackedUpDatabaseAtPath(repairer, path);
    return false;
}

void STVDeviceBackupManager::hasBackedUpDatabaseAtPath(STVDatabaseRepairer*, const std::string&) {
    std::lock_guard lock(initializationLockObject_);
    backingUpDB_ = false;
    resume();
}

bool STVDeviceBackupManager::isAsleep() {
    std::lock_guard lock(sleepObservationLock_);
    return didWakeObservation_.has_value();
}

void STVDeviceBackupManager::hasFailedToRepairBrokenDatabaseAtPath(STVDatabaseRepairer*,
                                                                   const std::string&) {
    reportBroken();
}

void STVDeviceBackupManager::reportBroken() {
    // The owner removes this manager; it is told on a thread of its own so that the
    // repairer's queue is not held meanwhile.
    auto self = shared_from_this();
    platform::Thread::start("device broken", [self] {
        if (auto* delegate = self->delegate_.load())
            delegate->deviceBackupManagerHasBeenBroken(self);
    });
}

bool STVDeviceBackupManager::databaseWasRemoved() {
    std::lock_guard lock(initializationLockObject_);
    for (const auto& handler : deviceInfoHandlers_)
        if (handler && handler->deviceDBConnection())
            return handler->deviceDBConnection()->fileWasRemoved();
    return false;
}

bool STVDeviceBackupManager::isInvalidated() {
    std::lock_guard lock(writeBackMutex_);
    return invalidated_;
}

void STVDeviceBackupManager::writeBackRemovedDatabase() {
    if (!databaseRepairer_) return;
    {
        std::lock_guard lock(writeBackMutex_);
        if (invalidated_ || std::exchange(writingBack_, true)) return;
    }
    auto self = shared_from_this();
    platform::Thread::start("database written back", [self] {
        const bool done = self->carryOnWithWrittenBackDatabase();
        {
            std::lock_guard lock(self->initializationLockObject_);
            if (!done && self->removedDatabase_ && !self->isInvalidated()) {
                std::weak_ptr<STVDeviceBackupManager> weak = self;
                self->writeBackRetryTimer_ = self->scheduler_->after(kWriteBackRetryDelay, [weak] {
                    if (auto alive = weak.lock()) alive->writeBackRemovedDatabase();
                });
            }
        }
        {
            std::lock_guard lock(self->writeBackMutex_);
            self->writingBack_ = false;
        }
        self->writeBackEnded_.notify_all();
    });
}

bool STVDeviceBackupManager::carryOnWithWrittenBackDatabase() {
    // A device removed (its database deleted with it) is not written back.
    if (isInvalidated()) return true;
    const std::string path = databaseRepairer_->dbPath();
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const std::string workerId = device_ ? device_->serverID().value_or("") : "";
    const auto warn = [&workerId](const std::string& message) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, workerId, message, false);
    };
    // A retry that fails as the last one did says nothing more.
    const auto cannot = [&](const std::string& why) {
        if (std::exchange(writeBackFailure_, why) == why) return false;
        warn("The database `" + path + "' cannot be written back" + why +
             "; the device is not backed up until it can be (tried again every " +
             std::to_string(kWriteBackRetryDelay.count()) + " s).");
        return false;
    };
    std::shared_ptr<STVDeviceInformationHandler> source;
    {
        std::lock_guard lock(initializationLockObject_);
        if (!removedDatabase_) {
            // Any of the workers' connections: each reads the deleted file to its last commit.
            for (const auto& handler : deviceInfoHandlers_)
                if (handler && handler->deviceDBConnection() &&
                    handler->deviceDBConnection()->fileWasRemoved()) {
                    removedDatabase_ = handler;
                    break;
                }
            if (!removedDatabase_) return true;
            warn("The database `" + path + "' was deleted while the device was backed up (`" +
                 folder +
                 "' removed?): it is written back there from the copy the agent still has "
                 "open, and the selected folders are compared with the disk.");
        }
        source = removedDatabase_;
    }
    if (isInvalidated()) return true;
    // No thread of the device writes meanwhile; what they did not write is found again by the
    // comparison.
    destroyWorkers();
    const auto mountPoint = device_ ? device_->lastKnownMountPoint() : std::nullopt;
    if (auto refusal = STVStovariTools::makeFoldersOfDatabase(path, mountPoint.value_or("")))
        return cannot(": " + *refusal);
    auto* database = source->deviceDBConnection()->databaseHandler()->database();
    if (!database || !STVStovariTools::saveOpenDatabaseWithPath(*database, path)) return cannot("");
    {
        std::lock_guard lock(initializationLockObject_);
        removedDatabase_.reset();
        writeBackFailure_.reset();
    }
    source.reset();
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelInfo, workerId,
        "The database `" + path + "' is written back; the device is backed up again.", false);
    initWorkers();
    {
        // Before the threads run, as after a repair: every selected folder is compared.
        std::lock_guard lock(initializationLockObject_);
        if (fileWatcher_) fileWatcher_->handleRepairingOfDatabase();
    }
    resume();
    performBackupOfDatabase();
    return true;
}

void STVDeviceBackupManager::setFileWatcherThreadMode(int32_t mode) {
    if (fileWatcherThread_) fileWatcherThread_->setThreadManagerMode(mode);
}

void STVDeviceBackupManager::setFolderTree(const STVFolderTree::Node& tree) {
    std::lock_guard lock(initializationLockObject_);
    // A stopped device has no thread to store the tree on: it is kept for its next start.
    if (backingUpDB_ || !isStarted_) {
        deferredFolderTree_ = tree;
        return;
    }
    if (!deviceConfigurator_) return;
    setFileWatcherThreadMode(0);
    deviceConfigurator_->updateFolderTree(tree);
    // Every applied selection is backed up with the database, once the configurator is done.
    if (auto container = deviceConfigurator_->threadContainer()) {
        std::weak_ptr<STVDeviceBackupManager> weak = weak_from_this();
        container->runLoop()->perform(
            [weak] {
                if (auto self = weak.lock()) self->performBackupOfDatabase();
            },
            platform::RunLoop::kDefaultMode);
    }
    setFileWatcherThreadMode(1);
}

STVFolderTree::Node STVDeviceBackupManager::getFolderTree() {
    const auto deadline = std::chrono::steady_clock::now() + kFolderTreeWait;
    for (;;) {
        if (!waitUntilConfigurable(deadline)) return nullptr;
        std::shared_ptr<STVDeviceConfigurator> configurator;
        std::shared_ptr<STVActiveThreadManager> thread;
        {
            std::lock_guard lock(initializationLockObject_);
            configurator = deviceConfigurator_;
            thread = fileWatcherThread_;
        }
        if (!configurator) return nullptr;
        if (thread) thread->setThreadManagerMode(0);
        auto tree = configurator->getFolderTree();
        if (thread) thread->setThreadManagerMode(1);
        // A device that stopped meanwhile (a database back-up begins after every selection)
        // released the question unanswered: it is asked again once the device runs.
        if (tree || !isConfigurationUnavailable()) return tree;
    }
}

bool STVDeviceBackupManager::waitUntilConfigurable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Counted before the look, so that a change between the two ends the wait at once.
        const uint64_t seen = configurable_->changes();
        if (!isConfigurationUnavailable()) return true;
        if (!configurable_->waitPast(seen, deadline)) return false;
    }
}

bool STVDeviceBackupManager::isConfigurationUnavailable() {
    std::lock_guard lock(initializationLockObject_);
    return (deviceConfigurator_ && deviceConfigurator_->isConfiguring()) || !isStarted_;
}

int64_t STVDeviceBackupManager::percentUploaded() {
    std::lock_guard lock(initializationLockObject_);
    return operationManager_ ? operationManager_->percentUploaded() : 0;
}

std::optional<std::string> STVDeviceBackupManager::processingFileFullPath() {
    std::lock_guard lock(initializationLockObject_);
    return operationManager_ ? operationManager_->currentOperationFullLocalFilePath()
                             : std::nullopt;
}

std::optional<std::string> STVDeviceBackupManager::currentOperationName() {
    std::lock_guard lock(initializationLockObject_);
    return operationManager_ ? operationManager_->currentOperationName() : std::nullopt;
}

std::optional<STVDeviceMetrics> STVDeviceBackupManager::deviceMetrics() {
    std::lock_guard lock(initializationLockObject_);
    if (statusInfoProvider_) {
        if (auto metrics = statusInfoProvider_->deviceMetrics())
            cachedDeviceStatusInfo_.deviceMetrics = *metrics;
    }
    return cachedDeviceStatusInfo_.deviceMetrics;
}

std::optional<STVDeviceCommonInfo> STVDeviceBackupManager::deviceCommonInfo() {
    std::lock_guard lock(initializationLockObject_);
    if (statusInfoProvider_) {
        auto info = statusInfoProvider_->deviceCommonInfo();
        // The bytes of the current file already sent are no longer remaining.
        const int64_t loaded = operationManager_ ? int64_t(operationManager_->bytesLoaded()) : 0;
        info.setRemainingSize(std::max<int64_t>(0, info.remainingSize() - loaded));
        info.setIsConfiguring(deviceConfigurator_ && deviceConfigurator_->isConfiguring());
        cachedDeviceStatusInfo_.deviceCommonInfo = info;
    }
    return cachedDeviceStatusInfo_.deviceCommonInfo;
}

bool STVDeviceBackupManager::hasWorkers() const {
    std::lock_guard lock(initializationLockObject_);
    return fileWatcher_ != nullptr;
}
