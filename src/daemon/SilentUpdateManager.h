#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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
    // A user whose last kMostFailuresInARow updates failed (a package that is not signed, say)
    // gets no launcher, and so cannot keep the machine's one update slot from the others, until
    // kRestAfterFailures after the last of them.
    static constexpr unsigned kMostFailuresInARow = 3;
    static constexpr std::chrono::minutes kRestAfterFailures{10};

    // Starts the launcher for the user's downloaded package and does not wait for it; the
    // answer for the user: LocalMessages::kUpdateStarted, kUpdateBusy while a launcher runs,
    // or why nothing was started (no package of the user's, too many failed updates).
    std::string runUpdateApplication(uid_t user);

  private:
    // Shared with the threads that wait for launchers.
    struct Failures {
        std::mutex lock;
        std::map<uid_t, std::pair<unsigned, std::chrono::steady_clock::time_point>> inARow;
    };

    // Shared with the thread that waits for the launcher, which may outlive the manager.
    std::shared_ptr<std::atomic<bool>> launcherRunning_ =
        std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
    std::atomic<bool> busyLogged_{false};
    std::unique_ptr<LocalRequestServer> server_;
    std::thread serving_;
};
