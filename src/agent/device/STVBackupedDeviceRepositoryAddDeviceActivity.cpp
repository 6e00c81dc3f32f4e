/*
 * Registers one volume as a device at the service, sends its folder rules and stores both in the
 * local database. A volume with a server id is sent directly; for a new one the device list is
 * fetched first, so that a device made by an interrupted registration is adopted instead of made
 * twice. registeredAs takes the id, registered starts the rules activity if there is a tree, and
 * finishedWithDevice writes the database and reports. registeredDevice_ and rulesStored_ record
 * the steps done, and a copy made for a retry resumes after them.
 */
#include "agent/device/STVBackupedDeviceRepositoryAddDeviceActivity.h"

#include "agent/client/STVService.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/device/PendingRegistration.h"
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivity.h"
#include "common/STVLogger.h"
#include "connector/STVDeviceTools.h"
#include "connector/STVMutableDevice.h"
#include "platform/ComputerName.h"

STVBackupedDeviceRepositoryAddDeviceActivity::STVBackupedDeviceRepositoryAddDeviceActivity(
    std::shared_ptr<STVClient> client, std::shared_ptr<const STVDevice> deviceToStore)
    : STVBackupedDeviceRepositoryActivity(std::move(client)),
      deviceToStore_(std::move(deviceToStore)) {}

STVBackupedDeviceRepositoryAddDeviceActivity::~STVBackupedDeviceRepositoryAddDeviceActivity() {
    // Called here and not left to the base class, whose destructor could no longer reach this
    // class's cancelMethod.
    cancel();
    releaseSubaction();
}

std::shared_ptr<STVBackupedDeviceRepositoryActivity>
STVBackupedDeviceRepositoryAddDeviceActivity::copy() const {
    auto copied =
        std::make_shared<STVBackupedDeviceRepositoryAddDeviceActivity>(client(), deviceToStore_);
    copied->setActivityDelegate(activityDelegate());
    // The tree is copied, so a later change to one activity's selection leaves the other's alone.
    if (folderTreeToStore_) copied->folderTreeToStore_ = folderTreeToStore_->copy();
    // These two decide where a retry resumes. If the rules failed, only they are sent again; if
    // the database failed after them, only the database step is repeated.
    copied->registeredDevice_ = registeredDevice_;
    copied->rulesStored_ = rulesStored_;
    return copied;
}

std::optional<std::string> STVBackupedDeviceRepositoryAddDeviceActivity::deviceNameOfActivity()
    const {
    return deviceNameOf(deviceToStore_);
}

std::vector<std::string> STVBackupedDeviceRepositoryAddDeviceActivity::devicesIDsOfActivity()
    const {
    std::vector<std::string> ids = idsOf(deviceToStore_);
    if (changeRulesSubaction_) {
        for (const auto& id : changeRulesSubaction_->devicesIDsOfActivity()) ids.push_back(id);
    }
    return ids;
}

// Builds the name the service shows, such as "Photos on STUDIO" for the volume Photos on the
// computer studio. The registration record and the request both use it, and they must agree for an
// interrupted registration to be recognised.
std::string STVBackupedDeviceRepositoryAddDeviceActivity::registrationName(
    const std::optional<std::string>& volumeName) {
    return volumeName.value_or("") + " on " +
           platform::ComputerName::upperCase(platform::ComputerName::localizedName());
}

STVBackupedDeviceRepositoryAddDeviceActivityDelegate*
STVBackupedDeviceRepositoryAddDeviceActivity::addDelegate() const {
    // Null when no delegate is set or when it takes only the end of an activity; the result is
    // then skipped, but didFinished still runs.
    return dynamic_cast<STVBackupedDeviceRepositoryAddDeviceActivityDelegate*>(activityDelegate());
}

void STVBackupedDeviceRepositoryAddDeviceActivity::activityMethod() {
    // Without a device there is no result to report, only the end.
    if (!deviceToStore_) {
        didFinished();
        return;
    }
    if (registeredDevice_) {
        // A retry: the service knows the device already.
        registered(registeredDevice_);
        return;
    }
    // The service hears of the volume only once its database can be made (the folder is there
    // and the user's alone). A known device's id goes into it now, so that an answer that never
    // comes leaves the volume known by that id.
    if (!STVDeviceInformationHandler::create(deviceToStore_, client(), true)) {
        finishedWithError(std::nullopt);
        return;
    }
    // A device with a server id is updated under that id, so no second one can arise and neither
    // list nor record is needed.
    if (deviceToStore_->serverID()) {
        sendSetDevice();
    } else {
        listDevicesBeforeRegistering();
    }
}

std::optional<std::string> STVBackupedDeviceRepositoryAddDeviceActivity::databasePath() const {
    return STVDeviceInformationHandler::dbFilePathForMountPoint(
        deviceToStore_->lastKnownMountPoint(),
        client() ? std::optional<std::string>(client()->accountId()) : std::nullopt,
        deviceToStore_->specificMacFileSystem());
}

void STVBackupedDeviceRepositoryAddDeviceActivity::listDevicesBeforeRegistering() {
    // The call-backs use the bare pointer only after the lock has succeeded, and the lock keeps
    // the activity alive until they return.
    auto self = weakSelf<STVBackupedDeviceRepositoryAddDeviceActivity>();
    requestId_ = STVService::defaultService().getDeviceListWithClient(
        client(),
        [self, this](const std::vector<STVDeviceInfo>& devices) {
            auto keep = self();
            if (!keep) return;
            requestId_.reset();
            registerOrAdopt(devices);
        },
        [self, this](const STVError& error) {
            auto keep = self();
            if (!keep) return;
            requestId_.reset();
            finishedWithError(error);
        });
}

// Decides between adopting a device and making a new one. A record that fits this volume and name
// is compared with the service's list; a match is taken over without a request. In the other cases
// a new record is written and the registration is sent.
void STVBackupedDeviceRepositoryAddDeviceActivity::registerOrAdopt(
    const std::vector<STVDeviceInfo>& devices) {
    const auto path = databasePath();
    if (!path) {
        finishedWithError(std::nullopt);
        return;
    }
    const std::string mountPoint = deviceToStore_->lastKnownMountPoint().value_or("");
    const auto name = registrationName(deviceToStore_->lastKnownName());
    const auto volume = PendingRegistration::volumeAt(mountPoint);
    if (const auto pending = PendingRegistration::read(*path)) {
        if (!PendingRegistration::isFor(*pending, name, volume)) {
            // Written for another volume or name, by an earlier version, or by whoever handed
            // the stick over: it is replaced below.
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelWarn, deviceToStore_->localID().value_or(""),
                "The registration record beside the database of the volume at " + mountPoint +
                    " was not written for this volume as \"" + name +
                    "\": no device is taken for it, the volume is registered anew",
                false);
        } else if (const auto made = PendingRegistration::deviceMadeBy(
                       *pending, name, volume, devices, PendingRegistration::registeredHere())) {
            STVLogger::defaultLogger().logWithLevel(STVLogLevelInfo, *made,
                                                    "An interrupted registration of \"" +
                                                        pending->name + "\" made this device; " +
                                                        "the volume at " + mountPoint + " takes it",
                                                    false);
            registeredAs(*made);
            return;
        }
    }
    // Written before the request: if the agent ends before the answer, the record is what lets the
    // next attempt find the device. If it cannot be written, nothing is sent.
    if (!PendingRegistration::write(*path, PendingRegistration::recordFor(name, volume, devices))) {
        finishedWithError(std::nullopt);
        return;
    }
    sendSetDevice();
}

void STVBackupedDeviceRepositoryAddDeviceActivity::sendSetDevice() {
    const bool create = !deviceToStore_->serverID();
    auto self = weakSelf<STVBackupedDeviceRepositoryAddDeviceActivity>();
    requestId_ = STVService::defaultService().setDeviceWithClient(
        client(),
        [self, this](const std::optional<std::string>& deviceId) {
            auto keep = self();
            if (!keep) return;
            requestId_.reset();
            // An answer without an id is a failure, since the device could not be addressed later.
            // Code 3 differs from the code 2 that the registry treats as a network failure.
            if (!deviceId || deviceId->empty()) {
                finishedWithError(STVError(kSTVServiceErrorDomain, 3));
                return;
            }
            registeredAs(*deviceId);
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

void STVBackupedDeviceRepositoryAddDeviceActivity::registeredAs(const std::string& deviceId) {
    // Known from now on as this volume's: no interrupted registration of a volume of the same
    // name takes it.
    PendingRegistration::noteRegisteredHere(deviceId);
    auto device = deviceToStore_->mutableCopy();
    // Both ids become the one the service returned, replacing a different local id the device may
    // have had.
    device->setLocalID(deviceId);
    device->setServerID(deviceId);
    // Kept before the rules are sent, so a retry after any later failure does not register again.
    registeredDevice_ = device->copy();
    registered(registeredDevice_);
}

void STVBackupedDeviceRepositoryAddDeviceActivity::registered(
    const std::shared_ptr<const STVDevice>& device) {
    // Finishes at once if the rules are already stored or there is no tree. Otherwise the rules
    // activity is running and its result call continues the work.
    if (rulesStored_ || !createAndStartSubactionForDevice(device, false))
        finishedWithDevice(device);
}

void STVBackupedDeviceRepositoryAddDeviceActivity::cancelMethod() {
    // Only the own request is withdrawn: rules being sent go on at the service.
    STVBackupedDeviceRepositoryActivity::cancelMethod();
}

// Returns whether a rules activity was started; if not, the caller has to finish. With
// evenIfNoFoldersToStore a missing tree is sent too, which setFolderTreeToStore needs when it
// replaces a running one.
bool STVBackupedDeviceRepositoryAddDeviceActivity::createAndStartSubactionForDevice(
    const std::shared_ptr<const STVDevice>& device, bool evenIfNoFoldersToStore) {
    if (!evenIfNoFoldersToStore && !folderTreeToStore_) return false;
    releaseSubaction();
    changeRulesSubaction_ = std::make_shared<STVBackupedDeviceRepositoryChangeRulesActivity>(
        client(), device, folderTreeToStore_);
    // Set before execute(), as the rules may be finished within that call.
    changeRulesSubaction_->setActivityDelegate(this);
    changeRulesSubaction_->execute();
    return true;
}

void STVBackupedDeviceRepositoryAddDeviceActivity::releaseSubaction() {
    if (!changeRulesSubaction_) return;
    // Someone else may still hold the rules activity, so it must not keep a pointer to this one.
    changeRulesSubaction_->setActivityDelegate(nullptr);
    changeRulesSubaction_.reset();
}

// Takes a new selection while the activity is waiting or running. Before the rules are sent it is
// just kept for later; if they are being sent, that activity is cancelled and another sends the
// new tree for the same device.
void STVBackupedDeviceRepositoryAddDeviceActivity::setFolderTreeToStore(
    const STVFolderTree::Node& tree) {
    if (isFinished()) return;
    std::shared_ptr<const STVDevice> interrupted;
    if (changeRulesSubaction_) {
        if (changeRulesSubaction_->isExecuted()) {
            interrupted = changeRulesSubaction_->deviceToChange();
            // Detached first, so that the replaced activity cannot finish this one.
            changeRulesSubaction_->setActivityDelegate(nullptr);
            changeRulesSubaction_->cancel();
        }
        releaseSubaction();
    }
    folderTreeToStore_ = tree ? tree->copy() : nullptr;
    // Started even for an empty tree: the cancelled activity will not report, and without a
    // successor this registration would never end.
    if (interrupted) createAndStartSubactionForDevice(interrupted, true);
}

// Last step: writes the device and its selection to the database and then reports. If the database
// fails, the registration record stays and the result is an error without a cause, although the
// service already knows the device.
void STVBackupedDeviceRepositoryAddDeviceActivity::finishedWithDevice(
    const std::shared_ptr<const STVDevice>& device) {
    // The selection is stored with the device row: once the volume counts as backed up, an
    // agent that ends before the device's workers apply the selection finds it at its start.
    auto handler = STVDeviceInformationHandler::create(
        device, client(), true, STVDeviceDatabaseConnection::FileCheck::kFull, folderTreeToStore_);
    // The database knows the device now: nothing is left to adopt.
    if (handler) PendingRegistration::remove(handler->deviceDBConnection()->dbFilePath());
    if (auto* delegate = addDelegate()) {
        if (handler) {
            delegate->backupedDeviceRepositoryAddDeviceActivityDidFinished(this, device);
        } else {
            delegate->backupedDeviceRepositoryAddDeviceActivityDidFinished(
                this, std::optional<STVError>());
        }
    }
    // Let go before the end is reported, because the registry may start the next activity within
    // didFinished.
    handler.reset();
    didFinished();
}

// Reports the result before the end, so the registry is already waiting when didFinished reaches
// it. An empty error means that the cause was local and not an answer of the service.
void STVBackupedDeviceRepositoryAddDeviceActivity::finishedWithError(
    const std::optional<STVError>& error) {
    if (auto* delegate = addDelegate())
        delegate->backupedDeviceRepositoryAddDeviceActivityDidFinished(this, error);
    didFinished();
}

void STVBackupedDeviceRepositoryAddDeviceActivity::
    backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity) {
    // Set before the database step, so that a retry after its failure does not send the rules
    // again.
    rulesStored_ = true;
    finishedWithDevice(activity->deviceToChange());
}

void STVBackupedDeviceRepositoryAddDeviceActivity::
    backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity*, const STVError& error) {
    // rulesStored_ stays false while registeredDevice_ is set, so a retry sends the rules alone.
    finishedWithError(error);
}

// Passes on the end of the rules activity, not of this one. The registry ignores it because that
// activity is never its current one; didFinished reports this activity's own end. The delegate may
// already be cleared by then, hence the check.
void STVBackupedDeviceRepositoryAddDeviceActivity::backupedDeviceRepositoryActivityDidFinished(
    STVBackupedDeviceRepositoryActivity* activity) {
    if (activityDelegate())
        activityDelegate()->backupedDeviceRepositoryActivityDidFinished(activity);
}
