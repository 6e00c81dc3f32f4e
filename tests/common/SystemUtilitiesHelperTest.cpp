/*
 * Runs real command-line tools through the SystemUtilitiesHelper wrappers and compares their true
 * or false answers with what happened on disk. The second test is one chain: a folder is made,
 * copied, given new rights, zipped, unpacked and removed, so each step relies on the files left by
 * those before it.
 */
#include "common/SystemUtilitiesHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedWorkingFolder;

class SystemUtilitiesHelperTest : public testing_support::SandboxTest {};

TEST_F(SystemUtilitiesHelperTest, TasksAnswerWhetherTheToolRanAndSucceeded) {
    EXPECT_FALSE(SystemUtilitiesHelper::runTask({}));
    EXPECT_FALSE(SystemUtilitiesHelper::runTask({"/no/such/tool"}));
    EXPECT_TRUE(SystemUtilitiesHelper::runTask({"/bin/true"}));
    // The scripts have no interpreter line, so the kernel could not start them by itself.
    writeFile(tmp() + "/ok.sh", "exit 0\n");
    writeFile(tmp() + "/fails.sh", "exit 1\n");
    EXPECT_TRUE(SystemUtilitiesHelper::runScript(tmp() + "/ok.sh"));
    EXPECT_FALSE(SystemUtilitiesHelper::runScript(tmp() + "/fails.sh"));
    // No mount folder, no mount: nothing is run.
    EXPECT_FALSE(SystemUtilitiesHelper::attachDMG(tmp() + "/image.img", std::nullopt));
}

TEST_F(SystemUtilitiesHelperTest, FileWrappersDoWhatTheirToolsDo) {
    // Relative names are needed here: in an absolute path the leading "-" would not come first,
    // and no tool could take it for an option.
    ScopedWorkingFolder here(tmp());
    // Names that begin with "-" stay names.
    ASSERT_TRUE(SystemUtilitiesHelper::makeDirectory("-p/a b/c"));
    EXPECT_TRUE(fs::is_directory("-p/a b/c"));
    EXPECT_TRUE(SystemUtilitiesHelper::makeDirectory("-p/a b/c"));  // exists: nothing to do
    writeFile(tmp() + "/-p/a b/c/file", "bytes");

    ASSERT_TRUE(SystemUtilitiesHelper::copyRecursively("-p", "copy"));
    EXPECT_EQ(readFile("copy/a b/c/file"), "bytes");

    ASSERT_TRUE(SystemUtilitiesHelper::chmod("copy", "go-rwx", true));
    EXPECT_EQ(fs::status("copy/a b/c/file").permissions() & fs::perms::others_read,
              fs::perms::none);
    // Giving files to their present owner and group needs no root rights.
    const std::string me = std::to_string(getuid()) + ":" + std::to_string(getgid());
    EXPECT_TRUE(SystemUtilitiesHelper::chown("copy", me, true));

    ASSERT_TRUE(SystemUtilitiesHelper::zip("copy", "-archive.zip"));
    ASSERT_TRUE(SystemUtilitiesHelper::unzip("-archive.zip", "out"));
    EXPECT_EQ(readFile("out/copy/a b/c/file"), "bytes");

    // A missing file counts as removed.
    EXPECT_TRUE(SystemUtilitiesHelper::remove("missing", false));
    EXPECT_FALSE(SystemUtilitiesHelper::remove("out", false));  // a folder needs the flag
    EXPECT_TRUE(fs::exists("out"));
    EXPECT_TRUE(SystemUtilitiesHelper::remove("out", true));
    EXPECT_FALSE(fs::exists("out"));
    EXPECT_TRUE(SystemUtilitiesHelper::remove("-archive.zip", false));
    EXPECT_FALSE(fs::exists("-archive.zip"));
}

}  // namespace
