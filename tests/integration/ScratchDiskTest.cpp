// The real file systems the volume tests run on: each is made, holds what was written across an
// eject and a mount again, and leaves neither mount nor disk behind.
#include "support/ScratchDisk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace
