#include "agent/device/STVBackupedDeviceRepositoryAddDeviceActivity.h"

#include "agent/client/STVService.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivity.h"
#include "connector/STVDeviceTools.h"
#include "connector/STVMutableDevice.h"
#include "platform/ComputerName.h"

STVBackupedDeviceRepositoryAddDeviceActivity::STVBackupedDeviceRepositoryAddDeviceActivity(
    std::shared_ptr<STVClient> client, std::shared_ptr<const STVDevice> deviceToStore)
    : STVBackupedDeviceRepositoryActivity(std::move(client)),
      deviceToStore_(std::move(deviceToStore)) {}

STVBackupedDeviceRepositoryAddDeviceActivity::~STVBackupedDeviceRepositoryAddDeviceActivity() {
    cancel();
    releaseSubaction();
}

std::shared_ptr<STVBackupedDeviceRepositoryActivity>
STVBackupedDeviceRepositoryAddDeviceActivity::copy() const {
    auto copied =
        std::make_shared<STVBackupedDeviceRepositoryAddDeviceActivity>(client(), deviceToStore_);
    copied->setActivityDelegate(activityDelegate());
    if (folderTreeToStore_) copied->folderTreeToStore_ = folderTreeToStore_->copy();
    copied->registeredDevice_ = registeredDevice_;
    copied->rulesStored_ = rulesStored_;
    return copied;
}

std::optional<std::string> STVBackupedDeviceRepositoryAddDeviceActivity::deviceNameOfActivity()
    const {
    return nameOf(deviceToStore_);
}

std::vector<std::string> STVBackupedDeviceRepositoryAddDeviceActivity::devicesIDsOfActivity()
    const {
    std::vector<std::string> ids = idsOf(deviceToStore_);
    if (changeRulesSubaction_) {
        for (const auto& id : changeRulesSubaction_->devicesIDsOfActivity()) ids.push_back(id);
    }
    return ids;
}

std::string STVBackupedDeviceRepositoryAddDeviceActivity::registrationName(
    const std::optional<std::string>& volumeName) {
    return volumeName.value_or("") + " on " +
           platform::ComputerName::upperCase(platform::ComputerName::localizedName());
}

STVBackupedDeviceRepositoryAddDeviceActivityDelegate*
STVBackupedDeviceRepositoryAddDeviceActivity::addDelegate() const {
    return dynamic_cast<STVBackupedDeviceRepositoryAddDeviceActivityDelegate*>(activityDelegate());
}

void STVBackupedDeviceRepositoryAddDeviceActivity::activityMethod() {
    if (!deviceToStore_) {
        didFinished();
        return;
    }
    if (registeredDevice_) {
        // A retry: the service knows the device already.
        registered(registeredDevice_);
        return;
    }
    const bool create = !deviceToStore_->serverID();
    auto self = weakSelf<STVBackupedDeviceRepositoryAddDeviceActivity>();
    requestId_ = STVService::defaultService().setDeviceWithClient(
        client(),
        [self, this](const std::optional<std::string>& deviceId) {
            auto keep = self();
            if (!keep) return;
            requestId_.reset();
            if (!deviceId || deviceId->empty()) {
                finishedWithError(STVError(kSTVServiceErrorDomain, 3));
                return;
            }
            auto device = deviceToStore_->mutableCopy();
            device->setLocalID(*deviceId);
            device->setServerID(*deviceId);
            registeredDevice_ = device->copy();
            registered(registeredDevice_);
        },
        [self, this](const STVError& error) {
            auto keep = self();
            if (!keep) return;
            requestId_.reset();
            finishedWithError(error);
        },
        deviceToStore_->serverID().value_or(""), registrationName(deviceToStore_->lastKnownName()),
        create, STVDeviceTools::stringFromDeviceType(deviceToStore_->deviceType()).value_or(""));
}

void STVBackupedDeviceRepositoryAddDeviceActivity::registered(
    const std::shared_ptr<const STVDevice>& device) {
    if (rulesStored_ || !createAndStartSubactionForDevice(device, false))
        finishedWithDevice(device);
}

void STVBackupedDeviceRepositoryAddDeviceActivity::cancelMethod() {
    // Only the own request is withdrawn: rules being sent go on at the service.
    STVBackupedDeviceRepositoryActivity::cancelMethod();
}

bool STVBackupedDeviceRepositoryAddDeviceActivity::createAndStartSubactionForDevice(
    const std::shared_ptr<const STVDevice>& device, bool evenIfNoFoldersToStore) {
    if (!evenIfNoFoldersToStore && !folderTreeToStore_) return false;
    releaseSubaction();
    changeRulesSubaction_ = std::make_shared<STVBackupedDeviceRepositoryChangeRulesActivity>(
        client(), device, folderTreeToStore_);
    changeRulesSubaction_->setActivityDelegate(this);
    changeRulesSubaction_->execute();
    return true;
}

void STVBackupedDeviceRepositoryAddDeviceActivity::releaseSubaction() {
    if (!changeRulesSubaction_) return;
    changeRulesSubaction_->setActivityDelegate(nullptr);
    changeRulesSubaction_.reset();
}

void STVBackupedDeviceRepositoryAddDeviceActivity::setFolderTreeToStore(
    const STVFolderTree::Node& tree) {
    if (isFinished()) return;
    std::shared_ptr<const STVDevice> interrupted;
    if (changeRulesSubaction_) {
        if (changeRulesSubaction_->isExecuted()) {
            interrupted = changeRulesSubaction_->deviceToChange();
            changeRulesSubaction_->setActivityDelegate(nullptr);
            changeRulesSubaction_->cancel();
        }
        releaseSubaction();
    }
    folderTreeToStore_ = tree ? tree->copy() : nullptr;
    if (interrupted) createAndStartSubactionForDevice(interrupted, true);
}

void STVBackupedDeviceRepositoryAddDeviceActivity::finishedWithDevice(
    const std::shared_ptr<const STVDevice>& device) {
    auto handler = STVDeviceInformationHandler::create(device, client(), true);
    if (auto* delegate = addDelegate()) {
        if (handler) {
            delegate->backupedDeviceRepositoryAddDeviceActivityDidFinished(this, device);
        } else {
            delegate->backupedDeviceRepositoryAddDeviceActivityDidFinished(
                this, std::optional<STVError>());
        }
    }
    handler.reset();
    didFinished();
}

void STVBackupedDeviceRepositoryAddDeviceActivity::finishedWithError(
    const std::optional<STVError>& error) {
    if (auto* delegate = addDelegate())
        delegate->backupedDeviceRepositoryAddDeviceActivityDidFinished(this, error);
    didFinished();
}

void STVBackupedDeviceRepositoryAddDeviceActivity::
    backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity) {
    rulesStored_ = true;
    finishedWithDevice(activity->deviceToChange());
}

void STVBackupedDeviceRepositoryAddDeviceActivity::
    backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity*, const STVError& error) {
    finishedWithError(error);
}

void STVBackupedDeviceRepositoryAddDeviceActivity::backupedDeviceRepositoryActivityDidFinished(
    STVBackupedDeviceRepositoryActivity* activity) {
    if (activityDelegate())
        activityDelegate()->backupedDeviceRepositoryActivityDidFinished(activity);
}
