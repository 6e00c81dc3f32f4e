#include "platform/ReachedPath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestEnvironment.h"

using platform::FileDescriptor;

namespace {

// A tree made through folder descriptors, 45 folders of 200-byte names deep: its path is more
// than twice as long as the kernel takes at once. The deepest folder holds a file "f" of three
// bytes and "up", a link to the folder above it.
struct DeepTree {
    testing_support::TemporaryFolder top;
    std::string path = top.path();

    DeepTree() {
        FileDescriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY));
        for (int level = 0; level < 45; ++level) {
            const std::string name(200, static_cast<char>('a' + level % 26));
            ::mkdirat(folder.get(), name.c_str(), 0755);
            folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY));
            path += "/" + name;
        }
        FileDescriptor file(::openat(folder.get(), "f", O_WRONLY | O_CREAT, 0644));
        EXPECT_EQ(::write(file.get(), "abc", 3), 3);
        EXPECT_EQ(::symlinkat("..", folder.get(), "up"), 0);
    }
    // Removing by path stops at the kernel's limit; rm walks down through descriptors.
    ~DeepTree() { EXPECT_EQ(std::system(("rm -rf -- '" + top.path() + "'").c_str()), 0); }
};

}  // namespace

TEST(ReachedPath, FoldersPastThePathLimitOpenAndFailAsAPlainOpenWould) {
    DeepTree tree;
    ASSERT_GT(tree.path.size(), 2u * PATH_MAX);
    // The first folder below the top named wrongly: nothing below it is there.
    const std::string missing = tree.top.path() + "/x" + tree.path.substr(tree.top.path().size());
    struct Case {
        std::string path;
        int flags;
        int error;  // 0: opens
    };
    const std::vector<Case> cases = {
        {tree.path, O_RDONLY, 0},
        {tree.path + "/up", O_RDONLY, 0},
        {tree.path + "/up", O_RDONLY | O_NOFOLLOW, ENOTDIR},
        {tree.path + "/f", O_RDONLY, ENOTDIR},
        {missing, O_RDONLY, ENOENT},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path.substr(testCase.path.size() - 10));
        errno = 0;
        FileDescriptor folder(platform::openFolder(testCase.path, testCase.flags));
        EXPECT_EQ(folder.isOpen(), testCase.error == 0);
        if (testCase.error) {
            EXPECT_EQ(errno, testCase.error);
        }
    }
}

TEST(ReachedPath, ItemsPastThePathLimitAreLookedAtRelativeToTheirFolder) {
    DeepTree tree;
    struct stat facts {};
    const platform::ReachedPath file(tree.path + "/f");
    ASSERT_EQ(::fstatat(file.folder(), file.name(), &facts, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(facts.st_mode));
    EXPECT_EQ(facts.st_size, 3);
    const platform::ReachedPath link(tree.path + "/up");
    ASSERT_EQ(::fstatat(link.folder(), link.name(), &facts, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(facts.st_mode));
    // A short path is used as it is.
    const platform::ReachedPath top(tree.top.path());
    EXPECT_EQ(top.folder(), AT_FDCWD);
    EXPECT_EQ(std::string(top.name()), tree.top.path());
}
