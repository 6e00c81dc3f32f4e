#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVBackupRule.h"
#include "agent/device/STVBackupedDeviceRepositoryActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivityDelegate.h"
#include "connector/STVDevice.h"
#include "connector/STVFolderTree.h"

// Sends a device's folder selection to the service as its backup rules
// (setDeviceBackupRules): one rule per folder of the tree, in the tree's order.
class STVBackupedDeviceRepositoryChangeRulesActivity : public STVBackupedDeviceRepositoryActivity {
  public:
    using Rules = std::vector<std::shared_ptr<const STVBackupRule>>;

    explicit STVBackupedDeviceRepositoryChangeRulesActivity(
        std::shared_ptr<STVClient> client,
        std::shared_ptr<const STVDevice> deviceToChange = nullptr,
        const STVFolderTree::Node& foldersTreeToStore = nullptr);
    ~STVBackupedDeviceRepositoryChangeRulesActivity() override;

    std::shared_ptr<STVBackupedDeviceRepositoryActivity> copy() const override;
    std::optional<std::string> deviceNameOfActivity() const override;
    std::vector<std::string> devicesIDsOfActivity() const override;

    const std::shared_ptr<const STVDevice>& deviceToChange() const { return deviceToChange_; }
    STVFolderTree::Node folderTreeToStore() const { return folderTreeToStore_; }
    const Rules& backupRules() const { return backupRules_; }

    // The rules of a tree: its folders relative to its top folder, each excluded when it only
    // leads to chosen folders or when the user excluded it.
    static Rules rulesForFolderTree(const STVFolderTree::Node& tree);

  protected:
    void activityMethod() override;

  private:
    STVBackupedDeviceRepositoryChangeRulesActivityDelegate* rulesDelegate() const;

    std::shared_ptr<const STVDevice> deviceToChange_;
    STVFolderTree::Node folderTreeToStore_;
    Rules backupRules_;
};
