/*
 * Holds the check-box states of a folder tree and keeps parents and children consistent when a box
 * is clicked. A parent owns its children through children_, while a child points up through a weak
 * pointer, so no cycle keeps the tree alive. toggle() handles a click: it updates the node's
 * selection or exclusion mark, pushes the new state down with setState() and lastly has the parent
 * recompute itself with childStateChanged(). Only children made so far count in that.
 */
#include "pane/backup/FolderTreeNode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/LocalPlace.h"
#include "common/STVFileTools.h"
#include "pane/backup/FolderNameOrder.h"

FolderTreeNode::Ptr FolderTreeNode::create(const std::string& path) {
    auto folder = localPlace(path);
    struct stat facts;
    // stat() follows links, so a link to a folder counts as a folder. A folder that exists but
    // cannot be read still gets a node, marked as unreadable.
    if (!folder || stat(folder->text().c_str(), &facts) != 0) return nullptr;
    const std::string& plain = folder->text();
    return std::make_shared<FolderTreeNode>(
        *folder, S_ISDIR(facts.st_mode), access(plain.c_str(), R_OK) == 0, contentOfFolder(plain));
}

std::vector<std::string> FolderTreeNode::contentOfFolder(const std::string& path) {
    auto folders = STVFileTools::scanURLIgnoringExtras(path, false);
    // A volume's backup stops at its own file system, as the agent's watcher does: a file
    // system mounted below it (/proc, /run, another disk) is no part of it.
    struct stat own;
    if (stat(path.c_str(), &own) == 0) {
        std::erase_if(folders, [&own](const std::string& folder) {
            struct stat facts;
            // lstat() judges a link by the file system the link itself lies on, not its target's.
            // An entry that vanished since the scan is dropped as well.
            return lstat(folder.c_str(), &facts) != 0 || facts.st_dev != own.st_dev;
        });
    }
    std::sort(folders.begin(), folders.end(), FolderNameOrder::less);
    return folders;
}

FolderTreeNode::FolderTreeNode(VolumePath folder, bool isDirectory, bool isReadable,
                               std::vector<std::string> subfolders)
    : folder_(std::move(folder)),
      subfolders_(std::move(subfolders)),
      isDirectoryNode_(isDirectory),
      isReadable_(isReadable) {}

void FolderTreeNode::addChild(const Ptr& child) {
    if (!child) return;
    child->setParentNode(shared_from_this());
    children_[child->folderPath()] = child;
}

void FolderTreeNode::clearChildren() {
    for (const auto& [path, child] : children_) child->parentNode_.reset();
    children_.clear();
}

FolderTreeNode::Ptr FolderTreeNode::childAtIndex(size_t index) const {
    return index < subfolders_.size() ? childrenForPath(subfolders_[index]) : nullptr;
}

FolderTreeNode::Ptr FolderTreeNode::childrenForPath(const std::string& path) const {
    auto found = children_.find(path);
    return found == children_.end() ? nullptr : found->second;
}

void FolderTreeNode::setState(State state) {
    state_ = state;
}

void FolderTreeNode::setState(State state, bool recursively, bool notifyParentNodes) {
    state_ = state;
    if (state == State::kChecked) userExcluded_ = false;
    if (state == State::kUnchecked) userSelected_ = false;
    if (recursively) {
        // Iterative, so that a deep tree cannot exhaust the stack.
        std::vector<FolderTreeNode*> below;
        // The walk starts at the children, so a mark toggle() has just set on this node survives.
        for (const auto& [path, child] : children_) below.push_back(child.get());
        while (!below.empty()) {
            FolderTreeNode* node = below.back();
            below.pop_back();
            node->userSelected_ = false;
            node->userExcluded_ = false;
            node->state_ = state;
            for (const auto& [path, child] : node->children_) below.push_back(child.get());
        }
    }
    if (notifyParentNodes) {
        if (auto parent = parentNode()) parent->childStateChanged();
    }
}

void FolderTreeNode::childStateChanged() {
    Ptr held;  // keeps the node being recomputed alive
    for (FolderTreeNode* node = this; node != nullptr;) {
        const State old = node->state_;
        size_t checked = 0;
        bool someMixed = false;
        bool someExcluded = false;
        for (const auto& [path, child] : node->children_) {
            if (child->state_ == State::kChecked) ++checked;
            if (child->state_ == State::kMixed) someMixed = true;
            if (child->userExcluded_) someExcluded = true;
        }
        const bool none = checked == 0 && !someMixed;
        const bool all = checked == node->children_.size();
        State now = old;
        // Take three made children. An unchecked parent turns mixed with the first checked one and
        // stays mixed at three of three, as it has no selection of its own. A mixed parent the
        // user did select turns checked again at three of three, and stays mixed with none
        // checked. An excluded child overrides both, whatever the counts.
        if (someExcluded) {
            now = State::kMixed;
        } else if (old == State::kChecked) {
            if (none)
                now = State::kUnchecked;
            else if (!all)
                now = State::kMixed;
        } else if (old == State::kUnchecked) {
            if (!none) now = State::kMixed;
        } else if (node->userSelected_) {
            if (all) now = State::kChecked;
        } else if (none) {
            now = State::kUnchecked;
        }
        node->state_ = now;
        // The levels above depend on this node only through its state and its exclusion mark, and
        // neither changed.
        if (now == old) return;
        held = node->parentNode();
        node = held.get();
    }
}

FolderTreeNode::State FolderTreeNode::toggle(State shown) {
    const State state = shown == State::kChecked ? State::kUnchecked : State::kChecked;
    auto parent = parentNode();
    if (state == State::kChecked) {
        if (userExcluded_) {
            userExcluded_ = false;
            userSelected_ = false;
        } else {
            userSelected_ = true;
        }
    } else if (parent && parent->state() != State::kUnchecked) {
        // The selection is tested before it is cleared. A child checked only through its parent
        // becomes an exclusion; one the user had selected merely loses that selection.
        if (!userSelected_) userExcluded_ = true;
        userSelected_ = false;
    }
    setState(state, true, false);
    if (parent) parent->childStateChanged();
    return state;
}
