#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

// One device of the account as the metrics reply lists it.
class STVDeviceStatus {
  public:
    static constexpr const char* deviceIdJsonDictionaryKey = "deviceId";
    static constexpr const char* deviceTypeJsonDictionaryKey = "deviceType";

    STVDeviceStatus() = default;
    // Takes the two texts of the reply's object; an entry that is not a text is left unset.
    explicit STVDeviceStatus(const nlohmann::json& dictionary);

    const std::optional<std::string>& deviceId() const { return deviceId_; }
    void setDeviceId(const std::optional<std::string>& value) { deviceId_ = value; }
    const std::optional<std::string>& deviceType() const { return deviceType_; }
    void setDeviceType(const std::optional<std::string>& value) { deviceType_ = value; }

  private:
    std::optional<std::string> deviceId_;
    std::optional<std::string> deviceType_;
};
