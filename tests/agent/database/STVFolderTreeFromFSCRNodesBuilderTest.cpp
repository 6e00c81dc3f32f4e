/*
 * Checks how a flat list of folder rules becomes a tree of nodes below a mount point. The trees
 * are compared as text, one line a node, indented by depth: a folder with an including rule ends
 * in 0+, one with an excluding rule in 0-, and one that merely connects others in 2. Rule paths
 * count from the volume's root and appear in the tree with the mount point in front.
 */
#include "agent/database/STVFolderTreeFromFSCRNodesBuilder.h"

#include <gtest/gtest.h>

#include "FolderTreeText.h"

using database_fixture::treeText;

namespace {

// The id is derived from the folder as written, so two rules with the same spelling also share
// their id.
STVFSCRNode rule(const std::string& folder, bool exclude = false) {
    STVFSCRNode node;
    node.setFscr_id("ID" + folder);
    node.setRoot_folder(folder);
    node.setExclude(exclude);
    return node;
}

TEST(STVFolderTreeFromFSCRNodesBuilderTest, RulesBecomeATreeWithFileSystemPaths) {
    const struct {
        std::vector<STVFSCRNode> rules;
        std::string mountPoint;
        std::string tree;
    } cases[] = {
        {{rule("/2012/Raw", true), rule("/2012")},  // deepest first: sorted before use
         "/Volumes/Photos",
         "/Volumes/Photos 2\n"
         "  /Volumes/Photos/2012 0+\n"
         "    /Volumes/Photos/2012/Raw 0-\n"},
        {{rule("/Users/ann/Documents")},
         "/",
         "/ 2\n"
         "  /Users 2\n"
         "    /Users/ann 2\n"
         "      /Users/ann/Documents 0+\n"},
        {{rule("/"), rule("/Cache", true)},
         "/media/u/Data",
         "/media/u/Data 0+\n"
         "  /media/u/Data/Cache 0-\n"},
        {{rule("/a/x"), rule("/b"), rule("/a/y", true), rule("/ab")},
         "/m",
         "/m 2\n"
         "  /m/b 0+\n"
         "  /m/ab 0+\n"
         "  /m/a 2\n"
         "    /m/a/x 0+\n"
         "    /m/a/y 0-\n"},
        {{}, "/media/u/Data", "/ 2\n"},
        {{rule("/a")}, "/media//u/./Data/", "/media/u/Data 2\n  /media/u/Data/a 0+\n"},
        // Paths in other forms, the same folder twice (the rule written deeper marks it last),
        // rules that name no folder of the volume, and siblings in the order of their rules.
        {{rule("//a/./b/"), rule("/a/x/../c", true), rule("/z"), rule("/a/b", true),
          rule("relative"), rule("")},
         "/",
         "/ 2\n"
         "  /z 0+\n"
         "  /a 2\n"
         "    /a/b 0+\n"
         "    /a/c 0-\n"},
        {{rule("/h/F0/S1", true), rule("/h/F1"), rule("/h/F0"), rule("/h/F1/S1", true),
          rule("/h/F2/S2/T")},
         "/m",
         "/m 2\n"
         "  /m/h 2\n"
         "    /m/h/F1 0+\n"
         "      /m/h/F1/S1 0-\n"
         "    /m/h/F0 0+\n"
         "      /m/h/F0/S1 0-\n"
         "    /m/h/F2 2\n"
         "      /m/h/F2/S2 2\n"
         "        /m/h/F2/S2/T 0+\n"},
    };
    // One builder serves all the cases, so no nodes may carry over from one tree to the next.
    STVFolderTreeFromFSCRNodesBuilder builder;
    for (const auto& c : cases) {
        // Shallower rules go first and equal depths keep their list order: /a/x, /b, /a/y, /ab is
        // taken as /b, /ab, /a/x, /a/y, so /m/a, made on the way to /a/x, follows its siblings.
        // With no rules the root stays / whatever the mount point.
        EXPECT_EQ(treeText(builder.folderTreeForFSCRNodes(c.rules, c.mountPoint)), c.tree)
            << c.mountPoint;
    }
}

TEST(STVFolderTreeFromFSCRNodesBuilderTest, APathOutsideTheNodeHasNoNode) {
    STVFolderTreeFromFSCRNodesBuilder builder;
    auto root = builder.rootNode();
    auto a = builder.nodeWithPath("/a", root);
    ASSERT_TRUE(a);
    // Missing nodes are made on the way, but from the resolved path: no /a/b is left behind.
    EXPECT_EQ(builder.nodeWithPath("/a/./b/../c", root)->folderPath(), "/a/c");
    // Paths stay absolute when the search starts at a lower node. The refused calls add nothing to
    // the tree compared below.
    EXPECT_FALSE(builder.nodeWithPath("/b", a));
    EXPECT_FALSE(builder.nodeWithPath("/b/c", a));
    EXPECT_FALSE(builder.nodeWithPath("relative", root));
    EXPECT_EQ(treeText(root), "/ 2\n  /a 2\n    /a/c 2\n");
}

}  // namespace
