/*
 * Covers the tree of chosen folders: its dictionary form, lenient decoding, shallow copies, the
 * flat list relative to a folder and the printed description. Small trees come from `node` and
 * `sampleTree`, very deep ones from `chain`. Children are held by shared pointers, and a copy
 * shares them with its source, so changes to a child are seen from both trees. The walks over the
 * tree must also cope with a depth at which a recursive function would run out of stack.
 */
#include "connector/STVFolderTree.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"
#include "TestEnvironment.h"

using platform::Value;
using Node = STVFolderTree::Node;
using testing_support::keysOf;
using testing_support::throughPropertyList;

namespace {

Node node(std::optional<std::string> path, int32_t type, bool selected = false,
          bool excluded = false, std::vector<Node> children = {}) {
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath(std::move(path));
    tree->setType(type);
    tree->setSelected(selected);
    tree->setExcluded(excluded);
    tree->setSelectedFolders(children);
    return tree;
}

// "/" leading to /Users/a/Documents (selected) with /Users/a/Documents/Cache excluded, and to
// /Volumes/Disk/Photos.
Node sampleTree() {
    return node("/", 2, false, false,
                {node("/Users", 2, false, false,
                      {node("/Users/a/Documents", 0, true, false,
                            {node("/Users/a/Documents/Cache", 0, false, true)})}),
                 node("/Volumes/Disk/Photos", 0, true)});
}

Node chain(int depth) {
    Node root = node("/", 2);
    // The raw pointer stays valid after `child` leaves scope because addChild stores that very
    // node, not a copy. The result has `depth` nodes below the root.
    STVFolderTree* last = root.get();
    for (int i = 0; i < depth; ++i) {
        Node child = node("/d", 2);
        last->addChild(child);
        last = child.get();
    }
    return root;
}

// One line per node, such as "Users/a/Documents 0 selected". The "with children" ending is there
// to expose list entries that still carry their subtree; the flat list must not show it.
std::vector<std::string> summary(const std::vector<Node>& list) {
    std::vector<std::string> lines;
    for (const auto& item : list) {
        lines.push_back(item->folderPath().value_or("-") + " " + std::to_string(item->type()) +
                        (item->selected() ? " selected" : "") +
                        (item->excluded() ? " excluded" : "") +
                        (item->selectedFolders().empty() ? "" : " with children"));
    }
    return lines;
}

}  // namespace

TEST(STVFolderTreeTest, MarksTravelAsYesAndNoTexts) {
    // No path is set, so there is no path key, while the empty child list is written as an empty
    // array.
    const Value fresh = STVFolderTree().dictionaryRepresentation();
    EXPECT_EQ(fresh, Value::dictionary({{"NodeTypeKey", 0},
                                        {"SelectedFoldersKey", Value::array({})},
                                        {"UserSelectedFolderKey", "No"},
                                        {"UserExcludedFolderKey", "No"}}));
    const Value selected = node("/a", 0, true)->dictionaryRepresentation();
    EXPECT_EQ(selected["UserSelectedFolderKey"], Value("Yes"));
    EXPECT_EQ(selected["UserExcludedFolderKey"], Value("No"));
    EXPECT_EQ(selected["FolderPathKey"], Value("/a"));

    struct Case {
        Value mark;
        bool read;
    } marks[] = {{Value("Yes"), true}, {Value("YES"), false}, {Value("yes"), false},
                 {Value(true), false}, {Value(1), false},     {Value(), false}};
    // Just the exact text "Yes" counts. Even a real boolean true reads as false, unlike the flags
    // of the device records, so a writer must not switch to booleans.
    for (const auto& c : marks) {
        auto decoded = STVFolderTree::fromDictionary(Value::dictionary(
            {{"UserSelectedFolderKey", c.mark}, {"UserExcludedFolderKey", c.mark}}));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->selected(), c.read) << c.mark;
        EXPECT_EQ(decoded->excluded(), c.read) << c.mark;
    }
}

TEST(STVFolderTreeTest, RoundTripsThroughPropertyLists) {
    const Node tree = sampleTree();
    const Value dictionary = tree->dictionaryRepresentation();
    for (bool binary : {false, true}) {
        auto read = throughPropertyList(dictionary, binary);
        ASSERT_TRUE(read);
        auto decoded = STVFolderTree::fromDictionary(*read);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary);
        // The description covers the whole subtree, so comparing it also compares the nested
        // nodes.
        EXPECT_EQ(decoded->description(), tree->description());
    }
}

TEST(STVFolderTreeTest, DecodingSkipsWhatIsNotANode) {
    // Of the four list entries the text and the number 3 are skipped, which leaves two nodes. A
    // type of 5000000000 does not fit 32 bits and is clamped to INT32_MAX instead of wrapping.
    const Value input = Value::dictionary(
        {{"FolderPathKey", 7},
         {"NodeTypeKey", "2"},
         {"SelectedFoldersKey",
          Value::array({"/not-a-node", Value::dictionary({{"FolderPathKey", "/a"}}), 3,
                        Value::dictionary(
                            {{"NodeTypeKey", 5000000000LL}, {"SelectedFoldersKey", "none"}})})}});
    auto decoded = STVFolderTree::fromDictionary(input);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->folderPath(), std::nullopt);
    EXPECT_EQ(decoded->type(), 0);
    ASSERT_EQ(decoded->selectedFolders().size(), 2u);
    EXPECT_EQ(decoded->selectedFolders()[0]->folderPath(), "/a");
    const auto& listless = decoded->selectedFolders()[1];
    EXPECT_EQ(listless->type(), INT32_MAX);
    // A node that came without a list goes back without one.
    EXPECT_EQ(
        keysOf(listless->dictionaryRepresentation()),
        (std::set<std::string>{"NodeTypeKey", "UserSelectedFolderKey", "UserExcludedFolderKey"}));
    // Adding a child to a node without a list has to create the list first.
    listless->addChild(node("/b", 0));
    EXPECT_EQ(listless->selectedFolders().size(), 1u);

    EXPECT_EQ(STVFolderTree::fromDictionary(Value::array({})), nullptr);
}

TEST(STVFolderTreeTest, CopyHasItsOwnListButSharesTheChildren) {
    const Node original = sampleTree();
    const Node copy = original->copy();
    // Path and list belong to the copy alone, so the source keeps two children and its "/".
    copy->addChild(node("/tmp", 0, true));
    copy->setFolderPath("/elsewhere");
    EXPECT_EQ(original->selectedFolders().size(), 2u);
    EXPECT_EQ(original->folderPath(), "/");

    // Index 1 is the Photos node, which both lists point to; the mark therefore appears in the
    // source too.
    copy->selectedFolders()[1]->setExcluded(true);
    EXPECT_TRUE(original->selectedFolders()[1]->excluded());

    copy->clearChildren();
    EXPECT_TRUE(copy->selectedFolders().empty());
    EXPECT_EQ(original->selectedFolders().size(), 2u);
    copy->addChild(nullptr);
    // The new list replaces the old one and drops null entries, so just one child is left.
    copy->setSelectedFolders({nullptr, original});
    EXPECT_EQ(copy->selectedFolders().size(), 1u);
}

TEST(STVFolderTreeTest, FolderListIsFlatPreOrderRelativeToTheFolder) {
    const Node tree = sampleTree();
    // The folder's own text is cut from the front of each path. For "/" that removes the slash and
    // gives "Users"; for "/Volumes/Disk" it leaves one, giving "/Photos". The starting node itself
    // is not listed.
    EXPECT_EQ(summary(tree->folderListRelatedToFolder("/")),
              (std::vector<std::string>{"Users 2", "Users/a/Documents 0 selected",
                                        "Users/a/Documents/Cache 0 excluded",
                                        "Volumes/Disk/Photos 0 selected"}));
    // The sample is already in order, so sorting must leave it as it is.
    EXPECT_EQ(summary(tree->sortedFolderListRelatedToFolder("/")),
              summary(tree->folderListRelatedToFolder("/")));

    // Children outside the folder, a shorter path among them, go with their whole subtree.
    const Node disk =
        node("/Volumes/Disk", 2, false, false,
             {node("/Volumes/Disk/Photos", 2, false, false,
                   {node("/Volumes/Disk/Photos/2012", 0, true), node("/Other/x", 0, true)}),
              node("/Vol", 2, false, false, {node("/Volumes/Disk/y", 0, true)}),
              node(std::nullopt, 0, true)});
    // "/Volumes/Disk/y" would match by itself but sits below "/Vol", which does not, so the walk
    // never reaches it. The child without a path is dropped too.
    EXPECT_EQ(summary(disk->folderListRelatedToFolder("/Volumes/Disk")),
              (std::vector<std::string>{"/Photos 2", "/Photos/2012 0 selected"}));
    EXPECT_TRUE(node("/", 1)->folderListRelatedToFolder("/").empty());
}

TEST(STVFolderTreeTest, DescriptionNestsTheChildren) {
    const Node tree = node("/", 2, false, false, {node("/a", 0, true), node("/b", 0, false, true)});
    // Each child is followed by a line break and nothing is indented; the closing bracket of the
    // root has none after it. Marks are printed as YES and NO here, unlike the Yes and No of the
    // dictionary.
    EXPECT_EQ(
        tree->description(),
        "STVFolderTree type: 2, folderPath: / userSelected: NO, userExcluded: NO children: (\n"
        "STVFolderTree type: 0, folderPath: /a userSelected: YES, userExcluded: NO children: (\n"
        ")\n"
        "STVFolderTree type: 0, folderPath: /b userSelected: NO, userExcluded: YES children: (\n"
        ")\n"
        ")");
    EXPECT_EQ(STVFolderTree().description(),
              "STVFolderTree type: 0, folderPath: (null) userSelected: NO, userExcluded: NO "
              "children: (\n)");
}

TEST(STVFolderTreeTest, DeepTreesDoNotExhaustTheStack) {
    constexpr int kDepth = 200000;
    {
        Node deep = chain(kDepth);
        EXPECT_EQ(deep->folderListRelatedToFolder("/").size(), size_t{kDepth});
        // A nested node prints an opening line of 85 characters, so 80 per node is a lower bound
        // that fails if part of the chain is left out.
        EXPECT_GT(deep->description().size(), size_t{kDepth} * 80);
        Node copy = deep->copy();
        // Frees just the root. The chain goes when `copy` leaves this block, and that release has
        // to manage 200000 nested nodes without one call per level.
        deep.reset();  // the copy still holds the children
        EXPECT_EQ(copy->selectedFolders().size(), 1u);
    }
    // Values nest one level per node; keep them within what a property list may hold.
    const Node moderate = chain(platform::plist::kMaxDepth / 2 - 1);
    auto read = throughPropertyList(moderate->dictionaryRepresentation(), true);
    ASSERT_TRUE(read);
    auto decoded = STVFolderTree::fromDictionary(*read);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->folderListRelatedToFolder("/").size(),
              size_t{platform::plist::kMaxDepth / 2 - 1});
}
