#include "platform/BoundedWork.h"

#include <algorithm>
#include <deque>
#include <vector>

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

// The one thread that keeps the bounds of the jobs that answer by message. It wakes at the
// earliest deadline of the jobs it holds, not for every job: a job that ended is let go when the
// next one comes or at that wake-up.
class BoundWatcher {
  public:
    void add(std::shared_ptr<detail::WatchedJob> job) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        while (!jobs_.empty() && isSettled(*jobs_.front())) jobs_.pop_front();
        const auto deadline = deadlineOf(*job);
        jobs_.push_back(std::move(job));
        if (deadline < wakeAt_) ready_.notify_one();
    }

  private:
    using TimePoint = std::chrono::steady_clock::time_point;

    static bool isSettled(detail::WatchedJob& job) {
        std::lock_guard lock(job.mutex);
        return job.settled;
    }
    static TimePoint deadlineOf(detail::WatchedJob& job) {
        std::lock_guard lock(job.mutex);
        return job.deadline;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::vector<std::shared_ptr<detail::WatchedJob>> expired;
            const auto now = std::chrono::steady_clock::now();
            wakeAt_ = TimePoint::max();
            std::deque<std::shared_ptr<detail::WatchedJob>> kept;
            for (auto& job : jobs_) {
                bool settled = false;
                TimePoint deadline;
                {
                    std::lock_guard jobLock(job->mutex);
                    if (!job->settled && job->deadline <= now) {
                        job->settled = true;
                        expired.push_back(job);
                    }
                    settled = job->settled;
                    deadline = job->deadline;
                }
                if (settled) continue;
                wakeAt_ = std::min(wakeAt_, deadline);
                kept.push_back(std::move(job));
            }
            jobs_.swap(kept);
            if (!expired.empty()) {
                lock.unlock();
                for (auto& job : expired) job->expire();
                expired.clear();
                lock.lock();
                continue;
            }
            if (wakeAt_ == TimePoint::max()) {
                ready_.wait(lock);
            } else {
                ready_.wait_until(lock, wakeAt_);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<detail::WatchedJob>> jobs_;
    TimePoint wakeAt_ = TimePoint::max();
    bool started_ = false;
};

}  // namespace

namespace detail {

void watch(std::shared_ptr<WatchedJob> job) {
    // Never destroyed, as the spare threads: its thread waits on it while the process ends.
    static auto* watcher = new BoundWatcher;
    watcher->add(std::move(job));
}

}  // namespace detail

void runOnSpareThread(std::function<void()> job) {
    // Never destroyed: threads may still wait on it while the process ends.
    static auto* spare = new SpareThreads;
    spare->run(std::move(job));
}

}  // namespace platform
