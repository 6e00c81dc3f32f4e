// The file manager's Eject while the agent backs up a volume: the desktop's volume monitor says
// on the session bus that it is about to unmount the volume (GLib's own bus tool speaks its
// signal here), the agent lets go, and the unmount goes through; a volume that stays mounted is
// taken back. The agent's graph runs in this process, logged in at the local test service, with
// a memory file system mounted in the user's home (where this machine lets the test mount).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "AgentFixture.h"
#include "AgentGraphFixture.h"
#include "AgentProcess.h"
#include "DeviceFixture.h"
#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/client/STVClientManager.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/device/STVBackupedDeviceRepository.h"
#include "agent/device/STVClientAndDeviceManagersMediator.h"
#include "agent/device/STVDeviceManager.h"
#include "agent/device/STVDiskEjector.h"
#include "platform/RunLoop.h"
#include "support/VolumeMonitorNotice.h"

using service_testing::runUntil;

namespace {

// How many files this process holds open on the volume.
size_t openFilesOn(const std::string& mountPoint) {
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    while (dirent* entry = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        if (std::string(target, static_cast<size_t>(length)).rfind(mountPoint + "/", 0) == 0)
            ++count;
    }
    closedir(fds);
    return count;
}

// The desktop's volume monitor about to unmount the volume at `mountPoint`.
bool announceUnmount(const std::string& mountPoint) {
    return testsupport::announcePreUnmount(testsupport::mountRootURI(mountPoint));
}

class DesktopEjectTest : public agent_testing::AgentGraphTest {};

TEST_F(DesktopEjectTest, AnAnnouncedUnmountFindsTheVolumeFreeAndAVolumeThatStaysIsTakenBack) {
    if (!getenv("DBUS_SESSION_BUS_ADDRESS") || access("/usr/bin/gdbus", X_OK) != 0)
        GTEST_SKIP() << "no session bus or no gdbus";
    if (!volume_.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(disk_ + "/Photos");
    for (int i = 0; i < 5; ++i) std::ofstream(disk_ + "/Photos/" + std::to_string(i)) << i;
    buildGraph();
    devices_->enableBackupForDeviceWithUID(uid());
    ASSERT_TRUE(runUntil([&] { return uid().rfind("device-", 0) == 0; }));
    ASSERT_TRUE(runUntil([&] { return openFilesOn(disk_) > 0; })) << "the backup holds nothing";

    // Announced, but the volume stays (the user cancelled): the backup takes it back.
    ASSERT_TRUE(announceUnmount(disk_));
    ASSERT_TRUE(runUntil([&] { return openFilesOn(disk_) == 0; }));
    ASSERT_TRUE(runUntil([&] { return openFilesOn(disk_) > 0; })) << "not taken back";

    // Announced and made, as the volume monitor does: tried again a few times while busy.
    ASSERT_TRUE(announceUnmount(disk_));
    bool unmounted = false;
    for (int attempt = 0; attempt < 50 && !unmounted; ++attempt) {
        platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                          std::chrono::milliseconds(100));
        unmounted = umount2(disk_.c_str(), 0) == 0;
    }
    EXPECT_TRUE(unmounted) << openFilesOn(disk_) << " files still open on the volume";
}

}  // namespace
