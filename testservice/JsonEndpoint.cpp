/*
 * Answers the JSON calls of clients from the shared state. The handler finds the mode, takes the
 * state's lock for the rest of the call, and serves three pairs of method and mode; anything else
 * is a failure. The calls feed each other: a report posted with add-client-meta is stored per
 * client, and get-device-meta later takes the mount point from it.
 */
#include "JsonEndpoint.h"

#include <nlohmann/json.hpp>

namespace {

JsonEndpoint::Reply success(const nlohmann::json& result) {
    return {200, nlohmann::json{{"success", true}, {"result", result}}.dump()};
}

// For a repeated key this gives just one of the values, which is why the GET calls count their
// keys first.
std::string value(const std::multimap<std::string, std::string>& query, const std::string& key) {
    auto it = query.find(key);
    return it == query.end() ? "" : it->second;
}

}  // namespace

// A refusal is still status 200, with its text under "result", so a caller has to look at
// "success".
JsonEndpoint::Reply JsonEndpoint::failure(const std::string& description) {
    return {200, nlohmann::json{{"success", false}, {"result", description}}.dump()};
}

// Breaks off inside the word true, so that a JSON parser rejects it.
JsonEndpoint::Reply JsonEndpoint::malformed() {
    return {200, "{\"success\": tr"};
}

// The query wins; the body is parsed only when the query has no mode. A body that is not JSON, or
// whose mode is not a string, gives an empty mode, which handle reports as unknown.
std::string JsonEndpoint::modeOf(const std::multimap<std::string, std::string>& query,
                                 const std::string& body) {
    std::string mode = value(query, "mode");
    if (!mode.empty() || body.empty()) return mode;
    nlohmann::json posted = nlohmann::json::parse(body, nullptr, false);
    if (posted.is_object() && posted.contains("mode") && posted["mode"].is_string())
        return posted["mode"].get<std::string>();
    return "";
}

JsonEndpoint::Reply JsonEndpoint::handle(const std::string& clientId, const std::string& method,
                                         const std::multimap<std::string, std::string>& query,
                                         const std::string& body, const std::string& rawQuery) {
    std::string mode = modeOf(query, body);
    std::lock_guard<std::mutex> guard(state_.lock());
    if (method == "GET" && mode == "get-device-meta") {
        if (query.count("mode") != 1 || query.count("deviceId") != 1)
            return failure("Repeated or missing query keys");
        ServiceState::Device* device = state_.device(clientId, value(query, "deviceId"));
        if (!device) return failure("Device not found");
        // Folders count neither as files nor towards the size; files of 10 and 20 bytes give "30"
        // as text and 2 as a number.
        std::uint64_t size = 0, count = 0;
        for (const auto& [path, file] : device->files)
            if (!file.folder) size += file.data.size(), ++count;
        nlohmann::json result = {{"device_id", device->id},
                                 {"name", device->name},
                                 {"backup_size", std::to_string(size)},
                                 {"backup_count", count},
                                 {"pending_size", 0},
                                 {"pending_count", 0},
                                 {"reconcile_time", 0}};
        // The mount point is present only if the client's last accepted report lists this device.
        auto reported = state_.metrics().find(clientId);
        if (reported != state_.metrics().end() && reported->second.contains("devices"))
            for (const auto& d : reported->second["devices"])
                if (d.value("device_id", "") == device->id)
                    result["mount_point"] = d.value("mount_point", "");
        return success(result);
    }
    if (method == "GET" && mode == "client-callback") {
        if (query.count("mode") != 1 || query.count("random") != 1)
            return failure("Repeated or missing query keys");
        state_.callbacks().push_back(rawQuery);
        return success(nullptr);
    }
    if (method == "POST" && mode == "add-client-meta") {
        nlohmann::json posted = nlohmann::json::parse(body, nullptr, false);
        if (!posted.is_object()) return failure("The report is not a JSON object");
        // Every scalar of the report is a quoted text.
        for (const auto& [key, member] : posted.items())
            if (key != "devices" && !member.is_string())
                return failure("Member " + key + " is not a text");
        // Stored only after the checks above, so a refused report leaves the previous one in
        // place; an accepted one replaces it whole.
        state_.metrics()[clientId] = posted;
        nlohmann::json statuses = nlohmann::json::array();
        for (const auto& [id, device] : state_.devices(clientId))
            statuses.push_back({{"deviceId", id}, {"deviceType", device.type}});
        nlohmann::json result = {{"deviceStatusList", statuses}};
        if (state_.message()) result["message"] = *state_.message();
        return success(result);
    }
    return failure("Unknown mode " + mode);
}
