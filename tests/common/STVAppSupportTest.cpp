/*
 * Checks how STVAppSupport creates, repairs, reads and writes a property list of settings in a
 * user's data folder. Constructing the object is enough to put a usable file in place, so most
 * tests prepare a seed or settings file first, then construct, then read the file back from disk.
 * The sandbox supplies the home and root folders that the paths are built on. Tests that act as
 * root for another user do so in a child process with its own password database, and are skipped
 * where that cannot be set up.
 */
#include "common/STVAppSupport.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "platform/PropertyList.h"
#include "support/OtherTestsMounts.h"

namespace plist = platform::plist;
using platform::Value;
using testing_support::runInChild;
using testing_support::SandboxTest;

namespace {

// Also spelled out as text in the passwd line of runWithTestUser; the two must stay equal.
constexpr uid_t kTestUserId = 4321;
// An exit status apart from the 0 of a body that ran through, so that callers can skip the test
// instead of failing it.
constexpr int kNoNamespace = 77;

// The four defaults plus `extra`. An entry whose key is already there replaces the default:
// {"KeepAlive", false} gives four entries, with KeepAlive false.
Value defaultsWith(std::initializer_list<Value::Dictionary::value_type> extra) {
    Value settings = Value::dictionary({{"HideDesktopItem", false},
                                        {"kFinderOverlayEnabledKey", true},
                                        {"KeepAlive", true},
                                        {"RunAtLoad", true}});
    for (const auto& [key, value] : extra) settings.set(key, value);
    return settings;
}

class STVAppSupportTest : public SandboxTest {
  protected:
    std::string settingsPath() const {
        return home() + "/.local/share/Stovari/stovari-settings.plist";
    }
    std::string seedPath() const { return root() + "/usr/share/stovari/stovari-settings.plist"; }
    static void writeValue(const std::string& path, const Value& value) {
        writeFile(path, plist::toXml(value).value());
    }
    // Uses lstat, so a link is reported as a link and not as its target; the check for a regular
    // file in place of a planted link depends on this.
    static struct stat facts(const std::string& path) {
        struct stat result {};
        EXPECT_EQ(lstat(path.c_str(), &result), 0) << path;
        return result;
    }

    // The test user's home, below the sandbox and owned by the user.
    std::string testUserHome() const { return tmp() + "/users/stvtest"; }

    // Runs body as root in a child process whose password database also holds the user
    // "stvtest" (uid and gid 4321, home below the sandbox): a copy of /etc/passwd is mounted
    // over the real one in a private mount namespace. Answers the child's exit status, or
    // kNoNamespace when such a namespace cannot be made here.
    int runWithTestUser(const std::function<void()>& body) {
        // Home and passwd copy are made in the parent, outside the private namespace, so that the
        // test can examine the files there after the child has ended.
        std::filesystem::create_directories(testUserHome());
        EXPECT_EQ(chown(testUserHome().c_str(), kTestUserId, kTestUserId), 0);
        std::string passwd = tmp() + "/passwd";
        writeFile(passwd, readFile("/etc/passwd") + "stvtest:x:4321:4321::" + testUserHome() +
                              ":/bin/sh\n");
        return runInChild([&] {
            // The order matters: first a mount namespace of its own, then all mounts in it made
            // private, and only then the bind mount. Without the second step the replaced
            // /etc/passwd could spread to the mounts of the whole system. The first failure ends
            // the chain, and the body does not run.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
                return kNoNamespace;
            }
            testsupport::leaveOtherTestsMounts(tmp());
            body();
            return 0;
        });
    }
};

TEST_F(STVAppSupportTest, AUserWithoutAFileGetsTheSeedWithTheFourSwitchesForced) {
    // The seed contradicts two defaults and lacks the other two: HideDesktopItem must turn from
    // true to false, KeepAlive from false to true, and RunAtLoad and the overlay key must be
    // added, while SeedOnly survives.
    writeValue(
        seedPath(),
        Value::dictionary({{"HideDesktopItem", true}, {"KeepAlive", false}, {"SeedOnly", "kept"}}));
    // Folders and file get their modes whatever the umask.
    ASSERT_EQ(runInChild([] {
                  // The umask belongs to the whole process, hence the child. Left to apply, 077
                  // would turn 0755 into 0700 and 0644 into 0600.
                  umask(077);
                  STVAppSupport settings;
                  return 0;
              }),
              0);
    EXPECT_EQ(plist::readFile(settingsPath()), defaultsWith({{"SeedOnly", "kept"}}));
    EXPECT_TRUE(readFile(settingsPath()).starts_with("<?xml"));
    EXPECT_EQ(facts(settingsPath()).st_mode & 07777, 0644u);
    for (const char* folder : {"/.local", "/.local/share", "/.local/share/Stovari"}) {
        EXPECT_EQ(facts(home() + folder).st_mode & 07777, 0755u) << folder;
    }
}

TEST_F(STVAppSupportTest, AMissingSeedStillLeavesTheFourDefaults) {
    STVAppSupport settings;
    EXPECT_EQ(settings.appSupportFilePath(), settingsPath());
    EXPECT_EQ(plist::readFile(settingsPath()), defaultsWith({}));
    EXPECT_EQ(settings.readKey("KeepAlive"), Value(true));
}

TEST_F(STVAppSupportTest, AnUnusableFileIsReplacedByTheFourDefaults) {
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"not a property list", "KeepAlive=false"},
        {"an array", plist::toXml(Value::array({false})).value()},
        {"a dictionary without entries", "<plist><dict/></plist>"},
        {"broken binary", "bplist00\x08"},
    };
    // A seed is present so that copying it would show: it serves a missing file, not one that is
    // there but unusable.
    writeValue(seedPath(), Value::dictionary({{"SeedOnly", "not copied"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(settingsPath(), c.contents);
        STVAppSupport settings;
        EXPECT_EQ(plist::readFile(settingsPath()), defaultsWith({}));
    }
}

TEST_F(STVAppSupportTest, AFileWithAnyEntryIsKeptAsItIs) {
    writeValue(settingsPath(), Value::dictionary({{"KeepAlive", false}}));
    std::string before = readFile(settingsPath());
    STVAppSupport settings;
    EXPECT_EQ(readFile(settingsPath()), before);
    // Defaults are not merged into a file that has an entry, nor supplied on reading: the absent
    // key reads as null.
    EXPECT_TRUE(settings.readKey("RunAtLoad").isNull());
    EXPECT_EQ(settings.readKey("KeepAlive"), Value(false));
}

TEST_F(STVAppSupportTest, WritingChangesOneValueAndKeepsModeAndOwner) {
    writeValue(settingsPath(), defaultsWith({{"KeepAlive", false}, {"Other", 3}}));
    // Differs from the 0644 that a new file gets, so a write that did not carry the old mode over
    // would be noticed.
    ASSERT_EQ(chmod(settingsPath().c_str(), 0600), 0);
    bool root = geteuid() == 0;
    // Only root can give a file away; for other users the owner is not checked.
    if (root) {
        ASSERT_EQ(chown(settingsPath().c_str(), kTestUserId, kTestUserId), 0);
    }

    STVAppSupport settings;
    settings.writeKey("KeepAlive", true);

    // KeepAlive was false in the file and is true now, which equals the defaults; Other shows that
    // the remaining entries came through the rewrite.
    EXPECT_EQ(plist::readFile(settingsPath()), defaultsWith({{"Other", 3}}));
    EXPECT_TRUE(readFile(settingsPath()).starts_with("<?xml"));
    EXPECT_EQ(facts(settingsPath()).st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(facts(settingsPath()).st_uid, kTestUserId);
    }
}

TEST_F(STVAppSupportTest, AnEmptyKeyOrANullValueLeavesTheFileUntouched) {
    STVAppSupport settings;
    ino_t before = facts(settingsPath()).st_ino;
    settings.writeKey("", true);
    settings.writeKey("KeepAlive", Value());
    EXPECT_EQ(facts(settingsPath()).st_ino, before);  // every real write puts a new file in place
    EXPECT_EQ(plist::readFile(settingsPath()), defaultsWith({}));
}

TEST_F(STVAppSupportTest, TheUserArgumentIsIgnored) {
    STVAppSupport settings;
    settings.writeKey("Probe", 7, "someone-else");
    // Written under one name and read under another, the value is still found, because both calls
    // use the file chosen at construction.
    EXPECT_EQ(settings.readKey("Probe", "root"), Value(7));
    EXPECT_EQ(plist::readFile(settingsPath()), defaultsWith({{"Probe", 7}}));
}

TEST_F(STVAppSupportTest, TheCurrentUsersFileFollowsXdgDataHome) {
    environment().set("XDG_DATA_HOME", tmp() + "/data");
    STVAppSupport settings;
    EXPECT_EQ(settings.appSupportFilePath(), tmp() + "/data/Stovari/stovari-settings.plist");
    EXPECT_EQ(plist::readFile(settings.appSupportFilePath()), defaultsWith({}));
}

TEST_F(STVAppSupportTest, UnusableUserNamesGiveNoFile) {
    // Two names that would change the path if used as a folder name, and one that no account is
    // expected to have. In each case writing does nothing, reading gives null and the path is
    // empty.
    for (const char* name : {"..", "a/b", "no-such-user-stovari-test"}) {
        SCOPED_TRACE(name);
        STVAppSupport settings(name);
        settings.writeKey("KeepAlive", false);
        EXPECT_EQ(settings.appSupportFilePath(), "");
        EXPECT_TRUE(settings.readKey("KeepAlive").isNull());
    }
    // Refusing a name must also leave no trace: neither folders nor a fallback file for the
    // current user.
    EXPECT_TRUE(std::filesystem::is_empty(home()));
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(STVAppSupportTest, AFileMadeByRootForAUserIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    int status = runWithTestUser([] { STVAppSupport("stvtest").writeKey("Probe", true); });
    if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(status, 0);

    std::string folder = testUserHome() + "/.local/share/Stovari";
    // Each folder that had to be made on the way is checked, not just the file: one left to root
    // would keep the user from changing his own data folder.
    for (const std::string& made : {testUserHome() + "/.local", testUserHome() + "/.local/share",
                                    folder, folder + "/stovari-settings.plist"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(facts(made).st_uid, kTestUserId);
        EXPECT_EQ(facts(made).st_gid, kTestUserId);
    }
    EXPECT_EQ(facts(folder).st_mode & 07777, 0755u);
    EXPECT_EQ(facts(folder + "/stovari-settings.plist").st_mode & 07777, 0644u);
    // No seed was written here, so the file starts from the four defaults before Probe is added.
    EXPECT_EQ(plist::readFile(folder + "/stovari-settings.plist"), defaultsWith({{"Probe", true}}));
}

TEST_F(STVAppSupportTest, RootFollowsNoLinkThatTheUserPlanted) {
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    std::string elsewhere = tmp() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    writeFile(elsewhere + "/secret", "root's own");

    // A link on the way to the folder: nothing is made through it.
    std::filesystem::create_directories(testUserHome());
    // The home is made beforehand because the link needs a folder to stand in; runWithTestUser
    // accepts an existing one and gives it to the user.
    ASSERT_EQ(symlink(elsewhere.c_str(), (testUserHome() + "/.local").c_str()), 0);
    int status = runWithTestUser([] { STVAppSupport("stvtest").writeKey("Probe", true); });
    if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(status, 0);
    // Exactly one entry, the secret itself: a "share" folder made through the link would be a
    // second.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);

    // A link in place of the file: replaced by the user's own file, its target untouched.
    std::filesystem::remove(testUserHome() + "/.local");
    std::string folder = testUserHome() + "/.local/share/Stovari";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(
        symlink((elsewhere + "/secret").c_str(), (folder + "/stovari-settings.plist").c_str()), 0);
    // The first run has shown that a private namespace can be made, so any status but 0 is a
    // failure here.
    ASSERT_EQ(runWithTestUser([] { STVAppSupport("stvtest").writeKey("Probe", true); }), 0);
    EXPECT_EQ(readFile(elsewhere + "/secret"), "root's own");
    EXPECT_TRUE(S_ISREG(facts(folder + "/stovari-settings.plist").st_mode));
    EXPECT_EQ(facts(folder + "/stovari-settings.plist").st_uid, kTestUserId);
    // Defaults and Probe only: the file was built anew, with nothing taken from the link's target.
    EXPECT_EQ(plist::readFile(folder + "/stovari-settings.plist"), defaultsWith({{"Probe", true}}));
}

}  // namespace
