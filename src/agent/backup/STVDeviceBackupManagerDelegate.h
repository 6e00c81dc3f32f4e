#pragma once

#include <memory>

class STVDeviceBackupManager;

// The owner of a device backup manager: told, on a background thread, when the device's
// database broke beyond repair.
class STVDeviceBackupManagerDelegate {
  public:
    virtual ~STVDeviceBackupManagerDelegate() = default;
    virtual void deviceBackupManagerHasBeenBroken(
        const std::shared_ptr<STVDeviceBackupManager>& manager) = 0;
};
