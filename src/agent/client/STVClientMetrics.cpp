/*
 * Turns the metrics into one JSON object. The devices are serialized first, each to its own text,
 * and those texts become the "devices" array. The keys are the same on every call, whatever has
 * been set.
 */
#include "agent/client/STVClientMetrics.h"

#include "agent/client/JSON.h"
#include "agent/client/RandomNumber.h"

namespace {

// An unset text is written like an empty one.
std::string nullIfNil(const std::optional<std::string>& value) {
    // A key is therefore never dropped: a client_id_ that was never set and one set to "" give the
    // same output.
    return JSON::serializeText(value.value_or(""));
}

}  // namespace

std::string STVClientMetrics::serializeToJSON() const {
    using JSON::serializeNumber;
    // These are finished JSON texts, so they go to serializeArray and not through nullIfNil, which
    // would serialize them a second time as plain text.
    std::vector<std::string> deviceTexts;
    deviceTexts.reserve(devices_.size());
    for (const auto& device : devices_) deviceTexts.push_back(device.serializeToJSON());
    // The seed is drawn anew on each call, so two calls on unchanged metrics can give different
    // texts.
    return JSON::serializeDictionary({
        {"random-seed", serializeNumber(std::int64_t{RandomNumber::signed32()})},
        {"mode", nullIfNil(mode_)},
        {"account_id", nullIfNil(account_id_)},
        {"client_id", nullIfNil(client_id_)},
        {"runtime", serializeNumber(runtime)},
        {"version", nullIfNil(version_)},
        {"os", nullIfNil(os_)},
        {"dot_net", nullIfNil(dot_net_)},
        {"user", nullIfNil(user_)},
        {"computer", nullIfNil(computer_)},
        {"io_server", nullIfNil(io_server_)},
        {"webdav_server", nullIfNil(webdav_server_)},
        {"forceLoadDeviceStatus", JSON::serializeBool(true)},
        {"computer_state", nullIfNil(computer_state_)},
        {"client_state", nullIfNil(client_state_)},
        {"interval", serializeNumber(std::int64_t{interval})},
        {"bandwidth", serializeNumber(std::int64_t{bandwidth})},
        {"bandwidth_active", serializeNumber(std::int64_t{bandwidth_active})},
        {"bandwidth_idle", serializeNumber(std::int64_t{bandwidth_idle})},
        {"devices", JSON::serializeArray(deviceTexts)},
    });
}
