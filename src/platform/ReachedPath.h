#pragma once

#include <fcntl.h>

#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

// An absolute path made usable with the *at system calls whatever its length. A path the kernel
// takes at once (shorter than PATH_MAX) is used as it is. A longer one (a deep tree made with
// folder descriptors) is reached through descriptors: its folder is opened a part at a time,
// each part shorter than PATH_MAX and links on the way followed as a plain open follows them,
// and its last component is taken relative to that folder.
//
// Holds the folder's descriptor while it lives; any thread.
class ReachedPath {
  public:
    explicit ReachedPath(const std::string& path);

    // The folder the name is relative to: AT_FDCWD for a short path, -1 when the folder of a
    // long one could not be opened (every call then fails with EBADF).
    int folder() const { return isShort_ ? AT_FDCWD : folder_.get(); }
    // The path itself, or its last component.
    const char* name() const { return name_.c_str(); }

  private:
    bool isShort_ = true;
    FileDescriptor folder_;
    std::string name_;
};

// The folder at the absolute `path` opened with `flags` (O_DIRECTORY and O_CLOEXEC added), as
// ReachedPath reaches it; `flags`' O_NOFOLLOW applies to the last component. -1 on failure, with
// errno set.
int openFolder(const std::string& path, int flags);

// A path naming the open descriptor, for calls that take only a path (inotify_add_watch):
// "/proc/self/fd/<fd>", which leads to the item itself.
std::string pathOfOpenDescriptor(int fd);

}  // namespace platform
