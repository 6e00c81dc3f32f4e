/*
 * Maps the main queue onto Qt's event loop. Work is posted as queued calls to a receiver object
 * that lives on the thread that made the queue, while each timer is a QTimer of its own, owned by
 * the handle given to the caller. The receiver and its open flag sit behind a mutex because work
 * may come from other threads.
 */
#include "pane/QtMainQueue.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <mutex>

struct QtMainQueue::Context {
    // Lives on the application's thread; queued work dies with it.
    std::unique_ptr<QObject> receiver = std::make_unique<QObject>();
    // Guards both fields below, so no thread can post to a receiver that is being destroyed.
    std::mutex mutex;
    bool open = true;
};

namespace {

class QtTimer : public MainQueue::Timer {
  public:
    QtTimer(MainQueue::Clock::duration first, MainQueue::Clock::duration interval,
            std::function<void()> fire)
        : fire_(std::move(fire)) {
        auto ms = [](MainQueue::Clock::duration d) {
            // Rounding up keeps a timer from being set too short: 1.2 ms becomes 2, and a tiny
            // interval becomes 1 rather than 0.
            return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
        };
        timer_.setSingleShot(interval == MainQueue::Clock::duration::zero());
        QObject::connect(&timer_, &QTimer::timeout, [this, interval = ms(interval)] {
            // From the second firing on, the timer keeps to its interval.
            if (!timer_.isSingleShot() && timer_.interval() != interval)
                timer_.setInterval(interval);
            // The call may drop this timer: it runs on a copy.
            auto call = fire_;
            call();
        });
        timer_.start(ms(first));
    }

  private:
    QTimer timer_;
    std::function<void()> fire_;
};

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_shared<Context>()) {}

QtMainQueue::~QtMainQueue() {
    std::lock_guard lock(context_->mutex);
    context_->open = false;
    context_->receiver.reset();
}

void QtMainQueue::perform(std::function<void()> work) {
    std::lock_guard lock(context_->mutex);
    // Work that arrives after the end is dropped silently.
    if (!context_->open) return;
    QMetaObject::invokeMethod(context_->receiver.get(), std::move(work), Qt::QueuedConnection);
}

std::unique_ptr<MainQueue::Timer> QtMainQueue::schedule(Clock::duration first,
                                                        Clock::duration interval,
                                                        std::function<void()> fire) {
    return std::make_unique<QtTimer>(first, interval, std::move(fire));
}
