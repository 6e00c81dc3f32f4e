#include "agent/backup/STVDeviceBackupManager.h"

#include "agent/client/STVClient.h"
#include "agent/database/STVDatabaseRepairer.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "common/STVStovariTools.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

std::shared_ptr<STVDeviceBackupManager> STVDeviceBackupManager::create(
    std::shared_ptr<const STVDevice> device, std::shared_ptr<STVClient> client) {
    std::shared_ptr<STVDeviceBackupManager> manager(
        new STVDeviceBackupManager(std::move(device), std::move(client)));
    auto path = STVStovariTools::databasePathForDeviceWithMountPoint(
        manager->device_ ? manager->device_->lastKnownMountPoint() : std::nullopt,
        manager->device_ && manager->device_->specificMacFileSystem(),
        manager->client_ ? std::optional<std::string>(manager->client_->accountId())
                         : std::nullopt);
    if (path) {
        manager->databaseRepairer_ = std::make_unique<STVDatabaseRepairer>(*path);
        manager->databaseRepairer_->setDatabaseRepairerDelegate(manager);
    }
    manager->initWorkers();
    manager->start();
    return manager;
}

STVDeviceBackupManager::STVDeviceBackupManager(std::shared_ptr<const STVDevice> device,
                                               std::shared_ptr<STVClient> client)
    : device_(std::move(device)), client_(std::move(client)) {}

STVDeviceBackupManager::~STVDeviceBackupManager() {
    if (periodicDatabaseBackupTimer_) periodicDatabaseBackupTimer_->invalidate();
    destroyWorkers();
}

void STVDeviceBackupManager::deinitialize() {}

void STVDeviceBackupManager::cleanup() {
    if (device_ && client_) STVDeviceInformationHandler::cleanUpForDevice(*device_, *client_);
}

void STVDeviceBackupManager::initWorkers() {}

void STVDeviceBackupManager::destroyWorkers() {
    std::lock_guard lock(initializationLockObject_);
    stop();
}

void STVDeviceBackupManager::start() {
    std::lock_guard lock(initializationLockObject_);
    isStarted_ = true;
}

void STVDeviceBackupManager::stop() {
    std::lock_guard lock(initializationLockObject_);
    isStarted_ = false;
}

bool STVDeviceBackupManager::isStarted() const {
    std::lock_guard lock(initializationLockObject_);
    return isStarted_;
}

void STVDeviceBackupManager::scheduleBackingUpOfDatabase() {
    std::lock_guard lock(initializationLockObject_);
    if (periodicDatabaseBackupTimer_) periodicDatabaseBackupTimer_->invalidate();
    std::weak_ptr<STVDeviceBackupManager> weak = weak_from_this();
    periodicDatabaseBackupTimer_ = platform::Timer::scheduleRepeating(
        platform::RunLoop::current(), kDatabaseBackupInterval, [weak](platform::Timer&) {
            if (auto self = weak.lock()) self->performBackupOfDatabase();
        });
}

void STVDeviceBackupManager::invalidateBackingUpOfDatabase() {
    std::lock_guard lock(initializationLockObject_);
    if (periodicDatabaseBackupTimer_) periodicDatabaseBackupTimer_->invalidate();
    periodicDatabaseBackupTimer_.reset();
}

void STVDeviceBackupManager::performBackupOfDatabase() {
    if (databaseRepairer_) databaseRepairer_->backupDatabaseAsynchronously();
}

void STVDeviceBackupManager::invalidateDatabaseRepairer() {
    if (databaseRepairer_) databaseRepairer_->invalidate();
}

void STVDeviceBackupManager::invalidate() {
    invalidateBackingUpOfDatabase();
    invalidateDatabaseRepairer();
}

bool STVDeviceBackupManager::isBackingUpDatabase() const {
    std::lock_guard lock(initializationLockObject_);
    return backingUpDB_;
}

std::optional<bool> STVDeviceBackupManager::shouldBeginRepairingBrokenDatabaseAtPath(
    STVDatabaseRepairer*, const std::string&) {
    stop();
    destroyWorkers();
    return true;
}

std::optional<bool>
STVDeviceBackupManager::shouldRetryRepairingAfterItHasFailedToRepairBrokenDatabaseAtPath(
    STVDatabaseRepairer*, const std::string&) {
    // Without workers the device holds the file no longer: a retry can only help.
    return true;
}

void STVDeviceBackupManager::hasRepairedBrokenDatabaseAtPath(STVDatabaseRepairer*,
                                                             const std::string&) {
    initWorkers();
    start();
}

std::optional<bool> STVDeviceBackupManager::shouldBeginBackingUpDatabaseAtPath(STVDatabaseRepairer*,
                                                                               const std::string&) {
    std::lock_guard lock(initializationLockObject_);
    if (!isStarted_) return false;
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
    start();
    if (deferredFolderTree_) {
        auto tree = std::move(deferredFolderTree_);
        deferredFolderTree_.reset();
        setFolderTree(tree);
    }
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

void STVDeviceBackupManager::setFolderTree(const STVFolderTree::Node& tree) {
    std::lock_guard lock(initializationLockObject_);
    if (backingUpDB_) {
        deferredFolderTree_ = tree;
        return;
    }
}

STVFolderTree::Node STVDeviceBackupManager::getFolderTree() {
    return nullptr;
}

bool STVDeviceBackupManager::isConfigurationUnavailable() {
    return !isStarted();
}

int64_t STVDeviceBackupManager::percentUploaded() {
    return 0;
}

std::optional<std::string> STVDeviceBackupManager::processingFileFullPath() {
    return std::nullopt;
}

std::optional<std::string> STVDeviceBackupManager::currentOperationName() {
    return std::nullopt;
}

std::optional<STVDeviceMetrics> STVDeviceBackupManager::deviceMetrics() {
    std::lock_guard lock(initializationLockObject_);
    return cachedDeviceStatusInfo_.deviceMetrics;
}

std::optional<STVDeviceCommonInfo> STVDeviceBackupManager::deviceCommonInfo() {
    std::lock_guard lock(initializationLockObject_);
    return cachedDeviceStatusInfo_.deviceCommonInfo;
}
