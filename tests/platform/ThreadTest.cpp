/*
 * Checks the object that stands for a thread, the run loop that belongs to it, and what is left of
 * both after the thread ends. Flags hold a started thread inside its body while the test cancels
 * it or queues work. Results are plain variables, read only once the thread has finished or been
 * joined.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/RunLoop.h"
#include "support/Waiting.h"

using platform::RunLoop;
using platform::Thread;
using testsupport::Flag;

TEST(Thread, StartedThreadKnowsItselfItsLoopAndItsFlag) {
    Flag go;
    std::shared_ptr<Thread> seen;
    RunLoop* seenLoop = nullptr;
    bool cancelledInside = false;
    bool mainInside = true;
    auto thread = Thread::start("a-rather-long-thread-name", [&] {
        seen = Thread::current();
        seenLoop = &RunLoop::current();
        mainInside = Thread::isMainThread();
        // Holds the body until cancel() was called, so the flag read next must be set.
        go.wait();
        cancelledInside = Thread::current()->isCancelled();
    });
    // Linux keeps only 15 characters of a thread's name; the object must give back all 25.
    EXPECT_EQ(thread->name(), "a-rather-long-thread-name");
    EXPECT_FALSE(thread->runLoop()->isCurrent());
    thread->cancel();
    go.raise();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(seen, thread);
    EXPECT_EQ(seenLoop, thread->runLoop().get());
    EXPECT_TRUE(cancelledInside);
    EXPECT_FALSE(mainInside);
    EXPECT_TRUE(thread->isFinished());
    // The loop object can still be asked after its thread ended, but it no longer counts as alive.
    EXPECT_FALSE(thread->runLoop()->isAlive());
}

TEST(Thread, PerformQueuedBeforeTheBodyRunsTheLoopRunsLater) {
    Flag go;
    bool ran = false;
    auto thread = Thread::start("late", [&] {
        go.wait();
        RunLoop::current().runMode(RunLoop::kDefaultMode, std::chrono::hours(1));
    });
    // The body still waits at the flag, so the work is accepted by a loop that has not run yet.
    EXPECT_TRUE(thread->runLoop()->perform([&ran] { ran = true; }));
    go.raise();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_TRUE(ran);
}

TEST(Thread, ThreadsNotStartedHereGetTheirOwnObjectAndLoop) {
    std::shared_ptr<Thread> foreign;
    std::thread other([&foreign] {
        foreign = Thread::current();
        EXPECT_EQ(foreign, Thread::current());
        EXPECT_TRUE(foreign->runLoop()->isCurrent());
        EXPECT_NE(foreign->runLoop().get(), &RunLoop::main());
    });
    other.join();
    // The shared pointer keeps the object beyond its thread, so its final state can be checked.
    ASSERT_TRUE(foreign);
    EXPECT_NE(foreign, Thread::current());
    EXPECT_TRUE(foreign->isFinished());
    EXPECT_FALSE(foreign->runLoop()->isAlive());
    EXPECT_TRUE(Thread::isMainThread());
    EXPECT_EQ(Thread::current()->runLoop().get(), &RunLoop::main());
}
