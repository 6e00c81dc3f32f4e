#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "drive/FuseBridge.h"

class STVClient;

// One mount of the drive on its own thread: the file system (FuseBridge) served until stop()
// or an unmount from outside, and the desktop's signs of the mount (the desktop link and the
// sidebar favourite), which go when the mount ends. A mount is started once and never reused.
//
// Threads: made, started, stopped and destroyed on the program's main thread; `ended` runs on
// the mount's thread after an end that nobody asked for. The object must outlive its thread
// (isExecuting() false).
class DriveMount {
  public:
    // `client`: the login the mount's requests go out as (none: every request is refused).
    DriveMount(std::shared_ptr<STVClient> client, FuseBridge::VolumeSizes sizes);
    ~DriveMount();
    DriveMount(const DriveMount&) = delete;
    DriveMount& operator=(const DriveMount&) = delete;

    void setMountPoint(const std::string& mountPoint) { mountPoint_ = mountPoint; }
    const std::string& mountPoint() const { return mountPoint_; }
    void setEndedUnexpectedly(std::function<void()> ended) { ended_ = std::move(ended); }

    // Hands the mount's login to the nodes, checks the desktop link and adds the sidebar
    // favourite in the background, and starts the mount's thread.
    void loginComplete();
    // Asks the file system to end (every open write committed first); the thread ends soon
    // after. Also for a mount whose file system has not come up yet.
    void stop();
    // Removes the desktop link and the sidebar favourite; the mount leaves no sign of itself
    // after this, even when a background job comes late.
    void die();
    bool isExecuting() const { return executing_; }
    // Waits for the thread to end, at most `limit`; true when it has ended.
    bool waitUntilFinished(std::chrono::milliseconds limit);
    // Adds or removes the desktop link as "HideDesktopItem" says; nothing without a login.
    void checkStateDesktopShortcut();

    // The desktop link and the sidebar favourite; shared with the background jobs, which may
    // outlive the mount.
    struct Signs;

  private:
    void main();

    std::shared_ptr<STVClient> client_;
    FuseBridge bridge_;
    std::string mountPoint_;
    std::function<void()> ended_;
    std::thread thread_;
    std::atomic<bool> executing_{false};
    std::shared_ptr<Signs> signs_;
};
