#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pane/MainQueue.h"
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

// The wizard's first page: where the drive stands, and Next leads to the backup settings. While
// the page is shown it looks at the drive every second and says how it stands now: the drive
// program may not run, and at a first login it mounts the drive just after the page appears.
class STVSetupWizardWelcomeViewController : public STVSetupWizardPageViewController {
  public:
    static constexpr double kHeight = 264;
    // How often the page looks at the drive again while it is shown.
    static constexpr std::chrono::seconds kDriveCheckInterval{1};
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
    void becomeNotActive() override;

    // The text for the drive as it is now: mounted on its folder or not, with its desktop link
    // or without.
    static std::string driveText();

  private:
    void showDriveText();

    std::unique_ptr<MainQueue::Timer> driveCheck_;
    std::string shownDriveText_;
};
