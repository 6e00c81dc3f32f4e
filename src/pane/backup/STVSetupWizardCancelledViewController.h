#pragma once

#include "pane/backup/STVSetupWizardPageViewController.h"

class STVSetupWizardCancelledViewController;

class ISetupWizardCancelledViewControllerDelegate {
  public:
    virtual ~ISetupWizardCancelledViewControllerDelegate() = default;
    virtual void nextButtonWasPressedInSetupWizardCancelledViewController(
        STVSetupWizardCancelledViewController& page) = 0;
};

// The page after the user left the setup; Next leads to the normal backup settings.
class STVSetupWizardCancelledViewController : public STVSetupWizardPageViewController {
  public:
    static constexpr double kHeight = 264;

    // Not owned.
    explicit STVSetupWizardCancelledViewController(
        ISetupWizardCancelledViewControllerDelegate* delegate);
};
