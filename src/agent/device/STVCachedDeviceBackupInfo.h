#pragma once

#include <chrono>
#include <memory>

#include "connector/IDeviceBackupInfo.h"

// Live backup totals of a mounted device as the device manager saved them, with the instant
// they were saved; the list refresh prefers them over the service's older totals.
class STVCachedDeviceBackupInfo {
  public:
    using Date = std::chrono::system_clock::time_point;

    // Saved now.
    explicit STVCachedDeviceBackupInfo(std::shared_ptr<const IDeviceBackupInfo> deviceInfo)
        : STVCachedDeviceBackupInfo(std::move(deviceInfo), std::chrono::system_clock::now()) {}
    STVCachedDeviceBackupInfo(std::shared_ptr<const IDeviceBackupInfo> deviceInfo, Date utcDate)
        : deviceInfo_(std::move(deviceInfo)), date_(utcDate) {}

    const std::shared_ptr<const IDeviceBackupInfo>& deviceInfo() const { return deviceInfo_; }
    Date date() const { return date_; }

  private:
    std::shared_ptr<const IDeviceBackupInfo> deviceInfo_;
    Date date_;
};
