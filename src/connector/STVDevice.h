#pragma once

#include <memory>

#include "connector/IDevice.h"

class STVMutableDevice;

// The device type code itself when it is known (0 to 5), otherwise 0; a negative number taken
// as unsigned is far above 5, so it gives 0 too.
uint64_t filteredDeviceType(uint64_t deviceType);

// One volume known to the account. Never changed once made, so one object is shared freely;
// STVMutableDevice is the record being filled.
class STVDevice : public IDevice, public std::enable_shared_from_this<STVDevice> {
  public:
    static constexpr const char* kLocalIDKey = "kLocalIDKey";
    static constexpr const char* kServerIDKey = "kServerIDKey";
    static constexpr const char* kMountPointKey = "kMountPointKey";
    static constexpr const char* kNameKey = "kNameKey";
    static constexpr const char* kDeviceTypeKey = "kDeviceTypeKey";
    static constexpr const char* kSpecificMacFileSystem = "kSpecificMacFileSystem";
    static constexpr const char* kReadOnly = "kReadOnly";

    // No texts, type 0, both flags false.
    STVDevice() = default;
    // Takes every field as the source reports it, the type unfiltered; nullptr gives the
    // plain record.
    explicit STVDevice(const IDevice* source);

    // Nothing when `dictionary` is not a dictionary; entries of the wrong kind read as absent
    // and an unknown device type as 0.
    static std::shared_ptr<STVDevice> fromDictionary(const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const override;

    // This very record when it is owned by a shared pointer; a mutable record answers a new
    // immutable snapshot.
    virtual std::shared_ptr<const STVDevice> copy() const;
    std::shared_ptr<STVMutableDevice> mutableCopy() const;

    const std::optional<std::string>& localID() const override { return localID_; }
    const std::optional<std::string>& serverID() const override { return serverID_; }
    const std::optional<std::string>& lastKnownMountPoint() const override {
        return lastKnownMountPoint_;
    }
    const std::optional<std::string>& lastKnownName() const override { return lastKnownName_; }
    uint64_t deviceType() const override { return deviceType_; }
    bool specificMacFileSystem() const override { return specificMacFileSystem_; }
    bool readOnly() const override { return readOnly_; }

  protected:
    std::optional<std::string> localID_;
    std::optional<std::string> serverID_;
    std::optional<std::string> lastKnownMountPoint_;
    std::optional<std::string> lastKnownName_;
    uint64_t deviceType_ = 0;
    bool specificMacFileSystem_ = false;
    bool readOnly_ = false;
};
