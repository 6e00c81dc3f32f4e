#include "platform/ReachedPath.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

ReachedPath::ReachedPath(const std::string& path) : isShort_(path.size() < PATH_MAX) {
    if (isShort_) {
        name_ = path;
        return;
    }
    const std::filesystem::path file(path);
    name_ = file.filename().string();
    folder_.reset(openFolder(file.parent_path().string(), O_PATH));
}

int openFolder(const std::string& path, int flags) {
    flags |= O_DIRECTORY | O_CLOEXEC;
    if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
    // Down from the root a part at a time, each as long as the kernel takes; the last part is
    // opened with the caller's flags.
    FileDescriptor at;
    std::size_t start = 0;
    for (;;) {
        const int from = at.isOpen() ? at.get() : AT_FDCWD;
        if (path.size() - start < PATH_MAX) return ::openat(from, path.c_str() + start, flags);
        const auto cut = path.rfind('/', start + PATH_MAX - 1);
        if (cut == std::string::npos || cut <= start) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next = ::openat(from, path.substr(start, cut - start).c_str(),
                                  O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return -1;
        at.reset(next);
        start = cut + 1;
    }
}

std::string pathOfOpenDescriptor(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace platform
