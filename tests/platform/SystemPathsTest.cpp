/*
 * Checks where the folders for users and for the system are placed, and which source decides it.
 * For the current user the XDG variables come first, then HOME, then the password database; for
 * another user only the database counts. System folders hang below a root that the environment can
 * move. The tests change variables through the sandbox's environment and compare whole paths.
 */
#include "platform/SystemPaths.h"

#include "TestEnvironment.h"

namespace paths = platform::paths;
using testing_support::SandboxTest;

class SystemPathsTest : public SandboxTest {};

TEST_F(SystemPathsTest, PerUserFoldersFollowTheXdgDefaultsBelowHome) {
    EXPECT_EQ(paths::userApplicationSupport(), home() + "/.local/share/Stovari");
    EXPECT_EQ(paths::userPreferences(), home() + "/.config/Stovari");
    EXPECT_EQ(paths::userLaunchAgents(), home() + "/.config/Stovari/LaunchAgents");
    EXPECT_EQ(paths::userSharedPreferences(), home() + "/.config/Stovari/Shared");
    EXPECT_EQ(paths::userLogs(), home() + "/.local/state/Stovari/Logs");
    EXPECT_EQ(paths::userKeychains(), home() + "/.local/share/Stovari/Keychains");
    EXPECT_EQ(paths::userDesktop(), home() + "/Desktop");
}

TEST_F(SystemPathsTest, XdgVariablesWinForTheCurrentUserOnly) {
    // The slash at the end must not be doubled: "/data/" gives "/data/Stovari".
    environment().set("XDG_DATA_HOME", tmp() + "/data/");
    environment().set("XDG_STATE_HOME", "relative/is/ignored");
    EXPECT_EQ(paths::userApplicationSupport(), tmp() + "/data/Stovari");
    EXPECT_EQ(paths::userLogs(), home() + "/.local/state/Stovari/Logs");
    // Another user's folders come from the password database, never from our environment.
    auto rootHome = paths::homeDirectoryOfUser("root");
    ASSERT_TRUE(rootHome);
    // When the tests run as root, root is the current user and the XDG_DATA_HOME set above
    // applies, so the default path would be the wrong answer.
    if (paths::currentUserName() != "root") {
        EXPECT_EQ(paths::userApplicationSupport("root"), *rootHome + "/.local/share/Stovari");
    }
}

TEST_F(SystemPathsTest, UnsetHomeFallsBackToThePasswordDatabase) {
    environment().unset("HOME");
    auto home = paths::homeDirectory();
    ASSERT_TRUE(home);
    EXPECT_EQ(home, paths::homeDirectoryOfUser(paths::currentUserName()));
    EXPECT_EQ(paths::userPreferences(), *home + "/.config/Stovari");
}

TEST_F(SystemPathsTest, UnknownOrUnsafeUserNamesGiveNoFolder) {
    for (const char* name : {"..", ".", "a/b", "", "no-such-user-stovari-test"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(paths::homeDirectoryOfUser(name));
        if (*name) {
            EXPECT_FALSE(paths::userApplicationSupport(name));
        }
    }
    // The length of 3 keeps the null byte in the name; the bare literal would be read as "a".
    EXPECT_FALSE(paths::isValidUserName(std::string("a\0b", 3)));
    EXPECT_TRUE(paths::isValidUserName("alice"));
}

TEST_F(SystemPathsTest, SystemFoldersSitBelowTheRoot) {
    EXPECT_EQ(paths::systemLaunchAgents(), root() + "/usr/share/stovari/LaunchAgents");
    EXPECT_EQ(paths::systemApplicationSupport(), root() + "/usr/share/stovari");
    EXPECT_EQ(paths::productFolder(), root() + "/usr/lib/stovari");
    EXPECT_EQ(paths::systemPreferences(), root() + "/etc/stovari");
    EXPECT_EQ(paths::systemLogs(), root() + "/var/log/stovari");
    // With the variable gone, the same call gives the plain absolute path, so the root is looked
    // up at each call and not kept from the first.
    environment().unset("STOVARI_ROOT");
    EXPECT_EQ(paths::systemLogs(), "/var/log/stovari");
}
