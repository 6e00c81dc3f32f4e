/*
 * Gives read and write access to a backup summary without tying callers to the class that stores
 * it. STVCommonInfo.cpp reaches the totals through pointers to these getters and setters, so each
 * pair has to keep the same shape: a const getter returning Number and a setter taking one.
 * Nothing here links a count to its byte size; whoever changes one sets the other separately.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// The account-wide backup summary: seven totals, each a file count and a byte size that may be
// unset, two state flags, the bytes to back up per device and the agent's own part of it.
class ICommonInfo {
  public:
    using Number = std::optional<int64_t>;
    // Device local identifier -> bytes to back up.
    using SizeMapping = std::map<std::string, int64_t>;

    virtual ~ICommonInfo() = default;

    // Unset is not the same as 0: the encoder writes a 0 and leaves an unset total out.
    virtual Number totalToBackup() const = 0;
    virtual void setTotalToBackup(Number value) = 0;
    virtual Number completed() const = 0;
    virtual void setCompleted(Number value) = 0;
    virtual Number remaining() const = 0;
    virtual void setRemaining(Number value) = 0;
    virtual Number deleted() const = 0;
    virtual void setDeleted(Number value) = 0;
    virtual Number courierDrive() const = 0;
    virtual void setCourierDrive(Number value) = 0;
    virtual Number sDrive() const = 0;
    virtual void setSDrive(Number value) = 0;
    virtual Number totalStorage() const = 0;
    virtual void setTotalStorage(Number value) = 0;
    virtual bool isConfiguring() const = 0;
    virtual void setIsConfiguring(bool value) = 0;
    virtual bool isReceivingData() const = 0;
    virtual void setIsReceivingData(bool value) = 0;
    // From here on the totals are in bytes, each matching a file count above.
    virtual Number totalToBackupSize() const = 0;
    virtual void setTotalToBackupSize(Number value) = 0;
    virtual Number completedSize() const = 0;
    virtual void setCompletedSize(Number value) = 0;
    virtual Number remainingSize() const = 0;
    virtual void setRemainingSize(Number value) = 0;
    virtual Number deletedSize() const = 0;
    virtual void setDeletedSize(Number value) = 0;
    virtual Number courierDriveSize() const = 0;
    virtual void setCourierDriveSize(Number value) = 0;
    virtual Number sDriveSize() const = 0;
    virtual void setSDriveSize(Number value) = 0;
    virtual Number totalStorageSize() const = 0;
    virtual void setTotalStorageSize(Number value) = 0;
    // Returns a reference into the object, so it must not be kept beyond the object's life or
    // across a call of the setter. An empty mapping differs from an unset one.
    virtual const std::optional<SizeMapping>& deviceLocalIdToTotalToBackupSizeMapping() const = 0;
    virtual void setDeviceLocalIdToTotalToBackupSizeMapping(std::optional<SizeMapping> value) = 0;
    // May be null, so test it before use.
    virtual std::shared_ptr<const ICommonInfo> localInfo() const = 0;
    virtual void setLocalInfo(std::shared_ptr<const ICommonInfo> value) = 0;

    virtual platform::Value dictionaryRepresentation() const = 0;
};
