#pragma once

#include "pane/backup/STVSetupWizardPageViewController.h"

class STVSetupWizardGoodbyeViewController;

class ISetupWizardGoodbyeViewControllerDelegate {
  public:
    virtual ~ISetupWizardGoodbyeViewControllerDelegate() = default;
    virtual void nextButtonWasPressedInSetupWizardGoodbyeViewController(
        STVSetupWizardGoodbyeViewController& page) = 0;
};

// The wizard's last page once the devices are set up; Next opens the web portal.
class STVSetupWizardGoodbyeViewController : public STVSetupWizardPageViewController {
  public:
    static constexpr double kHeight = 274;
    // Shown on the goodbye and the cancelled page.
    static const char* const kInformationText;

    // Not owned.
    explicit STVSetupWizardGoodbyeViewController(
        ISetupWizardGoodbyeViewControllerDelegate* delegate);
};
