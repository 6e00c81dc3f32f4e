#include "agent/database/STVFolderTreeFromFSCRNodesBuilder.h"

#include <algorithm>

#include "agent/database/DatabasePaths.h"
#include "common/MountPoints.h"
#include "common/STVFileTools.h"

namespace {

// "/" counts as a component of its own, so "/" has one and "/a/b" three.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> components = DatabasePaths::components(path);
    if (!path.empty() && path[0] == '/') components.insert(components.begin(), "/");
    return components;
}

}  // namespace

STVFolderTreeFromFSCRNodesBuilder::Node STVFolderTreeFromFSCRNodesBuilder::folderTreeForFSCRNodes(
    const std::vector<STVFSCRNode>& nodes, const std::string& mountPoint) const {
    Node root = rootNode();
    if (nodes.empty()) return root;
    std::vector<STVFSCRNode> sorted = nodes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const STVFSCRNode& a, const STVFSCRNode& b) {
        return pathComponents(a.root_folder().value_or("")).size() <
               pathComponents(b.root_folder().value_or("")).size();
    });
    buildFolderTreeWithRootNode(root, sorted);
    setMountPoint(mountPoint, root);
    return root;
}

STVFolderTreeFromFSCRNodesBuilder::Node STVFolderTreeFromFSCRNodesBuilder::rootNode() const {
    auto root = std::make_shared<STVFolderTree>();
    root->setFolderPath("/");
    root->setType(2);
    return root;
}

void STVFolderTreeFromFSCRNodesBuilder::buildFolderTreeWithRootNode(
    const Node& rootNode, const std::vector<STVFSCRNode>& sortedFSCRNodes) const {
    for (const auto& node : sortedFSCRNodes) addNode(node, rootNode);
}

void STVFolderTreeFromFSCRNodesBuilder::addNode(const STVFSCRNode& node,
                                                const Node& folderTree) const {
    if (!node.root_folder()) return;
    Node treeNode = nodeWithPath(*node.root_folder(), folderTree);
    if (!treeNode) return;
    treeNode->setType(0);
    treeNode->setExcluded(node.exclude());
    treeNode->setSelected(!node.exclude());
}

STVFolderTreeFromFSCRNodesBuilder::Node STVFolderTreeFromFSCRNodesBuilder::nodeWithPath(
    const std::string& path, const Node& folderTree) const {
    if (!folderTree) return nullptr;
    if (path == folderTree->folderPath().value_or("")) return folderTree;
    if (path.empty() || path[0] != '/') return nullptr;
    // Without "." and ".." steps every new node is one component nearer, so the walk ends.
    const std::string target = MountPoints::standardizedPath(path);
    const std::vector<std::string> wanted = pathComponents(target);
    Node current = folderTree;
    size_t depth = pathComponents(current->folderPath().value_or("")).size();
    while (true) {
        const std::string currentPath = current->folderPath().value_or("");
        if (target == currentPath) return current;
        Node next;
        for (const auto& child : current->selectedFolders()) {
            if (child && STVFileTools::filePath(target, child->folderPath().value_or(""))) {
                next = child;
                break;
            }
        }
        if (!next) {
            if (wanted.size() <= depth) return nullptr;
            next = rootNode();
            next->setFolderPath(MountPoints::standardizedPath(currentPath + "/" + wanted[depth]));
            current->addChild(next);
        }
        const size_t nextDepth = pathComponents(next->folderPath().value_or("")).size();
        if (nextDepth <= depth) return nullptr;  // a node that leads nowhere deeper
        current = next;
        depth = nextDepth;
    }
}

void STVFolderTreeFromFSCRNodesBuilder::setMountPoint(const std::string& mountPoint,
                                                      const Node& folderTree) const {
    std::vector<Node> pending{folderTree};
    while (!pending.empty()) {
        Node node = pending.back();
        pending.pop_back();
        if (!node) continue;
        node->setFolderPath(
            MountPoints::stringByAddingMountPoint(node->folderPath().value_or("/"), mountPoint));
        for (const auto& child : node->selectedFolders()) pending.push_back(child);
    }
}
