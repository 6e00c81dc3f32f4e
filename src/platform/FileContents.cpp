#include "platform/FileContents.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/FileFacts.h"

namespace platform::files {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kTemporaryNameAttempts = 100;

int readFlags(bool followSymlink) {
    // O_NONBLOCK keeps the open from waiting on a FIFO planted at the path.
    return O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followSymlink ? 0 : O_NOFOLLOW);
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<std::string> readOpened(const FileDescriptor& file, std::size_t maxSize) {
    struct stat facts {};
    if (!file.isOpen() || fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        static_cast<std::size_t>(facts.st_size) > maxSize) {
        return std::nullopt;
    }
    std::string contents;
    contents.reserve(static_cast<std::size_t>(facts.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t count = read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return contents;
        // The file may grow while it is read.
        if (contents.size() + static_cast<std::size_t>(count) > maxSize) return std::nullopt;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

bool applyOwnership(int fd, const Ownership& owner) {
    if (!owner.user && !owner.group) return true;
    return fchown(fd, owner.user.value_or(static_cast<uid_t>(-1)),
                  owner.group.value_or(static_cast<gid_t>(-1))) == 0;
}

struct TemporaryFile {
    FileDescriptor file;
    std::string name;
};

// A new file with an unpredictable name beside `name`, made with O_EXCL so that nothing planted
// in the folder is ever opened.
std::optional<TemporaryFile> createTemporaryFile(int folder, const std::string& name, mode_t mode) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Leaves room for the suffix within the 255 bytes a name may have.
    std::string prefix = "." + name.substr(0, 200) + ".";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string candidate = prefix;
        for (unsigned char byte : random) candidate += kLetters[byte % (sizeof kLetters - 1)];
        int fd = openat(folder, candidate.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TemporaryFile{FileDescriptor(fd), candidate};
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// Owner and permissions for the file that takes the place of `existing` (or of nothing).
bool giveAttributes(int fd, const struct stat* existing, const ReplaceOptions& options) {
    if (existing != nullptr) {
        struct stat own {};
        if (fstat(fd, &own) != 0) return false;
        if ((own.st_uid != existing->st_uid || own.st_gid != existing->st_gid) &&
            fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            return false;
        }
        // After fchown. Set-id and sticky bits are never carried over: a replaced file must not
        // become a program that runs with its owner's rights.
        return fchmod(fd, existing->st_mode & 0777) == 0;
    }
    if (!applyOwnership(fd, options.newFileOwner)) return false;
    return !options.exactMode || fchmod(fd, options.newFileMode) == 0;
}

// Never follows a link at `name`: renaming over a link would silently drop it.
bool replaceInFolder(int folder, const std::string& name, std::string_view contents,
                     const ReplaceOptions& options) {
    if (!isPlainName(name)) return false;
    struct stat existing {};
    bool exists = fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && !S_ISREG(existing.st_mode)) return false;

    // Private until it has its final owner and mode, unless it is new and takes the umask.
    mode_t creationMode = (exists || options.exactMode) ? 0600 : options.newFileMode;
    auto temporary = createTemporaryFile(folder, name, creationMode);
    if (!temporary) return false;
    int fd = temporary->file.get();
    bool replaced = writeAll(fd, contents) &&
                    giveAttributes(fd, exists ? &existing : nullptr, options) && fsync(fd) == 0 &&
                    temporary->file.close() &&
                    renameat(folder, temporary->name.c_str(), folder, name.c_str()) == 0;
    if (!replaced) {
        unlinkat(folder, temporary->name.c_str(), 0);
        return false;
    }
    // The rename itself must reach the disk before the new content counts as stored.
    return fsync(folder) == 0;
}

FileDescriptor openChildFolder(int parent, const std::string& name, const FolderOptions& options) {
    int flags = kFolderFlags | (options.followSymlinks ? 0 : O_NOFOLLOW);
    FileDescriptor child(openat(parent, name.c_str(), flags));
    if (child.isOpen() || errno != ENOENT || !options.create) return child;
    if (mkdirat(parent, name.c_str(), 0700) != 0) {
        if (errno != EEXIST) return {};
        return FileDescriptor(openat(parent, name.c_str(), flags));  // made meanwhile
    }
    // Owner and mode go on the descriptor: the name may have been swapped since mkdirat.
    child.reset(openat(parent, name.c_str(), flags));
    if (!child.isOpen() || !applyOwnership(child.get(), options.owner) ||
        fchmod(child.get(), options.mode) != 0) {
        return {};
    }
    return child;
}

}  // namespace

bool writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t count = write(fd, contents.data(), contents.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        contents.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

std::optional<std::string> readContents(const std::string& path, std::size_t maxSize,
                                        bool followSymlink) {
    return readOpened(FileDescriptor(open(path.c_str(), readFlags(followSymlink))), maxSize);
}

std::optional<std::string> readContents(const FileDescriptor& folder, const std::string& name,
                                        std::size_t maxSize, bool followSymlink) {
    if (!isPlainName(name)) return std::nullopt;
    return readOpened(FileDescriptor(openat(folder.get(), name.c_str(), readFlags(followSymlink))),
                      maxSize);
}

bool replaceContents(const std::string& path, std::string_view contents,
                     const ReplaceOptions& options) {
    std::string target = path;
    struct stat facts {};
    if (options.followSymlink && lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode)) {
        // A dangling link has no file to replace.
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return false;
        target = resolved;
        std::free(resolved);
    }
    const std::filesystem::path file(target);
    const std::filesystem::path folderPath = file.has_parent_path() ? file.parent_path() : ".";
    const std::string name = file.filename().string();
    FileDescriptor folder(open(folderPath.c_str(), kFolderFlags));
    return folder.isOpen() && replaceInFolder(folder.get(), name, contents, options);
}

bool replaceContents(const FileDescriptor& folder, const std::string& name,
                     std::string_view contents, const ReplaceOptions& options) {
    struct stat facts {};
    if (options.followSymlink && isPlainName(name) &&
        fstatat(folder.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(facts.st_mode)) {
        FileDescriptor target(openat(folder.get(), name.c_str(), O_PATH | O_CLOEXEC));
        auto targetPath = target.isOpen() ? pathOfDescriptor(target.get()) : std::nullopt;
        return targetPath && replaceContents(*targetPath, contents, options);
    }
    return replaceInFolder(folder.get(), name, contents, options);
}

FileDescriptor openFolder(const std::string& base, const std::string& relative,
                          const FolderOptions& options) {
    FileDescriptor current(open(base.c_str(), kFolderFlags));
    std::size_t start = 0;
    while (current.isOpen() && start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return {};  // would leave the base
        current = openChildFolder(current.get(), name, options);
    }
    return current;
}

}  // namespace platform::files
