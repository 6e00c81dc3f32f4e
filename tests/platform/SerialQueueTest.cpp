/*
 * Checks that a serial queue runs its tasks one by one, in order, on a thread of its own, and that
 * tasks already queued survive its destruction. Flags hold the queue's thread at a first task, so
 * that the later tasks are surely waiting before the interesting step starts. Plain variables
 * serve for the results, as the tests read them only after a sync, a destruction or a flag.
 */
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/Waiting.h"

using platform::SerialQueue;
using testsupport::Flag;

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
    SerialQueue queue("test.queue");
    constexpr int kProducers = 3;
    constexpr int kTasks = 200;
    std::vector<std::vector<int>> seen(kProducers);  // touched by the queue's tasks only
    std::atomic<int> running = 0;
    std::atomic<int> faults = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                queue.async([&, p, i] {
                    // Two tasks at once would make the count 2 for one of them, which is noted as
                    // a fault.
                    if (++running != 1 || !queue.isCurrent()) ++faults;
                    seen[p].push_back(i);
                    --running;
                });
            }
        });
    }
    for (auto& producer : producers) producer.join();
    // From here on no task touches seen, so it can be read without a lock.
    queue.sync([] {});  // after every task queued before it
    EXPECT_EQ(faults, 0);
    EXPECT_FALSE(queue.isCurrent());
    for (const auto& tasks : seen) {
        ASSERT_EQ(tasks.size(), std::size_t{kTasks});
        for (int i = 0; i < kTasks; ++i) EXPECT_EQ(tasks[i], i);
    }
}

TEST(SerialQueue, SyncWaitsForItsTaskAndRunsInlineFromTheQueueItself) {
    SerialQueue queue("test.sync");
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.sync([&] {
        order.push_back(2);
        // Waiting for its own turn would never end; it runs at once instead.
        queue.sync([&] { order.push_back(3); });
        order.push_back(4);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueue, DestructionDrainsWhatIsQueued) {
    int ran = 0;
    {
        SerialQueue queue("test.drain");
        Flag go;
        queue.async([&] { go.wait(); });  // holds the queue until all is queued
        for (int i = 0; i < 100; ++i) {
            queue.async([&] {
                ++ran;
                if (ran == 100) queue.async([&] { ++ran; });  // queued while draining
            });
        }
        go.raise();
    }
    // The 100 tasks and the one that the hundredth added.
    EXPECT_EQ(ran, 101);
}

TEST(SerialQueue, QueueDestroyedByItsOwnTaskStillRunsTheRest) {
    auto queue = std::make_unique<SerialQueue>("test.self");
    Flag go;
    Flag restRan;
    // Holds back the reset below; run early, it would leave the pointer null for the next async
    // call.
    queue->async([&] { go.wait(); });
    // The destructor runs on the queue's own thread here, so it cannot wait for that thread to
    // end.
    queue->async([&] { queue.reset(); });
    queue->async([&] { restRan.raise(); });
    go.raise();
    EXPECT_TRUE(restRan.wait());
}
