#pragma once

#include "connector/IDeviceWithBackupInfo.h"

class STVMutableDeviceWithBackupInfo;

// One entry of the device list. An immutable entry always has a device: it can only be made
// from an entry that has one, or decoded from a dictionary that holds one.
class STVDeviceWithBackupInfo : public IDeviceWithBackupInfo,
                                public std::enable_shared_from_this<STVDeviceWithBackupInfo> {
  public:
    static constexpr const char* kDeviceKey = "kDeviceKey";
    static constexpr const char* kMountedKey = "kMountedKey";
    static constexpr const char* kBackupEnabledKey = "kBackupEnabledKey";
    static constexpr const char* kScanning = "kScanning";
    static constexpr const char* kBackupInfoKey = "kBackupInfoKey";

    // An entry sharing the source's device and backup info objects; nothing when the source
    // is missing or has no device.
    static std::shared_ptr<STVDeviceWithBackupInfo> create(const STVDeviceWithBackupInfo* source);

    // Nothing when `dictionary` is not a dictionary or holds no readable device, so a reader
    // never meets an entry without one.
    static std::shared_ptr<STVDeviceWithBackupInfo> fromDictionary(
        const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const override;

    // This very entry when owned by a shared pointer; a mutable entry answers a new immutable
    // one, or nothing while it has no device.
    virtual std::shared_ptr<const STVDeviceWithBackupInfo> copy() const;
    std::shared_ptr<STVMutableDeviceWithBackupInfo> mutableCopy() const;

    std::shared_ptr<const IDevice> device() const override { return device_; }
    bool mounted() const override { return mounted_; }
    bool backupEnabled() const override { return backupEnabled_; }
    bool scanning() const override { return scanning_; }
    std::shared_ptr<const IDeviceBackupInfo> backupInfo() const override { return backupInfo_; }

  protected:
    // The empty entry, for the mutable subclass only.
    STVDeviceWithBackupInfo() = default;

    std::shared_ptr<const IDevice> device_;
    bool mounted_ = false;
    bool backupEnabled_ = false;
    bool scanning_ = false;
    std::shared_ptr<const IDeviceBackupInfo> backupInfo_;

  private:
    void takeFields(const STVDeviceWithBackupInfo& source);
};
