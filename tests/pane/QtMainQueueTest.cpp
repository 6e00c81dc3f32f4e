// The main queue of the programs, on a Qt event loop (no screen needed).
#include "pane/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "support/Waiting.h"

namespace {

bool processEventsUntil(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

TEST(QtMainQueueTest, WorkFromOtherThreadsAndTimersRunOnTheApplicationsThread) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QtMainQueue queue;

    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            queue.perform([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });
    other.join();
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());

    // A repeating timer fires until its handle goes; it may let itself go as it fires.
    int repeated = 0;
    std::unique_ptr<MainQueue::Timer> timer;
    timer = queue.schedule(std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
        if (++repeated == 3) timer.reset();
    });
    int once = 0;
    auto single = queue.schedule(std::chrono::milliseconds(1), {}, [&] { ++once; });
    ASSERT_TRUE(processEventsUntil([&] { return repeated == 3 && once == 1; }));
    // Work queued after them runs after any firing still due.
    bool done = false;
    auto later = queue.schedule(std::chrono::milliseconds(20), {}, [&] { done = true; });
    ASSERT_TRUE(processEventsUntil([&] { return done; }));
    EXPECT_EQ(repeated, 3);
    EXPECT_EQ(once, 1);
}

}  // namespace
