#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "connector/IDaemonConnection.h"
#include "platform/Value.h"

class AgentBus;

// The agent's vended object, called over the bus. Every call waits at most the time limit. A
// call that gets no answer in time is sent once more: a live agent may be busy with a long
// task. When the second try times out too, the call answers none, 0 or false and says so
// (lastCallTimedOut); the proxy stays, for the agent still holds its name. A call that finds
// the agent gone (its name has no owner, or the bus went) loses the proxy: `lost` is called
// once, and from then on every call answers at once with none, 0 or false, as a call without
// an agent does. An answer of the wrong kind also reads as none.
class STVDaemonConnectionProxy : public IDaemonConnection {
  public:
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{10000};

    STVDaemonConnectionProxy(std::shared_ptr<AgentBus> bus, std::chrono::milliseconds timeLimit,
                             std::function<void()> lost);

    bool isLost() const { return lost_; }
    // The last call got no answer in either try.
    bool lastCallTimedOut() const { return lastCallTimedOut_; }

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

  private:
    // The method's results; nothing when the call failed.
    std::optional<std::vector<platform::Value>> call(std::string_view member,
                                                     std::vector<platform::Value> arguments = {});
    // The first result, null when there is none.
    platform::Value result(std::string_view member, std::vector<platform::Value> arguments = {});

    std::shared_ptr<AgentBus> bus_;
    std::chrono::milliseconds timeLimit_;
    std::function<void()> lostHandler_;
    bool lost_ = false;
    bool lastCallTimedOut_ = false;
};
