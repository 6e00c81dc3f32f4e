#pragma once

#include <memory>

#include "agent/ipc/STVDeviceConnection.h"
#include "agent/ipc/STVUserConnection.h"

class STVClientManager;
class STVDeviceManager;

// Makes the IPC server's adapters, each already observing its manager.
namespace STVConnectionFactory {

std::unique_ptr<STVUserConnection> createUserConnectionWithClientManager(
    std::shared_ptr<STVClientManager> clientManager);
std::unique_ptr<STVDeviceConnection> createDeviceConnectionWithDeviceManager(
    std::shared_ptr<STVDeviceManager> deviceManager);

}  // namespace STVConnectionFactory
