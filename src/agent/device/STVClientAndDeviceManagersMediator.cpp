/*
 * Carries the current client from the client manager to the device manager and ties the life of
 * the status report to it. Setting either manager, or a status notification from the client
 * manager, leads to updateDeviceManager, which passes the client on and then starts, refreshes or
 * stops the report. The observation is bound to one client manager, so it is removed and added
 * again around a replacement.
 */
#include "agent/device/STVClientAndDeviceManagersMediator.h"

#include "agent/client/STVBackupStatusManager.h"
#include "agent/client/STVClientManager.h"
#include "agent/client/STVRemoteBackupStatusRepository.h"
#include "agent/device/STVDeviceManager.h"

namespace {

// The status report reads the devices through its environment, which keeps the client folder
// free of the device manager.
STVBackupStatusManager::Environment statusReportEnvironment(
    const std::shared_ptr<STVDeviceManager>& devices) {
    STVBackupStatusManager::Environment environment;
    if (!devices) return environment;
    // Each callback holds a shared pointer, so the device manager lives at least as long as the
    // environment or a copy of it.
    environment.lastCommonInfoUpdateDate = [devices] {
        return devices->lastCommonInfoUpdateDate();
    };
    environment.deviceMetrics = [devices] { return devices->deviceMetrics(); };
    environment.updateDevices = [devices] { devices->updateSomething(); };
    return environment;
}

}  // namespace

STVClientAndDeviceManagersMediator::STVClientAndDeviceManagersMediator() = default;

STVClientAndDeviceManagersMediator::~STVClientAndDeviceManagersMediator() {
    // The observer captures this, so it goes first; the report is then stopped before this object
    // lets go of the managers it works with.
    stopObservingClientManager();
    if (backupStatusManager_) backupStatusManager_->stop();
    backupStatusManager_.reset();
    clientManager_.reset();
    deviceManager_.reset();
}

void STVClientAndDeviceManagersMediator::setClientManager(
    std::shared_ptr<STVClientManager> clientManager) {
    // The observation names the old manager as its object and has to end before that pointer is
    // replaced.
    stopObservingClientManager();
    clientManager_ = std::move(clientManager);
    updateDeviceManager();
    startObservingClientManager();
}

void STVClientAndDeviceManagersMediator::setDeviceManager(
    std::shared_ptr<STVDeviceManager> deviceManager) {
    deviceManager_ = std::move(deviceManager);
    updateDeviceManager();
}

void STVClientAndDeviceManagersMediator::startObservingClientManager() {
    // The flag keeps a second call from adding a second observer whose token would overwrite the
    // first.
    if (clientManagerNotificationObserved_ || !clientManager_) return;
    clientManagerNotificationObserved_ = true;
    observation_ = platform::NotificationCenter::defaultCenter().addObserver(
        STVClientManager::kSTVClientManagerStatusChangedNotification, clientManager_.get(),
        [this](const platform::Notification& notification) {
            clientManagerNotificationReceived(notification);
        });
}

void STVClientAndDeviceManagersMediator::stopObservingClientManager() {
    if (!clientManagerNotificationObserved_) return;
    clientManagerNotificationObserved_ = false;
    platform::NotificationCenter::defaultCenter().removeObserver(observation_);
    observation_ = 0;
}

void STVClientAndDeviceManagersMediator::clientManagerNotificationReceived(
    const platform::Notification& notification) {
    // Only the manager held now may trigger an update; a notification from a replaced one is
    // dropped.
    if (!clientManager_ || notification.object != clientManager_.get() ||
        notification.name != STVClientManager::kSTVClientManagerStatusChangedNotification ||
        !clientManagerNotificationObserved_) {
        return;
    }
    updateDeviceManager();
}

void STVClientAndDeviceManagersMediator::updateDeviceManager() {
    std::shared_ptr<STVClient> client;
    if (clientManager_ && deviceManager_) {
        client = clientManager_->currentClient();
        // A null client is passed on too, which is how a logout reaches the device manager.
        deviceManager_->setClient(client);
    }
    if (client) {
        if (backupStatusManager_) {
            backupStatusManager_->updateNow();
        } else {
            backupStatusManager_ = std::make_unique<STVBackupStatusManager>(
                clientManager_, statusReportEnvironment(deviceManager_));
            backupStatusManager_->startWithRemoteBackupStatusRepository(
                &STVRemoteBackupStatusRepository::sharedRepository());
        }
    } else if (backupStatusManager_) {
        // With no client, or with one of the managers unset, the report is stopped before it is
        // destroyed, and the next client gets a new one.
        backupStatusManager_->stop();
        backupStatusManager_.reset();
    }
}
