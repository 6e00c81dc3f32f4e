/*
 * Loads an account's bandwidth options, applies them to the shared limiter and re-applies them
 * every second according to the user's idle time. Construction registers defaults, restores the
 * stored options, applies them and then starts the timer. An update swaps the options, stores them
 * and applies them again; the next timer check picks up the new ones. The options are an immutable
 * snapshot behind optionsLock_, while a separate guard ties the timer to the manager's lifetime.
 */
#include "agent/client/STVBandwidthOptionsManager.h"

#include <limits>

#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVClient.h"
#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "platform/IdleTime.h"

namespace {

using platform::Value;

// An empty account id counts as no account, so it never becomes a key in the preferences.
std::optional<std::string> accountOf(const std::shared_ptr<STVClient>& client) {
    if (!client) return std::nullopt;
    std::string account = client->accountId();
    return account.empty() ? std::nullopt : std::optional<std::string>(account);
}

std::int32_t int32Of(const Value& value) {
    if (auto number = value.asInteger()) return static_cast<std::int32_t>(*number);
    if (auto flag = value.asBool()) return *flag ? 1 : 0;
    return 0;
}

}  // namespace

// Lets the timer reach the manager only while it exists, whichever thread drops it.
struct STVBandwidthOptionsManager::TimerGuard {
    // Held for the whole of a check, so the destructor waits for a running one before it clears
    // the pointer. A check that comes later finds null and does nothing.
    std::mutex lock;
    STVBandwidthOptionsManager* manager = nullptr;
};

STVBandwidthOptionsManager::STVBandwidthOptionsManager(
    const std::shared_ptr<STVClient>& client, IdleReader idleReader, SleepPreventer sleepPreventer,
    std::shared_ptr<platform::Scheduler> scheduler)
    : accountID_(accountOf(client)),
      limiter_(STVBandwidthLimiter::sharedBandwidthLimiter()),
      idleReader_(std::move(idleReader)),
      sleepPreventer_(std::move(sleepPreventer)) {
    if (accountID_) registerDefaults();
    limiter_.setClient(client);
    // Comes after registerDefaults(), so that an account without stored options can get the
    // defaults, and before synchronizeValues(), which dereferences the options.
    currentBandwidthOptions_ = restoredBandwidth();
    if (!idleReader_) {
        idleTime_ = platform::IdleTime::create();
        if (!idleTime_)
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelInfo, "", "Idle time cannot be read (no login manager); it counts as 0",
                false);
    }
    synchronizeValues();

    guard_ = std::make_shared<TimerGuard>();
    guard_->manager = this;
    // The timer's callback holds the guard weakly, so a callback that outlives the manager does
    // not keep the guard alive.
    std::weak_ptr<TimerGuard> weak = guard_;
    if (!scheduler) scheduler = platform::Scheduler::main();
    timer_ = scheduler->every(std::chrono::seconds(1), [weak] {
        auto guard = weak.lock();
        if (!guard) return;
        std::lock_guard<std::mutex> held(guard->lock);
        if (guard->manager) guard->manager->checkIdle();
    });
}

STVBandwidthOptionsManager::~STVBandwidthOptionsManager() {
    {
        std::lock_guard<std::mutex> held(guard_->lock);
        guard_->manager = nullptr;
    }
    platform::Scheduler::cancel(timer_);
}

std::int64_t STVBandwidthOptionsManager::idleThresholdSeconds(std::int64_t computerIdleFor) {
    // Seconds, indexed by the user's choice: 3 means 900 s, or 15 minutes. A choice outside 0 to 6
    // yields 0, and with that threshold the user counts as idle at once.
    static constexpr std::int64_t kThresholds[] = {60, 300, 600, 900, 1800, 3600, 5400};
    if (computerIdleFor < 0 || computerIdleFor >= static_cast<std::int64_t>(std::size(kThresholds)))
        return 0;
    return kThresholds[computerIdleFor];
}

void STVBandwidthOptionsManager::checkIdle() {
    std::shared_ptr<const STVBandwidthOptions> options = currentBandwidthOptions();
    std::optional<std::uint64_t> nanoseconds;
    if (idleReader_)
        nanoseconds = idleReader_();
    else if (idleTime_)
        nanoseconds = idleTime_->nanoseconds();
    // Held at the largest 32-bit count rather than wrapping to a negative idle time.
    std::uint64_t seconds = nanoseconds.value_or(0) / 1000000000u;
    const auto idleSeconds = static_cast<std::int64_t>(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
    // With active 40, idle 60 and choice 3, 899 idle seconds give a multiplier of 0.4 and 900 give
    // 0.6. An unreadable idle time counts as 0 seconds.
    bool idle = idleSeconds >= idleThresholdSeconds(options->computerIdleFor());
    double percent =
        static_cast<double>(idle ? options->idleBandwidth() : options->activeBandwidth());
    limiter_.setBandwidthMultiplier(percent / 100.0);
}

void STVBandwidthOptionsManager::registerDefaults() {
    if (!accountID_) return;
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    // The four options form one dictionary under the account id, which keeps accounts apart.
    // storeBandwidth() writes the same four keys together; a key left out there would be read back
    // by restoredBandwidth() without its value.
    defaults.registerDefaults({{*accountID_, Value::dictionary({{kActiveBandwidthKey, 40},
                                                                {kIdleBandwidthKey, 60},
                                                                {kComputerIdleForKey, 3},
                                                                {kTurnSleepModeOffKey, 1}})}});
    defaults.synchronize();
}

std::shared_ptr<const STVBandwidthOptions> STVBandwidthOptionsManager::restoredBandwidth() const {
    Value entry;
    if (accountID_) entry = STVUserDefaults::standardUserDefaults().objectForKey(*accountID_);
    return std::make_shared<const STVBandwidthOptions>(
        int32Of(entry[kActiveBandwidthKey]), int32Of(entry[kIdleBandwidthKey]),
        int32Of(entry[kComputerIdleForKey]), int32Of(entry[kTurnSleepModeOffKey]) != 0);
}

void STVBandwidthOptionsManager::storeBandwidth(
    const std::shared_ptr<const STVBandwidthOptions>& options) {
    if (!options || !accountID_) return;
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    defaults.setObject(
        Value::dictionary(
            {{kActiveBandwidthKey, static_cast<std::int32_t>(options->activeBandwidth())},
             {kIdleBandwidthKey, static_cast<std::int32_t>(options->idleBandwidth())},
             {kComputerIdleForKey, static_cast<std::int32_t>(options->computerIdleFor())},
             {kTurnSleepModeOffKey, options->turnSleepModeOff() ? 1 : 0}}),
        *accountID_);
    defaults.synchronize();
}

void STVBandwidthOptionsManager::synchronizeValues() {
    std::shared_ptr<const STVBandwidthOptions> options = currentBandwidthOptions();
    // Applies the active share without asking for the idle time; for an idle user the next
    // checkIdle() switches to the idle share.
    limiter_.setBandwidthMultiplier(static_cast<double>(options->activeBandwidth()) / 100.0);
    if (sleepPreventer_) sleepPreventer_(options->turnSleepModeOff());
}

std::shared_ptr<const STVBandwidthOptions> STVBandwidthOptionsManager::currentBandwidthOptions()
    const {
    // The caller gets its own reference to the snapshot, which stays valid when another thread
    // swaps in new options.
    std::lock_guard<std::mutex> guard(optionsLock_);
    return currentBandwidthOptions_;
}

void STVBandwidthOptionsManager::updateBandwidthOptions(
    const std::shared_ptr<const STVBandwidthOptions>& options) {
    // Without an account the update is dropped entirely: neither the options in use nor the
    // preferences change.
    if (!accountID_ || !options) return;
    {
        std::lock_guard<std::mutex> guard(optionsLock_);
        // The lock covers just the swap. synchronizeValues() takes the same non-recursive mutex
        // through currentBandwidthOptions(), so calling it inside this block would deadlock.
        currentBandwidthOptions_ = options->copy();
    }
    storeBandwidth(options);
    synchronizeValues();
}
