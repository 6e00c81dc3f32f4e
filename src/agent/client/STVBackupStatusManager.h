#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/client/STVDeviceMetrics.h"
#include "agent/client/STVReachabilityDelegate.h"
#include "platform/Scheduler.h"

class STVClientManager;
class STVReachability;
class STVRemoteBackupStatusRepository;
class STVService;

// While a client is logged in, reports to the account service in cycles who the agent is and
// how each backed-up volume stands, and learns in return the account's devices and what the
// service holds for each: one metrics message, then one metadata request per listed device,
// whose records the remote backup status repository receives. Cycles follow one another after
// 40, 80, 120 ... up to 1,200 s; a change of the account's backup totals brings the cadence
// back to 40 s. Everything runs on the main thread.
class STVBackupStatusManager : public STVReachabilityDelegate {
  public:
    using Clock = platform::Scheduler::WallClock;

    // What the report works with. Empty members stand for the agent's own: the main loop's
    // scheduler, the request service and the shared reachability monitor. A test may bring a
    // scheduler in virtual time.
    struct Environment {
        std::shared_ptr<platform::Scheduler> scheduler;
        STVService* service = nullptr;
        STVReachability* reachability = nullptr;
        // What the report reads from and asks of the devices, handed in by whoever knows them:
        // when the totals over all devices last changed, the metrics of the backed-up volumes,
        // and a refresh of the account's device list. Empty ones stand for no devices.
        std::function<std::optional<Clock::time_point>()> lastCommonInfoUpdateDate;
        std::function<std::vector<STVDeviceMetrics>()> deviceMetrics;
        std::function<void()> updateDevices;
    };

    static constexpr float kInitialUpdateInterval = 40.0f;
    static constexpr float kMaximalUpdateInterval = 1200.0f;

    explicit STVBackupStatusManager(std::shared_ptr<STVClientManager> clientManager);
    STVBackupStatusManager(std::shared_ptr<STVClientManager> clientManager,
                           Environment environment);
    ~STVBackupStatusManager() override;
    STVBackupStatusManager(const STVBackupStatusManager&) = delete;
    STVBackupStatusManager& operator=(const STVBackupStatusManager&) = delete;

    // Nothing without a repository or when one is attached already.
    void startWithRemoteBackupStatusRepository(STVRemoteBackupStatusRepository* repository);
    void stop();

    // What the remote backup status repository reads of an attached report (a test may stand
    // in for the report).
    virtual int32_t status() const { return status_; }
    virtual void setNetworkErrorProcessed();
    // Replaces a scheduled cycle by one 0.1 s from now.
    virtual void updateNow();
    void reachabilityStatusDidChanged(STVReachability& reachability) override;

    void pollRepository();
    void updateBackupStatus();

    float currentUpdateInterval() const { return currentUpdateInterval_; }

  private:
    struct Cycle;
    void completeCycle(const std::shared_ptr<Cycle>& cycle);
    void reschedule();
    void holdPollerBack();
    void startPoller(std::chrono::milliseconds first);

    Environment environment_;
    float currentUpdateInterval_ = kInitialUpdateInterval;
    std::shared_ptr<platform::Scheduler::Task> timer_;
    std::shared_ptr<platform::Scheduler::Task> pollerTimer_;
    std::shared_ptr<STVClientManager> clientManager_;
    Clock::time_point initDate_;
    int32_t status_ = 0;
    bool networkErrorOcurred_ = false;
    STVRemoteBackupStatusRepository* remoteBackupStatusRepository_ = nullptr;
    std::set<std::string> requestsIds_;
    bool joinedReachability_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
