#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pane/AgentNotificationCenter.h"
#include "pane/IDeviceConnector.h"
#include "pane/IUserConnector.h"
#include "pane/MainQueue.h"
#include "pane/STVAutoLogin.h"

class AgentBus;
class AgentSearch;
class STVDaemonConnectionProxy;

// The settings programs' one link to the user's agent. Its notifications go to the default
// notification centre. It finds the agent among the user's 30
// port names on the session bus (an agent of this user only), relays nine of the agent's
// notifications as local ones (object: the connector as IUserConnector or as IDeviceConnector),
// caches the login status, the device list and the configuring state, and follows the agent's
// death and return by itself.
//
// Main thread only. Every call to the agent waits at most the time limit, and a call that
// times out is tried once more. The agent counts as gone only when its name has no owner: a
// status read that gets no answer keeps the status as it was and is read again a little
// later, and an agent that holds a name but does not answer while it is looked for is looked
// for again, so a busy agent is never taken for one that is not running.
class STVDaemonConnector : public IUserConnector, public IDeviceConnector {
  public:
    struct Environment {
        std::string busAddress;          // empty: the session bus
        std::string userName;            // empty: the current user's
        std::optional<uid_t> agentUser;  // empty: this process's user
        std::chrono::milliseconds timeLimit{10000};
        STVAutoLogin::OpenURL openURL;  // how auto-login pages open
        std::string webSiteURL;         // empty: the setting's
    };

    // Connects at once, without posting.
    explicit STVDaemonConnector(MainQueue& mainQueue);
    STVDaemonConnector(MainQueue& mainQueue, Environment environment);
    ~STVDaemonConnector() override;
    STVDaemonConnector(const STVDaemonConnector&) = delete;
    // After a status read that got no answer.
    static constexpr std::chrono::seconds kStatusRetryDelay{2};
    STVDaemonConnector& operator=(const STVDaemonConnector&) = delete;

    // IUserConnector
    void updateAutoLoginUDIDForLocation(const std::string& location) override;
    std::optional<std::string> autoLoginUdidForLocation(const std::string& location) override;
    void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                             const std::string& email, const std::string& password) override;
    void loginWithEmail(const std::string& email, const std::string& password) override;
    std::optional<STVAccountInfo> accountInfo() override;
    std::shared_ptr<const STVBandwidthOptions> bandwidthOptions() override;
    void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) override;
    void logout() override;
    std::optional<std::string> clientVersion() override;
    std::shared_ptr<STVCommonInfo> commonInfo() override;
    std::optional<std::string> lastLoginEmail() override;
    std::optional<std::string> lastPassword() override;
    std::unique_ptr<STVAutoLogin> getAutoLoginWithLocation(const std::string& location) override;
    uint64_t status() const override { return userConnectorStatus_; }
    bool isAgentBusy() const override { return agentBusy_; }

    // IDeviceConnector
    std::optional<DeviceList> deviceList() override;
    uint64_t currentConfiguringStatus() override { return currentConfiguringStatus_; }
    std::optional<std::string> IDOfDeviceWhichIsConfiguredNow() override;
    std::optional<std::vector<std::string>> IDsOfDevicesWhichWillBeConfigured() override;
    std::optional<STVError> currentError() override;
    bool isAllDevicesWasConfigured() override;
    void applyDeviceTransaction(const STVDeviceTransaction* transaction) override;
    void userNotifiedAboutWaitingOfAction() override;
    void retryUserAction() override;
    void cancelUserAction() override;
    STVFolderTree::Node getFolderTreeForDeviceWithUID(
        const std::optional<std::string>& uid) override;
    void updateDeviceListAndPostNotification(bool post) override;
    bool isConfiguringOfDeviceWithIDInProgress(const std::optional<std::string>& uid) override;
    bool isConfigurationUnavailableForDeviceWithID(const std::optional<std::string>& uid) override;
    int32_t previousConfiguringStatus() override { return previousConfiguringStatus_; }
    void setPreviousConfiguringStatusToConfigured() override;

    // Refreshes; each posts its notification on a change only when asked to.
    void recreateConnectionAndPostNotification(bool post);
    void updateConnectorStatusAndPostNotification(bool post);
    void updateDeviceConfigurationStatusAndPostNotification(bool post);
    void updateDevicePreviousConfiguringStatusAndPostNotification(bool post);

  private:
    // The proxy while the agent is there and has not failed to answer.
    STVDaemonConnectionProxy* proxy() const;
    void connect(bool post, bool lookForAgent);
    void dropConnection();
    void agentLost(const STVDaemonConnectionProxy* lost);
    void startObservingAgent();
    void stopObservingAgent();
    void startObservingAvailability();
    void stopObservingAvailability();
    void userNotificationReceived(const AgentNotificationCenter::Notification& notification);
    void deviceNotificationReceived(const AgentNotificationCenter::Notification& notification);
    void postUser(const char* name, std::shared_ptr<const platform::Value> userInfo = nullptr);
    void postDevice(const char* name, std::shared_ptr<const platform::Value> userInfo = nullptr);

    MainQueue& mainQueue_;
    Environment environment_;
    // Lets work queued for later find out that the connector has gone.
    std::shared_ptr<STVDaemonConnector*> self_;

    std::shared_ptr<AgentBus> bus_;
    std::unique_ptr<AgentSearch> search_;
    std::shared_ptr<STVDaemonConnectionProxy> daemonConnection_;
    std::string distributedNotificationObject_;
    uint64_t userConnectorStatus_ = kUserConnectorStatusNoAgent;
    bool agentBusy_ = false;
    mutable std::mutex deviceListLock_;
    std::optional<DeviceList> deviceList_;  // guarded by deviceListLock_
    std::vector<AgentNotificationCenter::Token> userObservations_;
    std::vector<AgentNotificationCenter::Token> deviceObservations_;
    std::optional<AgentNotificationCenter::Token> availabilityObservation_;
    uint64_t currentConfiguringStatus_ = 0;
    std::optional<std::string> IDOfDeviceWhichIsConfiguredNow_;
    std::optional<std::vector<std::string>> IDsOfDevicesWhichWillBeConfigured_;
    std::optional<STVError> currentConfiguringError_;
    int32_t previousConfiguringStatus_ = 0;
    std::unique_ptr<MainQueue::Timer> statusRetry_;
};
