/*
 * Sends this computer's metrics to the service in repeated cycles and gathers the state of each
 * device the reply lists into the repository. A one-second poller looks for recent changes and
 * brings the next cycle forward, while reschedule() spaces quiet cycles further apart. status_ is
 * 1 until the servers have ever been reachable, 2 while a result is awaited, 3 after a network
 * failure and 4 once a cycle has completed. Call-backs hold a weak reference to alive_ and do
 * nothing once the manager is gone.
 */
#include "agent/client/STVBackupStatusManager.h"

#include <cmath>
#include <cstdio>

#include "agent/client/STVClientManager.h"
#include "agent/client/STVClientMetrics.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVReachability.h"
#include "agent/client/STVRemoteBackupStatusRepository.h"
#include "agent/client/STVService.h"
#include "platform/ComputerName.h"
#include "platform/SystemPaths.h"
#include "platform/SystemVersion.h"

// What the call-backs of one cycle share.
struct STVBackupStatusManager::Cycle {
    // Devices from the reply whose details have not been answered yet; the cycle is complete at
    // zero.
    size_t outstanding = 0;
    // Set when a device request ends with code 4; the cycle's changes are then discarded instead
    // of applied.
    bool abandoned = false;
};

namespace {

constexpr std::chrono::seconds kPollerInterval{1};
// Matches the 40-second window in pollRepository(), so one change does not trigger twice. A change
// seen 0.5 seconds after it happened is next looked at when it is 40.5 seconds old, which is
// outside the window.
constexpr std::chrono::seconds kPollerHoldBack{40};

}  // namespace

STVBackupStatusManager::STVBackupStatusManager(std::shared_ptr<STVClientManager> clientManager)
    : STVBackupStatusManager(std::move(clientManager), Environment()) {}

STVBackupStatusManager::STVBackupStatusManager(std::shared_ptr<STVClientManager> clientManager,
                                               Environment environment)
    : environment_(std::move(environment)), clientManager_(std::move(clientManager)) {
    // Fills in what the caller left empty, so the rest of the class uses these three without null
    // tests. The scheduler must be set before its date is read below.
    if (!environment_.scheduler) environment_.scheduler = platform::Scheduler::main();
    if (!environment_.service) environment_.service = &STVService::defaultService();
    if (!environment_.reachability) environment_.reachability = &STVReachability::sharedInstance();
    initDate_ = environment_.scheduler->date();
}

STVBackupStatusManager::~STVBackupStatusManager() {
    stop();
    // Comes after stop(): from here on the weak references in timers and replies no longer lock.
    alive_.reset();
}

// Replaces any running poller. The first beat comes after `first`, later ones a second apart: with
// 40 seconds, at 40, 41, 42 and so on.
void STVBackupStatusManager::startPoller(std::chrono::milliseconds first) {
    platform::Scheduler::cancel(pollerTimer_);
    std::weak_ptr<bool> alive = alive_;
    pollerTimer_ = environment_.scheduler->every(
        kPollerInterval,
        [this, alive] {
            if (alive.lock()) pollRepository();
        },
        first);
}

void STVBackupStatusManager::startWithRemoteBackupStatusRepository(
    STVRemoteBackupStatusRepository* repository) {
    // A second start is ignored until stop() has cleared the repository.
    if (!repository || remoteBackupStatusRepository_) return;
    remoteBackupStatusRepository_ = repository;
    {
        // The monitor is held just for attaching and is released before the repository is told
        // anything below.
        std::lock_guard lock(repository->objectMonitor());
        repository->setBackupManager(this);
    }
    environment_.reachability->addDelegate(this);
    joinedReachability_ = true;
    if (environment_.reachability->isServersEverWasReachable()) {
        status_ = 2;
        updateNow();
    } else {
        status_ = 1;
    }
    // Told after status_ is set, so a listener that asks for the state sees the new one.
    repository->informDelegateThatInitializationStateChanged();
    // The poller must exist before the first look: pollRepository() may hold it back, and
    // holdPollerBack() does nothing without one.
    startPoller(kPollerInterval);
    pollRepository();
}

void STVBackupStatusManager::stop() {
    platform::Scheduler::cancel(pollerTimer_);
    platform::Scheduler::cancel(timer_);
    // Covers the metrics request and the device requests of the cycle under way.
    for (const auto& id : requestsIds_) environment_.service->cancelRequestWithID(id);
    requestsIds_.clear();
    if (remoteBackupStatusRepository_) {
        std::lock_guard lock(remoteBackupStatusRepository_->objectMonitor());
        // A newer report that attached itself meanwhile stays attached.
        if (remoteBackupStatusRepository_->currentBackupManager() == this)
            remoteBackupStatusRepository_->setBackupManager(nullptr);
        remoteBackupStatusRepository_ = nullptr;
    }
    if (joinedReachability_) environment_.reachability->removeDelegate(this);
    joinedReachability_ = false;
}

// Moves the state from 3 back to 2 and leaves the others alone; a later failed cycle can set 3
// again.
void STVBackupStatusManager::setNetworkErrorProcessed() {
    if (status_ == 3) status_ = 2;
}

void STVBackupStatusManager::updateNow() {
    // Replaces the waiting send, so several calls in quick succession end in one send 100 ms after
    // the last.
    if (timer_) timer_->cancel();
    std::weak_ptr<bool> alive = alive_;
    timer_ = environment_.scheduler->after(std::chrono::milliseconds(100), [this, alive] {
        if (alive.lock()) updateBackupStatus();
    });
}

void STVBackupStatusManager::reachabilityStatusDidChanged(STVReachability& reachability) {
    // Matters just for the step from 1 to 2; later changes in reachability do not affect the state
    // here.
    if (status_ != 1 || !reachability.isServersEverWasReachable()) return;
    status_ = 2;
    if (remoteBackupStatusRepository_)
        remoteBackupStatusRepository_->informDelegateThatInitializationStateChanged();
    updateNow();
}

void STVBackupStatusManager::holdPollerBack() {
    // The poller keeps its beat from the end of the hold-back.
    if (pollerTimer_) startPoller(kPollerHoldBack);
}

void STVBackupStatusManager::pollRepository() {
    auto changed = environment_.lastCommonInfoUpdateDate ? environment_.lastCommonInfoUpdateDate()
                                                         : std::nullopt;
    // An unknown date reads as the clock's epoch, far outside the window, so nothing is triggered.
    const Clock::time_point date = changed.value_or(Clock::time_point());
    const double seconds =
        std::chrono::duration<double>(environment_.scheduler->date() - date).count();
    // The absolute value also accepts a date slightly in the future. A recent change resets the
    // interval that reschedule() has lengthened, so updates come quickly again.
    if (std::fabs(seconds) < 40.0) {
        currentUpdateInterval_ = kInitialUpdateInterval;
        updateNow();
        holdPollerBack();
    }
}

void STVBackupStatusManager::updateBackupStatus() {
    const auto version = platform::SystemVersion::current();
    STVClientMetrics metrics;
    std::shared_ptr<STVClient> client = clientManager_ ? clientManager_->currentClient() : nullptr;
    if (clientManager_) {
        if (auto info = clientManager_->currentAccountInfo())
            metrics.setAccount_id(info->clientID());
    }
    metrics.interval = 2;
    metrics.setComputer_state(std::string("active"));
    metrics.setClient_state(std::string("active"));
    if (client) metrics.setClient_id(client->clientId());
    if (environment_.deviceMetrics) metrics.setDevices(environment_.deviceMetrics());
    metrics.setComputer(platform::ComputerName::localizedName());
    metrics.setUser(platform::paths::currentUserName());
    metrics.bandwidth_active = 100;
    metrics.bandwidth_idle = 100;
    const auto runtime = std::chrono::duration_cast<std::chrono::seconds>(
        environment_.scheduler->date() - initDate_);
    // Whole seconds since this manager was constructed, not since the computer started.
    metrics.runtime = static_cast<std::uint64_t>(runtime.count());
    char os[64];
    // Gives texts such as "OSX 10.15.7". Three ints of at most 11 characters, the prefix and two
    // dots make 39 characters, so the buffer is large enough.
    std::snprintf(os, sizeof os, "OSX %i.%i.%i", version.major, version.minor, version.bugFix);
    metrics.setOs(std::string(os));
    metrics.setVersion(STVNetworkTool::versionForMetrics());
    metrics.bandwidth = 0x100000;
    metrics.setIo_server(STVNetworkTool::ioServerURLString());

    // Without a timer no request goes out.
    if (!timer_) return;
    // Cleared for each cycle, so an earlier failure does not colour this one's result.
    networkErrorOcurred_ = false;
    std::weak_ptr<bool> alive = alive_;
    auto id = environment_.service->sendClientMetrics(
        metrics, client,
        [this, alive, client](const STVSendClientMetricsResponse& response) {
            if (!alive.lock()) return;
            if (response.message() && response.message()->url() && clientManager_)
                clientManager_->newMessageReceived(*response.message());
            auto cycle = std::make_shared<Cycle>();
            // The full count is set before the first device request, so an early answer cannot
            // bring it to zero while others are still to be asked. An empty list completes at
            // once.
            cycle->outstanding = response.deviceStatusArray().size();
            if (cycle->outstanding == 0) {
                completeCycle(cycle);
                return;
            }
            for (const auto& entry : response.deviceStatusArray()) {
                const std::string deviceId = entry.deviceId().value_or("");
                // Carries just the id, so the device is known to the repository before its details
                // arrive, and stays known if they never do.
                auto placeholder = std::make_shared<STVDeviceMetrics>();
                placeholder->setDevice_id(entry.deviceId());
                if (remoteBackupStatusRepository_)
                    remoteBackupStatusRepository_->setDeviceMetrics(placeholder, deviceId);
                if (!timer_) continue;
                const auto& type = entry.deviceType();
                auto metaId = environment_.service->getDeviceMetaWithDeviceId(
                    deviceId, client,
                    [this, alive, cycle, type](const std::optional<STVDeviceMetrics>& record) {
                        if (!alive.lock()) return;
                        // Counted before completeCycle() tests for zero. An answer without a
                        // record counts too.
                        --cycle->outstanding;
                        if (record && remoteBackupStatusRepository_) {
                            auto stored = std::make_shared<STVDeviceMetrics>(*record);
                            // The type comes from the entry in the metrics reply, not from the
                            // device's own record.
                            stored->setDeviceType(type);
                            remoteBackupStatusRepository_->setDeviceMetrics(
                                stored, record->device_id().value_or(""));
                        }
                        completeCycle(cycle);
                    },
                    [this, alive, cycle](const STVError& error) {
                        if (!alive.lock()) return;
                        if (error.code() == 4) {
                            // The device is deliberately not counted down, so outstanding stays
                            // above zero and the cycle cannot apply a partial result. Another
                            // answer of the same cycle then discards the changes in
                            // completeCycle().
                            cycle->abandoned = true;
                            return;
                        }
                        --cycle->outstanding;
                        if (error.domain() == std::string(kSTVServiceErrorDomain) &&
                            error.code() == 2) {
                            // Makes a cycle that would have ended in 4 end in 3. Other errors just
                            // count the device as answered.
                            networkErrorOcurred_ = true;
                        }
                        completeCycle(cycle);
                    });
                if (metaId) requestsIds_.insert(*metaId);
            }
        },
        [this, alive](const STVError&) {
            if (!alive.lock()) return;
            requestsIds_.clear();
            if (status_ != 4) status_ = 3;
            if (remoteBackupStatusRepository_) {
                if (environment_.updateDevices) environment_.updateDevices();
                reschedule();
            }
        });
    if (id) requestsIds_.insert(*id);
}

// Runs after each counted answer and does nothing while answers are missing. With three devices
// the first two calls pass through and the third finds zero, applies the changes and plans the
// next cycle. An abandoned cycle never reaches zero, so a call either applies or discards, not
// both.
void STVBackupStatusManager::completeCycle(const std::shared_ptr<Cycle>& cycle) {
    bool applyDue = false;
    if (cycle->outstanding == 0) {
        requestsIds_.clear();
        // Once 4 is reached, later cycles leave it, so the repository is told of the completed
        // start once rather than after each cycle.
        if (status_ != 4) {
            status_ = networkErrorOcurred_ ? 3 : 4;
            if (status_ == 4 && remoteBackupStatusRepository_)
                remoteBackupStatusRepository_->informDelegateThatInitializationStateChanged();
        }
        applyDue = remoteBackupStatusRepository_ != nullptr;
    }
    if (cycle->abandoned) {
        requestsIds_.clear();
        if (remoteBackupStatusRepository_) remoteBackupStatusRepository_->discardChanges();
        reschedule();
    }
    if (applyDue) {
        // Changes go in before updateDevices runs, so that hook finds the new data in the
        // repository.
        remoteBackupStatusRepository_->applyChanges();
        if (environment_.updateDevices) environment_.updateDevices();
        reschedule();
    }
}

void STVBackupStatusManager::reschedule() {
    // No timer means no further cycle is planned.
    if (!timer_) return;
    timer_->cancel();
    std::weak_ptr<bool> alive = alive_;
    timer_ = environment_.scheduler->after(
        std::chrono::milliseconds(static_cast<int64_t>(currentUpdateInterval_ * 1000.0f)),
        [this, alive] {
            if (alive.lock()) updateBackupStatus();
        });
    // The longer interval applies to the cycle after the one just planned: 40 now, 80 next. The
    // limit is tested before adding, so the last step can pass it by up to 40 seconds. The poller
    // is held back as well while the interval grows.
    if (currentUpdateInterval_ < kMaximalUpdateInterval) {
        currentUpdateInterval_ += 40.0f;
        holdPollerBack();
    }
}
