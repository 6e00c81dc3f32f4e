#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVReachabilityDelegate.h"
#include "connector/IDaemonConnection.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"
#include "platform/Value.h"

class IDeviceConnection;
class IUserConnection;
class STVClientManager;
class STVDeviceManager;
namespace platform {
namespace ipc {
class Server;
}
}  // namespace platform

// The agent's server for every other program of the user: it vends itself on the session bus
// under one of the user's 30 port names, serves the calls on a thread of its own by way of the
// user and device adapters, and sends the adapters' changes, the reachability changes, its own
// availability and the backup-event feed's batches out as notifications. It refuses to start
// when any of the 30 names has an owner already (another agent of this user runs).
class STVDaemonConnection : public IDaemonConnection,
                            public STVReachabilityDelegate,
                            public std::enable_shared_from_this<STVDaemonConnection> {
  public:
    // What the server works with. Empty members stand for the agent's own: the session bus,
    // the current user's name, and the clock and timers of the calling thread's run loop.
    struct Environment {
        std::string busAddress;
        std::optional<std::string> userName;
        std::shared_ptr<platform::Scheduler> scheduler;
        // Calls wait until answerCalls(): the name can be taken before the managers are ready
        // to answer (a stored login restored), so that other programs find the agent at once.
        bool holdCalls = false;
    };

    // The serving server, or nothing when a name was taken or could not be registered.
    static std::shared_ptr<STVDaemonConnection> create(
        std::shared_ptr<STVClientManager> clientManager,
        std::shared_ptr<STVDeviceManager> deviceManager, Environment environment);
    static std::shared_ptr<STVDaemonConnection> create(
        std::shared_ptr<STVClientManager> clientManager,
        std::shared_ptr<STVDeviceManager> deviceManager);
    ~STVDaemonConnection() override;
    STVDaemonConnection(const STVDaemonConnection&) = delete;
    STVDaemonConnection& operator=(const STVDaemonConnection&) = delete;

    // Withdraws the vended object and gives up the name; no notification goes out afterwards.
    // A stopped server is not restarted.
    virtual void stopServer();
    // Lets the calls held since the start through; every call after is answered at once.
    void answerCalls();
    // Sends a batch of the backup-event feed.
    virtual void postSTVEventNotificationWithObject(const platform::Value& userInfo);
    void reachabilityStatusDidChanged(STVReachability& reachability) override;

    IUserConnection* userConnection() const { return userConnection_.get(); }
    IDeviceConnection* deviceConnection() const { return deviceConnection_.get(); }

    std::string distributedNotificationObject() override;
    void performCallback(const std::string& query) override;
    void updateUDIDWithLocation(const std::string& location) override;
    std::optional<std::string> udidWithLocation(const std::string& location) override;
    void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                             const std::string& email, const std::string& password) override;
    void loginWithEmail(const std::string& email, const std::string& password) override;
    void logout() override;
    std::string clientVersion() override;
    std::optional<std::string> lastLoginEmail() override;
    std::optional<std::string> lastPassword() override;
    void sendLog(const std::string& message, int32_t logLevel, bool withBacktrace) override;
    std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> deviceList() override;
    std::optional<STVAccountInfo> accountInfo() override;
    std::shared_ptr<const STVBandwidthOptions> bandwidthOptions() override;
    int32_t currentBandwidth() override;
    void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) override;
    std::shared_ptr<STVCommonInfo> commonInfo() override;
    uint64_t deviceConfiguringStatusAndIDOfCurrentDevice(
        std::optional<std::string>* currentDeviceID,
        std::optional<std::vector<std::string>>* remainDeviceIDs,
        std::optional<STVError>* currentError) override;
    void enableBackupForDevicesWithIDs(
        const std::optional<std::vector<std::string>>& enable,
        const std::optional<std::vector<std::string>>& disable,
        const std::optional<std::map<std::string, STVFolderTree::Node>>& folderTrees) override;
    void userNotifiedAboutWaitingOfAction() override;
    void retryUserAction() override;
    void cancelUserAction() override;
    STVFolderTree::Node getFolderTreeForDeviceWithUID(
        const std::optional<std::string>& uid) override;
    bool isConfigurationUnavailableForDeviceWithID(const std::optional<std::string>& uid) override;
    int32_t previousConfiguringStatus() override;
    void setPreviousConfiguringStatusToConfigured() override;
    bool isServerReachable() override;
    int32_t connectionStatus() override;

    void userConnectionNotificationReceived(const platform::Notification& notification);
    void deviceConnectionNotificationReceived(const platform::Notification& notification);

  protected:
    // A server that serves nothing and posts nowhere, for stand-ins that only record posts.
    STVDaemonConnection();

  private:
    STVDaemonConnection(std::shared_ptr<STVClientManager> clientManager,
                        std::shared_ptr<STVDeviceManager> deviceManager);
    bool setupServer(const Environment& environment);
    void startToObserveUserConnectionNotifications();
    void stopToObserveUserConnectionNotifications();
    void startToObserveDeviceConnectionNotifications();
    void stopToObserveDeviceConnectionNotifications();

    void post(const char* name, const platform::Value& userInfo = {});
    void postDaemonConnectionBecomeAvailableNotification();
    void postDaemonConnectionConnectionStatusChangedNotification();
    void postDeamonConnectionLoginErrorNotification(const platform::Value& error);
    void postDaemonConnectionAccountInfoChangedNotification();
    void postDaemonConnectionAutoLoginUDIDChangedNotification(const platform::Value& userInfo);
    void postNewMessageReceivedNotification(const platform::Value& userInfo);
    void postDeamonConnectionDeviceListChangedNotification();
    void postDeamonConnectionDeviceErrorNotification(const platform::Value& error);
    void postDeamonConnectionDeviceConfigurationStatusChangedNotification();
    void postDeamonConnectionDevicePreviousConfiguringStatusChangedNotification();
    void postBandwidthOptionsChangedNotification(
        const std::shared_ptr<const STVBandwidthOptions>& options);

    std::unique_ptr<IUserConnection> userConnection_;
    std::unique_ptr<IDeviceConnection> deviceConnection_;

    // Guards the server, the notification object and the stored e-mail: calls come on the
    // server's thread, notifications on any.
    mutable std::mutex lock_;
    std::shared_ptr<platform::ipc::Server> serverConnection_;
    std::optional<std::string> distributedNotificationObject_;
    std::optional<std::string> lastLoginEmail_;
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::shared_ptr<platform::Scheduler::Task> becomeAvailableTimer_;

    platform::NotificationCenter::Observation userConnectionNotifications_;
    platform::NotificationCenter::Observation deviceConnectionNotifications_;
    bool reachabilityDelegate_ = false;

    void waitUntilAnswering();
    std::mutex answeringLock_;
    std::condition_variable answeringChanged_;
    bool answering_ = true;
};
