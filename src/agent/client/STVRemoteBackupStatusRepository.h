#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVDeviceMetrics.h"
#include "agent/client/STVRemoteBackupStatusRepositoryDelegate.h"

class STVBackupStatusManager;

// What the service knows about each of the account's devices, one metrics record per device
// id, as the backup status report last fetched them. The report fills a pending set during a
// cycle and then applies it whole or discards it, so readers always see one complete cycle.
// It also answers the report's state: 0 not started, 1 waiting for the service to become
// reachable, 2 running (also with no report attached), 3 a cycle failed before any completed,
// 4 a cycle completed.
//
// Records are shared, never copied: a record must not change once stored.
class STVRemoteBackupStatusRepository {
  public:
    using Metrics = std::shared_ptr<const STVDeviceMetrics>;
    using MetricsMap = std::map<std::string, Metrics>;

    static STVRemoteBackupStatusRepository& sharedRepository();

    STVRemoteBackupStatusRepository() = default;
    STVRemoteBackupStatusRepository(const STVRemoteBackupStatusRepository&) = delete;
    STVRemoteBackupStatusRepository& operator=(const STVRemoteBackupStatusRepository&) = delete;

    // Into the pending set; a missing record, or one for no id, is ignored.
    void setDeviceMetrics(Metrics metrics, const std::string& deviceId);
    void applyChanges();
    void discardChanges();
    void removeAllObjects();

    std::vector<std::string> allUDIDs() const;
    Metrics deviceMetricsWithDeviceId(const std::optional<std::string>& deviceId) const;

    int32_t status() const;
    void setNetworkErrorProcessed();
    void updateNow();

    MetricsMap deviceMetricsToDeviceIdMapping() const;
    void setDeviceMetricsToDeviceIdMapping(MetricsMap mapping);

    STVRemoteBackupStatusRepositoryDelegate* delegate() const { return delegate_; }
    // Not owned; the delegate clears it before it goes.
    void setDelegate(STVRemoteBackupStatusRepositoryDelegate* delegate) { delegate_ = delegate; }

    // The report's side.
    STVBackupStatusManager* currentBackupManager() const { return backupManager_; }
    // Not owned; attach and detach while holding objectMonitor().
    void setBackupManager(STVBackupStatusManager* manager) { backupManager_ = manager; }
    void informDelegateThatInitializationStateChanged();
    std::recursive_mutex& objectMonitor() { return objectMonitor_; }

  private:
    mutable std::mutex lock_;
    MetricsMap deviceMetricsToDeviceIdMapping_;  // under lock_
    MetricsMap newDeviceMetrics_;                // the report's thread only
    std::atomic<STVBackupStatusManager*> backupManager_{nullptr};
    std::atomic<STVRemoteBackupStatusRepositoryDelegate*> delegate_{nullptr};
    std::recursive_mutex objectMonitor_;
};
