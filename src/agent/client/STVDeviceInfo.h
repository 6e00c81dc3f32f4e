#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// One device of the account as the getDeviceList reply lists it.
class STVDeviceInfo {
  public:
    using Date = std::chrono::system_clock::time_point;

    explicit STVDeviceInfo(std::string deviceId) : deviceId_(std::move(deviceId)) {}
    STVDeviceInfo(std::optional<std::string> deviceId, std::optional<std::string> deviceName,
                  std::optional<std::string> deviceType, std::optional<Date> deviceLastUpdate,
                  std::uint64_t deviceSizeBytes, std::uint64_t deviceFileCount)
        : deviceId_(std::move(deviceId)),
          deviceName_(std::move(deviceName)),
          deviceType_(std::move(deviceType)),
          deviceLastUpdate_(deviceLastUpdate),
          deviceSizeBytes_(deviceSizeBytes),
          deviceFileCount_(deviceFileCount) {}

    const std::optional<std::string>& deviceId() const { return deviceId_; }
    const std::optional<std::string>& deviceName() const { return deviceName_; }
    const std::optional<std::string>& deviceType() const { return deviceType_; }
    const std::optional<Date>& deviceLastUpdate() const { return deviceLastUpdate_; }
    std::uint64_t deviceSizeBytes() const { return deviceSizeBytes_; }
    std::uint64_t deviceFileCount() const { return deviceFileCount_; }

  private:
    std::optional<std::string> deviceId_;
    std::optional<std::string> deviceName_;
    std::optional<std::string> deviceType_;
    std::optional<Date> deviceLastUpdate_;
    std::uint64_t deviceSizeBytes_ = 0;
    std::uint64_t deviceFileCount_ = 0;
};
