#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

// The inotify watches of a set of folder trees and the translation of what the kernel reports
// into change records (a path and event-stream flag bits, see FileEventStream).
//
// Every folder below each root gets a watch, staying on the root's mount (its btrfs subvolumes
// included; another file system mounted inside is not followed, and said once) and never
// following links. A folder that cannot be read is said once and watched when an attribute change
// on it (its permissions) lets it in, what it holds then reported as new (file level) or changed. A
// folder that appears later (made, or moved in) gets its watches at once; in file-level mode what
// it already holds is reported as created, so nothing made in it before its watch existed slips
// through. In folder-level mode each change is reported for the folder whose contents changed.
// An overflow of the kernel's queue sets every watch up afresh and reports changes lost for the
// roots. Running out of watches reports "must scan" (changes lost) for the root and warns once; the
// missing watches are tried again with retryWatches(), which reports "must scan" for the roots
// while watches are still missing (what changed there can only be found by comparing), and once
// they are all in place reports the changes lost once more, for what changed while they were
// missing.
//
// Not thread-safe: one owner at a time uses it.
class InotifyTree {
  public:
    struct Change {
        std::string path;
        std::uint32_t flags;
        // The kernel's number shared by the two halves of one move; 0 for anything else.
        std::uint32_t cookie = 0;
    };
    using Changes = std::vector<Change>;
    using Warn = std::function<void(const std::string& message)>;

    // Nothing when the kernel gives no inotify instance. Roots are absolute, without a trailing
    // slash. A scope that is not empty limits the watches to the folder trees it names and to the
    // folders on the way down to them from a root (each of those watched alone): a whole volume
    // is given as the root, while only what the caller needs takes watches.
    // `mostWatches`, when not 0, is a limit of its own below the kernel's.
    static std::unique_ptr<InotifyTree> open(std::vector<std::string> roots, bool fileLevel,
                                             Warn warn, std::vector<std::string> scope = {},
                                             std::size_t mostWatches = 0);
    ~InotifyTree();
    InotifyTree(const InotifyTree&) = delete;
    InotifyTree& operator=(const InotifyTree&) = delete;

    // Adds the watches below every root; a change only when watches ran out.
    void watchRoots(Changes& out);
    // Reads one buffer of what the kernel holds (the descriptor is non-blocking) and translates
    // it; under a steady stream of changes the caller gets to deliver between reads. The buffer
    // takes at most about `room` events (at least one). False when there was nothing.
    bool readAvailable(Changes& out, std::size_t room = SIZE_MAX);
    // Some folder could not be watched for want of watches.
    bool watchesMissing() const { return watchesMissing_; }
    // Walks the trees again and adds the watches that are missing; see above for what it reports.
    void retryWatches(Changes& out);
    // Watches again each root whose watches went (its file system was unmounted) or that is now
    // another file system (mounted again), reporting the changes lost there; and each folder that
    // was not followed as another file system was mounted on it, once that mount has gone.
    void watchLostRoots(Changes& out);
    // Told once for each folder not followed or not readable; may be empty.
    void setNote(Warn note) { note_ = std::move(note); }
    // Given the changes gathered so far, in their order, whenever `most` have been gathered while
    // what a folder that appeared holds is reported (a tree moved or copied in is reported whole,
    // one change an item), and expected to take them out of the vector; the rest follow in it.
    // Without it a read holds every change it gathered until it returns.
    void setSpill(std::size_t most, std::function<void(Changes&)> spill) {
        spillAt_ = std::max<std::size_t>(most, 1);
        spill_ = std::move(spill);
    }

    int fd() const { return fd_; }
    const std::vector<std::string>& roots() const { return roots_; }
    const std::vector<std::string>& scope() const { return scope_; }
    bool fileLevel() const { return fileLevel_; }
    std::size_t watchCount() const { return watches_.size(); }

  private:
    using PathToWatch = std::map<std::string, int>;
    struct AttributeFacts {
        mode_t mode;
        uid_t owner;
        gid_t group;
    };

    InotifyTree(int fd, std::vector<std::string> roots, bool fileLevel, Warn warn,
                std::vector<std::string> scope, std::size_t mostWatches);

    // False when nothing was there to read.
    bool readOnce(Changes& out, std::size_t room);
    // After the kernel's queue overflowed: every watch set up again, the roots reported as
    // changes lost.
    void watchAfresh(Changes& out);
    void translate(const inotify_event& event, Changes& out);
    void translateSelf(std::uint32_t mask, const std::string& folder, Changes& out);
    // Watches `folder` and every folder below it; with `report`, reports what it finds as new.
    void watchTree(const std::string& folder, bool report, Changes& out);
    // The root's file system, as watchRoots() found it.
    void measureRoot(std::size_t index);
    // Whether the folder is on its root's file system; says once when it is not.
    bool isOnRootFileSystem(const std::string& folder, std::size_t root);
    void noteOnce(const std::string& folder, const std::string& message);
    // The folder at `folder` is watched by `wd`. A watch still known under that path (the folder
    // that was there, removed while open or replaced by a rename, whose end the kernel tells
    // later) is let go, so that its end cannot take the new watch with it.
    void track(const std::string& folder, int wd);
    void renameTree(const std::string& from, const std::string& to);
    // The trees at these paths are walked again and each folder's watch is tracked under the
    // path it has now; watches of folders no longer found there go.
    void watchAgain(const std::vector<std::string>& tops, Changes& out);
    void forgetTree(const std::string& folder);
    // The paths of folders moved away whose other half did not come are walked again: nothing is
    // watched there any more, or the folder that took the path meanwhile.
    void forgetMovedFolders(Changes& out);
    void forget(PathToWatch::iterator position);
    // The flags of the item kind as lstat sees it; `fallbackIsDir` when it is gone.
    std::uint32_t kindOf(const std::string& path, bool fallbackIsDir);
    // The same, with kItemSeen when the item is there: the flags of a creation.
    std::uint32_t seenKindOf(const std::string& path, bool fallbackIsDir);
    // Keeps the item's mode and owners (by inode) for later attribute events; its kind's flags.
    std::uint32_t remember(const struct stat& facts);
    std::uint32_t attributeFlags(const std::string& path, bool isDir);
    void report(const std::string& path, std::uint32_t flags, Changes& out,
                std::uint32_t cookie = 0) const;
    const std::string* rootOf(const std::string& path) const;
    bool isRoot(const std::string& path) const;
    bool isInScope(const std::string& folder) const;
    int noFollow(const std::string& folder) const;
    // The watch of the folder at `folder`, open at `folderFd`; -1 with errno set on failure.
    int addWatch(const std::string& folder, int folderFd) const;
    // lstat, for a path of any length.
    static bool lookAt(const std::string& path, struct stat& facts);

    const int fd_;
    const std::vector<std::string> roots_;
    const std::vector<std::string> scope_;
    const bool fileLevel_;
    const Warn warn_;
    const std::size_t mostWatches_;
    Warn note_;
    std::size_t spillAt_ = SIZE_MAX;
    std::function<void(Changes&)> spill_;
    std::vector<std::optional<std::uint64_t>> rootFileSystems_;
    // Folders already said to be not followed or unreadable.
    std::set<std::string> noted_;
    // Folders not followed as another file system is mounted on them.
    std::set<std::string> covered_;
    PathToWatch byPath_;
    std::unordered_map<int, PathToWatch::iterator> watches_;
    // Folders moved away within one read, by cookie, until their other half is seen.
    std::unordered_map<std::uint32_t, std::string> movedFolders_;
    // Mode, owner and group as last seen, to tell a permission change from other metadata.
    std::unordered_map<ino_t, AttributeFacts> attributes_;
    bool warnedAboutLimit_ = false;
    bool watchesMissing_ = false;
};

}  // namespace platform
