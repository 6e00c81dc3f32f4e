#include "pane/backup/FolderTreeBuilder.h"

#include <algorithm>

#include "common/LocalPlace.h"

namespace {

using State = FolderTreeNode::State;

// True when `path` lies below `folder` (not when both are the same).
bool liesBelow(const VolumePath& path, const VolumePath& folder) {
    return path != folder && path.isInside(folder);
}

// The folder a rule node names; nothing for a node without one or with a relative one.
std::optional<VolumePath> placeOf(const STVFolderTree::Node& node) {
    if (!node || !node->folderPath()) return std::nullopt;
    return localPlace(*node->folderPath());
}

// The stored node for `folder`, followed down from the stored root through the nodes on the
// way; nothing when the stored tree has none.
STVFolderTree::Node storedNodeForFolder(STVFolderTree::Node tree, const VolumePath& folder) {
    while (auto path = placeOf(tree)) {
        if (*path == folder) return tree;
        if (!liesBelow(folder, *path)) return nullptr;
        STVFolderTree::Node next;
        for (const auto& child : tree->selectedFolders()) {
            auto childPath = placeOf(child);
            if (childPath && folder.isInside(*childPath)) {
                next = child;
                break;
            }
        }
        tree = next;
    }
    return nullptr;
}

// The rule node for `path` in `tree`, made with the folders on the way when missing; nothing
// when the path does not lie in the tree.
STVFolderTree::Node nodeWithPlace(const VolumePath& path, const STVFolderTree::Node& tree) {
    auto treePath = placeOf(tree);
    if (!treePath) return nullptr;
    if (path == *treePath) return tree;
    if (!liesBelow(path, *treePath)) return nullptr;
    for (const auto& child : tree->selectedFolders()) {
        auto childPath = placeOf(child);
        if (childPath && path.isInside(*childPath)) {
            if (auto found = nodeWithPlace(path, child)) return found;
            break;
        }
    }
    const auto step = treePath->child(path.components()[treePath->components().size()]);
    auto stepNode = std::make_shared<STVFolderTree>();
    stepNode->setFolderPath(step->text());
    stepNode->setType(2);
    tree->addChild(stepNode);
    return nodeWithPlace(path, stepNode);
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
        if (node) byDepth.emplace_back(node->folder().components().size(), node);
    // Shallowest first, so that a folder's own rule node exists before those inside it.
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [depth, node] : byDepth) {
        auto rule = nodeWithPlace(node->folder(), root);
        if (!rule) continue;
        rule->setType(0);
        rule->setSelected(node->userSelected());
        rule->setExcluded(node->userExcluded());
    }
    return root;
}

STVFolderTree::Node FolderTreeBuilder::nodeWithPath(const std::string& path,
                                                    const STVFolderTree::Node& tree) {
    auto place = localPlace(path);
    return place ? nodeWithPlace(*place, tree) : nullptr;
}

void FolderTreeBuilder::buildChildrenForNode(const FolderTreeNode::Ptr& node) {
    node->clearChildren();
    for (const auto& path : node->subfolders()) node->addChild(FolderTreeNode::create(path));
}

FolderTreeNode::Ptr FolderTreeBuilder::mergeFolderInfo(const STVFolderTree::Node& stored,
                                                       const FolderTreeNode::Ptr& node) {
    if (!node) return node;
    return mergeFolderInfoNode(storedNodeForFolder(stored, node->folder()), node);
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
                auto path = placeOf(storedChild);
                // A stored folder outside this one (a malformed tree) is no child of it.
                if (!path || !liesBelow(*path, node->folder())) continue;
                auto child = node->childrenForPath(path->text());
                if (!child) {
                    // Hidden and ignored folders are not listed, but their rules must survive.
                    child = FolderTreeNode::create(path->text());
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
