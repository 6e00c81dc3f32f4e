#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

class STVThreadContainer;

// The run-loop mode of the device configurator; the other workers use the default mode.
inline constexpr std::string_view kActiveModeConfigurator = "ActiveModeConfigurator";

// Owns one long-lived thread and drives its run loop in turns. Manager mode 1 (the start) gives
// each turn a run of at most 0.01 s in "ActiveModeConfigurator" and one of at most 0.1 s in the
// default mode; manager mode 0 runs only "ActiveModeConfigurator" (0.1 s a turn), so calls bound
// to the default mode wait, queued in order, until mode 1 returns. A mode change takes effect at
// the next turn.
//
// start() returns once the thread's container is set, so workers can be bound at once; stop()
// returns once the thread has left its loop (at the end of its current turn) and the container
// is cleared. Both do nothing when already done; the manager can be started again, with a new
// container. Calls still queued when the thread ends are dropped and their waiting callers
// released. The running thread keeps its manager alive, so a manager must be made with
// std::make_shared and is destroyed only after stop().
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

  protected:
    virtual void internalThread();

    // The first and last steps of every manager thread: make and publish the container, set
    // isStarted / clear both.
    void enterThread();
    void leaveThread();
    // Sets `stopping` and cancels the thread; false when no thread runs.
    bool requestStop();

    std::atomic<bool> isStarted_{false};
    std::atomic<bool> stopping_{false};

  private:
    std::atomic<std::int32_t> threadManagerMode_{1};
    // Serialises start() and stop() against each other.
    std::mutex lifecycleMutex_;
    mutable std::mutex mutex_;
    std::condition_variable startedChanged_;
    std::shared_ptr<STVThreadContainer> threadContainer_;  // guarded by mutex_
};
