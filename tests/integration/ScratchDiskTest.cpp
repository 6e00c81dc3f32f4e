// The real file systems the volume tests run on: each is made, holds what was written across an
// eject and a mount again, and leaves neither mount nor disk behind.
#include "support/ScratchDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "TestEnvironment.h"

using testsupport::ScratchDisk;

namespace {

class ScratchDiskTest : public testing_support::SandboxTest,
                        public testing::WithParamInterface<ScratchDisk::FileSystem> {};

TEST_P(ScratchDiskTest, KeepsItsFilesAcrossAnEjectAndLeavesNothingBehind) {
    const std::string point = home() + "/Scratch Disk";
    ScratchDisk disk(GetParam(), point);
    if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(disk.mount()) << disk.why();
    std::ofstream(point + "/kept.txt") << "kept\n";
    ASSERT_TRUE(disk.unmount()) << disk.why();
    EXPECT_FALSE(ScratchDisk::isMountedAt(point));
    EXPECT_FALSE(std::filesystem::exists(point + "/kept.txt"));
    ASSERT_TRUE(disk.mountAgain()) << disk.why();
    {
        std::ifstream kept(point + "/kept.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
    }
    EXPECT_TRUE(disk.remove()) << disk.why();
    EXPECT_FALSE(ScratchDisk::isMountedAt(point));
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, ScratchDiskTest,
    testing::Values(ScratchDisk::FileSystem::ext4, ScratchDisk::FileSystem::xfs,
                    ScratchDisk::FileSystem::btrfs, ScratchDisk::FileSystem::exfat),
    [](const auto& parameter) { return ScratchDisk::nameOf(parameter.param); });

// Where the kernel makes no zram disks, or STOVARI_SCRATCH_DISKS=loop says so, a disk is a loop
// device on a file of its own. Removed while a program still holds a file open on it, the disk is
// unmounted lazily, and neither the device nor its file stays once the program lets go.
TEST(ScratchDiskOnALoopDevice, LeavesNeitherDeviceNorFileBehindEvenWhenBusy) {
    testing_support::ScopedEnvironment environment;
    environment.set("STOVARI_SCRATCH_DISKS", "loop");
    testing_support::TemporaryFolder folder;
    const std::string point = folder.path() + "/disk";
    ScratchDisk disk(ScratchDisk::FileSystem::ext4, point, 64);
    if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(disk.mount()) << disk.why();
    ASSERT_TRUE(disk.onLoopDevice());
    const std::string device = disk.device();
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    const std::string backing = "/sys/block/" + device.substr(5) + "/loop/backing_file";
    std::string image;
    std::getline(std::ifstream(backing), image);
    ASSERT_TRUE(std::filesystem::exists(image)) << image;

    const int held = open((point + "/held.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    std::thread letGo([held] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        close(held);
    });
    EXPECT_TRUE(disk.remove()) << disk.why();
    letGo.join();
    EXPECT_FALSE(ScratchDisk::isMountedAt(point));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(image).parent_path()));
    std::string stillHeld;
    std::getline(std::ifstream(backing), stillHeld);
    EXPECT_NE(stillHeld.rfind(image, 0), 0u) << device << " still holds " << stillHeld;
}

}  // namespace
