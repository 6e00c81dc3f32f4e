#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Device types between their codes (the deviceType of a device) and the service's texts:
// 1 "ONLINE", 2 "WINDOWS_SYSTEM", 3 "WINDOWS_FIXED", 4 "WINDOWS_REMOVABLE", 5 "OSX_SYSTEM";
// 0 is the unknown type.
class STVDeviceTools {
  public:
    STVDeviceTools() = delete;

    // Exact, case-sensitive match; anything else is 0.
    static uint64_t deviceTypeFromString(std::string_view text);
    // A text value is matched; a null value, another kind or no value (nullptr) is 0.
    static uint64_t deviceTypeFromString(const platform::Value* value);
    // Nothing for 0 and for codes above 5.
    static std::optional<std::string> stringFromDeviceType(uint64_t deviceType);
};
