#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// What readers of a device's backup progress see.
class IDeviceBackupInfo {
  public:
    virtual ~IDeviceBackupInfo() = default;

    virtual int64_t percentUploaded() const = 0;
    virtual uint64_t totalBackupSize() const = 0;
    virtual uint64_t totalBackupFiles() const = 0;
    virtual bool isActive() const = 0;
    virtual const std::optional<std::string>& processingFileFullPath() const = 0;
    virtual const std::optional<std::string>& currentOperationName() const = 0;

    // An immutable value equal to this one that later changes of this object do not reach.
    virtual std::shared_ptr<const IDeviceBackupInfo> copy() const = 0;
    virtual platform::Value dictionaryRepresentation() const = 0;
};
