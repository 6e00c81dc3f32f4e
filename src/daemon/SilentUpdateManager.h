#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/LocalRequestServer.h"

// The root daemon's listener: a socket every local user may connect to (LocalRequestServer),
// published in the port file. It makes volume database folders ("mkdir <path>") and starts the
// update launcher for the user who sent the update request, whose id comes from the
// connection's credentials and must be the request's text; both are answered on the
// connection. The listener runs on a thread of its own; each user's requests are handled one
// at a time, on a thread of that user's, so nobody's request waits for another user's.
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

    // The answer for the sender; none for a text that is no request.
    std::optional<std::string> handleMessageFromPackageFetcher(
        const std::optional<std::string>& text, const LocalRequestServer::Sender& sender);
    // Starts the launcher for the user's downloaded package and does not wait for it; the
    // answer for the user: LocalMessages::kUpdateStarted, kUpdateBusy while a launcher runs,
    // or why nothing was started (no package of the user's).
    std::string runUpdateApplication(uid_t user);

  private:
    // Shared with the thread that waits for the launcher, which may outlive the manager.
    std::shared_ptr<std::atomic<bool>> launcherRunning_ =
        std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> busyLogged_{false};
    std::unique_ptr<LocalRequestServer> server_;
    std::thread serving_;
};
