#pragma once

#include <memory>
#include <string>

#include "badges/SVFinderTools.h"

class LoadedVersionRecord;
class SVAgentConnector;
class SVIconProvider;
namespace platform {
class Scheduler;
class Thread;
}  // namespace platform

// Everything a file-manager extension runs for the badges: a thread for the readers' timers,
// the redraw tools on the file manager's main queue, the provider, the agent link and the
// record of the loaded version (a desktop notification says when a newer one was installed). Made
// once, when the extension loads, and kept for the life of the file manager.
class BadgesRuntime {
  public:
    // The first call makes the runtime with the file manager's main queue; later calls answer
    // the same one.
    static BadgesRuntime& shared(SVFinderTools::MainQueue mainQueue);

    SVIconProvider& provider() { return *provider_; }
    // A volume is about to be unmounted: the readers let go of its database.
    void volumeWillUnmount(const std::string& mountPoint);

  private:
    explicit BadgesRuntime(SVFinderTools::MainQueue mainQueue);

    std::shared_ptr<platform::Thread> timers_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::unique_ptr<SVIconProvider> provider_;
    std::unique_ptr<SVAgentConnector> connector_;
    std::unique_ptr<LoadedVersionRecord> loadedVersion_;
};
