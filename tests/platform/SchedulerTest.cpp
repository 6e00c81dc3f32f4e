// The scheduler seam: the manual scheduler in virtual time, and the run-loop one on a real loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/BoundedWork.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::ManualScheduler;
using platform::RunLoop;
using platform::RunLoopScheduler;
using platform::Scheduler;
using testsupport::runOnNewThread;

namespace {

// Virtual milliseconds since the scheduler's start.
long long at(const Scheduler& scheduler) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now().time_since_epoch())
        .count();
}

// Made before anything of the test, so destroyed after all of it.
std::promise<void> exiting;
std::promise<void> posted;
std::atomic<bool> delivered{false};

}  // namespace

TEST(ManualScheduler, RunsWhatIsDueInOrderAtItsOwnTime) {
    const auto start = Scheduler::WallClock::now();
    ManualScheduler scheduler(start);
    std::vector<std::string> ran;
    auto note = [&](const std::string& name) {
        return [&, name] { ran.push_back(name + "@" + std::to_string(at(scheduler))); };
    };
    scheduler.after(30ms, note("c"));
    scheduler.after(10ms, note("a"));
    scheduler.after(10ms, note("b"));  // a tie goes to the older call
    auto beat = scheduler.every(25ms, note("beat"));
    scheduler.after(-5ms, note("now"));
    // Scheduled while time moves: run within the same span when due in it.
    scheduler.after(20ms, [&] {
        ran.push_back("d@" + std::to_string(at(scheduler)));
        scheduler.after(5ms, note("e"));
        scheduler.after(500ms, note("late"));
    });

    scheduler.advance(9ms);
    EXPECT_EQ(ran, std::vector<std::string>{"now@0"});
    scheduler.advance(51ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@10", "b@10", "d@20", "beat@25", "e@25",
                                             "c@30", "beat@50"}));
    EXPECT_EQ(at(scheduler), 60);
    EXPECT_EQ(scheduler.date(), start + 60ms);
    EXPECT_TRUE(beat->isPending());

    beat->cancel();
    EXPECT_FALSE(beat->isPending());
    auto pending = scheduler.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].dueIn, 460ms);
    EXPECT_EQ(pending[0].interval, Scheduler::Duration::zero());

    // The wall clock may jump; the steady clock and what is due do not.
    scheduler.setDate(Scheduler::WallClock::time_point{});
    EXPECT_EQ(at(scheduler), 60);
    EXPECT_EQ(scheduler.pending()[0].dueIn, 460ms);
}

TEST(ManualScheduler, CancelledAndDroppedCallsNeverRunAndLetGoOfWhatTheyHold) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    int runs = 0;
    auto scheduler = std::make_unique<ManualScheduler>();
    auto once = scheduler->after(10ms, [&runs, held] { ++runs; });
    held.reset();
    once->cancel();
    EXPECT_FALSE(watch.lock()) << "the call-back is released at cancel";

    // A repeating call that cancels itself from its own call-back, and one first due later.
    std::shared_ptr<Scheduler::Task> self;
    self = scheduler->every(10ms, [&] {
        if (++runs == 2) self->cancel();
    });
    std::vector<long long> slow;
    scheduler->every(
        10ms, [&] { slow.push_back(at(*scheduler)); }, 35ms);
    scheduler->advance(100ms);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(slow, (std::vector<long long>{35, 45, 55, 65, 75, 85, 95}));

    // A destroyed scheduler runs nothing more; its tasks say so.
    auto orphan = scheduler->after(1ms, [&runs] { ++runs; });
    scheduler.reset();
    EXPECT_FALSE(orphan->isPending());
    orphan->cancel();
    EXPECT_EQ(runs, 2);
}

TEST(RunLoopScheduler, CallsRunOnTheLoopsThreadAndStopWhenCancelledOrDestroyed) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        auto scheduler = std::make_unique<RunLoopScheduler>(loop);
        std::vector<std::string> ran;
        scheduler->after(2ms, [&] {
            EXPECT_TRUE(loop.isCurrent());
            ran.push_back("once");
        });
        std::shared_ptr<Scheduler::Task> beat;
        int beats = 0;
        beat = scheduler->every(1ms, [&] {
            if (++beats == 3) beat->cancel();
        });
        auto withdrawn = scheduler->after(1ms, [&] { ran.push_back("withdrawn"); });
        withdrawn->cancel();
        // Finished: the loop holds nothing more once all of it has run or gone.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), RunLoop::RunResult::kFinished);
        EXPECT_EQ(ran, std::vector<std::string>{"once"});
        EXPECT_EQ(beats, 3);
        EXPECT_FALSE(beat->isPending());

        // A first beat later than the interval; then the scheduler goes with it pending.
        auto late = scheduler->every(
            1ms, [&] { ran.push_back("late"); }, 1h);
        EXPECT_TRUE(late->isPending());
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 5ms), RunLoop::RunResult::kTimedOut);
        scheduler.reset();
        EXPECT_FALSE(late->isPending());
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), RunLoop::RunResult::kFinished);
        EXPECT_EQ(ran, std::vector<std::string>{"once"});
    }));
}

TEST(RunLoopScheduler, RunsOnlyInItsMode) {
    ASSERT_TRUE(runOnNewThread([] {
        auto& loop = RunLoop::current();
        RunLoopScheduler scheduler(loop, "Other");
        bool ran = false;
        scheduler.after(0ms, [&] { ran = true; });
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), RunLoop::RunResult::kFinished);
        EXPECT_FALSE(ran);
        EXPECT_EQ(loop.runMode("Other", 1h), RunLoop::RunResult::kFinished);
        EXPECT_TRUE(ran);
    }));
}

// A program stopped while work of its own still runs on another thread (a read of a file system
// that answers late) ends while that work posts its answer to the main loop: the post comes after
// the main function returned, and must reach a loop that is still there (a loop already destroyed
// is memory given back, which the post writes to).
TEST(SchedulerDeathTest, APostToTheMainLoopWhileTheProgramExitsReachesTheLoop) {
    // The program runs anew, with memory given back filled at once, so that a use of it shows.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    setenv("MALLOC_PERTURB_", "165", 1);
    EXPECT_EXIT(
        {
            // Registered before the main loop is made: runs once the program's objects are gone.
            std::atexit([] {
                exiting.set_value();
                if (posted.get_future().wait_for(20s) != std::future_status::ready) std::_Exit(2);
                for (int slice = 0; slice < 200 && !delivered; ++slice)
                    RunLoop::main().runMode(RunLoop::kDefaultMode, 100ms);
                std::_Exit(delivered ? 0 : 1);
            });
            Scheduler::main();
            platform::runOnSpareThread([] {
                exiting.get_future().wait();
                Scheduler::main()->after(Scheduler::Duration::zero(), [] { delivered = true; });
                posted.set_value();
            });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("GLIBC_TUNABLES");
    unsetenv("MALLOC_PERTURB_");
}
