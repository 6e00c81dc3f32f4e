#include "agent/watch/STVItemOnDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/ReachedPath.h"
namespace {

using DatabaseTick = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

STVItemOnDisk fromStat(const struct stat& facts) {
    STVItemOnDisk item;
    if (!S_ISDIR(facts.st_mode) && !S_ISREG(facts.st_mode)) {
        item.isOtherKind = true;
        return item;
    }
    item.exists = true;
    item.isDirectory = S_ISDIR(facts.st_mode);
    item.size = static_cast<std::uint64_t>(facts.st_size);
    item.device = facts.st_dev;
    item.inode = facts.st_ino;
    item.links = facts.st_nlink;
    const auto since = std::chrono::seconds(facts.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(facts.st_mtim.tv_nsec);
    item.modifyDate = SQLiteDate(
        std::chrono::duration_cast<SQLiteDate::duration>(std::chrono::floor<DatabaseTick>(since)));
    return item;
}

}  // namespace

STVItemOnDisk STVItemOnDisk::atPath(const std::string& path) {
    const platform::ReachedPath reached(path);
    return inFolder(reached.folder(), reached.name());
}

STVItemOnDisk STVItemOnDisk::inFolder(int folderFd, const char* name) {
    struct stat facts {};
    if (fstatat(folderFd, name, &facts, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return fromStat(facts);
}

bool STVItemOnDisk::isReadable(const std::string& path) {
    const platform::ReachedPath reached(path);
    return faccessat(reached.folder(), reached.name(), R_OK, AT_EACCESS) == 0;
}
