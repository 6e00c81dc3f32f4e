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
#include "daemon/LocalUsers.h"

// The root daemon's listener: a socket for each local user that only he may reach
// (LocalRequestServer), below the folder published in the port file. It makes volume database
// folders ("mkdir <path>") and starts the update launcher for the user who sent the update request,
// whose id comes from the connection's credentials and must be the request's text; both are
// answered on the connection. The listener runs on a thread of its own; each user's requests are
// handled one at a time, on a thread of that user's, so nobody's request waits for another user's.
class SilentUpdateManager {
  public:
    SilentUpdateManager();
    ~SilentUpdateManager();  // stops the listener
    SilentUpdateManager(const SilentUpdateManager&) = delete;
    SilentUpdateManager& operator=(const SilentUpdateManager&) = delete;

    // <root>/run/stovari: each user's socket is <folder>/<uid>/daemon.
    static std::string socketFolder();

    // True when the listener runs (or already ran), with a socket for root and each of the
    // people given; anybody else gets his when he asks and is a person (LocalUsers).
    bool setupServer(const std::vector<LocalUsers::Person>& people);
    // Gives the people who appeared since their sockets.
    void addUsers(const std::vector<LocalUsers::Person>& people);
    // The users who have a socket.
    std::vector<uid_t> users() const;
    void stopServer();

    // The answer for the sender; none for a text that is no request.
    std::optional<std::string> handleMessageFromPackageFetcher(
        const std::optional<std::string>& text, const LocalRequestServer::Sender& sender);
    // A user whose last kMostFailuresInARow updates failed (a package that is not signed, say)
    // gets no launcher until kRestAfterFailures after the last of them, so that nobody keeps
    // root reading and checking packages by asking again and again.
    static constexpr unsigned kMostFailuresInARow = 3;
    static constexpr std::chrono::minutes kRestAfterFailures{10};

    // Starts the launcher for the user's downloaded package and waits for its verdict (at most
    // LocalMessages::kUpdateVerdictWait), not for its end; the answer for the user:
    // LocalMessages::kUpdateStarted, kUpdateBusy while a launcher of his runs, or why nothing
    // was installed (no package of the user's, one on a file system that a program serves, too
    // many failed updates, or the launcher's refusal: a package not signed, not newer, without
    // a setup program). The launchers of different users copy their
    // packages side by side; only their unpacking and setup engines run one at a time.
    std::string runUpdateApplication(uid_t user);

  private:
    // Shared with the threads that wait for launchers, which may outlive the manager.
    struct Launchers {
        std::mutex lock;
        std::map<uid_t, std::pair<unsigned, std::chrono::steady_clock::time_point>> failedInARow;
        // The users whose launcher runs, and whether his requests meanwhile were logged.
        std::map<uid_t, bool> running;
    };

    std::shared_ptr<Launchers> launchers_ = std::make_shared<Launchers>();
    std::unique_ptr<LocalRequestServer> server_;
    std::thread serving_;
};
