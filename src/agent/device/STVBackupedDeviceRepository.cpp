/*
 * Runs the queued changes to the account's devices one after another and keeps the maps that
 * answer look-ups by id. A request becomes an activity at the back of activities_, and
 * performNextActivity moves the front one into currentActivity_ and executes it. An activity
 * reports its result first, which updates the maps or calls waitForUser, and its end second, which
 * starts the next one unless the registry is waiting. The queue holds after a failure because the
 * wait flag is already set when the end arrives. retryCurrentActivity, cancelCurrentActivity and
 * cancelAll leave the waiting state.
 */
#include "agent/device/STVBackupedDeviceRepository.h"

#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/device/STVBackupedDeviceRepositoryAddDeviceActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryRemoveDeviceActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryUpdateActivity.h"

STVBackupedDeviceRepository::STVBackupedDeviceRepository(std::shared_ptr<STVClient> client)
    : client_(std::move(client)) {}

STVBackupedDeviceRepository::~STVBackupedDeviceRepository() {
    // The timer's call-back holds a bare pointer to this registry, so it must not outlive it.
    stopAutoretryTimer();
    // No late result may reach a registry that is gone.
    for (const auto& activity : activities_) releaseActivity(activity);
    activities_.clear();
    if (currentActivity_) releaseActivity(currentActivity_);
    currentActivity_.reset();
}

void STVBackupedDeviceRepository::releaseActivity(
    const std::shared_ptr<STVBackupedDeviceRepositoryActivity>& activity) {
    // Cleared before the cancel, so that nothing the activity does while it is withdrawn comes
    // back to the registry. An activity that has not started or has already ended is merely
    // detached, since cancel() ignores it.
    activity->setActivityDelegate(nullptr);
    activity->cancel();
}

STVError STVBackupedDeviceRepository::deviceErrorWithCodeAndDeviceNameAndError(
    int64_t code, const std::optional<std::string>& name, const std::optional<STVError>& cause) {
    // Domain and code must both match: code 2 of another domain is no network failure, and neither
    // is a missing cause.
    const bool isNetwork =
        cause && cause->domain() == std::string(kSTVServiceErrorDomain) && cause->code() == 2;
    return deviceErrorWithCodeAndDeviceNameIsNetwork(code, name, isNetwork);
}

void STVBackupedDeviceRepository::queue(
    std::shared_ptr<STVBackupedDeviceRepositoryActivity> activity) {
    // Set before the start, because an activity can end within execute() and its result would
    // otherwise be lost.
    activity->setActivityDelegate(this);
    activities_.push_back(std::move(activity));
    startNextActivityIfPossible();
}

void STVBackupedDeviceRepository::updateList() {
    // A refresh asked for during the wait is dropped, not queued, and uses up none of the
    // suspicion count.
    if (!client_ || isWaitForUserAction_) return;
    // Read before the count goes down: a rate of 2 makes this refresh and the next one untrusted,
    // and the third is trusted again.
    const bool untrusted = suspicionRate_ >= 1;
    if (suspicionRate_ > 0) --suspicionRate_;
    // Each new refresh may hold the queue again if it fails before a list was ever loaded.
    initializationErrorProcessed_ = false;
    queue(std::make_shared<STVBackupedDeviceRepositoryUpdateActivity>(client_, untrusted));
}

void STVBackupedDeviceRepository::storeDevice(const std::shared_ptr<const STVDevice>& device) {
    if (!device || !client_) return;
    STVDeviceInformationHandler::cleanUpForDevice(*device, *client_);
    queue(std::make_shared<STVBackupedDeviceRepositoryAddDeviceActivity>(client_, device));
}

void STVBackupedDeviceRepository::forgetDevice(const std::shared_ptr<const STVDevice>& device) {
    if (!device || !client_) return;
    queue(std::make_shared<STVBackupedDeviceRepositoryRemoveDeviceActivity>(client_, device));
}

// Prefers to hand the tree to a registration of the same device that is current or queued, which
// then sends the rules itself once the device is registered. Otherwise a rules activity of its own
// is queued for a device the registry knows. An id found in neither place changes nothing.
void STVBackupedDeviceRepository::changeFolders(const STVFolderTree::Node& tree,
                                                const std::optional<std::string>& uid) {
    if (!uid) return;
    auto registrationOf = [&](const std::shared_ptr<STVBackupedDeviceRepositoryActivity>& activity)
        -> STVBackupedDeviceRepositoryAddDeviceActivity* {
        auto* registration =
            dynamic_cast<STVBackupedDeviceRepositoryAddDeviceActivity*>(activity.get());
        if (!registration || !registration->deviceToStore()) return nullptr;
        return registration->deviceToStore()->localID() == uid ? registration : nullptr;
    };
    STVBackupedDeviceRepositoryAddDeviceActivity* target = nullptr;
    if (currentActivity_) target = registrationOf(currentActivity_);
    // The current activity has precedence; after it the earliest queued registration wins.
    for (auto it = activities_.begin(); !target && it != activities_.end(); ++it) {
        target = registrationOf(*it);
    }
    if (target) {
        target->setFolderTreeToStore(tree);
    } else if (auto device = restoreDeviceForUID(uid)) {
        activities_.push_back(std::make_shared<STVBackupedDeviceRepositoryChangeRulesActivity>(
            client_, device, tree));
        activities_.back()->setActivityDelegate(this);
    }
    startNextActivityIfPossible();
}

std::vector<std::string> STVBackupedDeviceRepository::UIDsOfAllBackupedDevices() const {
    std::vector<std::string> ids;
    if (!client_) return ids;
    for (const auto& [id, device] : UIDToBackupedDeviceMapping_) ids.push_back(id);
    return ids;
}

std::shared_ptr<const STVDevice> STVBackupedDeviceRepository::restoreDeviceForUID(
    const std::optional<std::string>& uid) const {
    if (!uid || !client_) return nullptr;
    auto found = UIDToBackupedDeviceMapping_.find(*uid);
    return found == UIDToBackupedDeviceMapping_.end() ? nullptr : found->second;
}

std::shared_ptr<const IDeviceBackupInfo> STVBackupedDeviceRepository::backupInfoForDeviceWithUID(
    const std::optional<std::string>& uid) const {
    if (!uid || !client_) return nullptr;
    auto found = UIDToDeviceBackupInfoMapping_.find(*uid);
    return found == UIDToDeviceBackupInfoMapping_.end() ? nullptr : found->second;
}

// Fills the cache that the activities read through cachedDeviceBackupInfoToUIDMapping(), replacing
// an older entry of the same id. backupInfoForDeviceWithUID does not look here.
void STVBackupedDeviceRepository::saveDeviceBackupInfo(
    const std::shared_ptr<const IDeviceBackupInfo>& info, const std::string& uid) {
    cachedDeviceBackupInfoToUIDMapping_.insert_or_assign(uid, STVCachedDeviceBackupInfo(info));
}

bool STVBackupedDeviceRepository::isWaitedForUserAction(std::optional<STVError>* error) const {
    // The caller's variable stays untouched when there is no wait or no stored error.
    if (isWaitForUserAction_ && currentError_ && error) *error = *currentError_;
    return isWaitForUserAction_;
}

// Gives the first id if the activity names several, and nothing for a device that has no local id
// yet.
std::optional<std::string> STVBackupedDeviceRepository::deviceIDWhichIsConfiguringNow() const {
    if (!currentActivity_) return std::nullopt;
    auto ids = currentActivity_->devicesIDsOfActivity();
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

// Lists the current activity's ids first, then those of the queue in its order. Duplicates stay: a
// device with a running registration and a queued removal appears twice.
std::optional<std::vector<std::string>>
STVBackupedDeviceRepository::deviceIDsWhichWillBeConfigured() const {
    std::vector<std::string> ids;
    if (currentActivity_) ids = currentActivity_->devicesIDsOfActivity();
    for (const auto& activity : activities_) {
        for (const auto& id : activity->devicesIDsOfActivity()) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

void STVBackupedDeviceRepository::userNotifiedAboutWaitingOfAction() {
    // Ends only the automatic retry. The registry keeps waiting, and from here on the user has to
    // retry or cancel.
    stopAutoretryTimer();
}

// Reached from the user and from the timer. An ended activity refuses to execute again, so a copy
// goes to the front of the queue; performNextActivity then lets the failed one go and takes the
// copy, ahead of the work that was queued behind it.
void STVBackupedDeviceRepository::retryCurrentActivity() {
    if (!isWaitForUserAction_) return;
    stopAutoretryTimer();
    // Cleared before performNextActivity, since an activity that ends at once advances the queue
    // only while nobody is waited for.
    isWaitForUserAction_ = false;
    currentError_.reset();
    if (currentActivity_) {
        // Comes before the copy, so that what the activity prepares can go into it.
        currentActivity_->prepareActionIfRetry();
        activities_.push_front(currentActivity_->copy());
        activities_.front()->setActivityDelegate(this);
    }
    performNextActivity();
}

void STVBackupedDeviceRepository::cancelCurrentActivity() {
    if (!isWaitForUserAction_) return;
    stopAutoretryTimer();
    isWaitForUserAction_ = false;
    // Refreshes already in the queue no longer stop it when they fail; updateList() resets this.
    initializationErrorProcessed_ = true;
    currentError_.reset();
    if (currentActivity_) currentActivity_->prepareActionIfCancel();
    performNextActivity();
}

// Drops the running and the queued work without telling the delegate. The device maps stay as they
// were.
void STVBackupedDeviceRepository::cancelAll() {
    for (const auto& activity : activities_) releaseActivity(activity);
    activities_.clear();
    if (currentActivity_) releaseActivity(currentActivity_);
    currentActivity_.reset();
    stopAutoretryTimer();
    isWaitForUserAction_ = false;
    currentError_.reset();
}

void STVBackupedDeviceRepository::startNextActivityIfPossible() {
    if (!currentActivity_ && !isWaitForUserAction_) performNextActivity();
}

// Lets the current activity go, if there is one, and starts the front of the queue. The delegate
// hears of a first start, a following start or, with an empty queue, of the end.
void STVBackupedDeviceRepository::performNextActivity() {
    const bool wasCurrent = currentActivity_ != nullptr;
    if (wasCurrent) {
        // Moved out first, so that the activity no longer counts as current while it is released.
        auto finished = std::move(currentActivity_);
        currentActivity_.reset();
        releaseActivity(finished);
    }
    if (!activities_.empty()) {
        // Must be in place before execute(): results are accepted from the current activity alone,
        // even those that come within the call.
        currentActivity_ = activities_.front();
        activities_.pop_front();
        // Kept for the call: an activity that ends at once has the next one start meanwhile.
        auto running = currentActivity_;
        running->execute();
        if (delegate_) {
            if (wasCurrent) {
                delegate_->backupedDeviceRepositoryDidStartNextActivity(*this);
            } else {
                delegate_->backupedDeviceRepositoryDidStartActivity(*this);
            }
        }
    } else if (delegate_) {
        delegate_->backupedDeviceRepositoryDidFinishActivity(*this);
    }
}

// Compares addresses only, so a late report from an activity that was replaced or cancelled is
// ignored, and so is one from a rules activity running inside a registration.
bool STVBackupedDeviceRepository::isCurrent(
    const STVBackupedDeviceRepositoryActivity* activity) const {
    return activity && activity == currentActivity_.get();
}

void STVBackupedDeviceRepository::waitForUser(STVError error) {
    isWaitForUserAction_ = true;
    currentError_ = std::move(error);
}

void STVBackupedDeviceRepository::startAutoretryTimer() {
    // Keeps at most one retry pending.
    stopAutoretryTimer();
    autoretryActivityTimer_ =
        scheduler_->after(kAutoretryInterval, [this] { retryCurrentActivity(); });
}

void STVBackupedDeviceRepository::stopAutoretryTimer() {
    platform::Scheduler::cancel(autoretryActivityTimer_);
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryActivityDidFinished(
    STVBackupedDeviceRepositoryActivity* activity) {
    // After a failure the result call has already set the wait flag, so the failed activity stays
    // current here for a retry.
    if (isCurrent(activity) && !isWaitForUserAction_) performNextActivity();
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryUpdateActivityDidFinished(
    STVBackupedDeviceRepositoryUpdateActivity* activity, const DeviceMap& newDevices,
    const BackupInfoMap& newBackupInfos) {
    if (!isCurrent(activity)) return;
    // The new list replaces the old one whole: devices missing from it disappear from the
    // registry.
    UIDToBackupedDeviceMapping_ = newDevices;
    UIDToDeviceBackupInfoMapping_ = newBackupInfos;
    initialized_ = true;
    if (delegate_) delegate_->backupedDeviceRepositoryUpdatedSuccessfully(*this);
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryUpdateActivityDidFinished(
    STVBackupedDeviceRepositoryUpdateActivity* activity, const STVError& error) {
    if (!isCurrent(activity)) return;
    // Only a failure before the first loaded list stops the queue. Later the old list remains
    // usable, so the delegate is told and the next activity starts.
    if (!initialized_ && !initializationErrorProcessed_) {
        startAutoretryTimer();
        waitForUser(deviceErrorWithCodeAndDeviceNameAndError(4, std::nullopt, error));
    }
    if (delegate_) delegate_->updatedWithError(*this, error);
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryAddDeviceActivityDidFinished(
    STVBackupedDeviceRepositoryAddDeviceActivity* activity,
    const std::shared_ptr<const STVDevice>& newDevice) {
    if (!isCurrent(activity)) return;
    const auto& asked = activity->deviceToStore();
    // The service may have given the device another id. If "a" was asked for and "b" came back,
    // "a" leaves both maps and "b" enters the device map; its backup info comes with the next
    // refresh.
    if (asked->localID()) {
        UIDToBackupedDeviceMapping_.erase(*asked->localID());
        UIDToDeviceBackupInfoMapping_.erase(*asked->localID());
    }
    if (newDevice && newDevice->localID())
        UIDToBackupedDeviceMapping_[*newDevice->localID()] = newDevice;
    if (delegate_) delegate_->storedDevice(*this, asked, newDevice, activity->folderTreeToStore());
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryAddDeviceActivityDidFinished(
    STVBackupedDeviceRepositoryAddDeviceActivity* activity, const std::optional<STVError>& error) {
    if (!isCurrent(activity)) return;
    // The cause may be absent, as when the device's database could not be made; the error then
    // carries no network mark. waitForUser fills currentError_, which the delegate call below
    // reads.
    waitForUser(
        deviceErrorWithCodeAndDeviceNameAndError(1, activity->deviceNameOfActivity(), error));
    if (delegate_) delegate_->storedDevice(*this, activity->deviceToStore(), *currentError_);
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryChangeRulesActivityDidFinished(
    STVBackupedDeviceRepositoryChangeRulesActivity* activity) {
    if (!isCurrent(activity)) return;
    // The registry keeps no rules itself, so success changes none of its maps.
    if (delegate_)
        delegate_->changedFolders(*this, activity->folderTreeToStore(), activity->deviceToChange());
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryChangeRulesActivityDidFinished(
    STVBackupedDeviceRepositoryChangeRulesActivity* activity, const STVError& error) {
    if (!isCurrent(activity)) return;
    waitForUser(
        deviceErrorWithCodeAndDeviceNameAndError(1, activity->deviceNameOfActivity(), error));
    if (delegate_)
        delegate_->changedFoldersForDervice(*this, activity->deviceToChange(), *currentError_);
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
    STVBackupedDeviceRepositoryRemoveDeviceActivity* activity) {
    if (!isCurrent(activity)) return;
    const std::string id = activity->device()->localID().value_or("");
    // Removed before the delegate is told, so a look-up from within its call no longer finds the
    // device.
    UIDToBackupedDeviceMapping_.erase(id);
    UIDToDeviceBackupInfoMapping_.erase(id);
    if (delegate_) delegate_->removedDeviceWithID(*this, id);
}

void STVBackupedDeviceRepository::backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
    STVBackupedDeviceRepositoryRemoveDeviceActivity* activity, const STVError& error) {
    if (!isCurrent(activity)) return;
    // The device stays in the maps, as the removal did not succeed.
    waitForUser(
        deviceErrorWithCodeAndDeviceNameAndError(2, activity->deviceNameOfActivity(), error));
    if (delegate_)
        delegate_->removedDeviceWithID(*this, activity->device()->localID().value_or(""), error);
}
