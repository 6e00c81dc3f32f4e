#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// What readers of a device record see; both the immutable and the mutable record offer it.
class IDevice {
  public:
    virtual ~IDevice() = default;

    virtual const std::optional<std::string>& localID() const = 0;
    virtual const std::optional<std::string>& serverID() const = 0;
    virtual const std::optional<std::string>& lastKnownMountPoint() const = 0;
    virtual const std::optional<std::string>& lastKnownName() const = 0;
    virtual uint64_t deviceType() const = 0;
    virtual bool specificMacFileSystem() const = 0;
    virtual bool readOnly() const = 0;

    // The one dictionary in which the record crosses between programs.
    virtual platform::Value dictionaryRepresentation() const = 0;
};
