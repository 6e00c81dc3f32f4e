/*
 * Creates timers and enters them in their run loop's list; calling the callback is left to the
 * loop. The scheduling functions all end in schedule(). The loop's mutex guards the list and
 * changes to a registered timer, and the loop is signalled after each change so that it can
 * reconsider what it waits for. A timer refers to its loop weakly, while the loop's list owns the
 * timer.
 */
#include "platform/Timer.h"

#include <algorithm>

namespace platform {

namespace {
// What a repeating timer with no interval of its own gets.
constexpr Timer::Clock::duration kShortestInterval = std::chrono::microseconds(100);
}  // namespace

Timer::Timer(Passkey, std::shared_ptr<RunLoop> loop, std::string_view mode,
             Clock::time_point fireDate, Clock::duration interval, Callback callback)
    : loop_(loop),
      mode_(mode),
      interval_(interval),
      callback_(std::make_shared<const Callback>(std::move(callback))),
      fireDate_(fireDate.time_since_epoch().count()) {}

std::shared_ptr<Timer> Timer::scheduleOnce(RunLoop& loop, Clock::duration delay, Callback callback,
                                           std::string_view mode) {
    // Zero marks a timer that fires once; repeating timers cannot have it, as their interval is
    // raised to the shortest one.
    return schedule(loop, delay, Clock::duration::zero(), std::move(callback), mode);
}

std::shared_ptr<Timer> Timer::scheduleRepeating(RunLoop& loop, Clock::duration interval,
                                                Callback callback, std::string_view mode) {
    // Raised before use as the first delay too: an interval of 0 gives a first firing after 100
    // microseconds, not at once.
    interval = std::max(interval, kShortestInterval);
    return scheduleRepeating(loop, interval, interval, std::move(callback), mode);
}

std::shared_ptr<Timer> Timer::scheduleRepeating(RunLoop& loop, Clock::duration first,
                                                Clock::duration interval, Callback callback,
                                                std::string_view mode) {
    interval = std::max(interval, kShortestInterval);
    // A negative first delay counts as zero, so the timer is due immediately.
    return schedule(loop, std::max(first, Clock::duration::zero()), interval, std::move(callback),
                    mode);
}

std::shared_ptr<Timer> Timer::schedule(RunLoop& loop, Clock::duration delay,
                                       Clock::duration interval, Callback callback,
                                       std::string_view mode) {
    auto timer =
        std::make_shared<Timer>(Passkey{}, loop.shared_from_this(), mode,
                                RunLoop::deadlineAfter(delay), interval, std::move(callback));
    {
        std::lock_guard lock(loop.mutex_);
        // Checked under the lock that guards the list. The caller gets a timer that is already
        // invalid, never null.
        if (loop.dead_) {
            timer->valid_ = false;
            timer->callback_.reset();
            return timer;
        }
        timer->order_ = loop.nextTimerOrder_++;
        loop.timers_.push_back(timer);
    }
    loop.signal();
    return timer;
}

void Timer::invalidate() {
    // The exchange lets just one caller through, so repeated or concurrent calls do nothing more.
    if (!valid_.exchange(false)) return;
    // Declared before the lock and so destroyed after it: destroying the captures may run code
    // that needs the loop's mutex.
    std::shared_ptr<const Callback> callback;
    if (auto loop = loop_.lock()) {
        std::lock_guard lock(loop->mutex_);
        std::erase_if(loop->timers_, [this](const auto& timer) { return timer.get() == this; });
        callback = std::move(callback_);
        loop->signal();  // the mode may now hold nothing
    } else {
        callback = std::move(callback_);
    }
    // `callback` goes here, with no lock held.
}

void Timer::setFireDate(Clock::time_point fireDate) {
    auto loop = loop_.lock();
    if (!loop) return;
    {
        std::lock_guard lock(loop->mutex_);
        // Tested under the mutex, since the timer may have been invalidated while this call waited
        // for it.
        if (!valid_) return;
        fireDate_ = fireDate.time_since_epoch().count();
    }
    loop->signal();
}

Timer::Clock::time_point Timer::fireDate() const {
    // Needs no lock: the date is kept as an atomic tick count and rebuilt into a time point here.
    return Clock::time_point(Clock::duration(fireDate_.load()));
}

}  // namespace platform
