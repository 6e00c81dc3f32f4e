#include "agent/workers/STVSimpleActiveThreadManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/workers/STVActiveThreadClass.h"
#include "agent/workers/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using testsupport::kHangLimit;

TEST(STVSimpleActiveThreadManager, RunsDefaultModeCallsOnly) {
    auto manager = std::make_shared<STVSimpleActiveThreadManager>();
    manager->start();
    const auto container = manager->threadContainer();
    ASSERT_NE(container, nullptr);

    STVActiveThreadClass configurator;
    configurator.setThreadContainer(container);
    configurator.setRunLoopMode(std::string(kActiveModeConfigurator));
    STVActiveThreadClass worker;
    worker.setThreadContainer(container);
    worker.setRunLoopMode(std::string(RunLoop::kDefaultMode));

    bool configuratorRan = false;
    EXPECT_TRUE(configurator.performSelector([&] { configuratorRan = true; }, false));
    EXPECT_EQ(worker.performForResult<int>([](SheduledArg& box) { box.setResult(3); }), 3);
    EXPECT_FALSE(configuratorRan);

    manager->stop();
    ASSERT_TRUE(container->thread()->waitUntilFinished(kHangLimit));
    EXPECT_FALSE(configuratorRan);
}

TEST(STVSimpleActiveThreadManager, StopOfAnIdleManagerEndsTheRunningOneSecondRun) {
    auto manager = std::make_shared<STVSimpleActiveThreadManager>();
    manager->start();
    const auto container = manager->threadContainer();
    STVActiveThreadClass worker;
    worker.setThreadContainer(container);
    worker.setRunLoopMode(std::string(RunLoop::kDefaultMode));
    // Handling this call ends a run; the thread goes straight into a new run of 1 s, idle.
    EXPECT_TRUE(worker.performSelector([] {}, true));

    const auto begin = std::chrono::steady_clock::now();
    manager->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(manager->threadContainer(), nullptr);
    // Without the wake-up call stop() would wait for that run's time limit, close to 1 s; the
    // wake-up takes microseconds, so this bound leaves room for any load.
    EXPECT_LT(took, 900ms);
    ASSERT_TRUE(container->thread()->waitUntilFinished(kHangLimit));
    manager->stop();
}
