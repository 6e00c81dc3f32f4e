/*
 * Flattens a folder tree into a list of file paths during construction, then hands the list out
 * one path at a time. The constructor walks the tree's nodes and passes chosen paths to
 * collectFolder, which walks the disk and appends to paths_. Both walks keep their pending work in
 * a vector, so deep nesting does not use up the call stack. nextObject reads the finished list, so
 * later changes on disk do not show in it.
 */
#include "connector/STVFolderTreeEnumerator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "connector/STVFolderTree.h"

namespace {

// The names in a folder, in name order; empty when it cannot be read.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return names;
    while (const dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(directory);
    // readdir promises no order, so the sort is what makes the listing repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

STVFolderTreeEnumerator::STVFolderTreeEnumerator(const STVFolderTree& tree) {
    std::vector<const STVFolderTree*> pending = {&tree};
    while (!pending.empty()) {
        const STVFolderTree* node = pending.back();
        pending.pop_back();
        if (node->type() == 0) {
            if (node->folderPath()) collectFolder(*node->folderPath());
        } else if (node->type() == 2) {
            const auto& children = node->selectedFolders();
            // Pushed in reverse because the stack pops from the back: children A, B go in as B, A
            // and A is handled first.
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                pending.push_back(child->get());
            }
        }
    }
}

void STVFolderTreeEnumerator::collectFolder(const std::string& folder) {
    // The chosen path itself is taken as the user gave it, a link included.
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) return;
    if (S_ISREG(status.st_mode)) {
        paths_.push_back(folder);
        return;
    }
    if (!S_ISDIR(status.st_mode)) return;

    struct Frame {
        std::string path;
        std::vector<std::string> names;
        size_t next = 0;
    };
    // Inode numbers are unique only within one file system, hence the pair with the device. The
    // start folder is entered first so that the walk cannot re-enter it.
    std::set<std::pair<dev_t, ino_t>> visited = {{status.st_dev, status.st_ino}};
    std::vector<Frame> stack;
    stack.push_back({folder, namesIn(folder)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.names.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on here, before a push below can reallocate the stack and leave the
        // frame reference dangling.
        std::string path = (std::filesystem::path(frame.path) / frame.names[frame.next++]).string();
        // lstat describes a link itself, which is neither a regular file nor a folder, so links
        // fall through both branches.
        if (lstat(path.c_str(), &status) != 0) continue;
        if (S_ISREG(status.st_mode)) {
            paths_.push_back(path);
        } else if (S_ISDIR(status.st_mode) &&
                   visited.insert({status.st_dev, status.st_ino}).second) {
            // Listed before path is moved from, since the move may leave it empty.
            auto names = namesIn(path);
            stack.push_back({std::move(path), std::move(names)});
        }
    }
}

std::optional<std::string> STVFolderTreeEnumerator::nextObject() {
    if (position_ < paths_.size()) {
        lastObject_ = paths_[position_++];
    } else {
        lastObject_.reset();
    }
    return lastObject_;
}

// False before the first nextObject call and again once the list has run out, as lastObject_ is
// empty then.
bool STVFolderTreeEnumerator::isLastObject() const {
    return lastObject_ && !paths_.empty() && *lastObject_ == paths_.back();
}
