#include "common/MountPoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/VolumePath.h"

namespace {

struct PathCase {
    const char* path;
    const char* mountPoint;
    const char* expected;  // nullptr: the path names no place there
};

std::optional<std::string> expectedOf(const PathCase& c) {
    return c.expected ? std::optional<std::string>(c.expected) : std::nullopt;
}

const PathCase kCutCases[] = {
    {"/Users/user/Documents", "/", "/Users/user/Documents"},
    {"/", "/", "/"},
    {"/Volumes/Disk", "/Volumes/Disk", "/"},
    {"/Volumes/Disk/", "/Volumes/Disk", "/"},
    {"/Volumes/Disk/a/b", "/Volumes/Disk", "/a/b"},
    {"/Volumes/Disk/a/b/", "/Volumes/Disk", "/a/b"},
    {"/Volumes/Disk//a", "/Volumes/Disk", "/a"},
    {"/Volumes/Disk/a", "/Volumes/Disk/", "/a"},
    {"/Volumes/Disk", "/Volumes/Disk/", "/"},
    // Off the volume: no place on it, never its root.
    {"/Users/user", "/Volumes/Disk", nullptr},
    // A sibling whose name merely begins with the mount point's name is not on the volume.
    {"/Volumes/Disk2/a", "/Volumes/Disk", nullptr},
    {"/media/Disk 1/a", "/media/Disk", nullptr},
    // Leaving the volume through ".." is not being on it.
    {"/Volumes/Disk/../Other/a", "/Volumes/Disk", nullptr},
    {"/Volumes/Disk/./a/../b", "/Volumes/Disk", "/b"},
    // No mount point is the root, never an empty prefix.
    {"/media/x", "", "/media/x"},
};

const PathCase kAddCases[] = {
    {"/a/b", "/", "/a/b"},
    {"/", "/", "/"},
    {"/a/b", "/Volumes/Disk", "/Volumes/Disk/a/b"},
    {"/", "/Volumes/Disk", "/Volumes/Disk"},
    {"/a", "/Volumes/Disk/", "/Volumes/Disk/a"},
    {"/2012", "/Volumes/Photos", "/Volumes/Photos/2012"},
    {"/2012", "", "/2012"},
    // No path is not the mount point.
    {"", "/Volumes/Disk", nullptr},
};

TEST(MountPointsTest, CuttingGivesTheDatabasePath) {
    for (const auto& c : kCutCases) {
        SCOPED_TRACE(std::string(c.path) + " by " + c.mountPoint);
        EXPECT_EQ(MountPoints::stringByCuttingMountPoint(c.path, c.mountPoint), expectedOf(c));
    }
}

TEST(MountPointsTest, AddingGivesTheFileSystemPath) {
    for (const auto& c : kAddCases) {
        SCOPED_TRACE(std::string(c.path) + " to " + c.mountPoint);
        EXPECT_EQ(MountPoints::stringByAddingMountPoint(c.path, c.mountPoint), expectedOf(c));
    }
}

TEST(MountPointsTest, CuttingThenAddingGivesTheStandardPathBack) {
    for (const char* path : {"/Volumes/Disk", "/Volumes/Disk/a//b/", "/Volumes/Disk/a/./c"}) {
        auto databasePath = MountPoints::stringByCuttingMountPoint(path, "/Volumes/Disk");
        ASSERT_TRUE(databasePath);
        EXPECT_EQ(MountPoints::stringByAddingMountPoint(*databasePath, "/Volumes/Disk"),
                  plainLocalPath(path));
    }
}

}  // namespace
