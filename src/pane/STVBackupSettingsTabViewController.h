#pragma once

#include "pane/STVBackupSettingsTab.h"

class IDeviceConnector;

// A plain backup tab that stands in until the tab with its device table and wizard is built:
// it keeps the wizard state the content screen asks about, shows one line, and never holds the
// user back.
class STVBackupSettingsTabViewController : public STVBackupSettingsTab {
  public:
    // Page heights.
    static constexpr int kWelcomeHeight = 264;
    static constexpr int kDeviceTableHeight = 371;

    explicit STVBackupSettingsTabViewController(IDeviceConnector* deviceConnector);

    void setDelegate(STVBackupSettingsTabViewControllerDelegate* delegate) override;
    void prepareForReuse() override;
    bool isWizardShouldBeShown() const override;
    int shouldChangeTabAtReplyReceiver(
        STVBackupSettingsShouldChangeTabReplyReceiver* receiver) override;
    int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) override;
    double preferedHeight() const override;

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    IDeviceConnector* deviceConnector_;
    STVBackupSettingsTabViewControllerDelegate* delegate_ = nullptr;
    int wizardState_ = kWizardWelcome;
};
