/*
 * Reads a device's id and type from a parsed JSON object, each independently of the other.
 */
#include "agent/client/STVDeviceStatus.h"

#include <nlohmann/json.hpp>

STVDeviceStatus::STVDeviceStatus(const nlohmann::json& dictionary) {
    // Returning early leaves both texts unset, as after default construction.
    if (!dictionary.is_object()) return;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    deviceId_ = text(deviceIdJsonDictionaryKey);
    deviceType_ = text(deviceTypeJsonDictionaryKey);
}
