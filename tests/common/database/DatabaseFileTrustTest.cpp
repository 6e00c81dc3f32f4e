/*
 * Checks which database files are accepted for use, judged by owner, mode, file type and the
 * folders above them. Each test plants real files, links or modes in a sandbox and then asks for a
 * refusal, which is empty when the file is accepted and otherwise holds the reason as text.
 * Further tests cover SQLite's side files, the preparing of a file with owner-only access, and
 * removal. Cases that need a second owner run only as root, since chown to another user needs that
 * right.
 */
#include "common/database/DatabaseFileTrust.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::captureOutput;

// The owner of planted files: another local user.
constexpr uid_t kOtherUser = 65534;

// Gives each test an existing folder but no database file, so a test decides itself what stands at
// that name.
class DatabaseFileTrustTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override { fs::create_directories(folder()); }
    std::string folder() const { return tmp() + "/volume/.stovari"; }
    std::string file() const { return folder() + "/Stovari-Account-A.db"; }
    // Uses lstat so that a link is not followed. The mask drops the file type and keeps the
    // permission, set-id and sticky bits, so a regular file with mode 0600 gives 0600 exactly.
    static mode_t modeOf(const std::string& path) {
        struct stat facts {};
        lstat(path.c_str(), &facts);
        return facts.st_mode & 07777;
    }
    // Only root can give a file to another user.
    static bool canPlant() { return geteuid() == 0; }
};

TEST_F(DatabaseFileTrustTest, FilesAndFoldersOthersCouldControlAreRefusedWithTheirReason) {
    const std::string elsewhere = tmp() + "/elsewhere";
    fs::create_directories(elsewhere);
    writeFile(elsewhere + "/real.db", "the user's database on another volume");
    // Each case starts from a fresh folder, changes one thing in it through make, and names the
    // part of the reason it expects.
    const struct {
        const char* what;
        bool planted;  // needs another owner
        std::function<void(const std::string& file, const std::string& folder)> make;
        const char* refusal;  // nothing for a trusted file
    } cases[] = {
        {"the user's file", false, [](auto& f, auto&) { writeFile(f, "x"); }, nullptr},
        {"no file at all", false, [](auto&, auto&) {}, nullptr},
        {"a file of the user in a sticky shared folder", false,
         [](auto& f, auto& d) {
             writeFile(f, "x");
             // In a sticky folder other users may add names but can't rename or delete a file that
             // belongs to the user, so this open mode is accepted while 0777 below is not.
             chmod(d.c_str(), 01777);
         },
         nullptr},
        {"a file others may write", false,
         [](auto& f, auto&) {
             writeFile(f, "x");
             chmod(f.c_str(), 0666);
         },
         "can be written by other users"},
        {"a file the group may write", false,
         [](auto& f, auto&) {
             writeFile(f, "x");
             // 0620 gives the group write access and others nothing; the group bit alone is enough
             // for a refusal.
             chmod(f.c_str(), 0620);
         },
         "can be written by other users"},
        {"another user's file", true,
         [](auto& f, auto&) {
             writeFile(f, "x");
             ASSERT_EQ(chown(f.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to another user (uid 65534)"},
        {"a link at the name", false,
         [&](auto& f, auto&) { fs::create_symlink(elsewhere + "/real.db", f); },
         "is a symbolic link"},
        {"a FIFO at the name", false, [](auto& f, auto&) { mkfifo(f.c_str(), 0600); },
         "is not a regular file"},
        {"a link in place of the folder", false,
         [&](auto&, auto& d) {
             // The folder has to go first, since a link can't be made over an existing name. It is
             // still empty here, which fs::remove requires.
             fs::remove(d);
             fs::create_directory_symlink(elsewhere, d);
         },
         "is a symbolic link"},
        {"a folder others may change, not sticky", false,
         [](auto& f, auto& d) {
             writeFile(f, "x");
             chmod(d.c_str(), 0777);
         },
         "can be changed by other users and is not sticky"},
        {"a folder the group may change, not sticky", false,
         [](auto& f, auto& d) {
             writeFile(f, "x");
             chmod(d.c_str(), 0770);
         },
         "can be changed by other users and is not sticky"},
        {"a folder above it others may change", false,
         [](auto& f, auto& d) {
             writeFile(f, "x");
             // The folder holding the file keeps its mode and its parent is opened up, so this
             // case passes only if the check climbs above the direct folder.
             chmod(fs::path(d).parent_path().c_str(), 0777);
         },
         "can be changed by other users and is not sticky"},
        {"another user's folder", true,
         [](auto& f, auto& d) {
             writeFile(f, "x");
             ASSERT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skips just this case, where GTEST_SKIP would end the test and lose the cases after it.
        if (c.planted && !canPlant()) continue;
        // Removes the whole volume and not only the folder, because one case changes the mode of
        // the volume itself and another puts a link in the folder's place.
        fs::remove_all(tmp() + "/volume");
        fs::create_directories(folder());
        c.make(file(), folder());
        const auto refusal = DatabaseFileTrust::refusalOfFile(file());
        if (c.refusal) {
            ASSERT_TRUE(refusal);
            EXPECT_THAT(*refusal, HasSubstr(c.refusal));
        } else {
            // The streamed value is evaluated only when the expectation fails, and then the
            // refusal holds a text.
            EXPECT_FALSE(refusal) << *refusal;
        }
    }
}

TEST_F(DatabaseFileTrustTest, ASideFileOfAnotherUserRefusesTheDatabase) {
    writeFile(file(), "x");
    EXPECT_FALSE(DatabaseFileTrust::refusalOfFileAndSideFiles(file()));
    writeFile(file() + "-wal", "planted");
    chmod((file() + "-wal").c_str(), 0666);
    const auto refusal = DatabaseFileTrust::refusalOfFileAndSideFiles(file());
    ASSERT_TRUE(refusal);
    // The expected text includes the path up to its closing quote, which ties the refusal to the
    // side file and not to the database.
    EXPECT_THAT(*refusal, HasSubstr(file() + "-wal' can be written by other users"));
    fs::remove(file() + "-wal");
    if (!canPlant()) GTEST_SKIP() << "only root can give a file to another user";

    // Another user's journal would be rolled into the database; their log and its index are
    // never read (the connections see only the user's own), so they stop nothing.
    chmod(folder().c_str(), 01777);
    const struct {
        const char* suffix;
        bool refused;
    } cases[] = {{"-journal", true}, {"-wal", false}, {"-shm", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        writeFile(file() + c.suffix, "");
        ASSERT_EQ(chown((file() + c.suffix).c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_EQ(DatabaseFileTrust::refusalOfFileAndSideFiles(file()).has_value(), c.refused);
        // Leaves the next case with a single side file; a journal left behind would make the two
        // later cases fail.
        fs::remove(file() + c.suffix);
    }
}

TEST_F(DatabaseFileTrustTest, PreparingMakesOrSetsOwnerOnlyFilesAndChangesNoOtherFile) {
    auto made = DatabaseFileTrust::prepareFile(file(), true);
    EXPECT_FALSE(made.refusal);
    EXPECT_TRUE(made.created);
    EXPECT_EQ(modeOf(file()), 0600u);

    // Mode 0644 lets others read but not write. That is no ground for a refusal, so preparing
    // narrows it to 0600 and reports the file as not created.
    chmod(file().c_str(), 0644);
    auto existing = DatabaseFileTrust::prepareFile(file(), true);
    EXPECT_FALSE(existing.refusal);
    EXPECT_FALSE(existing.created);
    EXPECT_EQ(modeOf(file()), 0600u);

    // A link's target keeps its mode, and a missing file is not made unless asked.
    const std::string target = tmp() + "/target.db";
    writeFile(target, "x");
    chmod(target.c_str(), 0644);
    fs::remove(file());
    fs::create_symlink(target, file());
    // Creation is requested here too, yet the link must stop the call before it changes the mode
    // of what the link points to.
    auto linked = DatabaseFileTrust::prepareFile(file(), true);
    ASSERT_TRUE(linked.refusal);
    EXPECT_THAT(*linked.refusal, HasSubstr("is a symbolic link"));
    EXPECT_EQ(modeOf(target), 0644u);
    fs::remove(file());
    auto missing = DatabaseFileTrust::prepareFile(file(), false);
    ASSERT_TRUE(missing.refusal);
    EXPECT_THAT(*missing.refusal, HasSubstr("does not exist"));
    EXPECT_FALSE(DatabaseFileTrust::exists(file()));
}

// Closing an ordinary descriptor of a file drops every lock the process holds on it, those of
// SQLite's other connections included; preparing must leave them in place.
TEST_F(DatabaseFileTrustTest, PreparingKeepsTheLocksOfOpenConnections) {
    // Makes a real database, as the sqlite3 program below must be able to open it and fail on the
    // lock alone.
    ASSERT_EQ(captureOutput({"sqlite3", file(), "CREATE TABLE t (x);"}), "");
    int fd = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    // Start and length stay zero from the initializer, which locks from the first byte to the end
    // of the file however far it grows, and so covers the bytes that SQLite locks.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    EXPECT_FALSE(DatabaseFileTrust::prepareFile(file(), true).refusal);
    // The probe runs in another process because fcntl locks never conflict within one process. If
    // preparing had dropped the lock, BEGIN IMMEDIATE would succeed and print no "locked".
    EXPECT_THAT(captureOutput({"sh", "-c", "sqlite3 '" + file() + "' 'BEGIN IMMEDIATE;' 2>&1"}),
                HasSubstr("locked"));
    ::close(fd);
}

TEST_F(DatabaseFileTrustTest, OnlyTheUsersOwnFilesAreRemoved) {
    writeFile(file(), "own");
    const std::string link = folder() + "/link";
    fs::create_symlink(file(), link);
    EXPECT_FALSE(DatabaseFileTrust::removeOwnFile(link));
    // Looks at the link itself; fs::exists would follow it and tell about the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(DatabaseFileTrust::removeOwnFile(file()));
    EXPECT_FALSE(fs::exists(file()));
    if (!canPlant()) GTEST_SKIP() << "only root can give a file to another user";
    writeFile(file(), "planted");
    ASSERT_EQ(chown(file().c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(DatabaseFileTrust::removeOwnFile(file()));
    // Root could delete this file, so its survival shows that the owner decides and not what the
    // process is permitted to do.
    EXPECT_EQ(readFile(file()), "planted");
}

}  // namespace
