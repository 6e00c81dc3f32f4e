#include "agent/workers/STVActiveThreadManager.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "agent/workers/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace {
// Manager mode 1 runs both, the configurator's mode first; mode 0 runs only the first.
constexpr std::array<std::string_view, 2> kTurnModes = {kActiveModeConfigurator,
                                                        platform::RunLoop::kDefaultMode};
}  // namespace

STVActiveThreadManager::STVActiveThreadManager() = default;

STVActiveThreadManager::~STVActiveThreadManager() {
    STVActiveThreadManager::stop();
}

void STVActiveThreadManager::setThreadManagerMode(std::int32_t threadManagerMode) {
    threadManagerMode_ = threadManagerMode;
    // A thread waiting for the old mode's work looks again at once.
    if (const auto container = threadContainer()) container->runLoop()->wakeUp();
}

std::int32_t STVActiveThreadManager::threadManagerMode() const {
    return threadManagerMode_;
}

std::shared_ptr<STVThreadContainer> STVActiveThreadManager::threadContainer() const {
    std::lock_guard lock(mutex_);
    return threadContainer_;
}

void STVActiveThreadManager::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (threadContainer()) return;
    stopping_ = false;
    auto thread = platform::Thread::start("STVActiveThread",
                                          [self = shared_from_this()] { self->internalThread(); });
    std::unique_lock lock(mutex_);
    // A thread that could not be made never starts.
    startedChanged_.wait(lock, [&] { return isStarted_ || thread->isFinished(); });
}

void STVActiveThreadManager::stop() {
    const auto container = threadContainer();
    if (!container) return;
    if (container->runLoop()->isCurrent()) {
        requestStop();
        return;
    }
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!requestStop()) return;
    {
        std::unique_lock lock(mutex_);
        startedChanged_.wait(lock, [this] { return !isStarted_; });
    }
    // Until the thread has ended, what it released on the way out may still be running.
    while (!container->thread()->waitUntilFinished(std::chrono::seconds(1))) {
    }
}

STVActiveThreadManager::Work STVActiveThreadManager::takeUnfinishedWork() {
    std::lock_guard lock(mutex_);
    return std::exchange(unfinishedWork_, {});
}

void STVActiveThreadManager::adoptWork(Work work) {
    if (work.empty()) return;
    std::shared_ptr<STVThreadContainer> container;
    {
        std::lock_guard lock(mutex_);
        container = threadContainer_;
        if (!container) {
            work.insert(work.end(), std::make_move_iterator(unfinishedWork_.begin()),
                        std::make_move_iterator(unfinishedWork_.end()));
            unfinishedWork_ = std::move(work);
            return;
        }
    }
    for (auto& item : work) {
        // A thread that ended meanwhile keeps the rest for its next start.
        if (!container->runLoop()->perform(std::move(item.fn), item.mode)) {
            std::lock_guard lock(mutex_);
            unfinishedWork_.push_back(std::move(item));
        }
    }
}

bool STVActiveThreadManager::requestStop() {
    const auto container = threadContainer();
    if (!container) return false;
    stopping_ = true;
    container->thread()->cancel();
    container->runLoop()->wakeUp();
    return true;
}

void STVActiveThreadManager::enterThread() {
    auto& runLoop = platform::RunLoop::current();
    auto container = std::make_shared<STVThreadContainer>(platform::Thread::current(),
                                                          runLoop.shared_from_this());
    {
        std::lock_guard lock(mutex_);
        // What the last thread left goes first, before anyone can reach this one.
        for (auto& item : std::exchange(unfinishedWork_, {})) {
            runLoop.perform(std::move(item.fn), item.mode);
        }
        threadContainer_ = std::move(container);
        isStarted_ = true;
    }
    startedChanged_.notify_all();
}

void STVActiveThreadManager::leaveThread() {
    auto leftOver = platform::RunLoop::current().retire();
    std::shared_ptr<STVThreadContainer> container;
    {
        std::lock_guard lock(mutex_);
        unfinishedWork_.insert(unfinishedWork_.end(), std::make_move_iterator(leftOver.begin()),
                               std::make_move_iterator(leftOver.end()));
        container = std::move(threadContainer_);
        isStarted_ = false;
    }
    startedChanged_.notify_all();
}

std::span<const std::string_view> STVActiveThreadManager::modesOfTurn() const {
    switch (threadManagerMode_) {
        case 1:
            return kTurnModes;
        case 0:
            return std::span(kTurnModes).first(1);
        default:
            return {};
    }
}

void STVActiveThreadManager::runTurns() {
    auto& runLoop = platform::RunLoop::current();
    const auto thread = platform::Thread::current();
    while (!thread->isCancelled() && !stopping_) {
        const auto modes = modesOfTurn();
        const auto readiness =
            runLoop.waitUntilReady(modes, platform::RunLoop::Clock::time_point::max());
        for (std::size_t i = 0; i < modes.size() && !stopping_; ++i) {
            // A mode the manager left while the thread waited, or during this turn, is not run.
            const auto current = modesOfTurn();
            if (readiness.ready[i] && std::ranges::find(current, modes[i]) != current.end()) {
                // No time to wait: the mode has something ready, and whatever comes next is
                // caught by the next wait.
                runLoop.runMode(modes[i], platform::RunLoop::Clock::duration::zero());
            }
        }
    }
}

void STVActiveThreadManager::internalThread() {
    auto& runLoop = platform::RunLoop::current();
    enterThread();
    // Never signalled: they keep a run of either mode nested in a call waiting for its time
    // limit instead of returning at once.
    runLoop.addEmptySource(kActiveModeConfigurator);
    runLoop.addEmptySource(platform::RunLoop::kDefaultMode);
    runLoop.addCommonMode(kActiveModeConfigurator);
    runLoop.addCommonMode(platform::RunLoop::kDefaultMode);
    runTurns();
    leaveThread();
}
