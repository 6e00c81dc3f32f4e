/*
 * Merges what is known about each device, from the mounted volumes, the account's registry, the
 * backup manager and the service's metrics, into one entry per UID, and posts notifications when
 * the list or the configuring status changes. A new client replaces the three components as a set;
 * their callbacks and the user's commands lead back to updateInformationForDeviceWithUID, which
 * rebuilds one entry and starts or stops that device's backup. Commands move to the main thread,
 * while the component pointers, the entry map, the totals and the delayed post have a lock each.
 * Work queued for later checks a weak token that expires with the manager.
 */
#include "agent/device/STVDeviceManager.h"

#include <algorithm>

#include "agent/backup/OperationNotifications.h"
#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/backup/STVBackupManager.h"
#include "agent/client/STVClient.h"
#include "agent/client/STVRemoteBackupStatusRepository.h"
#include "agent/device/STVBackupedDeviceRepository.h"
#include "agent/device/STVDiskEjector.h"
#include "agent/device/STVMountedDeviceSource.h"
#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceBackupInfo.h"
#include "connector/STVMutableDeviceWithBackupInfo.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "platform/VolumeSpace.h"

// A snapshot of the shared pointers taken under componentsLock_, so a caller can go on working
// with its components while another thread replaces them. During a client change the client can be
// set while the other three are still null, so each pointer is tested by itself.
struct STVDeviceManager::Components {
    std::shared_ptr<STVClient> client;
    std::shared_ptr<STVBackupManager> backupManager;
    std::shared_ptr<STVMountedDeviceSource> source;
    std::shared_ptr<STVBackupedDeviceRepository> registry;
};

namespace {

// Kept across calls of commonInfo for the whole process.
int64_t previousTotalToBackupCount = 0;
// The completed figures lag behind on purpose of the rule in commonInfo: they are renewed only
// when two calls in a row count the same total.
int64_t previousCompletedCount = 0;
int64_t previousCompletedSize = 0;

// An object that already is an STVDevice is passed through as it is; another IDevice is converted
// into a new one, and null stays null.
std::shared_ptr<const STVDevice> asDevice(const std::shared_ptr<const IDevice>& device) {
    if (!device) return nullptr;
    if (auto stored = std::dynamic_pointer_cast<const STVDevice>(device)) return stored;
    return std::make_shared<STVDevice>(device.get());
}

}  // namespace

STVDeviceManager::STVDeviceManager() {
    // The observer holds only a weak reference to the token, so it does not prolong the manager's
    // life and does nothing once the token is gone.
    std::weak_ptr<bool> alive = alive_;
    progressObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kCurrentProcessingFileChangedNotification, nullptr,
        [this, alive](const platform::Notification& notification) {
            if (alive.lock()) currentProcessingFileChanged(notification);
        });
    STVRemoteBackupStatusRepository::sharedRepository().setDelegate(this);
    ejector_ = std::make_unique<STVDiskEjector>();
    ejector_->setEventReceiver(this);
    // With a null client this creates no components, but it sets the starting status, empties the
    // list and posts the first notifications.
    recreateComponents(nullptr);
}

STVDeviceManager::~STVDeviceManager() {
    // The ejector loses its receiver before it is destroyed, so its end cannot call into a manager
    // that is being taken down.
    ejector_->setEventReceiver(nullptr);
    ejector_.reset();
    auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
    // The repository is shared by the process, and another manager may have become its delegate in
    // the meantime; that one must stay registered.
    if (repository.delegate() == this) repository.setDelegate(nullptr);
    platform::NotificationCenter::defaultCenter().removeObserver(progressObserver_);
    // From here on, queued blocks that test the token return without touching the manager.
    alive_.reset();
    // Passing the present client leaves client_ as it is. Only the components are shut down,
    // without the list update and the notifications that recreateComponents would add.
    releaseComponents(client());
    std::lock_guard lock(notUrgentPostDeviceListChangedNotificationTimerLock_);
    platform::Scheduler::cancel(notUrgentPostDeviceListChangedNotificationTimer_);
}

STVDeviceManager::Components STVDeviceManager::components() const {
    std::lock_guard lock(componentsLock_);
    return {client_, backupManager_, mountedDeviceSource_, backupedDevicesRepository_};
}

// Work runs inline on the main thread and is queued from other threads. An outside caller
// therefore returns before the work is done, while commands nested inside main-thread work keep
// their order.
void STVDeviceManager::onMain(std::function<void()> work) {
    if (platform::Thread::isMainThread()) {
        work();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    platform::RunLoop::main().perform([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
}

void STVDeviceManager::onMainAndWait(const std::function<void()>& work) {
    if (platform::Thread::isMainThread()) {
        work();
        return;
    }
    // The caller is blocked until the work ends, which is why the work may refer to the caller's
    // local variables. Calling this while holding a lock that the main thread needs would leave
    // both waiting.
    platform::RunLoop::main().performAndWait(work);
}

std::shared_ptr<STVBackupManager> STVDeviceManager::backupManager() const {
    return components().backupManager;
}

std::shared_ptr<STVMountedDeviceSource> STVDeviceManager::mountedDeviceSource() const {
    return components().source;
}

std::shared_ptr<STVBackupedDeviceRepository> STVDeviceManager::backupedDevicesRepository() const {
    return components().registry;
}

// MARK: client and components

void STVDeviceManager::setClient(std::shared_ptr<STVClient> client) {
    onMain([this, client] {
        // Clients are compared by pointer. Setting the same one again leaves running backups and
        // queued registry activities alone.
        if (this->client() == client) return;
        recreateComponents(client);
    });
}

std::shared_ptr<STVClient> STVDeviceManager::client() const {
    std::lock_guard lock(componentsLock_);
    return client_;
}

// Swaps the client and empties the component pointers in one locked step, then shuts the old
// components down from the local snapshot. The shutdown runs outside the lock because a component
// that calls back during it may need components().
void STVDeviceManager::releaseComponents(std::shared_ptr<STVClient> newClient) {
    Components old;
    {
        std::lock_guard lock(componentsLock_);
        old = {client_, backupManager_, mountedDeviceSource_, backupedDevicesRepository_};
        client_ = std::move(newClient);
        backupManager_.reset();
        mountedDeviceSource_.reset();
        backupedDevicesRepository_.reset();
    }
    if (old.backupManager) {
        // The delegate is cleared before the stop, so the ending backups no longer report to this
        // manager. The registry below follows the same order, delegate first and then cancelAll.
        old.backupManager->setDelegate(nullptr);
        old.backupManager->stop();
    }
    if (old.source) old.source->setDelegate(nullptr);
    if (old.registry) {
        old.registry->setDelegate(nullptr);
        old.registry->cancelAll();
    }
}

void STVDeviceManager::recreateComponents(std::shared_ptr<STVClient> client) {
    releaseComponents(client);

    // 0 means not decided yet for this client. It becomes 2 at once if the client was configured
    // before; otherwise the first successful registry update decides between 1 and 2.
    previousConfiguringStatusForCurrentClient_ = 0;
    if (client) {
        if (client->isDevicesForClientConfigured()) previousConfiguringStatusForCurrentClient_ = 2;
        auto backupManager = std::make_shared<STVBackupManager>(client);
        backupManager->setDelegate(this);
        backupManager->start();
        auto source = std::make_shared<STVMountedDeviceSource>(client);
        source->setDelegate(this);
        auto registry = std::make_shared<STVBackupedDeviceRepository>(client);
        registry->setDelegate(this);
        // The three components are published together, after each has its delegate. The lock ends
        // with this block, before updateDeviceList below takes it again through components().
        std::lock_guard lock(componentsLock_);
        backupManager_ = backupManager;
        mountedDeviceSource_ = source;
        backupedDevicesRepository_ = registry;
    }
    // These posts and the list update also run for a null client, so observers learn of a logout
    // the same way as of a login.
    postConfigurationStatusChanged();
    postPreviousConfiguringStatusChanged();
    updateDeviceList();
}

// MARK: the list

std::vector<STVDeviceManager::Entry> STVDeviceManager::deviceList() const {
    // The list is a copy in the order of the UIDs. Stored entries are replaced and not edited, so
    // the shared pointers in it stay unchanged after the lock is released.
    std::lock_guard lock(listLock_);
    std::vector<Entry> list;
    for (const auto& [uid, entry] : UIDToDeviceWithBackupInfoMapping_) list.push_back(entry);
    return list;
}

std::optional<STVDeviceManager::Entry> STVDeviceManager::entryFor(const std::string& uid) const {
    std::lock_guard lock(listLock_);
    auto found = UIDToDeviceWithBackupInfoMapping_.find(uid);
    if (found == UIDToDeviceWithBackupInfoMapping_.end()) return std::nullopt;
    return found->second;
}

void STVDeviceManager::storeEntry(const std::string& uid, Entry entry) {
    std::lock_guard lock(listLock_);
    UIDToDeviceWithBackupInfoMapping_[uid] = std::move(entry);
}

void STVDeviceManager::removeEntry(const std::string& uid) {
    std::lock_guard lock(listLock_);
    UIDToDeviceWithBackupInfoMapping_.erase(uid);
}

// Rebuilds each known entry and posts the change at once. The mounted source is refreshed first,
// because the UIDs and the entries below are read from it.
void STVDeviceManager::updateDeviceList() {
    auto parts = components();
    if (parts.source && parts.backupManager)
        parts.source->refreshWithRunningDevices(parts.backupManager->devices());
    if (parts.client) {
        std::vector<std::string> uids;
        if (parts.source) uids = parts.source->mountedDeviceUIDs();
        if (parts.registry) {
            for (const auto& uid : parts.registry->UIDsOfAllBackupedDevices()) uids.push_back(uid);
        }
        {
            std::lock_guard lock(listLock_);
            // UIDs already in the list are added so that vanished devices are visited too and
            // their entries removed. A UID can occur up to three times, as mounted, registered and
            // listed; repeats only rebuild the same entry. The UIDs are copied because the loop
            // below takes listLock_ itself.
            for (const auto& [uid, entry] : UIDToDeviceWithBackupInfoMapping_) uids.push_back(uid);
        }
        for (const auto& uid : uids) updateInformationForDeviceWithUID(uid);
    } else {
        std::lock_guard lock(listLock_);
        UIDToDeviceWithBackupInfoMapping_.clear();
    }
    postDeviceListChangedNotification();
}

// Builds the entry for one UID from scratch and then brings the backup manager in line with it. It
// posts no list notification itself, so callers do that after their last change.
void STVDeviceManager::updateInformationForDeviceWithUID(const std::optional<std::string>& uid) {
    if (!uid) return;
    auto parts = components();
    auto mounted = parts.source ? parts.source->mountedDeviceWithUID(uid) : nullptr;
    auto registered = parts.registry ? parts.registry->restoreDeviceForUID(uid) : nullptr;
    // A UID that is neither mounted nor registered loses its backup and its entry. This is the way
    // a device leaves the list while a client is logged in.
    if (!mounted && !registered) {
        disableOnMainThread(uid);
        if (parts.backupManager) parts.backupManager->removeDeviceWithUID(uid);
        removeEntry(*uid);
        return;
    }

    std::shared_ptr<const STVDevice> device;
    if (mounted && registered) {
        // The facts of the volume come from the mounted device, while the server ID and the last
        // known name come from the registration. The merge works on a copy, leaving the source's
        // own object alone.
        auto merged = mounted->mutableCopy();
        merged->setServerID(registered->serverID());
        merged->setLastKnownName(registered->lastKnownName());
        device = merged->copy();
    } else {
        device = mounted ? mounted : registered;
    }
    // A device of type 1 counts as not enabled even when it is registered, so no backup is started
    // for it below.
    const bool backupEnabled = registered && registered->deviceType() != 1;
    auto entry = std::make_shared<STVMutableDeviceWithBackupInfo>();
    entry->setDevice(device);
    entry->setMounted(mounted != nullptr);
    entry->setBackupEnabled(backupEnabled);

    auto& remote = STVRemoteBackupStatusRepository::sharedRepository();
    // The totals come from the first source that fits: the running backup for a mounted, enabled
    // device, the registry's saved info for type 1, the service's metrics if they carry a name,
    // and the saved info again for the rest.
    if (mounted && backupEnabled && parts.backupManager) {
        auto common = parts.backupManager->deviceCommInfoForDeviceWithId(*uid);
        STVMutableDeviceBackupInfo info;
        if (common) {
            // Negative values are raised to 0 before the cast, since -1 would otherwise turn into
            // 18446744073709551615 bytes.
            info.setTotalBackupSize(
                static_cast<uint64_t>(std::max<int64_t>(common->fileSize(), 0)));
            info.setTotalBackupFiles(
                static_cast<uint64_t>(std::max<int64_t>(common->fileCount(), 0)));
        }
        info.setPercentUploaded(parts.backupManager->percentUploadedForDeviceWithUID(*uid));
        entry->setScanning(common && common->hasUnscannedFolders());
        info.setProcessingFileFullPath(
            parts.backupManager->processingFileFullPathForDeviceWithUID(*uid));
        info.setCurrentOperationName(parts.backupManager->currentOperationNameWithUID(*uid));
        // A file in progress is enough to make the device active, even when the backup manager has
        // no common info for it yet.
        info.setIsActive((common && common->isActive()) ||
                         info.processingFileFullPath().has_value());
        entry->setBackupInfo(info.copy());
        // Totals are saved for later only when the backup manager supplied them, so the zeros of a
        // device that is not running yet do not replace good ones. Activity and current file hold
        // only for this moment and are cleared in the saved copy.
        if (common && parts.registry) {
            STVMutableDeviceBackupInfo cached(&info);
            cached.setIsActive(false);
            cached.setProcessingFileFullPath(std::nullopt);
            parts.registry->saveDeviceBackupInfo(cached.copy(), *uid);
        }
    } else if (device->deviceType() == 1) {
        entry->setBackupInfo(parts.registry ? parts.registry->backupInfoForDeviceWithUID(uid)
                                            : nullptr);
    } else if (auto metrics = remote.deviceMetricsWithDeviceId(device->serverID());
               metrics && metrics->name()) {
        STVMutableDeviceBackupInfo info;
        // The total is what is stored plus what still waits: a backup_count of 70 and a
        // pending_count of 30 give 100 files.
        info.setTotalBackupSize(metrics->backup_size + metrics->pending_size);
        info.setTotalBackupFiles(metrics->backup_count + metrics->pending_count);
        info.setIsActive(false);
        entry->setBackupInfo(info.copy());
    } else {
        entry->setBackupInfo(parts.registry ? parts.registry->backupInfoForDeviceWithUID(uid)
                                            : nullptr);
    }
    // The entry is stored before the backup is opened, so the device is listed while the opening
    // still runs.
    storeEntry(*uid, entry->copy());

    if (!parts.backupManager) return;
    if (mounted && backupEnabled) {
        // Off the main thread: the first opening in a run checks the database file, seconds
        // for a large one. The entry gains its counts once the device runs.
        std::weak_ptr<bool> alive = alive_;
        // The completion goes back to the main run loop and tests the token there, right before
        // using the manager. The delayed post lets several devices that start together share one
        // notification.
        parts.backupManager->addDeviceInBackground(device, [this, alive, uid = *uid] {
            platform::RunLoop::main().perform([this, alive, uid] {
                if (!alive.lock()) return;
                updateInformationForDeviceWithUID(uid);
                postDeviceListChangedNotificationNotUrgent();
            });
        });
    } else {
        // This covers the unmounted and the disabled device alike; both stay in the list without a
        // running backup.
        parts.backupManager->removeDeviceWithUID(uid);
    }
}

// The light path for progress: it renews only the backup info of an existing entry and leaves the
// source and the registry alone. A notification without a UID, or for a device not in the list, is
// ignored.
void STVDeviceManager::currentProcessingFileChanged(const platform::Notification& notification) {
    if (!notification.userInfo) return;
    const std::string* uid = (*notification.userInfo)[kUserInfoUDIDKey].asText();
    if (!uid) return;
    auto entry = entryFor(*uid);
    auto backupManager = components().backupManager;
    if (!entry || !backupManager) return;
    // The change is made on copies because readers of deviceList may still hold the stored entry.
    auto changed = (*entry)->mutableCopy();
    auto info = (*entry)->backupInfo()
                    ? std::make_shared<STVMutableDeviceBackupInfo>((*entry)->backupInfo().get())
                    : std::make_shared<STVMutableDeviceBackupInfo>();
    auto common = backupManager->deviceCommInfoForDeviceWithId(*uid);
    // Without common info the earlier totals carried over from the entry remain; the file,
    // operation and percentage are renewed in either case.
    if (common) {
        info->setTotalBackupSize(static_cast<uint64_t>(std::max<int64_t>(common->fileSize(), 0)));
        info->setTotalBackupFiles(static_cast<uint64_t>(std::max<int64_t>(common->fileCount(), 0)));
    }
    info->setProcessingFileFullPath(backupManager->processingFileFullPathForDeviceWithUID(*uid));
    info->setCurrentOperationName(backupManager->currentOperationNameWithUID(*uid));
    info->setIsActive((common && common->isActive()) || info->processingFileFullPath().has_value());
    info->setPercentUploaded(backupManager->percentUploadedForDeviceWithUID(*uid));
    changed->setBackupInfo(info);
    {
        std::lock_guard lock(listLock_);
        // The entry is looked up again because it can be removed while the figures are gathered
        // without the lock. Using storeEntry here would bring a removed device back.
        auto found = UIDToDeviceWithBackupInfoMapping_.find(*uid);
        if (found == UIDToDeviceWithBackupInfoMapping_.end()) return;
        found->second = changed->copy();
    }
    postDeviceListChangedNotificationNotUrgent();
}

// MARK: notifications

void STVDeviceManager::postDeviceListChangedNotification() {
    {
        std::lock_guard lock(notUrgentPostDeviceListChangedNotificationTimerLock_);
        // The immediate post makes a waiting delayed one redundant. The lock is released before
        // posting, so an observer may itself cause a new delayed post.
        platform::Scheduler::cancel(notUrgentPostDeviceListChangedNotificationTimer_);
    }
    platform::NotificationCenter::defaultCenter().post(
        kSTVDeviceManagerDeviceListChangedNotification, this);
}

void STVDeviceManager::postDeviceListChangedNotificationNotUrgent() {
    std::lock_guard lock(notUrgentPostDeviceListChangedNotificationTimerLock_);
    // A waiting post is not pushed back by further calls, so steady progress cannot hold it up.
    // Calls at 0, 0.3 and 0.9 seconds lead to one post at about 1 second; a call at 1.2 leads to
    // the next at about 2.2.
    if (notUrgentPostDeviceListChangedNotificationTimer_ &&
        notUrgentPostDeviceListChangedNotificationTimer_->isPending()) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    notUrgentPostDeviceListChangedNotificationTimer_ =
        platform::Scheduler::main()->after(std::chrono::seconds(1), [this, alive] {
            if (alive.lock()) postDeviceListChangedNotification();
        });
}

void STVDeviceManager::postDeviceErrorNotificationForError(const std::optional<STVError>& error) {
    if (!error) return;
    // The error travels as a dictionary inside the notification's user info, so observers read it
    // by key and do not receive an STVError object.
    auto userInfo = std::make_shared<platform::Value>(platform::Value::dictionary(
        {{kSTVDeviceManagerDeviceErrorNotificationErrorKey, error->dictionary()}}));
    platform::NotificationCenter::defaultCenter().post(kSTVDeviceManagerDeviceErrorNotification,
                                                       this, userInfo);
}

void STVDeviceManager::postConfigurationStatusChanged() {
    platform::NotificationCenter::defaultCenter().post(
        kSTVDeviceManagerDeviceConfigurationStatusChangedNotification, this);
}

void STVDeviceManager::postPreviousConfiguringStatusChanged() {
    platform::NotificationCenter::defaultCenter().post(
        kSTVDeviceManagerDevicePreviousConfiguringStatusChangedNotification, this);
}

// MARK: commands

void STVDeviceManager::enableBackupForDeviceWithUID(const std::optional<std::string>& uid) {
    if (!uid) return;
    // The registry is looked up when the work runs, so the command goes to the client current at
    // that time. The entry is not changed here; that happens when the registry reports back
    // through storedDevice.
    onMain([this, uid] {
        auto registry = components().registry;
        if (!registry) return;
        registry->setSuspicionRate(2);
        if (auto entry = entryFor(*uid)) registry->storeDevice(asDevice((*entry)->device()));
    });
}

void STVDeviceManager::disableBackupForDeviceWithUID(const std::optional<std::string>& uid) {
    onMain([this, uid] { disableOnMainThread(uid); });
}

// Makes no thread hop of its own, so callers bring it to the main thread. It acts only on a device
// that is both mounted and registered, and otherwise returns without an effect.
void STVDeviceManager::disableOnMainThread(const std::optional<std::string>& uid) {
    if (!uid) return;
    auto parts = components();
    if (!parts.source || !parts.registry) return;
    auto mounted = parts.source->mountedDeviceWithUID(uid);
    if (!mounted) return;
    auto registered = parts.registry->restoreDeviceForUID(mounted->localID());
    if (!registered) return;
    // The registration is updated with the volume's present mount point, file system and read-only
    // state, so that forgetDevice receives current facts together with the registered identity.
    auto device = registered->mutableCopy();
    device->setLastKnownMountPoint(mounted->lastKnownMountPoint());
    device->setSpecificMacFileSystem(mounted->specificMacFileSystem());
    device->setReadOnly(mounted->readOnly());
    parts.registry->forgetDevice(device->copy());
    // The event is added as soon as the removal is requested, without waiting for the registry's
    // answer.
    STVBackupEventProcessor::defaultProcessor().addEvent(STVBackupEventProcessor::kRemovedEvent);
}

void STVDeviceManager::setFolderTree(const STVFolderTree::Node& tree,
                                     const std::optional<std::string>& uid) {
    onMain([this, tree, uid] {
        auto parts = components();
        // Folders can be changed only while the device is mounted. The backup manager gets the
        // tree later, in changedFolders, once the registry has reported the change.
        if (!parts.source || !parts.registry || !parts.source->mountedDeviceWithUID(uid)) return;
        parts.registry->changeFolders(tree, uid);
    });
}

void STVDeviceManager::enableBackupForDevicesWithIDs(
    const std::vector<std::string>& enable, const std::vector<std::string>& disable,
    const std::map<std::string, STVFolderTree::Node>& trees) {
    // A registration that ended between the enabling and the folders would have given the
    // volume the service's id, and the folders sent with it would be lost.
    onMain([this, enable, disable, trees] {
        // Already on the main thread, the three commands run inline, so all enabling comes first,
        // then the disabling, then the folder trees, with no other main-thread work between them.
        for (const auto& uid : enable) enableBackupForDeviceWithUID(uid);
        for (const auto& uid : disable) disableBackupForDeviceWithUID(uid);
        for (const auto& [uid, tree] : trees) setFolderTree(tree, uid);
    });
}

STVFolderTree::Node STVDeviceManager::getFolderTreeForDeviceWithUID(
    const std::optional<std::string>& uid) {
    auto backupManager = components().backupManager;
    // Null is returned both for a missing UID and while no client is set, so it does not tell the
    // caller which of the two applies.
    if (!uid || !backupManager) return nullptr;
    return backupManager->getFolderTreeForDeviceWithUID(uid);
}

bool STVDeviceManager::isConfigurationUnavailableForDeviceWithID(
    const std::optional<std::string>& uid) {
    auto backupManager = components().backupManager;
    if (!uid || !backupManager) return false;
    return backupManager->isConfigurationUnavailableForDeviceWithID(uid);
}

// Takes the command as a member pointer and resolves the registry only on the main thread. If the
// client has changed by then, the new client's registry gets the command; without one it is
// dropped.
void STVDeviceManager::forwardToRegistry(void (STVBackupedDeviceRepository::*command)()) {
    onMain([this, command] {
        if (auto registry = components().registry) (*registry.*command)();
    });
}

void STVDeviceManager::userNotifiedAboutWaitingOfAction() {
    forwardToRegistry(&STVBackupedDeviceRepository::userNotifiedAboutWaitingOfAction);
}

void STVDeviceManager::retryUserAction() {
    forwardToRegistry(&STVBackupedDeviceRepository::retryCurrentActivity);
}

void STVDeviceManager::cancelUserAction() {
    forwardToRegistry(&STVBackupedDeviceRepository::cancelCurrentActivity);
}

// Asks the registry for a fresh device list. The status report reaches this through the
// updateDevices callback that the mediator gives it.
void STVDeviceManager::updateSomething() {
    forwardToRegistry(&STVBackupedDeviceRepository::updateList);
}

// MARK: configuring status and totals

uint32_t STVDeviceManager::deviceConfiguringStatusAndIDOfCurrentDevice(
    std::optional<std::string>* currentDeviceID,
    std::optional<std::vector<std::string>>* remainDeviceIDs,
    std::optional<STVError>* currentError) {
    // The result is a set of bits. kWaitingForUser can be joined by the others: an initialized,
    // busy registry that waits for the user while a device is current gives kWaitingForUser
    // together with kConfiguringDevice. An initialized and idle registry gives 0.
    uint32_t status = 0;
    std::optional<std::string> current;
    std::optional<std::vector<std::string>> remaining;
    std::optional<STVError> error;
    // All questions to the registry are asked in one main-thread block, so the IDs, the error and
    // the bits belong to the same moment. A caller on another thread waits for it.
    onMainAndWait([&] {
        auto registry = components().registry;
        if (registry) {
            current = registry->deviceIDWhichIsConfiguringNow();
            remaining = registry->deviceIDsWhichWillBeConfigured();
            if (registry->isWaitedForUserAction(&error)) status |= kWaitingForUser;
        }
        // A missing registry counts as not initialized. The busy bits are left out in this state,
        // even if the registry is working on its first update.
        if (!registry || !registry->initialized()) {
            status |= kNotInitialized;
            const bool processed = registry && registry->initializationErrorProcessed();
            if (processed || STVRemoteBackupStatusRepository::sharedRepository().status() == 1)
                status |= kInitializationErrorProcessed;
        } else if (registry->busy()) {
            // Busy work counts as configuring a device if one is current or still queued; other
            // work, with no device in either place, gets the separate bit.
            const bool queued = current || (remaining && !remaining->empty());
            status |= queued ? kConfiguringDevice : kBusyWithoutDevice;
        }
    });
    // Each output pointer may be null when the caller does not need that value.
    if (currentDeviceID) *currentDeviceID = current;
    if (remainDeviceIDs) *remainDeviceIDs = remaining;
    if (currentError) *currentError = error;
    return status;
}

void STVDeviceManager::setPreviousConfiguringStatusForCurrentClientAndPostNotificationIfNeeded(
    int32_t status) {
    // exchange stores the new value and returns the old one in a single step, so when two threads
    // set the same status, only one of them goes on to post.
    if (previousConfiguringStatusForCurrentClient_.exchange(status) == status) return;
    if (status == 2) {
        // Status 2 is recorded in the client as well; recreateComponents reads it back when that
        // client is set again.
        if (auto current = client()) current->setDevicesForClientConfigured();
    }
    postPreviousConfiguringStatusChanged();
}

void STVDeviceManager::setPreviousConfiguringStatusToConfigured() {
    setPreviousConfiguringStatusForCurrentClientAndPostNotificationIfNeeded(2);
}

void STVDeviceManager::updatePreviousStateIfNeededUsingCurrentDeviceList() {
    // Only an undecided status is settled here, so a later list with no enabled device does not
    // take back a 2.
    if (previousConfiguringStatusForCurrentClient_ != 0) return;
    const auto list = deviceList();
    const bool anyEnabled = std::any_of(list.begin(), list.end(),
                                        [](const Entry& entry) { return entry->backupEnabled(); });
    setPreviousConfiguringStatusForCurrentClientAndPostNotificationIfNeeded(anyEnabled ? 2 : 1);
}

// Adds up the backup manager's live figures for mounted devices and the service's metrics for the
// others, and writes the sums into one result. Returns null while there is no backup manager. The
// lock covers the whole calculation because it also compares with the previous result.
std::shared_ptr<STVCommonInfo> STVDeviceManager::commonInfo() {
    std::lock_guard lock(commonInfoLock_);
    auto backupManager = components().backupManager;
    if (!backupManager) return nullptr;
    auto result = backupManager->commonInfo();
    // The backup manager's own figures are kept as a copy before the setters below replace them
    // with the totals over all devices.
    result->setLocalInfo(result->generateCopy());

    int64_t count = 0, size = 0, remainingCount = 0, remainingSize = 0, deletedCount = 0,
            deletedSize = 0, driveCount = 0, driveSize = 0;
    ICommonInfo::SizeMapping sizes;
    auto& remote = STVRemoteBackupStatusRepository::sharedRepository();
    for (const auto& entry : deviceList()) {
        auto device = entry->device();
        if (!device || !device->localID()) continue;
        if (device->deviceType() == 1) {
            auto info = entry->backupInfo();
            // These are assigned and not added: with several devices of type 1 the last one in UID
            // order counts.
            driveCount = info ? static_cast<int64_t>(info->totalBackupFiles()) : 0;
            driveSize = info ? static_cast<int64_t>(info->totalBackupSize()) : 0;
        } else if (entry->mounted()) {
            // A mounted device without common info adds nothing; the metrics are not used in its
            // place.
            if (auto common = backupManager->deviceCommInfoForDeviceWithId(*device->localID())) {
                count += common->fileCount();
                size += common->fileSize();
                remainingCount += common->remainingCount();
                remainingSize += common->remainingSize();
                deletedCount += common->deletedCount();
                deletedSize += common->deletedSize();
                sizes[*device->localID()] = common->fileSize();
            }
        } else if (auto metrics = remote.deviceMetricsWithDeviceId(device->serverID());
                   metrics && metrics->name()) {
            // The metrics keep stored and waiting files apart, so both are added to match
            // fileCount of a mounted device, while only the waiting part goes into the remaining
            // figures.
            count += static_cast<int64_t>(metrics->pending_count + metrics->backup_count);
            size += static_cast<int64_t>(metrics->pending_size + metrics->backup_size);
            remainingCount += static_cast<int64_t>(metrics->pending_count);
            remainingSize += static_cast<int64_t>(metrics->pending_size);
            deletedCount += static_cast<int64_t>(metrics->deletion_count);
            deletedSize += static_cast<int64_t>(metrics->deletion_size);
        }
    }
    result->setRemainingSize(remainingSize);
    result->setRemaining(remainingCount);
    result->setDeleted(deletedCount);
    result->setDeletedSize(deletedSize);
    // The completed figures move only when the total is the same as in the previous call. After
    // 100 files with 40 remaining have settled at 60, a rise to 150 with 80 remaining still
    // reports 60; the next call with 150 reports 70.
    if (count == previousTotalToBackupCount) {
        previousCompletedCount = count - remainingCount;
        previousCompletedSize = size - remainingSize;
    }
    result->setCompleted(previousCompletedCount);
    result->setCompletedSize(previousCompletedSize);
    previousTotalToBackupCount = count;
    // Storage includes the type 1 device and the backup total does not: 100 files to back up and
    // 20 on that device give 120 and 100.
    result->setTotalStorage(count + driveCount);
    result->setTotalStorageSize(size + driveSize);
    result->setTotalToBackup(count);
    result->setTotalToBackupSize(size);
    result->setSDrive(driveCount);
    result->setSDriveSize(driveSize);
    result->setDeviceLocalIdToTotalToBackupSizeMapping(sizes);

    // The first result only sets the base for comparison, so the date stays empty until a later
    // call differs. The stored object is also the one returned, so a caller that edits it changes
    // the next comparison.
    if (lastCommonInfo_ && !lastCommonInfo_->isEqual(*result))
        lastCommonInfoUpdateDate_ = std::chrono::system_clock::now();
    lastCommonInfo_ = result;
    return result;
}

std::optional<STVDeviceManager::Date> STVDeviceManager::lastCommonInfoUpdateDate() {
    // Only reads the date. A change in the totals is noticed when commonInfo is called, not here.
    std::lock_guard lock(commonInfoLock_);
    return lastCommonInfoUpdateDate_;
}

// Produces one record for each listed device the backup manager has metrics for, leaving out type
// 1 and devices without a local ID. The figures come from the manager; identity, name, mount point
// and volume space are filled in here.
std::vector<STVDeviceMetrics> STVDeviceManager::deviceMetrics() {
    std::vector<STVDeviceMetrics> result;
    auto backupManager = components().backupManager;
    if (!backupManager) return result;
    for (const auto& entry : deviceList()) {
        auto device = entry->device();
        if (!device || device->deviceType() == 1 || !device->localID()) continue;
        auto metrics = backupManager->deviceMetricsDeviceWithId(*device->localID());
        if (!metrics) continue;
        metrics->setDevice_id(device->serverID());
        metrics->setName(device->lastKnownName());
        metrics->setMount_point(device->lastKnownMountPoint());
        metrics->cd_count = 0;
        metrics->cd_size = 0;
        metrics->queue_size = metrics->eventjournal_count;
        auto space = platform::VolumeSpace::of(device->lastKnownMountPoint().value_or(""));
        metrics->capacity = space ? space->capacity : 0;
        // Free space is limited to the capacity before subtracting, so the result does not fall
        // below zero: capacity 100 with 30 free gives 70, and with 120 free gives 0. An unknown
        // volume reports 0 for both values.
        metrics->used = space ? space->capacity - std::min(space->free, space->capacity) : 0;
        result.push_back(*metrics);
    }
    return result;
}

// MARK: component callbacks

void STVDeviceManager::didMountedDeviceWithUID(STVMountedDeviceSource& source,
                                               const std::string& uid) {
    // A call from a source that has been replaced since is ignored, as its devices belong to the
    // former client. The registry callbacks below make the same test.
    if (&source != components().source.get()) return;
    updateInformationForDeviceWithUID(uid);
    updateDeviceList();
    postDeviceListChangedNotification();
}

void STVDeviceManager::didUnmountedDeviceWithUID(STVMountedDeviceSource& source,
                                                 const std::string& uid) {
    auto parts = components();
    if (&source != parts.source.get()) return;
    // The entry is rebuilt first, which takes the unmounted device out of the backup manager. The
    // registry is then asked for a fresh list, since the totals no longer come from a running
    // backup.
    updateInformationForDeviceWithUID(uid);
    if (parts.registry) parts.registry->updateList();
    updateDeviceList();
    postDeviceListChangedNotification();
}

void STVDeviceManager::backupedDeviceRepositoryDidStartActivity(
    STVBackupedDeviceRepository& repository) {
    // The notification carries no status; observers ask
    // deviceConfiguringStatusAndIDOfCurrentDevice for it. The other activity callbacks work the
    // same way.
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::backupedDeviceRepositoryDidStartNextActivity(
    STVBackupedDeviceRepository& repository) {
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::backupedDeviceRepositoryDidFinishActivity(
    STVBackupedDeviceRepository& repository) {
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::updatedWithError(STVBackupedDeviceRepository& repository, const STVError&) {
    // The error itself is not passed on here, only the news that the status may have changed.
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::storedDevice(STVBackupedDeviceRepository& repository,
                                    const std::shared_ptr<const STVDevice>&, const STVError&) {
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::changedFoldersForDervice(STVBackupedDeviceRepository& repository,
                                                const std::shared_ptr<const STVDevice>&,
                                                const STVError&) {
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::removedDeviceWithID(STVBackupedDeviceRepository& repository,
                                           const std::string&, const STVError&) {
    if (&repository == components().registry.get()) postConfigurationStatusChanged();
}

void STVDeviceManager::backupedDeviceRepositoryUpdatedSuccessfully(
    STVBackupedDeviceRepository& repository) {
    if (&repository != components().registry.get()) return;
    // The list comes first, because the next call derives the previous status from the enabled
    // entries in it.
    updateDeviceList();
    updatePreviousStateIfNeededUsingCurrentDeviceList();
    postConfigurationStatusChanged();
}

// Takes over a finished registration, which may have given the device another local ID. The
// parameter asDevice hides the helper function of that name within this method.
void STVDeviceManager::storedDevice(STVBackupedDeviceRepository& repository,
                                    const std::shared_ptr<const STVDevice>& device,
                                    const std::shared_ptr<const STVDevice>& asDevice,
                                    const STVFolderTree::Node& folderTree) {
    auto parts = components();
    if (&repository != parts.registry.get()) return;
    const auto oldUID = device ? device->localID() : std::nullopt;
    const auto newUID = asDevice ? asDevice->localID() : std::nullopt;
    if (parts.source && parts.backupManager)
        parts.source->refreshDeviceWithUID(oldUID, parts.backupManager->devices());
    // Both IDs are rebuilt: the old one loses its entry if nothing is mounted or registered under
    // it any more, and the new one gains its own. If they are equal the second pass only repeats
    // the first.
    updateInformationForDeviceWithUID(oldUID);
    updateInformationForDeviceWithUID(newUID);
    // The tree is filed under the new UID, after the rebuild above has asked the backup manager to
    // add that device.
    if (folderTree && parts.backupManager) parts.backupManager->setFolderTree(folderTree, newUID);
    postDeviceListChangedNotification();
    postConfigurationStatusChanged();
}

void STVDeviceManager::changedFolders(STVBackupedDeviceRepository& repository,
                                      const STVFolderTree::Node& folderTree,
                                      const std::shared_ptr<const STVDevice>& device) {
    auto parts = components();
    if (&repository != parts.registry.get()) return;
    // The tree is applied to the running backup only now that the registry has reported the
    // change, so a failed change leaves the backup's folders as they were.
    if (parts.backupManager && device)
        parts.backupManager->setFolderTree(folderTree, device->localID());
    postConfigurationStatusChanged();
}

void STVDeviceManager::removedDeviceWithID(STVBackupedDeviceRepository& repository,
                                           const std::string& localID) {
    auto parts = components();
    if (&repository != parts.registry.get()) return;
    if (parts.source && parts.backupManager)
        parts.source->refreshDeviceWithUID(localID, parts.backupManager->devices());
    // With the registration gone, a device that is still mounted stays in the list as not enabled,
    // while an unmounted one disappears from it.
    updateInformationForDeviceWithUID(localID);
    postDeviceListChangedNotification();
    postConfigurationStatusChanged();
}

void STVDeviceManager::deviceHasBeenBrokenAndWasRemovedIDOfDevice(const std::string& localID) {
    std::weak_ptr<bool> alive = alive_;
    // Queued without the shortcut of onMain for callers already on the main thread, so the
    // handling, which takes the device out of the backup manager, does not run inside the
    // manager's own report.
    platform::RunLoop::main().perform([this, alive, localID] {
        if (alive.lock()) deviceBroken(localID);
    });
}

void STVDeviceManager::deviceBroken(const std::string& uid) {
    // The entry is fetched before the steps below can remove it, since its device name is needed
    // for the error notification.
    auto kept = entryFor(uid);
    disableOnMainThread(uid);
    auto parts = components();
    std::optional<std::string> newUID;
    // Reading the volume again can yield another UID. In that case both are rebuilt, so that the
    // old entry is dropped or corrected and the new one appears.
    if (parts.source && parts.backupManager)
        newUID = parts.source->refreshDeviceWithUID(uid, parts.backupManager->devices());
    updateInformationForDeviceWithUID(uid);
    if (newUID && *newUID != uid) updateInformationForDeviceWithUID(newUID);
    if (kept) {
        auto device = (*kept)->device();
        postDeviceErrorNotificationForError(
            deviceErrorWithCodeAndDeviceName(3, device ? device->lastKnownName() : std::nullopt));
    }
    postDeviceListChangedNotification();
}

void STVDeviceManager::remoteBackupStatusRepositoryInitializationStateChanged(
    STVRemoteBackupStatusRepository&) {
    // The shared repository's status goes into the initialization bits, so a change there can
    // alter the configuring status without any registry activity.
    postConfigurationStatusChanged();
}

bool STVDeviceManager::diskShouldBeUnmounted(const platform::Volume& disk) {
    auto backupManager = components().backupManager;
    for (const auto& entry : deviceList()) {
        auto device = entry->device();
        // The backup on this volume is removed before the unmount goes on. The entry itself stays
        // until the mounted source reports the device as gone, and the unmount is never refused.
        if (backupManager && device && device->lastKnownMountPoint() == disk.mountPoint)
            backupManager->removeDeviceWithMountPoint(disk.mountPoint);
    }
    return true;
}

void STVDeviceManager::diskStayedMounted(const platform::Volume& disk) {
    // The device's backup starts again as it does when the volume appears.
    bool taken = false;
    for (const auto& entry : deviceList()) {
        auto device = entry->device();
        if (device && device->lastKnownMountPoint() == disk.mountPoint && entry->mounted()) {
            // Rebuilding the entry adds the device to the backup manager again if it is enabled,
            // which undoes the removal made in diskShouldBeUnmounted.
            updateInformationForDeviceWithUID(device->localID());
            taken = true;
        }
    }
    // A volume that belongs to no mounted entry causes neither a list update nor a notification.
    if (!taken) return;
    updateDeviceList();
    postDeviceListChangedNotification();
}
