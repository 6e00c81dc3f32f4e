#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ServiceFixture.h"
#include "agent/client/STVNetworkTool.h"
#include "common/STVUserDefaults.h"
#include "platform/Value.h"
#include "support/TestServiceProcess.h"

namespace agent_testing {

// The agent program finds the service through the preferences: writes the service settings
// there, for an agent started afterwards.
inline void writeServicePreferences(const STVNetworkTool::Settings& settings) {
    auto& preferences = STVUserDefaults::standardUserDefaults();
    preferences.setObject(platform::Value(settings.smsServerURL), STVNetworkTool::kSMSServerURLKey);
    preferences.setObject(platform::Value(settings.tsmsServerURL),
                          STVNetworkTool::kTSMSServerURLKey);
    preferences.setObject(platform::Value(settings.ioServerURL), STVNetworkTool::kIOServerURLKey);
    preferences.setObject(platform::Value(settings.extraCAFile), STVNetworkTool::kExtraCAFileKey);
    platform::Value::Dictionary connectTo;
    for (const auto& [host, target] : settings.connectTo) connectTo.emplace(host, target);
    preferences.setObject(platform::Value(connectTo), STVNetworkTool::kConnectToKey);
    ASSERT_TRUE(preferences.synchronize());
}

inline void writeServicePreferences(const testsupport::TestServiceProcess& service) {
    writeServicePreferences(service_testing::settingsFor(service));
}

// A real volume: a small memory file system mounted at a folder, with the hidden database
// folder, unmounted with the object unless that happened already. Mounting needs privileges a
// test does not always have.
class MemoryVolume {
  public:
    explicit MemoryVolume(std::string mountPoint, int megabytes = 4)
        : mountPoint_(std::move(mountPoint)), megabytes_(megabytes) {}
    ~MemoryVolume() {
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
        if (held_ >= 0) close(held_);
    }
    MemoryVolume(const MemoryVolume&) = delete;
    MemoryVolume& operator=(const MemoryVolume&) = delete;

    // False where this machine refuses the mount.
    bool mount() {
        std::filesystem::create_directories(mountPoint_);
        const std::string options = "size=" + std::to_string(megabytes_) + "m";
        mounted_ = ::mount("stovari-test", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (mounted_) std::filesystem::create_directories(mountPoint_ + "/.stovari");
        return mounted_;
    }
    const std::string& path() const { return mountPoint_; }

    // Unmounted as a disk is, its contents kept for mountAgain(): a detached copy of the mount,
    // which no program can reach, holds the file system meanwhile. False while the volume is
    // busy (a program holds files on it; unless `flags` has MNT_DETACH) and where the copy cannot
    // be made.
    bool unmount(int flags = 0) {
        if (held_ < 0)
            held_ = open_tree(AT_FDCWD, mountPoint_.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (held_ < 0 || umount2(mountPoint_.c_str(), flags) != 0) return false;
        mounted_ = false;
        return true;
    }
    // The same file system at the same place again, as it was when unmounted.
    bool mountAgain() {
        if (held_ < 0 ||
            move_mount(held_, "", AT_FDCWD, mountPoint_.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            return false;
        close(held_);
        held_ = -1;
        mounted_ = true;
        return true;
    }
    // Where the contents can be reached while unmounted, as another computer would reach them.
    std::string away() const { return "/proc/self/fd/" + std::to_string(held_); }
    // Whether this machine lets unmount() keep the contents (detached mounts came with Linux
    // 5.2, and a sandbox may refuse them).
    bool canMountAgain() const {
        const int copy =
            open_tree(AT_FDCWD, mountPoint_.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (copy < 0) return false;
        close(copy);
        return true;
    }

  private:
    std::string mountPoint_;
    int megabytes_;
    bool mounted_ = false;
    int held_ = -1;  // the detached copy while unmounted
};

}  // namespace agent_testing
