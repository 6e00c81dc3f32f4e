/*
 * Keeps a published pair of counter objects and replaces it with a freshly built one on a
 * self-renewing timer. start() counts once, then posts the arming of the timer to the worker
 * thread; each firing compares the database's change stamp, recounts if needed and arms the next
 * firing. Two locks divide the work: currentLock_ guards the published pair and
 * timerSynchronization_ the timer handle, and neither is held while the database is queried.
 */
#include "agent/backup/STVDeviceStatusInfoProvider.h"

#include <chrono>
#include <limits>

#include "agent/client/STVDeviceMetrics.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

STVDeviceStatusInfoProvider::STVDeviceStatusInfoProvider()
    : currentInfo_(std::make_shared<STVDeviceCommonInfo>()),
      currentMetrics_(std::make_shared<STVDeviceMetrics>()) {}

STVDeviceStatusInfoProvider::~STVDeviceStatusInfoProvider() {
    invalidateTimer();
}

void STVDeviceStatusInfoProvider::start() {
    STVActiveClass::start();
    // Runs before the timer is posted, so this first count and a timer's count cannot touch
    // countedStamp_ at the same time, and readers have real figures once start() returns.
    updateImplementation();
    const auto thread = activeThread();
    if (!thread) return;
    std::weak_ptr<STVActiveClass> weak = weak_from_this();
    // The task holds the provider weakly, so a queued task does not keep it alive and does nothing
    // once it is gone.
    thread->runLoop()->perform([weak] {
        if (auto self = std::static_pointer_cast<STVDeviceStatusInfoProvider>(weak.lock()))
            self->setupTimer();
    });
}

void STVDeviceStatusInfoProvider::stop() {
    invalidateTimer();
    STVActiveClass::stop();
}

STVDeviceCommonInfo STVDeviceStatusInfoProvider::deviceCommonInfo() const {
    std::lock_guard lock(currentLock_);
    return *currentInfo_;
}

std::shared_ptr<STVDeviceMetrics> STVDeviceStatusInfoProvider::deviceMetrics() const {
    std::lock_guard lock(currentLock_);
    return currentMetrics_;
}

std::int32_t STVDeviceStatusInfoProvider::scanTimeForDate(const std::optional<SQLiteDate>& date) {
    if (!date) return 0;
    // The cast cuts fractions toward zero: 1.9 s gives 1. The 64-bit result is compared before
    // narrowing, so 2147483648 comes back as 2147483647.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
    // Clamped, never wrapped: a date past 2038 must not read as one before 1970.
    if (seconds > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (seconds < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(seconds);
}

bool STVDeviceStatusInfoProvider::updateIfDatabaseChanged() {
    // Without a connection or an earlier stamp nothing proves the figures current, so the code
    // falls through to a recount.
    if (databaseConnection_ && countedStamp_ &&
        databaseConnection_->databaseHandler()->changeStamp() == countedStamp_)
        return false;
    updateImplementation();
    return true;
}

void STVDeviceStatusInfoProvider::updateImplementation() {
    auto info = std::make_shared<STVDeviceCommonInfo>();
    auto metrics = std::make_shared<STVDeviceMetrics>();
    // Cleared first so that a count made without a connection leaves no old stamp behind, which
    // could make a later look skip its recount.
    countedStamp_.reset();
    if (databaseConnection_) {
        // Taken before the counts: a change made while they run shows at the next look.
        countedStamp_ = databaseConnection_->databaseHandler()->changeStamp();
        auto& files = *databaseConnection_->fileHandler();
        info->setHasUnscannedFolders(files.hasUnscannedFolders());
        // Counted once: the metrics' pending, backed-up and deleted figures are the same files.
        const auto counters = files.fileCounters();
        info->setRemainingSize(counters.remainingSize);
        info->setRemainingCount(counters.remainingCount);
        info->setDeletedSize(counters.deletedSize);
        info->setDeletedCount(counters.deletedCount);
        info->setCompletedCount(counters.completedCount);
        info->setCompletedSize(counters.completedSize);
        // Totals cover completed and remaining files only: 30 completed and 12 remaining give 42,
        // however many deletions wait.
        info->setFileCount(info->completedCount() + info->remainingCount());
        info->setFileSize(info->remainingSize() + info->completedSize());
        metrics->pending_size = static_cast<std::uint64_t>(counters.remainingSize);
        metrics->pending_count = static_cast<std::uint64_t>(counters.remainingCount);
        metrics->backup_count = static_cast<std::uint64_t>(counters.completedCount);
        metrics->backup_size = static_cast<std::uint64_t>(counters.completedSize);
        metrics->deletion_count = static_cast<std::uint64_t>(counters.deletedCount);
        metrics->deletion_size = static_cast<std::uint64_t>(counters.deletedSize);
        metrics->eventjournal_count =
            static_cast<std::uint64_t>(databaseConnection_->eventJournalHandler()->eventCount());
        metrics->error_size = files.error_size();
        metrics->error_count = files.error_count();
        metrics->scan_time = scanTimeForDate(files.dateOfLastScannedFile());
        metrics->reconcile_time = metrics->scan_time;
    }
    // Locked only for the swap, so readers do not wait for the queries. Both pointers change under
    // one lock, and a reader still holding the old metrics keeps them unchanged.
    std::lock_guard lock(currentLock_);
    currentInfo_ = std::move(info);
    currentMetrics_ = std::move(metrics);
}

void STVDeviceStatusInfoProvider::setupTimer() {
    std::lock_guard lock(timerSynchronization_);
    armTimerLocked();
}

void STVDeviceStatusInfoProvider::armTimerLocked() {
    // At most one timer is current; a second call while one is set changes nothing.
    if (updateTimer_) return;
    const auto scheduler = this->scheduler();
    if (!scheduler) return;
    std::weak_ptr<STVActiveClass> weak = weak_from_this();
    // The callback needs its own handle, which exists only after after() returns, hence this
    // shared slot filled below. The handler gets the slot by reference and reads it under
    // timerSynchronization_, which the arming caller holds until the slot is filled, so an early
    // firing still sees its handle.
    auto task = std::make_shared<std::shared_ptr<platform::Scheduler::Task>>();
    updateTimer_ = scheduler->after(
        std::chrono::duration_cast<platform::Scheduler::Duration>(
            std::chrono::duration<double>(kUpdateInterval)),
        [weak, task] {
            if (auto self = std::static_pointer_cast<STVDeviceStatusInfoProvider>(weak.lock()))
                self->updateCommonInfoTimerHandler(*task);
        });
    *task = updateTimer_;
}

void STVDeviceStatusInfoProvider::updateCommonInfoTimerHandler(
    const std::shared_ptr<platform::Scheduler::Task>& timer) {
    {
        std::lock_guard lock(timerSynchronization_);
        // A firing that was cancelled or replaced no longer matches updateTimer_ and ends without
        // counting.
        if (!timer || timer != updateTimer_) return;
    }
    updateIfDatabaseChanged();
    // Re-armed under the same lock that stop() takes: a stopped provider arms nothing.
    std::lock_guard lock(timerSynchronization_);
    // The lock was free during the count, so the timer may have been invalidated meanwhile; an
    // empty handle means it must stay off.
    if (!updateTimer_) return;
    // Has to come before arming, which returns at once while updateTimer_ is still set.
    platform::Scheduler::cancel(updateTimer_);
    armTimerLocked();
}

void STVDeviceStatusInfoProvider::invalidateTimer() {
    std::lock_guard lock(timerSynchronization_);
    platform::Scheduler::cancel(updateTimer_);
}

bool STVDeviceStatusInfoProvider::hasUpdateTimer() const {
    std::lock_guard lock(timerSynchronization_);
    return static_cast<bool>(updateTimer_);
}
