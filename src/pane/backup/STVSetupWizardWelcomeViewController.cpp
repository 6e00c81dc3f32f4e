#include "pane/backup/STVSetupWizardWelcomeViewController.h"

STVSetupWizardWelcomeViewController::STVSetupWizardWelcomeViewController(
    ISetupWizardWelcomeViewControllerDelegate* delegate)
    : STVSetupWizardPageViewController(
          kHeight,
          {{"Your <b>(s:) Drive</b> is online and shortcut has been added to your desktop.",
            "BigIcon-sDrive"},
           {"Starting an <b>automatic backup</b> is easy. Click <b>Next</b> to choose your "
            "backup settings.",
            std::nullopt}},
          {{"Cancel",
            [this, delegate] {
                delegate->cancelButtonWasPressedInSetupWizardWelcomeViewController(*this);
            }},
           {"Next", [this, delegate] {
                delegate->nextButtonWasPressedInSetupWizardWelcomeViewController(*this);
            }}}) {}
