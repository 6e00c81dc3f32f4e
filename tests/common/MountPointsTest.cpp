#include "common/MountPoints.h"

#include <gtest/gtest.h>

#include "common/VolumePath.h"

namespace {

struct PathCase {
    const char* path;
    const char* mountPoint;
    const char* expected;
};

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
    {"/Users/user", "/Volumes/Disk", "/"},
    // A sibling whose name merely begins with the mount point's name is not on the volume.
    {"/Volumes/Disk2/a", "/Volumes/Disk", "/"},
    {"/media/Disk 1/a", "/media/Disk", "/"},
    // Leaving the volume through ".." is not being on it.
    {"/Volumes/Disk/../Other/a", "/Volumes/Disk", "/"},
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
};

TEST(MountPointsTest, CuttingGivesTheDatabasePath) {
    for (const auto& c : kCutCases) {
        SCOPED_TRACE(std::string(c.path) + " by " + c.mountPoint);
        EXPECT_EQ(MountPoints::stringByCuttingMountPoint(c.path, c.mountPoint), c.expected);
    }
}

TEST(MountPointsTest, AddingGivesTheFileSystemPath) {
    for (const auto& c : kAddCases) {
        SCOPED_TRACE(std::string(c.path) + " to " + c.mountPoint);
        EXPECT_EQ(MountPoints::stringByAddingMountPoint(c.path, c.mountPoint), c.expected);
    }
}

TEST(MountPointsTest, CuttingThenAddingGivesTheStandardPathBack) {
    for (const char* path : {"/Volumes/Disk", "/Volumes/Disk/a//b/", "/Volumes/Disk/a/./c"}) {
        auto databasePath = MountPoints::stringByCuttingMountPoint(path, "/Volumes/Disk");
        EXPECT_EQ(MountPoints::stringByAddingMountPoint(databasePath, "/Volumes/Disk"),
                  plainLocalPath(path));
    }
}

}  // namespace
