#pragma once

#include <sys/types.h>

#include <chrono>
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

    // Sends the text and waits up to `timeout` for one answer sent by a program of the user
    // `answeringUser`; datagrams of anybody else are passed over. None when nothing was sent
    // or no answer came in time.
    std::optional<std::string> sendMessageAndWaitForAnswer(const std::string& message,
                                                           std::chrono::milliseconds timeout,
                                                           uid_t answeringUser) const;

  private:
    std::optional<std::string> serverAddress_;
};
