#pragma once

#include <map>
#include <set>
#include <string>

#include "connector/STVFolderTree.h"

// The device changes the backup tab has gathered, applied in one go by the connector.
class STVDeviceTransaction {
  public:
    std::set<std::string>& devicesToAdd() { return devicesToAdd_; }
    const std::set<std::string>& devicesToAdd() const { return devicesToAdd_; }
    std::set<std::string>& devicesToRemove() { return devicesToRemove_; }
    const std::set<std::string>& devicesToRemove() const { return devicesToRemove_; }
    std::map<std::string, STVFolderTree::Node>& devicesUIDsToFoldersTreesToSetMapping() {
        return folderTrees_;
    }
    const std::map<std::string, STVFolderTree::Node>& devicesUIDsToFoldersTreesToSetMapping()
        const {
        return folderTrees_;
    }

  private:
    std::set<std::string> devicesToAdd_;
    std::set<std::string> devicesToRemove_;
    std::map<std::string, STVFolderTree::Node> folderTrees_;
};
