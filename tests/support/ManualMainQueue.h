#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pane/MainQueue.h"
#include "support/Waiting.h"

namespace testsupport {

// A main queue that the test drives by hand on its own thread: queued work runs in runUntil()
// (work may come from other threads meanwhile), and timers fire only as advance() moves the
// virtual clock on.
class ManualMainQueue : public MainQueue {
  public:
    void perform(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(work));
        arrived_.notify_all();
    }

    std::unique_ptr<Timer> schedule(Clock::duration first, Clock::duration interval,
                                    std::function<void()> fire) override {
        auto entry = std::make_shared<Entry>(Entry{now_ + first, interval, std::move(fire)});
        timers_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    // Runs what is queued until the condition holds; false when kHangLimit passed first.
    bool runUntil(const std::function<bool()>& condition) {
        const auto limit = std::chrono::steady_clock::now() + kHangLimit;
        while (!condition()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                if (!arrived_.wait_until(lock, limit, [this] { return !queued_.empty(); }))
                    return false;
                work = std::move(queued_.front());
                queued_.pop_front();
            }
            work();
        }
        return true;
    }
    // Runs the work queued so far, and what it queues.
    void runQueued() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (queued_.empty()) return;
                work = std::move(queued_.front());
                queued_.pop_front();
            }
            work();
        }
    }

    // Moves the virtual clock on, firing the timers that come due on the way in time order.
    void advance(Clock::duration step) {
        const Clock::time_point target = now_ + step;
        for (;;) {
            std::shared_ptr<Entry> next;
            for (const auto& entry : timers_)
                if (entry->alive && entry->due <= target && (!next || entry->due < next->due))
                    next = entry;
            if (!next) break;
            now_ = next->due;
            if (next->interval > Clock::duration::zero())
                next->due += next->interval;
            else
                next->alive = false;
            auto fire = next->fire;
            fire();
        }
        now_ = target;
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                     [](const auto& entry) { return !entry->alive; }),
                      timers_.end());
    }
    Clock::duration elapsed() const { return now_ - Clock::time_point(); }

  private:
    struct Entry {
        Clock::time_point due;
        Clock::duration interval;
        std::function<void()> fire;
        bool alive = true;
    };
    struct Handle : Timer {
        explicit Handle(std::shared_ptr<Entry> timer) : entry(std::move(timer)) {}
        ~Handle() override { entry->alive = false; }
        std::shared_ptr<Entry> entry;
    };

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> queued_;
    std::vector<std::shared_ptr<Entry>> timers_;
    Clock::time_point now_{};
};

}  // namespace testsupport
