#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/backup/STVCachedDeviceStatusInfo.h"
#include "agent/backup/STVDeviceBackupManagerDelegate.h"
#include "agent/database/IDatabaseRepairerDelegate.h"
#include "connector/STVDevice.h"
#include "connector/STVFolderTree.h"

class STVClient;
class STVDatabaseRepairer;
namespace platform {
class Timer;
}

// The owner of one backed-up device's backup pipeline: it starts and stops the device, backs
// up the device's database every 900 s once its owner has scheduled that, answers the
// database repairer's questions and its owner's questions about progress, counters and the
// folder selection. It runs from its creation on.
//
// The device's workers (file watching, configuration, uploads) are not part of it yet: until
// they are, the device has no folder tree here and reports no counters, no metrics and no
// operation, and a folder tree handed to it is not stored.
//
// The repairer holds it as its delegate until invalidate(); the owner calls invalidate()
// before letting it go.
class STVDeviceBackupManager : public IDatabaseRepairerDelegate,
                               public std::enable_shared_from_this<STVDeviceBackupManager> {
  public:
    static constexpr std::chrono::seconds kDatabaseBackupInterval{900};

    static std::shared_ptr<STVDeviceBackupManager> create(std::shared_ptr<const STVDevice> device,
                                                          std::shared_ptr<STVClient> client);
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

    // A repeating back-up of the database on the calling thread's run loop, replacing an
    // earlier one.
    void scheduleBackingUpOfDatabase();
    void invalidateBackingUpOfDatabase();
    void performBackupOfDatabase();
    void invalidateDatabaseRepairer();
    void invalidate();
    bool isBackingUpDatabase() const;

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

    void setFolderTree(const STVFolderTree::Node& tree);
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

  private:
    STVDeviceBackupManager(std::shared_ptr<const STVDevice> device,
                           std::shared_ptr<STVClient> client);
    void reportBroken();

    const std::shared_ptr<const STVDevice> device_;
    const std::shared_ptr<STVClient> client_;
    mutable std::recursive_mutex initializationLockObject_;
    STVCachedDeviceStatusInfo cachedDeviceStatusInfo_;
    std::unique_ptr<STVDatabaseRepairer> databaseRepairer_;
    std::shared_ptr<platform::Timer> periodicDatabaseBackupTimer_;
    STVFolderTree::Node deferredFolderTree_;
    bool isStarted_ = false;
    bool backingUpDB_ = false;
    std::atomic<STVDeviceBackupManagerDelegate*> delegate_{nullptr};
};
