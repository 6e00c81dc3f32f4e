#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "agent/workers/DeviceThreadMap.h"
#include "platform/RankedMutex.h"
#include "platform/RunLoop.h"

class STVThreadContainer;

// The run-loop mode of the device configurator; the other workers use the default mode.
inline constexpr std::string_view kActiveModeConfigurator = "ActiveModeConfigurator";

// Owns one long-lived thread and drives its run loop in turns. Each turn sleeps until one of
// the turn's modes has something ready (a call queued, a timer due, a descriptor ready), then
// gives each mode with something ready one run, in order: manager mode 1 (the start) runs
// "ActiveModeConfigurator" and then the default mode, so neither starves the other; manager
// mode 0 runs only "ActiveModeConfigurator", so calls bound to the default mode wait, queued in
// order, until mode 1 returns. A mode change wakes the thread and takes effect at once. An idle
// thread does not wake at all.
//
// start() returns once the thread's container is set, so workers can be bound at once; stop()
// wakes the thread and returns once the thread has ended (after the turn under way), so nothing
// of it runs any more. Both do nothing when already done; the manager can be started again, with
// a new container. Waiting callers still queued when the thread ends are released; the calls
// nobody waits for are kept (unfinishedWork()) and run first on the thread of the next start,
// of this manager or, through adoptWork(), of the one that replaces it: stopping a thread never
// loses work handed to it. The running thread keeps its manager alive, so a manager must be
// made with std::make_shared and is destroyed only after stop().
class STVActiveThreadManager : public std::enable_shared_from_this<STVActiveThreadManager> {
  public:
    STVActiveThreadManager();
    virtual ~STVActiveThreadManager();
    STVActiveThreadManager(const STVActiveThreadManager&) = delete;
    STVActiveThreadManager& operator=(const STVActiveThreadManager&) = delete;

    // 1: alternate between the configurator's mode and the default mode; 0: the configurator's
    // mode only; any other value runs neither.
    void setThreadManagerMode(std::int32_t threadManagerMode);
    std::int32_t threadManagerMode() const;

    void start();
    // From the manager's own thread it cannot wait for itself: it only tells the thread to
    // leave its loop at the end of the turn.
    virtual void stop();

    // Empty while no thread runs.
    std::shared_ptr<STVThreadContainer> threadContainer() const;

    using Work = std::vector<platform::RunLoop::LeftOver>;
    // Takes the calls the last thread left unrun when it ended, in order.
    Work takeUnfinishedWork();
    // Queues `work` ahead of anything else: on the thread of the next start, or, when the
    // thread runs, behind what is already queued there.
    void adoptWork(Work work);

  protected:
    virtual void internalThread();
    // The modes a turn runs, in order, for the manager mode now set.
    virtual std::span<const std::string_view> modesOfTurn() const;
    // The thread's loop of turns, until it is stopped.
    void runTurns();

    // The first and last steps of every manager thread: make and publish the container, set
    // isStarted / clear both.
    void enterThread();
    void leaveThread();
    // Sets `stopping`, cancels the thread and wakes it; false when no thread runs.
    bool requestStop();

    std::atomic<bool> isStarted_{false};
    std::atomic<bool> stopping_{false};

  private:
    std::atomic<std::int32_t> threadManagerMode_{1};
    // Serialises start() and stop() against each other.
    platform::RankedMutex<std::mutex> lifecycleMutex_{lock_rank::kThreadManagerLifecycle,
                                                      "STVActiveThreadManager::lifecycleMutex_"};
    mutable platform::RankedMutex<std::mutex> mutex_{lock_rank::kThreadManagerState,
                                                     "STVActiveThreadManager::mutex_"};
    std::condition_variable_any startedChanged_;
    std::shared_ptr<STVThreadContainer> threadContainer_;  // guarded by mutex_
    Work unfinishedWork_;                                  // guarded by mutex_
};
