#pragma once

#include <memory>

namespace platform {
class RunLoop;
class Thread;
}  // namespace platform

// A running thread and its run loop, shared by the thread manager that made it and the workers
// bound to it. Holding a container keeps both objects, not the thread itself: once the thread
// has ended its run loop is dead, and calls sent to it are refused at once.
class STVThreadContainer {
  public:
    STVThreadContainer(std::shared_ptr<platform::Thread> thread,
                       std::shared_ptr<platform::RunLoop> runLoop);
    ~STVThreadContainer();
    STVThreadContainer(const STVThreadContainer&) = delete;
    STVThreadContainer& operator=(const STVThreadContainer&) = delete;

    const std::shared_ptr<platform::Thread>& thread() const { return thread_; }
    const std::shared_ptr<platform::RunLoop>& runLoop() const { return runLoop_; }

  private:
    const std::shared_ptr<platform::Thread> thread_;
    const std::shared_ptr<platform::RunLoop> runLoop_;
};
