/*
 * Joins a device record with its backup progress and state flags in a read-only view, which can
 * also be written out as a single dictionary value.
 */
#pragma once

#include <memory>

#include "connector/IDevice.h"
#include "connector/IDeviceBackupInfo.h"
#include "platform/Value.h"

// What readers of one entry of the device list see.
class IDeviceWithBackupInfo {
  public:
    virtual ~IDeviceWithBackupInfo() = default;

    virtual std::shared_ptr<const IDevice> device() const = 0;
    virtual bool mounted() const = 0;
    virtual bool backupEnabled() const = 0;
    virtual bool scanning() const = 0;
    virtual std::shared_ptr<const IDeviceBackupInfo> backupInfo() const = 0;

    virtual platform::Value dictionaryRepresentation() const = 0;
};
