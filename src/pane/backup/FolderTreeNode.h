#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/VolumePath.h"

// One folder of a volume's check-box tree: its check state, what the user clicked on it, and the
// child nodes made so far. Nodes are made lazily: the root, the children of folders the user
// opens, and the folders on the way to a stored selection. A node lists its folder once, when
// it is made. Main thread only.
//
// Propagation keeps every state consistent with the children after a click: setState() with
// recursion pushes a state down over the made subtree, childStateChanged() recomputes a parent
// and walks up only while a state changes. A folder the user did not check itself never turns
// checked because all its children are: it stays mixed.
class FolderTreeNode : public std::enable_shared_from_this<FolderTreeNode> {
  public:
    using Ptr = std::shared_ptr<FolderTreeNode>;
    enum class State : int64_t { kMixed = -1, kUnchecked = 0, kChecked = 1 };

    // The view posts this after a click, with the clicked node under kNodeObjectUserInfoKey.
    static constexpr const char* kNodeCheckStateChangedNotification =
        "NodeCheckStateChangedNotification";
    static constexpr const char* kNodeObjectUserInfoKey = "NodeObjectUserInfoKey";

    // Nothing when nothing exists at the path or it is not absolute. The path is written
    // plainly (see localPlace); the folder is listed at once.
    static Ptr create(const std::string& path);
    // The visible, not ignored subfolders on the folder's own file system as absolute paths,
    // in the folder name order; empty when the folder cannot be listed.
    static std::vector<std::string> contentOfFolder(const std::string& path);

    // The folder is its place on the whole file system (see localPlace).
    FolderTreeNode(VolumePath folder, bool isDirectory, bool isReadable,
                   std::vector<std::string> subfolders);
    FolderTreeNode(const FolderTreeNode&) = delete;
    FolderTreeNode& operator=(const FolderTreeNode&) = delete;

    // Replaces a child with the same path; nothing for an absent node.
    void addChild(const Ptr& child);
    void clearChildren();
    // The made child listed at the index; nothing past the listing or when not made yet.
    Ptr childAtIndex(size_t index) const;
    Ptr childrenForPath(const std::string& path) const;

    // Stores the state only.
    void setState(State state);
    // Checking clears the exclusion, unchecking the selection; with `recursively` every made
    // node below loses its marks and takes the state; with `notifyParentNodes` the parent is
    // recomputed.
    void setState(State state, bool recursively, bool notifyParentNodes);
    void childStateChanged();
    // A click on the node's box while it shows `shown`: unchecked or mixed becomes checked,
    // checked becomes unchecked. Checking records a selection (or only drops an exclusion);
    // unchecking inside a checked or mixed parent records an exclusion unless it only drops the
    // node's own selection. Answers the new state.
    State toggle(State shown);

    // The folder's absolute local path, and the same as a place to find its parent, name and
    // what lies inside it.
    const std::string& folderPath() const { return folder_.text(); }
    const VolumePath& folder() const { return folder_; }
    const std::vector<std::string>& subfolders() const { return subfolders_; }
    bool isDirectoryNode() const { return isDirectoryNode_; }
    bool isReadable() const { return isReadable_; }
    // Keyed by path, so that the same children are always visited in the same order.
    const std::map<std::string, Ptr>& children() const { return children_; }
    State state() const { return state_; }
    bool userSelected() const { return userSelected_; }
    void setUserSelected(bool selected) { userSelected_ = selected; }
    bool userExcluded() const { return userExcluded_; }
    void setUserExcluded(bool excluded) { userExcluded_ = excluded; }
    Ptr parentNode() const { return parentNode_.lock(); }
    void setParentNode(const Ptr& parent) { parentNode_ = parent; }

  private:
    VolumePath folder_;
    std::vector<std::string> subfolders_;
    bool isDirectoryNode_;
    bool isReadable_;
    std::map<std::string, Ptr> children_;
    State state_ = State::kUnchecked;
    bool userSelected_ = false;
    bool userExcluded_ = false;
    std::weak_ptr<FolderTreeNode> parentNode_;
};
