#include "platform/BoundedWork.h"

#include <deque>

namespace platform {

namespace {

// Threads that ended their job wait this long for the next before they end.
constexpr std::chrono::seconds kSpareLife{5};

class SpareThreads {
  public:
    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            // A thread that waits takes it; more jobs than waiting threads start new ones.
            if (waiting_ > jobs_.size()) {
                jobs_.push_back(std::move(job));
                ready_.notify_one();
                return;
            }
        }
        std::thread([this, job = std::move(job)]() mutable {
            std::exchange(job, nullptr)();
            serve();
        }).detach();
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            const bool given = ready_.wait_for(lock, kSpareLife, [this] { return !jobs_.empty(); });
            --waiting_;
            if (!given) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            // What the job holds goes before its thread waits again.
            std::exchange(job, nullptr)();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t waiting_ = 0;
};

}  // namespace

void runOnSpareThread(std::function<void()> job) {
    // Never destroyed: threads may still wait on it while the process ends.
    static auto* spare = new SpareThreads;
    spare->run(std::move(job));
}

}  // namespace platform
