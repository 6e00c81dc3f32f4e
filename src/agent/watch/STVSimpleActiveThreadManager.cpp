#include "agent/watch/STVSimpleActiveThreadManager.h"

#include <chrono>

#include "agent/watch/STVThreadContainer.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace {
constexpr auto kSlice = std::chrono::duration_cast<platform::RunLoop::Clock::duration>(
    std::chrono::duration<float>(1.0f));
}  // namespace

void STVSimpleActiveThreadManager::stop() {
    if (const auto container = threadContainer()) {
        // The flags go first: a thread woken before it could see them would start another
        // full run, and stop() would wait for that.
        requestStop();
        container->runLoop()->perform([this] { wakeupselector(); });
    }
    STVActiveThreadManager::stop();
}

void STVSimpleActiveThreadManager::internalThread() {
    auto& runLoop = platform::RunLoop::current();
    const auto thread = platform::Thread::current();
    enterThread();

    runLoop.addEmptySource(platform::RunLoop::kDefaultMode);
    runLoop.addCommonMode(platform::RunLoop::kDefaultMode);

    while (!thread->isCancelled() && !stopping_) {
        if (!stopping_) runLoop.runMode(platform::RunLoop::kDefaultMode, kSlice);
    }
    leaveThread();
}
