/*
 * Runs the check, repair and back-up of one database as jobs on a serial queue. The asynchronous
 * methods queue a job, runJob takes the lock for its kind and calls the matching synchronous
 * method, and the delegate is asked before the work and told of success after it. A failed repair
 * or back-up may queue another job if the delegate agrees. Clearing the delegate takes both job
 * locks in turn, which is how it waits for running work.
 */
#include "agent/database/STVDatabaseRepairer.h"

#include "common/STVLogger.h"
#include "common/STVStovariTools.h"

STVDatabaseRepairer::STVDatabaseRepairer(std::string pathToDatabase)
    : dbPath_(std::move(pathToDatabase)),
      databaseRepairerQueue_("com.Stovari.StovariAgent.databaseRepairerQueue") {}

STVDatabaseRepairer::~STVDatabaseRepairer() {
    invalidate();
}

std::shared_ptr<IDatabaseRepairerDelegate> STVDatabaseRepairer::databaseRepairerDelegate() {
    // The caller gets its own reference, so a delegate cleared during a call to it stays alive
    // until that call returns.
    std::lock_guard<std::mutex> guard(delegateLock_);
    return delegate_;
}

void STVDatabaseRepairer::setDatabaseRepairerDelegate(
    std::shared_ptr<IDatabaseRepairerDelegate> delegate) {
    {
        // This lock is released before the waits below: a running job needs it to fetch the
        // delegate, so holding it there would deadlock.
        std::lock_guard<std::mutex> guard(delegateLock_);
        if (delegate == delegate_) return;
        delegate_ = std::move(delegate);
        if (delegate_) return;
    }
    // A job of our own queue holds one of the locks itself and cannot wait for itself.
    if (databaseRepairerQueue_.isCurrent()) return;
    { std::lock_guard waitForRepair(repairingLock_); }
    { std::lock_guard waitForBackUp(backingUpLock_); }
}

void STVDatabaseRepairer::checkAndRepairDatabaseAsynchronously() {
    queueJob(Job::CheckAndRepair);
}

void STVDatabaseRepairer::repairDatabaseAsynchronously() {
    queueJob(Job::RetryRepair);
}

void STVDatabaseRepairer::backupDatabaseAsynchronously() {
    queueJob(Job::BackUp);
}

void STVDatabaseRepairer::queueJob(Job job) {
    if (!databaseRepairerDelegate()) return;
    databaseRepairerQueue_.async([this, job] { runJob(job); });
}

void STVDatabaseRepairer::runJob(Job job) {
    // A job that finds its lock taken (by a caller waiting for the running job) does nothing.
    JobLock& lock = job == Job::BackUp ? backingUpLock_ : repairingLock_;
    std::unique_lock taken(lock, std::try_to_lock);
    if (!taken.owns_lock()) return;
    switch (job) {
        case Job::CheckAndRepair:
            checkAndRepairDatabase();
            break;
        case Job::RetryRepair:
            // The retry is the last attempt: when it fails, the database is lost for good.
            if (!repairDatabase()) {
                STVLogger::defaultLogger().logWithLevel(
                    STVLogLevelError, "", "Failed to repair database: " + dbPath_, true);
                if (auto delegate = databaseRepairerDelegate()) {
                    delegate->hasFailedToRepairBrokenDatabaseAtPath(this, dbPath_);
                }
            }
            break;
        case Job::BackUp:
            backUpDatabase();
            break;
    }
}

bool STVDatabaseRepairer::checkAndRepairDatabase() {
    if (!STVStovariTools::isDatabaseMalformedAtPath(dbPath_)) return true;
    auto delegate = databaseRepairerDelegate();
    // A delegate that gives no answer counts as agreeing; without a delegate the broken file is
    // left as it is.
    if (!delegate ||
        !delegate->shouldBeginRepairingBrokenDatabaseAtPath(this, dbPath_).value_or(true)) {
        return false;
    }
    if (repairDatabase()) return true;
    // Fetched again because the delegate may have been cleared or replaced while the repair ran.
    delegate = databaseRepairerDelegate();
    if (delegate &&
        delegate->shouldRetryRepairingAfterItHasFailedToRepairBrokenDatabaseAtPath(this, dbPath_)
            .value_or(true)) {
        // Queued as RetryRepair, which neither checks the file again nor asks for another retry,
        // so one failed check leads to at most one more attempt. The result here is still false.
        repairDatabaseAsynchronously();
    }
    return false;
}

bool STVDatabaseRepairer::repairDatabase() {
    if (!STVStovariTools::setAsideAndRestoreDatabaseWithPath(dbPath_)) return false;
    if (auto delegate = databaseRepairerDelegate()) {
        delegate->hasRepairedBrokenDatabaseAtPath(this, dbPath_);
    }
    return true;
}

bool STVDatabaseRepairer::backUpDatabase() {
    auto delegate = databaseRepairerDelegate();
    if (!delegate || !delegate->shouldBeginBackingUpDatabaseAtPath(this, dbPath_).value_or(true)) {
        return false;
    }
    if (STVStovariTools::performBackupOfDatabaseWithPath(dbPath_)) {
        if ((delegate = databaseRepairerDelegate()))
            delegate->hasBackedUpDatabaseAtPath(this, dbPath_);
        return true;
    }
    delegate = databaseRepairerDelegate();
    if (delegate &&
        delegate->shouldRetryBackingUpAfterItHasFailedToBackUpDatabaseAtPath(this, dbPath_)
            .value_or(false)) {
        // This queues the same kind of job again, so back-ups can be retried as often as the
        // delegate says yes; no answer means no, which ends the chain.
        backupDatabaseAsynchronously();
    }
    return false;
}
