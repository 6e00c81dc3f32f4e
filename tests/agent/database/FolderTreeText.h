/*
 * Builds folder trees for tests and turns them into text, so that a whole tree can be compared as
 * one string. A tree is made from the inside out, each treeNode call taking its finished children,
 * and treeText walks the same child lists depth first.
 */
#pragma once

#include <string>

#include "connector/STVFolderTree.h"

namespace database_fixture {

inline STVFolderTree::Node treeNode(const std::string& path, int32_t type, bool selected = false,
                                    bool excluded = false,
                                    std::vector<STVFolderTree::Node> children = {}) {
    auto node = std::make_shared<STVFolderTree>();
    node->setFolderPath(path);
    node->setType(type);
    node->setSelected(selected);
    node->setExcluded(excluded);
    node->setSelectedFolders(children);
    return node;
}

// One line per node, indented by depth: path, type and mark (+ selected, - excluded).
inline std::string treeText(const STVFolderTree::Node& node, int depth = 0) {
    // A null node ends the walk with no newline of its own.
    if (!node) return "(none)";
    // At depth 1 a selected node with path "/a" and type 2 gives two spaces and then "/a 2+".
    std::string text = std::string(2 * depth, ' ') + node->folderPath().value_or("(null)") + " " +
                       std::to_string(node->type()) + (node->selected() ? "+" : "") +
                       (node->excluded() ? "-" : "") + "\n";
    for (const auto& child : node->selectedFolders()) text += treeText(child, depth + 1);
    return text;
}

}  // namespace database_fixture
