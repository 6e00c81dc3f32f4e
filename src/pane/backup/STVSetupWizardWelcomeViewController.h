#pragma once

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

// The wizard's first page: the drive is ready, and Next leads to the backup settings.
class STVSetupWizardWelcomeViewController : public STVSetupWizardPageViewController {
  public:
    static constexpr double kHeight = 264;

    // Not owned.
    explicit STVSetupWizardWelcomeViewController(
        ISetupWizardWelcomeViewControllerDelegate* delegate);
};
