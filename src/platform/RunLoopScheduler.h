#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Scheduler.h"

namespace platform {

class Timer;

// The real scheduler: the steady and system clocks, and timers on one run loop in one mode
// (call-backs run on the loop's thread whenever it runs that mode). A repeating call that falls
// behind a busy loop runs once and keeps its beat, as its timer does. Destroying the scheduler
// invalidates the timers it still has pending.
class RunLoopScheduler : public Scheduler {
  public:
    explicit RunLoopScheduler(RunLoop& loop, std::string_view mode = RunLoop::kDefaultMode);
    // One that keeps `loop` as long as it lives, for an owner that does not outlive the loop.
    static std::shared_ptr<RunLoopScheduler> keeping(std::shared_ptr<RunLoop> loop,
                                                     std::string_view mode = RunLoop::kDefaultMode);
    ~RunLoopScheduler() override;
    RunLoopScheduler(const RunLoopScheduler&) = delete;
    RunLoopScheduler& operator=(const RunLoopScheduler&) = delete;

    Clock::time_point now() const override;
    WallClock::time_point date() const override;
    void perform(std::function<void()> call) override;

  protected:
    std::shared_ptr<Task> schedule(Duration first, Duration interval,
                                   std::function<void()> call) override;

  private:
    RunLoop& loop_;
    const std::string mode_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Timer>> timers_;  // guarded by mutex_
    // Gone with the scheduler: a perform still queued on the loop then does nothing.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
