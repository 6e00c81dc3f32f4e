#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class STVFolderTree;

// The full paths of the regular files that a folder tree selects, collected once when the
// enumerator is made. A node of type 0 gives every regular file below its folder (its marks
// are not consulted), a node of type 2 what its children give, any other type nothing.
//
// The walk does not follow symbolic links below a chosen folder and visits each folder once,
// so links and bind mounts cannot make it endless; unreadable folders are skipped. Entries of
// one folder are met in name order, each subfolder walked where it is met.
class STVFolderTreeEnumerator {
  public:
    explicit STVFolderTreeEnumerator(const STVFolderTree& tree);

    // The next path, or nothing after the last; either becomes the last object.
    std::optional<std::string> nextObject();
    // Whether the last object returned is the last path collected.
    bool isLastObject() const;

    // The position in the collected list.
    size_t enumerator() const { return position_; }
    void setEnumerator(size_t position) { position_ = position; }

  private:
    void collectFolder(const std::string& folder);

    std::vector<std::string> paths_;
    size_t position_ = 0;
    std::optional<std::string> lastObject_;
};
