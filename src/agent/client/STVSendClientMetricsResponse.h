#pragma once

#include <optional>
#include <vector>

#include "agent/client/STVDeviceStatus.h"
#include "connector/STVServerMessage.h"

// The reply to a metrics message: the account's devices with their types and, when the result
// was an object, the message to show (empty when the reply had none).
class STVSendClientMetricsResponse {
  public:
    static constexpr const char* kDeviceStatusListKey = "deviceStatusList";
    static constexpr const char* kMessageKey = "message";

    const std::vector<STVDeviceStatus>& deviceStatusArray() const { return deviceStatusArray_; }
    void setDeviceStatusArray(const std::vector<STVDeviceStatus>& value) {
        deviceStatusArray_ = value;
    }
    const std::optional<STVServerMessage>& message() const { return message_; }
    void setMessage(const std::optional<STVServerMessage>& value) { message_ = value; }

  private:
    std::vector<STVDeviceStatus> deviceStatusArray_;
    std::optional<STVServerMessage> message_;
};
