/*
 * Holds the values of a status report until serializeToJSON() writes them out. The numbers are
 * public fields, and the texts and the device list sit behind plain setters that check nothing.
 * The class has no lock, so a caller that shares an object between threads has to keep changes and
 * serialization apart.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/IJSONSerializable.h"
#include "agent/client/STVDeviceMetrics.h"

// The description of this client that every status report sends, with one record per device.
class STVClientMetrics : public IJSONSerializable {
  public:
    STVClientMetrics() = default;

    // Reads the object without changing it, so it can be called again after some fields were
    // updated; values not touched since are sent again as they are.
    std::string serializeToJSON() const override;

    // Unsigned and 64 bits wide, unlike the signed 32-bit numbers below, which are widened to 64
    // bits when written.
    std::uint64_t runtime = 0;  // seconds
    std::int32_t interval = 0;
    std::int32_t bandwidth = 0;
    std::int32_t bandwidth_active = 0;
    std::int32_t bandwidth_idle = 0;

    // The getters return references into this object: they must not outlive it, and they show a
    // later set call's value.
    const std::optional<std::string>& mode() const { return mode_; }
    void setMode(const std::optional<std::string>& value) { mode_ = value; }
    const std::optional<std::string>& account_id() const { return account_id_; }
    void setAccount_id(const std::optional<std::string>& value) { account_id_ = value; }
    const std::optional<std::string>& client_id() const { return client_id_; }
    void setClient_id(const std::optional<std::string>& value) { client_id_ = value; }
    const std::optional<std::string>& version() const { return version_; }
    void setVersion(const std::optional<std::string>& value) { version_ = value; }
    const std::optional<std::string>& os() const { return os_; }
    void setOs(const std::optional<std::string>& value) { os_ = value; }
    const std::optional<std::string>& dot_net() const { return dot_net_; }
    void setDot_net(const std::optional<std::string>& value) { dot_net_ = value; }
    const std::optional<std::string>& user() const { return user_; }
    void setUser(const std::optional<std::string>& value) { user_ = value; }
    const std::optional<std::string>& computer() const { return computer_; }
    void setComputer(const std::optional<std::string>& value) { computer_ = value; }
    const std::optional<std::string>& io_server() const { return io_server_; }
    void setIo_server(const std::optional<std::string>& value) { io_server_ = value; }
    const std::optional<std::string>& webdav_server() const { return webdav_server_; }
    void setWebdav_server(const std::optional<std::string>& value) { webdav_server_ = value; }
    const std::optional<std::string>& computer_state() const { return computer_state_; }
    void setComputer_state(const std::optional<std::string>& value) { computer_state_ = value; }
    const std::optional<std::string>& client_state() const { return client_state_; }
    void setClient_state(const std::optional<std::string>& value) { client_state_ = value; }

    const std::vector<STVDeviceMetrics>& devices() const { return devices_; }
    // Replaces the whole list with a copy, so later changes to the caller's vector have no effect
    // here. References to elements got from devices() earlier must not be used afterwards.
    void setDevices(const std::vector<STVDeviceMetrics>& devices) { devices_ = devices; }

  private:
    // The only text with a preset value. setMode(std::nullopt) does not bring it back: the mode is
    // then written as an empty text.
    std::optional<std::string> mode_ = std::string("add-client-meta");
    std::optional<std::string> account_id_, client_id_, version_, os_, dot_net_, user_, computer_,
        io_server_, webdav_server_, computer_state_, client_state_;
    std::vector<STVDeviceMetrics> devices_;
};
