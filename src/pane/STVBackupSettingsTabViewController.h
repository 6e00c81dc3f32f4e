#pragma once

#include <QPointer>
#include <memory>

#include "pane/STVBackupSettingsTab.h"
#include "pane/backup/BackupViewController.h"
#include "pane/backup/STVSetupWizardCancelledViewController.h"
#include "pane/backup/STVSetupWizardGoodbyeViewController.h"
#include "pane/backup/STVSetupWizardWelcomeViewController.h"
#include "platform/NotificationCenter.h"

class IDeviceConnector;
class IUserConnector;
class QMessageBox;
class QStackedWidget;
class STVAutoLogin;

// The backup settings tab: one page at a time, chosen by the setup wizard's state. While the
// account's devices were never set up it leads through the welcome page, the wait for the agent,
// the choice of devices and the goodbye page (or the cancelled page); afterwards it shows the
// normal device table. During the setup it asks "Exit setup?" before the user leaves the tab or
// the window; that answer comes later, through the receiver. Main thread only.
class STVBackupSettingsTabViewController : public STVBackupSettingsTab,
                                           public ISetupWizardWelcomeViewControllerDelegate,
                                           public IBackupViewControllerDelegate,
                                           public ISetupWizardGoodbyeViewControllerDelegate,
                                           public ISetupWizardCancelledViewControllerDelegate {
  public:
    // Wizard states besides the two of the tab's interface.
    static constexpr int kWizardWaitingForAgent = 1;
    static constexpr int kWizardDeviceSelection = 2;
    static constexpr int kWizardGoodbye = 3;
    static constexpr int kWizardCancelled = 100;

    STVBackupSettingsTabViewController(IDeviceConnector* deviceConnector,
                                       IUserConnector* userConnector);
    ~STVBackupSettingsTabViewController() override;

    void setDelegate(STVBackupSettingsTabViewControllerDelegate* delegate) override;
    void prepareForReuse() override;
    bool isWizardShouldBeShown() const override;
    int shouldChangeTabAtReplyReceiver(
        STVBackupSettingsShouldChangeTabReplyReceiver* receiver) override;
    int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) override;
    double preferedHeight() const override;
    void becomeActive() override;
    void becomeNotActive() override;

    int state() const { return state_; }
    void setState(int state);
    STVViewController* activeViewController() const { return activeViewController_; }
    BackupViewController& backupViewController() { return backupViewController_; }
    STVSetupWizardWelcomeViewController& welcomeViewController() { return welcome_; }
    STVSetupWizardGoodbyeViewController& goodbyeViewController() { return goodbye_; }
    STVSetupWizardCancelledViewController& cancelledViewController() { return cancelled_; }
    // The "Exit setup?" alert on display, or none.
    QMessageBox* currentExitAlert() const;

    void nextButtonWasPressedInSetupWizardWelcomeViewController(
        STVSetupWizardWelcomeViewController& page) override;
    void cancelButtonWasPressedInSetupWizardWelcomeViewController(
        STVSetupWizardWelcomeViewController& page) override;
    void nextButtonWasPressedInBackupViewController(BackupViewController& page) override;
    void cancelButtonWasPressedInBackupViewController(BackupViewController& page) override;
    void transactionWasPreparedByBackupViewController(BackupViewController& page) override;
    void transactionWasFinishedByBackupViewController(BackupViewController& page) override;
    void nextButtonWasPressedInSetupWizardGoodbyeViewController(
        STVSetupWizardGoodbyeViewController& page) override;
    void nextButtonWasPressedInSetupWizardCancelledViewController(
        STVSetupWizardCancelledViewController& page) override;

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    void activateViewControllerBasingOnState();
    void activateViewController(STVViewController* page);
    QMessageBox* alertSheetForExit(std::function<void(bool ok)> didEnd);
    bool isExitAlertShown() const;

    IDeviceConnector* deviceConnector_;
    IUserConnector* userConnector_;
    STVSetupWizardWelcomeViewController welcome_;
    BackupViewController backupViewController_;
    STVSetupWizardGoodbyeViewController goodbye_;
    STVSetupWizardCancelledViewController cancelled_;
    STVViewController* activeViewController_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    platform::NotificationCenter::Observation previousStatusObservation_;
    // Held as widgets, so that this header needs no more of the toolkit.
    QPointer<QWidget> currentAlertForExitFromTab_;
    QPointer<QWidget> currentAlertForExitFromPreferencePane_;
    std::unique_ptr<STVAutoLogin> portalAutoLogin_;
    STVBackupSettingsTabViewControllerDelegate* delegate_ = nullptr;
    bool changeToBackupScreenAfterDeactivation_ = false;
    int state_ = -1;
};
