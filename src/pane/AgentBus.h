#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pane/AgentNotificationCenter.h"
#include "platform/Value.h"
#include "platform/ipc/Reply.h"

class MainQueue;
namespace platform {
class Thread;
namespace ipc {
class Client;
}
}  // namespace platform

// One settings program's link to the user's agent on the session bus. The bus client follows
// the user's 30 port names on a thread of its own; the agent's notifications and the death of
// the connected agent reach the main thread through the main queue. Calls may be made from any
// thread. Only an agent that runs as this program's user is connected.
class AgentBus {
  public:
    struct Options {
        std::string busAddress;  // empty: the session bus
        std::string userName;    // empty: the current user's
        // The user the agent must run as; empty: this process's.
        std::optional<uid_t> agentUser;
    };

    // Nothing when no bus answers.
    static std::shared_ptr<AgentBus> open(MainQueue& mainQueue, Options options);
    ~AgentBus();
    AgentBus(const AgentBus&) = delete;
    AgentBus& operator=(const AgentBus&) = delete;

    // Drops the connection, then takes the first of the names that has an owner: true when
    // that owner is an agent of this user that answered within `timeout`.
    bool connect(std::chrono::milliseconds timeout);
    // Whether one of the names has an owner: an agent that is there, answering or not.
    bool agentHoldsAName() const;
    void disconnect();

    // Calls an agent method by its member name, with the argument types the wire table gives.
    platform::ipc::Reply call(const std::string& member,
                              const std::vector<platform::Value>& arguments,
                              std::chrono::milliseconds timeout);

    // The agent's notifications, heard from every current owner of one of the names.
    const std::shared_ptr<AgentNotificationCenter>& notifications() const;
    // Called on the main thread when the connected agent's name lost its owner or the bus went.
    void setConnectionDiedHandler(std::function<void()> handler);

    struct Shared;

  private:
    AgentBus() = default;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::Thread> thread_;
    std::unique_ptr<platform::ipc::Client> client_;  // made and destroyed on thread_
};
