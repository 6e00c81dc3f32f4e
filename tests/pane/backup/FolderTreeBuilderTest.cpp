/*
 * Checks how clicks on folders become a tree of backup rules and how a stored rule tree is laid
 * back over a volume. The first test builds rules from loose nodes, without a disk. The others run
 * on a temporary volume: a fresh root node is merged with stored rules, and the resulting check
 * states and click marks are compared. One of them also goes full circle, from clicks to rules to
 * merged nodes and back to rules.
 */
#include "pane/backup/FolderTreeBuilder.h"

#include <gtest/gtest.h>

#include "FolderFixture.h"
#include "agent/database/FolderTreeText.h"
#include "common/LocalPlace.h"

namespace {

using backuptesting::FolderFixture;
using database_fixture::treeNode;
using database_fixture::treeText;
using State = FolderTreeNode::State;

// A clicked node that needs no folder on disk.
FolderTreeNode::Ptr clicked(const std::string& path, bool selected) {
    // The path must be one localPlace accepts, because its result is dereferenced unchecked.
    auto node =
        std::make_shared<FolderTreeNode>(*localPlace(path), true, true, std::vector<std::string>{});
    // Exactly one of the two marks is set: a click either selects the folder or excludes it.
    node->setUserSelected(selected);
    node->setUserExcluded(!selected);
    return node;
}

TEST(FolderTreeBuilderTest, ClickedFoldersBecomeARuleTreeRootedAtTheRoot) {
    struct Case {
        std::vector<FolderTreeNode::Ptr> clicks;
        const char* expected;
    };
    // In the expected texts + marks a selected folder and - an excluded one; folders that merely
    // lead to a clicked one, such as /Volumes, have no sign. Two cases list the inner folder
    // before the outer one, so nesting must come from the paths and not from the order of the
    // clicks.
    const Case cases[] = {
        {{}, "/ 0\n"},
        {{clicked("/Volumes/Ext/Photos/Old", false), clicked("/Volumes/Ext/Photos", true)},
         "/ 0\n"
         "  /Volumes 2\n"
         "    /Volumes/Ext 2\n"
         "      /Volumes/Ext/Photos 0+\n"
         "        /Volumes/Ext/Photos/Old 0-\n"},
        // A name that only begins with another folder's name is no folder inside it.
        {{clicked("/Users/a", true), clicked("/Users/ab/x", true)},
         "/ 0\n"
         "  /Users 2\n"
         "    /Users/a 0+\n"
         "    /Users/ab 2\n"
         "      /Users/ab/x 0+\n"},
        // The start-up volume's own root is the rule tree's root.
        {{clicked("/home", false), clicked("/", true)}, "/ 0+\n  /home 0-\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(treeText(FolderTreeBuilder::folderTreeForFolderNodes(c.clicks)), c.expected);
}

// The clicked folders below a node: path (relative to `root`) with + or -.
std::vector<std::string> clicks(const FolderTreeNode::Ptr& node, const std::string& root) {
    // findUserAffectedNodes fills this list, and its order is kept in the result. Comparisons with
    // an expected vector therefore check the order too.
    std::vector<FolderTreeNode::Ptr> found;
    FolderTreeBuilder::findUserAffectedNodes(node, found);
    std::vector<std::string> texts;
    // Cutting off root.size() characters requires each path to start with root; the root itself
    // would give an empty path followed by its marks.
    for (const auto& each : found)
        texts.push_back(each->folderPath().substr(root.size()) + (each->userSelected() ? "+" : "") +
                        (each->userExcluded() ? "-" : ""));
    return texts;
}

// A missing folder is reported but does not end the test. A null node gives null again, so nested
// calls report each missing level instead of dereferencing it.
FolderTreeNode::Ptr child(const FolderTreeNode::Ptr& node, const std::string& path) {
    auto found = node ? node->childrenForPath(path) : nullptr;
    EXPECT_NE(found, nullptr) << path;
    return found;
}

// A volume that is not the root of the file system.
class FolderTreeMergeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No files are needed, only folders. Parents are created along with the deepest names, so
        // "Photos/Old/Older" also makes Photos and Photos/Old.
        volume.folders({"Docs/Work/Deep", "Docs/Home", "Music", "Photos/2008", "Photos/New",
                        "Photos/Old/Older", ".hidden/Keep"});
    }
    // Clicks as a user would: the folders opened on the way get their children.
    FolderTreeNode::Ptr clickedTree() const {
        // Children must be built before child() can find them, which is why each level is expanded
        // before the next one is looked up.
        auto root = FolderTreeNode::create(volume.root());
        FolderTreeBuilder::buildChildrenForNode(root);
        auto photos = child(root, volume.path("Photos"));
        photos->toggle(photos->state());
        FolderTreeBuilder::buildChildrenForNode(photos);
        // The children are set to checked by hand to match their selected parent. The toggle of
        // Photos/Old below then starts from checked and turns into an exclusion, while the one of
        // Deep starts from a fresh node and turns into a selection.
        for (const auto& [path, each] : photos->children()) each->setState(State::kChecked);
        auto old = child(photos, volume.path("Photos/Old"));
        old->toggle(old->state());
        auto docs = child(root, volume.path("Docs"));
        FolderTreeBuilder::buildChildrenForNode(docs);
        auto work = child(docs, volume.path("Docs/Work"));
        FolderTreeBuilder::buildChildrenForNode(work);
        auto deep = child(work, volume.path("Docs/Work/Deep"));
        deep->toggle(deep->state());
        return root;
    }

    // GoogleTest makes a new fixture object for each test, so every test gets its own volume,
    // removed again with the object.
    FolderFixture volume;
};

TEST_F(FolderTreeMergeTest, ATreeBuiltFromClicksMergesBackOntoItsVolume) {
    auto clickedRoot = clickedTree();
    const std::vector<std::string> expected = {"/Photos+", "/Docs/Work/Deep+", "/Photos/Old-"};
    // Stops here if the starting clicks are wrong, as everything below compares against them. The
    // selections come before the exclusion, although Photos/Old lies less deep than
    // Docs/Work/Deep.
    ASSERT_EQ(clicks(clickedRoot, volume.root()), expected);
    const auto built = FolderTreeBuilder(clickedRoot).build();
    ASSERT_EQ(built->folderPath(), "/");

    // As the pane keeps it (rooted at "/") and as the agent hands it (rooted at the volume).
    const auto agentShaped = FolderTreeBuilder::nodeWithPath(volume.root(), built);
    // Both shapes must give the same result, so the merge has to find the volume's rules whether
    // or not the stored tree starts above it.
    for (const auto& stored : {built, agentShaped}) {
        auto root =
            FolderTreeBuilder::mergeFolderInfo(stored, FolderTreeNode::create(volume.root()));
        EXPECT_EQ(clicks(root, volume.root()), expected);
        // Rebuilding from the merged nodes must give the same rules, or merging and saving again
        // would change what the user chose.
        EXPECT_EQ(treeText(FolderTreeBuilder(root).build()), treeText(built));
        auto photos = child(root, volume.path("Photos"));
        EXPECT_EQ(root->state(), State::kMixed);
        EXPECT_EQ(photos->state(), State::kMixed);
        // Photos is mixed because of the excluded Old, yet keeps its own selection mark. Docs
        // below is mixed too, but only through Deep, so it has no mark.
        EXPECT_TRUE(photos->userSelected());
        EXPECT_EQ(child(photos, volume.path("Photos/Old"))->state(), State::kUnchecked);
        EXPECT_EQ(child(photos, volume.path("Photos/New"))->state(), State::kChecked);
        auto docs = child(root, volume.path("Docs"));
        EXPECT_EQ(docs->state(), State::kMixed);
        EXPECT_FALSE(docs->userSelected());
        EXPECT_EQ(child(docs, volume.path("Docs/Home"))->state(), State::kUnchecked);
        EXPECT_EQ(
            child(child(docs, volume.path("Docs/Work")), volume.path("Docs/Work/Deep"))->state(),
            State::kChecked);
    }
}

TEST_F(FolderTreeMergeTest, StoredShapesShowAsTheyMean) {
    const std::string v = volume.root();
    struct Case {
        const char* what;
        STVFolderTree::Node stored;
        std::vector<std::string> states;  // relative path and state after the merge
    };
    // Each state is written as path:number, with 1 for checked, 0 for unchecked and -1 for mixed.
    // An empty path, as in ":-1", means the volume's root.
    const Case cases[] = {
        {"a selected folder without stored children: it and all below checked",
         treeNode(v, 2, false, false, {treeNode(v + "/Photos", 0, true)}),
         {":-1", "/Photos:1", "/Music:0"}},
        {"every listed child of a selected folder excluded: mixed",
         treeNode(v, 2, false, false,
                  {treeNode(v + "/Photos", 0, true, false,
                            {treeNode(v + "/Photos/2008", 0, false, true),
                             treeNode(v + "/Photos/New", 0, false, true),
                             treeNode(v + "/Photos/Old", 0, false, true)})}),
         {":-1", "/Photos:-1", "/Photos/New:0"}},
        {"an exclusion deeper inside a selected folder leaves its other folders checked",
         treeNode(v, 2, false, false,
                  {treeNode(v + "/Photos", 0, true, false,
                            {treeNode(v + "/Photos/Old", 2, false, false,
                                      {treeNode(v + "/Photos/Old/Older", 0, false, true)})})}),
         {":-1", "/Photos:-1", "/Photos/New:1", "/Photos/Old:-1", "/Photos/Old/Older:0"}},
        {"folders on the way are mixed, without marks",
         treeNode(v, 2, false, false,
                  {treeNode(v + "/Docs", 2, false, false,
                            {treeNode(v + "/Docs/Work", 2, false, false,
                                      {treeNode(v + "/Docs/Work/Deep", 0, true)})})}),
         {":-1", "/Docs:-1", "/Docs/Work:-1", "/Docs/Home:0", "/Music:0"}},
        {"a stored tree with nothing for this volume shows nothing",
         treeNode("/", 0, false, false,
                  {treeNode("/elsewhere", 2, false, false, {treeNode("/elsewhere/x", 0, true)})}),
         {":0"}},
    };
    for (const Case& c : cases) {
        auto root = FolderTreeBuilder::mergeFolderInfo(c.stored, FolderTreeNode::create(v));
        for (const auto& entry : c.states) {
            // Splits at the last colon: "/Photos/Old:-1" gives the path "/Photos/Old" and the
            // state "-1".
            const size_t colon = entry.rfind(':');
            const std::string relative = entry.substr(0, colon);
            auto node = root;
            std::string path = v;
            size_t start = 1;
            // Goes down one folder per round, looking up each child by its full path. For
            // "/Photos/Old" the rounds look up v/Photos, then v/Photos/Old, and stop as start
            // passes the end. An empty path skips the loop and leaves the root; a missing child
            // ends it with null.
            while (node && start <= relative.size()) {
                size_t end = relative.find('/', start);
                if (end == std::string::npos) end = relative.size();
                path += "/" + relative.substr(start, end - start);
                node = node->childrenForPath(path);
                start = end + 1;
            }
            // Has to be an ASSERT, since the next check dereferences the node.
            ASSERT_NE(node, nullptr) << c.what << ": " << relative;
            EXPECT_EQ(std::to_string(static_cast<int64_t>(node->state())), entry.substr(colon + 1))
                << c.what << ": " << relative;
        }
    }
}

TEST_F(FolderTreeMergeTest, ARuleOnAFolderTheListingLeavesOutSurvivesTheMerge) {
    const std::string v = volume.root();
    // SetUp creates .hidden/Keep but no folder named gone, so the two rules differ in whether
    // their folder exists on disk.
    auto stored = treeNode(
        v, 2, false, false,
        {treeNode(v + "/.hidden", 2, false, false, {treeNode(v + "/.hidden/Keep", 0, true)}),
         treeNode(v + "/gone", 0, true)});
    auto root = FolderTreeBuilder::mergeFolderInfo(stored, FolderTreeNode::create(v));
    // The folder that no longer exists is dropped; the hidden one stays.
    EXPECT_EQ(clicks(root, v), std::vector<std::string>{"/.hidden/Keep+"});
    // The root is mixed through the rule inside .hidden alone, so a choice in an unlisted folder
    // still shows at the top.
    EXPECT_EQ(root->state(), State::kMixed);
}

}  // namespace
