#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <memory>

#include "pane/MainQueue.h"

// Changes a window's height with its top edge fixed, at once or as an animation: the height
// goes from where it is to the new one in steps on the main queue's timer, easing in and out
// over kDuration. A new change replaces one under way, from the height it has reached.
class WindowHeightAnimation {
  public:
    static constexpr std::chrono::milliseconds kDuration{200};
    static constexpr std::chrono::milliseconds kStep{16};

    explicit WindowHeightAnimation(MainQueue& queue) : queue_(queue) {}
    WindowHeightAnimation(const WindowHeightAnimation&) = delete;
    WindowHeightAnimation& operator=(const WindowHeightAnimation&) = delete;

    void setHeight(QWidget& window, int height);
    void animateHeight(QWidget& window, int height);
    bool isAnimating() const { return timer_ != nullptr; }

  private:
    // The window's content (its layout) follows at once, not at the next turn of the loop.
    static void applyHeight(QWidget& window, int height);
    void step();

    MainQueue& queue_;
    std::unique_ptr<MainQueue::Timer> timer_;
    QPointer<QWidget> window_;
    int from_ = 0;
    int to_ = 0;
    int stepsTaken_ = 0;
};
