#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "agent/app/STVAppDelegate.h"
#include "common/STVLogger.h"
#include "common/UTCLogger.h"
#include "platform/RunLoop.h"

namespace {

// 1 while the agent runs; cleared only by the signal handler.
std::atomic<bool> appStarted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void termination_handler(int) {
    appStarted.store(false);
}

void setupSignals() {
    struct sigaction action {};
    action.sa_handler = termination_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

int main(int, char**) {
    redirectSTDIO();
    STVLogger::defaultLogger().create();
    setupSignals();

    auto delegate = std::make_unique<STVAppDelegate>();
    appStarted.store(true);
    delegate->applicationDidFinishLaunching();

    auto& runLoop = platform::RunLoop::main();
    // The managers' timers come and go; the loop still waits out each slice when none is left.
    runLoop.addEmptySource(platform::RunLoop::kDefaultMode);
    while (appStarted.load()) {
        runLoop.runMode(platform::RunLoop::kDefaultMode, std::chrono::seconds(1));
    }

    delegate->applicationWillTerminate();
    delegate.reset();
    return 0;
}
