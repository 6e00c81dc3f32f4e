// The drive program: keeps the account's storage mounted on the user's "sDrive" folder while
// the user's agent reports a login, and unmounted otherwise. Started by the user's service
// manager (com.stovari.sDrive.service); ends with 0 on SIGINT or SIGTERM, unmounted.
#include <chrono>
#include <memory>

#include "agent/client/STVService.h"
#include "common/STVLogger.h"
#include "common/TerminationSignals.h"
#include "common/UTCLogger.h"
#include "drive/DriveService.h"
#include "drive/STVFuseBridgeController.h"
#include "platform/RunLoop.h"

int main(int, char**) {
    redirectSTDIO();
    STVLogger::defaultLogger().create();
    TerminationSignals::setupSignals();

    auto& appStarted = TerminationSignals::appStarted();
    appStarted.store(true);
    STVFuseBridgeController::Environment environment;
    // The unit is not started again after the program ends by itself.
    environment.unloadAgent = [&appStarted] { appStarted.store(false); };
    auto controller = std::make_unique<STVFuseBridgeController>(std::move(environment));

    auto& runLoop = platform::RunLoop::main();
    runLoop.addEmptySource(platform::RunLoop::kDefaultMode);
    while (appStarted.load()) {
        runLoop.runMode(platform::RunLoop::kDefaultMode, std::chrono::seconds(1));
    }

    // File-system calls that wait for the service end with their error, so the mount can end.
    DriveService::defaultService().cancelAllRequests();
    controller.reset();
    return 0;
}
