#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// A queue that runs its tasks one at a time, in the order given, on a thread of its own.
//
// sync() blocks until its task has run. Called from a task of the same queue it runs the task at
// once, inline: the caller already has the queue to itself, and waiting for its own turn would
// never end (the task then runs ahead of tasks queued earlier).
//
// Destroying the queue drains it: every task already queued, and every task those tasks queue,
// still runs, and the destructor returns once the last has. A queue destroyed by one of its own
// tasks cannot wait for itself; its thread drains the rest after that task and then ends.
// Tasks must not throw.
class SerialQueue {
  public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return name_; }
    void async(std::function<void()> task);
    void sync(std::function<void()> task);
    // True on the queue's own thread, that is inside one of its tasks.
    bool isCurrent() const;

  private:
    struct State;
    const std::string name_;
    const std::shared_ptr<State> state_;
};

}  // namespace platform
