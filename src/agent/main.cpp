#include <chrono>
#include <memory>

#include "agent/app/STVAppDelegate.h"
#include "common/STVLogger.h"
#include "common/TerminationSignals.h"
#include "common/UTCLogger.h"
#include "platform/RunLoop.h"

int main(int, char**) {
    redirectSTDIO();
    STVLogger::defaultLogger().create();
    TerminationSignals::setupSignals();

    auto delegate = std::make_unique<STVAppDelegate>();
    auto& appStarted = TerminationSignals::appStarted();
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
