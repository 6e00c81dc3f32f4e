/*
 * Links a running list refresh with its receiver in both directions. The refresh reads the
 * receiver's cached totals, and hands back either the new devices with their backup infos or an
 * error.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/device/STVBackupedDeviceRepositoryActivityDelegate.h"
#include "agent/device/STVCachedDeviceBackupInfo.h"
#include "connector/IDeviceBackupInfo.h"
#include "connector/STVDevice.h"
#include "connector/STVError.h"

class STVBackupedDeviceRepositoryUpdateActivity;

// The receiver of a list refresh.
class STVBackupedDeviceRepositoryUpdateActivityDelegate
    : public virtual STVBackupedDeviceRepositoryActivityDelegate {
  public:
    using DeviceMap = std::map<std::string, std::shared_ptr<const STVDevice>>;
    using BackupInfoMap = std::map<std::string, std::shared_ptr<const IDeviceBackupInfo>>;
    using CacheMap = std::map<std::string, STVCachedDeviceBackupInfo>;

    // The map is returned by reference, so the implementer has to keep it in place while the
    // refresh reads it.
    virtual const CacheMap& cachedDeviceBackupInfoToUIDMapping() const = 0;
    // Both maps are passed by reference; a receiver that wants them after the call takes its own
    // copy.
    virtual void backupedDeviceRepositoryUpdateActivityDidFinished(
        STVBackupedDeviceRepositoryUpdateActivity* activity, const DeviceMap& newDevices,
        const BackupInfoMap& newBackupInfos) = 0;
    virtual void backupedDeviceRepositoryUpdateActivityDidFinished(
        STVBackupedDeviceRepositoryUpdateActivity* activity, const STVError& error) = 0;
};
