// stovari-daemon: the root daemon, started by the system manager (stovari-daemon.service).
// It runs until it is stopped; the agents it started are units of their own and stay.
#include <chrono>
#include <cstdio>

#include "daemon/AppDelegate.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

int main() {
    platform::RunLoop& loop = platform::RunLoop::main();
    AppDelegate delegate;
    if (!delegate.applicationDidFinishLaunching()) {
        std::fprintf(stderr, "stovari-daemon: cannot set up the listener\n");
        return 1;
    }
    auto timer = platform::Timer::scheduleRepeating(
        loop, std::chrono::seconds(2),
        [&delegate](platform::Timer&) { delegate.runLaunchAgents(); });
    for (;;) loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::hours(24));
}
