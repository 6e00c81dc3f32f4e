#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class STVFolderTreeEnumerator;

// The folder selection of one volume: a tree of folder nodes. Type 0 is a folder chosen as a
// whole (selected or excluded says which way), type 1 the root of an empty selection, type 2
// a folder on the way to chosen ones. Children are shared objects: a copy of a node has a
// list of its own that holds the same children.
//
// Every walk over a tree is iterative, so a deep tree from another program cannot exhaust the
// stack.
class STVFolderTree {
  public:
    using Node = std::shared_ptr<STVFolderTree>;

    static constexpr const char* kFolderPathKey = "FolderPathKey";
    static constexpr const char* kNodeTypeKey = "NodeTypeKey";
    static constexpr const char* kSelectedFoldersKey = "SelectedFoldersKey";
    static constexpr const char* kUserSelectedFolderKey = "UserSelectedFolderKey";
    static constexpr const char* kUserExcludedFolderKey = "UserExcludedFolderKey";

    // No path, type 0, no marks, an empty child list.
    STVFolderTree();
    // The same path, type and marks, and a new list holding the same child objects.
    STVFolderTree(const STVFolderTree& other);
    STVFolderTree& operator=(const STVFolderTree&) = delete;
    ~STVFolderTree();

    Node copy() const;

    // Nothing when `dictionary` is not a dictionary. Entries of the wrong kind read as absent;
    // list items that are not dictionaries are left out.
    static Node fromDictionary(const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const;

    // A missing node is ignored.
    void setSelectedFolders(const std::vector<Node>& children);
    void addChild(Node child);
    void clearChildren();

    // The nodes below this one in depth-first pre-order, each a childless copy whose path is
    // relative to `folder`; a child whose path does not begin with `folder` is left out with
    // everything below it.
    std::vector<Node> folderListRelatedToFolder(const std::string& folder) const;
    std::vector<Node> sortedFolderListRelatedToFolder(const std::string& folder) const;

    // For the log: the node and, nested, its children.
    std::string description() const;

    // The files that this tree selects.
    std::unique_ptr<STVFolderTreeEnumerator> objectEnumerator() const;

    const std::optional<std::string>& folderPath() const { return folderPath_; }
    void setFolderPath(std::optional<std::string> path) { folderPath_ = std::move(path); }
    int32_t type() const { return type_; }
    void setType(int32_t type) { type_ = type; }
    bool selected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    bool excluded() const { return excluded_; }
    void setExcluded(bool excluded) { excluded_ = excluded; }
    // Empty as well for a node decoded without a list.
    const std::vector<Node>& selectedFolders() const;

  private:
    std::optional<std::string> folderPath_;
    int32_t type_ = 0;
    bool selected_ = false;
    bool excluded_ = false;
    // Unset only for a node decoded without a list, so that it is written back without one.
    std::optional<std::vector<Node>> children_;
};
