#pragma once

#include "connector/STVDeviceWithBackupInfo.h"

// A device-list entry being filled; starts without device or backup info, flags false.
class STVMutableDeviceWithBackupInfo : public STVDeviceWithBackupInfo {
  public:
    STVMutableDeviceWithBackupInfo() = default;

    std::shared_ptr<const STVDeviceWithBackupInfo> copy() const override;

    // Keeps the very object, so a record shared with the device list stays one object.
    void setDevice(std::shared_ptr<const IDevice> device) { device_ = std::move(device); }
    // Keeps a snapshot: later changes of a mutable argument do not reach the entry.
    void setBackupInfo(const std::shared_ptr<const IDeviceBackupInfo>& backupInfo) {
        backupInfo_ = backupInfo ? backupInfo->copy() : nullptr;
    }
    void setMounted(bool mounted) { mounted_ = mounted; }
    void setBackupEnabled(bool enabled) { backupEnabled_ = enabled; }
    void setScanning(bool scanning) { scanning_ = scanning; }
};
