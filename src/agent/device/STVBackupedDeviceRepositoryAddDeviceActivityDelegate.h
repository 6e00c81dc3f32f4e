#pragma once

#include <memory>
#include <optional>

#include "agent/device/STVBackupedDeviceRepositoryActivityDelegate.h"
#include "connector/STVDevice.h"
#include "connector/STVError.h"

class STVBackupedDeviceRepositoryAddDeviceActivity;

// The receiver of a registration.
class STVBackupedDeviceRepositoryAddDeviceActivityDelegate
    : public virtual STVBackupedDeviceRepositoryActivityDelegate {
  public:
    virtual void backupedDeviceRepositoryAddDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryAddDeviceActivity* activity,
        const std::shared_ptr<const STVDevice>& newDevice) = 0;
    // No error when the device is registered but its database could not be created.
    virtual void backupedDeviceRepositoryAddDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryAddDeviceActivity* activity,
        const std::optional<STVError>& error) = 0;
};
