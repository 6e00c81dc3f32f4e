#include "daemon/DirectoryCreator.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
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

struct Person {
    uid_t uid;
    gid_t gid;
    std::string home;
    std::vector<gid_t> groups;
};

std::optional<Person> person(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    Person who{found->pw_uid, found->pw_gid, found->pw_dir, std::vector<gid_t>(64)};
    int count = static_cast<int>(who.groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, who.groups.data(), &count) < 0) {
        who.groups.resize(static_cast<size_t>(count));
        if (getgrouplist(found->pw_name, found->pw_gid, who.groups.data(), &count) < 0)
            return std::nullopt;
    }
    who.groups.resize(static_cast<size_t>(count));
    return who;
}

// A file system that a user's own program serves (FUSE, but for "fuseblk", which only root
// mounts, from a disk): its program may leave any call on it unanswered for good.
bool isServedByAUser(const std::string& fileSystemType) {
    return fileSystemType == "fuse" || fileSystemType.rfind("fuse.", 0) == 0;
}

// Whether the volume at `mountPoint` is one of the user's devices.
bool isDeviceOf(const std::string& mountPoint, const Person& who) {
    for (const auto& volume : platform::MountTable::scan({}, who.home)) {
        if (volume.mountPoint == mountPoint) {
            return platform::MountTable::offersDevice(volume) &&
                   !isServedByAUser(volume.fileSystemType);
        }
    }
    return false;
}

// Waits up to `limit` for the child to end; a child still running then is killed. Its exit
// status, or none when it did not end by itself.
std::optional<int> exitStatusWithin(pid_t child, std::chrono::milliseconds limit) {
    platform::FileDescriptor handle(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    pollfd ended{handle.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (handle.isOpen()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int ready = poll(&ended, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A call that never returns waits killably: the child goes.
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

// Whether the user can reach the folder and read it, asked of the kernel by a child that
// takes on the user's identity (the permission bits, access lists and every folder on the way
// all count). Only system calls run between fork and _exit. A child that has not answered
// within kAnswerLimit is killed, and the folder counts as unreadable.
bool userCanRead(const std::string& folder, const Person& who) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Raw calls: the child is a copy of one thread of a threaded program, and the library's
        // wrappers would try to reach the other threads.
        if (syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0 ||
            syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0 ||
            syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0)
            _exit(2);
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        _exit(fd >= 0 && faccessat(fd, ".", R_OK | X_OK, AT_EACCESS) == 0 ? 0 : 1);
    }
    return exitStatusWithin(child, kAnswerLimit) == 0;
}

std::string refused(const std::string& path, const std::string& reason) {
    return "The folder " + path + " is not created: " + reason;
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
    auto who = person(user);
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
