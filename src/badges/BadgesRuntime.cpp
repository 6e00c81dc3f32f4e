/*
 * Builds the badge objects once, each after those it needs: the timer thread, a scheduler on that
 * thread's run loop, the provider using the scheduler, then the agent link started on the
 * provider. The version record shares the scheduler and posts a desktop alert through its
 * call-back. An unmount notice passes through the provider to its pool.
 */
#include "badges/BadgesRuntime.h"

#include "badges/LoadedVersionRecord.h"
#include "badges/SVAgentConnector.h"
#include "badges/SVDBPool.h"
#include "badges/SVIconProvider.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"
#include "platform/Thread.h"
#include "platform/UserAlert.h"

BadgesRuntime& BadgesRuntime::shared(SVFinderTools::MainQueue mainQueue) {
    // Never destroyed: the file manager may still draw while it exits.
    static BadgesRuntime* runtime = new BadgesRuntime(std::move(mainQueue));
    return *runtime;
}

BadgesRuntime::BadgesRuntime(SVFinderTools::MainQueue mainQueue) {
    timers_ = platform::Thread::start("badge timers", [] {
        auto& loop = platform::RunLoop::current();
        // Gives the loop something to wait on before any timer is set; otherwise the loop below
        // could spin.
        loop.addEmptySource(platform::RunLoop::kDefaultMode);
        auto self = platform::Thread::current();
        // The hour bounds only a single wait; the next one follows until the thread is cancelled.
        while (!self->isCancelled())
            loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::hours(1));
    });
    scheduler_ = std::make_shared<platform::RunLoopScheduler>(*timers_->runLoop());
    provider_ = std::make_unique<SVIconProvider>(
        scheduler_, std::make_shared<SVFinderTools>(std::move(mainQueue)));
    // Without a bus the badges stay off.
    connector_ = SVAgentConnector::start(*provider_, {});
    loadedVersion_ = std::make_unique<LoadedVersionRecord>(
        scheduler_, LoadedVersionRecord::defaultInfoPath(),
        [](const std::string& loaded, const std::string& installed) {
            platform::UserAlert::Alert alert;
            alert.header = "Restart Files to see the new badges";
            alert.message =
                "Stovari " + installed + " is installed, but Files still runs the badges of " +
                loaded +
                ". Close every Files window (or run \"nautilus -q\") and open Files again.";
            alert.staysUntilAnswered = false;
            platform::UserAlert::post(alert);
        });
}

void BadgesRuntime::volumeWillUnmount(const std::string& mountPoint) {
    provider_->pool().diskShouldBeUnmounted(mountPoint);
}
