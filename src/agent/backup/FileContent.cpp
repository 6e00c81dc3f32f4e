#include "agent/backup/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::chrono::system_clock::time_point timeOf(const struct timespec& time) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

std::optional<FileContent> fromStat(const struct stat& facts) {
    if (!S_ISREG(facts.st_mode)) return std::nullopt;
    return FileContent{static_cast<std::uint64_t>(facts.st_size), timeOf(facts.st_mtim),
                       timeOf(facts.st_ctim), static_cast<std::uint64_t>(facts.st_dev),
                       static_cast<std::uint64_t>(facts.st_ino)};
}

}  // namespace

std::optional<FileContent> FileContent::of(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
    return fromStat(facts);
}

std::optional<FileContent> FileContent::ofDescriptor(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return std::nullopt;
    return fromStat(facts);
}

platform::FileDescriptor FileContent::open(const std::string& path, const FileContent* expected) {
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return {};
    platform::FileDescriptor folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.isOpen()) return {};
    // Looked at before it is opened: opening a device can do things of its own.
    struct stat facts {};
    if (::fstatat(folderFd.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(facts.st_mode))
        return {};
    platform::FileDescriptor fd(
        ::openat(folderFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) return {};
    // What was opened is what was looked at, and the file the upload began with.
    auto opened = ofDescriptor(fd.get());
    if (!opened || opened->device != static_cast<std::uint64_t>(facts.st_dev) ||
        opened->inode != static_cast<std::uint64_t>(facts.st_ino))
        return {};
    if (expected && !opened->sameFileAs(*expected)) return {};
    return fd;
}
