/*
 * Translates device types by their position in one table, so the order of its texts fixes the
 * codes in both directions.
 */
#include "connector/STVDeviceTools.h"

#include <array>

namespace {

// Indexed by code; code 0 has no text.
constexpr std::array<std::string_view, 6> kTexts = {
    "", "ONLINE", "WINDOWS_SYSTEM", "WINDOWS_FIXED", "WINDOWS_REMOVABLE", "OSX_SYSTEM"};

}  // namespace

uint64_t STVDeviceTools::deviceTypeFromString(std::string_view text) {
    // Slot 0 is a placeholder and is skipped; an empty text matches nothing and ends in the final
    // 0.
    for (uint64_t code = 1; code < kTexts.size(); ++code) {
        if (kTexts[code] == text) return code;
    }
    return 0;
}

uint64_t STVDeviceTools::deviceTypeFromString(const platform::Value* value) {
    const std::string* text = value ? value->asText() : nullptr;
    return text ? deviceTypeFromString(*text) : 0;
}

std::optional<std::string> STVDeviceTools::stringFromDeviceType(uint64_t deviceType) {
    // With six slots, 5 gives "OSX_SYSTEM" and 6 gives nothing.
    if (deviceType == 0 || deviceType >= kTexts.size()) return std::nullopt;
    return std::string(kTexts[deviceType]);
}
