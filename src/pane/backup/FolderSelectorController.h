#pragma once

#include <string>

#include "connector/STVFolderTree.h"
#include "pane/STVViewController.h"
#include "pane/backup/FolderTreeNode.h"
#include "platform/NotificationCenter.h"

class FolderSelectorController;
class FolderTreeDataSource;
class IDeviceWithBackupInfo;
class QTreeView;

class FolderSelectorControllerDelegate {
  public:
    virtual ~FolderSelectorControllerDelegate() = default;
    // After every click on a box, once the states are updated.
    virtual void folderSelectorControllerChangedSelectionForNode(
        FolderSelectorController& selector, const FolderTreeNode::Ptr& node) = 0;
};

// The folder check-box tree inside the volume settings: the device's volume from its mount
// point, the stored selection laid over it, and the rule tree built from the user's clicks.
// Give the device first, then the stored tree (a new device makes a new root node and loses an
// earlier merge). Main thread only.
class FolderSelectorController : public STVViewController {
  public:
    FolderSelectorController();
    ~FolderSelectorController() override;

    void setDeviceInfo(std::shared_ptr<const IDeviceWithBackupInfo> device);
    void setFolderTree(const STVFolderTree::Node& tree);
    // The rule tree of the clicks, rooted at "/".
    STVFolderTree::Node buildFolderTree() const;

    void setDelegate(FolderSelectorControllerDelegate* delegate) { delegate_ = delegate; }
    QTreeView* outlineView();
    FolderTreeDataSource* outlineDataSource();
    FolderTreeNode::Ptr rootNode();

    // Opens the folders down to the path, selects its row and scrolls it into view; stops at
    // the first folder on the way that has no node. Answers whether the path's row was reached.
    bool revealPath(const std::string& path);
    // Opens the root folder and selects it.
    void revealRoot();

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    void outlineViewNodeSelectionDidChange(const platform::Notification& notification);

    std::shared_ptr<const IDeviceWithBackupInfo> deviceInfo_;
    FolderSelectorControllerDelegate* delegate_ = nullptr;
    QTreeView* outlineView_ = nullptr;
    FolderTreeDataSource* outlineDataSource_ = nullptr;
    platform::NotificationCenter::Observation clicks_;
};
