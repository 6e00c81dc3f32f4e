#pragma once

#include <string>

#include "pane/backup/STVSetupWizardPageViewController.h"

class STVSetupWizardWelcomeViewController;

class ISetupWizardWelcomeViewControllerDelegate {
  public:
    virtual ~ISetupWizardWelcomeViewControllerDelegate() = default;
    virtual void nextButtonWasPressedInSetupWizardWelcomeViewController(
        STVSetupWizardWelcomeViewController& page) = 0;
    virtual void cancelButtonWasPressedInSetupWizardWelcomeViewController(
        STVSetupWizardWelcomeViewController& page) = 0;
};

// The wizard's first page: where the drive stands, and Next leads to the backup settings. What
// it says of the drive is looked at each time the page is shown: the drive program may not run.
class STVSetupWizardWelcomeViewController : public STVSetupWizardPageViewController {
  public:
    static constexpr double kHeight = 264;
    static constexpr const char* kDriveOnlineWithShortcutText =
        "Your <b>(s) Drive</b> is online and its shortcut is on your desktop.";
    static constexpr const char* kDriveOnlineText = "Your <b>(s) Drive</b> is online.";
    static constexpr const char* kDriveNotOnlineText =
        "Your <b>(s) Drive</b> is not online yet. Choose <b>Open (s) Drive</b> in the Stovari "
        "menu to start it.";

    // Not owned.
    explicit STVSetupWizardWelcomeViewController(
        ISetupWizardWelcomeViewControllerDelegate* delegate);

    void becomeActive() override;

    // The text for the drive as it is now: mounted on its folder or not, with its desktop link
    // or without.
    static std::string driveText();
};
