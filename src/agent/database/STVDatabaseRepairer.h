#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/database/IDatabaseRepairerDelegate.h"
#include "agent/workers/DeviceThreadMap.h"
#include "platform/RankedMutex.h"
#include "platform/SerialQueue.h"

// Checks, repairs and backs up one device database, one job at a time on a queue of its own,
// asking its delegate before and after each step so that the device's workers are stopped
// while the file is copied or replaced. Without a delegate no job is queued.
class STVDatabaseRepairer {
  public:
    explicit STVDatabaseRepairer(std::string pathToDatabase);
    // Clears the delegate, so it returns only after a running job has finished.
    ~STVDatabaseRepairer();
    STVDatabaseRepairer(const STVDatabaseRepairer&) = delete;
    STVDatabaseRepairer& operator=(const STVDatabaseRepairer&) = delete;

    const std::string& dbPath() const { return dbPath_; }

    std::shared_ptr<IDatabaseRepairerDelegate> databaseRepairerDelegate();
    // Clearing the delegate waits for a running job to finish (unless called from one).
    void setDatabaseRepairerDelegate(std::shared_ptr<IDatabaseRepairerDelegate> delegate);
    void invalidate() { setDatabaseRepairerDelegate(nullptr); }

    void checkAndRepairDatabaseAsynchronously();
    void repairDatabaseAsynchronously();
    void backupDatabaseAsynchronously();

    // True when the file is sound or was repaired.
    bool checkAndRepairDatabase();
    // True when the back-up copy was restored.
    bool repairDatabase();
    // True when a new back-up copy was made.
    bool backUpDatabase();

  private:
    enum class Job { CheckAndRepair, RetryRepair, BackUp };
    void queueJob(Job job);
    void runJob(Job job);

    const std::string dbPath_;
    std::mutex delegateLock_;
    std::shared_ptr<IDatabaseRepairerDelegate> delegate_;
    // Ranked locks (agent/workers/DeviceThreadMap.h).
    using JobLock = platform::RankedMutex<std::mutex>;
    JobLock repairingLock_{lock_rank::kRepairerJob, "STVDatabaseRepairer::repairingLock_"};
    JobLock backingUpLock_{lock_rank::kRepairerJob, "STVDatabaseRepairer::backingUpLock_"};
    // Last, so it is destroyed first: jobs still queued run while everything else is alive.
    platform::SerialQueue databaseRepairerQueue_;
};
