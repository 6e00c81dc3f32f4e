/*
 * Adds the drive to the GTK bookmarks, the KDE places and the desktop of a sandboxed home, then
 * takes it away again. The checks read the resulting files and link from disk. The two list tests
 * start from foreign and older entries, because an edit has to drop stale items for the drive
 * while leaving the others as they were.
 */
#include "drive/STVFinderIntegrationTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "common/ApplicationsPaths.h"

namespace {

namespace tools = STVFinderIntegrationTools;

class STVFinderIntegrationToolsTest : public testing_support::SandboxTest {
  protected:
    std::string drive() const { return home() + "/my files/sDrive"; }
    // The space in the folder name has to come out as %20, so an item written with the raw path
    // fails the comparisons.
    std::string driveURL() const { return "file://" + home() + "/my%20files/sDrive"; }
};

TEST_F(STVFinderIntegrationToolsTest, TheDrivesFavouriteIsAddedOnceAndRemovedAlone) {
    // The second entry merely begins with the folder's name: matching by prefix instead of the
    // whole last part would wrongly delete it.
    const std::string others = "file:///srv/music Music\nfile:///srv/sDrive-old\n";
    struct Case {
        const char* name;
        std::string before;
    };
    const Case cases[] = {
        {"no file yet", ""},
        {"only other bookmarks", others},
        {"an older item by the folder's name", others + "file:///old/place/sDrive\n"},
        {"an older item by its label", "file:///old/place (s) Drive\n" + others},
        {"an escaped folder name", others + "file:///old/%28s%29%20Drive\n"},
        {"the same item twice", driveURL() + "\n" + others + driveURL() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for no file at all, so adding has to create it.
        if (c.before.empty())
            unlink(tools::gtkBookmarksPath().c_str());
        else
            writeFile(tools::gtkBookmarksPath(), c.before);
        tools::addNewPathToSharedFileList(drive());
        // The others keep their order and the drive goes last: when it was listed twice, both
        // copies go and one is appended.
        const std::string kept = c.before.empty() ? "" : others;
        // Labelled with the name the desktop link and the windows use.
        EXPECT_EQ(readFile(tools::gtkBookmarksPath()), kept + driveURL() + " (s) Drive\n");
        tools::removeSharedItem();
        EXPECT_EQ(readFile(tools::gtkBookmarksPath()), kept);
    }
}

TEST_F(STVFinderIntegrationToolsTest, KdePlacesAreEditedOnlyWhereTheyExist) {
    tools::addNewPathToSharedFileList(drive());
    // Adding must not create a places file where there was none.
    EXPECT_NE(access(tools::kdePlacesPath().c_str(), F_OK), 0);

    writeFile(tools::kdePlacesPath(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel>\n"
              " <bookmark href=\"file:///home\"><title>Home</title></bookmark>\n"
              " <bookmark href=\"file:///old/x\"><title>(s) Drive</title></bookmark>\n"
              "</xbel>\n");
    tools::addNewPathToSharedFileList(drive());
    std::string places = readFile(tools::kdePlacesPath());
    // Home and the drive make two; three would mean the older item had stayed.
    EXPECT_EQ(testing_support::occurrences(places, "<bookmark "), 2u) << places;
    EXPECT_NE(places.find("<title>Home</title>"), std::string::npos);
    EXPECT_NE(places.find("href=\"" + driveURL() + "\""), std::string::npos) << places;
    // The older item of that title went: this one is the new item's.
    EXPECT_NE(places.find("<title>(s) Drive</title>"), std::string::npos) << places;
    tools::removeSharedItem();
    places = readFile(tools::kdePlacesPath());
    EXPECT_EQ(testing_support::occurrences(places, "<bookmark "), 1u) << places;
}

TEST_F(STVFinderIntegrationToolsTest, OnlyTheDrivesOwnDesktopLinkIsRemoved) {
    const std::string link = *ApplicationsPaths::stodriveDesktopShortcutPath();
    tools::addDesktopShortcutForPath(drive());
    // readlink writes no terminator, so the zeroed array with one byte held back supplies it.
    char target[4096] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), drive());
    tools::removeDesktopShortcut();
    EXPECT_NE(access(link.c_str(), F_OK), 0);

    // A folder of the user's own by that name stays.
    ASSERT_EQ(mkdir(link.c_str(), 0700), 0);
    // The name now belongs to a folder, not a link, so removal has to leave it.
    tools::removeDesktopShortcut();
    EXPECT_EQ(access(link.c_str(), F_OK), 0);
}

}  // namespace
