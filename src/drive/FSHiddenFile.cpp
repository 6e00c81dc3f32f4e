/*
 * Serves a file that was deleted while still open from a local temporary file. copyOf commits the
 * original's pending writes, copies its bytes into a new descriptor and hands back a node that
 * owns it; from then on reads, writes and truncations go to that descriptor. The size and modify
 * time kept in FSObject are updated beside the bytes, since fuse_getattr answers from them and not
 * from the descriptor.
 */
#include "drive/FSHiddenFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "drive/FSFile.h"
#include "drive/PrivateTemporaryFile.h"

namespace {

constexpr const char kHiddenPrefix[] = ".fuse_hidden";
constexpr std::size_t kHiddenDigits = 16;

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call sends 6 from data + 4 to offset + 4. A result of 0 counts as
// failure, or the loop might never end.
bool writeAll(int fd, const char* data, std::size_t size, off_t offset) {
    for (std::size_t done = 0; done < size;) {
        ssize_t written = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool FSHiddenFile::isHiddenName(const std::string& name) {
    // 12 characters without the terminating null, so a hidden name has exactly 28.
    const std::size_t prefix = sizeof(kHiddenPrefix) - 1;
    if (name.size() != prefix + kHiddenDigits || name.compare(0, prefix, kHiddenPrefix) != 0)
        return false;
    for (std::size_t i = prefix; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

std::unique_ptr<FSHiddenFile> FSHiddenFile::copyOf(FSFile& file, const VolumePath& hiddenPath,
                                                   int& result) {
    if ((result = file.flushBuffers())) return nullptr;
    int fd = openPrivateTemporaryFile();
    if (fd < 0) {
        result = -EIO;
        return nullptr;
    }
    // The copy owns the descriptor from here on, so the early returns below close it. Its modify
    // time is not 0, which keeps getSize from looking for metadata.
    std::unique_ptr<FSHiddenFile> copy(new FSHiddenFile(fd, hiddenPath, 0, now()));
    const std::uint64_t size = file.getSize();
    std::vector<char> piece(FSFile::kLargestChunk);
    for (std::uint64_t done = 0; done < size;) {
        int count = file.fuse_read(nullptr, piece.data(), piece.size(), static_cast<off_t>(done));
        if (count < 0) {
            result = count;
            return nullptr;
        }
        if (count == 0) break;
        if (!writeAll(fd, piece.data(), static_cast<std::size_t>(count),
                      static_cast<off_t>(done))) {
            result = -EIO;
            return nullptr;
        }
        done += static_cast<std::uint64_t>(count);
    }
    copy->setSize(size);
    // Makes the bytes match the size: where reading ended early the rest is filled with zeros, and
    // bytes past the size are cut off.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        result = -EIO;
        return nullptr;
    }
    result = 0;
    return copy;
}

FSHiddenFile::FSHiddenFile(int fd, VolumePath path, std::uint64_t size, std::int64_t modifyTime)
    : FSObject("", std::move(path), size, modifyTime), fd_(fd) {}

FSHiddenFile::~FSHiddenFile() {
    close(fd_);
}

int FSHiddenFile::fuse_getattr(const char*, struct stat* stbuf) {
    fillFileAttrs(stbuf, 0666);
    return 0;
}

int FSHiddenFile::fuse_open(const char* path, int flags) {
    return flags & O_TRUNC ? fuse_truncate(path, 0) : 0;
}

int FSHiddenFile::fuse_read(const char*, char* buffer, std::size_t size, off_t offset) {
    ssize_t count = pread(fd_, buffer, size, offset);
    return count < 0 ? -errno : static_cast<int>(count);
}

int FSHiddenFile::fuse_write(const char*, const char* data, std::size_t size, off_t offset) {
    if (offset < 0) return -EINVAL;
    if (!writeAll(fd_, data, size, offset)) return -EIO;
    growSize(static_cast<std::uint64_t>(offset) + size);
    setLastModifyTime(now());
    return static_cast<int>(size);
}

int FSHiddenFile::fuse_truncate(const char*, off_t size) {
    if (size < 0) return -EINVAL;
    if (ftruncate(fd_, size) != 0) return -errno;
    setSize(static_cast<std::uint64_t>(size));
    setLastModifyTime(now());
    return 0;
}

int FSHiddenFile::fuse_utimens(const char*, const struct timespec times[2]) {
    // times[1] is the modify time, the one time kept; no array means now.
    const timespec time = times ? times[1] : timespec{0, UTIME_NOW};
    if (time.tv_nsec == UTIME_OMIT) return 0;
    setLastModifyTime(time.tv_nsec == UTIME_NOW ? now() : time.tv_sec);
    return 0;
}
