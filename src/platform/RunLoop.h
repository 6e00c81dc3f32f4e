#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class FdSource;
class Thread;
class Timer;

// The event loop of one thread. Every thread has exactly one (RunLoop::current()); the loop of
// the process's main thread is RunLoop::main(), reachable from any thread at any time, even
// before the main thread first asks for it. A loop lives as long as anyone holds it, but it is
// "dead" once its thread has ended: nothing runs on it any more, perform() refuses, and every
// performAndWait() still queued on it is released with false, so no caller ever blocks on a
// thread that is gone.
//
// Modes: everything on a loop (performs, timers, descriptor sources, empty sources) is scheduled
// for one mode name, and a run handles only what belongs to the mode it runs. Items scheduled for
// kCommonModes belong to every mode in the loop's set of common modes, which holds kDefaultMode
// from the start and grows with addCommonMode().
//
// runMode() handles at most one perform or descriptor source and then returns; timers that come
// due fire inside the run without ending it. A run in a mode that holds nothing at all (no
// source, no timer, no queued perform) returns kFinished at once; addEmptySource() keeps a mode
// waiting for its time limit instead. Performs run in the order they were queued within a mode.
// waitUntilReady() sleeps until one of several modes has something to handle, so a thread that
// runs modes in turns runs only those with work and never wakes without it.
//
// Only the loop's own thread runs it; perform, stop, wakeUp and the scheduling calls are
// thread-safe. Callbacks run on the loop's thread with no lock held, so they may call back into
// the loop (even run it nested).
class RunLoop : public std::enable_shared_from_this<RunLoop> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::string_view kDefaultMode = "DefaultMode";
    static constexpr std::string_view kCommonModes = "CommonModes";

    enum class RunResult {
        kFinished,       // nothing is scheduled in the mode (or the loop is dead)
        kStopped,        // stop() was called
        kTimedOut,       // the time limit passed
        kHandledSource,  // one perform or descriptor source was handled
    };

    enum class WaitResult {
        kReady,     // something in one of the modes is ready to be handled
        kWokenUp,   // wakeUp() was called
        kStopped,   // stop() was called
        kTimedOut,  // the time limit passed
        kFinished,  // the loop is dead
    };

    struct Readiness {
        WaitResult result = WaitResult::kTimedOut;
        // One entry for each mode waited on: whether it has something ready.
        std::vector<bool> ready;
    };

    RunLoop(Passkey, pid_t ownerThreadId);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    static RunLoop& current();
    static RunLoop& main();

    // True on the loop's own thread.
    bool isCurrent() const;
    // False once the loop's thread has ended.
    bool isAlive() const;

    // Runs the loop in `mode` until one source is handled, the time limit passes, the mode holds
    // nothing, or stop() is called. Only on the loop's own thread.
    RunResult runMode(std::string_view mode, Clock::time_point until);
    RunResult runMode(std::string_view mode, Clock::duration limit);

    // Blocks, handling nothing, until something scheduled in one of `modes` is ready as a run of
    // that mode would see it (a perform queued, a timer due, a descriptor ready for one of its
    // sources), wakeUp() or stop() is called, or `until` passes. Empty sources are never ready.
    // Only on the loop's own thread.
    Readiness waitUntilReady(std::span<const std::string_view> modes, Clock::time_point until);

    // Makes the current run or wait (or, when none is under way, the next one) return kStopped.
    void stop();
    // Makes a waiting run look again at what is scheduled, without ending it; ends the current
    // waitUntilReady() (or, when none waits, the next one) with kWokenUp, so a thread that
    // changed what it waits for is never left waiting for the old thing.
    void wakeUp();

    void addCommonMode(std::string_view mode);
    // A source that is never signalled: it only keeps `mode` from being empty.
    void addEmptySource(std::string_view mode);

    // Queues `fn` for `mode`; false (and nothing queued) when the loop is dead.
    bool perform(std::function<void()> fn, std::string_view mode = kCommonModes);
    // Queues `fn` and blocks until it has run: true when it ran, false when the loop is dead or
    // died with `fn` still queued. On the loop's own thread `fn` runs at once, in any mode.
    bool performAndWait(std::function<void()> fn, std::string_view mode = kCommonModes);
    // Runs `fn` once after `delay` (a one-shot timer); invalidate() on the result withdraws it.
    std::shared_ptr<Timer> performAfter(Clock::duration delay, std::function<void()> fn,
                                        std::string_view mode = kDefaultMode);

    // Performs queued so far, in every mode, run or not: a caller that noted it can tell
    // whether anything was queued since.
    std::uint64_t performsQueued() const;
    // Performs queued and not yet run, in every mode; for diagnostics.
    std::size_t pendingPerforms() const;
    // Of those, the ones whose callers block in performAndWait() until they have run.
    std::size_t pendingWaitedPerforms() const;

    // A queued perform that nobody waits for, taken off a loop that ended before running it.
    struct LeftOver {
        std::string mode;
        std::function<void()> fn;
    };
    // Ends the loop now, from its own thread, as the end of the thread would, except that the
    // queued performs nobody waits for are handed back, in the order queued, instead of dropped.
    // Waiting callers are released with false; timers and descriptor sources are dropped. A
    // thread that will be started again hands these to its next loop, so no work is lost.
    std::vector<LeftOver> retire();

  private:
    friend class FdSource;
    friend class Thread;
    friend class Timer;
    struct Perform;

    static std::shared_ptr<RunLoop> create(pid_t ownerThreadId);
    static Clock::time_point deadlineAfter(Clock::duration delay);
    static const std::shared_ptr<RunLoop>& mainLoop();
    void bindToCurrentThread();
    // Called once the loop's thread has ended. With `leftOvers`, the unwaited performs go there
    // instead of being dropped.
    void markDead(std::vector<LeftOver>* leftOvers = nullptr);

    // Everything below is guarded by mutex_.
    bool isInMode(std::string_view itemMode, std::string_view mode) const;
    bool holdsSomething(std::string_view mode) const;
    using PerformQueue = std::deque<std::shared_ptr<Perform>>;
    // Behind the performs queued before it, in its mode's queue.
    void queuePerform(std::shared_ptr<Perform> item);
    // The queue whose first perform is the next to run in `mode`; null when none is queued.
    PerformQueue* nextPerformQueue(std::string_view mode);
    // Every queued perform, in the order they were queued, leaving no queue.
    std::vector<std::shared_ptr<Perform>> takeAllPerforms();
    std::shared_ptr<Timer> earliestTimer(std::string_view mode) const;
    // The events `source` gets in a run of `mode` from what epoll reported for `fd`; 0 when none.
    unsigned readyEventsIn(const FdSource& source, int fd, std::uint32_t reported,
                           std::string_view mode) const;
    void armDescriptors(std::span<const std::string_view> modes);
    // Arms the descriptors of `modes` and waits, with the lock released, for one of them or a
    // wake-up, at most `wait`. Drains the wake-ups; answers the descriptors reported and their
    // events.
    std::vector<std::pair<int, std::uint32_t>> pollDescriptors(
        std::unique_lock<std::mutex>& lock, std::span<const std::string_view> modes,
        Clock::duration wait);
    void disarmDescriptorIfUnused(int fd);
    void changed();

    void signal();
    void drainWakeups();
    void runPerform(const std::shared_ptr<Perform>& item);
    // Runs the sources of `fd` ready in `mode`; false when there were none. Unlocks when true.
    bool dispatchDescriptor(std::unique_lock<std::mutex>& lock, int fd, std::uint32_t events,
                            std::string_view mode);

    mutable std::mutex mutex_;
    std::condition_variable performDone_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    // Set while a wake-up is written to wakeFd_ and not read yet.
    std::atomic<bool> wakePending_{false};
    std::atomic<pid_t> ownerThreadId_;
    bool dead_ = false;
    bool stopRequested_ = false;
    bool wakeRequested_ = false;
    std::set<std::string, std::less<>> commonModes_;
    std::multiset<std::string, std::less<>> emptySources_;
    // Queued performs by the mode they were queued for. A thread may leave a mode's work waiting
    // while it runs another, so finding a mode's next perform must not walk the others' queues.
    std::map<std::string, PerformQueue, std::less<>> performs_;
    std::uint64_t nextPerformOrder_ = 0;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::vector<std::shared_ptr<FdSource>> sources_;
    std::uint64_t nextTimerOrder_ = 0;
    // The descriptors registered with epoll and their events, for the modes last armed.
    std::map<int, std::uint32_t> armed_;
    std::vector<std::string> armedModes_;
    std::uint64_t generation_ = 0;
    std::uint64_t armedGeneration_ = ~std::uint64_t{0};
};

}  // namespace platform
