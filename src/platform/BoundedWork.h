#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

// Runs `job` on a thread other than the caller's: one that ended its last job and waits for the
// next (for a few seconds; then it ends), else a new one. A backup of many small files reads
// each of them on such a thread, two reads a file: starting a thread for each (its stack mapped,
// and unmapped when it ends) cost more than the read. A job that never returns keeps its thread.
void runOnSpareThread(std::function<void()> job);

// Work that a file system can hold up for good (a FUSE program or a network share that never
// answers a read): it runs on a thread of its own while the caller waits for it as long as it
// makes progress. The work is handed `progressed`, which it calls after each step (each read);
// a step that takes longer than `bound` ends the wait, and the caller gets nothing and goes on.
// The thread is then left to end when the call that holds it returns, if ever: its result is
// dropped there, and `whenLeftEnds` (if any) runs on it. The work must therefore own what it
// uses (descriptors, buffers), never refer to the caller's.
template <typename Work>
auto runWithinBound(std::chrono::steady_clock::duration bound, Work work,
                    std::function<void()> whenLeftEnds = {})
    -> std::optional<std::invoke_result_t<Work&, const std::function<void()>&>> {
    using Result = std::invoke_result_t<Work&, const std::function<void()>&>;
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result> result;
        std::chrono::steady_clock::time_point deadline;
        bool left = false;
    };
    auto state = std::make_shared<State>();
    state->deadline = std::chrono::steady_clock::now() + bound;
    // The work is shared, so that the job is copyable whatever it holds (descriptors, buffers).
    runOnSpareThread([state, bound, work = std::make_shared<Work>(std::move(work)),
                      whenLeftEnds = std::move(whenLeftEnds)]() mutable {
        const std::function<void()> progressed = [&] {
            std::lock_guard lock(state->mutex);
            state->deadline = std::chrono::steady_clock::now() + bound;
        };
        bool left = false;
        {
            Result result = (*work)(progressed);
            std::lock_guard lock(state->mutex);
            left = state->left;
            if (!left) state->result.emplace(std::move(result));
        }  // a result nobody waits for is dropped here
        state->ended.notify_all();
        if (left && whenLeftEnds) whenLeftEnds();
    });
    std::unique_lock lock(state->mutex);
    while (!state->result) {
        if (std::chrono::steady_clock::now() >= state->deadline) {
            state->left = true;
            return std::nullopt;
        }
        state->ended.wait_until(lock, state->deadline);
    }
    return std::move(state->result);
}

namespace detail {

// A job whose bound one watching thread keeps: `deadline` moves on with each step, and once it
// passes before the job has ended, the watcher marks it settled and calls `expire` (on its own
// thread). Whichever of the two settles the job first answers it.
struct WatchedJob {
    virtual ~WatchedJob() = default;
    virtual void expire() = 0;
    std::mutex mutex;
    std::chrono::steady_clock::time_point deadline;
    bool settled = false;
};

void watch(std::shared_ptr<WatchedJob> job);

}  // namespace detail

// The same for a caller that must not wait (a run loop): `answer` is handed the result on the
// work's thread once the work returns, or nothing once a step took longer than `bound`, on the
// thread that watches the bounds; then the work left behind ends as with runWithinBound. One
// thread runs the work and answers: no second thread waits for it.
template <typename Work, typename Answer>
void runWithinBoundThenAnswer(std::chrono::steady_clock::duration bound, Work work, Answer answer,
                              std::function<void()> whenLeftEnds = {}) {
    using Result = std::invoke_result_t<Work&, const std::function<void()>&>;
    struct Job : detail::WatchedJob {
        explicit Job(Answer toAnswer) : answer(std::move(toAnswer)) {}
        void expire() override { answer(std::optional<Result>()); }
        Answer answer;
    };
    auto job = std::make_shared<Job>(std::move(answer));
    job->deadline = std::chrono::steady_clock::now() + bound;
    detail::watch(job);
    runOnSpareThread([job, bound, work = std::make_shared<Work>(std::move(work)),
                      whenLeftEnds = std::move(whenLeftEnds)] {
        const std::function<void()> progressed = [&] {
            std::lock_guard lock(job->mutex);
            job->deadline = std::chrono::steady_clock::now() + bound;
        };
        {
            Result result = (*work)(progressed);
            bool left = false;
            {
                std::lock_guard lock(job->mutex);
                left = std::exchange(job->settled, true);
            }
            if (!left) {
                job->answer(std::optional<Result>(std::move(result)));
                return;
            }
        }  // a result nobody waits for is dropped here
        if (whenLeftEnds) whenLeftEnds();
    });
}

}  // namespace platform
