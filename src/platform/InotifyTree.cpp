#include "platform/InotifyTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/FileEventStream.h"
#include "platform/FileFacts.h"
#include "platform/ReachedPath.h"

namespace platform {
namespace {

using Flags = FileEventStream;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_EXCL_UNLINK;
// Beyond this many remembered items the memory of attributes starts again.
constexpr std::size_t kMostRememberedAttributes = 65536;

std::string child(const std::string& folder, const char* name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace

std::unique_ptr<InotifyTree> InotifyTree::open(std::vector<std::string> roots, bool fileLevel,
                                               Warn warn, std::vector<std::string> scope,
                                               std::size_t mostWatches) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<InotifyTree>(new InotifyTree(
        fd, std::move(roots), fileLevel, std::move(warn), std::move(scope), mostWatches));
}

InotifyTree::InotifyTree(int fd, std::vector<std::string> roots, bool fileLevel, Warn warn,
                         std::vector<std::string> scope, std::size_t mostWatches)
    : fd_(fd),
      roots_(std::move(roots)),
      scope_(std::move(scope)),
      fileLevel_(fileLevel),
      warn_(std::move(warn)),
      mostWatches_(mostWatches),
      rootFileSystems_(roots_.size()) {}

InotifyTree::~InotifyTree() {
    close(fd_);
}

void InotifyTree::watchRoots(Changes& out) {
    // Outer roots first, so that a root inside another is already watched as part of it.
    auto ordered = roots_;
    std::sort(ordered.begin(), ordered.end());
    for (std::size_t index = 0; index < roots_.size(); ++index) measureRoot(index);
    for (const auto& root : ordered) watchTree(root, false, out);
}

void InotifyTree::measureRoot(std::size_t index) {
    const ReachedPath reached(roots_[index]);
    rootFileSystems_[index] = files::fileSystemAt(reached.folder(), reached.name());
}

void InotifyTree::watchLostRoots(Changes& out) {
    for (std::size_t index = 0; index < roots_.size(); ++index) {
        const auto& root = roots_[index];
        const ReachedPath reached(root);
        const auto fileSystem = files::fileSystemAt(reached.folder(), reached.name());
        if (byPath_.count(root) && fileSystem == rootFileSystems_[index]) continue;
        forgetTree(root);
        rootFileSystems_[index] = fileSystem;
        watchTree(root, false, out);
        out.push_back({root, Flags::kChangesLost});
    }
    // The folders below a mount that has gone are the root's own again. What they hold is not
    // reported: the caller compares them.
    for (const auto& folder : std::exchange(covered_, {})) {
        const std::string* root = rootOf(folder);
        if (!root) continue;
        const ReachedPath reached(folder);
        const auto fileSystem = files::fileSystemAt(reached.folder(), reached.name());
        if (fileSystem && fileSystem != rootFileSystems_[root - roots_.data()]) {
            covered_.insert(folder);
            continue;
        }
        noted_.erase(folder);
        watchTree(folder, false, out);
    }
}

bool InotifyTree::isOnRootFileSystem(const std::string& folder, std::size_t root) {
    const ReachedPath reached(folder);
    const auto fileSystem = files::fileSystemAt(reached.folder(), reached.name());
    if (!fileSystem || fileSystem == rootFileSystems_[root]) return true;
    covered_.insert(folder);
    noteOnce(folder, "Not followed: another file system is mounted at " + folder + ", inside " +
                         roots_[root] + ".");
    return false;
}

void InotifyTree::noteOnce(const std::string& folder, const std::string& message) {
    if (!noted_.insert(folder).second) return;
    if (note_) note_(message);
}

void InotifyTree::retryWatches(Changes& out) {
    if (!watchesMissing_) return;
    watchesMissing_ = false;
    Changes ignored;
    watchRoots(ignored);
    // Still short: what changed where no watch could be had is seen only by comparing the roots
    // with the disk again, on every retry for as long as it lasts. Once the watches are complete
    // the roots are reported as missed once more, for whatever changed unseen in between.
    for (const auto& root : roots_)
        out.push_back({root, watchesMissing_ ? Flags::kMustScanSubDirs : Flags::kChangesLost});
}

void InotifyTree::watchAfresh(Changes& out) {
    // The events the kernel let go may have made folders (left without a watch), moved them
    // (their watches known under the old paths) or removed them. Watches cannot be told apart by
    // what they watch, so every one goes and the trees are walked again; the events still queued
    // for the old watches find them unknown, and what changed in between is found by comparing.
    for (const auto& [folder, wd] : byPath_) inotify_rm_watch(fd_, wd);
    byPath_.clear();
    watches_.clear();
    movedFolders_.clear();
    watchesMissing_ = false;
    Changes ignored;
    watchRoots(ignored);
    for (const auto& root : roots_) out.push_back({root, Flags::kChangesLost});
}

bool InotifyTree::readAvailable(Changes& out, std::size_t room) {
    const bool read = readOnce(out, room);
    // Both halves of a move are queued together: a folder's half at the end of the buffer has
    // its other half waiting, unless the folder left the watched trees.
    while (!movedFolders_.empty() && readOnce(out, room)) {
    }
    forgetMovedFolders(out);
    return read;
}

bool InotifyTree::readOnce(Changes& out, std::size_t room) {
    alignas(inotify_event) char buffer[64 * 1024];
    // The kernel pads a name to whole event headers, so an event with a name takes at least two;
    // the buffer must hold the longest one.
    constexpr std::size_t kLeast = 2 * sizeof(inotify_event);
    constexpr std::size_t kLongest = sizeof(inotify_event) + NAME_MAX + 1;
    const std::size_t size =
        room >= sizeof buffer / kLeast ? sizeof buffer : std::max(room * kLeast, kLongest);
    ssize_t length;
    do {
        length = read(fd_, buffer, size);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return false;
    for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // A folder's half of a move not followed by its other half left the watched trees; its
        // watches go at once, before any event of theirs queued after the move is taken for one
        // under the old name.
        if (!movedFolders_.empty() &&
            !((event->mask & IN_MOVED_TO) && movedFolders_.count(event->cookie))) {
            forgetMovedFolders(out);
        }
        translate(*event, out);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return true;
}

void InotifyTree::forgetMovedFolders(Changes& out) {
    // Walked again rather than forgotten: a folder that arrived at the path before the other left
    // it (exchanged with one where nothing is watched) keeps the watches it was given.
    const auto moved = std::exchange(movedFolders_, {});
    for (const auto& [cookie, folder] : moved) watchAgain({folder}, out);
}

void InotifyTree::translate(const inotify_event& event, Changes& out) {
    if (event.mask & IN_Q_OVERFLOW) {
        watchAfresh(out);
        return;
    }
    const auto watch = watches_.find(event.wd);
    if (watch == watches_.end()) return;
    const std::string folder = watch->second->first;
    if (event.mask & IN_IGNORED) {
        forget(watch->second);
        return;
    }
    if (event.mask & IN_UNMOUNT) {
        out.push_back({folder, Flags::kUnmount});
        return;
    }
    if (event.len == 0 || event.name[0] == '\0') {
        translateSelf(event.mask, folder, out);
        return;
    }
    const std::string path = child(folder, event.name);
    const bool isDir = event.mask & IN_ISDIR;
    if (event.mask & IN_CREATE) {
        const auto kind = seenKindOf(path, isDir);
        report(path, Flags::kItemCreated | kind, out);
        if (kind & Flags::kItemIsDir) watchTree(path, true, out);
    } else if (event.mask & IN_DELETE) {
        report(path, Flags::kItemRemoved | (isDir ? Flags::kItemIsDir : Flags::kItemIsFile), out);
    } else if (event.mask & IN_MOVED_FROM) {
        report(path, Flags::kItemRenamed | kindOf(path, isDir), out, event.cookie);
        if (isDir) movedFolders_[event.cookie] = path;
    } else if (event.mask & IN_MOVED_TO) {
        const auto kind = kindOf(path, isDir);
        report(path, Flags::kItemRenamed | Flags::kItemMovedHere | kind, out, event.cookie);
        if (!isDir) return;
        const auto from = movedFolders_.find(event.cookie);
        if (from != movedFolders_.end()) {
            const std::string source = from->second;
            movedFolders_.erase(from);
            // Another folder at the source again is one exchanged with this one (renameat2 with
            // RENAME_EXCHANGE): each tree's watches are found where its folders are now. (On a
            // file system that ignores case the old spelling may still reach the moved folder.)
            struct stat there {
            }, moved{};
            if (lookAt(source, there) && S_ISDIR(there.st_mode) && lookAt(path, moved) &&
                (there.st_ino != moved.st_ino || there.st_dev != moved.st_dev))
                watchAgain({source, path}, out);
            else
                renameTree(source, path);
        } else if (kind & Flags::kItemIsDir) {
            watchTree(path, true, out);
        }
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        report(path, Flags::kItemModified | (isDir ? Flags::kItemIsDir : Flags::kItemIsFile), out);
    } else if (event.mask & IN_ATTRIB) {
        const auto flags = attributeFlags(path, isDir);
        report(path, flags, out);
        // A folder that could not be read may let the agent in now.
        if ((flags & Flags::kItemIsDir) && !byPath_.count(path)) {
            noted_.erase(path);
            watchTree(path, true, out);
        }
    }
}

void InotifyTree::translateSelf(std::uint32_t mask, const std::string& folder, Changes& out) {
    // A folder inside the trees is reported by its parent's watch; only a root has no parent.
    if (!isRoot(folder)) return;
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        out.push_back({folder, Flags::kRootChanged});
        forgetTree(folder);
    } else if (mask & IN_ATTRIB) {
        report(folder, attributeFlags(folder, true), out);
    }
}

void InotifyTree::watchTree(const std::string& top, bool report, Changes& out) {
    const std::string* root = rootOf(top);
    if (!root) return;
    const std::size_t rootIndex = static_cast<std::size_t>(root - roots_.data());
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // Asked before the folder is opened: opening a mount whose program never answers would
        // hold the stream.
        if (!isInScope(folder) || !isOnRootFileSystem(folder, rootIndex)) continue;
        const int folderFd = openFolder(folder, O_RDONLY | noFollow(folder));
        if (folderFd < 0) {
            if (errno == EACCES)
                noteOnce(folder,
                         "Cannot be read, so not watched until its permissions let the "
                         "agent in: " +
                             folder);
            continue;
        }
        const bool overOwnLimit =
            mostWatches_ && watches_.size() >= mostWatches_ && !byPath_.count(folder);
        const int wd = overOwnLimit ? -1 : addWatch(folder, folderFd);
        if (wd < 0) {
            const int error = overOwnLimit ? ENOSPC : errno;
            close(folderFd);
            if (error != ENOSPC) continue;
            if (!warnedAboutLimit_ && warn_) {
                warn_("Not every folder below " + *root +
                      " can be watched: the kernel's limit of inotify watches "
                      "(fs.inotify.max_user_watches) is reached.");
            }
            warnedAboutLimit_ = true;
            if (!watchesMissing_) out.push_back({*root, Flags::kChangesLost});
            watchesMissing_ = true;
            return;
        }
        // The same folder reached again (a root inside another, a bind mount) is watched once;
        // under its own path (the trees walked again for missing watches) it is walked through.
        if (const auto known = watches_.find(wd); known != watches_.end()) {
            if (known->second->first != folder) {
                close(folderFd);
                continue;
            }
        } else {
            track(folder, wd);
        }

        DIR* listing = fdopendir(folderFd);
        if (!listing) {
            close(folderFd);
            continue;
        }
        std::vector<std::pair<std::string, bool>> entries;
        while (const struct dirent* entry = readdir(listing)) {
            if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat entryFacts {};
                isDir =
                    fstatat(dirfd(listing), entry->d_name, &entryFacts, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(entryFacts.st_mode);
            }
            entries.emplace_back(entry->d_name, isDir);
        }
        closedir(listing);
        if (report) std::sort(entries.begin(), entries.end());
        // Reported in name order; the folders are walked in that order too.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (entry->second) folders.push_back(child(folder, entry->first.c_str()));
        }
        if (!report) continue;
        if (!fileLevel_) {
            out.push_back({folder, 0});
            continue;
        }
        for (const auto& [name, isDir] : entries) {
            const auto path = child(folder, name.c_str());
            out.push_back({path, Flags::kItemCreated | seenKindOf(path, isDir)});
            if (out.size() >= spillAt_ && spill_) spill_(out);
        }
    }
}

void InotifyTree::track(const std::string& folder, int wd) {
    const auto [position, added] = byPath_.emplace(folder, wd);
    if (!added && position->second != wd) {
        watches_.erase(position->second);
        inotify_rm_watch(fd_, position->second);
        position->second = wd;
    }
    watches_[wd] = position;
}

void InotifyTree::renameTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto position = byPath_.lower_bound(from);
         position != byPath_.end() && isAtOrBelow(position->first, from);) {
        moved.emplace_back(to + position->first.substr(from.size()), position->second);
        position = byPath_.erase(position);
    }
    // A folder renamed over another takes its path, and its subfolders theirs.
    for (const auto& [folder, wd] : moved) track(folder, wd);
}

void InotifyTree::watchAgain(const std::vector<std::string>& tops, Changes& out) {
    std::set<int> before;
    for (const auto& top : tops) {
        for (auto position = byPath_.lower_bound(top);
             position != byPath_.end() && isAtOrBelow(position->first, top);) {
            before.insert(position->second);
            forget(position++);
        }
    }
    // The kernel gives a folder it watches already the same watch again.
    for (const auto& top : tops) watchTree(top, false, out);
    for (const int wd : before) {
        if (!watches_.count(wd)) inotify_rm_watch(fd_, wd);
    }
}

void InotifyTree::forgetTree(const std::string& folder) {
    for (auto position = byPath_.lower_bound(folder);
         position != byPath_.end() && isAtOrBelow(position->first, folder);) {
        inotify_rm_watch(fd_, position->second);
        forget(position++);
    }
}

void InotifyTree::forget(PathToWatch::iterator position) {
    watches_.erase(position->second);
    byPath_.erase(position);
}

std::uint32_t InotifyTree::kindOf(const std::string& path, bool fallbackIsDir) {
    return seenKindOf(path, fallbackIsDir) & ~Flags::kItemSeen;
}

std::uint32_t InotifyTree::seenKindOf(const std::string& path, bool fallbackIsDir) {
    struct stat facts {};
    if (!lookAt(path, facts)) {
        return fallbackIsDir ? Flags::kItemIsDir : Flags::kItemIsFile;
    }
    return remember(facts);
}

std::uint32_t InotifyTree::remember(const struct stat& facts) {
    if (attributes_.size() >= kMostRememberedAttributes) attributes_.clear();
    attributes_[facts.st_ino] = {facts.st_mode, facts.st_uid, facts.st_gid};
    if (S_ISLNK(facts.st_mode)) return Flags::kItemSeen | Flags::kItemIsSymlink;
    return Flags::kItemSeen | (S_ISDIR(facts.st_mode) ? Flags::kItemIsDir : Flags::kItemIsFile);
}

std::uint32_t InotifyTree::attributeFlags(const std::string& path, bool isDir) {
    struct stat facts {};
    if (!lookAt(path, facts)) {
        return Flags::kItemInodeMetaMod | (isDir ? Flags::kItemIsDir : Flags::kItemIsFile);
    }
    const auto known = attributes_.find(facts.st_ino);
    // An item not seen before may have had its permissions changed: saying so costs a check
    // of the item, saying not could leave a file that became readable out of the backup.
    const bool permissions = known == attributes_.end() || known->second.mode != facts.st_mode ||
                             known->second.owner != facts.st_uid ||
                             known->second.group != facts.st_gid;
    const auto kind = remember(facts) & ~Flags::kItemSeen;
    return (permissions ? Flags::kItemChangeOwner : Flags::kItemInodeMetaMod) | kind;
}

void InotifyTree::report(const std::string& path, std::uint32_t flags, Changes& out,
                         std::uint32_t cookie) const {
    if (fileLevel_) {
        out.push_back({path, flags, cookie});
        return;
    }
    // Folder level: the folder whose contents changed.
    const auto slash = path.rfind('/');
    out.push_back({isRoot(path) || slash == std::string::npos
                       ? path
                       : (slash == 0 ? std::string("/") : path.substr(0, slash)),
                   0});
}

const std::string* InotifyTree::rootOf(const std::string& path) const {
    const std::string* best = nullptr;
    for (const auto& root : roots_) {
        if (isAtOrBelow(path, root) && (!best || root.size() > best->size())) best = &root;
    }
    return best;
}

int InotifyTree::addWatch(const std::string& folder, int folderFd) const {
    // A path longer than the kernel takes is watched through the folder already opened (without
    // following a link at its name where that matters).
    if (folder.size() >= PATH_MAX)
        return inotify_add_watch(fd_, pathOfOpenDescriptor(folderFd).c_str(), kWatchMask);
    return inotify_add_watch(fd_, folder.c_str(),
                             kWatchMask | (noFollow(folder) ? IN_DONT_FOLLOW : 0));
}

bool InotifyTree::lookAt(const std::string& path, struct stat& facts) {
    const ReachedPath reached(path);
    return fstatat(reached.folder(), reached.name(), &facts, AT_SYMLINK_NOFOLLOW) == 0;
}

int InotifyTree::noFollow(const std::string& folder) const {
    // A watched path may itself be a link to its folder; below it no link is followed.
    return isRoot(folder) ? 0 : O_NOFOLLOW;
}

bool InotifyTree::isInScope(const std::string& folder) const {
    if (scope_.empty()) return true;
    return std::any_of(scope_.begin(), scope_.end(), [&](const std::string& tree) {
        return isAtOrBelow(folder, tree) || isAtOrBelow(tree, folder);
    });
}

bool InotifyTree::isRoot(const std::string& path) const {
    return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
}

}  // namespace platform
