/*
 * Holds the information text that two pages show, and builds the page whose single button hands
 * the press, with the page itself, to the delegate.
 */
#include "pane/backup/STVSetupWizardGoodbyeViewController.h"

const char* const STVSetupWizardGoodbyeViewController::kInformationText =
    "In the meantime, your <b>(s) Drive</b> folder is available on your computer. Adding "
    "folders and files to your <b>(s) Drive</b> is easy. Just drag and drop files into your "
    "<b>(s) Drive</b>. You can also save files to your <b>(s) Drive</b> from any local "
    "application.</br></br>Thank you for choosing Stovari to secure and access your digital "
    "life!";

// The button's closure keeps the raw delegate pointer and calls it unchecked, so it must be
// non-null and live as long as the page can be pressed.
STVSetupWizardGoodbyeViewController::STVSetupWizardGoodbyeViewController(
    ISetupWizardGoodbyeViewControllerDelegate* delegate)
    : STVSetupWizardPageViewController(
          kHeight, {{kInformationText, "BigIcon-sDrive"}},
          {{"Next", [this, delegate] {
                delegate->nextButtonWasPressedInSetupWizardGoodbyeViewController(*this);
            }}}) {}
