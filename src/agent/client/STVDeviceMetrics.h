/*
 * Holds the counters of one device together with the texts that identify it, and writes them as
 * JSON. An object is either filled field by field, through the public counters and the text
 * setters, or built in one step by createWithObject(). No check ties the counters to one another,
 * so a caller that fills them by hand must keep them consistent.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/client/IJSONSerializable.h"

// One device's counters: as the agent reports them in the metrics message and as the
// device-metadata call returns them.
class STVDeviceMetrics : public IJSONSerializable {
  public:
    // Starts with all counters at 0 and all texts unset, which is already a state that can be
    // serialized.
    STVDeviceMetrics() = default;
    // From a device-metadata "result": nothing unless it is an object.
    static std::optional<STVDeviceMetrics> createWithObject(const nlohmann::json& object);

    // Counters left alone are written as 0 and unset texts as null; neither drops its key.
    std::string serializeToJSON() const override;

    const std::optional<std::string>& device_id() const { return device_id_; }
    void setDevice_id(const std::optional<std::string>& value) { device_id_ = value; }
    const std::optional<std::string>& name() const { return name_; }
    void setName(const std::optional<std::string>& value) { name_ = value; }
    const std::optional<std::string>& mount_point() const { return mount_point_; }
    void setMount_point(const std::optional<std::string>& value) { mount_point_ = value; }
    const std::optional<std::string>& deviceType() const { return deviceType_; }
    void setDeviceType(const std::optional<std::string>& value) { deviceType_ = value; }

    std::uint64_t queue_size = 0;
    std::uint64_t eventjournal_count = 0;
    std::uint64_t backup_size = 0;
    std::uint64_t backup_count = 0;
    std::uint64_t pending_size = 0;
    std::uint64_t pending_count = 0;
    std::uint64_t deletion_size = 0;
    std::uint64_t deletion_count = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_count = 0;
    std::uint64_t error_size = 0;
    std::uint64_t error_count = 0;
    // The two times are signed 32-bit values, unlike the unsigned 64-bit counters around them.
    std::int32_t scan_time = 0;
    std::int32_t reconcile_time = 0;
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;

  private:
    std::optional<std::string> device_id_;
    std::optional<std::string> name_;
    std::optional<std::string> mount_point_;
    std::optional<std::string> deviceType_;  // not written: the service gives it
};
