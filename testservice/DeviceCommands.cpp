/*
 * Adds, removes or marks one device of a client directly in the shared state, on a control
 * command. The name is checked first, so a foreign command yields nothing even without ids; the
 * ids are checked next, and only then is the state's lock taken, which stays held until the reply
 * is made.
 */
#include "DeviceCommands.h"

std::optional<nlohmann::json> DeviceCommands::command(ServiceState& state,
                                                      const nlohmann::json& request) {
    auto text = [&](const char* key) {
        return request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                                 : std::string();
    };
    const std::string name = text("command");
    if (name != "addDevice" && name != "refuseRemoval" && name != "removeDevice")
        return std::nullopt;
    const std::string clientId = text("clientId");
    const std::string deviceId = text("deviceId");
    if (clientId.empty() || deviceId.empty())
        return nlohmann::json{{"ok", false}, {"error", "clientId and deviceId are needed"}};

    std::lock_guard<std::mutex> guard(state.lock());
    if (name == "addDevice") {
        // Makes the device, or overwrites its details if the id is known; files it already holds
        // stay.
        auto& device = state.devices(clientId)[deviceId];
        device.id = deviceId;
        device.name = text("name");
        device.type = text("type");
        device.lastUpdate = text("lastUpdate").empty() ? "2020-01-01T00:00:00" : text("lastUpdate");
        return nlohmann::json{{"ok", true}};
    }
    ServiceState::Device* device = state.device(clientId, deviceId);
    if (!device) return nlohmann::json{{"ok", false}, {"error", "no such device"}};
    if (name == "removeDevice") {
        state.removeDevice(clientId, deviceId);
        return nlohmann::json{{"ok", true}};
    }
    device->refusesRemoval = request.value("refuse", true);
    return nlohmann::json{{"ok", true}};
}
