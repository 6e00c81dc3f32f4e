/*
 * Keeps the mounted volumes that count as devices in two maps under the same local id: the device
 * record and the volume behind it. Volumes that appear or disappear change the maps first, and the
 * delegate is told afterwards. A refresh can later move a volume to the id its database holds by
 * then; that change is reported by return value, not through the delegate. A third map remembers
 * which id a copied volume was split from, so that a refresh does not undo the split.
 */
#include "agent/device/STVMountedDeviceSource.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <set>

#include "agent/database/STVDeviceInformationHandler.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/STVStovariTools.h"
#include "connector/STVMutableDevice.h"
#include "platform/MountTable.h"
#include "platform/RunLoop.h"

STVMountedDeviceSource::STVMountedDeviceSource(std::shared_ptr<STVClient> client)
    : client_(std::move(client)),
      session_(std::make_unique<platform::VolumeWatcher>(platform::RunLoop::main(),
                                                         platform::MountTable::current(), this)) {}

STVMountedDeviceSource::~STVMountedDeviceSource() {
    // The watcher was given this as its receiver, so it goes before the maps that its callbacks
    // change.
    session_.reset();
}

std::vector<std::string> STVMountedDeviceSource::mountedDeviceUIDs() const {
    std::vector<std::string> uids;
    for (const auto& [uid, device] : uidToDeviceMapping_) uids.push_back(uid);
    return uids;
}

std::shared_ptr<const STVDevice> STVMountedDeviceSource::mountedDeviceWithUID(
    const std::optional<std::string>& uid) const {
    if (!uid) return nullptr;
    auto found = uidToDeviceMapping_.find(*uid);
    return found == uidToDeviceMapping_.end() ? nullptr : found->second;
}

bool STVMountedDeviceSource::daDiskIsDiskImage(const platform::Volume& disk) {
    return disk.diskImage;
}

bool STVMountedDeviceSource::deviceCDFileSystem(const platform::Volume& disk) {
    static const std::set<std::string> kinds = {"cd9660", "iso9660", "udf", "cdda", "cddafs"};
    return disk.optical || kinds.count(disk.fileSystemType) > 0;
}

bool STVMountedDeviceSource::deviceSpecificMacFilesSystem(const platform::Volume* disk) {
    return !disk || STVStovariTools::fileSystemTypeKeepsDatabaseInFolder(disk->fileSystemType);
}

// The root mount is tested first: an internal disk at "/" gives 2, not 3. Elsewhere an internal
// disk gives 3 and any other 4.
uint64_t STVMountedDeviceSource::deviceTypeForDisk(const platform::Volume& disk) {
    if (disk.mountPoint == "/") return 2;
    return disk.internal ? 3 : 4;
}

bool STVMountedDeviceSource::deviceReadOnly(const platform::Volume& disk) {
    struct statvfs facts {};
    // A volume that cannot be queried counts as writable.
    if (statvfs(disk.mountPoint.c_str(), &facts) != 0) return false;
    return (facts.f_flag & ST_RDONLY) != 0;
}

bool STVMountedDeviceSource::isBrowsable(const platform::Volume& disk) {
    return disk.browsable && !disk.mountPoint.empty();
}

std::shared_ptr<const STVDevice> STVMountedDeviceSource::deviceForDisk(
    const platform::Volume* disk) {
    // Disk images, optical media, the virtual drive's own mount and what nobody browses are no
    // devices; the root daemon makes volume folders by the same rule.
    if (!disk || !platform::MountTable::offersDevice(*disk)) return nullptr;
    const std::string& mountPoint = disk->mountPoint;

    // Without a label, a volume is known by the last name of its mount point ("/" by itself).
    const std::string folderName = std::filesystem::path(mountPoint).filename().string();
    const std::string name =
        !disk->name.empty() ? disk->name : (folderName.empty() ? mountPoint : folderName);
    const uint64_t type = deviceTypeForDisk(*disk);
    const bool specific = deviceSpecificMacFilesSystem(disk);
    const bool readOnly = deviceReadOnly(*disk);

    std::shared_ptr<STVMutableDevice> record;
    if (client_) {
        if (auto handler = STVDeviceInformationHandler::create(mountPoint, client_, specific)) {
            record = handler->device()->mutableCopy();
            // The record describes the volume as mounted here, so it carries no server id,
            // whatever the handler's device held.
            record->setServerID(std::nullopt);
        }
    }
    // Without a client or a handler the volume gets a random id, a new one at each call.
    // refreshDeviceWithUID can replace it once a handler gives the volume's own id.
    if (!record) {
        record = std::make_shared<STVMutableDevice>();
        record->setLocalID(STVFileTools::getUUID());
    }
    // These facts come from the present mount and overwrite what the handler's record said, since
    // the volume may have been renamed or mounted elsewhere since.
    record->setLastKnownMountPoint(mountPoint);
    record->setLastKnownName(name);
    record->setDeviceType(type);
    record->setSpecificMacFileSystem(specific);
    record->setReadOnly(readOnly);
    return record->copy();
}

void STVMountedDeviceSource::deviceDidAppear(const platform::Volume& disk) {
    auto device = deviceForDisk(&disk);
    if (!device || !device->localID()) return;
    if (const auto* holder = otherMountOf(*device->localID(), disk)) {
        // A copy of a volume made block by block (dd) carries the same database and so the same
        // id: backed up under it, the two would overwrite each other's files at the service. The
        // later one is a volume of its own, not backed up until the user enables it, which gives
        // it an identity of its own.
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, *device->localID(),
            "The volume at " + disk.mountPoint + " holds the same database as the volume at " +
                holder->mountPoint +
                " (one is a copy of the other): it is listed as a volume of its own and is not "
                "backed up as that device",
            false);
        auto own = device->mutableCopy();
        own->setLocalID(STVFileTools::getUUID());
        // Maps the new id to the copied one. If the volume at A is mounted and its copy also reads
        // A, the copy is listed under a new id B and the entry is B to A.
        keptApartFrom_[*own->localID()] = *device->localID();
        device = own->copy();
    }
    const std::string uid = *device->localID();
    // Both maps are filled before the delegate hears of the id, so it can already look the device
    // up.
    uidToDeviceMapping_[uid] = device;
    uidToDiskMapping_.insert_or_assign(uid, disk);
    if (delegate_) delegate_->didMountedDeviceWithUID(*this, uid);
}

void STVMountedDeviceSource::deviceDidDisappear(const platform::Volume& disk) {
    for (const auto& [uid, known] : uidToDiskMapping_) {
        // The search goes by mount and not by id, because the id may be random or may have been
        // changed by a refresh since the volume appeared.
        if (!known.isSameMount(disk)) continue;
        // The id is copied because uid refers to the key inside the entry being erased. The loop
        // must also end here, as its iterator dies with that entry.
        const std::string gone = uid;
        uidToDiskMapping_.erase(gone);
        uidToDeviceMapping_.erase(gone);
        keptApartFrom_.erase(gone);
        if (delegate_) delegate_->didUnmountedDeviceWithUID(*this, gone);
        return;
    }
}

void STVMountedDeviceSource::deviceMountPointDidChanged(const platform::Volume& disk) {
    deviceDidDisappear(disk);
    deviceDidAppear(disk);
}

// Returns the new id when the volume moved to another one, and nothing when it stays as it was or
// is not mounted.
std::optional<std::string> STVMountedDeviceSource::refreshDeviceWithUID(
    const std::optional<std::string>& uid, const Devices& runnigDevices) {
    auto mounted = mountedDeviceWithUID(uid);
    if (!mounted) return std::nullopt;

    std::shared_ptr<const STVDevice> current;
    for (const auto& running : runnigDevices) {
        // A running device already listed under this id settles the matter: current then has the
        // same id, the handler is not asked, and the check below returns without a change.
        if (running && running->localID() == uid) {
            current = running;
            break;
        }
    }
    if (!current && client_ && mounted->lastKnownMountPoint()) {
        if (auto handler = STVDeviceInformationHandler::create(
                *mounted->lastKnownMountPoint(), client_, mounted->specificMacFileSystem())) {
            current = handler->device();
        }
    }
    if (!current || !current->localID() || current->localID() == uid) return std::nullopt;
    const std::string newUID = *current->localID();
    // A copy of another volume stays apart from the id it was copied with, also once the other
    // is gone; and no id is taken that another mount holds.
    const auto apart = keptApartFrom_.find(*uid);
    // With the entry B to A, a refresh of B that reads A again stops here; if it reads a third id
    // C, it may go on.
    if (apart != keptApartFrom_.end() && apart->second == newUID) return std::nullopt;
    const auto disk = uidToDiskMapping_.find(*uid);
    if (disk != uidToDiskMapping_.end() && otherMountOf(newUID, disk->second)) return std::nullopt;

    auto record = current->mutableCopy();
    record->setServerID(std::nullopt);
    // The identity comes from current, but the facts about the mount are carried over from the
    // listed record.
    record->setLastKnownMountPoint(mounted->lastKnownMountPoint());
    record->setLastKnownName(mounted->lastKnownName());
    record->setDeviceType(mounted->deviceType());
    record->setSpecificMacFileSystem(mounted->specificMacFileSystem());
    record->setReadOnly(mounted->readOnly());
    uidToDeviceMapping_.erase(*uid);
    keptApartFrom_.erase(*uid);
    if (disk != uidToDiskMapping_.end()) {
        // The volume is copied out first, because erasing the entry ends the iterator's life. Both
        // maps must end up under the new id, or the later unmount would remove the wrong key.
        platform::Volume moved = disk->second;
        uidToDiskMapping_.erase(disk);
        uidToDiskMapping_.insert_or_assign(newUID, moved);
    }
    uidToDeviceMapping_[newUID] = record->copy();
    return newUID;
}

// Gives null when the id is free or held by this same mount, so a volume that appears twice keeps
// its id. The pointer leads into uidToDiskMapping_ and is good only while that entry stays.
const platform::Volume* STVMountedDeviceSource::otherMountOf(const std::string& uid,
                                                             const platform::Volume& disk) const {
    const auto held = uidToDiskMapping_.find(uid);
    return held == uidToDiskMapping_.end() || held->second.isSameMount(disk) ? nullptr
                                                                             : &held->second;
}

void STVMountedDeviceSource::refreshWithRunningDevices(const Devices& runningDevices) {
    // Walks a copied list of ids, since each refresh may erase and insert keys in the map.
    for (const auto& uid : mountedDeviceUIDs()) refreshDeviceWithUID(uid, runningDevices);
}
