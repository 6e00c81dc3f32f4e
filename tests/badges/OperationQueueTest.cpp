/*
 * Checks the order, the limit and the cancelling of a queue that runs work on other threads.
 * Suspending the queue or holding its operations at a gate fixes the moment at which counts are
 * read, so results do not depend on thread timing.
 */
#include "badges/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(OperationQueueTest, WaitingWorkStartsByPriorityThenInOrder) {
    // One operation at a time and a suspended start make the order exact: priority 8 runs first as
    // 2 then 4, in order of adding, then 3 at 0 and 1 at -4.
    OperationQueue queue(1);
    queue.setSuspended(true);
    std::mutex mutex;
    std::vector<int> ran;
    const std::pair<int, int> work[] = {{1, -4}, {2, 8}, {3, 0}, {4, 8}};
    for (auto [id, priority] : work) {
        queue.addOperation(
            [&, id = id] {
                std::lock_guard lock(mutex);
                ran.push_back(id);
            },
            priority);
    }
    EXPECT_EQ(queue.operationCount(), 4u);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran, (std::vector<int>{2, 4, 3, 1}));
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, NoMoreThanTheMaximumRunAtOnceAndCancellingDropsTheWaiting) {
    OperationQueue queue(3);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    bool open = false;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        queue.addOperation(
            [&] {
                std::unique_lock lock(mutex);
                most = std::max(most, ++running);
                changed.notify_all();
                // Waiting releases the mutex, so other operations can enter and raise the running
                // count.
                changed.wait(lock, [&] { return open; });
                --running;
                ++ran;
            },
            0);
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == 3; });
    }
    // Three running and two waiting: the count covers both.
    EXPECT_EQ(queue.operationCount(), 5u);
    // The cancel blocks until the running operations end, and they end once this thread opens the
    // gate, so it needs a thread of its own.
    std::thread canceller([&] { queue.cancelAllAndWait(); });
    // The two waiting are dropped at once; the cancel then waits for the three running.
    while (queue.operationCount() != 3) std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    canceller.join();
    EXPECT_EQ(most, 3);
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(queue.operationCount(), 0u);
}

}  // namespace
