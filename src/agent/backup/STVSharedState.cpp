#include "agent/backup/STVSharedState.h"

#include "common/STVLogger.h"

namespace {
constexpr const char* kAssertionName = "Prevent sleep mode";
}

STVSharedState& STVSharedState::sharedState() {
    static STVSharedState state;
    return state;
}

STVSharedState::STVSharedState(AssertionMaker maker) : maker_(std::move(maker)) {
    if (!maker_) maker_ = &platform::PowerAssertion::create;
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

void STVSharedState::update() {
    if (activeObjects_.empty() || !preventsSleep_) {
        noDisplaySleepAssertion_.reset();
        noIdleSleepAssertion_.reset();
        return;
    }
    using Kind = platform::PowerAssertion::Kind;
    if (!noDisplaySleepAssertion_)
        noDisplaySleepAssertion_ = maker_(Kind::NoDisplaySleep, kAssertionName);
    if (!noIdleSleepAssertion_) noIdleSleepAssertion_ = maker_(Kind::NoIdleSleep, kAssertionName);
    // Without a login manager the computer may sleep; said once, not at every backup.
    if ((!noDisplaySleepAssertion_ || !noIdleSleepAssertion_) && !reportedUnavailable_) {
        reportedUnavailable_ = true;
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "Sleep cannot be prevented: no login manager or screen saver took the request", false);
    }
}
