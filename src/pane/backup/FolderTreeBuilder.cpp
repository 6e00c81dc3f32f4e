#include "pane/backup/FolderTreeBuilder.h"

#include <algorithm>

#include "common/MountPoints.h"

namespace {

using State = FolderTreeNode::State;

// "/" counts as the first component, as the rule paths count them.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> components;
    if (!path.empty() && path[0] == '/') components.emplace_back("/");
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// True when `path` lies below `folder` by whole components (not when both are the same).
bool liesBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::optional<std::string> standardizedPathOf(const STVFolderTree::Node& node) {
    if (!node || !node->folderPath() || node->folderPath()->empty()) return std::nullopt;
    return MountPoints::standardizedPath(*node->folderPath());
}

// The stored node for `folder`, followed down from the stored root through the nodes on the
// way; nothing when the stored tree has none.
STVFolderTree::Node storedNodeForFolder(STVFolderTree::Node tree, const std::string& folder) {
    while (auto path = standardizedPathOf(tree)) {
        if (*path == folder) return tree;
        if (!liesBelow(folder, *path)) return nullptr;
        STVFolderTree::Node next;
        for (const auto& child : tree->selectedFolders()) {
            auto childPath = standardizedPathOf(child);
            if (childPath && (*childPath == folder || liesBelow(folder, *childPath))) {
                next = child;
                break;
            }
        }
        tree = next;
    }
    return nullptr;
}

}  // namespace

STVFolderTree::Node FolderTreeBuilder::buildNode(const FolderTreeNode::Ptr& node) {
    std::vector<FolderTreeNode::Ptr> clicked;
    if (node) findUserAffectedNodes(node, clicked);
    return folderTreeForFolderNodes(clicked);
}

void FolderTreeBuilder::findUserAffectedNodes(const FolderTreeNode::Ptr& node,
                                              std::vector<FolderTreeNode::Ptr>& store) {
    if (node->userExcluded() || node->userSelected()) store.push_back(node);
    findUserAffectedChildren(node, store);
}

void FolderTreeBuilder::findUserAffectedChildren(const FolderTreeNode::Ptr& node,
                                                 std::vector<FolderTreeNode::Ptr>& store) {
    const auto& children = node->children();
    const bool someExcluded = std::any_of(children.begin(), children.end(), [](const auto& entry) {
        return entry.second->userExcluded();
    });
    for (const auto& [path, child] : children) {
        if (someExcluded ? child->userExcluded() : child->userSelected()) store.push_back(child);
    }
    for (const auto& [path, child] : children) findUserAffectedChildren(child, store);
}

STVFolderTree::Node FolderTreeBuilder::folderTreeForFolderNodes(
    const std::vector<FolderTreeNode::Ptr>& nodes) {
    auto root = std::make_shared<STVFolderTree>();
    root->setFolderPath("/");
    std::vector<std::pair<size_t, FolderTreeNode::Ptr>> byDepth;
    for (const auto& node : nodes)
        if (node) byDepth.emplace_back(pathComponents(node->folderPath()).size(), node);
    // Shallowest first, so that a folder's own rule node exists before those inside it.
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [depth, node] : byDepth) {
        auto rule = nodeWithPath(node->folderPath(), root);
        if (!rule) continue;
        rule->setType(0);
        rule->setSelected(node->userSelected());
        rule->setExcluded(node->userExcluded());
    }
    return root;
}

STVFolderTree::Node FolderTreeBuilder::nodeWithPath(const std::string& path,
                                                    const STVFolderTree::Node& tree) {
    auto treePath = standardizedPathOf(tree);
    if (!treePath) return nullptr;
    if (path == *treePath) return tree;
    if (!liesBelow(path, *treePath)) return nullptr;
    for (const auto& child : tree->selectedFolders()) {
        auto childPath = standardizedPathOf(child);
        if (childPath && (*childPath == path || liesBelow(path, *childPath))) {
            if (auto found = nodeWithPath(path, child)) return found;
            break;
        }
    }
    const auto components = pathComponents(path);
    const size_t depth = pathComponents(*treePath).size();
    auto step = std::make_shared<STVFolderTree>();
    step->setFolderPath(MountPoints::standardizedPath(*treePath + "/" + components[depth]));
    step->setType(2);
    tree->addChild(step);
    return nodeWithPath(path, step);
}

void FolderTreeBuilder::buildChildrenForNode(const FolderTreeNode::Ptr& node) {
    node->clearChildren();
    for (const auto& path : node->subfolders()) node->addChild(FolderTreeNode::create(path));
}

FolderTreeNode::Ptr FolderTreeBuilder::mergeFolderInfo(const STVFolderTree::Node& stored,
                                                       const FolderTreeNode::Ptr& node) {
    if (!node) return node;
    return mergeFolderInfoNode(storedNodeForFolder(stored, node->folderPath()), node);
}

FolderTreeNode::Ptr FolderTreeBuilder::mergeFolderInfoNode(const STVFolderTree::Node& stored,
                                                           const FolderTreeNode::Ptr& node) {
    if (!node) return node;
    bool excludedChild = false;
    if (stored) {
        node->setState(stored->selected() ? State::kChecked : State::kUnchecked, true, true);
        if (stored->excluded()) node->setState(State::kUnchecked, true, true);
        const auto& storedChildren = stored->selectedFolders();
        if (!storedChildren.empty()) {
            excludedChild =
                std::any_of(storedChildren.begin(), storedChildren.end(),
                            [](const auto& child) { return child && child->excluded(); });
            buildChildrenForNode(node);
            // Folders no rule names are backed up when this folder is selected or lies in a
            // selection (it has exclusions), also when its rules lie deeper than its children.
            const bool included = stored->selected() || excludedChild;
            for (const auto& [path, child] : node->children())
                child->setState(included ? State::kChecked : State::kUnchecked);
            for (const auto& storedChild : storedChildren) {
                auto path = standardizedPathOf(storedChild);
                // A stored folder outside this one (a malformed tree) is no child of it.
                if (!path || !liesBelow(*path, node->folderPath())) continue;
                auto child = node->childrenForPath(*path);
                if (!child) {
                    // Hidden and ignored folders are not listed, but their rules must survive.
                    child = FolderTreeNode::create(*path);
                    if (!child) continue;
                    node->addChild(child);
                }
                mergeFolderInfoNode(storedChild, child);
            }
        }
    }
    node->setUserSelected(stored && stored->selected());
    node->setUserExcluded(stored && stored->excluded());
    if ((node->userSelected() || excludedChild) && node->state() == State::kUnchecked)
        node->setState(State::kMixed, false, true);
    return node;
}
