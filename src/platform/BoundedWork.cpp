#include "platform/BoundedWork.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace platform {

namespace {

// Threads that ended their job wait this long for the next before they end.
constexpr std::chrono::seconds kSpareLife{5};

// Waits until `word` is no longer `expected`, or `timeout` passed (false then, or on a spurious
// wake-up: the caller looks again).
bool waitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::steady_clock::duration timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const struct timespec relative {
        static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count())
    };
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                     expected, &relative, nullptr, 0) == 0;
}

void wakeOne(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

// A job goes straight to a thread that waits for one, the latest to have ended its job, else to
// a new thread. Each waiting thread sleeps on a word of its own rather than on a condition
// variable: a thread woken from one takes its mutex back marked as contended, and let go, that
// mutex costs one more system call for every job.
class SpareThreads {
  public:
    void run(std::function<void()> job) {
        std::shared_ptr<Waiting> waiting;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_.empty()) {
                waiting = std::move(waiting_.back());
                waiting_.pop_back();
                waiting->job = std::move(job);
            }
        }
        if (waiting) {
            waiting->given.store(1, std::memory_order_release);
            wakeOne(waiting->given);
            return;
        }
        std::thread([this, job = std::move(job)]() mutable {
            // Named as what it is, not after the thread that happened to need it first.
            pthread_setname_np(pthread_self(), "spare thread");
            std::exchange(job, nullptr)();
            serve();
        }).detach();
    }

  private:
    struct Waiting {
        std::atomic<std::uint32_t> given{0};
        std::function<void()> job;  // set, under the mutex, before `given`
    };

    void serve() {
        const auto self = std::make_shared<Waiting>();
        for (;;) {
            self->given.store(0, std::memory_order_relaxed);
            {
                std::lock_guard lock(mutex_);
                waiting_.push_back(self);
            }
            const auto until = std::chrono::steady_clock::now() + kSpareLife;
            while (self->given.load(std::memory_order_acquire) == 0) {
                const auto left = until - std::chrono::steady_clock::now();
                if (left > std::chrono::steady_clock::duration::zero()) {
                    waitWhile(self->given, 0, left);
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    const auto found = std::find(waiting_.begin(), waiting_.end(), self);
                    if (found != waiting_.end()) {
                        waiting_.erase(found);
                        return;
                    }
                }
                // Given a job just now: it is on its way.
                while (self->given.load(std::memory_order_acquire) == 0)
                    waitWhile(self->given, 0, kSpareLife);
            }
            // What the job holds goes before its thread waits again.
            std::exchange(self->job, nullptr)();
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Waiting>> waiting_;  // the latest last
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
