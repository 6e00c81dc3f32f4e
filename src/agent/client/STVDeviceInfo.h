#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// One device of the account as the getDeviceList reply lists it. It travels between programs
// as its dictionary form.
class STVDeviceInfo {
  public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr const char* kDeviceId = "kDeviceId";
    static constexpr const char* kDeviceName = "kDeviceName";
    static constexpr const char* kDeviceType = "kDeviceType";
    static constexpr const char* kDeviceLastUpdate = "kDeviceLastUpdate";
    static constexpr const char* kDeviceFileCount = "kDeviceFileCount";
    static constexpr const char* kDeviceSizeBytes = "kDeviceSizeBytes";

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

    // Nothing when `dictionary` is not a dictionary; entries of the wrong kind read as absent.
    static std::optional<STVDeviceInfo> fromDictionary(const platform::Value& dictionary);
    // The texts and the date when set, the two counts always (unsigned).
    platform::Value dictionaryRepresentation() const;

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
