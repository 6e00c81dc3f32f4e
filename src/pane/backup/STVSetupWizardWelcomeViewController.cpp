/*
 * Picks a sentence from the mount table and the desktop link, and keeps the page's first box in
 * step with it. The constructor sets the initial text; becomeActive() refreshes it and starts a
 * repeating timer, which becomeNotActive() drops.
 */
#include "pane/backup/STVSetupWizardWelcomeViewController.h"

#include <sys/stat.h>

#include "common/ApplicationsPaths.h"
#include "pane/STVApplicationServiceFacade.h"
#include "platform/MountTable.h"

STVSetupWizardWelcomeViewController::STVSetupWizardWelcomeViewController(
    ISetupWizardWelcomeViewControllerDelegate* delegate)
    : STVSetupWizardPageViewController(
          kHeight,
          {{driveText(), "BigIcon-sDrive"},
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

void STVSetupWizardWelcomeViewController::becomeActive() {
    // The state may have changed since the constructor read it, so this does not wait for the
    // timer.
    showDriveText();
    driveCheck_ = STVApplicationServiceFacade::sharedFacade().mainQueue().schedule(
        kDriveCheckInterval, kDriveCheckInterval, [this] { showDriveText(); });
}

void STVSetupWizardWelcomeViewController::becomeNotActive() {
    driveCheck_.reset();
}

void STVSetupWizardWelcomeViewController::showDriveText() {
    std::string text = driveText();
    // shownDriveText_ starts empty, so the first call sets the box; later ones touch it only when
    // the sentence changes.
    if (text == shownDriveText_) return;
    shownDriveText_ = text;
    setBoxText(0, text);
}

// Static because the constructor calls it for the base class's arguments, before this object's
// members exist.
std::string STVSetupWizardWelcomeViewController::driveText() {
    auto folder = ApplicationsPaths::stodrivePath();
    bool mounted = false;
    if (folder) {
        for (const auto& volume : platform::MountTable::current()->volumes())
            mounted = mounted || volume.mountPoint == *folder;
    }
    // Decided before the link is looked at, so a link left on the desktop cannot make an unmounted
    // drive count as online.
    if (!mounted) return kDriveNotOnlineText;
    auto link = ApplicationsPaths::stodriveDesktopShortcutPath();
    // lstat() examines the link itself, not its target; an ordinary file at that path gives
    // kDriveOnlineText.
    struct stat facts {};
    // The drive makes the link as it mounts, unless the user hid it.
    bool linked = link && lstat(link->c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
    return linked ? kDriveOnlineWithShortcutText : kDriveOnlineText;
}
