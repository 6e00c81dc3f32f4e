/*
 * Builds the IPC server's user and device adapters: each function creates one, moves the manager
 * into it through its setter and returns it with sole ownership, so that the caller decides how
 * long it lives.
 */
#include "agent/ipc/STVConnectionFactory.h"

namespace STVConnectionFactory {

std::unique_ptr<STVUserConnection> createUserConnectionWithClientManager(
    std::shared_ptr<STVClientManager> clientManager) {
    auto connection = std::make_unique<STVUserConnection>();
    connection->setClientManager(std::move(clientManager));
    return connection;
}

std::unique_ptr<STVDeviceConnection> createDeviceConnectionWithDeviceManager(
    std::shared_ptr<STVDeviceManager> deviceManager) {
    auto connection = std::make_unique<STVDeviceConnection>();
    connection->setDeviceManager(std::move(deviceManager));
    return connection;
}

}  // namespace STVConnectionFactory
