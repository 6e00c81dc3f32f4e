#pragma once

#include <memory>

#include "agent/ipc/IUserConnection.h"
#include "platform/NotificationCenter.h"

class STVClientManager;

// The IPC server's view of the client manager: forwards the calls, answers a three-state
// login status, and re-posts the manager's five notifications under its own names.
class STVUserConnection : public IUserConnection {
  public:
    STVUserConnection() = default;
    ~STVUserConnection() override;
    STVUserConnection(const STVUserConnection&) = delete;
    STVUserConnection& operator=(const STVUserConnection&) = delete;

    std::shared_ptr<STVClientManager> clientManager() const { return clientManager_; }
    // Stops observing the old manager, keeps the new one and observes it.
    void setClientManager(std::shared_ptr<STVClientManager> clientManager);

    void updateUDIDWithLocation(const std::string& location) override;
    std::optional<std::string> udidWithLocation(const std::string& location) override;
    void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                             const std::string& email, const std::string& password) override;
    void loginWithEmail(const std::string& email, const std::string& password) override;
    void logout() override;
    void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) override;
    void performCallback(const std::string& query) override;
    std::optional<STVAccountInfo> currentAccountInfo() override;
    std::shared_ptr<const STVBandwidthOptions> currentBandwidthOptions() override;
    std::uint64_t connectionStatus() override;

    void clientManagerNotificationReceived(const platform::Notification& notification);

  private:
    void startToObserveClientManagerNotifications();
    void stopToObserveClientManagerNotifications();

    std::shared_ptr<STVClientManager> clientManager_;
    platform::NotificationCenter::Observation clientManagerNotifications_;
};
