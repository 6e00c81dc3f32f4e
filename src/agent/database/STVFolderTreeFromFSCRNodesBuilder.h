#pragma once

#include <string>
#include <vector>

#include "agent/database/STVFSCRNode.h"
#include "connector/STVFolderTree.h"

// Turns the folder rules of a volume back into a folder tree with file-system paths: every rule
// becomes a chosen node (type 0), every folder between the volume's root and a rule a node that
// only leads on (type 2).
class STVFolderTreeFromFSCRNodesBuilder {
  public:
    using Node = STVFolderTree::Node;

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
    // Puts the mount point in front of the path of the node and of every node below it.
    void setMountPoint(const std::string& mountPoint, const Node& folderTree) const;
};
