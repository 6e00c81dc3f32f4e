#include "agent/watch/STVAppleFSEventQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "agent/workers/STVActiveThreadManager.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"

namespace {

using namespace std::chrono_literals;

class Notified : public IAppleFSEventQueueDelegate {
  public:
    void newFSEventsHaveToAppearedInAppleFSEventQueue(STVAppleFSEventQueue*) override { ++count; }
    std::atomic<int> count{0};
};

// A queue on a thread of its own, with a scheduler whose time the test moves.
class STVAppleFSEventQueueOnThread : public ::testing::Test {
  protected:
    void SetUp() override {
        manager_->start();
        queue->setThreadContainer(manager_->threadContainer());
        queue->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        queue->setScheduler(clock);
    }
    void TearDown() override { manager_->stop(); }

    // Moves the queue to the fixture's thread, as a device's restart hands it a new one.
    void bindToTheFixturesThread() { queue->setThreadContainer(manager_->threadContainer()); }
    // A thread the queue is bound to first and that then ends.
    std::shared_ptr<STVActiveThreadManager> bindToAThreadThatWillEnd(std::int32_t mode) {
        auto thread = std::make_shared<STVActiveThreadManager>();
        thread->start();
        thread->setThreadManagerMode(mode);
        queue->setThreadContainer(thread->threadContainer());
        return thread;
    }

    void push(std::uint64_t id, std::uint32_t flags = 0x100) {
        queue->pushFSEvent(
            std::make_shared<STVAppleFSEvent>("/e" + std::to_string(id), flags, id, 0));
        settle();
    }
    // Waits until the queue's thread has moved everything pushed so far.
    void settle() {
        for (int i = 0; i < 200; ++i) queue->performSelector([] {}, true);
    }
    // The ids of the events due now, popped on the queue's thread.
    std::vector<std::uint64_t> due() {
        return queue
            ->performForResult<std::vector<std::uint64_t>>([this](SheduledArg& box) {
                std::vector<std::uint64_t> ids;
                while (auto event = queue->popFSEvent()) ids.push_back(event->eventId());
                box.setResult(ids);
            })
            .value_or(std::vector<std::uint64_t>{999});
    }

    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
    Notified delegate;
    std::shared_ptr<STVAppleFSEventQueue> queue = STVAppleFSEventQueue::create(&delegate);

  private:
    std::shared_ptr<STVSimpleActiveThreadManager> manager_ =
        std::make_shared<STVSimpleActiveThreadManager>();
};

}  // namespace

TEST_F(STVAppleFSEventQueueOnThread, LateEventsGoInFrontAndEqualIdsAfter) {
    struct Case {
        std::vector<std::uint64_t> pushed;
        std::vector<std::uint64_t> released;
    };
    const Case cases[] = {
        {{10, 12, 11}, {10, 11, 12}},
        {{10, 12, 5}, {5, 10, 12}},
        {{10, 12, 10}, {10, 10, 12}},
        {{3, 9, 4, 8, 1, 7}, {1, 3, 4, 7, 8, 9}},
    };
    for (const auto& testCase : cases) {
        for (auto id : testCase.pushed) push(id);
        clock->advance(1s);
        EXPECT_EQ(due(), testCase.released);
    }
}

TEST_F(STVAppleFSEventQueueOnThread, AnEventIsHeldForOneSecondAndHoldsBackWhatFollows) {
    push(1);
    clock->advance(500ms);
    push(2);
    EXPECT_TRUE(due().empty());
    clock->advance(500ms);
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{1}));
    clock->advance(499ms);
    EXPECT_TRUE(due().empty());
    clock->advance(1ms);
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{2}));
}

TEST_F(STVAppleFSEventQueueOnThread, DroppedEventsCloseTheSubQueue) {
    push(10);
    push(12);
    push(5, 0x1 | 0x4);  // kernel dropped: released after 10 and 12 although its id is smaller
    push(3);
    clock->advance(1s);
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{10, 12, 3, 5}));
}

TEST_F(STVAppleFSEventQueueOnThread, HistoryDoneIsNeverReleasedAndLastIdFollowsTheStream) {
    EXPECT_EQ(queue->lastFSEventId(), ~std::uint64_t{0});
    push(7);
    push(9);
    push(0, 0x10);
    EXPECT_EQ(queue->lastFSEventId(), 9u);
    clock->advance(1s);
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{7, 9}));
}

TEST_F(STVAppleFSEventQueueOnThread, ABatchIsMovedOneEventAPassAndTheDelegateIsTold) {
    std::vector<std::string> paths(100, "/p");
    std::vector<std::uint32_t> flags(100, 0x100);
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 100; ++id) ids.push_back(id);
    // While the queue's thread is busy here the batch is only collected.
    queue->performSelector(
        [&] {
            queue->pushNumberOfFilesystemEvents(100, paths, flags, ids, 3);
            EXPECT_EQ(queue->popFSEvent(), nullptr);
        },
        true);
    settle();
    EXPECT_GE(delegate.count.load(), 99);
    clock->advance(1s);
    EXPECT_EQ(due(), ids);
}

TEST_F(STVAppleFSEventQueueOnThread, AMoveDroppedWithAnEndedThreadIsAskedForAgainOnTheNext) {
    // Mode 0 holds default-mode calls back: the move asked for stays queued and ends with it.
    auto ended = bindToAThreadThatWillEnd(0);
    queue->pushFSEvent(std::make_shared<STVAppleFSEvent>("/e1", 0x100, 1, 0));
    ended->stop();
    bindToTheFixturesThread();
    push(2);
    clock->advance(1s);
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(STVAppleFSEventQueueOnThread, EventsHeldWhenTheirThreadEndedAreAnnouncedOnTheNext) {
    // The scheduler made for each thread the queue is bound to, as in a device: the hold's
    // notification goes with the thread, before it comes.
    queue->setScheduler(nullptr);
    auto ended = bindToAThreadThatWillEnd(1);
    push(1);
    const int told = delegate.count.load();
    ended->stop();
    bindToTheFixturesThread();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (delegate.count.load() == told && std::chrono::steady_clock::now() < deadline) settle();
    EXPECT_GT(delegate.count.load(), told);
    // Real time now: the event is due a second after it came.
    std::vector<std::uint64_t> released;
    while (released.empty() && std::chrono::steady_clock::now() < deadline) released = due();
    EXPECT_EQ(released, (std::vector<std::uint64_t>{1}));
}

TEST_F(STVAppleFSEventQueueOnThread, TheDelegateIsToldAsEachHoldEndsAndNotBefore) {
    push(1);  // the first of a sub-queue is announced when its hold ends
    EXPECT_EQ(delegate.count.load(), 0);
    clock->advance(500ms);
    push(2);  // a later one at once, and a pop that finds nothing due leaves the time as it was
    EXPECT_EQ(delegate.count.load(), 1);
    EXPECT_TRUE(due().empty());
    clock->advance(499ms);
    EXPECT_EQ(delegate.count.load(), 1);
    clock->advance(1ms);
    EXPECT_EQ(delegate.count.load(), 2);
    // The pop that takes 1 asks to be told when 2 is due.
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{1}));
    clock->advance(499ms);
    EXPECT_EQ(delegate.count.load(), 2);
    clock->advance(1ms);
    EXPECT_EQ(delegate.count.load(), 3);
    EXPECT_EQ(due(), (std::vector<std::uint64_t>{2}));
    clock->advance(10s);
    EXPECT_EQ(delegate.count.load(), 3);
}
