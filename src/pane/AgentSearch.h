#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pane/MainQueue.h"

class AgentBus;

// Looks for the user's agent on an agent bus, for a program's main thread. An agent that holds
// one of the names but does not answer within the time limit is busy, not gone, and a running
// agent does not announce itself again: while it holds the name, the program is told to look
// again every kRetryDelay until it answers or lets the name go. A look waits at most
// kLookLimit for the answer, so that a program's window is never held up for long by an agent
// that does not answer.
class AgentSearch {
  public:
    static constexpr std::chrono::seconds kRetryDelay{2};
    static constexpr std::chrono::milliseconds kLookLimit{1000};

    // No bus: no agent is ever found.
    AgentSearch(MainQueue& mainQueue, std::shared_ptr<AgentBus> bus,
                std::chrono::milliseconds timeLimit);
    ~AgentSearch();
    AgentSearch(const AgentSearch&) = delete;
    AgentSearch& operator=(const AgentSearch&) = delete;

    // Forgets a look still to come, then connects the bus to the first agent that holds a name:
    // true when it answered within kLookLimit (or the time limit, when that is shorter). Otherwise,
    // when an agent still holds a name, `lookAgain` is called on the main thread after kRetryDelay;
    // it is expected to call find() again.
    bool find(std::function<void()> lookAgain);
    // Whether find() has a look still to come.
    bool willLookAgain() const { return retry_ != nullptr; }
    // Forgets a look still to come.
    void stop() { retry_.reset(); }

  private:
    MainQueue& mainQueue_;
    std::shared_ptr<AgentBus> bus_;
    std::chrono::milliseconds timeLimit_;
    std::unique_ptr<MainQueue::Timer> retry_;
};
