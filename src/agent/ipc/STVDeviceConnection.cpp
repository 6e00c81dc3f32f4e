/*
 * Stands between the IPC server and the device manager: calls go down to the manager it holds, and
 * the manager's notifications come back up under other names, with this adapter as the sending
 * object. Without a manager, queries answer with an empty, zero or false value and commands do
 * nothing, so a call needs no check beforehand. Setting a manager begins the observation;
 * replacing it or destroying the adapter ends it. The backup transaction is the one call that
 * reshapes its arguments on the way.
 */
#include "agent/ipc/STVDeviceConnection.h"

#include "agent/device/STVDeviceManager.h"
#include "platform/Value.h"

STVDeviceConnection::~STVDeviceConnection() {
    // The handler captures a bare this, so the subscription has to end before the adapter's
    // members go away.
    stopToObserveDeviceManagerNotifications();
}

void STVDeviceConnection::setDeviceManager(std::shared_ptr<STVDeviceManager> deviceManager) {
    // The old subscription ends while its manager is still held, and the new one starts after the
    // assignment because starting reads deviceManager_. A null manager is allowed: starting then
    // returns at once and the adapter observes nothing.
    stopToObserveDeviceManagerNotifications();
    deviceManager_ = std::move(deviceManager);
    startToObserveDeviceManagerNotifications();
}

void STVDeviceConnection::startToObserveDeviceManagerNotifications() {
    if (!deviceManager_) return;
    deviceManagerNotifications_.start(
        {STVDeviceManager::kSTVDeviceManagerDeviceListChangedNotification,
         STVDeviceManager::kSTVDeviceManagerDeviceErrorNotification,
         STVDeviceManager::kSTVDeviceManagerDeviceConfigurationStatusChangedNotification,
         STVDeviceManager::kSTVDeviceManagerDevicePreviousConfiguringStatusChangedNotification},
        deviceManager_.get(),
        [this](const platform::Notification& n) { deviceManagerNotificationReceived(n); });
}

void STVDeviceConnection::stopToObserveDeviceManagerNotifications() {
    deviceManagerNotifications_.stop();
}

void STVDeviceConnection::deviceManagerNotificationReceived(
    const platform::Notification& notification) {
    // Lets through only what the current manager sends while the subscription is active. A
    // notification from a manager that setDeviceManager() has since replaced fails the address
    // comparison and is dropped.
    if (!deviceManagerNotifications_.isObserving() || !deviceManager_ ||
        notification.object != deviceManager_.get())
        return;
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::string& name = notification.name;
    if (name == STVDeviceManager::kSTVDeviceManagerDeviceListChangedNotification) {
        center.post(kIDeviceConectionDeviceListChangedNotification, this);
    } else if (name == STVDeviceManager::kSTVDeviceManagerDeviceErrorNotification) {
        // An error without a payload is dropped, since listeners would have nothing to show for
        // it; the other three changes are posted without a payload and listeners ask for the new
        // state.
        if (!notification.userInfo) return;
        const platform::Value& error =
            (*notification
                  .userInfo)[STVDeviceManager::kSTVDeviceManagerDeviceErrorNotificationErrorKey];
        // Only a dictionary counts as an error here. It is wrapped again under this adapter's own
        // key, so listeners don't depend on the manager's key.
        if (!error.isDictionary()) return;
        center.post(kIDeviceConectionDeviceErrorNotification, this,
                    std::make_shared<platform::Value>(platform::Value::dictionary(
                        {{kIDeviceConectionDeviceErrorNotificationErrorKey, error}})));
    } else if (name ==
               STVDeviceManager::kSTVDeviceManagerDeviceConfigurationStatusChangedNotification) {
        center.post(kIDeviceConectionDeviceConfigurationStatusChangedNotification, this);
    } else if (name == STVDeviceManager::
                           kSTVDeviceManagerDevicePreviousConfiguringStatusChangedNotification) {
        center.post(kIDeviceConectionDevicePreviousConfiguringStatusChangedNotification, this);
    }
}

std::shared_ptr<STVCommonInfo> STVDeviceConnection::commonInfo() {
    return deviceManager_ ? deviceManager_->commonInfo() : nullptr;
}

std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> STVDeviceConnection::deviceList() {
    return deviceManager_ ? deviceManager_->deviceList()
                          : std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>>{};
}

std::uint64_t STVDeviceConnection::deviceConfiguringStatusAndIDOfCurrentDevice(
    std::optional<std::string>* currentDeviceID,
    std::optional<std::vector<std::string>>* remainDeviceIDs,
    std::optional<STVError>* currentError) {
    // Returning here leaves the three out parameters as the caller set them, so they are not
    // cleared when there is no manager.
    if (!deviceManager_) return 0;
    return deviceManager_->deviceConfiguringStatusAndIDOfCurrentDevice(
        currentDeviceID, remainDeviceIDs, currentError);
}

void STVDeviceConnection::enableBackupForDevicesWithIDs(
    const std::optional<std::vector<std::string>>& enable,
    const std::optional<std::vector<std::string>>& disable,
    const std::optional<std::map<std::string, STVFolderTree::Node>>& folderTrees) {
    if (!deviceManager_) return;
    // Trees are handed on as copies, not as the caller's own nodes, and entries with a null node
    // are left out. Given {A: tree, B: null}, the manager receives a map with A alone.
    std::map<std::string, STVFolderTree::Node> trees;
    if (folderTrees)
        for (const auto& [uid, tree] : *folderTrees)
            if (tree) trees.emplace(uid, tree->copy());
    // An absent list is passed on as an empty one, so the manager can't tell the two apart. With
    // enable absent and disable {A}, it gets {} and {A}.
    deviceManager_->enableBackupForDevicesWithIDs(enable.value_or(std::vector<std::string>{}),
                                                  disable.value_or(std::vector<std::string>{}),
                                                  trees);
}

void STVDeviceConnection::userNotifiedAboutWaitingOfAction() {
    if (deviceManager_) deviceManager_->userNotifiedAboutWaitingOfAction();
}

void STVDeviceConnection::retryUserAction() {
    if (deviceManager_) deviceManager_->retryUserAction();
}

void STVDeviceConnection::cancelUserAction() {
    if (deviceManager_) deviceManager_->cancelUserAction();
}

STVFolderTree::Node STVDeviceConnection::getFolderTreeForDeviceWithUID(
    const std::optional<std::string>& uid) {
    return deviceManager_ ? deviceManager_->getFolderTreeForDeviceWithUID(uid) : nullptr;
}

bool STVDeviceConnection::isConfigurationUnavailableForDeviceWithID(
    const std::optional<std::string>& uid) {
    // Without a manager the answer is false, which means configuration is not reported as
    // unavailable.
    return deviceManager_ && deviceManager_->isConfigurationUnavailableForDeviceWithID(uid);
}

int32_t STVDeviceConnection::previousConfiguringStatus() {
    return deviceManager_ ? deviceManager_->previousConfiguringStatus() : 0;
}

void STVDeviceConnection::setPreviousConfiguringStatusToConfigured() {
    if (deviceManager_) deviceManager_->setPreviousConfiguringStatusToConfigured();
}
