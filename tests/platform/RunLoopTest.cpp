/*
 * Checks a thread's run loop: which queued work a run of one mode handles, which result the run
 * ends with, and how other threads queue work on the loop or end its wait. Many tests run their
 * body on a new thread, so that they begin with a loop holding nothing. Those that need two
 * threads keep a loop thread going and use flags to learn when it has reached the point under
 * test. Limits of an hour stand where something else must end the run, so a lost wake-up shows as
 * a hang, while limits of a millisecond leave room for an expected time-out.
 */
#include "platform/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/FdSource.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using platform::Thread;
using Result = RunLoop::RunResult;
using testsupport::eventually;
using testsupport::Flag;
using testsupport::runOnNewThread;

namespace {

// A second mode beside the default one. It is not one of the common modes until a test adds it to
// them on its own loop.
constexpr std::string_view kOther = "Other";

// A thread that runs its loop in `mode` until cancelled; `mode` holds an empty source.
std::shared_ptr<Thread> startLoopThread(std::string mode = std::string(RunLoop::kDefaultMode)) {
    // The new thread refers to this local by reference, so the function must not return before the
    // flag is raised.
    Flag ready;
    auto thread = Thread::start("loop", [mode, &ready] {
        auto& loop = RunLoop::current();
        loop.addEmptySource(mode);
        // Raised only after the source is in place, so callers get a loop that already waits in
        // `mode`. The short limit below lets the thread look at its cancellation again about every
        // 20 ms, even with no work arriving.
        ready.raise();
        while (!Thread::current()->isCancelled()) loop.runMode(mode, 20ms);
    });
    ready.wait();
    return thread;
}

// Cancelling is enough for threads of startLoopThread, whose runs are short; a thread in a long
// run also needs stop(). A failed assertion here leaves only this helper, and the calling test
// goes on.
void endLoopThread(const std::shared_ptr<Thread>& thread) {
    thread->cancel();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
}

}  // namespace

TEST(RunLoop, ModeHoldingNothingFinishesAtOnce) {
    ASSERT_TRUE(runOnNewThread([] {
        // With a time limit of an hour, anything but an immediate return hangs the test.
        EXPECT_EQ(RunLoop::current().runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
    }));
}

TEST(RunLoop, EmptySourceKeepsOnlyItsModeWaiting) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        // The source counts for this mode alone: the first run has something to wait for and times
        // out, while the default mode is still empty and finishes despite its limit of an hour.
        loop.addEmptySource(kOther);
        EXPECT_EQ(loop.runMode(kOther, 1ms), Result::kTimedOut);
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
    }));
}

TEST(RunLoop, EachRunHandlesOnePerformInQueueOrderOfItsMode) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        loop.addEmptySource(RunLoop::kDefaultMode);
        loop.addEmptySource(kOther);
        std::vector<int> ran;
        // Default, other and common in turn: a run of the default mode takes the common ones in
        // their place among its own.
        const std::string_view modes[] = {RunLoop::kDefaultMode, kOther, RunLoop::kCommonModes};
        // With i % 3 choosing the mode, 0, 3, 6 and 9 go to the default mode, 1, 4, 7 and 10 to
        // the other, and 2, 5, 8 and 11 to the common modes.
        for (int i = 0; i < 12; ++i) loop.perform([&ran, i] { ran.push_back(i); }, modes[i % 3]);
        // Four default and four common performs make eight runs, as each run returns after a
        // single perform.
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        }
        // The four performs of the other mode are still queued but do not count here. The empty
        // source makes this run time out instead of finishing.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1ms), Result::kTimedOut);
        EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 5, 6, 8, 9, 11}));
        // The common performs are not seen by this mode, which has not joined them, so only 1, 4,
        // 7 and 10 are left to run.
        while (loop.runMode(kOther, 1ms) == Result::kHandledSource) {
        }
        EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 5, 6, 8, 9, 11, 1, 4, 7, 10}));
    }));
}

TEST(RunLoop, RetiringHandsOverTheUnrunPerformsInTheOrderTheyWereQueued) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        const std::string_view modes[] = {kOther, RunLoop::kDefaultMode, RunLoop::kCommonModes};
        std::vector<int> ran;
        for (int i = 0; i < 9; ++i) loop.perform([&ran, i] { ran.push_back(i); }, modes[i % 3]);
        // No mode has been run, so all nine are still queued. They come back as one list across
        // the modes, not grouped by mode, and running them is left to the caller.
        auto leftOvers = loop.retire();
        ASSERT_EQ(leftOvers.size(), 9u);
        for (std::size_t i = 0; i < leftOvers.size(); ++i) {
            // An entry keeps the mode it was queued for: one for the common modes still carries
            // that name, not the modes it would have reached.
            EXPECT_EQ(leftOvers[i].mode, modes[i % 3]);
            leftOvers[i].fn();
        }
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(loop.pendingPerforms(), 0u);
    }));
}

TEST(RunLoop, CommonModesReachEveryModeAddedToThem) {
    struct Case {
        std::string_view scheduledFor;
        std::string_view run;
        bool otherIsCommon;
        bool runs;
    };
    // The last two rows show that joining works one way only: a perform queued for one named mode
    // stays with that mode, even when both modes are common.
    const Case cases[] = {
        {RunLoop::kCommonModes, RunLoop::kDefaultMode, false, true},
        {RunLoop::kCommonModes, kOther, false, false},
        {RunLoop::kCommonModes, kOther, true, true},
        {kOther, RunLoop::kDefaultMode, true, false},
        {RunLoop::kDefaultMode, kOther, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheduledFor) + " run in " + std::string(c.run) +
                     (c.otherIsCommon ? " (common)" : ""));
        ASSERT_TRUE(runOnNewThread([&c] {
            auto& loop = RunLoop::current();
            // Without a source, a mode that the perform does not reach would finish at once, and
            // the cases that must not run could not expect a time-out.
            loop.addEmptySource(c.run);
            bool ran = false;
            loop.perform([&ran] { ran = true; }, c.scheduledFor);
            // Joining the common modes after the perform was queued counts as well.
            if (c.otherIsCommon) loop.addCommonMode(kOther);
            EXPECT_EQ(loop.runMode(c.run, 1ms),
                      c.runs ? Result::kHandledSource : Result::kTimedOut);
            EXPECT_EQ(ran, c.runs);
        }));
    }
}

TEST(RunLoop, PerformAndWaitFromManyThreadsRunsEachOnTheLoopThreadInOrder) {
    auto thread = startLoopThread();
    auto& loop = *thread->runLoop();
    constexpr int kSenders = 4;
    constexpr int kCalls = 50;
    // One list for each sender, as order is promised only within a sender: each waits for its call
    // before making the next, while calls of different senders may mix freely.
    std::vector<std::vector<int>> seen(kSenders);  // touched on the loop thread only
    std::vector<std::thread> senders;
    std::atomic<int> failures = 0;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kCalls; ++i) {
                int answer = -1;
                // Capturing `answer` and `i` by reference or value is fine for a local of the loop
                // body, because the call returns only when the perform has run or been dropped.
                const bool ran = loop.performAndWait([&, s, i] {
                    if (!loop.isCurrent()) ++failures;
                    seen[s].push_back(i);
                    answer = i;
                });
                if (!ran || answer != i) ++failures;
            }
        });
    }
    // The senders must be done before the loop ends; otherwise their remaining calls would be
    // refused and counted as failures.
    for (auto& sender : senders) sender.join();
    endLoopThread(thread);
    EXPECT_EQ(failures, 0);
    for (const auto& calls : seen) {
        ASSERT_EQ(calls.size(), std::size_t{kCalls});
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i], i);
    }
}

// A run that waits without a time limit: each perform must wake it, whether queued from another
// thread (the loop asleep, or a wake-up of another thread not read yet) or from a callback on the
// loop's own thread (which writes no wake-up: the loop looks again before it waits).
TEST(RunLoop, EveryPerformWakesARunWaitingWithoutLimit) {
    Flag ready;
    auto thread = Thread::start("loop", [&ready] {
        auto& loop = RunLoop::current();
        loop.addEmptySource(RunLoop::kDefaultMode);
        ready.raise();
        while (!Thread::current()->isCancelled()) loop.runMode(RunLoop::kDefaultMode, 24h);
    });
    ASSERT_TRUE(ready.wait());
    auto& loop = *thread->runLoop();
    constexpr int kRounds = 200;
    std::atomic<int> ran = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Two threads at once, and the second perform of each from the loop's own thread.
        const auto queue = [&] { loop.perform([&] { loop.perform([&] { ++ran; }); }); };
        std::thread other(queue);
        queue();
        other.join();
        ASSERT_TRUE(eventually([&] { return ran == 2 * (round + 1); })) << "round " << round;
    }
    // Cancelled before stopped: the thread looks at its cancellation only between runs, so a
    // stop() sent first could end one run and let the next wait of 24 hours begin.
    thread->cancel();
    loop.stop();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
}

TEST(RunLoop, PerformAndWaitOnTheLoopThreadItselfRunsAtOnceInAnyMode) {
    ASSERT_TRUE(runOnNewThread([] {
        bool ran = false;
        // Nobody is running this loop, so a queued perform would leave the thread waiting for
        // itself. It is called directly instead, and the mode, which holds no source, does not
        // matter.
        EXPECT_TRUE(RunLoop::current().performAndWait([&ran] { ran = true; }, kOther));
        EXPECT_TRUE(ran);
    }));
}

TEST(RunLoop, EndedThreadRefusesPerformsAtOnce) {
    auto thread = Thread::start("short", [] {});
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    // The loop object can still be asked after its thread has ended, as long as the thread object
    // is held.
    auto& loop = *thread->runLoop();
    EXPECT_FALSE(loop.isAlive());
    bool ran = false;
    EXPECT_FALSE(loop.perform([&ran] { ran = true; }));
    EXPECT_FALSE(loop.performAndWait([&ran] { ran = true; }));
    // A refused delayed perform still gives a timer object, already invalid, so the caller can use
    // the result without testing for null.
    auto timer = loop.performAfter(0ms, [&ran] { ran = true; });
    EXPECT_FALSE(timer->isValid());
    EXPECT_FALSE(ran);
}

TEST(RunLoop, WaitIsReleasedWhenTheLoopEndsWithThePerformStillQueued) {
    // The loop thread runs only kOther, so a default-mode perform stays queued until it ends.
    auto thread = startLoopThread(std::string(kOther));
    auto& loop = *thread->runLoop();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    bool ran = false;
    bool result = true;
    bool releasedBeforeWake = false;
    // One perform nobody waits for is queued beside it.
    ASSERT_TRUE(loop.perform([] {}, RunLoop::kDefaultMode));
    // The token moves from the test into this thread's function and on into the perform, which
    // then is its only owner. `watched` therefore expires exactly when the loop destroys the
    // perform.
    std::thread waiter([&, token = std::move(token)]() mutable {
        result = loop.performAndWait([&ran, token = std::move(token)] { ran = true; },
                                     RunLoop::kDefaultMode);
        releasedBeforeWake = watched.expired();
    });
    // Ending the thread earlier could have the perform refused rather than dropped from the queue,
    // which is the case tested. The outcome is kept for later, since an assertion failing here
    // would leave with `waiter` not joined, and that ends the program.
    const bool queued = eventually([&] { return loop.pendingPerforms() == 2; });
    // Of the two queued performs only the one from performAndWait counts as waited for. It must be
    // read before the thread ends, which empties the queue.
    const std::size_t waited = loop.pendingWaitedPerforms();
    endLoopThread(thread);
    waiter.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(waited, 1u);
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(releasedBeforeWake) << "the dropped perform still held what it captured";
    EXPECT_EQ(loop.pendingPerforms(), 0u);
}

TEST(RunLoop, StopFromAnotherThreadEndsAWaitingRun) {
    Flag running;
    Result result = Result::kFinished;
    auto thread = Thread::start("stopped", [&] {
        auto& loop = RunLoop::current();
        loop.addEmptySource(RunLoop::kDefaultMode);
        // Raised before the run begins, so the stop may come shortly before it or during it. Both
        // must give the same result, as a stop sent early is kept for the next run.
        running.raise();
        result = loop.runMode(RunLoop::kDefaultMode, 1h);
    });
    ASSERT_TRUE(running.wait());
    thread->runLoop()->stop();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(result, Result::kStopped);
}

TEST(RunLoop, StopWhileBusyEndsTheNextRunOnce) {
    Flag busy;
    Flag release;
    std::vector<Result> results;
    auto thread = Thread::start("busy", [&] {
        auto& loop = RunLoop::current();
        loop.addEmptySource(RunLoop::kDefaultMode);
        // Holds the loop's thread inside a callback until the test has called stop(), so the stop
        // is certain to arrive while a perform is being handled.
        loop.perform([&] {
            busy.raise();
            release.wait();
        });
        // This run still reports the perform it handled. The stop ends the second run, and the
        // third, which times out, shows that it was used up.
        results.push_back(loop.runMode(RunLoop::kDefaultMode, 1h));
        results.push_back(loop.runMode(RunLoop::kDefaultMode, 1h));
        results.push_back(loop.runMode(RunLoop::kDefaultMode, 1ms));
    });
    ASSERT_TRUE(busy.wait());
    thread->runLoop()->stop();
    release.raise();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(results,
              (std::vector<Result>{Result::kHandledSource, Result::kStopped, Result::kTimedOut}));
}

TEST(RunLoop, NestedRunHandlesAnotherModeFromInsideACallback) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        std::vector<std::string> ran;
        // Queued first, yet the outer run passes it over because it belongs to another mode; only
        // the nested run can take it.
        loop.perform([&] { ran.push_back("inner"); }, kOther);
        loop.perform(
            [&] {
                ran.push_back("outer");
                // The nested run returns into the callback after its one perform, and the outer
                // run then still reports the perform it was handling itself.
                EXPECT_EQ(loop.runMode(kOther, 1h), Result::kHandledSource);
            },
            RunLoop::kDefaultMode);
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
    }));
}

TEST(RunLoop, DelayedPerformsRunByDueTimeAndCanBeWithdrawn) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        std::vector<int> ran;
        // Due times pinned to one base, however long the scheduling itself takes.
        const auto base = RunLoop::Clock::now();
        // Scheduled out of order, so that order of scheduling cannot pass for order of due time.
        // Number 0 is withdrawn before any run, which leaves 1, 2 and 3.
        for (const int i : {3, 1, 0, 2}) {
            auto request = loop.performAfter(i * 1ms, [&ran, i] { ran.push_back(i); });
            request->setFireDate(base + i * 1ms);
            if (i == 0) request->invalidate();
        }
        // Delayed performs are timers: they fire without ending the run, which ends when the
        // mode holds nothing more.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    }));
}

TEST(RunLoop, DelayedPerformWithdrawnFromAnotherThreadLetsTheWaitingRunFinish) {
    Flag scheduled;
    std::shared_ptr<platform::Timer> request;
    bool ran = false;
    Result result = Result::kTimedOut;
    auto thread = Thread::start("withdrawn", [&] {
        request = RunLoop::current().performAfter(1h, [&ran] { ran = true; });
        scheduled.raise();
        result = RunLoop::current().runMode(RunLoop::kDefaultMode, 2h);
    });
    ASSERT_TRUE(scheduled.wait());
    // This takes away the only thing the mode held. The waiting run must notice that from another
    // thread and finish; otherwise it would sleep on towards its limit of two hours.
    request->invalidate();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(result, Result::kFinished);
    EXPECT_FALSE(ran);
}

TEST(RunLoop, WaitUntilReadyNamesTheModesWithSomethingReadyAndHandlesNothing) {
    // The answers in the cases below follow this order: the default mode first, then the other. A
    // perform for the common modes is thus {true, false}, as the other mode has not joined them.
    const std::string_view watched[] = {RunLoop::kDefaultMode, kOther};
    using Ready = std::vector<bool>;
    struct Case {
        const char* what;
        // Schedules something on the loop; answers what the wait must report.
        std::function<Ready(RunLoop&, int pipeEnd)> schedule;
    };
    const Case cases[] = {
        {"nothing",
         [](RunLoop&, int) {
             return Ready{false, false};
         }},
        {"a perform in one mode",
         [](RunLoop& loop, int) {
             loop.perform([] { ADD_FAILURE() << "ran during the wait"; }, kOther);
             return Ready{false, true};
         }},
        {"a perform in a mode not waited on",
         [](RunLoop& loop, int) {
             loop.perform([] {}, "Unwatched");
             return Ready{false, false};
         }},
        {"a perform for the common modes",
         [](RunLoop& loop, int) {
             loop.perform([] { ADD_FAILURE() << "ran during the wait"; }, RunLoop::kCommonModes);
             return Ready{true, false};
         }},
        {"a timer due",
         [](RunLoop& loop, int) {
             // The returned timer is not kept, and the mode must be reported ready all the same:
             // the loop itself holds on to a scheduled timer.
             loop.performAfter(
                 0ms, [] { ADD_FAILURE() << "fired during the wait"; }, kOther);
             return Ready{false, true};
         }},
        {"a timer not yet due",
         [](RunLoop& loop, int) {
             loop.performAfter(1h, [] {});
             return Ready{false, false};
         }},
        {"a readable descriptor",
         [](RunLoop&, int pipeEnd) {
             // The byte is not read by anyone, so the read end stays readable. It is reported for
             // the default mode, where the source was added without naming a mode.
             EXPECT_EQ(write(pipeEnd, "x", 1), 1);
             return Ready{true, false};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runOnNewThread([&c, &watched] {
            auto& loop = RunLoop::current();
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            auto source = platform::FdSource::add(
                loop, fds[0], platform::FdSource::kReadable,
                [](int, unsigned) { ADD_FAILURE() << "handled during the wait"; });
            const auto expected = c.schedule(loop, fds[1]);
            const bool any = std::find(expected.begin(), expected.end(), true) != expected.end();
            // With nothing ready the wait ends at its time limit.
            const auto readiness =
                loop.waitUntilReady(watched, RunLoop::Clock::now() + (any ? 1h : 1ms));
            EXPECT_EQ(readiness.result,
                      any ? RunLoop::WaitResult::kReady : RunLoop::WaitResult::kTimedOut);
            EXPECT_EQ(readiness.ready, expected);
            // The source goes before the descriptors are closed, so that the loop is not left
            // watching a closed one.
            source->remove();
            close(fds[0]);
            close(fds[1]);
        }));
    }
}

TEST(RunLoop, WaitUntilReadyEndsForWorkFromAnotherThreadAndForWakeUpAndStop) {
    using Wait = RunLoop::WaitResult;
    const std::string_view modes[] = {RunLoop::kDefaultMode};
    constexpr auto kForever = RunLoop::Clock::time_point::max();
    std::vector<Wait> results;
    Flag secondWait;
    Flag idle;
    Flag go;
    auto thread = Thread::start("waiting", [&] {
        auto& loop = RunLoop::current();
        // The wait only reports what is ready, so the runs after it do the handling. Without them
        // the perform would stay queued, and the test thread would block in performAndWait.
        const auto waitAndRun = [&](RunLoop::Clock::time_point until) {
            results.push_back(loop.waitUntilReady(modes, until).result);
            while (loop.runMode(RunLoop::kDefaultMode, 0ms) == Result::kHandledSource) {
            }
        };
        // Nothing has been added to this mode. runMode would finish at once here, but
        // waitUntilReady goes on waiting for work to arrive.
        waitAndRun(kForever);
        secondWait.raise();
        waitAndRun(kForever);
        idle.raise();
        // stop() and wakeUp() come before the next waits begin; each ends one wait.
        go.wait();
        waitAndRun(kForever);
        waitAndRun(kForever);
        waitAndRun(RunLoop::Clock::now() + 1ms);
    });
    auto& loop = *thread->runLoop();
    EXPECT_TRUE(loop.performAndWait([] {}, RunLoop::kDefaultMode));
    // A timer scheduled from here during a wait that had nothing to wait for ends it when due.
    ASSERT_TRUE(secondWait.wait());
    // Taken before the timer is scheduled, so the timer's own due time cannot be earlier and the
    // comparison holds however slow the machine is.
    const auto due = RunLoop::Clock::now() + 20ms;
    std::atomic<RunLoop::Clock::time_point> fired{};
    loop.performAfter(20ms, [&] { fired = RunLoop::Clock::now(); });
    // Raised after the second wait and its runs, so the timer has fired by then and `fired` holds
    // its time.
    ASSERT_TRUE(idle.wait());
    EXPECT_GE(fired.load(), due);
    // Both requests are kept while the thread stands at `go`. The stop is reported first, then the
    // wake-up, and the last wait times out because neither is left over.
    loop.stop();
    loop.wakeUp();
    go.raise();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(results, (std::vector<Wait>{Wait::kReady, Wait::kReady, Wait::kStopped,
                                          Wait::kWokenUp, Wait::kTimedOut}));
}

TEST(RunLoop, MainLoopBelongsToTheMainThreadAndRunsPerformsFromOthers) {
    ASSERT_TRUE(Thread::isMainThread());
    auto& mainLoop = RunLoop::main();
    EXPECT_EQ(&RunLoop::current(), &mainLoop);
    EXPECT_TRUE(mainLoop.isCurrent());

    // Keeps the default mode waiting instead of finishing at once.
    auto keepAlive = platform::Timer::scheduleOnce(mainLoop, 1h, [](platform::Timer&) {});
    std::atomic<bool> done = false;
    bool ranOnMain = false;
    std::thread other([&] {
        EXPECT_EQ(&RunLoop::main(), &mainLoop);
        EXPECT_FALSE(RunLoop::main().isCurrent());
        // Blocks this thread until the main thread runs its loop further down, which is why the
        // main thread must not join before that.
        EXPECT_TRUE(RunLoop::main().performAndWait([&] { ranOnMain = Thread::isMainThread(); }));
        // Set before the wake-up, so that a main thread woken by it finds the flag already true.
        done = true;
        RunLoop::main().wakeUp();
    });
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!done && std::chrono::steady_clock::now() < limit) {
        mainLoop.runMode(RunLoop::kDefaultMode, 100ms);
    }
    other.join();
    // The main loop outlives this test, and the timer would otherwise keep its default mode
    // waiting in tests that run later.
    keepAlive->invalidate();
    EXPECT_TRUE(ranOnMain);
}
