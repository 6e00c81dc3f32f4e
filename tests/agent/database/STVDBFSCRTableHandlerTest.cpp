/*
 * Checks how a tree of chosen and excluded folders becomes rows of the fscr table, and how those
 * rows are read back as paths, nodes and a tree. Trees carry full paths of the machine, while
 * rules are stored as paths on the volume, so the mount point in the device row links the two and
 * has to be set before a tree is stored. The tests cover what a store adds, keeps, drops or
 * refuses with a warning, then matching by whole folder names and moving rules along with their
 * folder. Results are compared with the handler's answers, with SQL text and with the captured
 * log.
 */
#include "agent/database/STVDBFSCRTableHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "DeviceDatabaseFixture.h"
#include "FolderTreeText.h"
#include "TestEnvironment.h"

using database_fixture::DeviceDatabaseTest;
using database_fixture::treeNode;
using database_fixture::treeText;
using testing_support::capturedLog;

namespace {

class FolderRulesTest : public DeviceDatabaseTest {
  protected:
    void SetUp() override {
        DeviceDatabaseTest::SetUp();
        rules_ = connection_->fscrHandler();
    }
    // Reads the device row, changes only the mount point and writes it back. The optional is
    // dereferenced unchecked, so the row has to exist when this is called.
    void mountAt(const std::string& mountPoint) {
        STVDeviceEntry device = *connection_->deviceHandler()->getDeviceEntry();
        device.setMountPoint(mountPoint);
        connection_->deviceHandler()->updateDeviceEntry(device);
    }
    // The ids differ from run to run, so only their length is shown. ORDER BY fixes the order of
    // the lines, and [order] is in brackets because the bare word is an SQL keyword.
    std::string rows() {
        return sqlite3(
            "SELECT root_folder, exclude, is_fcr, is_system, path_filter, "
            "content_type, min_size, max_size, hidden, system, [order], fc, "
            "length(fscr_id) FROM fscr ORDER BY root_folder");
    }
    // Clears first, so that a test about reading or moving rules does not depend on an earlier
    // store. The test of what a store keeps has to call storeFolderTreeAndReturnResult itself.
    void store(const STVFolderTree::Node& tree) {
        rules_->clearFolderTree();
        rules_->storeFolderTreeAndReturnResult(tree);
    }
    STVDBFSCRTableHandler* rules_ = nullptr;
};

TEST_F(FolderRulesTest, ChosenFoldersOfTheVolumeBecomeRules) {
    mountAt("/Volumes/Photos");
    // After the path and type, the first flag of a node means chosen and the second excluded. A
    // node with neither flag gets no rule, so five nodes give three rows.
    auto tree = treeNode("/Volumes/Photos", 2, false, false,
                         {treeNode("/Volumes/Photos/2012", 0, true, false,
                                   {treeNode("/Volumes/Photos/2012/Raw", 0, false, true)}),
                          treeNode("/Volumes/Photos/it's 100%_done", 0, true),
                          treeNode("/Volumes/Photos/Unchosen", 0)});
    std::string log = capturedLog([&] {
        FSCRUpdateResult result = rules_->storeFolderTreeAndReturnResult(tree);
        EXPECT_TRUE(result.removedNodes().empty());
        ASSERT_EQ(result.addedNodes().size(), 3u);
        EXPECT_FALSE(result.addedNodes()[0].parent_id());  // the top node has no rule
        // Parents are listed before their children, so Raw can name the id that /2012 has just
        // been given. The mount point is cut off: /Volumes/Photos/2012/Raw becomes /2012/Raw.
        EXPECT_EQ(result.addedNodes()[1].parent_id(), result.addedNodes()[0].fscr_id());
        EXPECT_EQ(result.addedNodes()[1].root_folder(), "/2012/Raw");
    });
    EXPECT_EQ(log, "");
    EXPECT_EQ(rows(),
              "/2012|0|0|0|||0|0|0|0|0||36\n"
              "/2012/Raw|1|0|0|||0|0|0|0|0||36\n"
              "/it's 100%_done|0|0|0|||0|0|0|0|0||36");
}

TEST_F(FolderRulesTest, OnTheStartUpVolumeTheTopNodeCanBeARule) {
    mountAt("/");
    auto tree = treeNode(
        "/", 0, true, false,
        {treeNode("/Users", 2, false, false, {treeNode("/Users/ann/Documents", 0, false, true)})});
    FSCRUpdateResult result = rules_->storeFolderTreeAndReturnResult(tree);
    ASSERT_EQ(result.addedNodes().size(), 2u);
    // On this volume the top node is chosen itself, and its rule has a fixed parent id instead of
    // none.
    EXPECT_EQ(result.addedNodes()[0].parent_id(), "000-000");
    // Documents is not tied to the rule of "/" further up: only the node directly above it counts,
    // and that one has no rule.
    EXPECT_EQ(result.addedNodes()[1].parent_id(), std::nullopt);  // /Users has no rule
    EXPECT_EQ(sqlite3("SELECT root_folder, exclude FROM fscr ORDER BY root_folder"),
              "/|0\n/Users/ann/Documents|1");
}

// A tree comes from another program: only folders of this volume, with names that can travel
// as text, can become rules.
TEST_F(FolderRulesTest, FoldersOffTheVolumeAreSkippedWithAWarning) {
    mountAt("/Volumes/Photos");
    auto tree = treeNode(
        "/Volumes/Photos", 2, false, false,
        {treeNode("/Volumes/Photos2012", 0, true),       // shares the text, not the folder
         treeNode("/Volumes/Photos/../Other", 0, true),  // leads out of the volume
         treeNode("/Volumes/Other/x", 0, true), treeNode("relative/x", 0, true),
         treeNode("/Volumes/Photos/Bad\xFF", 0, true), treeNode("/Volumes/Photos/Kept", 0, true)});
    std::string log = capturedLog([&] { rules_->storeFolderTreeAndReturnResult(tree); });
    // The four are Photos2012, the path with "..", the folder on another volume and the relative
    // path. The name with the byte FF lies on the volume but is not text, so it gets the other
    // warning.
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] Folder does not lie on the volume"), 4u)
        << log;
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] Folder name is not valid UTF-8"), 1u);
    EXPECT_EQ(log.find('\xFF'), std::string::npos) << "raw bytes in the log";
    EXPECT_EQ(sqlite3("SELECT root_folder FROM fscr"), "/Kept");
}

// Nothing would watch what a link shows under the link's path: such a selection is refused.
TEST_F(FolderRulesTest, ASelectedFolderReachedThroughALinkIsRefusedWithAWarning) {
    testing_support::TemporaryFolder volume;
    // The shell makes two real folders, real/sub and other, and two links: link shows real, and
    // real/out shows other.
    ASSERT_EQ(
        std::system(("cd '" + volume.path() +
                     "' && mkdir -p real/sub other && ln -s real link && ln -s ../other real/out")
                        .c_str()),
        0);
    mountAt(volume.path());
    const auto at = [&](const std::string& path) { return volume.path() + path; };
    // An excluded link is allowed, since an exclusion asks for nothing to be watched. The same
    // path appears again below as a chosen folder, and that one is refused.
    auto excludedLink = treeNode(at("/real/out"), 0, false, true);
    std::string log = capturedLog([&] {
        store(treeNode(volume.path(), 2, false, false,
                       {treeNode(at("/link"), 0, true), treeNode(at("/link/sub"), 0, true),
                        treeNode(at("/real/out"), 0, true),
                        treeNode(at("/real"), 0, true, false, {excludedLink}),
                        treeNode(at("/gone"), 0, true)}));
    });
    // The refused ones are /link, /link/sub, which is a real folder reached through a link, and
    // the chosen /real/out. The folder /gone does not exist and still becomes a rule.
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] Folder is a symbolic link"), 3u) << log;
    EXPECT_EQ(sqlite3("SELECT root_folder, exclude FROM fscr ORDER BY root_folder"),
              "/gone|0\n/real|0\n/real/out|1");
}

TEST_F(FolderRulesTest, AStoreKeepsTheRulesStillChosenAndDropsTheOthers) {
    mountAt("/m");
    rules_->storeFolderTreeAndReturnResult(
        treeNode("/m", 2, false, false, {treeNode("/m/a", 0, true), treeNode("/m/b", 0, true)}));
    // Remembered before the second store, to prove that the rule for /a is kept and updated and
    // not made anew under another id.
    const std::string idOfA = *rules_->nodeWithPath("/a")->fscr_id();

    FSCRUpdateResult result = rules_->storeFolderTreeAndReturnResult(treeNode(
        "/m", 2, false, false,
        {treeNode("/m/a", 0, false, true), treeNode("/m/c", 0, true), treeNode("/m/c", 0, true)}));
    // Only /b is reported as removed. /a turns from chosen to excluded and is in neither list, and
    // /c, named twice in the tree, is added once.
    ASSERT_EQ(result.removedNodes().size(), 1u);
    EXPECT_EQ(result.removedNodes()[0].root_folder(), "/b");
    ASSERT_EQ(result.addedNodes().size(), 1u);
    EXPECT_EQ(result.addedNodes()[0].root_folder(), "/c");
    EXPECT_EQ(rules_->nodeWithPath("/a")->fscr_id(), idOfA);
    EXPECT_EQ(sqlite3("SELECT root_folder, exclude FROM fscr ORDER BY root_folder"), "/a|1\n/c|0");

    store(treeNode("/m", 2));  // nothing chosen
    EXPECT_EQ(sqlite3("SELECT count(*) FROM fscr"), "0");
}

TEST_F(FolderRulesTest, RulesReadBackAsPathsAndAsATree) {
    mountAt("/media/u/Data");
    store(treeNode("/media/u/Data", 2, false, false,
                   {treeNode("/media/u/Data/Photos", 0, true, false,
                             {treeNode("/media/u/Data/Photos/Cache", 0, false, true)}),
                    treeNode("/media/u/Data/Docs", 0, true)}));
    // The lists of paths are compared sorted, so the tests do not depend on the order in which the
    // rules come.
    auto sorted = [](std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    EXPECT_EQ(rules_->notExcludedNodes().size(), 2u);
    EXPECT_EQ(rules_->excludedNodes().size(), 1u);
    EXPECT_EQ(sorted(rules_->pathsOfNodesWithMountPointOrNil(std::nullopt, false)),
              (std::vector<std::string>{"/Docs", "/Photos"}));
    // A given mount point is put before the volume's path, "/mnt" and "/Photos/Cache" here, and
    // replaces the one in the device row. The flag true asks for the excluded rules.
    EXPECT_EQ(rules_->pathsOfNodesWithMountPointOrNil(std::string("/mnt"), true),
              std::vector<std::string>{"/mnt/Photos/Cache"});
    EXPECT_EQ(sorted(rules_->selectedNodesPathsWithMountPoint()),
              (std::vector<std::string>{"/media/u/Data/Docs", "/media/u/Data/Photos"}));
    // nodeWithPath tidies extra separators before it compares, while isExistentNodeWithPath takes
    // the text as it is, so "/Photos/" is found by the first and not by the second. Letter case
    // matters to nodeWithPath.
    EXPECT_TRUE(rules_->nodeWithPath("//Photos/"));
    EXPECT_FALSE(rules_->nodeWithPath("/photos"));
    EXPECT_FALSE(rules_->isExistentNodeWithPath("/Photos/"));
    EXPECT_TRUE(rules_->isExistentNodeWithPath("/Photos"));

    auto tree = rules_->folderTreeFromDB();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->folderPath(), "/media/u/Data");
    EXPECT_EQ(tree->type(), 2);
    EXPECT_EQ(tree->selectedFolders().size(), 2u);

    // Without a mount point (no device row, none in it, or one that is no absolute path) the
    // rules have no folders on this machine: never the volume's paths taken as the machine's.
    for (const auto& row : {"UPDATE device SET mount_point = 'media/u/Data'",
                            "UPDATE device SET mount_point = NULL", "DELETE FROM device"}) {
        SCOPED_TRACE(row);
        connection_->databaseHandler()->executeUpdate(row);
        EXPECT_EQ(rules_->mountPoint(), std::nullopt);
        EXPECT_EQ(rules_->selectedNodesPathsWithMountPoint(), std::vector<std::string>{});
        EXPECT_EQ(rules_->folderTreeFromDB(), nullptr);
        // Nor does a tree find its folders on the volume: the stored rules stay as they are.
        capturedLog([&] {
            // "/Docs" is also the volume path of a stored rule. If it were taken as such without a
            // mount point, this store would change the rules.
            EXPECT_TRUE(rules_->storeFolderTreeAndReturnResult(treeNode("/Docs", 0, true))
                            .addedNodes()
                            .empty());
        });
        EXPECT_EQ(rules_->notExcludedNodes().size(), 2u);
    }
}

TEST_F(FolderRulesTest, ASelectedFolderInsideIsMatchedByWholeNamesOnly) {
    mountAt("/m");
    store(treeNode("/m", 2, false, false,
                   {treeNode("/m/Photos2012", 0, true), treeNode("/m/Ph_tos/x", 0, true),
                    treeNode("/m/Music/Old", 0, false, true)}));
    // /Ph_tos is true because of the rule for its subfolder x. /Photos is false although
    // /Photos2012 begins with the same letters, "%" and "_" stand for themselves, and /Music holds
    // only an exclusion.
    const struct {
        const char* folder;
        bool inside;
    } cases[] = {
        {"/", true},
        {"/Photos2012", true},
        {"/Photos2012/", true},
        {"/Ph_tos", true},
        {"/Ph_tos/x", true},
        {"/Photos", false},
        {"/photos2012", false},
        {"/Ph%", false},
        {"/Ph_tos/x/y", false},
        {"/P_otos2012", false},
        {"/Music", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules_->notExcludedNodeExistsInsideFolderWithPath(c.folder), c.inside)
            << c.folder;
    }
}

// An exclusion left at the old path would let the excluded files in under the new one.
TEST_F(FolderRulesTest, EveryRuleAtOrBelowTheMovedFolderMovesWithIt) {
    mountAt("/m");
    store(treeNode(
        "/m", 2, false, false,
        {treeNode("/m/Å", 0, true, false,
                  {treeNode("/m/Å/C", 0, false, true), treeNode("/m/Å/%_", 0, false, true)}),
         treeNode("/m/ÅB", 0, true, false, {treeNode("/m/ÅB/C", 0, false, true)})}));
    // "Å" is one character but two bytes in UTF-8, so cutting off the old path must count in one
    // unit throughout: "/Å/C" has to leave "/C". The folder /ÅB only begins with the same text and
    // stays where it is. The quote in the new name must arrive as plain text.
    rules_->moveSelectedFolderFromDBPath("/Å", "/B'; --");
    EXPECT_EQ(sqlite3("SELECT root_folder FROM fscr ORDER BY root_folder"),
              "/B'; --\n/B'; --/%_\n/B'; --/C\n/ÅB\n/ÅB/C");
}

TEST_F(FolderRulesTest, ARuleThatCannotBeStoredIsLogged) {
    mountAt("/m");
    sqlite3("DROP TABLE fscr");
    std::string log =
        capturedLog([&] { store(treeNode("/m", 2, false, false, {treeNode("/m/A", 0, true)})); });
    // The text is compared exactly as the handler logs it, spelling included, so a change of the
    // message has to be made here too.
    EXPECT_NE(log.find("[ERROR] [-[STVDBFSCRTableHandler addNode:]] query error: statemnet can't "
                       "be prepared"),
              std::string::npos)
        << log;
}

}  // namespace
