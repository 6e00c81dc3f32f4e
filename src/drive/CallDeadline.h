#pragma once

#include <chrono>
#include <optional>

// The moment by which the file-system call running on this thread must have its answer: every
// request of the call waits for the service at most until then, and back-offs stop there, so a
// stalled service never holds a call much longer than the limit. Made at the start of a
// file-system call; a deadline made inside another one keeps the outer one.
//
// Threads: the deadline belongs to the thread that made it; objects are made and destroyed on
// that thread, innermost first.
class CallDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    // `own`: a deadline of its own for work that is not the call's (a node the cache drops
    // commits its writes there), the outer one back when this one goes.
    explicit CallDeadline(std::chrono::milliseconds limit, bool own = false);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // This thread's deadline, none outside a file-system call.
    static std::optional<Clock::time_point> current();
    // The deadline of a request made now: this thread's, or `limit` from now outside a call.
    static Clock::time_point forRequest(std::chrono::milliseconds limit);
    // A pause of `wanted`, cut to the time this thread's call has left.
    static std::chrono::milliseconds pauseWithin(std::chrono::milliseconds wanted);

  private:
    bool set_;
    std::optional<Clock::time_point> outer_;
};
