/*
 * Tells versions of a regular file apart by the facts the kernel keeps on it, and opens or copies
 * a file without taking one for another. Paths are looked up through platform::ReachedPath and
 * descriptors with fstat, and both lead to a FileContent that can be compared with the other's.
 * Opening and copying each look before and after: opening compares device and inode, copying
 * compares every field.
 */
#include "agent/backup/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/FileFacts.h"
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
    // pread takes its own offset, so the position of `from` neither matters nor moves, and a
    // further attempt reads from the start again.
    for (off_t offset = 0;;) {
        const ssize_t length = ::pread(from, piece.data(), piece.size(), offset);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return false;
        // Also called after the read that finds the end: with full reads, a file of 2.5 MiB gives
        // four calls.
        if (afterEachRead) afterEachRead();
        if (length == 0) return true;
        for (ssize_t written = 0; written < length;) {
            const ssize_t done =
                ::write(to, piece.data() + written, static_cast<std::size_t>(length - written));
            if (done < 0 && errno == EINTR) continue;
            // Nothing written counts as a failure, or the loop could go round for ever.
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
        // mkostemp writes the final name over the X's, so each attempt needs a fresh template.
        std::string name = (std::filesystem::path(folder) / ".stovari-copy-XXXXXX").string();
        platform::FileDescriptor copy(::mkostemp(name.data(), O_CLOEXEC));
        if (!copy.isOpen()) return {};
        ::unlink(name.c_str());
        // A failed read or write ends the whole copy; only a file that changed meanwhile is tried
        // again.
        if (!copyBytes(file, copy.get(), afterEachRead)) return {};
        // Every write moves the modification or change time on: the same facts after the copy
        // as before it mean one version was copied.
        if (const auto after = ofDescriptor(file); after && *after == *before) {
            version = *before;
            // The copy's position is at its end here: a reader must seek or give its own offset.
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

FileLook FileContent::lookAt(const std::string& path) {
    struct statx facts {};
    const platform::ReachedPath reached(path);
    if (::statx(reached.folder(), reached.name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_MNT_ID, &facts) != 0) {
        // A kernel without statx: the facts alone.
        if (errno == ENOSYS || errno == EINVAL) return {of(path), std::nullopt, 0};
        return {};
    }
    FileLook look;
    look.fileSystem = platform::files::fileSystemIn(facts);
    // The same form as st_dev, so that a look from here compares equal to one from `of`.
    look.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    // A folder or a link gets no content, but its device is still told.
    if (S_ISREG(facts.stx_mode))
        look.content = FileContent{
            facts.stx_size, FileDate::of(timespec{facts.stx_mtime.tv_sec, facts.stx_mtime.tv_nsec}),
            FileDate::of(timespec{facts.stx_ctime.tv_sec, facts.stx_ctime.tv_nsec}), look.device,
            facts.stx_ino};
    return look;
}

platform::FileDescriptor FileContent::open(const std::string& path, const FileContent* expected) {
    // Looked at before it is opened: opening a device can do things of its own.
    const auto looked = of(path);
    if (!looked || (expected && !looked->sameFileAs(*expected))) return {};
    return openLookedAt(path, *looked);
}

platform::FileDescriptor FileContent::openLookedAt(const std::string& path,
                                                   const FileContent& looked) {
    const platform::ReachedPath reached(path);
    // The name may have changed hands since the look: O_NOFOLLOW refuses a link there now, and
    // O_NONBLOCK keeps a FIFO from holding up the open.
    platform::FileDescriptor fd(
        ::openat(reached.folder(), reached.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) return {};
    // What was opened is what was looked at.
    const auto opened = ofDescriptor(fd.get());
    // Only device and inode count, so a file written to since the look still opens.
    if (!opened || !opened->sameFileAs(looked)) return {};
    return fd;
}
