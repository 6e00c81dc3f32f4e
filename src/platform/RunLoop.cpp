/*
 * Runs one thread's work (queued functions, timers and descriptor callbacks), each item filed
 * under a mode and considered only while the loop runs or waits in a matching one. Other threads
 * change the lists under the mutex and then signal an eventfd, which ends the owner's epoll wait.
 * A run looks first at queued functions, then at due timers, then at descriptors, and starts over
 * after each wait because anything may have changed meanwhile. Callbacks are called with the mutex
 * released, so they may use the loop themselves. A loop marked dead takes no more functions and
 * lets go the callers waiting on it.
 */
#include "platform/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/FdSource.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

namespace platform {

// One queued function. The queue and a caller in performAndWait() share it, so the caller can
// still read the outcome after the loop has dropped it: `done` ends the wait, and `ran` tells a
// function that was called from one dropped with a dying loop.
struct RunLoop::Perform {
    std::string mode;
    std::function<void()> fn;
    std::uint64_t order = 0;  // across the modes' queues: which was queued first
    // Set before the item is queued and not changed afterwards, so it is read without the lock.
    bool waited = false;
    bool done = false;  // guarded by the loop's mutex
    bool ran = false;   // guarded by the loop's mutex
};

namespace {

pid_t currentThreadId() {
    thread_local const pid_t id = gettid();
    return id;
}

std::uint32_t epollEventsFor(unsigned events) {
    std::uint32_t result = 0;
    if (events & FdSource::kReadable) result |= EPOLLIN;
    if (events & FdSource::kWritable) result |= EPOLLOUT;
    return result;
}

// The events a source watching `wanted` gets from what epoll reported.
unsigned readyEventsFor(std::uint32_t reported, unsigned wanted) {
    // epoll reports errors and hang-ups without being asked. They count as ready in whichever
    // direction the source watches, so that its next read or write meets the error: a source
    // watching only kWritable gets kWritable on EPOLLHUP.
    const bool failed = reported & (EPOLLERR | EPOLLHUP);
    unsigned ready = 0;
    if ((wanted & FdSource::kReadable) && (failed || (reported & EPOLLIN))) {
        ready |= FdSource::kReadable;
    }
    if ((wanted & FdSource::kWritable) && (failed || (reported & EPOLLOUT))) {
        ready |= FdSource::kWritable;
    }
    return ready;
}

int epollTimeout(RunLoop::Clock::duration wait) {
    if (wait <= RunLoop::Clock::duration::zero()) return 0;
    // Rounded up, so the loop never wakes just before a deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // A wait too long for an int, such as one towards time_point::max(), becomes -1, which epoll
    // takes as no time limit. The rounding above turns 1.2 ms into 2.
    return ms > INT_MAX ? -1 : static_cast<int>(ms);
}

}  // namespace

RunLoop::RunLoop(Passkey, pid_t ownerThreadId)
    : ownerThreadId_(ownerThreadId), commonModes_{std::string(kDefaultMode)} {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The wake descriptor stays registered as long as the loop lives and is not entered in armed_,
    // so armDescriptors() does not remove it with the unwanted ones.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd_;
    if (epollFd_ < 0 || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        // Without a way to wait the loop can do nothing; as a dead loop it at least never
        // blocks anyone.
        std::fprintf(stderr, "RunLoop: cannot set up epoll: %s\n", std::strerror(errno));
        dead_ = true;
    }
}

RunLoop::~RunLoop() {
    // Others may hold timers and sources beyond the life of the loop, so they are marked as no
    // longer valid.
    for (auto& timer : timers_) timer->valid_ = false;
    for (auto& source : sources_) source->valid_ = false;
    if (wakeFd_ >= 0) close(wakeFd_);
    if (epollFd_ >= 0) close(epollFd_);
}

std::shared_ptr<RunLoop> RunLoop::create(pid_t ownerThreadId) {
    return std::make_shared<RunLoop>(Passkey{}, ownerThreadId);
}

const std::shared_ptr<RunLoop>& RunLoop::mainLoop() {
    // The main thread is the one whose id is the process id. Never destroyed: work still running
    // on other threads while the process exits (a read its file system answers late) may post
    // its answer to the loop after the main function returned.
    static const auto* loop = new std::shared_ptr<RunLoop>(create(getpid()));
    return *loop;
}

RunLoop& RunLoop::current() {
    return *Thread::current()->runLoop();
}

RunLoop& RunLoop::main() {
    return *mainLoop();
}

void RunLoop::bindToCurrentThread() {
    ownerThreadId_ = currentThreadId();
}

bool RunLoop::isCurrent() const {
    return ownerThreadId_ == currentThreadId();
}

bool RunLoop::isAlive() const {
    std::lock_guard lock(mutex_);
    return !dead_;
}

RunLoop::Clock::time_point RunLoop::deadlineAfter(Clock::duration delay) {
    const auto now = Clock::now();
    // Compared before adding, since the sum could overflow: a delay of duration::max() gives
    // time_point::max(), that is, no deadline.
    if (delay >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + delay;
}

RunLoop::RunResult RunLoop::runMode(std::string_view mode, Clock::duration limit) {
    return runMode(mode, deadlineAfter(limit));
}

// Returns after one queued function or the callbacks of one descriptor. Timers do not end the run,
// so several may fire before it returns.
RunLoop::RunResult RunLoop::runMode(std::string_view mode, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    // Even a run whose time limit has already passed looks once at the descriptors.
    bool polled = false;
    for (;;) {
        if (dead_) return RunResult::kFinished;
        // Looked at before the queue, so functions still queued stay there for a later run.
        if (stopRequested_) {
            stopRequested_ = false;
            return RunResult::kStopped;
        }

        if (auto* queue = nextPerformQueue(mode)) {
            // Taken off the queue before it is called, so a run nested inside the function does
            // not meet it again.
            auto item = std::move(queue->front());
            queue->pop_front();
            // The queue may be that of the common modes, so the key is the item's own mode and not
            // the mode being run. `queue` must not be used after this.
            if (queue->empty()) performs_.erase(item->mode);
            lock.unlock();
            runPerform(item);
            return RunResult::kHandledSource;
        }

        const auto now = Clock::now();
        auto timer = earliestTimer(mode);
        if (timer && timer->fireDate() <= now) {
            std::shared_ptr<const Timer::Callback> callback;
            if (timer->repeats()) {
                // A timer that fell behind fires once and keeps to its original beat.
                auto next = timer->fireDate() + timer->interval_;
                // With a fire date of 100, an interval of 10 and now at 137, next is first 110; 27
                // / 10 + 1 = 3 more intervals make it 140, the first beat after now.
                if (next <= now) next += timer->interval_ * ((now - next) / timer->interval_ + 1);
                // Moved on before the callback is called, so a run nested in the callback does not
                // find the timer still due.
                timer->fireDate_ = next.time_since_epoch().count();
                callback = timer->callback_;
            } else {
                // A one-shot timer is invalid and off the list by the time its callback runs, and
                // its callback is taken from it, so that it cannot fire twice.
                timer->valid_ = false;
                std::erase(timers_, timer);
                callback = std::move(timer->callback_);
            }
            lock.unlock();
            if (callback) (*callback)(*timer);
            // Let go before locking again: destroying what the callback captured may call back
            // into the loop, and the mutex would then be taken twice by one thread.
            callback.reset();
            lock.lock();
            continue;
        }

        // The queue is empty at this point, so only a timer or a source can keep the run waiting.
        // A thread that waits just for functions from other threads needs addEmptySource() in the
        // mode.
        if (!timer && !holdsSomething(mode)) return RunResult::kFinished;
        if (now >= until && polled) return RunResult::kTimedOut;

        const auto wakeAt = timer ? std::min(until, timer->fireDate()) : until;
        const auto reported = pollDescriptors(lock, {&mode, 1}, wakeAt - now);
        polled = true;
        for (const auto& [fd, events] : reported) {
            // The first descriptor that has a source ends the run. The others are not lost: the
            // registrations are level-triggered, so the next wait reports them again.
            if (dispatchDescriptor(lock, fd, events, mode)) return RunResult::kHandledSource;
        }
    }
}

// Runs nothing itself; it marks, by position in `modes`, which modes have a queued function, a due
// timer or a ready descriptor, for the caller to run. Unlike runMode() it also ends on wakeUp(),
// and it goes on waiting when the modes hold nothing at all.
RunLoop::Readiness RunLoop::waitUntilReady(std::span<const std::string_view> modes,
                                           Clock::time_point until) {
    Readiness readiness{WaitResult::kTimedOut, std::vector<bool>(modes.size(), false)};
    const auto answer = [&](WaitResult result) {
        readiness.result = result;
        return readiness;
    };
    std::unique_lock lock(mutex_);
    // As with a run, even a wait whose time limit has already passed looks once at the
    // descriptors.
    bool polled = false;
    for (;;) {
        if (dead_) return answer(WaitResult::kFinished);
        if (stopRequested_) {
            stopRequested_ = false;
            return answer(WaitResult::kStopped);
        }
        // The request stays until a wait takes it, so a wakeUp() made before the wait ends it at
        // once. runMode() does not look at it.
        if (wakeRequested_) {
            wakeRequested_ = false;
            return answer(WaitResult::kWokenUp);
        }

        const auto now = Clock::now();
        auto wakeAt = until;
        bool anyReady = false;
        // The loop goes through all the modes even after finding one ready, so each gets its mark.
        // Descriptors are polled only if none is ready here, so a mode with nothing but a ready
        // descriptor may stay unmarked in this answer.
        for (std::size_t i = 0; i < modes.size(); ++i) {
            const bool queued = nextPerformQueue(modes[i]) != nullptr;
            const auto timer = earliestTimer(modes[i]);
            if (queued || (timer && timer->fireDate() <= now)) readiness.ready[i] = anyReady = true;
            if (timer) wakeAt = std::min(wakeAt, timer->fireDate());
        }
        if (anyReady) return answer(WaitResult::kReady);
        if (now >= until && polled) return answer(WaitResult::kTimedOut);

        const auto reported = pollDescriptors(lock, modes, wakeAt - now);
        polled = true;
        for (const auto& [fd, events] : reported) {
            for (std::size_t m = 0; m < modes.size(); ++m) {
                const bool ready =
                    std::any_of(sources_.begin(), sources_.end(), [&](const auto& source) {
                        return readyEventsIn(*source, fd, events, modes[m]) != 0;
                    });
                if (ready) readiness.ready[m] = anyReady = true;
            }
        }
        if (anyReady) return answer(WaitResult::kReady);
    }
}

// Called and left with the lock held, but released during the wait, so what the caller read from
// the lists before is out of date afterwards. An empty result is normal: the time passed, a signal
// interrupted the wait, or only the wake descriptor was ready. Callers then go round again.
std::vector<std::pair<int, std::uint32_t>> RunLoop::pollDescriptors(
    std::unique_lock<std::mutex>& lock, std::span<const std::string_view> modes,
    Clock::duration wait) {
    armDescriptors(modes);
    lock.unlock();
    // At most eight descriptors are taken at a time; more ready ones come with a later wait.
    epoll_event events[8];
    const int count = epoll_wait(epollFd_, events, 8, epollTimeout(wait));
    lock.lock();
    std::vector<std::pair<int, std::uint32_t>> reported;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.fd == wakeFd_) {
            drainWakeups();
        } else {
            reported.emplace_back(int{events[i].data.fd}, std::uint32_t{events[i].events});
        }
    }
    return reported;
}

// Returns false with the lock still held when no source in the mode wants the events, and true
// with the lock released once callbacks had their turn. The caller relies on this: it goes on
// using the lists after false and returns after true.
bool RunLoop::dispatchDescriptor(std::unique_lock<std::mutex>& lock, int fd, std::uint32_t events,
                                 std::string_view mode) {
    // Collected first, with references that keep the sources alive, because the callbacks run
    // unlocked and may add or remove sources while the loop over them goes on.
    std::vector<std::pair<std::shared_ptr<FdSource>, unsigned>> ready;
    for (const auto& source : sources_) {
        if (const unsigned r = readyEventsIn(*source, fd, events, mode))
            ready.emplace_back(source, r);
    }
    if (ready.empty()) return false;
    for (auto& [source, readyEvents] : ready) {
        // Looked up again under the lock: an earlier callback may have removed the source.
        auto callback = source->valid_ ? source->callback_ : nullptr;
        lock.unlock();
        if (callback) (*callback)(fd, readyEvents);
        callback.reset();
        lock.lock();
    }
    lock.unlock();
    return true;
}

void RunLoop::runPerform(const std::shared_ptr<Perform>& item) {
    // Even when `fn` throws, a waiting caller is released.
    struct Finish {
        RunLoop& loop;
        const std::shared_ptr<Perform>& item;
        ~Finish() {
            // Destroyed before `done` is set and without the lock: when the waiting caller goes
            // on, nothing the function captured is left, and destructors may use the loop.
            item->fn = nullptr;
            {
                std::lock_guard lock(loop.mutex_);
                item->done = true;
                item->ran = true;
            }
            if (item->waited) loop.performDone_.notify_all();
        }
    } finish{*this, item};
    item->fn();
}

// The request is kept until a run or a wait takes it, so one made while the loop is idle ends the
// next run or wait at once. It ends only one: of nested runs, the innermost.
void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    signal();
}

void RunLoop::wakeUp() {
    {
        std::lock_guard lock(mutex_);
        wakeRequested_ = true;
    }
    signal();
}

void RunLoop::addCommonMode(std::string_view mode) {
    {
        std::lock_guard lock(mutex_);
        commonModes_.emplace(mode);
        // The sources are the same, but those filed under the common modes now belong to this mode
        // too, so the set of watched descriptors has to be worked out anew.
        changed();
    }
    signal();
}

// Adds something that never becomes ready. It only makes holdsSomething() true, so a run in the
// mode waits instead of finishing.
void RunLoop::addEmptySource(std::string_view mode) {
    {
        std::lock_guard lock(mutex_);
        if (dead_) return;
        emptySources_.emplace(mode);
        changed();
    }
    signal();
}

// True means queued, not called: a loop that dies first drops the function or hands it over
// through retire().
bool RunLoop::perform(std::function<void()> fn, std::string_view mode) {
    if (!fn) return false;
    auto item = std::make_shared<Perform>(Perform{std::string(mode), std::move(fn)});
    {
        std::lock_guard lock(mutex_);
        if (dead_) return false;
        queuePerform(std::move(item));
    }
    signal();
    return true;
}

// False when the function was not called: it was empty, or the loop was dead or died first. A loop
// that lives but does not run the mode keeps the caller waiting.
bool RunLoop::performAndWait(std::function<void()> fn, std::string_view mode) {
    if (!fn) return false;
    // Waiting on the loop's own thread would never end, so the function is called directly,
    // whatever the mode and ahead of what is queued.
    if (isCurrent()) {
        if (!isAlive()) return false;
        fn();
        return true;
    }
    auto item = std::make_shared<Perform>(Perform{std::string(mode), std::move(fn)});
    item->waited = true;
    std::unique_lock lock(mutex_);
    if (dead_) return false;
    queuePerform(item);
    lock.unlock();
    signal();
    lock.lock();
    // One condition serves all waiting callers, so each is woken when any item is done and looks
    // at its own.
    performDone_.wait(lock, [&] { return item->done; });
    return item->ran;
}

std::shared_ptr<Timer> RunLoop::performAfter(Clock::duration delay, std::function<void()> fn,
                                             std::string_view mode) {
    return Timer::scheduleOnce(
        *this, delay, [fn = std::move(fn)](Timer&) { fn(); }, mode);
}

// The number rises by one with each function queued and does not fall when functions run. Those
// that performAndWait() calls directly are not counted.
std::uint64_t RunLoop::performsQueued() const {
    std::lock_guard lock(mutex_);
    return nextPerformOrder_;
}

std::size_t RunLoop::pendingPerforms() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [mode, queue] : performs_) count += queue.size();
    return count;
}

std::size_t RunLoop::pendingWaitedPerforms() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [mode, queue] : performs_) {
        count += std::count_if(queue.begin(), queue.end(),
                               [](const auto& item) { return item->waited; });
    }
    return count;
}

// Ends the loop and returns, in the order queued, the functions nobody waits for, so that the
// caller can queue them elsewhere. A loop already dead gives an empty list.
std::vector<RunLoop::LeftOver> RunLoop::retire() {
    std::vector<LeftOver> leftOvers;
    markDead(&leftOvers);
    return leftOvers;
}

// Works in three steps: empties the loop under the lock, destroys the functions without it, then
// takes it again to release the waiting callers. Captured objects may call the loop from their
// destructors, which would deadlock under the lock.
void RunLoop::markDead(std::vector<LeftOver>* leftOvers) {
    std::vector<std::shared_ptr<Perform>> performs;
    std::vector<std::shared_ptr<Timer>> timers;
    std::vector<std::shared_ptr<FdSource>> sources;
    {
        std::lock_guard lock(mutex_);
        if (dead_) return;
        // Set in the same locked section that empties the queue: a function queued before is among
        // those taken here, and one that comes later is refused.
        dead_ = true;
        performs = takeAllPerforms();
        timers.swap(timers_);
        sources.swap(sources_);
        for (auto& timer : timers) timer->valid_ = false;
        for (auto& source : sources) source->valid_ = false;
        for (const auto& [fd, events] : armed_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        armed_.clear();
        emptySources_.clear();
    }
    if (leftOvers) {
        for (auto& item : performs) {
            // Functions with a waiting caller are not handed over, since that caller is told they
            // did not run and may already have left the scope they refer to.
            if (!item->waited && item->fn)
                leftOvers->push_back({std::move(item->mode), std::move(item->fn)});
        }
    }
    // What the dropped items captured is released here, on the dying thread, before the
    // waiting callers go on.
    for (auto& item : performs) item->fn = nullptr;
    std::vector<std::shared_ptr<const Timer::Callback>> timerCallbacks;
    std::vector<std::shared_ptr<const FdSource::Callback>> sourceCallbacks;
    {
        std::lock_guard lock(mutex_);
        for (auto& item : performs) item->done = true;
        // Moved out under the lock, since a dispatch reads the callbacks under it, but destroyed
        // only when the two lists go at the end of the method, after the lock is released.
        for (auto& timer : timers) timerCallbacks.push_back(std::move(timer->callback_));
        for (auto& source : sources) sourceCallbacks.push_back(std::move(source->callback_));
    }
    performDone_.notify_all();
}

// Works in one direction: an item of the common modes belongs to each mode in the set, but a run
// in kCommonModes itself sees only items filed under that very name.
bool RunLoop::isInMode(std::string_view itemMode, std::string_view mode) const {
    return itemMode == mode || (itemMode == kCommonModes && commonModes_.contains(mode));
}

// Timers are left out; runMode() has looked for one before it asks.
bool RunLoop::holdsSomething(std::string_view mode) const {
    const auto inMode = [&](std::string_view itemMode) { return isInMode(itemMode, mode); };
    return std::any_of(emptySources_.begin(), emptySources_.end(), inMode) ||
           std::any_of(sources_.begin(), sources_.end(),
                       [&](const auto& source) { return inMode(source->mode_); });
}

// Needs the lock held: numbering and queueing in one step keep each queue sorted by `order`, so
// its front is its oldest item.
void RunLoop::queuePerform(std::shared_ptr<Perform> item) {
    item->order = nextPerformOrder_++;
    auto& queue = performs_[item->mode];
    queue.push_back(std::move(item));
}

// Picks between the mode's own queue and that of the common modes by the older front: with 7 at
// the front of one and 4 at the front of the other, the one with 4 goes first. Functions thus run
// in the order queued, whichever of the two names they were filed under.
RunLoop::PerformQueue* RunLoop::nextPerformQueue(std::string_view mode) {
    PerformQueue* next = nullptr;
    const auto consider = [&](std::string_view itemMode) {
        const auto queue = performs_.find(itemMode);
        if (queue == performs_.end() || queue->second.empty()) return;
        if (!next || queue->second.front()->order < next->front()->order) next = &queue->second;
    };
    consider(mode);
    if (mode != kCommonModes && commonModes_.contains(mode)) consider(kCommonModes);
    return next;
}

std::vector<std::shared_ptr<RunLoop::Perform>> RunLoop::takeAllPerforms() {
    std::vector<std::shared_ptr<Perform>> all;
    for (auto& [mode, queue] : performs_) {
        all.insert(all.end(), std::make_move_iterator(queue.begin()),
                   std::make_move_iterator(queue.end()));
    }
    performs_.clear();
    // Collected mode by mode, so the order across the modes has to be restored.
    std::ranges::sort(all, {}, [](const auto& item) { return item->order; });
    return all;
}

std::shared_ptr<Timer> RunLoop::earliestTimer(std::string_view mode) const {
    std::shared_ptr<Timer> earliest;
    for (const auto& timer : timers_) {
        if (!isInMode(timer->mode_, mode)) continue;
        // Of timers due at the same moment the one with the lower order_ goes first, so the choice
        // does not depend on their place in the list.
        if (!earliest || timer->fireDate() < earliest->fireDate() ||
            (timer->fireDate() == earliest->fireDate() && timer->order_ < earliest->order_)) {
            earliest = timer;
        }
    }
    return earliest;
}

unsigned RunLoop::readyEventsIn(const FdSource& source, int fd, std::uint32_t reported,
                                std::string_view mode) const {
    if (source.fd_ != fd || !isInMode(source.mode_, mode)) return 0;
    return readyEventsFor(reported, source.events_);
}

// Brings the epoll set in line with the sources of the given modes, changing only what differs. It
// runs before each wait, so it returns at once when neither the modes nor the generation changed;
// whatever alters the outcome must therefore call changed().
void RunLoop::armDescriptors(std::span<const std::string_view> modes) {
    if (armedGeneration_ == generation_ && std::ranges::equal(armedModes_, modes)) return;
    std::map<int, std::uint32_t> wanted;
    for (const auto& source : sources_) {
        const bool inModes = std::any_of(modes.begin(), modes.end(), [&](std::string_view mode) {
            return isInMode(source->mode_, mode);
        });
        // epoll keeps one registration for a descriptor, so the wishes of its sources are joined:
        // one reading and one writing source on descriptor 5 give EPOLLIN | EPOLLOUT. A source
        // that wants no events is left out, as epoll would still report its errors and hang-ups
        // and keep ending the wait.
        if (source->events_ != 0 && inModes) wanted[source->fd_] |= epollEventsFor(source->events_);
    }
    // Descriptors of other modes must go, or a ready one that nobody handles in these modes would
    // end each wait at once.
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->first, nullptr);
            it = armed_.erase(it);
        }
    }
    for (const auto& [fd, events] : wanted) {
        const auto armed = armed_.find(fd);
        if (armed != armed_.end() && armed->second == events) continue;
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        const int op = armed == armed_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (epoll_ctl(epollFd_, op, fd, &event) != 0) {
            // Our record and the kernel's can differ when a descriptor was closed and its number
            // reused; the other operation then applies.
            if (errno == EEXIST) epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
            if (errno == ENOENT) epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
        }
        armed_[fd] = events;
    }
    armedModes_.assign(modes.begin(), modes.end());
    armedGeneration_ = generation_;
}

// The source being removed must already be off sources_, or it counts as a user itself. A
// descriptor that another source shares stays registered.
void RunLoop::disarmDescriptorIfUnused(int fd) {
    const bool used = std::any_of(sources_.begin(), sources_.end(),
                                  [fd](const auto& source) { return source->fd_ == fd; });
    const auto armed = armed_.find(fd);
    if (!used && armed != armed_.end()) {
        // Before the caller may close the descriptor, so a new one with its number starts clean.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        armed_.erase(armed);
    }
}

void RunLoop::changed() {
    ++generation_;
}

void RunLoop::signal() {
    // The loop's own thread is not waiting: it looks at what changed before it next waits. And
    // a wake-up the loop has not read yet needs no second one: it looks at everything once it
    // has read it. (What changed was changed under the lock before this call.)
    if (wakeFd_ < 0 || isCurrent() || wakePending_.exchange(true)) return;
    const std::uint64_t one = 1;
    // The result can be ignored: this write would block only with the counter at its limit, and
    // then the descriptor is readable anyway.
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof one);
}

void RunLoop::drainWakeups() {
    // Under the lock, read first: a caller that finds the flag still set in between made its
    // change before the lock was taken, so the loop sees it.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(wakeFd_, &count, sizeof count);
    // Cleared before the read, the flag could be set again by a caller whose write that read then
    // swallows. It would stay set with nothing left to read, and later signals would be skipped.
    wakePending_.store(false);
}

}  // namespace platform
