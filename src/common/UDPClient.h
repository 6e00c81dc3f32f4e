#pragma once

#include <optional>
#include <string>

// The sending end of the local messages (see UDPServer): one datagram per text, to the socket
// whose path is the server's address. A client has no state beyond its destination and opens
// a socket for each message, so it may be used from any thread.
class UDPClient {
  public:
    const std::optional<std::string>& serverAddress() const { return serverAddress_; }
    void setServerAddress(std::optional<std::string> socketPath) {
        serverAddress_ = std::move(socketPath);
    }

    // Sends the text as one datagram and awaits nothing. False when nothing was sent: no text
    // or no address, a text longer than a server takes, or a socket that refused it.
    bool sendMessage(const std::optional<std::string>& message) const;

  private:
    std::optional<std::string> serverAddress_;
};
