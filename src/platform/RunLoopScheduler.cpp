/*
 * Puts calls on one run loop in one mode: delayed and repeating ones become Timers, immediate ones
 * become performs. The scheduler refers to its timers weakly while each TimerTask holds its own
 * strongly, so either can invalidate a timer. Destruction reaches pending timers through timers_
 * and queued performs through alive_.
 */
#include "platform/RunLoopScheduler.h"

#include "platform/Timer.h"

namespace platform {

namespace {

class TimerTask : public Scheduler::Task {
  public:
    explicit TimerTask(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
    void cancel() override { timer_->invalidate(); }
    bool isPending() const override { return timer_->isValid(); }

  private:
    const std::shared_ptr<Timer> timer_;
};

}  // namespace

RunLoopScheduler::RunLoopScheduler(RunLoop& loop, std::string_view mode)
    : loop_(loop), mode_(mode) {}

std::shared_ptr<RunLoopScheduler> RunLoopScheduler::keeping(std::shared_ptr<RunLoop> loop,
                                                            std::string_view mode) {
    // `*loop` has to be read before the deleter takes `loop` over. The deleter still holds the
    // loop while `delete gone` runs, so the destructor can invalidate timers on a living loop.
    auto* scheduler = new RunLoopScheduler(*loop, mode);
    return std::shared_ptr<RunLoopScheduler>(
        scheduler, [loop = std::move(loop)](RunLoopScheduler* gone) { delete gone; });
}

RunLoopScheduler::~RunLoopScheduler() {
    std::vector<std::weak_ptr<Timer>> timers;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
    }
    // Walked after the lock is released, since invalidating can destroy call-backs, and what they
    // captured may run code of its own.
    for (const auto& weak : timers)
        if (auto timer = weak.lock()) timer->invalidate();
}

Scheduler::Clock::time_point RunLoopScheduler::now() const {
    return Clock::now();
}

Scheduler::WallClock::time_point RunLoopScheduler::date() const {
    return WallClock::now();
}

void RunLoopScheduler::perform(std::function<void()> call) {
    loop_.perform(
        [alive = std::weak_ptr<bool>(alive_), call = std::move(call)] {
            if (alive.lock()) call();
        },
        mode_);
}

std::shared_ptr<Scheduler::Task> RunLoopScheduler::schedule(Duration first, Duration interval,
                                                            std::function<void()> call) {
    auto fire = [call = std::move(call)](Timer&) { call(); };
    // after() passes an interval of zero and gets a one-shot timer; every() passes at least 0.1 ms
    // and so gets a repeating one.
    auto timer = interval > Duration::zero()
                     ? Timer::scheduleRepeating(loop_, first, interval, std::move(fire), mode_)
                     : Timer::scheduleOnce(loop_, first, std::move(fire), mode_);
    {
        std::lock_guard lock(mutex_);
        // Fired and cancelled timers are of no more use.
        std::erase_if(timers_, [](const auto& weak) {
            auto held = weak.lock();
            return !held || !held->isValid();
        });
        timers_.push_back(timer);
    }
    return std::make_shared<TimerTask>(std::move(timer));
}

}  // namespace platform
