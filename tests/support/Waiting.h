#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace testsupport {

// Far beyond anything the code under test needs; reaching it means the code hangs.
inline constexpr std::chrono::seconds kHangLimit{30};

// A one-way flag one thread raises and another waits for.
class Flag {
  public:
    // Notifies under the lock: a waiter that returns may destroy the flag at once.
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool isRaised() const {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    // True once raised; false when kHangLimit passed first.
    bool wait() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangLimit, [this] { return raised_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool raised_ = false;
};

// Polls for a condition that has no signal of its own; false when kHangLimit passed first.
inline bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the main run loop (default mode) until the condition holds; false when `hangLimit`
// passed first. Only on the main thread.
inline bool runMainLoopUntil(const std::function<bool()>& condition,
                             std::chrono::seconds hangLimit = kHangLimit) {
    const auto limit = std::chrono::steady_clock::now() + hangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                          std::chrono::milliseconds(10));
    }
    return true;
}

// Runs `body` on a new thread (with a run loop of its own) and waits for the thread to end.
inline bool runOnNewThread(std::function<void()> body) {
    return platform::Thread::start("test", std::move(body))->waitUntilFinished(kHangLimit);
}

}  // namespace testsupport
