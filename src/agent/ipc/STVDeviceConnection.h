/*
 * Declares an adapter that shares ownership of one device manager at a time and ties a
 * notification subscription to it. A new instance has no manager and observes nothing until
 * setDeviceManager() is called, and passing null brings it back to that state. The destructor ends
 * the subscription, whose handler refers to the adapter by plain pointer.
 */
#pragma once

#include <memory>
#include <vector>

#include "agent/ipc/IDeviceConnection.h"
#include "platform/NotificationCenter.h"

class STVDeviceManager;

// The IPC server's view of the device manager: forwards the calls, applies a device
// transaction as per-device commands, and re-posts the manager's four notifications under its
// own names.
class STVDeviceConnection : public IDeviceConnection {
  public:
    STVDeviceConnection() = default;
    ~STVDeviceConnection() override;
    // The subscription's handler is bound to this instance's address, so a copy could not take it
    // over.
    STVDeviceConnection(const STVDeviceConnection&) = delete;
    STVDeviceConnection& operator=(const STVDeviceConnection&) = delete;

    // Null until a manager is set. The returned pointer shares ownership, so the manager outlives
    // its replacement here for as long as the caller keeps it.
    std::shared_ptr<STVDeviceManager> deviceManager() const { return deviceManager_; }
    // Stops observing the old manager, keeps the new one and observes it.
    void setDeviceManager(std::shared_ptr<STVDeviceManager> deviceManager);

    std::shared_ptr<STVCommonInfo> commonInfo() override;
    std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> deviceList() override;
    std::uint64_t deviceConfiguringStatusAndIDOfCurrentDevice(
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

    // Checks the sender itself, so calling it with another object's notification does nothing.
    void deviceManagerNotificationReceived(const platform::Notification& notification);

  private:
    void startToObserveDeviceManagerNotifications();
    void stopToObserveDeviceManagerNotifications();

    // Declared before the subscription, and so destroyed after it.
    std::shared_ptr<STVDeviceManager> deviceManager_;
    platform::NotificationCenter::Observation deviceManagerNotifications_;
};
