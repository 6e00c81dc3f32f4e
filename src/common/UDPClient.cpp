/*
 * Checks message and address first, then sends through a socket that lives for one call.
 */
#include "common/UDPClient.h"

#include "common/UDPServer.h"
#include "platform/FileDescriptor.h"

namespace {

bool sendable(const std::string& message) {
    // 1,023 bytes pass; 1,024 are refused here, as the server would drop them.
    return message.size() < UDPServer::kBufferSize;
}

}  // namespace

bool UDPClient::sendMessage(const std::optional<std::string>& message) const {
    if (!message || !serverAddress_ || !sendable(*message)) return false;
    platform::FileDescriptor socket(LocalDatagram::openSocket());
    return socket.get() >= 0 && LocalDatagram::sendTo(socket.get(), *message, *serverAddress_);
}
