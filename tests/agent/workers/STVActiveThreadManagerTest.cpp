/*
 * Runs calls and timers on a thread manager's own thread and checks which are handled, in what
 * order, and what start, stop and restart do to them. Workers bound to the container that start()
 * publishes queue calls in one run-loop mode, and the manager's numeric mode decides which of
 * those modes the thread serves. A waiting call often serves as a barrier: once it returns, the
 * calls queued before it in its mode have run and what they wrote can be read without a lock.
 * stop() clears the container from the manager, so a test that still needs the thread takes the
 * container first.
 */
#include "agent/workers/STVActiveThreadManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/workers/STVActiveThreadClass.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using platform::Thread;
using testsupport::eventually;
using testsupport::Flag;
using testsupport::kHangLimit;

namespace {

// The manager must be started by now: before start() its container is null, and a worker bound to
// null drops its calls. The worker keeps the container it is given here, so after a restart it has
// to be given the new one.
std::shared_ptr<STVActiveThreadClass> boundWorker(
    const std::shared_ptr<STVActiveThreadManager>& manager, std::string_view mode) {
    auto worker = std::make_shared<STVActiveThreadClass>();
    worker->setThreadContainer(manager->threadContainer());
    worker->setRunLoopMode(std::string(mode));
    return worker;
}

// Stops the manager at the end of a test whatever happened, and waits for its thread to end.
struct Running {
    std::shared_ptr<STVActiveThreadManager> manager;
    explicit Running(std::shared_ptr<STVActiveThreadManager> m) : manager(std::move(m)) {
        manager->start();
    }
    // The container is read before stop(), which resets it in the manager. It is null when the
    // test body has already stopped the manager, and then there is no thread to wait for. The
    // check is an EXPECT because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a destructor.
    ~Running() {
        const auto container = manager->threadContainer();
        manager->stop();
        if (container) {
            EXPECT_TRUE(container->thread()->waitUntilFinished(kHangLimit));
        }
    }
};

// How often the thread `tid` of this process has gone to sleep or been put aside so far.
long contextSwitches(pid_t tid) {
    // If no such thread exists the file does not open, the loop body is not entered and the result
    // is 0.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    std::string key;
    // Reads word by word, so the labels and values of other lines pass through as keys that match
    // nothing. Only after one of the two labels is the next word read as a number: counts of 12
    // voluntary and 3 nonvoluntary switches give 15.
    while (status >> key) {
        long count = 0;
        if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") &&
            status >> count) {
            total += count;
        }
    }
    return total;
}

}  // namespace

TEST(STVActiveThreadManager, StartAndStopDoNothingTwiceAndARestartGetsANewContainer) {
    auto manager = std::make_shared<STVActiveThreadManager>();
    EXPECT_EQ(manager->threadManagerMode(), 1);
    EXPECT_EQ(manager->threadContainer(), nullptr);
    // Stopping a manager that was not started must neither block nor keep the start below from
    // working.
    manager->stop();

    manager->start();
    const auto first = manager->threadContainer();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->runLoop()->isAlive());
    // A second start must keep the container, because workers already bound to it would otherwise
    // queue on a loop the manager no longer hands out.
    manager->start();
    EXPECT_EQ(manager->threadContainer(), first);

    manager->stop();
    EXPECT_EQ(manager->threadContainer(), nullptr);
    EXPECT_TRUE(first->thread()->isCancelled());
    ASSERT_TRUE(first->thread()->waitUntilFinished(kHangLimit));
    manager->stop();

    manager->start();
    const auto second = manager->threadContainer();
    ASSERT_NE(second, nullptr);
    // The first container is still held here, so the new one cannot have been given its address
    // and the comparison really tells two objects apart.
    EXPECT_NE(second, first);
    EXPECT_NE(second->thread(), first->thread());
    manager->stop();
    ASSERT_TRUE(second->thread()->waitUntilFinished(kHangLimit));
}

TEST(STVActiveThreadManager, WorkersBoundRightAfterStartRunTheirCallsOnTheThread) {
    Running running(std::make_shared<STVActiveThreadManager>());
    const auto container = running.manager->threadContainer();
    // Both modes are served in manager mode 1, which a new manager starts in. Nothing waits for
    // the thread to come up first, so a call queued this early must not be lost.
    for (const auto mode : {kActiveModeConfigurator, RunLoop::kDefaultMode}) {
        SCOPED_TRACE(std::string(mode));
        auto worker = boundWorker(running.manager, mode);
        std::shared_ptr<Thread> ranOn;
        // The argument travels in the box as a std::any holding an int, so the cast must name
        // exactly int. 21 comes back as 42, in an optional that would be empty had the call not
        // run.
        const auto doubled = worker->performForResult<int>(
            [&](SheduledArg& box) {
                ranOn = Thread::current();
                box.setResult(std::any_cast<int>(box.arg()) * 2);
            },
            21);
        EXPECT_EQ(doubled, 42);
        EXPECT_EQ(ranOn, container->thread());
    }
}

TEST(STVActiveThreadManager, CallsRunInTheOrderQueuedWithinAMode) {
    Running running(std::make_shared<STVActiveThreadManager>());
    auto worker = boundWorker(running.manager, RunLoop::kDefaultMode);
    // In mode 1 the thread handles one default-mode call a turn.
    constexpr int kCalls = 40;
    std::vector<int> order;  // touched on the worker's thread only
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_TRUE(worker->performSelector([&order, i] { order.push_back(i); }, false));
    }
    // Queued last in the same mode, this waiting call returns only after the 40 before it, which
    // makes the vector complete and readable here.
    EXPECT_TRUE(worker->performSelector([] {}, true));
    ASSERT_EQ(order.size(), std::size_t{kCalls});
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
}

TEST(STVActiveThreadManager, ModeZeroHoldsDefaultModeCallsUntilModeOne) {
    Running running(std::make_shared<STVActiveThreadManager>());
    auto configurator = boundWorker(running.manager, kActiveModeConfigurator);
    auto worker = boundWorker(running.manager, RunLoop::kDefaultMode);

    running.manager->setThreadManagerMode(0);
    EXPECT_EQ(running.manager->threadManagerMode(), 0);
    // The second of two configurator calls is handled in a later turn than the first, so by
    // then a turn has begun that read mode 0, and so have all turns after it.
    EXPECT_TRUE(configurator->performSelector([] {}, true));
    EXPECT_TRUE(configurator->performSelector([] {}, true));

    std::vector<int> order;  // touched on the manager's thread only
    std::atomic<bool> queuedRan = false;
    std::atomic<bool> waitedRan = false;
    EXPECT_TRUE(worker->performSelector([&] { order.push_back(1); }, false));
    EXPECT_TRUE(worker->performSelector(
        [&] {
            order.push_back(2);
            queuedRan = true;
        },
        false));
    // In mode 0 this waiting call blocks its caller, so it is made from a second thread, leaving
    // the test's own thread free to switch the mode back.
    std::thread waiter([&] {
        EXPECT_TRUE(worker->performSelector(
            [&] {
                order.push_back(3);
                waitedRan = true;
            },
            true));
    });
    const auto& loop = *running.manager->threadContainer()->runLoop();
    // The three are the two queued calls and the waiter's. Seeing all of them pending before the
    // mode changes fixes the waiter's call as the last, which the expected order 1, 2, 3 relies
    // on.
    EXPECT_TRUE(eventually([&] { return loop.pendingPerforms() == 3; }));

    // Configurator calls still run at once; the default-mode calls wait.
    for (int i = 0; i < 5; ++i) {
        // Each answer of 7 proves that the thread took a turn meanwhile, so the flags checked next
        // are false because the calls are held back and not because the thread was slow.
        EXPECT_EQ(configurator->performForResult<int>([](SheduledArg& box) { box.setResult(7); }),
                  7);
    }
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(waitedRan);

    // The switch wakes the thread, which waited for configurator calls only.
    running.manager->setThreadManagerMode(1);
    // The waiter's call is behind the other two, so once it has returned all three have run and
    // the vector can be read.
    waiter.join();
    EXPECT_TRUE(waitedRan);
    EXPECT_TRUE(queuedRan);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(STVActiveThreadManager, NeitherModeStarvesTheOtherWithAStreamOfCalls) {
    for (const bool configuratorStreams : {true, false}) {
        SCOPED_TRACE(configuratorStreams ? "configurator calls stream" : "default calls stream");
        Running running(std::make_shared<STVActiveThreadManager>());
        auto configurator = boundWorker(running.manager, kActiveModeConfigurator);
        auto worker = boundWorker(running.manager, RunLoop::kDefaultMode);
        // The two workers swap roles between the rounds, so each mode is once the busy one and
        // once the one that must still get its turn.
        auto& streaming = configuratorStreams ? configurator : worker;
        auto& other = configuratorStreams ? worker : configurator;

        // Each call of the stream queues the next before it returns, so its mode always has one
        // ready.
        std::atomic<bool> ended = false;
        std::function<void()> next = [&] {
            if (!ended) streaming->performSelector(next, false);
        };
        EXPECT_TRUE(streaming->performSelector(next, false));
        Flag otherRan;
        EXPECT_TRUE(other->performSelector([&] { otherRan.raise(); }, false));
        // The stream is still running during this wait, so the flag can only be raised by a turn
        // given to the other mode in between.
        EXPECT_TRUE(otherRan.wait());
        ended = true;
        EXPECT_TRUE(streaming->performSelector([] {}, true));
    }
}

TEST(STVActiveThreadManager, TimersOnAnIdleThreadFireWhenDue) {
    Running running(std::make_shared<STVActiveThreadManager>());
    auto& loop = *running.manager->threadContainer()->runLoop();
    for (const auto mode : {kActiveModeConfigurator, RunLoop::kDefaultMode}) {
        SCOPED_TRACE(std::string(mode));
        // Taken before the timer is scheduled, so the timer's own due time cannot be earlier and
        // the lower bound below holds exactly, without a tolerance.
        const auto due = RunLoop::Clock::now() + 50ms;
        Flag fired;
        // Written on the manager's thread and read here. It is stored before the flag is raised,
        // so the wait below guarantees that the time is there.
        std::atomic<RunLoop::Clock::time_point> firedAt{};
        auto timer = platform::Timer::scheduleOnce(
            loop, 50ms,
            [&](platform::Timer&) {
                firedAt = RunLoop::Clock::now();
                fired.raise();
            },
            mode);
        ASSERT_TRUE(fired.wait());
        EXPECT_GE(firedAt.load(), due);
        // Far beyond any load: it catches a timer left for some later, unrelated wake-up.
        EXPECT_LT(firedAt.load() - due, 5s);
    }
}

TEST(STVActiveThreadManager, IdleThreadDoesNotWake) {
    struct Case {
        const char* what;
        bool simple;
        std::int32_t managerMode;
    };
    const Case cases[] = {
        {"mode 1", false, 1},
        {"mode 0", false, 0},
        {"a mode that runs nothing", false, 2},
        {"the simple manager", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running running(c.simple ? std::make_shared<STVSimpleActiveThreadManager>()
                                 : std::make_shared<STVActiveThreadManager>());
        auto worker = boundWorker(running.manager, RunLoop::kDefaultMode);
        // The kernel's thread id names the directory under /proc/self/task, so it has to be asked
        // for on the thread itself. This must come before the mode is set: in mode 0 or 2 a
        // default-mode call would not be handled and this one would wait.
        const auto tid =
            worker->performForResult<pid_t>([](SheduledArg& box) { box.setResult(gettid()); });
        ASSERT_TRUE(tid.has_value());
        running.manager->setThreadManagerMode(c.managerMode);
        // Counted after the mode is set, but the wake-up that the switch causes can still fall
        // into the measured span. The limit leaves room for it.
        const long before = contextSwitches(*tid);
        std::this_thread::sleep_for(500ms);
        const long woken = contextSwitches(*tid) - before;
        // A thread that polled in turns of 0.11 s woke more than 10 times in this span; an idle
        // one sleeps through.
        EXPECT_LT(woken, 10);
    }
}

TEST(STVActiveThreadManager, UnboundWorkerDropsItsCalls) {
    Running running(std::make_shared<STVActiveThreadManager>());
    struct Case {
        const char* what;
        bool bound;
        std::string mode;
    };
    // Each case lacks just one of the two things a worker needs, so each is shown to be required
    // by itself.
    const Case cases[] = {
        {"no container", false, std::string(RunLoop::kDefaultMode)},
        {"no mode", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        STVActiveThreadClass worker;
        if (c.bound) worker.setThreadContainer(running.manager->threadContainer());
        worker.setRunLoopMode(c.mode);
        bool ran = false;
        // The waiting form matters most here: with no thread to run the call, it must report false
        // instead of blocking.
        EXPECT_FALSE(worker.performSelector([&] { ran = true; }, true));
        EXPECT_FALSE(worker.performSelector([&] { ran = true; }, false));
        EXPECT_EQ(worker.performForResult<int>([&](SheduledArg& box) {
            ran = true;
            box.setResult(1);
        }),
                  std::nullopt);
        EXPECT_FALSE(ran);
    }

    // Unbinding, as the engine does when it stops a device.
    auto worker = boundWorker(running.manager, RunLoop::kDefaultMode);
    // Shows that the binding worked, so the refusal below comes from taking the container away.
    EXPECT_TRUE(worker->performSelector([] {}, true));
    worker->setThreadContainer(nullptr);
    EXPECT_FALSE(worker->performSelector([] {}, true));
}

TEST(STVActiveThreadManager, CallToAnEndedThreadReturnsAtOnceWithAnEmptyResult) {
    auto manager = std::make_shared<STVActiveThreadManager>();
    manager->start();
    auto worker = boundWorker(manager, RunLoop::kDefaultMode);
    // The worker keeps its container after the manager has let go of it, so the calls below are
    // refused because the loop has ended and not because the worker is unbound.
    const auto container = worker->threadContainer();
    manager->stop();
    ASSERT_TRUE(container->thread()->waitUntilFinished(kHangLimit));

    bool ran = false;
    EXPECT_EQ(worker->performForResult<int>([&](SheduledArg& box) {
        ran = true;
        box.setResult(1);
    }),
              std::nullopt);
    EXPECT_FALSE(worker->performSelector([&] { ran = true; }, false));
    EXPECT_FALSE(ran);
}

TEST(STVActiveThreadManager, WaitingCallIsReleasedWhenTheThreadEndsWithItQueued) {
    auto manager = std::make_shared<STVActiveThreadManager>();
    manager->start();
    const auto container = manager->threadContainer();
    auto worker = boundWorker(manager, RunLoop::kDefaultMode);
    auto configurator = boundWorker(manager, kActiveModeConfigurator);
    manager->setThreadManagerMode(0);
    // As above: after two configurator calls every turn runs in mode 0.
    EXPECT_TRUE(configurator->performSelector([] {}, true));
    EXPECT_TRUE(configurator->performSelector([] {}, true));

    // Starts as 0 and not empty, so the empty result checked at the end must have come from the
    // call.
    std::optional<int> result = 0;
    bool ran = false;
    std::thread waiter([&] {
        result = worker->performForResult<int>([&](SheduledArg& box) {
            ran = true;
            box.setResult(1);
        });
    });
    // Kept in a variable and checked after the join: an ASSERT failing here would leave the test
    // with the std::thread still joinable, and its destructor would end the process.
    const bool queued = eventually([&] { return container->runLoop()->pendingPerforms() == 1; });
    manager->stop();
    waiter.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(ran);
}

TEST(STVActiveThreadManager, WaitingCallMadeOnTheThreadItselfRunsAtOnce) {
    Running running(std::make_shared<STVActiveThreadManager>());
    auto configurator = boundWorker(running.manager, kActiveModeConfigurator);
    auto worker = boundWorker(running.manager, RunLoop::kDefaultMode);
    // An inner call that gave no result would show up as -1, so 5 proves that it ran, nested
    // inside the outer call and before that one returned.
    const auto answer = configurator->performForResult<int>([&](SheduledArg& outer) {
        // Running in the configurator's mode, a waiting call for the default mode would wait
        // for itself; it runs at once instead.
        outer.setResult(
            worker->performForResult<int>([](SheduledArg& inner) { inner.setResult(5); })
                .value_or(-1));
    });
    EXPECT_EQ(answer, 5);
}

TEST(STVActiveThreadManager, RunningThreadKeepsItsManagerAlive) {
    auto manager = std::make_shared<STVActiveThreadManager>();
    manager->start();
    const auto container = manager->threadContainer();
    std::weak_ptr<STVActiveThreadManager> watched = manager;
    manager.reset();
    ASSERT_FALSE(watched.expired());
    // The temporary from lock() keeps the manager alive for the length of the stop() call. After
    // that the thread's reference is the last one, and it must be gone by the time the thread
    // counts as finished. The container held by the test does not keep the manager alive.
    watched.lock()->stop();
    ASSERT_TRUE(container->thread()->waitUntilFinished(kHangLimit));
    EXPECT_TRUE(watched.expired());
}

TEST(STVActiveThreadManager, StopFromItsOwnThreadEndsTheThreadWithoutWaitingForItself) {
    auto manager = std::make_shared<STVActiveThreadManager>();
    manager->start();
    const auto container = manager->threadContainer();
    auto worker = boundWorker(manager, RunLoop::kDefaultMode);
    // Here stop() runs on the very thread it ends, so waiting for that thread would hang. The call
    // under way still completes and is reported as run.
    EXPECT_TRUE(worker->performSelector([&] { manager->stop(); }, true));
    ASSERT_TRUE(container->thread()->waitUntilFinished(kHangLimit));
    EXPECT_EQ(manager->threadContainer(), nullptr);
    manager->start();
    EXPECT_NE(manager->threadContainer(), nullptr);
    manager->stop();
}

// Calls handed to a thread that stops before running them run, in order and once each, on the
// thread of the next start: of the same manager, or of the one that replaces it, as a device's
// file-watcher and queue threads are replaced at every restart.
TEST(STVActiveThreadManager, CallsLeftUnrunByAStoppedThreadRunFirstOnTheNextThread) {
    struct Case {
        const char* name;
        bool simple;
        bool replaced;
    };
    for (const Case& c :
         {Case{"same manager", false, false}, Case{"replaced", false, true},
          Case{"simple, same", true, false}, Case{"simple, replaced", true, true}}) {
        SCOPED_TRACE(c.name);
        const auto make = [&]() -> std::shared_ptr<STVActiveThreadManager> {
            if (c.simple) return std::make_shared<STVSimpleActiveThreadManager>();
            return std::make_shared<STVActiveThreadManager>();
        };
        auto manager = make();
        manager->start();
        auto worker = boundWorker(manager, RunLoop::kDefaultMode);
        Flag busy;
        // Shared and captured by value, because these calls can outlast the thread and the manager
        // they were queued on.
        auto ran = std::make_shared<std::vector<int>>();  // touched on the threads only
        auto ranOn = std::make_shared<std::vector<std::shared_ptr<Thread>>>();
        // The thread is busy until told to stop, with the calls queued behind.
        ASSERT_TRUE(worker->performSelector(
            [&busy] {
                busy.raise();
                while (!Thread::current()->isCancelled()) std::this_thread::sleep_for(1ms);
            },
            false));
        ASSERT_TRUE(busy.wait());
        constexpr int kCalls = 100;
        for (int i = 0; i < kCalls; ++i) {
            ASSERT_TRUE(worker->performSelector(
                [ran, ranOn, i] {
                    ran->push_back(i);
                    ranOn->push_back(Thread::current());
                },
                false));
        }
        // Cancelling ends the busy call, and stop() returns once the thread has ended, so the
        // vector can be read here. That it is empty shows the calls behind were left over and not
        // hurried through during the stop.
        manager->stop();
        EXPECT_TRUE(ran->empty());

        if (c.replaced) {
            // The work is taken out before the variable is assigned, which releases the old
            // manager. It is adopted before start(), so that it stands ahead of whatever is queued
            // on the new thread.
            auto work = manager->takeUnfinishedWork();
            manager = make();
            manager->adoptWork(std::move(work));
        }
        manager->start();
        const auto container = manager->threadContainer();
        // The worker still points at the stopped thread's container and has to be bound again,
        // even when the manager is the same one.
        worker->setThreadContainer(container);
        // Behind the left-over calls: once it ran, they all did.
        EXPECT_TRUE(worker->performSelector([] {}, true));
        std::vector<int> expected(kCalls);
        for (int i = 0; i < kCalls; ++i) expected[i] = i;
        // Comparing with 0 to 99 as a whole catches a lost call, a repeated one and a changed
        // order alike.
        EXPECT_EQ(*ran, expected);
        for (const auto& thread : *ranOn) EXPECT_EQ(thread, container->thread());
        manager->stop();
    }
}

TEST(STVActiveThreadManager, StopReturnsOnceTheThreadHasEnded) {
    auto manager = std::make_shared<STVActiveThreadManager>();
    manager->start();
    const auto container = manager->threadContainer();
    manager->stop();
    // There is deliberately no wait between stop() and these checks, since stop() itself has to do
    // the waiting.
    EXPECT_TRUE(container->thread()->isFinished());
    EXPECT_FALSE(container->runLoop()->isAlive());
}
