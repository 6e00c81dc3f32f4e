#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "agent/client/STVDeviceStatus.h"

// The reply to a metrics message: the account's devices with their types and, when the result
// was an object, the dictionary of a message to show (its "message" member, an empty object
// when it had none), from which the message itself is made.
class STVSendClientMetricsResponse {
  public:
    static constexpr const char* kDeviceStatusListKey = "deviceStatusList";
    static constexpr const char* kMessageKey = "message";

    const std::vector<STVDeviceStatus>& deviceStatusArray() const { return deviceStatusArray_; }
    void setDeviceStatusArray(const std::vector<STVDeviceStatus>& value) {
        deviceStatusArray_ = value;
    }
    const std::optional<nlohmann::json>& message() const { return message_; }
    void setMessage(const std::optional<nlohmann::json>& value) { message_ = value; }

  private:
    std::vector<STVDeviceStatus> deviceStatusArray_;
    std::optional<nlohmann::json> message_;
};
