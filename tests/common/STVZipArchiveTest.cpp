/*
 * Builds zip archives in a sandbox and checks them on the real file system and with the unzip
 * tool. The fixture points TMPDIR at a staging folder and makes one archive named Bundle, whose
 * working tree the tests fill through addFileWithName, addDataWithName and makeFolderWithName.
 * They then look at that tree directly, through staged(), or at the zip written by archiveTo. The
 * last test also ends the archive's life to see that its working folder goes with it.
 */
#include "common/STVZipArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using testing_support::captureOutput;

class STVZipArchiveTest : public testing_support::SandboxTest {
  protected:
    // Set before SetUp makes the archive, so that its working folder lands under staging(), where
    // the last test looks for leftovers.
    STVZipArchiveTest() { environment().set("TMPDIR", staging()); }
    void SetUp() override {
        fs::create_directories(staging());
        archive_ = STVZipArchive::archiveWithName("Bundle");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use
        // archive_ without a null check.
        ASSERT_NE(archive_, nullptr);
    }
    std::string staging() const { return tmp() + "/staging"; }
    std::string staged(const std::string& name) const {
        return archive_->cachedFilesRootFolder() + "/" + name;
    }

    std::unique_ptr<STVZipArchive> archive_;
};

TEST_F(STVZipArchiveTest, NamesMustStayInsideTheArchive) {
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(STVZipArchive::archiveWithName(name), nullptr) << name;
    }
    writeFile(tmp() + "/file", "x");
    // "a/../../b" enters one folder and leaves two, so it ends outside. "./x" would stay inside
    // but is refused too, while surplus slashes are merely dropped: "//a///b" below becomes "a/b".
    for (const char* name : {"../escape", "a/../../b", "./x", "/", ""}) {
        EXPECT_FALSE(archive_->addFileWithName(name, tmp() + "/file")) << name;
    }
    EXPECT_FALSE(fs::exists(archive_->zipRoot() + "/escape"));
    EXPECT_TRUE(archive_->addFileWithName("//a///b", tmp() + "/file"));
    EXPECT_EQ(readFile(staged("a/b")), "x");
}

TEST_F(STVZipArchiveTest, FilesAreCopiedPrivatelyAndClashesGetFreeNames) {
    writeFile(tmp() + "/system/report.crash", "system");
    writeFile(tmp() + "/user/report.crash", "user");
    EXPECT_TRUE(
        archive_->addFileWithName("Crash reports/report.crash", tmp() + "/system/report.crash"));
    EXPECT_TRUE(
        archive_->addFileWithName("Crash reports/report.crash", tmp() + "/system/report.crash"));
    // The first call takes the plain name and the second, with the same source, succeeds without a
    // new copy. This one has other content and so gets the first free suffix, 0; had the second
    // call made a copy, "user" would stand under suffix 1.
    EXPECT_TRUE(
        archive_->addFileWithName("Crash reports/report.crash", tmp() + "/user/report.crash"));
    EXPECT_EQ(readFile(staged("Crash reports/report.crash")), "system");
    EXPECT_EQ(readFile(staged("Crash reports/report.crash-duplicate-0")), "user");
    EXPECT_FALSE(fs::exists(staged("Crash reports/report.crash-duplicate-1")));

    EXPECT_EQ(fs::status(archive_->zipRoot()).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(staged("Crash reports")).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(staged("Crash reports/report.crash")).permissions(), fs::perms(0600));
}

TEST_F(STVZipArchiveTest, OnlyRegularFilesOfTheirOwnNameAreTaken) {
    writeFile(tmp() + "/secret", "not for support");
    fs::create_symlink(tmp() + "/secret", tmp() + "/planted.log");
    // A plain open of a pipe for reading waits for a writer, so code that opened it before
    // checking its type could hang here.
    ASSERT_EQ(mkfifo((tmp() + "/pipe.log").c_str(), 0600), 0);
    fs::create_directories(tmp() + "/folder.log");
    for (const char* name : {"planted.log", "pipe.log", "folder.log", "missing.log"}) {
        EXPECT_FALSE(archive_->addFileWithName(std::string("Logs/") + name, tmp() + "/" + name))
            << name;
        // symlink_status looks at the entry itself, so a link copied as a link would count as
        // present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(staged(std::string("Logs/") + name)))) << name;
    }
}

TEST_F(STVZipArchiveTest, EmptinessLooksAtFilesAndLinksAnywhereInTheTree) {
    EXPECT_TRUE(archive_->isEmpty());  // never made
    ASSERT_TRUE(archive_->makeFolderWithName("a/b/c"));
    ASSERT_TRUE(archive_->makeFolderWithName("d"));
    EXPECT_TRUE(archive_->isEmpty());
    // The link's target does not exist, yet the link itself is content that clean() must keep and
    // report with false.
    fs::create_symlink("/nowhere", staged("a/b/link"));
    EXPECT_FALSE(archive_->isEmpty());
    EXPECT_FALSE(archive_->clean());
    // Every empty branch went, also after the branch that was not empty.
    EXPECT_TRUE(fs::exists(fs::symlink_status(staged("a/b/link"))));
    EXPECT_FALSE(fs::exists(staged("a/b/c")));
    EXPECT_FALSE(fs::exists(staged("d")));
    fs::remove(staged("a/b/link"));
    EXPECT_TRUE(archive_->clean());
    // The root folder outlasts clean() even when nothing is left in it.
    EXPECT_TRUE(fs::exists(archive_->cachedFilesRootFolder()));
    EXPECT_FALSE(fs::exists(staged("a")));
}

TEST_F(STVZipArchiveTest, TheZipListsTheTreeAndNeverReplacesAFile) {
    writeFile(tmp() + "/one.log", "first log");
    ASSERT_TRUE(archive_->addFileWithName("Logs/one.log", tmp() + "/one.log"));
    ASSERT_TRUE(archive_->addDataWithName("SystemInformation.txt", "report"));
    const std::string destination = home() + "/Desktop/Bundle.zip";
    fs::create_directories(home() + "/Desktop");
    std::string error;
    ASSERT_TRUE(archive_->archiveTo(destination, &error)) << error;
    EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0600));

    std::string listing = captureOutput({"unzip", "-Z1", destination});
    EXPECT_EQ(listing, "Bundle/\nBundle/Logs/\nBundle/Logs/one.log\nBundle/SystemInformation.txt");
    EXPECT_EQ(captureOutput({"unzip", "-p", destination, "Bundle/Logs/one.log"}), "first log");

    auto before = readFile(destination);
    EXPECT_FALSE(archive_->archiveTo(destination, &error));
    EXPECT_EQ(error, "`" + destination + "' already exists.");
    EXPECT_EQ(readFile(destination), before);

    // Read before reset(), because the path can't be asked for once the archive is destroyed. The
    // zip lies under home(), so it does not count against the empty staging folder.
    const std::string root = archive_->zipRoot();
    archive_.reset();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::is_empty(staging()));
}

}  // namespace
