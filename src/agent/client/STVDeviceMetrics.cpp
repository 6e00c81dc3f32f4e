/*
 * Converts one device's counters between JSON and the metrics object. createWithObject() reads a
 * parsed object leniently: each entry is looked up on its own, and a missing or unusable one
 * becomes 0 or an unset text instead of failing the whole read. serializeToJSON() goes the other
 * way and writes a fixed set of keys, whatever has been filled in.
 */
#include "agent/client/STVDeviceMetrics.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "agent/client/JSON.h"
#include "agent/client/NumberParser.h"

namespace {

// Keeps the key in the output with a JSON null, so an unset text stays distinct from an empty one.
std::string nullIfNil(const std::optional<std::string>& value) {
    return value ? JSON::serializeText(*value) : JSON::serializeNull();
}

// A number's value, or a number text read as a signed 64-bit integer; 0 for anything else.
// Fractions are cut toward zero and held within the range instead of wrapping.
std::int64_t integerValue(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    const nlohmann::json& value = *it;
    // A value above the signed maximum turns negative here, and the unsigned cast in
    // createWithObject() restores it: 18446744073709551615 becomes -1 and then
    // 18446744073709551615 again.
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // NaN fails both range comparisons below, and converting it to an integer is undefined, so
        // it has to be caught first.
        if (std::isnan(d)) return 0;
        // The limit is 2^63 as a double. The largest signed value, 2^63 - 1, has no exact double,
        // so the test is >= and 2^63 itself is held at the maximum.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
        // In range by now, so the cast is defined; 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) return NumberParser::longLongValue(value.get<std::string>());
    return 0;
}

std::optional<std::string> textValue(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A number is not turned into text: a "name" of 5 leaves the name unset.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<STVDeviceMetrics> STVDeviceMetrics::createWithObject(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    STVDeviceMetrics m;
    auto unsignedValue = [&](const char* key) {
        return static_cast<std::uint64_t>(integerValue(object, key));
    };
    m.queue_size = unsignedValue("queue_size");
    m.eventjournal_count = unsignedValue("eventjournal_count");
    m.backup_size = unsignedValue("backup_size");
    m.backup_count = unsignedValue("backup_count");
    m.pending_size = unsignedValue("pending_size");
    m.pending_count = unsignedValue("pending_count");
    m.deletion_size = unsignedValue("deletion_size");
    m.deletion_count = unsignedValue("deletion_count");
    m.cd_size = unsignedValue("cd_size");
    m.cd_count = unsignedValue("cd_count");
    m.error_size = unsignedValue("error_size");
    m.error_count = unsignedValue("error_count");
    m.capacity = unsignedValue("capacity");
    m.used = unsignedValue("used");
    m.reconcile_time = static_cast<std::int32_t>(integerValue(object, "reconcile_time"));
    m.name_ = textValue(object, "name");
    m.mount_point_ = textValue(object, "mount_point");
    m.device_id_ = textValue(object, "device_id");
    return m;
}

std::string STVDeviceMetrics::serializeToJSON() const {
    using JSON::serializeNumber;
    // The two times are widened to 64 bits with braces, which would refuse to compile if a field's
    // type could lose value on the way.
    return JSON::serializeDictionary({
        {"device_id", nullIfNil(device_id_)},
        {"queue_size", serializeNumber(queue_size)},
        {"eventjournal_count", serializeNumber(eventjournal_count)},
        {"backup_size", serializeNumber(backup_size)},
        {"backup_count", serializeNumber(backup_count)},
        {"pending_size", serializeNumber(pending_size)},
        {"pending_count", serializeNumber(pending_count)},
        {"deletion_size", serializeNumber(deletion_size)},
        {"deletion_count", serializeNumber(deletion_count)},
        {"cd_size", serializeNumber(cd_size)},
        {"cd_count", serializeNumber(cd_count)},
        {"error_size", serializeNumber(error_size)},
        {"error_count", serializeNumber(error_count)},
        {"scan_time", serializeNumber(std::int64_t{scan_time})},
        {"reconcile_time", serializeNumber(std::int64_t{reconcile_time})},
        {"capacity", serializeNumber(capacity)},
        {"used", serializeNumber(used)},
        {"name", nullIfNil(name_)},
        {"mount_point", nullIfNil(mount_point_)},
    });
}
