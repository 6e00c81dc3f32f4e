/*
 * Runs queued tasks one after another on a detached thread that shares ownership of State with the
 * queue object, so State outlives a queue destroyed by its own task. One mutex guards the deque,
 * the flags and the thread id. A single condition variable serves the worker, sync() callers and
 * the destructor, so wake-ups go to everyone and each waiter rechecks its own condition.
 */
#include "platform/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    bool ended = false;
    std::thread::id threadId;

    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return !tasks.empty() || closing; });
                // Closing takes effect only once the deque is empty. `ended` is set under the same
                // lock, so no task can slip in after this check.
                if (tasks.empty()) {
                    ended = true;
                    break;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs unlocked, so the task itself can call async() or isCurrent(), which take the
            // mutex.
            task();
        }
        changed.notify_all();
    }
};

SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    std::thread thread([state = state_, threadName = name_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        state->run();
    });
    std::lock_guard lock(state_->mutex);
    // Read before detach(), which clears the handle's id.
    state_->threadId = thread.get_id();
    thread.detach();
}

SerialQueue::~SerialQueue() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    if (std::this_thread::get_id() == state_->threadId) return;
    state_->changed.wait(lock, [this] { return state_->ended; });
}

void SerialQueue::async(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->changed.notify_all();
}

void SerialQueue::sync(std::function<void()> task) {
    if (!task) return;
    if (isCurrent()) {
        task();
        return;
    }
    State& state = *state_;
    bool done = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.ended) return;
        // The references to `task` and `done` stay good because this frame waits, and an accepted
        // task runs before `ended` can be set.
        state.tasks.push_back([&] {
            task();
            {
                std::lock_guard doneLock(state.mutex);
                done = true;
            }
            state.changed.notify_all();
        });
    }
    state.changed.notify_all();
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return done || state.ended; });
}

bool SerialQueue::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    return std::this_thread::get_id() == state_->threadId;
}

}  // namespace platform
