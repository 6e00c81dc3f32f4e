#include "agent/database/STVFolderTreeFromFSCRNodesBuilder.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/MountPoints.h"
#include "common/VolumePath.h"

namespace {

// "/" counts as a component of its own, so "/" has one and "/a/b" three.
size_t depthOf(const std::string& path) {
    size_t depth = !path.empty() && path[0] == '/' ? 1 : 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++depth;
    }
    return depth;
}

// Absolute, without empty, "." or ".." components and without a slash at the end: the form of
// every path a built tree holds.
bool isStandardAbsolutePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view name(path.data() + start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

STVFolderTreeFromFSCRNodesBuilder::Node STVFolderTreeFromFSCRNodesBuilder::folderTreeForFSCRNodes(
    const std::vector<STVFSCRNode>& nodes, const std::string& mountPoint) const {
    // Without a mount point the rules have no folders on this machine.
    if (!plainLocalPath(mountPoint)) return nullptr;
    Node root = rootNode();
    if (nodes.empty()) return root;
    // Shallow first; rules of equal depth keep their order.
    std::vector<std::pair<size_t, const STVFSCRNode*>> sorted;
    sorted.reserve(nodes.size());
    for (const auto& node : nodes)
        sorted.emplace_back(depthOf(node.root_folder().value_or("")), &node);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Index index = indexOf(root);
    index.nodes.reserve(2 * nodes.size());
    for (const auto& entry : sorted) addNode(*entry.second, root, index);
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
    Index index = indexOf(rootNode);
    for (const auto& node : sortedFSCRNodes) addNode(node, rootNode, index);
}

void STVFolderTreeFromFSCRNodesBuilder::addNode(const STVFSCRNode& node,
                                                const Node& folderTree) const {
    Index index = indexOf(folderTree);
    addNode(node, folderTree, index);
}

void STVFolderTreeFromFSCRNodesBuilder::addNode(const STVFSCRNode& node, const Node& folderTree,
                                                Index& index) const {
    if (!node.root_folder()) return;
    Node treeNode = nodeWithPath(*node.root_folder(), folderTree, index);
    if (!treeNode) return;
    treeNode->setType(0);
    treeNode->setExcluded(node.exclude());
    treeNode->setSelected(!node.exclude());
}

STVFolderTreeFromFSCRNodesBuilder::Node STVFolderTreeFromFSCRNodesBuilder::nodeWithPath(
    const std::string& path, const Node& folderTree) const {
    Index index = indexOf(folderTree);
    return nodeWithPath(path, folderTree, index);
}

STVFolderTreeFromFSCRNodesBuilder::Node STVFolderTreeFromFSCRNodesBuilder::nodeWithPath(
    const std::string& path, const Node& folderTree, Index& index) const {
    if (!folderTree) return nullptr;
    if (path == folderTree->folderPath().value_or("")) return folderTree;
    if (path.empty() || path[0] != '/') return nullptr;
    const std::string target =
        isStandardAbsolutePath(path) ? path : plainLocalPath(path).value_or(path);
    // A node without a folder of its own has nothing below it.
    if (!index.top) return nullptr;
    const std::string& top = *index.top;
    // Only the node's own folder and what lies below it, on a whole-component boundary.
    const bool below = target.compare(0, top.size(), top) == 0 &&
                       (target.size() == top.size() || top == "/" || target[top.size()] == '/');
    if (!below) return nullptr;
    // Down one component of the target at a time, from the node's own folder: each step is one
    // look-up, whatever the number of children.
    Node current = folderTree;
    size_t covered = top.size();
    while (covered < target.size()) {
        const size_t start = target[covered] == '/' ? covered + 1 : covered;
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        std::string childPath = target.substr(0, end);
        auto found = index.nodes.find(childPath);
        if (found == index.nodes.end()) {
            Node child = rootNode();
            child->setFolderPath(childPath);
            current->addChild(child);
            found = index.nodes.emplace(std::move(childPath), child).first;
        }
        current = found->second;
        covered = end;
    }
    return current;
}

STVFolderTreeFromFSCRNodesBuilder::Index STVFolderTreeFromFSCRNodesBuilder::indexOf(
    const Node& folderTree) {
    Index index;
    const auto& top = folderTree ? folderTree->folderPath() : std::nullopt;
    if (top) index.top = plainLocalPath(*top);
    std::vector<Node> pending{folderTree};
    while (!pending.empty()) {
        Node node = pending.back();
        pending.pop_back();
        if (!node) continue;
        // A node without a folder is found by no path.
        if (const auto& path = node->folderPath())
            index.nodes.emplace(plainLocalPath(*path).value_or(*path), node);
        const auto& children = node->selectedFolders();
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            pending.push_back(*child);
        }
    }
    return index;
}

void STVFolderTreeFromFSCRNodesBuilder::setMountPoint(const std::string& mountPoint,
                                                      const Node& folderTree) const {
    // A path in standard form needs only the mount point in front; others are put in that form
    // with it.
    const auto plainMount = plainLocalPath(mountPoint);
    if (!plainMount) return;
    const std::string& mount = *plainMount;
    std::vector<Node> pending{folderTree};
    while (!pending.empty()) {
        Node node = pending.back();
        pending.pop_back();
        if (!node) continue;
        for (const auto& child : node->selectedFolders()) pending.push_back(child);
        // A node without a folder is given none.
        if (!node->folderPath()) continue;
        const std::string path = *node->folderPath();
        if (!isStandardAbsolutePath(path)) {
            node->setFolderPath(MountPoints::stringByAddingMountPoint(path, mountPoint));
        } else if (mount == "/" || path == "/") {
            node->setFolderPath(mount == "/" ? path : mount);
        } else {
            node->setFolderPath(mount + path);
        }
    }
}
