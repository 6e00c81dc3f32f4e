/*
 * Checks that the drive folder and the desktop link are worked out from the home folder or the XDG
 * variables that replace its defaults.
 */
#include "common/ApplicationsPaths.h"

#include "TestEnvironment.h"

using testing_support::SandboxTest;

class ApplicationsPathsTest : public SandboxTest {};

TEST_F(ApplicationsPathsTest, DriveFolderAndDesktopLinkFollowTheUsersFolders) {
    EXPECT_EQ(ApplicationsPaths::stodrivePath(), home() + "/.local/share/Stovari/sDrive");
    EXPECT_EQ(ApplicationsPaths::userDesktopPath(), home() + "/Desktop");
    EXPECT_EQ(ApplicationsPaths::stodriveDesktopShortcutPath(), home() + "/Desktop/(s) Drive");
    // Asking for the path must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(*ApplicationsPaths::stodrivePath()));

    // The variables change after the first calls, so a path remembered from those would fail
    // below.
    environment().set("XDG_DATA_HOME", tmp() + "/data");
    environment().set("XDG_DESKTOP_DIR", tmp() + "/Schreibtisch");
    EXPECT_EQ(ApplicationsPaths::stodrivePath(), tmp() + "/data/Stovari/sDrive");
    EXPECT_EQ(ApplicationsPaths::stodriveDesktopShortcutPath(), tmp() + "/Schreibtisch/(s) Drive");
}
