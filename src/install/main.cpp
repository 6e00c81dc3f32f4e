// SetupEngine: performs the installation in its archive as root, without a window. The
// installer window (or the update launcher, silently) starts it with administrator rights.
//
// Exit status: 0 when the actions were performed to their end; 1 when the installation could
// not begin; 2 when a failed action stopped it (the revert script has run).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "install/InstallerChannel.h"
#include "install/InstallerConveyor.h"
#include "install/SetupEngineOptions.h"

namespace {

constexpr int kCannotBegin = 1;
constexpr int kStopped = 2;

std::string executablePath(const char* fallback) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto options = SetupEngineOptions::parse(arguments, startingUserID());
    if (!options.error.empty()) {
        std::fprintf(stderr, "SetupEngine: %s\n", options.error.c_str());
        return kCannotBegin;
    }

    InstallerConveyor conveyor(options.realUserUID);
    conveyor.setPath(executablePath(argv[0]));
    conveyor.setErrorIsCritical(true);
    conveyor.setSilentMode(options.silentMode);
    conveyor.setConnectionWithInstallerGUI(
        InstallerChannel::connect(options.serverAddress, options.serverPort));

    conveyor.extractAllFilesToTemp();
    if (!conveyor.loadInstallerActions()) {
        conveyor.showErrorLabel("Internal installer error",
                                "Internal installer error. Installer seems to be corrupt (Error "
                                "code: -11)",
                                true);
        return kCannotBegin;
    }
    auto outcome = conveyor.performInstallerActions();
    conveyor.cleanUp();
    return outcome == InstallerConveyor::Outcome::Stopped ? kStopped : 0;
}
