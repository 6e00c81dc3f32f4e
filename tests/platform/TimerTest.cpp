/*
 * Checks when timers fire, in which modes and in what order, and when they let go of their
 * call-backs. Each test uses the loop of a new thread, so no timer of another test can keep it
 * busy. The result of a run is part of the check: finished means that nothing was left in the
 * mode, timed out that something still was. The long limits of an hour or more are not meant to be
 * reached.
 */
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using platform::Thread;
using platform::Timer;
using Result = RunLoop::RunResult;
using testsupport::Flag;
using testsupport::runOnNewThread;

TEST(Timer, OneShotFiresOnceAndLeavesTheModeEmpty) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        int fired = 0;
        auto timer = Timer::scheduleOnce(loop, 1ms, [&](Timer& t) {
            ++fired;
            EXPECT_TRUE(loop.isCurrent());
            // A one-shot timer is already invalid when its call-back runs, not just afterwards.
            EXPECT_FALSE(t.isValid());
        });
        EXPECT_TRUE(timer->isValid());
        EXPECT_FALSE(timer->repeats());
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
        EXPECT_EQ(fired, 1);
        EXPECT_FALSE(timer->isValid());
    }));
}

TEST(Timer, RepeatingFiresUntilInvalidatedAndKeepsItsBeat) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        std::vector<Timer::Clock::time_point> fireDates;
        auto timer = Timer::scheduleRepeating(loop, 2ms, [&](Timer& t) {
            fireDates.push_back(t.fireDate());
            // Invalidating from inside the call-back empties the mode, which lets the run below
            // finish.
            if (fireDates.size() == 3) t.invalidate();
        });
        const auto first = timer->fireDate();
        EXPECT_TRUE(timer->repeats());
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
        ASSERT_EQ(fireDates.size(), 3u);
        // Seen from inside the callback, the fire date is already the next one, a whole number
        // of intervals after the first.
        for (const auto date : fireDates) {
            EXPECT_GT(date, first);
            // With the first date at 0 ms, the first call sees 2 ms. A late call may skip beats
            // and see 6 ms, say, but never 5 ms, which would mean that the beat was counted from
            // the late call.
            EXPECT_EQ((date - first) % 2ms, Timer::Clock::duration::zero());
        }
    }));
}

TEST(Timer, FiresInItsModeOnly) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        // Keeps the default mode from being empty. Without it the run would finish at once, and
        // not show that the timer stays silent while the loop waits there.
        loop.addEmptySource(RunLoop::kDefaultMode);
        bool fired = false;
        // The returned timer is not kept, yet it must fire: the loop holds it until then.
        Timer::scheduleOnce(
            loop, 0ms, [&](Timer&) { fired = true; }, "Other");
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 5ms), Result::kTimedOut);
        EXPECT_FALSE(fired);
        EXPECT_EQ(loop.runMode("Other", 1h), Result::kFinished);
        EXPECT_TRUE(fired);
    }));
}

TEST(Timer, CommonModesTimerFiresInEveryCommonMode) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        int fired = 0;
        auto timer = Timer::scheduleRepeating(
            loop, 1ms, [&](Timer&) { ++fired; }, RunLoop::kCommonModes);
        // A due timer always fires before a run reports its time limit.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 5ms), Result::kTimedOut);
        EXPECT_GE(fired, 1);
        const int before = fired;
        // "Other" is not a common mode yet, so it is empty for this run and finishes without
        // waiting.
        EXPECT_EQ(loop.runMode("Other", 5ms), Result::kFinished);
        EXPECT_EQ(fired, before);
        // The timer was scheduled before this call and must still join the new common mode.
        loop.addCommonMode("Other");
        EXPECT_EQ(loop.runMode("Other", 5ms), Result::kTimedOut);
        EXPECT_GT(fired, before);
        timer->invalidate();
    }));
}

// The timers are made in the order late, a, b, early, and then given the dates +2, +1, +1 and 0
// ms. The date decides first; a and b tie, and a wins as the older timer. Since b gets its date
// before a does, age has to mean the order of making, not of the last change.
TEST(Timer, DueTimersFireByFireDateThenByAge) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        std::vector<std::string> fired;
        const auto record = [&](std::string name) {
            return [&fired, name](Timer&) { fired.push_back(name); };
        };
        const auto now = Timer::Clock::now();
        auto late = Timer::scheduleOnce(loop, 1h, record("late"));
        auto a = Timer::scheduleOnce(loop, 1h, record("a"));
        auto b = Timer::scheduleOnce(loop, 1h, record("b"));
        auto early = Timer::scheduleOnce(loop, 1h, record("early"));
        late->setFireDate(now + 2ms);
        b->setFireDate(now + 1ms);
        a->setFireDate(now + 1ms);
        early->setFireDate(now);
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
        EXPECT_EQ(fired, (std::vector<std::string>{"early", "a", "b", "late"}));
    }));
}

TEST(Timer, FireDateMovedFromAnotherThreadShortensTheWait) {
    Flag scheduled;
    std::shared_ptr<Timer> timer;
    bool fired = false;
    Result result = Result::kTimedOut;
    auto thread = Thread::start("moved", [&] {
        timer = Timer::scheduleOnce(RunLoop::current(), 1h, [&](Timer&) { fired = true; });
        scheduled.raise();
        result = RunLoop::current().runMode(RunLoop::kDefaultMode, 2h);
    });
    // The other thread sets the timer pointer before it raises the flag, so the pointer is ready
    // for use below.
    ASSERT_TRUE(scheduled.wait());
    // The loop may already be asleep until the old date an hour away, so the change has to wake
    // it.
    timer->setFireDate(Timer::Clock::now());
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_TRUE(fired);
    EXPECT_EQ(result, Result::kFinished);
}

TEST(Timer, InvalidatingReleasesTheCallback) {
    ASSERT_TRUE(runOnNewThread([] {
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watched = token;
        // The token is moved into the call-back, which leaves the timer's copy as the only owner;
        // the weak pointer then shows when the call-back is destroyed.
        auto timer =
            Timer::scheduleOnce(RunLoop::current(), 1h, [token = std::move(token)](Timer&) {});
        EXPECT_FALSE(watched.expired());
        timer->invalidate();
        EXPECT_TRUE(watched.expired());
        timer->invalidate();  // twice is harmless
        // A new date must not bring an invalid timer back: the run below finds the mode empty.
        timer->setFireDate(Timer::Clock::now());
        EXPECT_EQ(RunLoop::current().runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
    }));
}
