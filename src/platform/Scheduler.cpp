/*
 * Brings delays and intervals into range before handing them to the virtual schedule(), and works
 * out record ages by pairing steady and wall clock readings in trace_. The age methods take a
 * fresh reading before they ask the trace anything.
 */
#include "platform/Scheduler.h"

#include <algorithm>

#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"

namespace platform {

namespace {
// The same floor as a repeating timer's: an interval of nothing would never let time move on.
constexpr Scheduler::Duration kShortestInterval = std::chrono::microseconds(100);
}  // namespace

std::shared_ptr<Scheduler> Scheduler::main() {
    // Never destroyed: timers of static objects may still be cancelled at exit.
    static auto* scheduler = new std::shared_ptr<Scheduler>(
        std::make_shared<RunLoopScheduler>(RunLoop::main(), RunLoop::kDefaultMode));
    return *scheduler;
}

std::shared_ptr<Scheduler::Task> Scheduler::after(Duration delay, std::function<void()> call) {
    return schedule(std::max(delay, Duration::zero()), Duration::zero(), std::move(call));
}

std::shared_ptr<Scheduler::Task> Scheduler::every(Duration interval, std::function<void()> call) {
    return every(interval, std::move(call), interval);
}

std::shared_ptr<Scheduler::Task> Scheduler::every(Duration interval, std::function<void()> call,
                                                  Duration first) {
    return schedule(std::max(first, Duration::zero()), std::max(interval, kShortestInterval),
                    std::move(call));
}

Scheduler::WallClock::time_point Scheduler::tracedDate() const {
    return trace_.note([this] { return WallClockTrace::Reading{now(), date()}; });
}

// Looks up what the wall clock showed `age` ago on the steady clock; plain subtraction serves only
// when the trace has no answer for that moment.
Scheduler::WallClock::time_point Scheduler::dateOfAge(Duration age) const {
    const auto date = tracedDate();
    return trace_.dateAt(now() - age).value_or(date - age);
}

// `age` must not be negative, as std::clamp needs ordered bounds. With an age of 30 s and a record
// traced to steady time 100 s, the answer at 110 s is 20 s, and at 140 s it is 0. A date the trace
// cannot place waits the full age.
Scheduler::Duration Scheduler::untilOlderThan(WallClock::time_point date, Duration age) const {
    tracedDate();
    const auto passed = trace_.passedAt(date);
    if (!passed) return age;
    return std::clamp(*passed + age - now(), Duration::zero(), age);
}

void Scheduler::cancel(std::shared_ptr<Task>& task) {
    if (task) task->cancel();
    task.reset();
}

}  // namespace platform
