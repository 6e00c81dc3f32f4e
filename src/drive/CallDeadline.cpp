/*
 * Keeps one deadline per thread in a thread-local that the outermost object sets and the static
 * functions read.
 */
#include "drive/CallDeadline.h"

#include <algorithm>

namespace {

thread_local std::optional<CallDeadline::Clock::time_point> threadDeadline;

}  // namespace

// outer_ is copied before the body overwrites the thread's value, which the destructor puts back.
CallDeadline::CallDeadline(std::chrono::milliseconds limit, bool own)
    : set_(own || !threadDeadline), outer_(threadDeadline) {
    if (set_) threadDeadline = Clock::now() + limit;
}

CallDeadline::~CallDeadline() {
    if (set_) threadDeadline = outer_;
}

std::optional<CallDeadline::Clock::time_point> CallDeadline::current() {
    return threadDeadline;
}

CallDeadline::Clock::time_point CallDeadline::forRequest(std::chrono::milliseconds limit) {
    return threadDeadline ? *threadDeadline : Clock::now() + limit;
}

std::chrono::milliseconds CallDeadline::pauseWithin(std::chrono::milliseconds wanted) {
    if (!threadDeadline) return wanted;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*threadDeadline - Clock::now());
    // With 200 ms left, a wanted 500 becomes 200; past the deadline, it becomes 0.
    return std::clamp(left, std::chrono::milliseconds(0), wanted);
}
