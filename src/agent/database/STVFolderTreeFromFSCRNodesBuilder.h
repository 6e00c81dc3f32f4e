#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/database/STVFSCRNode.h"
#include "connector/STVFolderTree.h"

// Turns the folder rules of a volume back into a folder tree with file-system paths: every rule
// becomes a chosen node (type 0), every folder between the volume's root and a rule a node that
// only leads on (type 2). Paths are compared in standard form; finding a folder's node takes one
// look-up per component of its path, so a tree of many rules is built in time that grows with
// their number.
class STVFolderTreeFromFSCRNodesBuilder {
  public:
    using Node = STVFolderTree::Node;

    // Nothing for a mount point that is no absolute path.
    Node folderTreeForFSCRNodes(const std::vector<STVFSCRNode>& nodes,
                                const std::string& mountPoint) const;

    // A new top node: "/", type 2.
    Node rootNode() const;
    // The rules must come shallow first, so that each rule's node is in place before the rules
    // below it.
    void buildFolderTreeWithRootNode(const Node& rootNode,
                                     const std::vector<STVFSCRNode>& sortedFSCRNodes) const;
    void addNode(const STVFSCRNode& node, const Node& folderTree) const;
    // The node of the database path at or below the given node, made with the nodes that lead
    // to it as needed; nothing for a path that does not lie below the node.
    Node nodeWithPath(const std::string& path, const Node& folderTree) const;
    // Puts the mount point in front of the path of the node and of every node below it; a mount
    // point that is no absolute path, and a node without a path, are left as they are.
    void setMountPoint(const std::string& mountPoint, const Node& folderTree) const;

  private:
    // Every node of a tree by its path in standard form, and the path of its top node (none
    // when it has no folder).
    struct Index {
        std::optional<std::string> top;
        std::unordered_map<std::string, Node> nodes;
    };

    static Index indexOf(const Node& folderTree);
    void addNode(const STVFSCRNode& node, const Node& folderTree, Index& index) const;
    Node nodeWithPath(const std::string& path, const Node& folderTree, Index& index) const;
};
