#include "drive/DriveService.h"

#include <atomic>
#include <mutex>

#include "agent/client/STVModifiedURLCache.h"
#include "agent/client/STVService.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace {

std::atomic<platform::RunLoop*> gNetworkRunLoop{nullptr};

void networkThreadMain() {
    platform::RunLoop& loop = platform::RunLoop::current();
    // Keeps the loop waiting while no connection is scheduled.
    loop.addEmptySource(platform::RunLoop::kDefaultMode);
    for (;;) loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::seconds(1));
}

}  // namespace

platform::RunLoop& DriveService::networkRunLoop() {
    if (platform::RunLoop* loop = gNetworkRunLoop.load(std::memory_order_acquire)) return *loop;
    static std::once_flag started;
    std::call_once(started, [] {
        static std::shared_ptr<platform::Thread> thread =
            platform::Thread::start("stovari-network", networkThreadMain);
        // The thread's loop exists from its start; it is published once the thread runs it.
        gNetworkRunLoop.store(thread->runLoop().get(), std::memory_order_release);
    });
    return *gNetworkRunLoop.load(std::memory_order_acquire);
}

STVService& DriveService::defaultService() {
    static STVService* service = [] {
        STVService::Scheduling scheduling;
        scheduling.loop = &networkRunLoop();
        scheduling.paced = false;
        // The drive has no reachability monitor to tell.
        scheduling.lastRequestSuccessful = [](bool) {};
        STVModifiedURLCache::installSharedCache();
        return new STVService(std::move(scheduling));
    }();
    return *service;
}
