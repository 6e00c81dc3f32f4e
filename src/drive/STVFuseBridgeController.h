#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class DriveDesktopBus;
class DriveMount;
class STVClient;
namespace platform {
class SystemPowerEvents;
namespace ipc {
class Client;
}
}  // namespace platform

// Keeps the drive mounted while the user's agent reports the user as logged in (status 2),
// and unmounted otherwise: the link to the agent over the session bus, with the agent's death
// seen from the bus (its name lost its owner) and its return from its availability
// notification; each mount's preparation (stale and stacked mounts removed with fusermount3)
// and its end; the question after an end that nobody asked for; the volume sizes for statfs.
//
// States: not linked (waiting for an agent), linked and unmounted, linked and mounted.
//
// Threads: made, used and destroyed on the program's main thread, whose run loop must run;
// getSDriveTotalSpace() is also called from file-system threads.
class STVFuseBridgeController {
  public:
    static constexpr const char* kFuseExitedMainUnexpectedlyNotification =
        "kFuseExitedMainNotification";

    struct Environment {
        std::string busAddress;  // empty: the session bus
        std::string userName;    // empty: the current user's
        // The stored login a mount's requests go out as; default: the private keychain's.
        std::function<std::shared_ptr<STVClient>()> restoreClient;
        // Ends the program (answer "No"); default: nothing.
        std::function<void()> unloadAgent;
        // How long an unmount waits for the file system to end before it detaches it.
        std::chrono::milliseconds stopLimit{20000};
    };

    explicit STVFuseBridgeController(Environment environment);
    ~STVFuseBridgeController();
    STVFuseBridgeController(const STVFuseBridgeController&) = delete;
    STVFuseBridgeController& operator=(const STVFuseBridgeController&) = delete;

    void connect();
    void connectionAlive();
    void connectionDidDie();
    // One step: status 2 mounts, status 0 (or no answer) unmounts, anything else waits.
    void checkConnectionStatus();
    void startFuse();
    void setUpFuse();
    void killFuse();
    void unloadAgent();
    void fuseExitedMainNoificationReceived();
    // The plan size and the stored bytes; false when the agent cannot say.
    bool getSDriveTotalSpace(std::int64_t& total, std::int64_t& used);
    // The machine is about to power off: the mount ends now (no question asked), and stays
    // ended until an unmount or the end of the program. The login manager waits for it.
    void systemWillPowerOff();

    bool isMounted() const;

    // Unmounts whatever is mounted on the folder, stacked mounts included: `fusermount3 -u`
    // while it succeeds, lazily (-z) where the file system behind a mount has gone.
    static void removeMountsOn(const std::string& mountPoint);

  private:
    // A drive that ended without unmounting (killed) leaves a dead mount on the folder, and the
    // desktop link and the sidebar favourite pointing at it: all go when the program starts.
    void removeWhatACrashLeft();
    platform::Value call(const std::string& member);
    // Ends the mount's file system and waits for its thread, detaching a file system that does
    // not end in time; false when the thread still runs.
    bool endMount(DriveMount& mount);
    void desktopIconChanged();
    // On the power events' thread: has the main thread end the mount, and waits a while for it.
    void powerOffAnnounced();

    Environment environment_;
    std::unique_ptr<platform::ipc::Client> client_;
    std::unique_ptr<DriveDesktopBus> desktop_;
    std::atomic<bool> linked_{false};  // also read on file-system threads
    std::string distributedNotificationObject_;
    std::unique_ptr<DriveMount> bridge_;
    std::string mountPoint_;
    platform::NotificationCenter::Token endedObservation_ = 0;
    platform::NotificationCenter::Token powerOffObservation_ = 0;
    std::unique_ptr<platform::SystemPowerEvents> powerEvents_;
    // Cleared when the controller goes: work queued for it no longer runs then.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
