#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "pane/IDeviceConnector.h"
#include "pane/STVViewControllerBase.h"
#include "pane/backup/VolumeSettingsDelegate.h"
#include "platform/NotificationCenter.h"

class BackupViewController;
class DeviceTableDelegate;
class DeviceTableModel;
class QDialog;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class STVActivityView;
class STVDeviceInformationCell;
class STVDeviceTransaction;
class STVStatusField;
class STVTableViewWithCursorArea;
class VolumeSettingsController;

class IBackupViewControllerDelegate {
  public:
    virtual ~IBackupViewControllerDelegate() = default;
    virtual void nextButtonWasPressedInBackupViewController(BackupViewController& page) = 0;
    // After the pending changes were dropped.
    virtual void cancelButtonWasPressedInBackupViewController(BackupViewController& page) = 0;
    // The pending changes grew (settings saved, a removal confirmed).
    virtual void transactionWasPreparedByBackupViewController(BackupViewController& page) = 0;
    // During the setup, the agent configured every device of the applied selection.
    virtual void transactionWasFinishedByBackupViewController(BackupViewController& page) = 0;
};

// The backup tab's page of devices: the account's volumes with their backup state, where the
// user enables, configures and removes devices. The changes gather in a device transaction:
// during the setup (wizard state 1) until Next, in the normal settings (state 2) the tab applies
// each at once. State 0 is the setup's wait for the agent: an empty table under the busy
// overlay. The page follows the agent through the connector's device-list and configuration
// notifications while active. Main thread only.
class BackupViewController : public STVViewControllerBase, public VolumeSettingsDelegate {
  public:
    static constexpr double kHeight = 371;
    enum WizardState : int32_t { kWaiting = 0, kSelection = 1, kNormal = 2 };
    enum Column {
        kStatusColumn = 0,
        kImageColumn = 1,
        kInformationColumn = 2,
        kSettingsColumn = 3
    };
    // What the status column of a row shows.
    struct StatusCell {
        enum class Kind { kText, kSetupButton } kind = Kind::kText;
        std::string text;
        bool readOnly = false;
        bool online = false;
        bool enabled = true;
    };

    BackupViewController();
    ~BackupViewController() override;

    void setDelegate(IBackupViewControllerDelegate* delegate) { delegate_ = delegate; }
    void reuseAsWithWizardState(int32_t state);
    int32_t currentWizardState() const { return currentWizardState_; }
    bool isWaitingForTransactionFinishing() const {
        return waitingForTransactionFinishingWhileAtWizardMode_;
    }
    // Hands the pending changes to the agent and starts a new, empty transaction.
    void applyCurrentTransaction();
    const STVDeviceTransaction& currentTransaction() const { return *transaction_; }

    void becomeActive() override;
    void becomeNotActive() override;
    double preferedHeight() const override { return kHeight; }

    // Actions; a row outside the list is ignored.
    void nextButtonWasPressed();
    void cancelButtonWasPressed();
    void showFolderSelectorAction(int row);
    void removeDeviceAction(int row);
    void showBackUpIngFileAction(int row);
    void showSDriveFolder();

    // The table's answers.
    const IDeviceConnector::DeviceList& deviceList() const { return deviceList_; }
    int numberOfRows() const;
    std::shared_ptr<const STVDeviceWithBackupInfo> deviceAtRow(int row) const;
    std::string statusObjectValue(int row) const;
    StatusCell statusCellForRow(int row) const;
    std::unique_ptr<STVDeviceInformationCell> informationCellForRow(int row);
    std::optional<std::string> toolTip(int row, int column, const QPoint& point);
    std::string statusStringForDevice(const IDeviceWithBackupInfo* device) const;
    bool isNeedToShowOnlineForDevice(const IDeviceWithBackupInfo* device) const;
    static int orderWeightForDevice(const IDeviceWithBackupInfo& device);
    static bool isDriveRow(const IDeviceWithBackupInfo& device);

    // The page's views, made with it.
    STVTableViewWithCursorArea* backupTable() const { return backupTable_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* headerLabel() const { return headerLabel_; }
    STVStatusField* statusField() const { return statusField_; }
    STVActivityView* activityView() const { return activityView_; }
    QMessageBox* currentRemoveAlert() const;
    VolumeSettingsController* volumeSettingsController() const {
        return volumeSettingsController_.get();
    }
    QDialog* modalWindow() const;

    void volumeSettingsControllerSaveSettingsAction(VolumeSettingsController& sheet) override;
    void volumeSettingsControllerCancelAction(VolumeSettingsController& sheet) override;

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    void updateView();
    void updateHeader();
    void updateActivity();
    void updateDeviceList();
    void filterAndSort(IDeviceConnector::DeviceList& list) const;
    void updateCancelAndSaveButtons();
    void updateStatusField();
    void reloadTable();
    void resetTransaction();
    void notifyDelegateAboutTransaction();
    void checkSelectedVolumeIsConnected();
    void hideAndReleaseCurrentModalWindowAndVolumeSettingsController();
    void startToObserveDeviceConnectorNotification();
    void stopToObserveDeviceConnectorNotification();
    void deviceConnectorNotificationReceived(const platform::Notification& notification);
    void removeAlertDidEnd(int code, const std::string& uid);
    bool isOverlayOn() const;
    bool registryNotReady() const;

    IBackupViewControllerDelegate* delegate_ = nullptr;
    IDeviceConnector::DeviceList deviceList_;
    std::unique_ptr<STVDeviceTransaction> transaction_;
    platform::NotificationCenter::Observation deviceConnectorObservation_;
    int32_t currentWizardState_ = kWaiting;
    bool waitingForTransactionFinishingWhileAtWizardMode_ = false;

    QLabel* headerLabel_ = nullptr;
    STVStatusField* statusField_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    STVTableViewWithCursorArea* backupTable_ = nullptr;
    DeviceTableModel* model_ = nullptr;
    DeviceTableDelegate* cellPainter_ = nullptr;
    STVActivityView* activityView_ = nullptr;
    // Held as widgets, so that this header needs no more of the toolkit.
    QPointer<QWidget> modalWindow_;
    std::unique_ptr<VolumeSettingsController> volumeSettingsController_;
    QPointer<QWidget> currentRemoveAlert_;
};
