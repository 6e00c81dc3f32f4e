/*
 * Replays short runs of add, remove and set-tree calls on a device transaction and compares what
 * it holds afterwards with the expected two sets and map of trees. The later tests cover the
 * edges: a null tree that still counts as recorded, calls without an id, and copies taken before
 * further changes. Every test starts from an empty transaction, so the order of calls inside one
 * case is all that decides its result.
 */
#include "pane/STVDeviceTransaction.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using Set = std::set<std::string>;

// One call to replay. kTree records a new, empty tree and kNullTree records a null pointer for the
// same id.
struct Step {
    enum Kind { kAdd, kRemove, kTree, kNullTree } kind;
    const char* uid;
};

// What a transaction holds: the two sets and, per device with a recorded selection, whether
// it is a tree (true) or the null marker (false).
struct Holding {
    Set add;
    Set remove;
    std::map<std::string, bool> trees;
};

// Reduces each tree to whether it is null, so the expected values can be written as plain
// literals; which tree is held is checked in the null marker test.
Holding holding(const STVDeviceTransaction& transaction) {
    Holding held{transaction.devicesToAdd(), transaction.devicesToRemove(), {}};
    for (const auto& [uid, tree] : transaction.devicesUIDsToFoldersTreesToSetMapping())
        held.trees[uid] = tree != nullptr;
    return held;
}

TEST(STVDeviceTransactionTest, TheAddRemoveAndTreeRulesKeepTheCollectionsConsistent) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Holding expected;
    };
    // An add and a remove of the same id cancel out instead of replacing each other: add a, tree
    // a, remove a leaves all three collections empty. For trees the order matters: after remove a,
    // a tree for a is ignored, but a tree recorded before the removal is kept, so the last row
    // ends with c in both the removals and the trees.
    const Case cases[] = {
        {"add twice", {{Step::kAdd, "a"}, {Step::kAdd, "a"}}, {{"a"}, {}, {}}},
        {"add then remove drops the tree recorded in between",
         {{Step::kAdd, "a"}, {Step::kTree, "a"}, {Step::kRemove, "a"}},
         {}},
        {"remove then add cancels the removal", {{Step::kRemove, "a"}, {Step::kAdd, "a"}}, {}},
        {"a tree for a device pending removal is not recorded",
         {{Step::kRemove, "a"}, {Step::kTree, "a"}, {Step::kNullTree, "a"}},
         {{}, {"a"}, {}}},
        {"a tree recorded before the removal of an enabled device stays",
         {{Step::kTree, "a"}, {Step::kRemove, "a"}},
         {{}, {"a"}, {{"a", true}}}},
        {"a later tree replaces the earlier one",
         {{Step::kTree, "a"}, {Step::kNullTree, "a"}},
         {{}, {}, {{"a", false}}}},
        {"devices are independent",
         {{Step::kAdd, "a"}, {Step::kRemove, "b"}, {Step::kTree, "c"}, {Step::kRemove, "c"}},
         {{"a"}, {"b", "c"}, {{"c", true}}}},
    };
    for (const Case& c : cases) {
        STVDeviceTransaction transaction;
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::kAdd:
                    transaction.addDeviceWithUID(step.uid);
                    break;
                case Step::kRemove:
                    transaction.removeDeviceWithUID(step.uid);
                    break;
                case Step::kTree:
                    transaction.setFolderTree(std::make_shared<STVFolderTree>(), step.uid);
                    break;
                case Step::kNullTree:
                    transaction.setFolderTree(nullptr, step.uid);
                    break;
            }
        }
        const Holding held = holding(transaction);
        EXPECT_EQ(held.add, c.expected.add) << c.what;
        EXPECT_EQ(held.remove, c.expected.remove) << c.what;
        EXPECT_EQ(held.trees, c.expected.trees) << c.what;
        // A null marker alone makes the transaction not clean, as the row with a later tree shows.
        EXPECT_EQ(transaction.isClean(),
                  c.expected.add.empty() && c.expected.remove.empty() && c.expected.trees.empty())
            << c.what;
        // All three ids are asked in every case, so an id the steps never used must get three
        // times no.
        for (const char* uid : {"a", "b", "c"}) {
            EXPECT_EQ(transaction.isDeviceWithUIDWillBeAdded(uid), c.expected.add.count(uid) > 0);
            EXPECT_EQ(transaction.isDeviceWithUIDWillBeRemoved(uid),
                      c.expected.remove.count(uid) > 0);
            EXPECT_EQ(transaction.isFolderTreeExistForDeviceWithUID(uid),
                      c.expected.trees.count(uid) > 0);
        }
    }
}

TEST(STVDeviceTransactionTest, TheNullMarkerIsARecordedSelectionWithoutATree) {
    STVDeviceTransaction transaction;
    transaction.setFolderTree(nullptr, "a");
    EXPECT_TRUE(transaction.isFolderTreeExistForDeviceWithUID("a"));
    // Null is also the answer for an id with no record, like "c" below; only
    // isFolderTreeExistForDeviceWithUID tells the two apart.
    EXPECT_EQ(transaction.folderTreeForDeviceWithUID("a"), nullptr);
    EXPECT_FALSE(transaction.isClean());

    auto tree = std::make_shared<STVFolderTree>();
    transaction.setFolderTree(tree, "b");
    EXPECT_EQ(transaction.folderTreeForDeviceWithUID("b"), tree);
    EXPECT_EQ(transaction.folderTreeForDeviceWithUID("c"), nullptr);
}

TEST(STVDeviceTransactionTest, AnAbsentIdChangesNothingAndAnswersNo) {
    STVDeviceTransaction transaction;
    // Had any of the three changing calls stored an entry for the missing id, isClean() would be
    // false.
    const std::optional<std::string> none;
    transaction.addDeviceWithUID(none);
    transaction.removeDeviceWithUID(none);
    transaction.setFolderTree(std::make_shared<STVFolderTree>(), none);
    EXPECT_TRUE(transaction.isClean());
    EXPECT_FALSE(transaction.isDeviceWithUIDWillBeAdded(none));
    EXPECT_FALSE(transaction.isDeviceWithUIDWillBeRemoved(none));
    EXPECT_FALSE(transaction.isFolderTreeExistForDeviceWithUID(none));
    EXPECT_EQ(transaction.folderTreeForDeviceWithUID(none), nullptr);
}

TEST(STVDeviceTransactionTest, ASnapshotDoesNotFollowLaterChanges) {
    STVDeviceTransaction transaction;
    transaction.addDeviceWithUID("a");
    // By the end the transaction itself holds no addition, since removing a cancels it, the
    // removal of b and a null marker for c. These copies must still show a alone.
    const auto add = transaction.devicesToAdd();
    const auto remove = transaction.devicesToRemove();
    const auto trees = transaction.devicesUIDsToFoldersTreesToSetMapping();
    transaction.removeDeviceWithUID("a");
    transaction.removeDeviceWithUID("b");
    transaction.setFolderTree(nullptr, "c");
    EXPECT_EQ(add, Set{"a"});
    EXPECT_TRUE(remove.empty());
    EXPECT_TRUE(trees.empty());
}

}  // namespace
