#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "connector/STVFolderTree.h"

// The device changes the backup tab has gathered (devices to start and to stop backing up, new
// folder selections), applied in one agent call by the connector. A plain value holder: it
// knows nothing of which devices exist; its rules only keep the three collections consistent.
// A local ID is never in both sets, and no tree is recorded for an ID pending removal. In the
// tree map an empty node is the null marker: a selection recorded without a tree.
//
// An absent ID changes nothing, answers false or nothing. Main thread only.
class STVDeviceTransaction {
  public:
    using DeviceUID = std::optional<std::string>;
    using FolderTreeMapping = std::map<std::string, STVFolderTree::Node>;

    // Cancels a pending removal instead of recording an addition.
    void addDeviceWithUID(const DeviceUID& uid);
    // Cancels a pending addition, and drops the tree recorded with it, instead of recording a
    // removal. A tree recorded before the removal of an enabled device stays.
    void removeDeviceWithUID(const DeviceUID& uid);
    // Nothing for a device pending removal; replaces an earlier tree.
    void setFolderTree(const STVFolderTree::Node& tree, const DeviceUID& uid);

    bool isDeviceWithUIDWillBeAdded(const DeviceUID& uid) const;
    bool isDeviceWithUIDWillBeRemoved(const DeviceUID& uid) const;
    // The null marker counts as a recorded tree.
    bool isFolderTreeExistForDeviceWithUID(const DeviceUID& uid) const;
    // Nothing for the null marker, as for an ID without a tree.
    STVFolderTree::Node folderTreeForDeviceWithUID(const DeviceUID& uid) const;

    // Copies, so that whoever passes them on neither changes the transaction nor sees later
    // changes.
    std::set<std::string> devicesToAdd() const { return devicesToAdd_; }
    std::set<std::string> devicesToRemove() const { return devicesToRemove_; }
    FolderTreeMapping devicesUIDsToFoldersTreesToSetMapping() const {
        return devicesUIDsToFoldersTreesToSetMapping_;
    }
    bool isClean() const;

  private:
    std::set<std::string> devicesToAdd_;
    std::set<std::string> devicesToRemove_;
    FolderTreeMapping devicesUIDsToFoldersTreesToSetMapping_;
};
