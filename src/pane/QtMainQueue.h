#pragma once

#include <memory>

#include "pane/MainQueue.h"

// The main queue of a program with a Qt application object: work and timers run in the
// application's event loop, on its thread. Make it on that thread, after the application
// object, and let it go before the application object.
class QtMainQueue : public MainQueue {
  public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void perform(std::function<void()> work) override;
    std::unique_ptr<Timer> schedule(Clock::duration first, Clock::duration interval,
                                    std::function<void()> fire) override;

  private:
    struct Context;
    std::shared_ptr<Context> context_;
};
