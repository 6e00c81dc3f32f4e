#pragma once

#include <memory>

#include "platform/NotificationCenter.h"

class STVBackupStatusManager;
class STVClientManager;
class STVDeviceManager;

// Joins the login session and the device list without either knowing the other: on every
// status change of the client manager it hands the current client to the device manager, and
// runs the backup status report while a client is logged in. It keeps no lock: it runs on the
// thread that posts the client manager's notifications and on the one that sets the managers.
class STVClientAndDeviceManagersMediator {
  public:
    STVClientAndDeviceManagersMediator();
    ~STVClientAndDeviceManagersMediator();
    STVClientAndDeviceManagersMediator(const STVClientAndDeviceManagersMediator&) = delete;
    STVClientAndDeviceManagersMediator& operator=(const STVClientAndDeviceManagersMediator&) =
        delete;

    void setClientManager(std::shared_ptr<STVClientManager> clientManager);
    void setDeviceManager(std::shared_ptr<STVDeviceManager> deviceManager);
    const std::shared_ptr<STVClientManager>& clientManager() const { return clientManager_; }
    const std::shared_ptr<STVDeviceManager>& deviceManager() const { return deviceManager_; }
    // The report while a client is logged in.
    STVBackupStatusManager* backupStatusManager() const { return backupStatusManager_.get(); }

    void clientManagerNotificationReceived(const platform::Notification& notification);

  private:
    void startObservingClientManager();
    void stopObservingClientManager();
    void updateDeviceManager();

    std::shared_ptr<STVClientManager> clientManager_;
    std::shared_ptr<STVDeviceManager> deviceManager_;
    std::unique_ptr<STVBackupStatusManager> backupStatusManager_;
    bool clientManagerNotificationObserved_ = false;
    platform::NotificationCenter::Token observation_ = 0;
};
