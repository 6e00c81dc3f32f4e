#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/UDPServer.h"

// The root daemon's listener: a socket every local user may write to, published in the port
// file. It makes volume database folders ("mkdir <path>", answered to the sender) and starts
// the update launcher for the user who sent the update request, whose id comes from the
// datagram's credentials and must be the request's text. The listener runs on a thread of
// its own; requests are handled one at a time.
class SilentUpdateManager {
  public:
    SilentUpdateManager();
    ~SilentUpdateManager();  // stops the listener
    SilentUpdateManager(const SilentUpdateManager&) = delete;
    SilentUpdateManager& operator=(const SilentUpdateManager&) = delete;

    // <root>/run/stovari/daemon.
    static std::string socketPath();

    // True when the listener runs (or already ran).
    bool setupServer();
    void stopServer();

    void handleMessageFromPackageFetcher(const std::optional<std::string>& text,
                                         const UDPServer::Sender& sender);
    // Starts the launcher for the user and does not wait for it.
    void runUpdateApplication(uid_t user) const;

  private:
    std::unique_ptr<UDPServer> udpServer_;
    std::thread serving_;
};
