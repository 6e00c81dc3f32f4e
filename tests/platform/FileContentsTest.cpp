/*
 * Exercises replacing and reading whole files and opening folders, against real files in the
 * sandbox that the fixture provides. Each test sets up files, links or folders, makes the call,
 * and then inspects the disk: content, mode, owner and the names left in the folder. Ownership is
 * checked only when running as root, since other users cannot give files away. The last test runs
 * a reader beside a writer to show that a replacement appears in one step.
 */
#include "platform/FileContents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "TestEnvironment.h"

namespace files = platform::files;
using platform::FileDescriptor;
using testing_support::runInChild;
using testing_support::SandboxTest;

namespace {

class FileContentsTest : public SandboxTest {
  protected:
    // Uses lstat, so a link is described itself and not its target; the link tests rely on this to
    // see that a link is still there.
    static struct stat facts(const std::string& path) {
        struct stat result {};
        EXPECT_EQ(lstat(path.c_str(), &result), 0) << path;
        return result;
    }
    // The mask keeps the set-id and sticky bits along with the permissions, so a bit wrongly
    // carried over would show.
    static mode_t modeOf(const std::string& path) { return facts(path).st_mode & 07777; }

    // Everything in a folder, so that left-over temporary files show.
    static std::vector<std::string> namesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order, so the names are sorted to be comparable with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool isRoot() { return geteuid() == 0; }
};

// Sets the umask for a test and puts the old one back.
class ScopedUmask {
  public:
    // The umask belongs to the whole process, so it must be put back before other tests create
    // files.
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

  private:
    mode_t old_;
};

TEST_F(FileContentsTest, ReplacingKeepsModeAndOwnerAndLeavesNoTail) {
    std::string path = tmp() + "/settings.plist";
    // Far longer than the new content, so old bytes left behind the first three would show up in
    // the comparison.
    writeFile(path, std::string(4096, 'o'));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    if (isRoot()) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }

    ASSERT_TRUE(files::replaceContents(path, "new"));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(modeOf(path), 0640u);
    if (isRoot()) {
        EXPECT_EQ(facts(path).st_uid, 1234u);
        EXPECT_EQ(facts(path).st_gid, 5678u);
    }
    // A temporary file left by the replacement would appear as a further name.
    EXPECT_EQ(namesIn(tmp()), (std::vector<std::string>{"home", "root", "settings.plist"}));

    // Set-id and sticky bits of the old file are not carried over.
    ASSERT_EQ(chmod(path.c_str(), 07755), 0);
    ASSERT_TRUE(files::replaceContents(path, "newer"));
    EXPECT_EQ(modeOf(path), 0755u);
}

TEST_F(FileContentsTest, ANewFileTakesTheUmaskUnlessItsModeIsExact) {
    // This mask clears all group and other bits: 0644 becomes 0600 for the ordinary file, while
    // the exact one keeps 0644.
    ScopedUmask mask(077);
    ASSERT_TRUE(files::replaceContents(tmp() + "/ordinary", "x", {.newFileMode = 0644}));
    EXPECT_EQ(modeOf(tmp() + "/ordinary"), 0600u);
    ASSERT_TRUE(
        files::replaceContents(tmp() + "/exact", "x", {.newFileMode = 0644, .exactMode = true}));
    EXPECT_EQ(modeOf(tmp() + "/exact"), 0644u);
}

TEST_F(FileContentsTest, ANewFileMadeForAnotherUserIsTheirs) {
    if (!isRoot()) GTEST_SKIP() << "giving files away needs root";
    ASSERT_TRUE(files::replaceContents(tmp() + "/theirs", "x",
                                       {.newFileOwner = {.user = 1234, .group = 5678}}));
    EXPECT_EQ(facts(tmp() + "/theirs").st_uid, 1234u);
    EXPECT_EQ(facts(tmp() + "/theirs").st_gid, 5678u);
}

TEST_F(FileContentsTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
    std::string path = tmp() + "/settings.plist";
    writeFile(path, "old");
    // A file-size limit makes the write fail even for root.
    int replaced = runInChild([&] {
        // By default this signal ends the process when the limit is passed; ignored, it lets the
        // write fail with an error that can be reported.
        signal(SIGXFSZ, SIG_IGN);
        // The 1000 new bytes cannot fit within 16, so the write is bound to fail partway.
        rlimit small{16, 16};
        setrlimit(RLIMIT_FSIZE, &small);
        return files::replaceContents(path, std::string(1000, 'n')) ? 1 : 0;
    });
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(namesIn(tmp()), (std::vector<std::string>{"home", "root", "settings.plist"}));
}

TEST_F(FileContentsTest, WhatIsNotAFileInAnExistingFolderIsNotReplaced) {
    std::filesystem::create_directory(tmp() + "/folder");
    EXPECT_FALSE(files::replaceContents(tmp() + "/folder", "x"));
    // The parent folder is missing, and replacing a file does not create it.
    EXPECT_FALSE(files::replaceContents(tmp() + "/missing/file", "x"));
    EXPECT_FALSE(files::replaceContents(tmp() + "/", "x"));
}

TEST_F(FileContentsTest, ALinkAtTheDestinationIsFollowedOrRefused) {
    std::string target = tmp() + "/target";
    std::string link = tmp() + "/link";
    writeFile(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_FALSE(files::replaceContents(link, "refused", {.followSymlink = false}));
    EXPECT_FALSE(files::readContents(link, 100, false));
    EXPECT_EQ(readFile(target), "old");

    ASSERT_TRUE(files::replaceContents(link, "followed"));
    // The link itself must survive: the new content goes to the target, not to a regular file put
    // in the link's place.
    EXPECT_TRUE(S_ISLNK(facts(link).st_mode));
    EXPECT_EQ(files::readContents(link, 100), "followed");

    // Through a folder descriptor the same holds.
    FileDescriptor folder = files::openFolder(tmp(), "");
    ASSERT_TRUE(folder.isOpen());
    EXPECT_FALSE(files::replaceContents(folder, "link", "refused", {.followSymlink = false}));
    ASSERT_TRUE(files::replaceContents(folder, "link", "again"));
    EXPECT_TRUE(S_ISLNK(facts(link).st_mode));
    EXPECT_EQ(readFile(target), "again");

    // Following is allowed here, but the target does not exist, so the call fails instead of
    // creating it.
    ASSERT_EQ(symlink((tmp() + "/nowhere").c_str(), (tmp() + "/dangling").c_str()), 0);
    EXPECT_FALSE(files::replaceContents(tmp() + "/dangling", "x"));
}

TEST_F(FileContentsTest, ReadingTakesOnlyRegularFilesWithinTheLimit) {
    writeFile(tmp() + "/small", "12345");
    // The limit is inclusive: five bytes fit a limit of 5. With 4 the read gives nothing, not the
    // first four bytes.
    EXPECT_EQ(files::readContents(tmp() + "/small", 5), "12345");
    EXPECT_FALSE(files::readContents(tmp() + "/small", 4));
    EXPECT_FALSE(files::readContents(tmp(), 100));
    // A plain open for reading would block on a FIFO until a writer came, so a wrong approach
    // would hang here.
    ASSERT_EQ(mkfifo((tmp() + "/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(files::readContents(tmp() + "/fifo", 100));  // without waiting for a writer
}

TEST_F(FileContentsTest, OpeningFoldersMakesTheMissingOnesExactly) {
    // With this mask a plain mkdir of 0755 would give 0700, so finding 0755 on all three levels
    // shows that the mode was applied exactly.
    ScopedUmask mask(077);
    files::FolderOptions options{.create = true, .mode = 0755};
    if (isRoot()) options.owner = {.user = 1234, .group = 5678};
    FileDescriptor folder = files::openFolder(home(), ".local/share/Stovari", options);
    ASSERT_TRUE(folder.isOpen());
    for (const char* made : {"/.local", "/.local/share", "/.local/share/Stovari"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(modeOf(home() + made), 0755u);
        if (isRoot()) {
            EXPECT_EQ(facts(home() + made).st_uid, 1234u);
        }
    }
    ASSERT_TRUE(files::replaceContents(folder, "file", "x"));
    EXPECT_EQ(readFile(home() + "/.local/share/Stovari/file"), "x");

    // The path climbs out of the base through its parent steps and is refused even though creating
    // is allowed.
    EXPECT_FALSE(files::openFolder(home(), ".local/../../escape", options).isOpen());
    EXPECT_FALSE(files::openFolder(home(), "absent").isOpen());
}

TEST_F(FileContentsTest, ALinkBelowTheBaseIsRefusedWhenAsked) {
    // A user could plant this to send a privileged writer elsewhere.
    std::filesystem::create_directories(tmp() + "/elsewhere/share");
    ASSERT_EQ(symlink((tmp() + "/elsewhere").c_str(), (home() + "/.local").c_str()), 0);
    files::FolderOptions strict{.create = true, .followSymlinks = false};
    EXPECT_FALSE(files::openFolder(home(), ".local/share/Stovari", strict).isOpen());
    // The share folder already exists behind the link, so only the last folder could have been
    // made there. Its absence shows that the refusal came before anything was created.
    EXPECT_FALSE(std::filesystem::exists(tmp() + "/elsewhere/share/Stovari"));

    files::FolderOptions lenient{.create = true};
    EXPECT_TRUE(files::openFolder(home(), ".local/share/Stovari", lenient).isOpen());
    EXPECT_TRUE(std::filesystem::exists(tmp() + "/elsewhere/share/Stovari"));
}

TEST_F(FileContentsTest, AReaderSeesTheOldOrTheNewContentNeverAMixture) {
    std::string path = tmp() + "/shared";
    // The two contents differ in both letter and length, so a partly written or cut file equals
    // neither.
    const std::string longer(8192, 'L');
    const std::string shorter(100, 's');
    writeFile(path, longer);
    std::atomic<bool> done{false};
    std::atomic<int> mixtures{0};
    std::thread reader([&] {
        while (!done) {
            auto seen = files::readContents(path, 1 << 20);
            // A failed read counts as a mixture too, so the path must not be missing even for a
            // moment. The read limit is 1048576 bytes, far above the 8192 of the longer content,
            // and cannot be the cause.
            if (!seen || (*seen != longer && *seen != shorter)) ++mixtures;
        }
    });
    for (int i = 0; i < 100; ++i) {
        // The file starts with the longer content and the first round writes the shorter, so each
        // replacement really changes it.
        ASSERT_TRUE(files::replaceContents(path, i % 2 ? longer : shorter));
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixtures, 0);
}

}  // namespace
