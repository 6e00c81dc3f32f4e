/*
 * Makes one bounded attempt to reach the agent and keeps at most one timer for another look.
 */
#include "pane/AgentSearch.h"

#include "pane/AgentBus.h"

#include <algorithm>

AgentSearch::AgentSearch(MainQueue& mainQueue, std::shared_ptr<AgentBus> bus,
                         std::chrono::milliseconds timeLimit)
    : mainQueue_(mainQueue), bus_(std::move(bus)), timeLimit_(timeLimit) {}

AgentSearch::~AgentSearch() = default;

bool AgentSearch::find(std::function<void()> lookAgain) {
    stop();
    if (!bus_) return false;
    // A time limit of 5000 ms is cut to 1000 ms here; one of 300 ms stays.
    if (bus_->connect(std::min(timeLimit_, kLookLimit))) return true;
    if (bus_->agentHoldsAName()) {
        retry_ = mainQueue_.schedule(kRetryDelay, MainQueue::Clock::duration::zero(),
                                     std::move(lookAgain));
    }
    return false;
}
