// The selection the agent keeps as folder rules comes back, through the backup tab's folder
// tree, as the same rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/database/STVFSCRNode.h"
#include "agent/database/STVFolderTreeFromFSCRNodesBuilder.h"
#include "common/MountPoints.h"
#include "pane/backup/FolderFixture.h"
#include "pane/backup/FolderTreeBuilder.h"
#include "pane/backup/FolderTreeNode.h"

namespace {

// The ID is derived from the folder, so rules for different folders have different IDs.
STVFSCRNode rule(const std::string& folder, bool exclude) {
    STVFSCRNode node;
    node.setFscr_id("ID" + folder);
    node.setRoot_folder(folder);
    node.setExclude(exclude);
    return node;
}

// The rules a rule tree holds, as database paths with + or -, in path order.
std::vector<std::string> rules(const STVFolderTree::Node& tree, const std::string& mountPoint) {
    // Walks the tree with a stack of its own instead of recursion. The order of the visit does not
    // matter, since the result is sorted.
    std::vector<std::string> found;
    std::vector<STVFolderTree::Node> open{tree};
    while (!open.empty()) {
        auto node = open.back();
        open.pop_back();
        // Nodes that are neither selected nor excluded only lead to deeper rules and are left out:
        // "/Docs" is no entry when the rule is "/Docs/Work". The mount point is cut off so that
        // the paths can be compared with the stored ones.
        if (node->type() == 0 && (node->selected() || node->excluded()))
            found.push_back(MountPoints::stringByCuttingMountPoint(*node->folderPath(), mountPoint)
                                .value_or("(off the volume)") +
                            (node->selected() ? "+" : "-"));
        for (const auto& child : node->selectedFolders()) open.push_back(child);
    }
    // The sign takes part in the sorting. "+" comes before "/" in ASCII, so "/Photos+" stands
    // before "/Photos/2012/Raw-".
    std::sort(found.begin(), found.end());
    return found;
}

TEST(StoredSelectionInBackupTabTest, TheAgentsRulesShowInTheTreeAndComeBackUnchanged) {
    backuptesting::FolderFixture volume;
    volume.folders({"Photos/2012/Raw", "Photos/2013", "Docs/Work", ".config/app"});
    // The set covers an exclusion inside a selected folder, a selected folder whose parent has no
    // rule, and a folder below a hidden one.
    const std::vector<STVFSCRNode> stored = {rule("/Photos", false), rule("/Photos/2012/Raw", true),
                                             rule("/Docs/Work", false),
                                             rule("/.config/app", false)};
    // Rooted at the volume's mount point, as the agent hands it over.
    const auto tree =
        STVFolderTreeFromFSCRNodesBuilder().folderTreeForFSCRNodes(stored, volume.root());
    ASSERT_EQ(tree->folderPath(), volume.root());

    auto root = FolderTreeBuilder::mergeFolderInfo(tree, FolderTreeNode::create(volume.root()));
    auto photos = root->childrenForPath(volume.path("Photos"));
    ASSERT_NE(photos, nullptr);
    // Photos is selected, but Raw below it is excluded, hence mixed. Photos/2013 has no rule of
    // its own and takes the selection from Photos.
    EXPECT_EQ(photos->state(), FolderTreeNode::State::kMixed);
    EXPECT_EQ(photos->childrenForPath(volume.path("Photos/2013"))->state(),
              FolderTreeNode::State::kChecked);

    const auto built = FolderTreeBuilder(root).build();
    EXPECT_EQ(rules(built, volume.root()), rules(tree, volume.root()));
    // The comparison above would also hold if both trees had lost the same rule; the written-out
    // list rules that out.
    EXPECT_EQ(rules(built, volume.root()),
              (std::vector<std::string>{"/.config/app+", "/Docs/Work+", "/Photos+",
                                        "/Photos/2012/Raw-"}));
}

}  // namespace
