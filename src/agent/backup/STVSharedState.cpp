/*
 * Holds two power assertions, against display sleep and idle sleep, while prevention is switched
 * on and some object is registered as active. Each change to the set or the switch runs update()
 * under lock_, which takes, keeps or gives up the assertions. An empty set releases them only
 * after a delay, so work that resumes soon keeps them.
 */
#include "agent/backup/STVSharedState.h"

#include "common/STVLogger.h"

namespace {
constexpr const char* kAssertionName = "Prevent sleep mode";
}

STVSharedState& STVSharedState::sharedState() {
    static STVSharedState state;
    return state;
}

STVSharedState::STVSharedState(AssertionMaker maker, std::shared_ptr<platform::Scheduler> scheduler)
    : maker_(std::move(maker)), scheduler_(std::move(scheduler)) {
    if (!maker_) maker_ = &platform::PowerAssertion::create;
    if (!scheduler_) scheduler_ = platform::Scheduler::main();
}

STVSharedState::~STVSharedState() {
    std::lock_guard<std::mutex> guard(lock_);
    // The delayed task captures a bare this, so a pending one is cancelled here.
    platform::Scheduler::cancel(releaseTask_);
}

void STVSharedState::addActiveObject(const void* object) {
    std::lock_guard<std::mutex> guard(lock_);
    activeObjects_.insert(object);
    update();
}

void STVSharedState::removeActiveObject(const void* object) {
    std::lock_guard<std::mutex> guard(lock_);
    activeObjects_.erase(object);
    update();
}

void STVSharedState::setPreventsSleep(bool preventsSleep) {
    std::lock_guard<std::mutex> guard(lock_);
    preventsSleep_ = preventsSleep;
    update();
}

bool STVSharedState::preventsSleep() const {
    std::lock_guard<std::mutex> guard(lock_);
    return preventsSleep_;
}

int STVSharedState::heldAssertions() const {
    std::lock_guard<std::mutex> guard(lock_);
    return (noDisplaySleepAssertion_ ? 1 : 0) + (noIdleSleepAssertion_ ? 1 : 0);
}

// The caller holds lock_; locking it again here would deadlock.
void STVSharedState::release() {
    platform::Scheduler::cancel(releaseTask_);
    noDisplaySleepAssertion_.reset();
    noIdleSleepAssertion_.reset();
}

void STVSharedState::update() {
    // Switching off releases at once, without the delay, even while objects are active.
    if (!preventsSleep_) {
        release();
        return;
    }
    if (activeObjects_.empty()) {
        // A release already pending is kept, so further calls with an empty set do not postpone
        // it.
        if (!releaseTask_ || !releaseTask_->isPending()) {
            releaseTask_ = scheduler_->after(kReleaseDelay, [this] {
                std::lock_guard<std::mutex> guard(lock_);
                // The set is checked again because an object may have been added before this task
                // got the lock.
                if (activeObjects_.empty()) release();
            });
        }
        return;
    }
    platform::Scheduler::cancel(releaseTask_);
    if (noDisplaySleepAssertion_ && noIdleSleepAssertion_) return;
    const auto now = scheduler_->now();
    // No timer retries a failed request: the next attempt comes with the first update() after
    // kRetryDelay has passed.
    if (failedAt_ && now - *failedAt_ < kRetryDelay) return;
    using Kind = platform::PowerAssertion::Kind;
    // Only the missing assertion is requested, so one that was granted earlier survives a retry
    // for the other.
    if (!noDisplaySleepAssertion_)
        noDisplaySleepAssertion_ = maker_(Kind::NoDisplaySleep, kAssertionName);
    if (!noIdleSleepAssertion_) noIdleSleepAssertion_ = maker_(Kind::NoIdleSleep, kAssertionName);
    failedAt_.reset();
    if (noDisplaySleepAssertion_ && noIdleSleepAssertion_) return;
    failedAt_ = now;
    // Without a login manager the computer may sleep: a fact of the machine, as for the other
    // services it lacks, said once, not at every backup.
    if (!reportedUnavailable_) {
        reportedUnavailable_ = true;
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelInfo, "",
            "Sleep cannot be prevented: no login manager or screen saver took the request", false);
    }
}
