/*
 * Holds two sets of device records, one being filled and one that readers see. setDeviceMetrics
 * adds to the first, then applyChanges or discardChanges ends the cycle; lock_ covers just the
 * published set, so those steps belong to a single thread. State and refresh calls are passed on
 * to the attached report, if there is one.
 */
#include "agent/client/STVRemoteBackupStatusRepository.h"

#include "agent/client/STVBackupStatusManager.h"

STVRemoteBackupStatusRepository& STVRemoteBackupStatusRepository::sharedRepository() {
    static STVRemoteBackupStatusRepository repository;
    return repository;
}

void STVRemoteBackupStatusRepository::setDeviceMetrics(Metrics metrics,
                                                       const std::string& deviceId) {
    if (!metrics || deviceId.empty()) return;
    newDeviceMetrics_[deviceId] = std::move(metrics);
}

void STVRemoteBackupStatusRepository::applyChanges() {
    std::lock_guard lock(lock_);
    // Replaces rather than merges: published A and B with pending B and C leaves B and C. A
    // moved-from map has no promised content, hence the clear.
    deviceMetricsToDeviceIdMapping_ = std::move(newDeviceMetrics_);
    newDeviceMetrics_.clear();
}

void STVRemoteBackupStatusRepository::discardChanges() {
    newDeviceMetrics_.clear();
}

void STVRemoteBackupStatusRepository::removeAllObjects() {
    std::lock_guard lock(lock_);
    // The pending set is untouched, so a later applyChanges still publishes it.
    deviceMetricsToDeviceIdMapping_.clear();
}

std::vector<std::string> STVRemoteBackupStatusRepository::allUDIDs() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, metrics] : deviceMetricsToDeviceIdMapping_) ids.push_back(id);
    return ids;
}

STVRemoteBackupStatusRepository::Metrics STVRemoteBackupStatusRepository::deviceMetricsWithDeviceId(
    const std::optional<std::string>& deviceId) const {
    if (!deviceId) return nullptr;
    std::lock_guard lock(lock_);
    auto found = deviceMetricsToDeviceIdMapping_.find(*deviceId);
    // The caller shares ownership, so the record outlives a later applyChanges.
    return found == deviceMetricsToDeviceIdMapping_.end() ? nullptr : found->second;
}

int32_t STVRemoteBackupStatusRepository::status() const {
    // Read once, so the null test and the call see the same pointer.
    STVBackupStatusManager* report = backupManager_;
    if (!report) return 2;
    const int32_t status = report->status();
    // A value outside 0 to 4, such as 7, is answered as 2, running.
    return status >= 0 && status <= 4 ? status : 2;
}

void STVRemoteBackupStatusRepository::setNetworkErrorProcessed() {
    if (STVBackupStatusManager* report = backupManager_) report->setNetworkErrorProcessed();
}

void STVRemoteBackupStatusRepository::updateNow() {
    if (STVBackupStatusManager* report = backupManager_) report->updateNow();
}

STVRemoteBackupStatusRepository::MetricsMap
STVRemoteBackupStatusRepository::deviceMetricsToDeviceIdMapping() const {
    std::lock_guard lock(lock_);
    return deviceMetricsToDeviceIdMapping_;
}

void STVRemoteBackupStatusRepository::setDeviceMetricsToDeviceIdMapping(MetricsMap mapping) {
    std::lock_guard lock(lock_);
    deviceMetricsToDeviceIdMapping_ = std::move(mapping);
}

void STVRemoteBackupStatusRepository::informDelegateThatInitializationStateChanged() {
    // Called without taking lock_, so the delegate can query the repository from here.
    if (auto* delegate = delegate_.load()) {
        delegate->remoteBackupStatusRepositoryInitializationStateChanged(*this);
    }
}
