#include "agent/watch/OtherFileSystems.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TestEnvironment.h"
#include "agent/backup/FileContent.h"
#include "support/ScratchDisk.h"

namespace {

std::optional<other_file_systems::Mount> mountOf(const std::string& path) {
    const auto look = FileContent::lookAt(path);
    if (!look.fileSystem) return std::nullopt;
    return other_file_systems::Mount{*look.fileSystem, look.device};
}

// A btrfs volume with a subvolume and another file system mounted inside: whether a file is the
// volume's is answered the same with or without a look at the file, the first time (a walk down
// the folders) and every time after (from what was kept of the volume's mounts), also once the
// volume was mounted again and another file system mounted where the subvolume's folder was.
TEST(OtherFileSystemsTest, AFileIsTheVolumesUnlessAnotherFileSystemIsMountedOnItsWay) {
    testing_support::TemporaryFolder folder;
    const std::string volumePath = folder.path() + "/volume";
    testsupport::ScratchDisk disk(testsupport::ScratchDisk::FileSystem::btrfs, volumePath);
    if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(disk.mount()) << disk.why();
    const auto made = testsupport::runProgram({"btrfs", "subvolume", "create", volumePath + "/sub"},
                                              testsupport::ErrorOutput::intoOutput);
    ASSERT_EQ(made.status, 0) << made.output;
    std::filesystem::create_directories(volumePath + "/other");
    std::filesystem::create_directories(volumePath + "/sub/deeper");
    for (const char* file : {"/a.txt", "/sub/b.txt", "/sub/deeper/c.txt", "/other/d.txt"})
        std::ofstream(volumePath + file) << "x";
    ASSERT_EQ(::mount("stovari-test", (volumePath + "/other").c_str(), "tmpfs", 0, "size=1m"), 0);
    std::ofstream(volumePath + "/other/e.txt") << "on another file system";

    const MountedVolume volume(volumePath);
    struct Case {
        const char* file;
        std::optional<std::string> holder;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (int round = 0; round < 2; ++round) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.file) + ", round " + std::to_string(round));
                const std::string path = volumePath + c.file;
                const auto expected =
                    c.holder ? std::optional(volumePath + *c.holder) : std::nullopt;
                EXPECT_EQ(other_file_systems::holding(volume, path, mountOf(path)), expected);
                EXPECT_EQ(other_file_systems::holding(volume, path), expected);
            }
        }
    };
    check({{"/a.txt", std::nullopt},
           {"/sub/b.txt", std::nullopt},
           {"/sub/deeper/c.txt", std::nullopt},
           {"/other/e.txt", "/other"}});

    ASSERT_EQ(::umount2((volumePath + "/other").c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(disk.unmount()) << disk.why();
    ASSERT_TRUE(disk.mount()) << disk.why();
    ASSERT_EQ(::mount("stovari-test", (volumePath + "/sub/deeper").c_str(), "tmpfs", 0, "size=1m"),
              0);
    std::ofstream(volumePath + "/sub/deeper/f.txt") << "on another file system";
    check({{"/other/d.txt", std::nullopt},
           {"/sub/b.txt", std::nullopt},
           {"/sub/deeper/f.txt", "/sub/deeper"}});
    ASSERT_EQ(::umount2((volumePath + "/sub/deeper").c_str(), MNT_DETACH), 0);
}

}  // namespace
