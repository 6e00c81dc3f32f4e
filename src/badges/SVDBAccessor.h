#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "badges/BadgeRows.h"
#include "badges/FSCRAccessor.h"
#include "platform/Scheduler.h"

class SQLiteDatabase;
class SVDBAccessor;

// Told when a reader's database failed; any thread.
class ISVDBAccessorDelegate {
  public:
    virtual ~ISVDBAccessorDelegate() = default;
    virtual void accessorGoneBad(SVDBAccessor& accessor) = 0;
};

// The reader of one volume's device database, opened read-only: file rows by path or by
// parent, and the volume's folder rules, read at creation and again every 2 seconds on the
// scheduler's thread until the reader stops. Lookups may come from several threads at once
// (the connection is serialized). A failed query yields no row (or no rows) and tells the
// delegate, which is held weakly; the reader takes no lock of the delegate's.
class SVDBAccessor : public std::enable_shared_from_this<SVDBAccessor> {
  public:
    using Rules = std::shared_ptr<const std::vector<BadgeFolderRule>>;

    // Nothing when the database cannot be opened for reading or its rules cannot be read.
    static std::shared_ptr<SVDBAccessor> create(const std::string& dbPath,
                                                const std::string& mountPoint,
                                                std::shared_ptr<platform::Scheduler> scheduler,
                                                std::weak_ptr<ISVDBAccessorDelegate> delegate);
    ~SVDBAccessor();
    SVDBAccessor(const SVDBAccessor&) = delete;
    SVDBAccessor& operator=(const SVDBAccessor&) = delete;

    const std::string& dbPath() const { return dbPath_; }
    const MountedVolume& volume() const { return fsrcAccessor_.volume(); }
    void setDelegate(std::weak_ptr<ISVDBAccessorDelegate> delegate);

    // The row of the file-system path (the volume's root row for the mount point itself);
    // nothing for a path that does not lie on the volume.
    std::optional<BadgeFileRow> fileWithPath(const std::string& path);
    // The same: any row counts, folder or not.
    std::optional<BadgeFileRow> folderWithPath(const std::string& path) {
        return fileWithPath(path);
    }
    // The rows whose parent is the id (possibly none); nothing after an error.
    std::optional<std::vector<BadgeFileRow>> filesWithParentID(const std::string& fileID);

    // The rules of the last refresh; never changed once handed out.
    Rules notExcludedNodes() const;
    Rules excludedNodes() const;

    // One refresh of the rules; false when it failed (the delegate was told).
    bool updateCache();
    // No refresh after this; the database closes when the last holder lets go.
    void stop();

  private:
    SVDBAccessor(std::string dbPath, std::string mountPoint,
                 std::shared_ptr<platform::Scheduler> scheduler);
    bool readRules();
    void raiseError();

    const std::string dbPath_;
    FSCRAccessor fsrcAccessor_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::unique_ptr<SQLiteDatabase> databaseHandler_;
    std::atomic<bool> shouldRun_{true};

    mutable std::mutex lock_;  // guards the rules and the refresh task
    Rules notExcludedNodes_;
    Rules excludedNodes_;
    std::shared_ptr<platform::Scheduler::Task> refresh_;

    mutable std::mutex delegateLock_;  // held only to copy the delegate
    std::weak_ptr<ISVDBAccessorDelegate> delegate_;
};
