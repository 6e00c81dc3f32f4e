/*
 * Fills the shared page layout with the goodbye page's text and picture and one button, whose
 * press calls the delegate through a raw pointer that must outlive the page.
 */
#include "pane/backup/STVSetupWizardCancelledViewController.h"

#include "pane/backup/STVSetupWizardGoodbyeViewController.h"

STVSetupWizardCancelledViewController::STVSetupWizardCancelledViewController(
    ISetupWizardCancelledViewControllerDelegate* delegate)
    : STVSetupWizardPageViewController(
          kHeight, {{STVSetupWizardGoodbyeViewController::kInformationText, "BigIcon-sDrive"}},
          {{"Next", [this, delegate] {
                delegate->nextButtonWasPressedInSetupWizardCancelledViewController(*this);
            }}}) {}
