#include "daemon/DirectoryCreator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/LocalMessages.h"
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

bool isMountPoint(const std::string& folder) {
    for (const auto& volume : platform::MountTable::current()->volumes()) {
        if (volume.mountPoint == folder) return true;
    }
    return false;
}

std::string refused(const std::string& path, const std::string& reason) {
    return "The folder " + path + " is not created: " + reason;
}

}  // namespace

std::string mkdir(const std::string& path) {
    auto names = components(path);
    if (!names || names->empty() || names->back() != kFolderName) {
        return refused(path, "only a volume's " + std::string(kFolderName) + " folder is made");
    }
    names->pop_back();
    std::string mountPoint;
    for (const auto& name : *names) mountPoint += "/" + name;
    if (mountPoint.empty()) mountPoint = "/";
    if (!isMountPoint(mountPoint)) return refused(path, mountPoint + " is not a mounted volume");

    platform::FileDescriptor folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& name : *names) {
        folder = platform::FileDescriptor(
            openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isOpen()) return refused(path, "a symbolic link or no folder at " + name);
    }
    if (mkdirat(folder.get(), kFolderName, 0700) != 0) {
        struct stat existing {};
        if (errno == EEXIST &&
            fstatat(folder.get(), kFolderName, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(existing.st_mode)) {
            return LocalMessages::kFolderCreated;  // kept as its owner left it
        }
        return refused(path, errno == EEXIST ? "something else than a folder is there"
                                             : std::string(strerror(errno)));
    }
    // Made 0700 first, so nobody can use it before it is root's and sticky.
    platform::FileDescriptor made(
        openat(folder.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.isOpen() || fchown(made.get(), 0, 0) != 0 || fchmod(made.get(), 01777) != 0) {
        return refused(path, std::string("cannot make it shared: ") + strerror(errno));
    }
    return LocalMessages::kFolderCreated;
}

}  // namespace DirectoryCreator
