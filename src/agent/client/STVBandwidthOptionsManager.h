#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connector/STVBandwidthOptions.h"
#include "platform/Scheduler.h"

class STVBandwidthLimiter;
class STVClient;
namespace platform {
class IdleTime;
}  // namespace platform

// Applies the user's bandwidth options while a client is logged in: stores them per account in
// the per-user preferences, and once a second sets the limiter's multiplier to the active or
// the idle share, by how long the user has been idle. Made and dropped on the main thread; the
// options are read and replaced from the IPC thread too.
class STVBandwidthOptionsManager {
  public:
    // Nanoseconds since the user's last input; nothing when that cannot be told.
    using IdleReader = std::function<std::optional<std::uint64_t>()>;
    // Keeps the computer awake during backups, or lets it sleep, as the user chose.
    using SleepPreventer = std::function<void(bool preventsSleep)>;

    static constexpr const char* kActiveBandwidthKey = "activeBandwidth";
    static constexpr const char* kIdleBandwidthKey = "idleBandwidth";
    static constexpr const char* kComputerIdleForKey = "computerIdleFor";
    static constexpr const char* kTurnSleepModeOffKey = "turnSleepModeOff";

    // Without a reader the idle time comes from the login manager. Without a preventer the
    // choice to keep the computer awake reaches nobody. The checks run on `scheduler` (the main
    // loop's unless given).
    explicit STVBandwidthOptionsManager(const std::shared_ptr<STVClient>& client,
                                        IdleReader idleReader = {},
                                        SleepPreventer sleepPreventer = {},
                                        std::shared_ptr<platform::Scheduler> scheduler = nullptr);
    ~STVBandwidthOptionsManager();
    STVBandwidthOptionsManager(const STVBandwidthOptionsManager&) = delete;
    STVBandwidthOptionsManager& operator=(const STVBandwidthOptionsManager&) = delete;

    void checkIdle();
    void registerDefaults();
    std::shared_ptr<const STVBandwidthOptions> restoredBandwidth() const;
    void storeBandwidth(const std::shared_ptr<const STVBandwidthOptions>& options);
    void synchronizeValues();
    std::shared_ptr<const STVBandwidthOptions> currentBandwidthOptions() const;
    STVBandwidthLimiter& limiter() const { return limiter_; }
    void updateBandwidthOptions(const std::shared_ptr<const STVBandwidthOptions>& options);

    // The idle time from which the idle share applies, for a choice of the options.
    static std::int64_t idleThresholdSeconds(std::int64_t computerIdleFor);

  private:
    struct TimerGuard;

    const std::optional<std::string> accountID_;
    STVBandwidthLimiter& limiter_;
    IdleReader idleReader_;
    SleepPreventer sleepPreventer_;
    std::unique_ptr<platform::IdleTime> idleTime_;
    mutable std::mutex optionsLock_;
    std::shared_ptr<const STVBandwidthOptions> currentBandwidthOptions_;
    std::shared_ptr<TimerGuard> guard_;
    std::shared_ptr<platform::Scheduler::Task> timer_;
};
