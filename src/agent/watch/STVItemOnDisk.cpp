/*
 * Turns what fstatat or statx reports about a name into one item record, and finds the spelling
 * under which a folder lists a path. Both sources pass through one helper that settles the kind
 * first, so only folders and regular files get a size, identity and dates. Failures come back as
 * plain values (an empty item, nullopt, false or the path as given) rather than as errors.
 */
#include "agent/watch/STVItemOnDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <unordered_set>

#include "common/FileDate.h"
#include "platform/FileDescriptor.h"
#include "platform/ReachedPath.h"
namespace {

// What stat or statx told: its kind, then, for a folder or a regular file, the rest.
STVItemOnDisk fromFacts(mode_t mode, const auto& theRest) {
    STVItemOnDisk item;
    if (!S_ISDIR(mode) && !S_ISREG(mode)) {
        item.isOtherKind = true;
        return item;
    }
    item.exists = true;
    item.isDirectory = S_ISDIR(mode);
    theRest(item);
    return item;
}

STVItemOnDisk fromStat(const struct stat& facts) {
    return fromFacts(facts.st_mode, [&](STVItemOnDisk& item) {
        item.size = static_cast<std::uint64_t>(facts.st_size);
        item.device = facts.st_dev;
        item.inode = facts.st_ino;
        item.links = facts.st_nlink;
        item.modifyDate = FileDate::of(facts.st_mtim);
        item.changeDate = FileDate::of(facts.st_ctim);
    });
}

char otherCase(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool sameIgnoringCase(std::string_view one, std::string_view other) {
    if (one.size() != other.size()) return false;
    for (std::size_t i = 0; i < one.size(); ++i)
        if (one[i] != other[i] && otherCase(one[i]) != other[i]) return false;
    return true;
}

bool isPresent(const std::string& path) {
    struct stat facts {};
    const platform::ReachedPath reached(path);
    return fstatat(reached.folder(), reached.name(), &facts, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

STVItemOnDisk STVItemOnDisk::atPath(const std::string& path) {
    const platform::ReachedPath reached(path);
    return inFolder(reached.folder(), reached.name());
}

STVItemOnDisk STVItemOnDisk::inFolder(int folderFd, const char* name) {
    struct stat facts {};
    // Any failure, a refused permission as much as a missing name, gives the empty item, so exists
    // being false does not prove that the item is gone.
    if (fstatat(folderFd, name, &facts, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return fromStat(facts);
}

std::optional<STVItemOnDisk> STVItemOnDisk::ofFacts(const struct statx& facts) {
    // All the basic bits must be set: a field the file system left out would otherwise be taken
    // for a real value.
    if ((facts.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) return std::nullopt;
    const auto time = [](const struct statx_timestamp& stamp) {
        return FileDate::of(timespec{stamp.tv_sec, stamp.tv_nsec});
    };
    return fromFacts(facts.stx_mode, [&](STVItemOnDisk& item) {
        item.size = facts.stx_size;
        // Joined into one number as st_dev is, so that items from statx and from stat compare
        // equal by device.
        item.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
        item.inode = facts.stx_ino;
        item.links = facts.stx_nlink;
        item.modifyDate = time(facts.stx_mtime);
        item.changeDate = time(facts.stx_ctime);
    });
}

bool STVItemOnDisk::isReadable(const std::string& path) {
    const platform::ReachedPath reached(path);
    // Asks for the effective user and, unlike the looks above, follows a link at the name.
    return faccessat(reached.folder(), reached.name(), R_OK, AT_EACCESS) == 0;
}

std::string STVItemOnDisk::pathAsListed(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return path;
    const std::string name = path.substr(slash + 1);
    std::string swapped = name;
    // For "Same.txt" this gives "sAME.TXT"; a name without ASCII letters, such as "2024", stays
    // equal and returns below.
    for (char& c : swapped) c = otherCase(c);
    // A folder that tells case apart reaches nothing by the other spelling: no listing then,
    // which keeps the cost of a look on most volumes at one more call.
    if (swapped == name || !isPresent(path.substr(0, slash + 1) + swapped)) return path;
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const platform::FileDescriptor folderFd(platform::openFolder(folderPath, O_RDONLY));
    struct stat facts {};
    if (!folderFd.isOpen() || fstat(folderFd.get(), &facts) != 0) return path;
    // The thread's last listing serves while its folder is unchanged: edits in place of many
    // files of one folder list it once.
    thread_local struct {
        std::string folder;
        struct stat facts {};
        std::unordered_set<std::string> names;
    } listing;
    const auto same = [](const timespec& one, const timespec& other) {
        return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
    };
    // The facts were taken before the listing is read, so the kept times are never newer than the
    // names they vouch for.
    if (listing.folder != folderPath || listing.facts.st_dev != facts.st_dev ||
        listing.facts.st_ino != facts.st_ino || !same(listing.facts.st_mtim, facts.st_mtim) ||
        !same(listing.facts.st_ctim, facts.st_ctim)) {
        // Emptied first: if the folder cannot be opened for listing, the empty name matches no
        // folderPath and the next call lists again.
        listing.folder.clear();
        listing.names.clear();
        // closedir closes the descriptor it was given, so it gets a duplicate and folderFd still
        // closes its own.
        DIR* folder = fdopendir(dup(folderFd.get()));
        if (!folder) return path;
        while (const struct dirent* entry = readdir(folder)) listing.names.emplace(entry->d_name);
        closedir(folder);
        listing.folder = folderPath;
        listing.facts = facts;
    }
    if (listing.names.count(name)) return path;
    const std::string* listed = nullptr;
    // Asked for "SAME.TXT" where only "same.txt" is listed, this ends with the latter put after
    // the folder part.
    for (const auto& other : listing.names) {
        if (!sameIgnoringCase(name, other)) continue;
        if (listed) return path;  // two spellings listed: the folder tells case apart after all
        listed = &other;
    }
    return listed ? path.substr(0, slash + 1) + *listed : path;
}
