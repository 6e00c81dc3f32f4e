/*
 * Builds two maps keyed by device id, one of devices and one of their backup figures, and hands
 * both to the update delegate. The status of the shared status repository decides the path: 4
 * requests the device list, 3 reports an error, and other values end the activity without a
 * report. listReceived fills the maps from the service's list first and then adds devices found
 * only in the repository's metrics. The two paths without a request go through later(), so they do
 * not finish inside activityMethod.
 */
#include "agent/device/STVBackupedDeviceRepositoryUpdateActivity.h"

#include <chrono>

#include "agent/client/STVDeviceInfo.h"
#include "agent/client/STVRemoteBackupStatusRepository.h"
#include "agent/client/STVService.h"
#include "connector/STVDeviceTools.h"
#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceBackupInfo.h"

STVBackupedDeviceRepositoryUpdateActivity::STVBackupedDeviceRepositoryUpdateActivity(
    std::shared_ptr<STVClient> client, bool metricsCannotBeTrusted)
    : STVBackupedDeviceRepositoryActivity(std::move(client)),
      metricsCannotBeTrusted_(metricsCannotBeTrusted) {}

STVBackupedDeviceRepositoryUpdateActivity::~STVBackupedDeviceRepositoryUpdateActivity() {
    // Called here because a virtual call made from the base destructor would no longer reach this
    // class's cancelMethod, and delayedCall_ would already be gone.
    cancel();
}

std::shared_ptr<STVBackupedDeviceRepositoryActivity>
STVBackupedDeviceRepositoryUpdateActivity::copy() const {
    auto copied = std::make_shared<STVBackupedDeviceRepositoryUpdateActivity>(client(), false);
    copied->setActivityDelegate(activityDelegate());
    return copied;
}

void STVBackupedDeviceRepositoryUpdateActivity::prepareActionIfRetry() {
    STVRemoteBackupStatusRepository::sharedRepository().setNetworkErrorProcessed();
}

STVBackupedDeviceRepositoryUpdateActivityDelegate*
STVBackupedDeviceRepositoryUpdateActivity::updateDelegate() const {
    return dynamic_cast<STVBackupedDeviceRepositoryUpdateActivityDelegate*>(activityDelegate());
}

void STVBackupedDeviceRepositoryUpdateActivity::later(
    void (STVBackupedDeviceRepositoryUpdateActivity::*step)()) {
    // After the current call has returned, on the main run loop.
    std::weak_ptr<STVBackupedDeviceRepositoryActivity> weak = weak_from_this();
    // The handle is kept so that cancelMethod can stop the step before it runs.
    delayedCall_ =
        platform::Scheduler::main()->after(platform::Scheduler::Duration::zero(), [weak, step] {
            // Only a weak pointer is captured, so a waiting step does not keep the activity alive
            // and does nothing once it is destroyed.
            auto self =
                std::static_pointer_cast<STVBackupedDeviceRepositoryUpdateActivity>(weak.lock());
            if (self) ((*self).*step)();
        });
}

void STVBackupedDeviceRepositoryUpdateActivity::activityMethod() {
    const int32_t status = STVRemoteBackupStatusRepository::sharedRepository().status();
    if (status == 4) {
        std::weak_ptr<STVBackupedDeviceRepositoryActivity> weak = weak_from_this();
        requestId_ = STVService::defaultService().getDeviceListWithClient(
            client(),
            [weak](const std::vector<STVDeviceInfo>& list) {
                auto self = std::static_pointer_cast<STVBackupedDeviceRepositoryUpdateActivity>(
                    weak.lock());
                if (self) self->listReceived(list);
            },
            [weak](const STVError& error) {
                auto self = std::static_pointer_cast<STVBackupedDeviceRepositoryUpdateActivity>(
                    weak.lock());
                if (!self) return;
                if (auto* delegate = self->updateDelegate())
                    delegate->backupedDeviceRepositoryUpdateActivityDidFinished(self.get(), error);
                self->didFinished();
            });
    } else if (status == 3) {
        later(&STVBackupedDeviceRepositoryUpdateActivity::generateNetworkError);
    } else {
        // For a status such as 0 or 2, the update delegate gets neither maps nor an error.
        later(&STVBackupedDeviceRepositoryUpdateActivity::didFinished);
    }
}

void STVBackupedDeviceRepositoryUpdateActivity::cancelMethod() {
    // The base class does not know of the delayed step, so it is cancelled here before the base
    // handles the rest.
    platform::Scheduler::cancel(delayedCall_);
    STVBackupedDeviceRepositoryActivity::cancelMethod();
}

void STVBackupedDeviceRepositoryUpdateActivity::generateNetworkError() {
    if (auto* delegate = updateDelegate()) {
        // Uses the same callback as a failed list request, so the delegate can treat both alike.
        delegate->backupedDeviceRepositoryUpdateActivityDidFinished(
            this, STVError(kSTVServiceErrorDomain, 2));
    }
    didFinished();
}

void STVBackupedDeviceRepositoryUpdateActivity::listReceived(
    const std::vector<STVDeviceInfo>& list) {
    requestId_.reset();
    auto* delegate = updateDelegate();
    STVBackupedDeviceRepositoryUpdateActivityDelegate::DeviceMap devices;
    STVBackupedDeviceRepositoryUpdateActivityDelegate::BackupInfoMap infos;
    // Stands in when there is no delegate, so the lookups below need no null check. Being static,
    // it outlives the reference bound to it.
    static const STVBackupedDeviceRepositoryUpdateActivityDelegate::CacheMap noCache;
    const auto& cache = delegate ? delegate->cachedDeviceBackupInfoToUIDMapping() : noCache;

    for (const auto& listed : list) {
        // The maps are keyed by the id: a device without one cannot be kept.
        if (!listed.deviceId() || listed.deviceId()->empty()) continue;
        const std::string& id = *listed.deviceId();
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(id);
        device->setServerID(id);
        // Devices from the list get an empty mount point, unlike those built from metrics below.
        device->setLastKnownMountPoint(std::string());
        device->setLastKnownName(listed.deviceName());
        device->setDeviceType(
            STVDeviceTools::deviceTypeFromString(listed.deviceType().value_or("")));
        // Should an id occur twice in the list, the later entry replaces the earlier one in both
        // maps.
        devices[id] = device->copy();

        auto cached = cache.find(id);
        // The cache wins when the listed device has no date or an older one. With a cached date of
        // 200, a listed 100 uses the cache, while a listed 200 uses the list, because the
        // comparison is strict.
        const bool cacheIsNewer =
            cached != cache.end() &&
            (!listed.deviceLastUpdate() || cached->second.date() > *listed.deviceLastUpdate());
        // A newer cache entry that holds no info falls back to the listed size and file count.
        if (cacheIsNewer && cached->second.deviceInfo()) {
            infos[id] = cached->second.deviceInfo();
        } else {
            STVMutableDeviceBackupInfo info;
            info.setTotalBackupSize(listed.deviceSizeBytes());
            info.setTotalBackupFiles(listed.deviceFileCount());
            infos[id] = info.copy();
        }
    }

    auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
    for (const auto& id : repository.allUDIDs()) {
        // Devices already taken from the list keep those values; metrics only fill gaps. With
        // metricsCannotBeTrusted_ set, this pass adds nothing.
        if (infos.count(id) || metricsCannotBeTrusted_) continue;
        auto metrics = repository.deviceMetricsWithDeviceId(id);
        // Both a mount point and a non-empty id are required: the id becomes the map key, and the
        // mount point may have to serve as the name.
        if (!metrics || !metrics->mount_point() || !metrics->device_id() ||
            metrics->device_id()->empty()) {
            continue;
        }
        const std::string& deviceId = *metrics->device_id();
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(deviceId);
        device->setServerID(deviceId);
        device->setLastKnownMountPoint(metrics->mount_point());
        // A missing or empty name is replaced by the mount point, so a device mounted at
        // "/Volumes/Data" without a name is called "/Volumes/Data".
        const bool named = metrics->name() && !metrics->name()->empty();
        device->setLastKnownName(named ? metrics->name() : metrics->mount_point());
        device->setDeviceType(
            STVDeviceTools::deviceTypeFromString(metrics->deviceType().value_or("")));
        devices[deviceId] = device->copy();
        STVMutableDeviceBackupInfo info;
        info.setTotalBackupSize(metrics->backup_size);
        info.setTotalBackupFiles(metrics->backup_count);
        infos[deviceId] = info.copy();
    }

    // Both maps hold the same ids, since each device added to one was also added to the other. An
    // empty list is still reported as a success, and didFinished comes after the report.
    if (delegate) delegate->backupedDeviceRepositoryUpdateActivityDidFinished(this, devices, infos);
    didFinished();
}
