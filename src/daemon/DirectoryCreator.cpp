#include "daemon/DirectoryCreator.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/AsUser.h"
#include "common/LocalMessages.h"
#include "common/LocalRequestServer.h"
#include "platform/FileDescriptor.h"
#include "platform/MountTable.h"

namespace DirectoryCreator {
namespace {

// The names of an absolute path; nothing for "", ".", ".." or repeated separators, which
// could make it name another place than it seems to.
std::optional<std::vector<std::string>> components(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> names;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        names.push_back(name);
        start = end + 1;
    }
    return names;
}

// A file system that a user's own program serves (FUSE, but for "fuseblk", which only root
// mounts, from a disk): its program may leave any call on it unanswered for good.
bool isServedByAUser(const std::string& fileSystemType) {
    return fileSystemType == "fuse" || fileSystemType.rfind("fuse.", 0) == 0;
}

// Whether the volume at `mountPoint` is one of the user's devices.
bool isDeviceOf(const std::string& mountPoint, const AsUser::Ids& who) {
    for (const auto& volume : platform::MountTable::scan({}, who.home)) {
        if (volume.mountPoint == mountPoint) {
            return platform::MountTable::offersDevice(volume) &&
                   !isServedByAUser(volume.fileSystemType);
        }
    }
    return false;
}

// Whether the user can reach the folder and read it, asked of the kernel by a child that
// takes on the user's identity (the permission bits, access lists and every folder on the way
// all count). A child that has not answered within kAnswerLimit counts as a folder that cannot
// be read.
bool userCanRead(const std::string& folder, const AsUser::Ids& who) {
    auto readable = [&folder](int) {
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 && faccessat(fd, ".", R_OK | X_OK, AT_EACCESS) == 0 ? 0 : 1;
    };
    return AsUser::run(
               who, readable, [](std::string_view) { return true; }, kAnswerLimit) == 0;
}

std::string refused(const std::string& path, const std::string& reason) {
    return "The folder " + path + " is not created: " + reason;
}

// A new folder of root's at the name, mode 0700 so that nobody can use it before it is shared;
// closed, with errno set, when there is none.
platform::FileDescriptor makeRootsFolder(int parent, const std::string& name) {
    if (mkdirat(parent, name.c_str(), 0700) != 0) return {};
    platform::FileDescriptor made(
        openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.isOpen() || fchown(made.get(), 0, 0) != 0) {
        int error = errno;
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        errno = error;
        return {};
    }
    return made;
}

// A name for the item moved aside that nobody can foresee, so nobody can take it first.
std::optional<std::string> asideName(uid_t owner) {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;
    static const char digits[] = "0123456789abcdef";
    std::string name = std::string(kFolderName) + "-moved-aside-uid-" + std::to_string(owner) + "-";
    for (unsigned char byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

// On a volume whose top everybody may write, whoever comes first can make the folder his own
// and keep everybody else's databases off the volume. His item is moved aside, with all it
// holds, and root's shared folder takes its place in one step.
std::string replaceUsersItem(int parent, const std::string& path, uid_t owner) {
    constexpr int kMostTries = 4;
    std::string aside;
    platform::FileDescriptor made;
    for (int n = 1; n <= kMostTries && !made.isOpen(); ++n) {
        auto name = asideName(owner);
        if (!name) return refused(path, std::string("no random name: ") + strerror(errno));
        aside = *name;
        made = makeRootsFolder(parent, aside);
        if (!made.isOpen() && errno != EEXIST)
            return refused(path, std::string("cannot make root's folder: ") + strerror(errno));
    }
    if (!made.isOpen())
        return refused(path, "no free name to move user " + std::to_string(owner) + "'s item to");
    if (renameat2(parent, aside.c_str(), parent, kFolderName, RENAME_EXCHANGE) != 0) {
        int error = errno;
        unlinkat(parent, aside.c_str(), AT_REMOVEDIR);
        return refused(path, "cannot put root's folder in the place of user " +
                                 std::to_string(owner) + "'s: " + strerror(error));
    }
    std::printf("%s belonged to user %u: moved aside to %s\n",
                LocalRequestServer::oneLine(path).c_str(), owner, aside.c_str());
    std::fflush(stdout);
    if (fchmod(made.get(), 01777) != 0)
        return refused(path, std::string("cannot make it shared: ") + strerror(errno));
    return LocalMessages::kFolderCreated;
}

// Why nothing is done at the path when a file system is mounted there (a user's own FUSE
// mount on a folder of his answers root only as its program likes, and cannot be moved);
// nothing when none is. Read from the mount table, without touching the mount itself.
std::optional<std::string> mountedOn(const std::string& path) {
    platform::FileDescriptor table(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!table.isOpen()) return "the mount table cannot be read";
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(table.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // "<id> <parent> <major:minor> <root> <mount point> ... - <type> <source> <options>"
        std::string line = text.substr(start, end - start);
        std::vector<std::string> fields;
        for (size_t at = 0, space; at <= line.size(); at = space + 1) {
            space = line.find(' ', at);
            if (space == std::string::npos) space = line.size();
            fields.push_back(line.substr(at, space - at));
        }
        if (fields.size() < 5 || platform::MountTable::unescape(fields[4]) != path) continue;
        auto separator = std::find(fields.begin(), fields.end(), "-");
        if (separator + 3 < fields.end() && isServedByAUser(*(separator + 1))) {
            const std::string& options = *(separator + 3);
            size_t owner = options.find("user_id=");
            if (owner != std::string::npos) {
                return "user " + options.substr(owner + 8, options.find(',', owner) - owner - 8) +
                       " has mounted a file system of his own on it";
            }
        }
        return std::string("a file system is mounted on it");
    }
    return std::nullopt;
}

// The top everybody may write (the sticky bit keeps each one's items his): there, an item of
// another user's than the top's owner in the folder's place is a squat, moved aside. Anywhere
// else the item is its owner's to keep.
bool isSquat(const struct stat& top, const struct stat& item) {
    return (top.st_mode & S_ISVTX) != 0 && (top.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
           item.st_uid != top.st_uid;
}

}  // namespace

std::string mkdir(const std::string& path, uid_t user) {
    auto names = components(path);
    if (!names || names->empty() || names->back() != kFolderName) {
        return refused(path, "only a volume's " + std::string(kFolderName) + " folder is made");
    }
    names->pop_back();
    std::string mountPoint;
    for (const auto& name : *names) mountPoint += "/" + name;
    if (mountPoint.empty()) mountPoint = "/";
    auto who = AsUser::idsOf(user);
    if (!who) return refused(path, "user " + std::to_string(user) + " is unknown");
    if (!isDeviceOf(mountPoint, *who))
        return refused(path, mountPoint + " is not a volume that can be backed up");
    if (!userCanRead(mountPoint, *who))
        return refused(path, mountPoint + " cannot be read by user " + std::to_string(user));

    platform::FileDescriptor folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& name : *names) {
        folder = platform::FileDescriptor(
            openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isOpen()) return refused(path, "a symbolic link or no folder at " + name);
    }
    auto made = makeRootsFolder(folder.get(), kFolderName);
    if (!made.isOpen() && errno == EEXIST) {
        if (auto mount = mountedOn(path)) return refused(path, *mount);
        struct stat existing {
        }, top{};
        if (fstatat(folder.get(), kFolderName, &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
            fstat(folder.get(), &top) != 0)
            return refused(path, strerror(errno));
        if (existing.st_uid == 0) {
            if (S_ISDIR(existing.st_mode)) return LocalMessages::kFolderCreated;  // as root left it
            return refused(path, "something else than a folder is there");
        }
        if (isSquat(top, existing)) return replaceUsersItem(folder.get(), path, existing.st_uid);
        if (existing.st_uid == user && S_ISDIR(existing.st_mode))
            return LocalMessages::kFolderCreated;  // his own, as he keeps it
        return refused(path, "it belongs to user " + std::to_string(existing.st_uid));
    }
    if (!made.isOpen() || fchmod(made.get(), 01777) != 0)
        return refused(path, std::string("cannot make it shared: ") + strerror(errno));
    return LocalMessages::kFolderCreated;
}

}  // namespace DirectoryCreator
