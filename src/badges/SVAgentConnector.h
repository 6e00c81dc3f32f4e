#pragma once

#include <sys/types.h>
#include "connector/DesktopNotifications.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class SVIconProvider;
namespace platform {
class Thread;
namespace ipc {
class Client;
}
}  // namespace platform

// The badges' link to the user's agent on the session bus: the account id (which names the
// volume databases), the login status and the backup-event feed; it switches the badges on and
// off. Only an agent that runs as this user is connected. Everything happens on a thread of
// its own, which hears the bus; the provider's services it calls are safe from any thread.
//
// States: not connected (badges off, waiting for the agent's availability notification) and
// connected (following the event feed, the account information and the login status).
class SVAgentConnector {
  public:
    struct Options {
        std::string busAddress;          // empty: the session bus
        std::string userName;            // empty: the current user's
        std::optional<uid_t> agentUser;  // empty: this process's user
        std::chrono::milliseconds timeout{10000};
    };

    // Connects at once on its own thread; nothing when no bus answers.
    static std::unique_ptr<SVAgentConnector> start(SVIconProvider& provider, Options options);
    ~SVAgentConnector();
    SVAgentConnector(const SVAgentConnector&) = delete;
    SVAgentConnector& operator=(const SVAgentConnector&) = delete;

    // Connected, and done with what connecting does (the badge switch included).
    bool isConnected() const;

    // The preference pane's switch changed: heard from the agent and as the desktop
    // notification the settings window sends.
    static constexpr const char* kFinderOverlayChanged = kFinderOverlayChangedNotification;
    static constexpr const char* kFinderOverlayEnabledKey = "kFinderOverlayEnabledKey";

    struct Link;

  private:
    SVAgentConnector() = default;

    std::shared_ptr<Link> link_;
    std::shared_ptr<platform::Thread> thread_;
};
