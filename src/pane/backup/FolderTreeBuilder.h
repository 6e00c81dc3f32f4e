#pragma once

#include <string>
#include <vector>

#include "connector/STVFolderTree.h"
#include "pane/backup/FolderTreeNode.h"

// Converts between a volume's check-box tree and the rule tree the agent stores. build() turns
// the user's clicks into a rule tree rooted at "/": every clicked folder a node of type 0 with
// its selection or exclusion, every folder on the way a node of type 2. mergeFolderInfo() lays a
// stored rule tree over a fresh check-box tree, making the nodes of every stored folder and of
// the folders on the way, so that the stored selection shows at once. Main thread only.
class FolderTreeBuilder {
  public:
    explicit FolderTreeBuilder(FolderTreeNode::Ptr rootNode) : rootNode_(std::move(rootNode)) {}

    // The rule tree of the whole check-box tree; never empty.
    STVFolderTree::Node build() const { return buildNode(rootNode_); }
    // The rule tree of the clicked folders at and below the node.
    static STVFolderTree::Node buildNode(const FolderTreeNode::Ptr& node);

    // Appends the clicked folders at and below the node. Where some made child of a folder is
    // excluded, only its excluded children are taken; otherwise its selected ones. The same
    // contents always give the same order.
    static void findUserAffectedNodes(const FolderTreeNode::Ptr& node,
                                      std::vector<FolderTreeNode::Ptr>& store);
    static void findUserAffectedChildren(const FolderTreeNode::Ptr& node,
                                         std::vector<FolderTreeNode::Ptr>& store);
    // The rule tree rooted at "/" for these clicked folders, placed shallowest first.
    static STVFolderTree::Node folderTreeForFolderNodes(
        const std::vector<FolderTreeNode::Ptr>& nodes);
    // The rule node of the path below `tree`, made with the nodes on the way when missing;
    // nothing for a path outside `tree`.
    static STVFolderTree::Node nodeWithPath(const std::string& path,
                                            const STVFolderTree::Node& tree);

    // Replaces the node's children by fresh, unchecked nodes for its listed subfolders.
    static void buildChildrenForNode(const FolderTreeNode::Ptr& node);
    // Lays the stored tree over the view's root node and answers the root node. A stored tree
    // rooted above the view's root (a tree built here is rooted at "/") is first followed down
    // to its node for the view's root; a tree without one holds no rules for this volume.
    static FolderTreeNode::Ptr mergeFolderInfo(const STVFolderTree::Node& stored,
                                               const FolderTreeNode::Ptr& node);
    // Lays one stored node (or none) over the matching view node, and its children over the
    // view node's children. A stored folder that no longer exists is skipped.
    static FolderTreeNode::Ptr mergeFolderInfoNode(const STVFolderTree::Node& stored,
                                                   const FolderTreeNode::Ptr& node);

  private:
    FolderTreeNode::Ptr rootNode_;
};
