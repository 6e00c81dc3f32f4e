/*
 * Turns a device record into its dictionary form and back under the same keys. Unset texts and an
 * unset date are left out of the dictionary, and reading takes a left-out entry as unset again, so
 * both survive the round trip.
 */
#include "agent/client/STVDeviceInfo.h"

using platform::Value;

std::optional<STVDeviceInfo> STVDeviceInfo::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const std::string* value = dictionary[key].asText();
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    std::optional<Date> lastUpdate;
    if (auto date = dictionary[kDeviceLastUpdate].asDate()) lastUpdate = date->timePoint();
    // The constructor takes the size before the count, both plain integers, so swapping them would
    // still compile. Either one reads as 0 when absent.
    return STVDeviceInfo(text(kDeviceId), text(kDeviceName), text(kDeviceType), lastUpdate,
                         dictionary[kDeviceSizeBytes].asUnsigned().value_or(0),
                         dictionary[kDeviceFileCount].asUnsigned().value_or(0));
}

Value STVDeviceInfo::dictionaryRepresentation() const {
    Value form = Value::dictionary({});
    if (deviceId_) form.set(kDeviceId, *deviceId_);
    if (deviceName_) form.set(kDeviceName, *deviceName_);
    if (deviceType_) form.set(kDeviceType, *deviceType_);
    if (deviceLastUpdate_)
        form.set(kDeviceLastUpdate, Value::Date::fromTimePoint(*deviceLastUpdate_));
    form.set(kDeviceFileCount, deviceFileCount_);
    form.set(kDeviceSizeBytes, deviceSizeBytes_);
    return form;
}
