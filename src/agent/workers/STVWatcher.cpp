#include "agent/workers/STVWatcher.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"
#include "platform/Thread.h"

// One run between start() and stop(). Call-backs hold it weakly, so a stopped run's timers,
// should one still fire, find it gone or marked stopped and do nothing.
struct STVWatcher::Session {
    explicit Session(STVWatcher* owner) : watcher(owner) {}

    STVWatcher* const watcher;
    std::mutex mutex;  // the fields below
    std::shared_ptr<platform::Scheduler> scheduler;
    std::shared_ptr<platform::Scheduler::Task> next;
    std::optional<platform::Scheduler::Clock::time_point> holdUntil;
    // When the pass armed is due, and the earliest pass asked for by passWithin.
    std::optional<platform::Scheduler::Clock::time_point> nextAt;
    std::optional<platform::Scheduler::Clock::time_point> wakeAt;
    bool shouldFire = false;
    bool stopped = false;
};

STVWatcher::~STVWatcher() {
    stop();
}

void STVWatcher::setScheduler(std::shared_ptr<platform::Scheduler> scheduler) {
    std::lock_guard lock(mutex_);
    givenScheduler_ = std::move(scheduler);
}

bool STVWatcher::isStarted() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

void STVWatcher::start() {
    std::lock_guard lock(mutex_);
    if (session_) return;
    auto session = std::make_shared<Session>(this);
    session_ = session;
    if (givenScheduler_) {
        {
            std::lock_guard sessionLock(session->mutex);
            session->scheduler = givenScheduler_;
        }
        schedulePass(session, Duration::zero());
        return;
    }
    localThread_ = platform::Thread::start("STVWatcher", [session] {
        auto& loop = platform::RunLoop::current();
        // Keeps the loop waiting between stop's cancel and its wake-up instead of spinning.
        loop.addEmptySource(platform::RunLoop::kDefaultMode);
        auto scheduler = std::make_shared<platform::RunLoopScheduler>(loop);
        {
            std::lock_guard sessionLock(session->mutex);
            session->scheduler = scheduler;
        }
        schedulePass(session, Duration::zero());
        const auto& thread = platform::Thread::current();
        while (!thread->isCancelled())
            loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::hours(1));
        std::lock_guard sessionLock(session->mutex);
        platform::Scheduler::cancel(session->next);
        session->scheduler.reset();
    });
    localRunLoop_ = localThread_->runLoop();
}

void STVWatcher::stop() {
    std::shared_ptr<Session> session;
    std::shared_ptr<platform::Thread> thread;
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        session = std::move(session_);
        thread = std::move(localThread_);
        loop = std::move(localRunLoop_);
    }
    if (!session) return;
    {
        std::lock_guard sessionLock(session->mutex);
        session->stopped = true;
        platform::Scheduler::cancel(session->next);
    }
    if (!thread) return;
    thread->cancel();
    loop->stop();
    while (!thread->waitUntilFinished(std::chrono::seconds(1))) loop->stop();
}

std::uint64_t STVWatcher::localAwaitTime() const {
    std::lock_guard lock(mutex_);
    return localAwaitTime_;
}

void STVWatcher::sleep() {
    std::lock_guard lock(mutex_);
    localAwaitTime_ = clamp(localAwaitTime_ * 2, kShortestWait, kLongestWait);
}

void STVWatcher::awake() {
    std::lock_guard lock(mutex_);
    localAwaitTime_ = kShortestWait;
}

std::shared_ptr<STVWatcher::Session> STVWatcher::currentSession() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void STVWatcher::fireAfter(Duration delay) {
    const auto session = currentSession();
    if (!session) return;
    std::shared_ptr<platform::Scheduler> scheduler;
    {
        std::lock_guard sessionLock(session->mutex);
        if (session->stopped) return;
        const bool pending = std::exchange(session->shouldFire, true);
        if (delay > Duration::zero()) {
            const auto now =
                session->scheduler ? session->scheduler->now() : platform::Scheduler::Clock::now();
            const auto until = now + delay;
            if (!session->holdUntil || *session->holdUntil < until) session->holdUntil = until;
        }
        // A request not yet taken up (an operation's end and its row's settling, told close
        // together) is answered by the pass that one brings, with the hold set here.
        if (pending) return;
        scheduler = session->scheduler;
    }
    // The own thread's first pass is still to come and sees the request.
    if (!scheduler) return;
    // On the scheduler's thread, so that a pass running now is not cut short and its own next
    // wait is the one replaced.
    std::weak_ptr<Session> weak = session;
    scheduler->perform([weak] {
        auto fired = weak.lock();
        if (!fired) return;
        {
            std::lock_guard sessionLock(fired->mutex);
            if (!fired->shouldFire || fired->stopped) return;
            fired->shouldFire = false;
        }
        fired->watcher->awake();
        // Already on the scheduler's thread, between passes: the pass runs here, rather than
        // after one more timer set for now.
        runPass(fired);
    });
}

void STVWatcher::passWithin(Duration delay) {
    const auto session = currentSession();
    if (!session) return;
    std::shared_ptr<platform::Scheduler> scheduler;
    {
        std::lock_guard sessionLock(session->mutex);
        if (session->stopped || !session->scheduler) return;
        const auto at = session->scheduler->now() + std::max(delay, Duration::zero());
        // Asked for already, or the pass due comes first and its end sees the request: most
        // calls (one a journal row written) end here, without a call to the scheduler.
        if (session->wakeAt && *session->wakeAt <= at) return;
        session->wakeAt = at;
        if (session->nextAt && *session->nextAt <= at) return;
        scheduler = session->scheduler;
    }
    // On the scheduler's thread, as fireAfter, so that a pass running now is not cut short.
    std::weak_ptr<Session> weak = session;
    scheduler->perform([weak] {
        auto woken = weak.lock();
        if (!woken) return;
        std::lock_guard sessionLock(woken->mutex);
        if (woken->stopped || !woken->wakeAt) return;
        if (woken->nextAt && *woken->nextAt <= *woken->wakeAt) return;
        armLocked(woken, std::max(*woken->wakeAt - woken->scheduler->now(), Duration::zero()));
    });
}

std::uint64_t STVWatcher::clamp(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
    if (value >= max) return max;
    if (value < min) return min;
    return value;
}

void STVWatcher::schedulePass(const std::shared_ptr<Session>& session, Duration delay) {
    std::lock_guard sessionLock(session->mutex);
    armLocked(session, delay);
}

void STVWatcher::armLocked(const std::shared_ptr<Session>& session, Duration delay) {
    if (session->stopped || !session->scheduler) return;
    platform::Scheduler::cancel(session->next);
    session->nextAt = session->scheduler->now() + delay;
    std::weak_ptr<Session> weak = session;
    session->next = session->scheduler->after(delay, [weak] {
        if (auto current = weak.lock()) runPass(current);
    });
}

void STVWatcher::runPass(const std::shared_ptr<Session>& session) {
    {
        std::lock_guard sessionLock(session->mutex);
        if (session->stopped) return;
        session->shouldFire = false;
        if (session->holdUntil) {
            const auto now = session->scheduler->now();
            if (now < *session->holdUntil) {
                armLocked(session, *session->holdUntil - now);
                return;
            }
            session->holdUntil.reset();
        }
        if (session->wakeAt && *session->wakeAt <= session->scheduler->now())
            session->wakeAt.reset();
    }
    session->watcher->doIdle();
    Duration wait = std::chrono::seconds(session->watcher->localAwaitTime());
    std::lock_guard sessionLock(session->mutex);
    if (session->stopped || !session->scheduler) return;
    if (session->wakeAt)
        wait = std::min(wait,
                        std::max(*session->wakeAt - session->scheduler->now(), Duration::zero()));
    armLocked(session, wait);
}

platform::Scheduler::WallClock::time_point STVWatcher::date() const {
    std::lock_guard guard(mutex_);
    return givenScheduler_ ? givenScheduler_->date() : platform::Scheduler::WallClock::now();
}

platform::Scheduler::Clock::time_point STVWatcher::now() const {
    std::lock_guard guard(mutex_);
    return givenScheduler_ ? givenScheduler_->now() : platform::Scheduler::Clock::now();
}
