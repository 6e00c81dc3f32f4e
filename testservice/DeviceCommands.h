#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "ServiceState.h"

// Control commands that shape the devices of a client's account:
//   addDevice {clientId, deviceId, name, type, lastUpdate?}: a device the account has
//     already, as another computer or the online store registered it;
//   refuseRemoval {clientId, deviceId, refuse?}: removeDevice of that device answers
//     "success" false (refuse defaults to true).
// Nothing for other commands.
class DeviceCommands {
  public:
    static std::optional<nlohmann::json> command(ServiceState& state,
                                                 const nlohmann::json& request);
};
