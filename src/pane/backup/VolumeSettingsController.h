#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/STVFolderTree.h"
#include "pane/MainQueue.h"
#include "pane/STVViewControllerBase.h"
#include "pane/backup/BackupSizeCalculator.h"
#include "pane/backup/FolderSelectorController.h"

class IDeviceWithBackupInfo;
class QFrame;
class QLabel;
class QMessageBox;
class QPushButton;
class STVAutoLogin;
class STVStatusField;
class STVTextFieldWithHandCursor;
class VolumeSettingsDelegate;

// The settings of one volume, shown over the backup tab: the folder check-box tree with the
// stored selection, the size of the checked folders against the plan with a notice when it
// does not fit, a warning while unreadable folders are checked, and Save, Cancel and Uncheck
// All. Save first makes sure the volume's database folder can exist: on a file system with
// owners and modes the root daemon makes it (the answer is waited for; a refusal is shown),
// elsewhere the user must be able to write it; then the rule tree of the clicks goes to the
// delegate, which records it and closes the sheet. An empty selection can never be saved.
//
// Give the device, the stored tree and the delegate, load the view, then start() once shown
// and stop() before it goes. Main thread only.
class VolumeSettingsController : public STVViewControllerBase,
                                 public FolderSelectorControllerDelegate,
                                 public BackupSizeCalculatorDelegate {
  public:
    static constexpr MainQueue::Clock::duration kRefreshInterval = std::chrono::milliseconds(250);
    static constexpr int kWarningHeight = 30;

    VolumeSettingsController();
    ~VolumeSettingsController() override;

    void setDeviceInfo(std::shared_ptr<const IDeviceWithBackupInfo> device);
    const std::shared_ptr<const IDeviceWithBackupInfo>& deviceInfo() const { return deviceInfo_; }
    void setFolderTree(STVFolderTree::Node tree);
    const STVFolderTree::Node& folderTree() const { return folderTree_; }
    void setDelegate(VolumeSettingsDelegate* delegate) { delegate_ = delegate; }

    void start();
    void stop();

    // Actions.
    void saveButtonAction();
    void cancelButtonAction();
    void uncheckAll();
    void exceedStorageClose();
    void openUpgradeAccountPage();

    // The sheet started last and not yet stopped.
    static VolumeSettingsController* sharedVolumeSettingsController();
    // The folder that holds the volume's database; nothing when none can be formed.
    static std::optional<std::string> databaseFolderForDevice(const IDeviceWithBackupInfo& device);

    void folderSelectorControllerChangedSelectionForNode(FolderSelectorController& selector,
                                                         const FolderTreeNode::Ptr& node) override;
    void showMessageUnaccessibleFoldersSelected() override;
    void hideMessageUnaccessibleFoldersSelected() override;
    // Shows the figures as the calculator and the account have them now.
    void updateFieldsAndShowWindowIfNeeded();

    FolderSelectorController& folderSelectorController() { return folderSelector_; }
    BackupSizeCalculator& backupSizeCalculator() { return calculator_; }
    QPushButton* saveButton() const { return saveButton_; }
    QLabel* computerName() const { return computerName_; }
    QLabel* checkedSizeLabel() const { return checkedSizeLabel_; }
    QLabel* planSizeLabel() const { return planSizeLabel_; }
    QLabel* remainingSizeLabel() const { return remainingSizeLabel_; }
    STVStatusField* statusField() const { return statusField_; }
    QFrame* exceedStorageView() const { return exceedStorageView_; }
    bool isExceedStorageShown() const;
    bool isUnaccessibleMessageShown() const { return unacessibleMessageShown_; }
    QMessageBox* permissionsAlert() const;
    bool isCanseledGetPermissions() const { return isCanseledGetPermissions_; }

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    std::vector<std::string> currentTreeSnapshot();
    bool makeDatabaseFolder();
    // The reason given, or the volume's access as the likely one.
    void showPermissionsAlert(const std::optional<std::string>& why = std::nullopt);
    void showExceedStorageTooltip();
    void hideExceedStorageTooltip();
    void setFiguresRed(bool red);
    void expandUserHomeFolderIfNeeded();
    void setSaveEnabled(bool enabled);

    VolumeSettingsDelegate* delegate_ = nullptr;
    std::shared_ptr<const IDeviceWithBackupInfo> deviceInfo_;
    STVFolderTree::Node folderTree_;
    std::vector<std::string> startTreeSnapshot_;
    std::unique_ptr<MainQueue::Timer> checkTimer_;
    BackupSizeCalculator calculator_;
    FolderSelectorController folderSelector_;
    std::unique_ptr<STVAutoLogin> upgradeAutoLogin_;
    bool isCanseledGetPermissions_ = false;
    bool unacessibleMessageShown_ = false;
    bool figuresRed_ = false;

    QLabel* imageView_ = nullptr;
    QLabel* computerName_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QLabel* checkedSizeLabel_ = nullptr;
    QLabel* planSizeLabel_ = nullptr;
    QLabel* remainingSizeLabel_ = nullptr;
    QFrame* exceedStorageView_ = nullptr;
    STVTextFieldWithHandCursor* upgradeAccountLink_ = nullptr;
    QWidget* unaccessibleSelected_ = nullptr;
    STVStatusField* statusField_ = nullptr;
    QPointer<QWidget> permissionsAlert_;
    // Work queued for later finds out that the sheet has gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
