#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/backup/STVDeviceCommonInfo.h"
#include "agent/workers/STVActiveClass.h"
#include "common/database/SQLiteValue.h"
#include "platform/Scheduler.h"

class STVDeviceDatabaseConnection;
class STVDeviceMetrics;

// Recomputes one device's counters from its database about once a second, on a thread and a
// connection of its own: what the user interfaces show (STVDeviceCommonInfo) and the figures
// of the metrics report (STVDeviceMetrics). Readers on other threads get the last pair at once,
// never both halves of two different refreshes. A failed query counts as 0. The counters only
// depend on the database, so a second in which the file did not change recounts nothing; a
// recount reads indexes, never the file table's rows (see STVDBFileTableHandler::fileCounters),
// so that it stays cheap when another connection's commit has made this one forget its pages.
//
// Threads: start() and stop() from any thread (start computes the first pair on the caller's
// thread); refreshes run on the provider's thread, 1 s after the end of the one before; a
// stopped provider arms no further timer. The connection must outlive it; made with
// std::make_shared (see STVActiveClass).
class STVDeviceStatusInfoProvider : public STVActiveClass {
  public:
    static constexpr double kUpdateInterval = 1.0;

    STVDeviceStatusInfoProvider();
    ~STVDeviceStatusInfoProvider() override;

    STVDeviceDatabaseConnection* databaseConnection() const { return databaseConnection_; }
    void setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
        databaseConnection_ = connection;
    }

    void start() override;
    void stop() override;

    // A copy the caller may change.
    STVDeviceCommonInfo deviceCommonInfo() const;
    // The published object itself; the provider never changes it.
    std::shared_ptr<STVDeviceMetrics> deviceMetrics() const;

    void updateImplementation();
    // Recounts when the database changed since the last count (or when that cannot be told);
    // answers whether it did.
    bool updateIfDatabaseChanged();
    void setupTimer();
    void updateCommonInfoTimerHandler(const std::shared_ptr<platform::Scheduler::Task>& timer);
    void invalidateTimer();
    bool hasUpdateTimer() const;

    // Seconds since 1970 of the latest scan, clamped to the 32 bits the report carries; 0
    // without a scan.
    static std::int32_t scanTimeForDate(const std::optional<SQLiteDate>& date);

  private:
    void armTimerLocked();

    STVDeviceDatabaseConnection* databaseConnection_ = nullptr;
    mutable std::mutex timerSynchronization_;
    std::shared_ptr<platform::Scheduler::Task> updateTimer_;
    mutable std::mutex currentLock_;
    std::shared_ptr<STVDeviceCommonInfo> currentInfo_;
    std::shared_ptr<STVDeviceMetrics> currentMetrics_;
    // The database's change stamp when the last count began; touched on one thread at a time.
    std::optional<std::pair<std::int64_t, std::int64_t>> countedStamp_;
};
