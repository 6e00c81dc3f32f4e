#pragma once

#include "connector/STVDevice.h"

// A device record being filled by the agent; hand out copy() snapshots, never this object.
class STVMutableDevice : public STVDevice {
  public:
    using STVDevice::STVDevice;

    std::shared_ptr<const STVDevice> copy() const override;

    void setLocalID(std::optional<std::string> localID) { localID_ = std::move(localID); }
    void setServerID(std::optional<std::string> serverID) { serverID_ = std::move(serverID); }
    void setLastKnownMountPoint(std::optional<std::string> mountPoint) {
        lastKnownMountPoint_ = std::move(mountPoint);
    }
    void setLastKnownName(std::optional<std::string> name) { lastKnownName_ = std::move(name); }
    // Unknown codes are stored as 0.
    void setDeviceType(uint64_t deviceType) { deviceType_ = filteredDeviceType(deviceType); }
    void setSpecificMacFileSystem(bool specific) { specificMacFileSystem_ = specific; }
    void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
};
