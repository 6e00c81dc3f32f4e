// stovari-daemon: the root daemon, started by the system manager (stovari-daemon.service).
// It runs until it is stopped; the agents it started are units of their own and stay.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "daemon/AppDelegate.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Each user's socket, request in hand and volume checks cost the daemon descriptors: it
// takes all the room the system manager gives it (LimitNOFILE= in its unit). Nothing here
// uses select(), which could not reach a descriptor above 1023.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::fprintf(stderr, "stovari-daemon: cannot raise the descriptor limit\n");
}

}  // namespace

int main() {
    raiseDescriptorLimit();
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
