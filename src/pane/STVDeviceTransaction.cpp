/*
 * Gathers additions, removals and folder trees by device ID and lets opposite requests cancel out.
 * Adding and removing each look into the other's set first, and setFolderTree() checks the pending
 * removals, so the order of the calls decides what stays recorded.
 */
#include "pane/STVDeviceTransaction.h"

void STVDeviceTransaction::addDeviceWithUID(const DeviceUID& uid) {
    if (!uid) return;
    // Removing "a" and then adding it leaves "a" in neither set: the device simply stays as it
    // was.
    if (devicesToRemove_.erase(*uid) > 0) return;
    devicesToAdd_.insert(*uid);
}

void STVDeviceTransaction::removeDeviceWithUID(const DeviceUID& uid) {
    if (!uid) return;
    if (devicesToAdd_.erase(*uid) > 0) {
        // Never enabled, so there is nothing to disable and its selection goes too.
        devicesUIDsToFoldersTreesToSetMapping_.erase(*uid);
        return;
    }
    devicesToRemove_.insert(*uid);
}

void STVDeviceTransaction::setFolderTree(const STVFolderTree::Node& tree, const DeviceUID& uid) {
    if (!uid || devicesToRemove_.count(*uid) > 0) return;
    devicesUIDsToFoldersTreesToSetMapping_[*uid] = tree;
}

bool STVDeviceTransaction::isDeviceWithUIDWillBeAdded(const DeviceUID& uid) const {
    return uid && devicesToAdd_.count(*uid) > 0;
}

bool STVDeviceTransaction::isDeviceWithUIDWillBeRemoved(const DeviceUID& uid) const {
    return uid && devicesToRemove_.count(*uid) > 0;
}

bool STVDeviceTransaction::isFolderTreeExistForDeviceWithUID(const DeviceUID& uid) const {
    return uid && devicesUIDsToFoldersTreesToSetMapping_.count(*uid) > 0;
}

STVFolderTree::Node STVDeviceTransaction::folderTreeForDeviceWithUID(const DeviceUID& uid) const {
    if (!uid) return nullptr;
    auto found = devicesUIDsToFoldersTreesToSetMapping_.find(*uid);
    // Null means either no entry or an entry with an empty node;
    // isFolderTreeExistForDeviceWithUID() tells the two apart.
    return found == devicesUIDsToFoldersTreesToSetMapping_.end() ? nullptr : found->second;
}

bool STVDeviceTransaction::isClean() const {
    // An entry with an empty node still counts as a change. Adding a new ID, setting its tree and
    // removing it again leaves the transaction clean.
    return devicesToAdd_.empty() && devicesToRemove_.empty() &&
           devicesUIDsToFoldersTreesToSetMapping_.empty();
}
