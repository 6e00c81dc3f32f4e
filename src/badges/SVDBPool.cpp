/*
 * Resolves a path in steps: to its folder, from the folder to the mount point holding it, and from
 * mount point and account to a database file, whose reader is then looked up or made. The path
 * answers are cached under `cacheLock_`, the readers live under `lock_`, and the two locks are
 * never held together. Because `accountId()` takes `lock_` itself, paths are resolved before a
 * method locks the readers. An account change, an unmount or a failed reader drops all readers,
 * and later calls of `accessorWithPath` make them anew.
 */
#include "badges/SVDBPool.h"

#include <sys/stat.h>

#include "common/LocalPlace.h"
#include "common/STVStovariTools.h"
#include "common/database/DatabaseFileTrust.h"
#include "common/database/UserDatabaseRoom.h"
#include "platform/MountTable.h"
#include "platform/Scheduler.h"

namespace {

constexpr auto kUnmountBlock = std::chrono::seconds(5);
// Folders whose mount point is remembered; past this the cache starts afresh.
constexpr size_t kCachedFolders = 4000;

// A failed stat counts as not a folder, so a missing path is looked up by its parent. Stat follows
// links, so a link to a folder is a folder here.
bool isFolder(const std::string& path) {
    struct stat facts {};
    return stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

// The folder of an absolute local path that is the path itself or holds it; nothing for a
// relative path.
std::optional<std::string> folderHolding(const std::string& path) {
    auto place = localPlace(path);
    if (!place) return std::nullopt;
    return (isFolder(path) ? *place : place->parent()).text();
}

// An empty path becomes "/" and "/media/usb" becomes "/media/usb/", which gives mount points one
// form for comparing and for cache keys.
std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

}  // namespace

std::shared_ptr<SVDBPool> SVDBPool::create(std::shared_ptr<platform::Scheduler> scheduler) {
    return std::shared_ptr<SVDBPool>(new SVDBPool(std::move(scheduler)));
}

SVDBPool::SVDBPool(std::shared_ptr<platform::Scheduler> scheduler)
    : scheduler_(std::move(scheduler)) {}

SVDBPool::~SVDBPool() {
    std::lock_guard lock(lock_);
    dropAllAccessors();
}

// Each reader is stopped before it is let go, because a caller may still hold it: it then lives on
// but refreshes no more.
void SVDBPool::dropAllAccessors() {
    for (auto& [path, accessor] : accessorForPath_) accessor->stop();
    accessorForPath_.clear();
}

void SVDBPool::setAccountId(const std::optional<std::string>& accountId) {
    {
        std::lock_guard lock(lock_);
        dropAllAccessors();
        accountId_ = accountId;
    }
    // Database paths depend on the account and mount points do not, so only the former are
    // forgotten.
    std::lock_guard lock(cacheLock_);
    dbPathForMountPoint_.clear();
}

std::optional<std::string> SVDBPool::accountId() const {
    std::lock_guard lock(lock_);
    return accountId_;
}

void SVDBPool::reinit() {
    {
        std::lock_guard lock(lock_);
        dropAllAccessors();
    }
    std::lock_guard lock(cacheLock_);
    dbPathForMountPoint_.clear();
    mountPointForPath_.clear();
}

std::optional<std::string> SVDBPool::cachedMountPoint(const std::string& folder) const {
    std::lock_guard lock(cacheLock_);
    auto found = mountPointForPath_.find(folder);
    if (found == mountPointForPath_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> SVDBPool::cachedDbPath(const std::string& mountPoint) const {
    std::lock_guard lock(cacheLock_);
    auto found = dbPathForMountPoint_.find(mountPoint);
    if (found == dbPathForMountPoint_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> SVDBPool::mountPointForPath(const std::string& path) {
    const auto folder = folderHolding(path);
    if (!folder) return std::nullopt;
    if (auto cached = cachedMountPoint(*folder)) return cached;
    std::optional<MountedVolume> best;
    for (const auto& volume : platform::MountTable::current()->volumes()) {
        MountedVolume mounted(volume.mountPoint);
        if (!mounted.fromLocal(*folder)) continue;
        // The longest mount point wins: for "/media/usb/docs" both "/" (1 character) and
        // "/media/usb" (10) hold the folder, and the second is taken.
        if (!best || mounted.mountPoint().size() > best->mountPoint().size()) best = mounted;
    }
    if (!best) return std::nullopt;
    const std::string mountPoint = withSlash(best->mountPoint());
    std::lock_guard lock(cacheLock_);
    if (mountPointForPath_.size() >= kCachedFolders) mountPointForPath_.clear();
    mountPointForPath_[*folder] = mountPoint;
    return mountPoint;
}

bool SVDBPool::deviceSpecificMacFilesSystem(const std::string& mountPoint) {
    const std::string wanted = withSlash(mountPoint);
    for (const auto& volume : platform::MountTable::current()->volumes()) {
        if (withSlash(volume.mountPoint) == wanted)
            return STVStovariTools::fileSystemTypeKeepsDatabaseInFolder(volume.fileSystemType);
    }
    return true;
}

std::optional<std::string> SVDBPool::dbPathForMountPoint(const std::string& mountPoint) {
    if (auto cached = cachedDbPath(mountPoint)) return cached;
    auto shared = STVStovariTools::databasePathForDeviceWithMountPoint(
        mountPoint, deviceSpecificMacFilesSystem(mountPoint), accountId());
    if (!shared) return std::nullopt;
    std::string path = UserDatabaseRoom::databasePath(*shared, /*make=*/false);
    // Kept only once it is there: the agent may yet make it in a room of the user's.
    if (DatabaseFileTrust::exists(path)) {
        std::lock_guard lock(cacheLock_);
        dbPathForMountPoint_[mountPoint] = path;
    }
    return path;
}

std::shared_ptr<SVDBAccessor> SVDBPool::accessorWithPath(const std::string& path) {
    auto mountPoint = mountPointForPath(path);
    if (!mountPoint) return nullptr;
    auto dbPath = dbPathForMountPoint(*mountPoint);
    if (!dbPath) return nullptr;
    std::lock_guard lock(lock_);
    const bool exists = DatabaseFileTrust::exists(*dbPath);
    auto found = accessorForPath_.find(*dbPath);
    if (found != accessorForPath_.end()) {
        if (exists) return found->second;
        // The database file has gone. The delegate is cut off so that a late failure of this
        // reader, if a caller still holds it, does not make `accessorGoneBad` drop the readers of
        // other volumes.
        found->second->stop();
        found->second->setDelegate({});
        accessorForPath_.erase(found);
        return nullptr;
    }
    if (!exists || blockList_.count(*dbPath) != 0) return nullptr;
    if (DatabaseFileTrust::refusalOfFileAndSideFiles(*dbPath)) return nullptr;
    auto accessor = SVDBAccessor::create(*dbPath, *mountPoint, scheduler_, weak_from_this());
    // A failed creation is not remembered, so the next call tries again.
    if (accessor) accessorForPath_[*dbPath] = accessor;
    return accessor;
}

// Finds nothing until `accessorWithPath` has filled both caches and made the reader; a miss here
// starts no work.
std::shared_ptr<SVDBAccessor> SVDBPool::existingAccessorWithPath(const std::string& path) {
    // The path is taken as a folder: the drawing thread asks only for volume roots.
    auto mountPoint = cachedMountPoint(path);
    if (!mountPoint) return nullptr;
    auto dbPath = cachedDbPath(*mountPoint);
    if (!dbPath) return nullptr;
    std::lock_guard lock(lock_);
    auto found = accessorForPath_.find(*dbPath);
    return found == accessorForPath_.end() ? nullptr : found->second;
}

bool SVDBPool::diskShouldBeUnmounted(const std::string& mountPoint) {
    auto dbPath = dbPathForMountPoint(withSlash(mountPoint));
    std::lock_guard lock(lock_);
    // Asked before the readers are dropped, since that empties the map. A second call during the
    // block finds no reader and so sets no second timer.
    const bool served = dbPath && accessorForPath_.count(*dbPath) != 0;
    dropAllAccessors();
    if (served) {
        blockList_.insert(*dbPath);
        // The timer holds the pool weakly, so a pool let go within the 5 seconds is not kept alive
        // and the call-back does nothing.
        std::weak_ptr<SVDBPool> weak = weak_from_this();
        scheduler_->after(kUnmountBlock, [weak, path = *dbPath] {
            if (auto self = weak.lock()) {
                std::lock_guard unblock(self->lock_);
                self->blockList_.erase(path);
            }
        });
    }
    return true;
}

// Readers of other volumes go too, whichever one failed; the cached paths and the block list stay.
void SVDBPool::accessorGoneBad(SVDBAccessor&) {
    std::lock_guard lock(lock_);
    dropAllAccessors();
}
