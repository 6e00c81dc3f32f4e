#include "pane/backup/FolderTreeNode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FolderFixture.h"
#include "pane/backup/FolderNameOrder.h"
#include "pane/backup/FolderTreeBuilder.h"

namespace {

using backuptesting::FolderFixture;
using State = FolderTreeNode::State;

// The view's rule for children made when a folder is opened: checked under a checked parent.
void open(const FolderTreeNode::Ptr& node) {
    for (const auto& path : node->subfolders()) {
        if (node->childrenForPath(path)) continue;
        auto child = FolderTreeNode::create(path);
        if (!child) continue;
        child->setState(node->state() == State::kChecked ? State::kChecked : State::kUnchecked);
        node->addChild(child);
    }
}

// Clicks the node's box as it shows now.
void click(const FolderTreeNode::Ptr& node) {
    node->toggle(node->state());
}

// State and marks in one short text: "1", "0-" (excluded), "-1+" (selected), ...
std::string look(const FolderTreeNode::Ptr& node) {
    return std::to_string(static_cast<int64_t>(node->state())) + (node->userSelected() ? "+" : "") +
           (node->userExcluded() ? "-" : "");
}

TEST(FolderNameOrderTest, NamesSortNaturallyWithoutRegardToCaseOrWidthAndAlwaysTheSameWay) {
    const std::vector<std::pair<std::string, std::string>> ordered = {
        {"Folder 2", "folder 10"},
        {"a9", "a10"},
        {"A", "a"},             // equal but for case: the bytes decide
        {"a01", "a1"},          // equal but for leading zeros
        {"a", "\xEF\xBC\xA1"},  // a full-width A sorts with the ordinary letters
        {"\xEF\xBC\xA1", "b"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89Z"},
        {"z", "\xC3\xA9"},
        {"\xC3\xA9", "\xFF"},  // a stray byte sorts after every character
        {"abc", "abcd"},
    };
    for (const auto& [first, second] : ordered) {
        EXPECT_LT(FolderNameOrder::compare(first, second), 0) << first << " < " << second;
        EXPECT_GT(FolderNameOrder::compare(second, first), 0) << second << " > " << first;
    }
    EXPECT_EQ(FolderNameOrder::compare("same", "same"), 0);
}

TEST(FolderTreeNodeTest, AFolderListsItsVisibleSubfoldersInNameOrder) {
    FolderFixture volume;
    volume.folders({"folder 10", "Folder 2", "b", "B", ".hidden"});
    volume.file("c", 10);
    EXPECT_EQ(FolderTreeNode::create(volume.path("missing")), nullptr);
    auto file = FolderTreeNode::create(volume.path("c"));
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->isDirectoryNode());

    auto root = FolderTreeNode::create(volume.root() + "/./");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->folderPath(), volume.root());
    EXPECT_TRUE(root->isDirectoryNode());
    EXPECT_TRUE(root->isReadable());
    EXPECT_EQ(root->subfolders(),
              (std::vector<std::string>{volume.path("B"), volume.path("b"), volume.path("Folder 2"),
                                        volume.path("folder 10")}));
    EXPECT_EQ(root->childAtIndex(0), nullptr);  // not made yet
    open(root);
    EXPECT_EQ(root->childAtIndex(2)->folderPath(), volume.path("Folder 2"));
    EXPECT_EQ(root->childAtIndex(4), nullptr);
    EXPECT_EQ(root->childAtIndex(0)->parentNode(), root);
    auto child = root->childAtIndex(0);
    root->clearChildren();
    EXPECT_EQ(child->parentNode(), nullptr);
}

// The folders P (A, B with B/X) and Q (M, N) of a small volume, all opened.
class FolderTreeClicksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        volume.folders({"P/A", "P/B/X", "Q/M", "Q/N"});
        root = FolderTreeNode::create(volume.root());
        open(root);
        for (const char* folder : {"P", "P/B", "Q"}) open(node(folder));
    }
    FolderTreeNode::Ptr node(const std::string& relative) const {
        auto at = root;
        std::string path = volume.root();
        size_t start = 0;
        while (at && start < relative.size()) {
            size_t end = relative.find('/', start);
            if (end == std::string::npos) end = relative.size();
            path += "/" + relative.substr(start, end - start);
            at = at->childrenForPath(path);
            start = end + 1;
        }
        return at;
    }
    std::string looks(const std::vector<std::string>& relatives) const {
        std::string text;
        for (const auto& relative : relatives)
            text += (text.empty() ? "" : " ") + relative + ":" + look(node(relative));
        return text;
    }

    FolderFixture volume;
    FolderTreeNode::Ptr root;
};

TEST_F(FolderTreeClicksTest, ClicksRecordSelectionsAndExclusionsAndParentsFollow) {
    const std::vector<std::string> all = {"P", "P/A", "P/B", "P/B/X", "Q"};
    struct Step {
        const char* clicked;
        const char* expected;  // of `all`, root first
    };
    const Step steps[] = {
        // Checking a folder under unchecked ones makes them mixed as far up as a state changes.
        {"P/B/X", "-1 P:-1 P/A:0 P/B:-1 P/B/X:1+ Q:0"},
        // Checking the mixed P checks everything in it and drops the marks below.
        {"P", "-1 P:1+ P/A:1 P/B:1 P/B/X:1 Q:0"},
        // Unchecking inside a checked folder records an exclusion; the parent turns mixed.
        {"P/A", "-1 P:-1+ P/A:0- P/B:1 P/B/X:1 Q:0"},
        // Checking it again drops the exclusion; P, selected and all checked, is checked again.
        {"P/A", "-1 P:1+ P/A:1 P/B:1 P/B/X:1 Q:0"},
        // Unchecking an explicit selection only drops it.
        {"P", "0 P:0 P/A:0 P/B:0 P/B/X:0 Q:0"},
    };
    for (const Step& step : steps) {
        click(node(step.clicked));
        EXPECT_EQ(look(root) + " " + looks(all), step.expected) << "after " << step.clicked;
    }
}

TEST_F(FolderTreeClicksTest, AFolderWhoseChildrenAreAllCheckedStaysMixedUnlessTheUserCheckedIt) {
    click(node("Q/M"));
    click(node("Q/N"));
    EXPECT_EQ(looks({"Q", "Q/M", "Q/N"}), "Q:-1 Q/M:1+ Q/N:1+");
    // Clicking the mixed folder checks it and clears every mark below it.
    click(node("Q"));
    EXPECT_EQ(looks({"Q", "Q/M", "Q/N"}), "Q:1+ Q/M:1 Q/N:1");
    // An exclusion inside keeps it mixed even when the other children are checked.
    click(node("Q/M"));
    EXPECT_EQ(looks({"Q", "Q/M", "Q/N"}), "Q:-1+ Q/M:0- Q/N:1");
}

TEST_F(FolderTreeClicksTest, UncheckingTheRootRecordsNoExclusion) {
    click(root);
    EXPECT_EQ(look(root), "1+");
    click(root);
    EXPECT_EQ(look(root) + " " + looks({"P", "P/B/X"}), "0 P:0 P/B/X:0");
    auto tree = FolderTreeBuilder(root).build();
    EXPECT_EQ(tree->folderPath(), "/");
    EXPECT_TRUE(tree->selectedFolders().empty());
}

TEST(FolderTreeNodeTest, AnUnreadableFolderCanBeCheckedButNotOpened) {
    FolderFixture volume;
    volume.folders({"Locked/Inside", "Open/Inside"});
    chmod(volume.path("Locked").c_str(), 0);
    backuptesting::OrdinaryUser ordinary;
    if (!ordinary.available()) GTEST_SKIP() << "root cannot act as an ordinary user here";

    auto root = FolderTreeNode::create(volume.root());
    open(root);
    auto locked = root->childrenForPath(volume.path("Locked"));
    ASSERT_NE(locked, nullptr);
    EXPECT_FALSE(locked->isReadable());
    EXPECT_TRUE(locked->subfolders().empty());
    EXPECT_TRUE(root->childrenForPath(volume.path("Open"))->isReadable());
    click(locked);
    EXPECT_EQ(look(locked) + " " + look(root), "1+ -1");
    EXPECT_FALSE(FolderTreeBuilder(root).build()->selectedFolders().empty());
}

}  // namespace
