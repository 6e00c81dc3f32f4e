#include "agent/backup/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/ReachedPath.h"

namespace {

std::optional<FileContent> fromStat(const struct stat& facts) {
    if (!S_ISREG(facts.st_mode)) return std::nullopt;
    return FileContent{static_cast<std::uint64_t>(facts.st_size), FileDate::of(facts.st_mtim),
                       FileDate::of(facts.st_ctim), static_cast<std::uint64_t>(facts.st_dev),
                       static_cast<std::uint64_t>(facts.st_ino)};
}

// The file's bytes from its start to its end, written to `to`.
bool copyBytes(int from, int to, const std::function<void()>& afterEachRead) {
    std::vector<char> piece(1 << 20);
    for (off_t offset = 0;;) {
        const ssize_t length = ::pread(from, piece.data(), piece.size(), offset);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return false;
        if (afterEachRead) afterEachRead();
        if (length == 0) return true;
        for (ssize_t written = 0; written < length;) {
            const ssize_t done =
                ::write(to, piece.data() + written, static_cast<std::size_t>(length - written));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return false;
            written += done;
        }
        offset += length;
    }
}

}  // namespace

platform::FileDescriptor FileContent::copyOf(int file, const std::string& folder,
                                             FileContent& version,
                                             const std::function<void()>& afterEachRead) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = ofDescriptor(file);
        if (!before) return {};
        std::string name = (std::filesystem::path(folder) / ".stovari-copy-XXXXXX").string();
        platform::FileDescriptor copy(::mkostemp(name.data(), O_CLOEXEC));
        if (!copy.isOpen()) return {};
        ::unlink(name.c_str());
        if (!copyBytes(file, copy.get(), afterEachRead)) return {};
        // Every write moves the modification or change time on: the same facts after the copy
        // as before it mean one version was copied.
        if (const auto after = ofDescriptor(file); after && *after == *before) {
            version = *before;
            return copy;
        }
    }
    return {};
}

std::optional<FileContent> FileContent::of(const std::string& path) {
    struct stat facts {};
    const platform::ReachedPath reached(path);
    if (::fstatat(reached.folder(), reached.name(), &facts, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return fromStat(facts);
}

std::optional<FileContent> FileContent::ofDescriptor(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return std::nullopt;
    return fromStat(facts);
}

platform::FileDescriptor FileContent::open(const std::string& path, const FileContent* expected) {
    const std::filesystem::path file(path);
    const std::string name = file.filename().string();
    if (name.empty()) return {};
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    platform::FileDescriptor folderFd(platform::openFolder(folder.string(), O_PATH));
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
