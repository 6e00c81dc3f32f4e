#include "agent/workers/STVSimpleActiveThreadManager.h"

#include "agent/workers/STVThreadContainer.h"
#include "platform/RunLoop.h"

void STVSimpleActiveThreadManager::stop() {
    if (const auto container = threadContainer()) {
        // The flags go first (requestStop() sets them, then wakes the thread), so the thread
        // woken by the empty call leaves its loop instead of waiting again.
        requestStop();
        container->runLoop()->perform(&STVSimpleActiveThreadManager::wakeupselector);
    }
    STVActiveThreadManager::stop();
}

std::span<const std::string_view> STVSimpleActiveThreadManager::modesOfTurn() const {
    static constexpr std::string_view kModes[] = {platform::RunLoop::kDefaultMode};
    return kModes;
}

void STVSimpleActiveThreadManager::internalThread() {
    auto& runLoop = platform::RunLoop::current();
    enterThread();
    runLoop.addEmptySource(platform::RunLoop::kDefaultMode);
    runLoop.addCommonMode(platform::RunLoop::kDefaultMode);
    runTurns();
    leaveThread();
}
