/*
 * Keeps the backup managers of one client's devices in a map by local UID, and passes questions
 * and orders on to the right one. An addition first leaves a mark in devicesBeingAdded_, makes the
 * manager outside the lock, then under the lock either puts it in the map or withdraws it.
 * Removals, folder trees and stop() that meet the mark leave their wish in it or wait on
 * addingEnded_ until it is gone. mapLock_ guards both maps; managers are started, stopped and
 * asked for their figures after it is released. stop() is final: stoped_ is never set back.
 */
#include "agent/backup/STVBackupManager.h"

#include <algorithm>

#include "agent/backup/STVBackupManagerDelegate.h"
#include "agent/backup/STVDeviceBackupManager.h"
#include "agent/database/STVDatabaseCorruptionHandler.h"
#include "platform/Thread.h"

STVBackupManager::STVBackupManager(std::shared_ptr<STVClient> client)
    : client_(std::move(client)) {}

STVBackupManager::~STVBackupManager() {
    // If this manager was started, stop() has emptied the map and the loop below finds nothing. If
    // it never was, stop() leaves the map as it is and the loop takes the devices down.
    stop();
    // Devices added but never started are still held by their repairers until invalidated.
    for (const auto& [uid, manager] : UIDToDeviceBackupManagerMapping_) {
        manager->setDelegate(nullptr);
        manager->invalidate();
    }
}

// Gives null for no UID, an unknown one, or a device whose manager is not in the map yet. The
// shared pointer is copied under the lock, so a removal that follows at once cannot destroy the
// manager while the caller uses it.
std::shared_ptr<STVDeviceBackupManager> STVBackupManager::managerFor(
    const std::optional<std::string>& uid) {
    if (!uid) return nullptr;
    std::lock_guard lock(mapLock_);
    auto found = UIDToDeviceBackupManagerMapping_.find(*uid);
    return found == UIDToDeviceBackupManagerMapping_.end() ? nullptr : found->second;
}

int64_t STVBackupManager::percentUploadedForDeviceWithUID(const std::string& uid) {
    auto manager = managerFor(uid);
    // -1 tells "no such device" apart from a device at 0 percent.
    return manager ? manager->percentUploaded() : -1;
}

std::optional<std::string> STVBackupManager::currentOperationNameWithUID(const std::string& uid) {
    auto manager = managerFor(uid);
    return manager ? manager->currentOperationName() : std::nullopt;
}

std::optional<std::string> STVBackupManager::processingFileFullPathForDeviceWithUID(
    const std::string& uid) {
    auto manager = managerFor(uid);
    return manager ? manager->processingFileFullPath() : std::nullopt;
}

std::optional<STVDeviceMetrics> STVBackupManager::deviceMetricsDeviceWithId(
    const std::string& uid) {
    auto manager = managerFor(uid);
    return manager ? manager->deviceMetrics() : std::nullopt;
}

std::optional<STVDeviceCommonInfo> STVBackupManager::deviceCommInfoForDeviceWithId(
    const std::string& uid) {
    auto manager = managerFor(uid);
    return manager ? manager->deviceCommonInfo() : std::nullopt;
}

// Sums the counters of a snapshot of the managers. With one device of 100 files, 30 remaining, and
// another of 50, none remaining, the total is 150, remaining 30 and completed 120.
std::shared_ptr<STVCommonInfo> STVBackupManager::commonInfo() {
    std::vector<std::shared_ptr<STVDeviceBackupManager>> snapshot;
    {
        std::lock_guard lock(mapLock_);
        for (const auto& [uid, manager] : UIDToDeviceBackupManagerMapping_)
            snapshot.push_back(manager);
    }
    int64_t count = 0, size = 0, deletedCount = 0, deletedSize = 0, remainingCount = 0,
            remainingSize = 0;
    bool configuring = false, receivingData = false;
    for (const auto& manager : snapshot) {
        auto info = manager->deviceCommonInfo();
        if (!info) {
            // A device without figures yet adds nothing to the sums; the flag tells the reader
            // that the totals are partial.
            receivingData = true;
            continue;
        }
        count += info->fileCount();
        size += info->fileSize();
        deletedCount += info->deletedCount();
        deletedSize += info->deletedSize();
        remainingCount += info->remainingCount();
        remainingSize += info->remainingSize();
        configuring = configuring || info->isConfiguring();
    }
    auto result = std::make_shared<STVCommonInfo>();
    result->setIsConfiguring(configuring);
    result->setRemainingSize(remainingSize);
    result->setRemaining(remainingCount);
    result->setDeleted(deletedCount);
    result->setDeletedSize(deletedSize);
    result->setIsReceivingData(receivingData);
    result->setCompletedSize(size - remainingSize);
    result->setCompleted(count - remainingCount);
    result->setTotalStorage(count);
    result->setTotalStorageSize(size);
    result->setTotalToBackup(count);
    result->setTotalToBackupSize(size);
    result->setCourierDrive(int64_t{0});
    result->setCourierDriveSize(int64_t{0});
    return result;
}

// True means that a mark was left, and finishAdding() must follow: it alone erases the mark, and
// managerOnceAdded() waits for that without a time limit. The local UID is checked here because
// finishAdding() reads it unchecked.
bool STVBackupManager::beginAdding(const std::shared_ptr<const STVDevice>& device) {
    if (stoped_ || !device || !client_ || device->deviceType() == 0 || device->deviceType() == 1 ||
        !device->serverID() || !device->localID()) {
        return false;
    }
    const std::string& uid = *device->localID();
    // Two callers make one manager: the second finds the first's mark.
    std::lock_guard lock(mapLock_);
    if (UIDToDeviceBackupManagerMapping_.count(uid) || devicesBeingAdded_.count(uid)) return false;
    // The mount point is noted in the mark because a removal by mount point has no manager to ask
    // yet. A device without one is noted under an empty string.
    devicesBeingAdded_[uid] = {Withdrawal::kNone, device->lastKnownMountPoint().value_or("")};
    return true;
}

void STVBackupManager::finishAdding(const std::shared_ptr<const STVDevice>& device) {
    const std::string uid = *device->localID();
    // Opening the device's databases takes seconds for a large one: not under the lock, which
    // every question about progress and counters takes.
    auto added = STVDeviceBackupManager::create(device, client_);
    added->setDelegate(this);
    Withdrawal withdrawal;
    STVFolderTree::Node folderTree;
    {
        std::lock_guard lock(mapLock_);
        auto& adding = devicesBeingAdded_[uid];
        withdrawal = adding.withdrawal;
        folderTree = std::exchange(adding.folderTree, nullptr);
        // stop() sets stoped_ before it takes the lock, so an addition that comes here after
        // stop() gave up waiting is still withdrawn. A removal with clean-up already asked for is
        // left as it is.
        if (stoped_ && withdrawal == Withdrawal::kNone) withdrawal = Withdrawal::kRemoved;
        // Decided and entered under one lock: a removal by UID comes either before, and leaves its
        // wish in the mark, or after, and finds the manager in the map.
        if (withdrawal == Withdrawal::kNone) UIDToDeviceBackupManagerMapping_[uid] = added;
    }
    if (withdrawal != Withdrawal::kNone) {
        // Removed (or the whole backup stopped) while it was being made.
        added->setDelegate(nullptr);
        added->invalidate();
        added->stop();
        added->deinitialize();
        if (withdrawal == Withdrawal::kRemovedAndCleanedUp) added->cleanup();
        // This reference goes before the mark does, since those who wait for the mark to vanish
        // count on the device being let go.
        added.reset();
    } else {
        // Kept for its start when the device is stopped.
        if (folderTree) added->setFolderTree(folderTree);
        // The manager is in the map by now. If started_ is still false, a later start() finds it
        // there and starts it.
        if (started_) {
            added->start();
            added->scheduleBackingUpOfDatabase();
        }
    }
    {
        // Only now: a removal by mount point waits until what this addition opened is let go.
        std::lock_guard lock(mapLock_);
        devicesBeingAdded_.erase(uid);
    }
    // Wakes all, because the waiters wait for different things: one UID, one mount point, or no
    // additions left.
    addingEnded_.notify_all();
}

void STVBackupManager::addDevice(const std::shared_ptr<const STVDevice>& device) {
    if (beginAdding(device)) finishAdding(device);
}

void STVBackupManager::addDeviceInBackground(const std::shared_ptr<const STVDevice>& device,
                                             std::function<void()> added) {
    // The mark is set on the caller's thread, so once this returns a second addition is refused
    // and getFolderTreeForDeviceWithUID() waits for the first.
    if (!beginAdding(device)) return;
    auto self = weak_from_this().lock();
    // Without a shared pointer that owns this object, nothing could keep it alive for the thread,
    // so the addition runs here and blocks the caller. Otherwise the thread holds `self` until it
    // ends. Either way `added` is called even if the device was withdrawn meanwhile.
    if (!self) {
        finishAdding(device);
        if (added) added();
        return;
    }
    platform::Thread::start("device start", [self, device, added = std::move(added)] {
        self->finishAdding(device);
        if (added) added();
    });
}

std::vector<std::shared_ptr<const STVDevice>> STVBackupManager::devices() {
    std::lock_guard lock(mapLock_);
    std::vector<std::shared_ptr<const STVDevice>> result;
    for (const auto& [uid, manager] : UIDToDeviceBackupManagerMapping_)
        result.push_back(manager->device());
    return result;
}

void STVBackupManager::removeDeviceWithUID(const std::optional<std::string>& uid) {
    removeDeviceWithUID(uid, false);
}

void STVBackupManager::removeDeviceWithMountPoint(const std::string& mountPoint) {
    std::vector<std::string> uids;
    {
        std::unique_lock lock(mapLock_);
        // A device being added there is withdrawn, and its files let go, before this returns:
        // the volume is about to be unmounted.
        for (auto& [uid, adding] : devicesBeingAdded_) {
            if (adding.mountPoint == mountPoint && adding.withdrawal == Withdrawal::kNone)
                adding.withdrawal = Withdrawal::kRemoved;
        }
        // Releases the lock while it waits, with no time limit. An addition that had entered its
        // manager before the mark was changed is not withdrawn by it; the loop over the map below
        // catches that one.
        addingEnded_.wait(lock, [&] {
            return std::none_of(
                devicesBeingAdded_.begin(), devicesBeingAdded_.end(),
                [&](const auto& adding) { return adding.second.mountPoint == mountPoint; });
        });
        for (const auto& [uid, manager] : UIDToDeviceBackupManagerMapping_) {
            if (manager->device()->lastKnownMountPoint() == mountPoint) uids.push_back(uid);
        }
    }
    // Outside the lock, which removeDeviceWithUID() takes itself; it also erases from the map that
    // was just walked.
    for (const auto& uid : uids) removeDeviceWithUID(uid);
}

void STVBackupManager::removeDeviceWithUID(const std::optional<std::string>& uid, bool cleanUp) {
    if (stoped_ || !uid) return;
    std::shared_ptr<STVDeviceBackupManager> manager;
    {
        std::lock_guard lock(mapLock_);
        auto found = UIDToDeviceBackupManagerMapping_.find(*uid);
        if (found == UIDToDeviceBackupManagerMapping_.end()) {
            // One being made is removed as soon as it is ready.
            if (auto adding = devicesBeingAdded_.find(*uid); adding != devicesBeingAdded_.end())
                adding->second.withdrawal =
                    cleanUp ? Withdrawal::kRemovedAndCleanedUp : Withdrawal::kRemoved;
            return;
        }
        manager = found->second;
        // Whoever erases the entry takes the manager down, so two removals at once do not both do
        // it. The slow part follows outside the lock.
        UIDToDeviceBackupManagerMapping_.erase(found);
    }
    manager->setDelegate(nullptr);
    manager->invalidate();
    if (started_) manager->stop();
    manager->deinitialize();
    // Last, once the manager has been stopped and deinitialized, because this deletes the database
    // files.
    if (cleanUp) manager->cleanup();
}

std::shared_ptr<STVDeviceBackupManager> STVBackupManager::managerOnceAdded(
    const std::optional<std::string>& uid) {
    if (!uid) return nullptr;
    std::unique_lock lock(mapLock_);
    // Blocks for as long as the databases take to open. A device withdrawn meanwhile comes out as
    // null.
    addingEnded_.wait(lock, [&] { return !devicesBeingAdded_.count(*uid); });
    auto found = UIDToDeviceBackupManagerMapping_.find(*uid);
    return found == UIDToDeviceBackupManagerMapping_.end() ? nullptr : found->second;
}

STVFolderTree::Node STVBackupManager::getFolderTreeForDeviceWithUID(
    const std::optional<std::string>& uid) {
    if (stoped_) return nullptr;
    auto manager = managerOnceAdded(uid);
    return manager ? manager->getFolderTree() : nullptr;
}

bool STVBackupManager::isConfigurationUnavailableForDeviceWithID(
    const std::optional<std::string>& uid) {
    if (stoped_ || !uid) return false;
    {
        // A device still being added cannot be configured yet.
        std::lock_guard lock(mapLock_);
        // The mark is looked at before the map: finishAdding() fills the map before it erases the
        // mark, so an addition that ends between the two looks is found by the second.
        if (devicesBeingAdded_.count(*uid)) return true;
    }
    auto manager = managerFor(uid);
    return manager ? manager->isConfigurationUnavailable() : false;
}

void STVBackupManager::setFolderTree(const STVFolderTree::Node& tree,
                                     const std::optional<std::string>& uid) {
    if (stoped_ || !uid) return;
    {
        // A device being added takes the tree as soon as it is made.
        std::lock_guard lock(mapLock_);
        if (auto adding = devicesBeingAdded_.find(*uid); adding != devicesBeingAdded_.end()) {
            // A later tree replaces an earlier one; a null tree counts as none when the manager is
            // made.
            adding->second.folderTree = tree;
            return;
        }
    }
    if (auto manager = managerFor(uid)) manager->setFolderTree(tree);
}

void STVBackupManager::start() {
    if (stoped_ || started_) return;
    // Set before the snapshot: a manager entered too late for it finds started_ true in
    // finishAdding() and is started there.
    started_ = true;
    std::vector<std::shared_ptr<STVDeviceBackupManager>> snapshot;
    {
        std::lock_guard lock(mapLock_);
        for (const auto& [uid, manager] : UIDToDeviceBackupManagerMapping_)
            snapshot.push_back(manager);
    }
    for (const auto& manager : snapshot) {
        manager->start();
        manager->scheduleBackingUpOfDatabase();
    }
}

void STVBackupManager::stop() {
    // Set first, so that beginAdding() refuses new devices and the wait below has only the present
    // ones to wait for.
    stoped_ = true;
    {
        // A device being added opens its databases on a thread of its own; it is withdrawn once
        // made. The agent may not end under it (what it uses, static objects too, goes as the
        // process ends), but a volume that does not answer holds the end no longer than this.
        std::unique_lock lock(mapLock_);
        addingEnded_.wait_for(lock, kLongestWaitForAdding,
                              [&] { return devicesBeingAdded_.empty(); });
    }
    if (!started_) return;
    started_ = false;
    std::map<std::string, std::shared_ptr<STVDeviceBackupManager>> all;
    {
        std::lock_guard lock(mapLock_);
        // Swapped out whole, so that questions asked during the slow stops find no device rather
        // than one half taken down, and the lock is free meanwhile.
        all.swap(UIDToDeviceBackupManagerMapping_);
    }
    for (const auto& [uid, manager] : all) {
        manager->setDelegate(nullptr);
        manager->invalidate();
        manager->stop();
    }
}

void STVBackupManager::deviceBackupManagerHasBeenBroken(
    const std::shared_ptr<STVDeviceBackupManager>& manager) {
    if (!manager || !manager->device() || !manager->device()->localID()) return;
    const std::string uid = *manager->device()->localID();
    // A report from a manager already removed, or replaced by a newer one for the same UID, is
    // ignored; otherwise it would remove the newer one and delete its files.
    if (managerFor(uid) != manager) return;
    STVDatabaseCorruptionHandler::defaultHandler()
        .handleCorruptionOfDatabaseOnDeviceWithHumanReadableName(
            manager->device()->lastKnownName().value_or(""));
    removeDeviceWithUID(uid, true);
    // Read once, so that the check and the call use the same pointer.
    if (auto* delegate = delegate_.load())
        delegate->deviceHasBeenBrokenAndWasRemovedIDOfDevice(uid);
}
