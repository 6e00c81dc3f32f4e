/*
 * Walks real files in a temporary folder to show which paths the enumerator yields for a folder
 * tree. Type 0 nodes yield the files at or below their path, type 2 nodes just pass on to their
 * children, and the other types tried yield nothing. Paths come one by one from nextObject until
 * it returns nullopt, with isLastObject telling whether the path just returned was the final one.
 */
#include "connector/STVFolderTreeEnumerator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestEnvironment.h"
#include "connector/STVFolderTree.h"

using Node = STVFolderTree::Node;
using testing_support::TemporaryFolder;

namespace {

Node node(std::optional<std::string> path, int32_t type, std::vector<Node> children = {}) {
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath(std::move(path));
    tree->setType(type);
    tree->setSelectedFolders(children);
    return tree;
}

std::vector<std::string> everything(STVFolderTreeEnumerator& enumerator) {
    // Ends at the first nullopt, so the enumerator is used up afterwards.
    std::vector<std::string> paths;
    while (auto path = enumerator.nextObject()) paths.push_back(*path);
    return paths;
}

class STVFolderTreeEnumeratorTest : public ::testing::Test {
  protected:
    STVFolderTreeEnumeratorTest() {
        // Members are built before this body runs, so the temporary folder already exists here.
        std::filesystem::create_directories(folder_ / "docs/sub");
        std::filesystem::create_directories(folder_ / "other");
        std::ofstream(folder_ / "docs/a.txt") << "a";
        std::ofstream(folder_ / "docs/sub/b.txt") << "b";
        std::ofstream(folder_ / "other/c.txt") << "c";
    }
    std::string path(const std::string& name) const { return folder_ / name; }

    TemporaryFolder folder_;
};

}  // namespace

TEST_F(STVFolderTreeEnumeratorTest, TypeZeroListsEveryFileBelowOnce) {
    // The tree is a temporary that is gone after this statement, so the enumerator must not refer
    // to it later.
    STVFolderTreeEnumerator enumerator(*node(path("docs"), 0));
    EXPECT_FALSE(enumerator.isLastObject());
    EXPECT_EQ(enumerator.nextObject(), path("docs/a.txt"));
    EXPECT_FALSE(enumerator.isLastObject());
    EXPECT_EQ(enumerator.nextObject(), path("docs/sub/b.txt"));
    EXPECT_TRUE(enumerator.isLastObject());
    EXPECT_EQ(enumerator.nextObject(), std::nullopt);
    // True holds just between the final path and the next call; reading past the end resets it.
    EXPECT_FALSE(enumerator.isLastObject());
}

TEST_F(STVFolderTreeEnumeratorTest, TypeTwoCollectsItsChildrenInOrder) {
    struct Case {
        const char* what;
        Node tree;
        std::vector<std::string> paths;
    } cases[] = {
        {"empty selection", node(path(""), 1), {}},
        {"children in order",
         node(path(""), 2,
              {node(path("other"), 0), node(path("missing"), 0), node(path("docs/sub"), 0),
               node(path("docs/a.txt"), 0), node(std::nullopt, 0)}),
         {path("other/c.txt"), path("docs/sub/b.txt"), path("docs/a.txt")}},
        {"nested way",
         node(path(""), 2, {node(path("docs"), 2, {node(path("docs/sub"), 0)})}),
         {path("docs/sub/b.txt")}},
        {"other types", node(path(""), 2, {node(path("docs"), 1), node(path("other"), 7)}), {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        STVFolderTreeEnumerator enumerator(*c.tree);
        EXPECT_EQ(everything(enumerator), c.paths);
        EXPECT_EQ(enumerator.isLastObject(), false);
    }
}

TEST_F(STVFolderTreeEnumeratorTest, LinksBelowAChosenFolderAreNotFollowed) {
    // The first link leads back to docs and would loop forever if followed; the others point to a
    // folder and a file outside.
    ASSERT_EQ(symlink("..", path("docs/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(path("other").c_str(), path("docs/outside").c_str()), 0);
    ASSERT_EQ(symlink(path("other/c.txt").c_str(), path("docs/c-link.txt").c_str()), 0);
    STVFolderTreeEnumerator enumerator(*node(path("docs"), 0));
    EXPECT_EQ(everything(enumerator),
              (std::vector<std::string>{path("docs/a.txt"), path("docs/sub/b.txt")}));

    // The chosen folder itself may be a link.
    STVFolderTreeEnumerator throughLink(*node(path("docs/outside"), 0));
    EXPECT_EQ(everything(throughLink), (std::vector<std::string>{path("docs/outside/c.txt")}));
}
