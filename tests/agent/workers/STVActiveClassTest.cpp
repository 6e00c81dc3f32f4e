#include "agent/workers/STVActiveClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using platform::Thread;
using platform::Timer;
using testsupport::Flag;
using testsupport::kHangLimit;

TEST(STVActiveClass, StartedWorkerHandlesPlainPerformsOnItsThread) {
    auto worker = std::make_shared<STVActiveClass>();
    EXPECT_EQ(worker->activeThread(), nullptr);
    worker->start();
    const auto thread = worker->activeThread();
    ASSERT_NE(thread, nullptr);
    worker->start();
    EXPECT_EQ(worker->activeThread(), thread);

    std::shared_ptr<Thread> ranOn;
    EXPECT_TRUE(thread->runLoop()->performAndWait([&] { ranOn = Thread::current(); },
                                                  RunLoop::kCommonModes));
    EXPECT_EQ(ranOn, thread);

    worker->stop();
    EXPECT_EQ(worker->activeThread(), nullptr);
    EXPECT_TRUE(thread->isCancelled());
    ASSERT_TRUE(thread->waitUntilFinished(kHangLimit));
    EXPECT_FALSE(thread->runLoop()->performAndWait([] {}));
    worker->stop();
}

// A worker in the way the status provider is one: it puts its own timer on its thread.
class TickingWorker : public STVActiveClass {
  public:
    Flag ticked3;
    int ticks = 0;  // touched on the worker's thread only
    std::shared_ptr<Timer> timer;

    void start() override {
        STVActiveClass::start();
        activeThread()->runLoop()->performAndWait([this] {
            timer = Timer::scheduleRepeating(RunLoop::current(), 2ms, [this](Timer&) {
                if (++ticks == 3) ticked3.raise();
            });
        });
    }
};

TEST(STVActiveClass, WorkerTimerFiresOnItsThread) {
    auto worker = std::make_shared<TickingWorker>();
    worker->start();
    const auto thread = worker->activeThread();
    EXPECT_TRUE(worker->ticked3.wait());
    thread->runLoop()->performAndWait([&] { worker->timer->invalidate(); });
    worker->stop();
    ASSERT_TRUE(thread->waitUntilFinished(kHangLimit));
}

TEST(STVActiveClass, RunningThreadKeepsItsWorkerAlive) {
    auto worker = std::make_shared<STVActiveClass>();
    worker->start();
    const auto thread = worker->activeThread();
    std::weak_ptr<STVActiveClass> watched = worker;
    worker.reset();
    ASSERT_FALSE(watched.expired());
    watched.lock()->stop();
    ASSERT_TRUE(thread->waitUntilFinished(kHangLimit));
    EXPECT_TRUE(watched.expired());
}

TEST(STVBaseWorker, KeepsItsOwnCopyOfTheDeviceId) {
    STVActiveClass worker;
    EXPECT_EQ(worker.workerDeviceId(), "");
    std::string id = "device-1";
    worker.setWorkerDeviceId(id);
    id = "changed";
    EXPECT_EQ(worker.workerDeviceId(), "device-1");
}

TEST(STVActiveClass, StopReturnsOnlyOnceTheWorkUnderWayHasEnded) {
    // As the status provider's refresh: a long stretch of work on the thread, which the owner
    // must not outlive by freeing what it uses (the connection) as soon as stop() returns.
    for (int round = 0; round < 5; ++round) {
        auto worker = std::make_shared<STVActiveClass>();
        worker->start();
        const auto thread = worker->activeThread();
        Flag started;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        thread->runLoop()->perform([&started, ended] {
            started.raise();
            // Goes on a little after being told to stop, as a query under way does.
            while (!Thread::current()->isCancelled()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            *ended = true;
        });
        ASSERT_TRUE(started.wait());
        worker->stop();
        EXPECT_TRUE(*ended) << "round " << round;
        EXPECT_TRUE(thread->isFinished());
    }
}
