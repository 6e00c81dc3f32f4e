/*
 * Judges by type, owner and mode whether a database file and the folders above it meet the rules
 * for use, and gives the reason as text when they do not. refusalOfFile and prepareFile split the
 * path with locationOf, have openTrustedFolder walk down to the folder, and then look up the last
 * name relative to the descriptor it returns, so the folder examined is the one used. The two
 * FolderFacts and FileFacts functions hold the rules and work on stat results. Each call examines
 * everything anew; no verdict is kept.
 */
#include "common/database/DatabaseFileTrust.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/STVLogger.h"
#include "platform/FileDescriptor.h"

namespace DatabaseFileTrust {

namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

std::string quoted(const std::string& path) {
    return "`" + path + "'";
}

std::string describedError(const std::string& path, int error) {
    return quoted(path) + " cannot be examined: " + std::strerror(error);
}

// Root's folders pass because "/" and the usual folders below it are root's. Mode 1777 passes, as
// its sticky bit makes up for the write bits; 0777 and 0775 are refused. The facts must come from
// a call that does not follow links, or the link test could not see one.
std::optional<std::string> refusalOfFolderFacts(const std::string& path, const struct stat& facts) {
    if (S_ISLNK(facts.st_mode)) return quoted(path) + " is a symbolic link";
    if (!S_ISDIR(facts.st_mode)) return quoted(path) + " is not a folder";
    if (facts.st_uid != geteuid() && facts.st_uid != 0) {
        return quoted(path) + " belongs to another user (uid " + std::to_string(facts.st_uid) + ")";
    }
    if ((facts.st_mode & kWritableByOthers) != 0 && (facts.st_mode & S_ISVTX) == 0) {
        return quoted(path) + " can be changed by other users and is not sticky";
    }
    return std::nullopt;
}

// Stricter than for folders: a file of root's is refused unless the process runs as root, and a
// sticky bit excuses nothing. Mode 0644 passes, 0664 does not.
std::optional<std::string> refusalOfFileFacts(const std::string& path, const struct stat& facts) {
    if (S_ISLNK(facts.st_mode)) return quoted(path) + " is a symbolic link";
    if (!S_ISREG(facts.st_mode)) return quoted(path) + " is not a regular file";
    if (facts.st_uid != geteuid()) {
        return quoted(path) + " belongs to another user (uid " + std::to_string(facts.st_uid) + ")";
    }
    if ((facts.st_mode & kWritableByOthers) != 0) {
        return quoted(path) + " can be written by other users";
    }
    return std::nullopt;
}

// The reason an item that could not be opened as asked is refused, from what is at its name.
std::string refusalOfUnopened(int folder, const std::string& name, const std::string& path,
                              int error, bool wantFolder) {
    struct stat facts {};
    // A failed open gives only an errno, which for a link says little, so the item is looked at
    // again to name the real reason.
    if (fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? quoted(path) + " does not exist" : describedError(path, errno);
    }
    auto refusal = wantFolder ? refusalOfFolderFacts(path, facts) : refusalOfFileFacts(path, facts);
    // When the facts show nothing wrong, the error of the open itself is reported. It comes in as
    // a parameter because fstatat may have changed errno since.
    return refusal ? *refusal : describedError(path, error);
}

// The folder opened as a path descriptor after every folder from the top down to it passed;
// a relative path starts at the working folder.
platform::FileDescriptor openTrustedFolder(const std::string& folder, std::string& refusal) {
    const bool absolute = !folder.empty() && folder[0] == '/';
    std::string walked = absolute ? "/" : ".";
    // O_PATH asks for no read permission on the folder, so folders that the user may only pass
    // through can be walked as well.
    platform::FileDescriptor current(open(walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t start = 0;
    while (true) {
        struct stat facts {};
        // Each folder is judged before a name is looked up in it, the starting one included; the
        // last one is judged too, before it is returned.
        if (!current.isOpen() || fstat(current.get(), &facts) != 0) {
            refusal = describedError(walked, errno);
            return {};
        }
        if (auto reason = refusalOfFolderFacts(walked, facts)) {
            refusal = *reason;
            return {};
        }
        std::string name;
        // Skips empty and "." names: "/var//lib/./x" yields var, lib and x. A ".." is kept and
        // opened as a step of its own, so the folder it leads to is judged like the others.
        while (name.empty() && start < folder.size()) {
            size_t end = folder.find('/', start);
            if (end == std::string::npos) end = folder.size();
            name = folder.substr(start, end - start);
            if (name == ".") name.clear();
            start = end + 1;
        }
        if (name.empty()) return current;
        // Serves the messages only; the next folder is opened by its bare name from the current
        // descriptor, not by this text.
        walked += (walked.back() == '/' ? "" : "/") + name;
        int next =
            openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // errno is read as an argument here, before another call can change it.
            refusal = refusalOfUnopened(current.get(), name, walked, errno, true);
            return {};
        }
        current.reset(next);
    }
}

struct Location {
    std::string folder;
    std::string name;
};

Location locationOf(const std::string& path) {
    const std::filesystem::path file(path);
    // "/data/a.db" gives "/data" and "a.db"; a bare "a.db" gets "." so that the walk starts at the
    // working folder.
    return {file.has_parent_path() ? file.parent_path().string() : ".", file.filename().string()};
}

}  // namespace

const std::vector<std::string>& sideFileSuffixes() {
    static const std::vector<std::string> suffixes = {"-journal", "-wal", "-shm"};
    return suffixes;
}

std::optional<std::string> refusalOfFile(const std::string& path) {
    const auto [folder, name] = locationOf(path);
    std::string refusal;
    auto folderDescriptor = openTrustedFolder(folder, refusal);
    if (!folderDescriptor.isOpen()) return refusal;
    struct stat facts {};
    if (fstatat(folderDescriptor.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return describedError(path, errno);
    }
    return refusalOfFileFacts(path, facts);
}

std::optional<std::string> refusalOfFileAndSideFiles(const std::string& path) {
    if (auto refusal = refusalOfFile(path)) return refusal;
    for (const auto& suffix : sideFileSuffixes()) {
        // Another user's write-ahead log, and its index, are never read: the system's
        // connections see only a log of the user's own (SQLiteDatabase). Refusing the database
        // for them would let anyone who may write the folder switch its backup off.
        if (suffix != "-journal") {
            // Only a side file that exists and has another owner is skipped. A missing one goes on
            // to refusalOfFile, which accepts it, and the user's own must still pass the type and
            // mode rules.
            struct stat facts {};
            if (lstat((path + suffix).c_str(), &facts) == 0 && facts.st_uid != geteuid()) continue;
        }
        if (auto refusal = refusalOfFile(path + suffix)) return refusal;
    }
    return std::nullopt;
}

PreparedFile prepareFile(const std::string& path, bool create) {
    PreparedFile prepared;
    const auto [folder, name] = locationOf(path);
    std::string refusal;
    auto folderDescriptor = openTrustedFolder(folder, refusal);
    if (!folderDescriptor.isOpen()) {
        prepared.refusal = refusal;
        return prepared;
    }
    if (create) {
        // O_EXCL makes this fail when anything has the name, even a dangling link, so `created` is
        // true only for a file made by this very call. A failure is not reported here, as the open
        // below finds out what is there.
        platform::FileDescriptor made(openat(folderDescriptor.get(), name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             kOwnerOnly));
        prepared.created = made.isOpen();
    }
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so refusalOfFileFacts can
    // name it as one.
    platform::FileDescriptor file(
        openat(folderDescriptor.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts {};
    if (!file.isOpen() || fstat(file.get(), &facts) != 0) {
        prepared.refusal =
            errno == ENOENT ? quoted(path) + " does not exist" : describedError(path, errno);
        return prepared;
    }
    prepared.refusal = refusalOfFileFacts(path, facts);
    // Reached with the type, owner and write bits already accepted, so only the user's own file is
    // changed: 0644 and 0400 both become 0600. The mask takes in the setuid, setgid and sticky
    // bits, so these are cleared too.
    if (!prepared.refusal && (facts.st_mode & 07777) != kOwnerOnly) {
        // A path descriptor cannot be changed itself; its entry in /proc stands for the very file.
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        chmod(self.c_str(), kOwnerOnly);
    }
    return prepared;
}

bool exists(const std::string& path) {
    struct stat facts {};
    // Any failure of lstat counts as nothing there, a folder that may not be searched included.
    return lstat(path.c_str(), &facts) == 0;
}

bool isOwnFile(const std::string& path) {
    struct stat facts {};
    // Looks at type and owner alone; the mode and the folders above are judged by refusalOfFile.
    return lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_uid == geteuid();
}

bool removeOwnFile(const std::string& path) {
    // False also when nothing is at the path or unlink fails, so it does not tell that an item
    // remains.
    return isOwnFile(path) && unlink(path.c_str()) == 0;
}

void logRefusal(const std::string& path, const std::string& refusal) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "", "The database " + quoted(path) + " is not used: " + refusal, false);
}

}  // namespace DatabaseFileTrust
