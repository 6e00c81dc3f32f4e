#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "badges/SVDBAccessor.h"

namespace platform {
class Scheduler;
}

// Finds the device database of a path's volume and keeps one reader per database file. The
// account id names the databases; without one there is no reader. A database file is read only
// when the user alone controls it (the same trust the agent asks of it), and never created.
// Any thread: `lock_` guards the readers and the block list through a whole lookup-or-create;
// the path caches have a lock of their own. Held by shared_ptr: its readers report to it
// through a weak reference.
class SVDBPool : public ISVDBAccessorDelegate, public std::enable_shared_from_this<SVDBPool> {
  public:
    static std::shared_ptr<SVDBPool> create(std::shared_ptr<platform::Scheduler> scheduler);
    ~SVDBPool() override;

    void setAccountId(const std::optional<std::string>& accountId);
    std::optional<std::string> accountId() const;
    // Stops and drops every reader and forgets the cached paths.
    void reinit();

    // The reader of the database of the path's volume, made when needed; nothing when there
    // is no database (or it must not be read).
    std::shared_ptr<SVDBAccessor> accessorWithPath(const std::string& path);
    // The reader that exists already, found without touching the file system: only from
    // cached answers. For the file manager's drawing thread.
    std::shared_ptr<SVDBAccessor> existingAccessorWithPath(const std::string& path);

    // The mount point of the volume holding the path ("/" or ending with "/").
    std::optional<std::string> mountPointForPath(const std::string& path);
    std::optional<std::string> dbPathForMountPoint(const std::string& mountPoint);
    // The database lies in the hidden folder on this volume (also when the volume is unknown).
    static bool deviceSpecificMacFilesSystem(const std::string& mountPoint);

    // A volume is about to go: every reader lets go of its database, and none is made for that
    // volume's database for 5 seconds. Always approves.
    bool diskShouldBeUnmounted(const std::string& mountPoint);

    void accessorGoneBad(SVDBAccessor& accessor) override;

  private:
    explicit SVDBPool(std::shared_ptr<platform::Scheduler> scheduler);
    // Under lock_.
    void dropAllAccessors();
    std::optional<std::string> cachedMountPoint(const std::string& folder) const;
    std::optional<std::string> cachedDbPath(const std::string& mountPoint) const;

    std::shared_ptr<platform::Scheduler> scheduler_;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<SVDBAccessor>> accessorForPath_;
    std::set<std::string> blockList_;
    std::optional<std::string> accountId_;

    mutable std::mutex cacheLock_;
    std::map<std::string, std::string> dbPathForMountPoint_;
    std::map<std::string, std::string> mountPointForPath_;
};
