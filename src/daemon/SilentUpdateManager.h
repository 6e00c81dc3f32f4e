#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/UDPServer.h"

// The root daemon's listener: a socket every local user may write to, published in the port
// file. It makes volume database folders ("mkdir <path>") and starts the update launcher for
// the user who sent the update request, whose id comes from the datagram's credentials and
// must be the request's text; both are answered on the channel that came with the request.
// The listener runs on a thread of its own; requests are handled one at a time.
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
    // Starts the launcher for the user's downloaded package and does not wait for it; the
    // answer for the user: LocalMessages::kUpdateStarted, kUpdateBusy while a launcher runs,
    // or why nothing was started (no package of the user's).
    std::string runUpdateApplication(uid_t user);

  private:
    // Shared with the thread that waits for the launcher, which may outlive the manager.
    std::shared_ptr<std::atomic<bool>> launcherRunning_ =
        std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> busyLogged_{false};
    std::unique_ptr<UDPServer> udpServer_;
    std::thread serving_;
};
